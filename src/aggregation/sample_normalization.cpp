/*
 * Brings the rows of a matrix to a common level by adding one constant to each row, with NaN as a
 * missing value. get_normfacts finds the constants by merging, again and again, the two rows whose
 * difference varies least. As its cost grows with the pairs of rows, run_normalization uses it for
 * all rows only up to n_quadratic_samples_; beyond that, the rows with the fewest gaps are
 * normalised so, their column medians become a reference, and the other rows are shifted to it.
 * The normalisers share this course through df_ and start it in their constructors.
 */
#include "aggregation/sample_normalization.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <cmath>
#include <fstream>
#include <numeric>
#include <set>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "foundation/errors.h"
#include "foundation/logging.h"

namespace karvost::aggregation {

namespace {

// Median of the values in `v` (non-empty); reorders `v`.
double median_inplace(std::vector<double>& v) {
  // For {4, 1, 3, 2}, k is 2 and the upper middle value is 3; the largest value before it is 2, so
  // the median is 2.5.
  const std::size_t n = v.size();
  const std::size_t k = n / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  const double upper = v[k];
  if (n % 2 == 1) return upper;
  // nth_element leaves nothing larger than v[k] before position k, so the lower middle value is
  // the maximum of that part and no full sort is needed.
  const double lower = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k));
  return (lower + upper) / 2.0;
}

// Median of the present values, NaN when there is none.
double nanmedian(std::vector<double>& buffer, std::span<const double> values) {
  // The buffer is scratch space of the caller: its old content is dropped, its capacity is reused,
  // and `values` keeps its order.
  buffer.clear();
  for (double x : values)
    if (!std::isnan(x)) buffer.push_back(x);
  if (buffer.empty()) return kNaN;
  return median_inplace(buffer);
}

// Work below this many cells runs on the caller's thread: the many small
// per-group tables would otherwise pay more for tasks than for the work.
constexpr std::size_t kSerialCells = 1 << 15;

// Calls body on half-open ranges [lo, hi) that together cover 0 to n. Ranges may run at the same
// time, so a body may write only to places that belong to its own items. Below the limit there is
// one call, also for n = 0: 100 items of 300 cells are 30000 cells and stay serial, 110 items are
// 33000 and are split.
template <typename Body>
void for_range(std::size_t n, std::size_t cells_per_item, std::size_t grain, Body&& body) {
  if (n * std::max<std::size_t>(1, cells_per_item) <= kSerialCells) {
    body(std::size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, std::max<std::size_t>(1, grain)),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

using RowPair = std::pair<std::uint32_t, std::uint32_t>;

// Columns per block of the variance kernel: the block of every row of a
// run table stays in cache while all pairs are worked through it.
constexpr std::size_t kVarianceBlock = 1024;

// Population variances of the differences row i - row j for many pairs.
// Two passes (the mean first, then the squared deviations), as a one-pass
// formula loses digits on log intensities of similar size. The columns are
// cut into fixed blocks and the partial sums of the blocks are added in
// block order, so the result is the same for one pair or many and for any
// thread count, while the rows are read twice in all rather than twice per
// pair (wide run tables do not fit in cache).
std::vector<double> pair_variances(std::span<const double* const> rows, std::size_t cols,
                                   std::span<const RowPair> pairs) {
  const std::size_t n_pairs = pairs.size();
  // 2500 columns give three blocks, the last one covering 2048 to 2500. Zero columns still give
  // one, empty, block.
  const std::size_t n_blocks = std::max<std::size_t>(1, (cols + kVarianceBlock - 1) / kVarianceBlock);
  // Entry b * n_pairs + p belongs to block b and pair p, so tasks on different blocks write to
  // separate stretches and need no lock.
  std::vector<double> partial(n_blocks * n_pairs, 0.0);
  std::vector<std::uint32_t> counts(n_blocks * n_pairs, 0);
  auto block_range = [&](std::size_t b) {
    return std::pair{b * kVarianceBlock, std::min(cols, (b + 1) * kVarianceBlock)};
  };
  for_range(n_blocks, n_pairs * kVarianceBlock, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t b = lo; b < hi; ++b) {
      const auto [c0, c1] = block_range(b);
      for (std::size_t p = 0; p < n_pairs; ++p) {
        const double* x = rows[pairs[p].first];
        const double* y = rows[pairs[p].second];
        // Four interleaved accumulators, added in a fixed order: the same
        // result every time, without a chain of dependent additions.
        double s[4] = {0.0, 0.0, 0.0, 0.0};
        std::uint32_t k[4] = {0, 0, 0, 0};
        std::size_t c = c0;
        for (; c + 4 <= c1; c += 4)
          for (int l = 0; l < 4; ++l) {
            const double d = x[c + l] - y[c + l];
            // NaN is unequal to itself, so this is false where either row lacks the column. Adding
            // 0.0 and a count of 0 then keeps the loop free of branches.
            const bool present = d == d;
            s[l] += present ? d : 0.0;
            k[l] += present;
          }
        // The block size is a multiple of four, so only the last block can have columns left over
        // here.
        for (; c < c1; ++c) {
          const double d = x[c] - y[c];
          const bool present = d == d;
          s[0] += present ? d : 0.0;
          k[0] += present;
        }
        partial[b * n_pairs + p] = (s[0] + s[1]) + (s[2] + s[3]);
        counts[b * n_pairs + p] = k[0] + k[1] + k[2] + k[3];
      }
    }
  });
  // The mean needs the sums of all blocks, so it is taken after the first pass has finished and
  // before the second begins.
  std::vector<double> mean(n_pairs, 0.0);
  std::vector<std::size_t> total(n_pairs, 0);
  for (std::size_t p = 0; p < n_pairs; ++p) {
    double sum = 0.0;
    for (std::size_t b = 0; b < n_blocks; ++b) {
      sum += partial[b * n_pairs + p];
      total[p] += counts[b * n_pairs + p];
    }
    mean[p] = total[p] ? sum / static_cast<double>(total[p]) : 0.0;
  }
  // The second pass reuses `partial` and overwrites the sums of the first, which are no longer
  // needed once the means are known.
  for_range(n_blocks, n_pairs * kVarianceBlock, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t b = lo; b < hi; ++b) {
      const auto [c0, c1] = block_range(b);
      for (std::size_t p = 0; p < n_pairs; ++p) {
        if (!total[p]) continue;
        const double* x = rows[pairs[p].first];
        const double* y = rows[pairs[p].second];
        const double m = mean[p];
        double ss[4] = {0.0, 0.0, 0.0, 0.0};
        std::size_t c = c0;
        for (; c + 4 <= c1; c += 4)
          for (int l = 0; l < 4; ++l) {
            const double d = x[c + l] - y[c + l];
            ss[l] += d == d ? (d - m) * (d - m) : 0.0;
          }
        for (; c < c1; ++c) {
          const double d = x[c] - y[c];
          ss[0] += d == d ? (d - m) * (d - m) : 0.0;
        }
        partial[b * n_pairs + p] = (ss[0] + ss[1]) + (ss[2] + ss[3]);
      }
    }
  });
  // A pair that shares no column keeps kInf, which the rest of the code reads as "not connected";
  // a NaN, as infinite input can cause, is turned into the same mark. Differences 1 and 3 have
  // mean 2 and squared deviations 1 + 1, hence variance 1.
  std::vector<double> out(n_pairs, kInf);
  for (std::size_t p = 0; p < n_pairs; ++p) {
    if (!total[p]) continue;
    double ss = 0.0;
    for (std::size_t b = 0; b < n_blocks; ++b) ss += partial[b * n_pairs + p];
    const double v = ss / static_cast<double>(total[p]);
    out[p] = std::isnan(v) ? kInf : v;
  }
  return out;
}

// The pointers lead into m.values, so they hold only while the matrix lives and its storage is not
// resized.
std::vector<const double*> row_pointers(const RowMatrix& m) {
  std::vector<const double*> out(m.rows);
  for (std::size_t i = 0; i < m.rows; ++i) out[i] = m.values.data() + i * m.cols;
  return out;
}

// Compares the columns present in both rows, up to the shorter length, and gives kInf when there
// are none. For a = {5, 7, NaN} and b = {4, 5, 1} the differences are 1 and 2: median 1.5,
// variance 0.25, overlap 2. The median carries a sign, a minus b, and get_normfacts relies on that
// to know which way to shift.
double distance_with_buffer(DistanceMetric metric, std::span<const double> a, std::span<const double> b,
                            std::vector<double>& diffs) {
  const std::size_t n = std::min(a.size(), b.size());
  if (metric == DistanceMetric::Variance) {
    const double* rows[2] = {a.data(), b.data()};
    const RowPair pair{0, 1};
    return pair_variances(rows, n, std::span<const RowPair>(&pair, 1)).front();
  }
  diffs.clear();
  for (std::size_t c = 0; c < n; ++c) {
    const double d = a[c] - b[c];
    if (!std::isnan(d)) diffs.push_back(d);
  }
  if (diffs.empty()) return kInf;
  const double result = metric == DistanceMetric::Median ? median_inplace(diffs) : static_cast<double>(diffs.size());
  return std::isnan(result) ? kInf : result;
}

using Buffers = tbb::enumerable_thread_specific<std::vector<double>>;

// Rows marked by a depth-first walk from the row with the most finite
// entries of the mirrored matrix.
std::vector<std::uint8_t> connected_rows(const RowMatrix& distances) {
  const std::size_t n = distances.rows;
  // Distances are filled above the diagonal only, so a walk along one row would miss its links to
  // earlier rows. The mirrored copy makes every link visible from both ends.
  const RowMatrix full = convert_lower_to_full_matrix(distances);
  std::size_t start = 0;
  std::size_t best = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t finite = 0;
    for (double x : full.row(i))
      if (std::isfinite(x)) ++finite;
    // Ties keep the earlier row. If no entry is finite, the walk starts at row 0, finds nothing
    // and leaves all rows unmarked.
    if (finite > best) {
      best = finite;
      start = i;
    }
  }
  std::vector<std::uint8_t> visited(n, 0);
  if (n > 0) check_connected_traces(full, start, visited);
  return visited;
}

// Expects a square matrix, as r is used both as a row and as a column.
void set_row_and_column(RowMatrix& m, std::size_t r, double value) {
  for (std::size_t c = 0; c < m.cols; ++c) m(r, c) = value;
  for (std::size_t i = 0; i < m.rows; ++i) m(i, r) = value;
}

}  // namespace

// ---------------------------------------------------------------------------
// RowMatrix

void* allocate_matrix_block(std::size_t bytes) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (bytes < 2 * kHuge) return ::operator new(bytes);
  // aligned_alloc wants a size that is a multiple of the alignment, so 5 MiB become 6 MiB.
  const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
  void* p = std::aligned_alloc(kHuge, rounded);
  if (!p) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  // This is only a hint to the kernel; the memory is usable whether or not it is followed, so the
  // result is not checked.
  madvise(p, rounded, MADV_HUGEPAGE);
#endif
  return p;
}

// `bytes` must be the number given to allocate_matrix_block: it alone tells whether the block came
// from operator new or from aligned_alloc, and releasing it with the wrong partner is undefined
// behaviour.
void free_matrix_block(void* block, std::size_t bytes) noexcept {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (bytes < 2 * kHuge)
    ::operator delete(block);
  else
    std::free(block);
}

RowMatrix::RowMatrix(std::size_t n_rows, std::size_t n_cols, double fill) : rows(n_rows), cols(n_cols) {
  values.resize(n_rows * n_cols);
  // The first touch of fresh pages is spread over the threads too.
  for_range(n_rows, n_cols, 64, [&](std::size_t lo, std::size_t hi) {
    std::fill(values.begin() + static_cast<std::ptrdiff_t>(lo * n_cols),
              values.begin() + static_cast<std::ptrdiff_t>(hi * n_cols), fill);
  });
}

// No fill value is set here, so whoever asks for such a matrix has to write every cell before
// reading it, as the transposing and taking methods below do.
RowMatrix RowMatrix::uninitialized(std::size_t n_rows, std::size_t n_cols) {
  RowMatrix m;
  m.rows = n_rows;
  m.cols = n_cols;
  m.values.resize(n_rows * n_cols);
  return m;
}

// The first row sets the width and any row of another length throws; no rows at all give a 0 by 0
// matrix.
RowMatrix RowMatrix::from_rows(const std::vector<std::vector<double>>& rows) {
  RowMatrix m(rows.size(), rows.empty() ? 0 : rows.front().size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() != m.cols) throw ValueError("RowMatrix rows must all have the same length");
    std::copy(rows[i].begin(), rows[i].end(), m.row(i).begin());
  }
  return m;
}

RowMatrix RowMatrix::transposed() const {
  RowMatrix t = uninitialized(cols, rows);
  // Blocked so that both sides stay in cache for large tables.
  constexpr std::size_t kBlock = 64;
  // The threads divide the source rows, and source row i fills column i of the result, so no two
  // threads write the same cell. In a 2 by 3 matrix the value at row 0, column 2 moves from index
  // 2 to index 2 * 2 + 0 = 4.
  for_range(rows, cols, kBlock, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t c0 = 0; c0 < cols; c0 += kBlock) {
      const std::size_t c1 = std::min(cols, c0 + kBlock);
      for (std::size_t i = lo; i < hi; ++i)
        for (std::size_t c = c0; c < c1; ++c) t.values[c * rows + i] = values[i * cols + c];
    }
  });
  return t;
}

// The rows come out in the order of `which`, and an index given twice gives the row twice.
RowMatrix RowMatrix::take_rows(std::span<const std::size_t> which) const {
  RowMatrix out = uninitialized(which.size(), cols);
  for_range(which.size(), cols, 16, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t k = lo; k < hi; ++k) {
      const auto src = row(which[k]);
      std::copy(src.begin(), src.end(), out.row(k).begin());
    }
  });
  return out;
}

RowMatrix RowMatrix::take_cols(std::span<const std::size_t> which) const {
  RowMatrix out = uninitialized(rows, which.size());
  for_range(rows, which.size(), 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i)
      for (std::size_t k = 0; k < which.size(); ++k) out(i, k) = (*this)(i, which[k]);
  });
  return out;
}

// Only NaN counts as missing; an infinite value is present.
std::size_t RowMatrix::present_in_row(std::size_t i) const noexcept {
  std::size_t n = 0;
  for (double x : row(i))
    if (!std::isnan(x)) ++n;
  return n;
}

// ---------------------------------------------------------------------------
// Distance kernels

DistanceMetric distance_metric_from_name(std::string_view name) {
  // The names are matched exactly, in lower case, and an unknown one throws instead of falling
  // back to a default.
  if (name == "median") return DistanceMetric::Median;
  if (name == "variance") return DistanceMetric::Variance;
  if (name == "overlap") return DistanceMetric::Overlap;
  throw ValueError("distance metric " + std::string(name) + " not implemented");
}

double calculate_distance(DistanceMetric metric, std::span<const double> a, std::span<const double> b) {
  std::vector<double> diffs;
  diffs.reserve(std::min(a.size(), b.size()));
  return distance_with_buffer(metric, a, b, diffs);
}

double calculate_distance(std::string_view metric, std::span<const double> a, std::span<const double> b) {
  return calculate_distance(distance_metric_from_name(metric), a, b);
}

// Fills only the entries with i < j. The diagonal and the lower triangle stay at kInf, so a search
// for the smallest entry meets each pair once and never pairs a row with itself.
RowMatrix create_distance_matrix(const RowMatrix& rows, DistanceMetric metric) {
  const std::size_t n = rows.rows;
  RowMatrix m(n, n, kInf);
  if (n < 2) return m;
  // Flattened upper-triangle pairs, in row-major order.
  std::vector<RowPair> pairs;
  // Four rows give 4 * 3 / 2 = 6 pairs. Row numbers are stored in 32 bits, which bounds the number
  // of rows.
  pairs.reserve(n * (n - 1) / 2);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      pairs.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j));
  if (metric == DistanceMetric::Variance) {
    // All pairs go into one call, so that the kernel can work through them block by block without
    // rereading the rows for each pair.
    const auto v = pair_variances(row_pointers(rows), rows.cols, pairs);
    for (std::size_t p = 0; p < pairs.size(); ++p) m(pairs[p].first, pairs[p].second) = v[p];
    return m;
  }
  Buffers buffers;
  // Aims at about 4096 cells per task: rows of 100 columns give 40 pairs, and rows wider than 4096
  // columns give one.
  const std::size_t grain = std::max<std::size_t>(1, 4096 / std::max<std::size_t>(1, rows.cols));
  for_range(pairs.size(), rows.cols, grain, [&](std::size_t lo, std::size_t hi) {
    // Each thread has a scratch buffer of its own, as the median reorders what is in it.
    auto& buf = buffers.local();
    for (std::size_t p = lo; p < hi; ++p) {
      const auto [i, j] = pairs[p];
      m(i, j) = distance_with_buffer(metric, rows.row(i), rows.row(j), buf);
    }
  });
  return m;
}

RowMatrix create_distance_matrix(const RowMatrix& rows, std::string_view metric) {
  return create_distance_matrix(rows, distance_metric_from_name(metric));
}

// Marks every row that can be reached from `start` over finite entries; `visited` needs one entry
// per column. The start itself is not marked at first but when a neighbour leads back to it, which
// takes a mirrored matrix, so a start without links stays unmarked.
void check_connected_traces(const RowMatrix& full, std::size_t start, std::vector<std::uint8_t>& visited) {
  // Iterative depth-first walk: marks the same rows as the recursive form
  // without growing the call stack with the component.
  std::vector<std::size_t> stack{start};
  while (!stack.empty()) {
    const std::size_t row = stack.back();
    stack.pop_back();
    for (std::size_t k = 0; k < full.cols; ++k) {
      if (!visited[k] && std::isfinite(full(row, k))) {
        // Marking at the push, not at the pop, keeps a row from being put on the stack once for
        // each of its neighbours.
        visited[k] = 1;
        stack.push_back(k);
      }
    }
  }
}

// Copies each finite entry to its mirror place, whichever triangle is filled: 0.4 at (0, 2) also
// appears at (2, 0). Entries are read from the input, not from the copy being changed.
RowMatrix convert_lower_to_full_matrix(const RowMatrix& distances) {
  RowMatrix full = distances;
  for (std::size_t i = 0; i < distances.rows; ++i)
    for (std::size_t j = 0; j < distances.cols; ++j)
      if (std::isfinite(distances(i, j))) full(j, i) = distances(i, j);
  return full;
}

std::vector<std::size_t> get_unconnected_sample_indices(const RowMatrix& distances) {
  const auto visited = connected_rows(distances);
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < visited.size(); ++i)
    if (!visited[i]) out.push_back(i);
  return out;
}

// Keeps the group of rows connected to the best linked row and cuts off all others, even where
// those are linked among themselves. With rows 0, 1, 2 linked and rows 3, 4 linked only to each
// other, 3 and 4 are set to kInf; get_normfacts then never merges them and gives them no shift.
void exclude_unconnected_samples(RowMatrix& distances) {
  if (distances.rows < 2) return;
  for (std::size_t r : get_unconnected_sample_indices(distances)) set_row_and_column(distances, r, kInf);
}

// ---------------------------------------------------------------------------
// The merge

void set_samples_with_only_single_intensity_to_nan(RowMatrix& rows) {
  // Changes the caller's matrix. A blanked row shares no column with any other, so its distances
  // become kInf.
  for (std::size_t i = 0; i < rows.rows; ++i)
    if (rows.present_in_row(i) < 2) std::fill(rows.row(i).begin(), rows.row(i).end(), kNaN);
}

// The row that stands for more samples stays in place, and a tie favours i. `distance` is row i
// minus row j, which is what must be added to j to reach i; when i moves instead, the sign turns.
// With counts 1 and 3 and a distance of 0.5, row i moves by -0.5.
MergePair determine_anchor_and_shift_sample(std::span<const std::size_t> counts, std::size_t i, std::size_t j,
                                            double distance) {
  if (counts[i] >= counts[j]) return {i, j, distance};
  return {j, i, -distance};
}

std::optional<MergePair> get_bestmatch_pair(const RowMatrix& distances, const RowMatrix& variances,
                                            std::span<const std::size_t> counts) {
  if (variances.values.empty()) return std::nullopt;
  // First smallest entry in row-major order (NaN never compares smaller).
  std::size_t best = 0;
  for (std::size_t k = 1; k < variances.values.size(); ++k)
    if (variances.values[k] < variances.values[best]) best = k;
  // The flat index is split back into row and column: with 4 columns, entry 6 is row 1, column 2.
  // If all entries are kInf, `best` stays 0, which is the diagonal entry (0, 0).
  const std::size_t i = best / variances.cols;
  const std::size_t j = best % variances.cols;
  const double d = distances(i, j);
  if (!std::isfinite(d)) return std::nullopt;
  return determine_anchor_and_shift_sample(counts, i, j, d);
}

std::vector<double> merge_distribs(std::span<const double> anchor, std::span<const double> shifted,
                                   std::size_t anchor_count, std::size_t shifted_count) {
  std::vector<double> out(anchor.size());
  const double ca = static_cast<double>(anchor_count);
  const double cb = static_cast<double>(shifted_count);
  // A column present in one row only is taken over as it is; where both are present, the counts
  // are the weights. An anchor value of 10 with count 3 and a shifted value of 14 with count 1
  // give 44 / 4 = 11.
  for (std::size_t c = 0; c < anchor.size(); ++c) {
    const double a = anchor[c];
    const double b = shifted[c];
    if (std::isnan(a))
      out[c] = b;
    else if (std::isnan(b))
      out[c] = a;
    else
      out[c] = (a * ca + b * cb) / (ca + cb);
  }
  return out;
}

// Brings the matrix up to date after a merge; `merged` must already hold the new anchor row. Only
// distances to the anchor can have changed, so those are recomputed and the shifted row is taken
// out.
void update_distance_matrix(RowMatrix& matrix, const RowMatrix& merged, std::size_t anchor, std::size_t shifted,
                            DistanceMetric metric) {
  const std::size_t n = matrix.rows;
  if (metric == DistanceMetric::Variance) {
    std::vector<RowPair> pairs;
    for (std::size_t k = 0; k < n; ++k) {
      if (k == anchor || k == shifted) continue;  // the shifted row is cleared below
      const std::size_t lo = std::min(k, anchor);
      const std::size_t hi = std::max(k, anchor);
      // kInf is final: such an entry marks a row that was cut off or merged earlier, or a pair
      // without shared columns, and is not computed again. Using the smaller index first keeps all
      // writes above the diagonal.
      if (std::isfinite(matrix(lo, hi)))
        pairs.emplace_back(static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi));
    }
    const auto v = pair_variances(row_pointers(merged), merged.cols, pairs);
    for (std::size_t p = 0; p < pairs.size(); ++p) matrix(pairs[p].first, pairs[p].second) = v[p];
    set_row_and_column(matrix, shifted, kInf);
    return;
  }
  Buffers buffers;
  // Each k has its own entry with the anchor, so the tasks never write to the same cell.
  for_range(n, merged.cols, 1, [&](std::size_t lo_k, std::size_t hi_k) {
    auto& buf = buffers.local();
    for (std::size_t k = lo_k; k < hi_k; ++k) {
      if (k == anchor || k == shifted) continue;  // the shifted row is cleared below
      const std::size_t lo = std::min(k, anchor);
      const std::size_t hi = std::max(k, anchor);
      if (!std::isfinite(matrix(lo, hi))) continue;
      matrix(lo, hi) = distance_with_buffer(metric, merged.row(lo), merged.row(hi), buf);
    }
  });
  // Clearing the row and column keeps the shifted row from being chosen in a later merge.
  set_row_and_column(matrix, shifted, kInf);
}

double get_total_shift(const std::map<std::size_t, std::size_t>& anchors, const std::map<std::size_t, double>& shifts,
                       std::size_t row) {
  double total = 0.0;
  std::size_t current = row;
  // A chain can never loop (a shifted row takes part in no later merge),
  // but the walk is bounded all the same.
  for (std::size_t steps = 0; steps <= anchors.size(); ++steps) {
    const auto s = shifts.find(current);
    if (s != shifts.end()) total += s->second;
    const auto a = anchors.find(current);
    if (a == anchors.end()) break;
    current = a->second;
  }
  return total;
}

// Gives the total shift of each row that was merged into another. The final anchor, rows cut off
// as unconnected and rows with fewer than two values are absent from the map, so shift_samples
// leaves them alone. The input itself changes too: rows with fewer than two values are blanked
// first.
std::map<std::size_t, double> get_normfacts(RowMatrix& rows) {
  set_samples_with_only_single_intensity_to_nan(rows);
  const std::size_t n = rows.rows;
  // `merged` takes up the averaged profiles while `rows` keeps the samples' own values, which the
  // loop needs again.
  RowMatrix merged = rows;
  std::vector<std::size_t> counts(n, 1);
  std::map<std::size_t, std::size_t> anchors;
  std::map<std::size_t, double> shifts;
  std::vector<std::size_t> shifted_rows;

  // Only the variances choose the pair; of the median matrix only the entry
  // of the chosen pair is ever read. That entry always equals the median of
  // the two merged rows as they stand (a merged row changes only as an
  // anchor, and then every finite entry with it is recomputed), and both
  // matrices are finite at the same places, so the median is taken for the
  // chosen pair alone instead of being kept up to date for every pair.
  RowMatrix variances = create_distance_matrix(rows, DistanceMetric::Variance);
  exclude_unconnected_samples(variances);

  std::vector<double> moved(rows.cols);
  std::vector<double> buffer;
  // Each merge retires one row, so n rows allow at most n - 1 merges.
  for (std::size_t step = 0; step + 1 < n; ++step) {
    std::size_t best = 0;
    for (std::size_t k = 1; k < variances.values.size(); ++k)
      if (variances.values[k] < variances.values[best]) best = k;
    const std::size_t i = best / n;
    const std::size_t j = best % n;
    // When no finite entry is left, the search stays at the diagonal entry 0, which is kInf, and
    // the loop ends.
    if (!std::isfinite(variances(i, j))) break;  // the matrices no longer change
    const double d = distance_with_buffer(DistanceMetric::Median, merged.row(i), merged.row(j), buffer);
    if (!std::isfinite(d)) break;
    const MergePair pair = determine_anchor_and_shift_sample(counts, i, j, d);
    // The shift is stored relative to the anchor as it stands now. The anchor may be shifted
    // itself later, which get_total_shift accounts for.
    anchors[pair.shifted] = pair.anchor;
    shifts[pair.shifted] = pair.shift;
    shifted_rows.push_back(pair.shifted);
    // The shifted row enters with its own values and count, not with what it
    // may have merged itself earlier.
    const auto own = rows.row(pair.shifted);
    for (std::size_t c = 0; c < rows.cols; ++c) moved[c] = own[c] + pair.shift;
    const auto m = merge_distribs(merged.row(pair.anchor), moved, counts[pair.anchor], counts[pair.shifted]);
    std::copy(m.begin(), m.end(), merged.row(pair.anchor).begin());
    // Has to come after the copy into `merged`, from which the new distances are read. The count
    // is raised after that, because the average above is weighted with the count before this
    // merge.
    update_distance_matrix(variances, merged, pair.anchor, pair.shifted, DistanceMetric::Variance);
    counts[pair.anchor] += 1;
  }

  // The totals can be summed only when all merges are done, since any later shift of an anchor
  // also moves the rows merged into it.
  std::map<std::size_t, double> totals;
  for (std::size_t r : shifted_rows) totals[r] = get_total_shift(anchors, shifts, r);
  return totals;
}

// Missing values stay missing, as NaN plus a number is NaN. The shift applies to all columns, also
// to those that had no part in finding it.
void shift_samples(RowMatrix& rows, const std::map<std::size_t, double>& shifts) {
  for (const auto& [r, s] : shifts)
    for (double& x : rows.row(r)) x += s;
}

namespace {

// Complete columns when they are enough to normalise on; nothing otherwise.
std::optional<std::vector<std::size_t>> complete_columns_if_possible(const RowMatrix& rows) {
  std::vector<std::uint8_t> complete(rows.cols, 1);
  for (std::size_t i = 0; i < rows.rows; ++i) {
    const auto r = rows.row(i);
    for (std::size_t c = 0; c < rows.cols; ++c)
      if (std::isnan(r[c])) complete[c] = 0;
  }
  std::vector<std::size_t> cols;
  for (std::size_t c = 0; c < rows.cols; ++c)
    if (complete[c]) cols.push_back(c);
  // Both limits must hold: at least 1000 complete columns and at least 0.1 % of all. With
  // 2,000,000 columns the second one asks for 2000.
  const bool enough = cols.size() >= 1000 &&
                      static_cast<double>(cols.size()) >= 0.001 * static_cast<double>(rows.cols);
  if (enough) return cols;
  log::debug("to few values for normalization without missing values. Including missing values");
  return std::nullopt;
}

// Per column, the median of the given rows' present values.
std::vector<double> column_medians(const RowMatrix& m, std::span<const std::size_t> rows,
                                   std::span<const std::size_t> cols) {
  // The result has the full width of the matrix, so it can be indexed by the matrix's own columns;
  // columns outside `cols` stay NaN and are then ignored when a row is compared with this profile.
  std::vector<double> out(m.cols, kNaN);
  Buffers buffers;
  for_range(cols.size(), rows.size(), 256, [&](std::size_t lo, std::size_t hi) {
    auto& buf = buffers.local();
    std::vector<double> column(rows.size());
    for (std::size_t k = lo; k < hi; ++k) {
      const std::size_t c = cols[k];
      for (std::size_t i = 0; i < rows.size(); ++i) column[i] = m(rows[i], c);
      out[c] = nanmedian(buf, column);
    }
  });
  return out;
}

std::vector<std::size_t> iota(std::size_t n) {
  std::vector<std::size_t> v(n);
  std::iota(v.begin(), v.end(), std::size_t{0});
  return v;
}

}  // namespace

// Hands back the complete columns alone, in their order, or the whole table with its gaps when
// there are too few of them.
RowMatrix drop_nas_if_possible(const RowMatrix& rows) {
  const auto cols = complete_columns_if_possible(rows);
  return cols ? rows.take_cols(*cols) : rows;
}

// Moves each row by the median of its differences to the reference. With reference {10, 12, 9} and
// row {8, 11, NaN}, the differences are 2 and 1, the shift is 1.5 and the row becomes {9.5, 12.5,
// NaN}. `subset` limits the columns that decide the shift, not those that are moved.
void shift_samples_to_reference_in_place(RowMatrix& rows, std::span<const double> reference,
                                         const std::optional<std::vector<std::size_t>>& subset) {
  if (reference.size() != rows.cols) throw ValueError("The reference must have one value per column");
  const std::vector<std::size_t> all = subset ? std::vector<std::size_t>{} : iota(rows.cols);
  const std::vector<std::size_t>& cols = subset ? *subset : all;
  Buffers buffers;
  for_range(rows.rows, rows.cols, 1, [&](std::size_t lo, std::size_t hi) {
    auto& buf = buffers.local();
    for (std::size_t i = lo; i < hi; ++i) {
      auto row = rows.row(i);
      buf.clear();
      for (std::size_t c : cols) {
        const double d = reference[c] - row[c];
        if (!std::isnan(d)) buf.push_back(d);
      }
      // A row that shares no present column with the reference has no known level; the NaN shift
      // turns all of it into missing values.
      const double shift = buf.empty() ? kNaN : median_inplace(buf);
      for (double& x : row) x += shift;
    }
  });
}

RowMatrix shift_samples_to_reference(const RowMatrix& rows, std::span<const double> reference,
                                     const std::optional<std::vector<std::size_t>>& subset) {
  RowMatrix out = rows;
  shift_samples_to_reference_in_place(out, reference, subset);
  return out;
}

// ---------------------------------------------------------------------------
// Normalisers

void NormalizationTemplate::run_normalization() {
  // df_ is moved into normalize and replaced by its result, so an override has to work on its
  // argument and must not read df_ meanwhile.
  if (df_.rows <= n_quadratic_samples_) {
    df_ = normalize(std::move(df_));
    return;
  }
  normalize_quadratic_and_linear();
}

void NormalizationTemplate::normalize_quadratic_and_linear() {
  std::vector<std::size_t> missing(df_.rows);
  for_range(df_.rows, df_.cols, 1, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) missing[i] = df_.cols - df_.present_in_row(i);
  });
  std::vector<std::size_t> order = iota(df_.rows);
  // Orders the rows by their gaps, with ties in row order. For missing counts {5, 0, 2, 0} and two
  // quadratic samples, rows 1 and 3 go first and rows 2 and 0 remain. run_normalization comes here
  // only with more rows than n_quadratic_samples_, so the split lies inside the list.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return missing[a] < missing[b]; });
  const auto split = order.begin() + static_cast<std::ptrdiff_t>(n_quadratic_samples_);
  quadratic_subset_rows_.assign(order.begin(), split);
  linear_subset_rows_.assign(split, order.end());

  const RowMatrix normalized = normalize(df_.take_rows(quadratic_subset_rows_));
  // The normalised rows must be back in df_ before the next step, because the reference is built
  // from them there; the remaining rows are shifted only once that reference exists. normalize has
  // to keep the order of its rows, as row k is written back to the k-th chosen row.
  for (std::size_t k = 0; k < quadratic_subset_rows_.size(); ++k) {
    const auto src = normalized.row(k);
    std::copy(src.begin(), src.end(), df_.row(quadratic_subset_rows_[k]).begin());
  }
  create_reference_sample();
  shift_remaining();
}

// This and the next two are placeholders that throw; a normaliser has to override all three, the
// last two being needed only when there are more rows than n_quadratic_samples_.
RowMatrix NormalizationTemplate::normalize(RowMatrix) {
  throw NotImplementedError("normalize is not implemented in the normalisation template");
}
void NormalizationTemplate::create_reference_sample() {
  throw NotImplementedError("create_reference_sample is not implemented in the normalisation template");
}
void NormalizationTemplate::shift_remaining() {
  throw NotImplementedError("shift_remaining is not implemented in the normalisation template");
}

// Maps each part of a label to the whole label: "P1;P2" gives entries for P1 and for P2, both
// leading to "P1;P2". A part that occurs in several labels keeps the last of them.
std::map<std::string, std::string> build_protein_map(const std::vector<std::string>& group_labels) {
  std::map<std::string, std::string> map;
  for (const auto& label : group_labels) {
    std::size_t start = 0;
    while (start <= label.size()) {
      const std::size_t end = std::min(label.find(';', start), label.size());
      map[label.substr(start, end - start)] = label;
      start = end + 1;
    }
  }
  return map;
}

SelectiveProteinNormalizer::SelectiveProteinNormalizer(RowMatrix ions_by_runs, std::size_t n_quadratic_samples,
                                                       const std::optional<std::filesystem::path>& selected_proteins_file,
                                                       const std::vector<std::string>& group_labels)
    : NormalizationTemplate(ions_by_runs.transposed(), n_quadratic_samples) {
  // Assigning an empty matrix frees the argument's storage before the merge allocates its own
  // copies.
  ions_by_runs = RowMatrix{};  // the transposed copy is all that is needed
  // The selection has to be loaded before the run, which reads it in all three steps, and while
  // df_ is still transposed, so that its columns line up with the group labels. The run is started
  // here because, in the base constructor, the calls would reach the template's throwing versions.
  if (selected_proteins_file) load_selected_proteins(*selected_proteins_file, group_labels);
  run_normalization();
  df_ = df_.transposed();
}

void SelectiveProteinNormalizer::load_selected_proteins(const std::filesystem::path& file,
                                                        const std::vector<std::string>& group_labels) {
  if (group_labels.size() != df_.cols)
    throw ValueError("A protein selection needs one group label per row of the table");
  std::ifstream in(file);
  if (!in) throw FileNotFoundError("Selected proteins file not found: " + file.string());
  const auto protein_map = build_protein_map(group_labels);
  std::set<std::string> selected_groups;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first tab-separated field is the identifier; without a tab, find gives npos and substr
    // takes the whole line.
    const std::string id = line.substr(0, line.find('\t'));
    // Identifiers that are in no label are passed over, and one member is enough to select its
    // whole group.
    if (const auto it = protein_map.find(id); it != protein_map.end()) selected_groups.insert(it->second);
  }
  std::vector<std::size_t> cols;
  for (std::size_t c = 0; c < group_labels.size(); ++c)
    if (selected_groups.count(group_labels[c])) cols.push_back(c);
  // Once set, the selection holds even if it is empty; it is not replaced by all columns.
  selected_columns_ = std::move(cols);
  log::debug("Normalizing only selected proteins");
}

// Picks the columns that decide the shifts, a given selection first, then the complete columns if
// there are enough, then all of them, and applies the shifts to the full rows. In the first two
// cases get_normfacts works on a copy, so the rows it blanks there keep their values in the
// result.
RowMatrix SelectiveProteinNormalizer::normalize(RowMatrix rows) {
  std::map<std::size_t, double> shifts;
  if (selected_columns_) {
    RowMatrix selected = rows.take_cols(*selected_columns_);
    shifts = get_normfacts(selected);
  } else if (auto cols = complete_columns_if_possible(rows)) {
    RowMatrix complete = rows.take_cols(*cols);
    shifts = get_normfacts(complete);
  } else {
    // The whole table goes in, so runs with fewer than two values come out
    // entirely missing.
    shifts = get_normfacts(rows);
  }
  shift_samples(rows, shifts);
  return rows;
}

void SelectiveProteinNormalizer::create_reference_sample() {
  // The medians are taken over the quadratic rows, which are already at a common level by now;
  // without a selection all columns take part.
  const std::vector<std::size_t> cols = selected_columns_ ? *selected_columns_ : iota(df_.cols);
  merged_reference_sample_ = column_medians(df_, quadratic_subset_rows_, cols);
}

void SelectiveProteinNormalizer::shift_remaining() {
  RowMatrix linear = df_.take_rows(linear_subset_rows_);
  // The same selection that shaped the reference also decides the shift of each remaining row.
  shift_samples_to_reference_in_place(linear, merged_reference_sample_, selected_columns_);
  for (std::size_t k = 0; k < linear_subset_rows_.size(); ++k) {
    // Row k of the extracted matrix belongs to row linear_subset_rows_[k] of df_, so the order of
    // that list must not change in between.
    const auto src = linear.row(k);
    std::copy(src.begin(), src.end(), df_.row(linear_subset_rows_[k]).begin());
  }
}

PeptideProfileNormalizer::PeptideProfileNormalizer(RowMatrix ions_by_runs, std::size_t n_quadratic_samples)
    : NormalizationTemplate(std::move(ions_by_runs), n_quadratic_samples) {
  // The table is not transposed here, so it is the rows of the argument that are shifted against
  // each other.
  run_normalization();
}

RowMatrix PeptideProfileNormalizer::normalize(RowMatrix rows) {
  // get_normfacts works directly on `rows`, so a row with fewer than two values comes out entirely
  // missing.
  const auto shifts = get_normfacts(rows);
  shift_samples(rows, shifts);
  return rows;
}

void PeptideProfileNormalizer::create_reference_sample() {
  merged_reference_sample_ = column_medians(df_, quadratic_subset_rows_, iota(df_.cols));
}

void PeptideProfileNormalizer::shift_remaining() {
  RowMatrix linear = df_.take_rows(linear_subset_rows_);
  // Without a subset, each column present in both the row and the reference counts towards the
  // row's shift.
  shift_samples_to_reference_in_place(linear, merged_reference_sample_);
  for (std::size_t k = 0; k < linear_subset_rows_.size(); ++k) {
    const auto src = linear.row(k);
    std::copy(src.begin(), src.end(), df_.row(linear_subset_rows_[k]).begin());
  }
}

}  // namespace karvost::aggregation
