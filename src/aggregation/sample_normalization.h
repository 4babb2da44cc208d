#pragma once
// Pairwise-shift normalisation of the rows of an intensity matrix.
//
// Label-free quantification works on log2 intensities of ions across runs
// and needs two alignments: the runs of a whole intensity table are brought
// to a common level (`SelectiveProteinNormalizer`, runs are the rows it
// aligns), and within one group the ion profiles are brought to a common
// level (`PeptideProfileNormalizer`, ions are the rows). Both merge rows two
// at a time, always the pair whose differences vary least, shifting one row
// onto the other by the median of their differences, until every connected
// row hangs on an anchor chain; a row's shift is the sum along its chain.
//
// The pairwise work grows with the square of the rows, so a table with more
// rows than a limit N is normalised pairwise on its N most complete rows and
// the other rows are shifted onto the median of those.
//
// Missing values are NaN and every statistic skips them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace karvost::aggregation {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Storage of large matrices: blocks of 4 MiB and more are 2 MiB-aligned and
// marked for transparent huge pages, so that fresh memory costs one page
// fault per 2 MiB instead of one per 4 KiB (on some systems the faults cost
// more than the work on a wide run table); smaller blocks come from the
// ordinary heap.
void* allocate_matrix_block(std::size_t bytes);
void free_matrix_block(void* block, std::size_t bytes) noexcept;

// Elements are left uninitialised by resize(); whoever sizes a buffer writes
// every element before it is read.
template <typename T>
struct MatrixAllocator {
  using value_type = T;
  MatrixAllocator() = default;
  template <typename U>
  MatrixAllocator(const MatrixAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_matrix_block(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { free_matrix_block(p, n * sizeof(T)); }
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const MatrixAllocator<U>&) const noexcept {
    return true;
  }
};

// A dense row-major matrix of 64-bit floats: rows are the things to align,
// columns the observations. Missing values are NaN.
struct RowMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double, MatrixAllocator<double>> values;  // rows x cols, row-major

  RowMatrix() = default;
  // Every element set to `fill` (in parallel for large matrices).
  RowMatrix(std::size_t n_rows, std::size_t n_cols, double fill = kNaN);
  // Elements left unset: the caller writes every one.
  static RowMatrix uninitialized(std::size_t n_rows, std::size_t n_cols);
  // From nested rows (all of equal length; ValueError otherwise).
  static RowMatrix from_rows(const std::vector<std::vector<double>>& rows);

  double& operator()(std::size_t i, std::size_t j) noexcept { return values[i * cols + j]; }
  double operator()(std::size_t i, std::size_t j) const noexcept { return values[i * cols + j]; }
  std::span<double> row(std::size_t i) noexcept { return {values.data() + i * cols, cols}; }
  std::span<const double> row(std::size_t i) const noexcept { return {values.data() + i * cols, cols}; }

  RowMatrix transposed() const;
  // The given rows, in that order.
  RowMatrix take_rows(std::span<const std::size_t> rows) const;
  // The given columns, in that order.
  RowMatrix take_cols(std::span<const std::size_t> cols) const;
  // Number of present (non-NaN) values of a row.
  std::size_t present_in_row(std::size_t i) const noexcept;
};

// ---------------------------------------------------------------------------
// Distance kernels.

enum class DistanceMetric { Median, Variance, Overlap };

// "median", "variance" or "overlap"; any other name is a ValueError
// "distance metric {name} not implemented".
DistanceMetric distance_metric_from_name(std::string_view name);

// The statistic of the differences a - b over the columns where both are
// present: their median, their population variance (divisor n) or their
// number. Plus infinity when no column has both values, and in place of any
// other missing result.
double calculate_distance(DistanceMetric metric, std::span<const double> a, std::span<const double> b);
double calculate_distance(std::string_view metric, std::span<const double> a, std::span<const double> b);

// An n x n matrix of plus infinity whose entries (i, j), i < j, hold the
// statistic of row i minus row j. The pairs are computed in parallel on the
// current oneTBB arena; the result does not depend on the thread count.
RowMatrix create_distance_matrix(const RowMatrix& rows, DistanceMetric metric = DistanceMetric::Median);
RowMatrix create_distance_matrix(const RowMatrix& rows, std::string_view metric);

// Depth-first walk over the finite entries of a full (symmetric) matrix from
// `start`, marking every row reached. The start row counts as marked only
// when reached back through a neighbour.
void check_connected_traces(const RowMatrix& full, std::size_t start, std::vector<std::uint8_t>& visited);

// A copy with every finite entry mirrored across the diagonal.
RowMatrix convert_lower_to_full_matrix(const RowMatrix& distances);

// Rows outside the component of the row with the most finite entries (the
// first such row on ties), ascending.
std::vector<std::size_t> get_unconnected_sample_indices(const RowMatrix& distances);

// Sets the whole row and column of every row outside that component to plus
// infinity. Nothing for fewer than two rows.
void exclude_unconnected_samples(RowMatrix& distances);

// ---------------------------------------------------------------------------
// The merge.

// Every row with fewer than two present values becomes entirely missing.
void set_samples_with_only_single_intensity_to_nan(RowMatrix& rows);

struct MergePair {
  std::size_t anchor = 0;
  std::size_t shifted = 0;
  double shift = 0.0;  // added to the shifted row to move it onto the anchor
};

// The anchor is i when counts[i] >= counts[j], else j; the shift is the
// distance when the anchor is i, else its negative.
MergePair determine_anchor_and_shift_sample(std::span<const std::size_t> counts, std::size_t i,
                                            std::size_t j, double distance);

// The pair with the smallest variance entry (first in row-major order on
// ties), as anchor, shifted row and shift; nothing when its median distance
// is infinite.
std::optional<MergePair> get_bestmatch_pair(const RowMatrix& distances, const RowMatrix& variances,
                                            std::span<const std::size_t> counts);

// Per column: both missing gives missing, one present gives that value, both
// present gives their count-weighted mean.
std::vector<double> merge_distribs(std::span<const double> anchor, std::span<const double> shifted,
                                   std::size_t anchor_count, std::size_t shifted_count);

// Recomputes from the merged rows every finite entry between the anchor and
// another row, then sets the shifted row's row and column to plus infinity.
void update_distance_matrix(RowMatrix& matrix, const RowMatrix& merged, std::size_t anchor,
                            std::size_t shifted, DistanceMetric metric = DistanceMetric::Median);

// A row's own shift plus the shifts along its anchor chain.
double get_total_shift(const std::map<std::size_t, std::size_t>& anchors,
                       const std::map<std::size_t, double>& shifts, std::size_t row);

// The total shift of every row that was shifted, by row index. Rows with
// fewer than two values are set missing in `rows` first (the caller sees
// that); rows never shifted are absent from the map.
std::map<std::size_t, double> get_normfacts(RowMatrix& rows);

// Adds every shifted row's total shift to all its values, in place.
void shift_samples(RowMatrix& rows, const std::map<std::size_t, double>& shifts);

// The columns without any missing value when there are at least 1000 of them
// and they make up at least 0.001 of all columns; otherwise the whole matrix.
RowMatrix drop_nas_if_possible(const RowMatrix& rows);

// Per row, the median over the columns (or over `subset`) of reference minus
// row, missing values skipped, added to every column of the row; a row
// without any column that has both values becomes entirely missing.
void shift_samples_to_reference_in_place(RowMatrix& rows, std::span<const double> reference,
                                         const std::optional<std::vector<std::size_t>>& subset = std::nullopt);
RowMatrix shift_samples_to_reference(const RowMatrix& rows, std::span<const double> reference,
                                     const std::optional<std::vector<std::size_t>>& subset = std::nullopt);

// ---------------------------------------------------------------------------
// The normalisers. Each does all its work in its constructor; `df()` then
// holds the result.

class NormalizationTemplate {
 public:
  virtual ~NormalizationTemplate() = default;
  const RowMatrix& df() const noexcept { return df_; }
  RowMatrix take_df() && { return std::move(df_); }

  // Row labels of the two subsets; set only when the table has more than N
  // rows.
  const std::vector<std::size_t>& quadratic_subset_rows() const noexcept { return quadratic_subset_rows_; }
  const std::vector<std::size_t>& linear_subset_rows() const noexcept { return linear_subset_rows_; }
  const std::vector<double>& merged_reference_sample() const noexcept { return merged_reference_sample_; }

 protected:
  NormalizationTemplate(RowMatrix df, std::size_t n_quadratic_samples)
      : df_(std::move(df)), n_quadratic_samples_(n_quadratic_samples) {}

  // Pairwise on the whole table up to N rows, else on the N most complete
  // rows with the rest shifted onto their reference.
  void run_normalization();
  void normalize_quadratic_and_linear();

  // The base fails with NotImplementedError.
  virtual RowMatrix normalize(RowMatrix rows);
  virtual void create_reference_sample();
  virtual void shift_remaining();

  RowMatrix df_;
  std::size_t n_quadratic_samples_;
  std::vector<std::size_t> quadratic_subset_rows_;
  std::vector<std::size_t> linear_subset_rows_;
  std::vector<double> merged_reference_sample_;
};

// Normalises the runs of an LFQ intensity matrix whose rows are (group, ion)
// pairs and whose columns are runs. With a selected-proteins file (one
// protein id per line in the first tab-separated column, no header) only the
// columns of the groups holding a listed id compute the shifts; every column
// is shifted. `group_labels` names each input row's group (";"-joined ids)
// and is needed only with a selection file.
class SelectiveProteinNormalizer : public NormalizationTemplate {
 public:
  SelectiveProteinNormalizer(RowMatrix ions_by_runs, std::size_t n_quadratic_samples = 100,
                             const std::optional<std::filesystem::path>& selected_proteins_file = std::nullopt,
                             const std::vector<std::string>& group_labels = {});

  // Column indices (input rows) chosen by the selection, when there is one.
  const std::optional<std::vector<std::size_t>>& selected_columns() const noexcept { return selected_columns_; }

 protected:
  RowMatrix normalize(RowMatrix rows) override;
  void create_reference_sample() override;
  void shift_remaining() override;

 private:
  void load_selected_proteins(const std::filesystem::path& file, const std::vector<std::string>& group_labels);
  std::optional<std::vector<std::size_t>> selected_columns_;
};

// id -> group label, for every id inside each ";"-joined group label.
std::map<std::string, std::string> build_protein_map(const std::vector<std::string>& group_labels);

// Normalises the ion profiles of one group: rows are ions, columns runs.
class PeptideProfileNormalizer : public NormalizationTemplate {
 public:
  PeptideProfileNormalizer(RowMatrix ions_by_runs, std::size_t n_quadratic_samples = 100);

 protected:
  RowMatrix normalize(RowMatrix rows) override;
  void create_reference_sample() override;
  void shift_remaining() override;
};

}  // namespace karvost::aggregation
