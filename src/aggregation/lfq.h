#pragma once
// Label-free quantification: one quantity per group and run from ion
// intensities measured in several runs.
//
// Fragments grouped by precursor give the precursor matrix, fragments grouped
// by modified sequence the peptide matrix, precursors grouped by protein
// group the protein-group matrix. The method works on log2 intensities: the
// runs of the whole table are normalised (`SelectiveProteinNormalizer`),
// each group's ion profiles are aligned (`PeptideProfileNormalizer`), the
// group's value in a run is the median of its aligned ions in that run, and
// the group's profile is scaled so that its intensities add up to the summed
// intensity of its ions.
//
// Groups are processed in parallel on the current oneTBB arena, each into its
// own slot; the result does not depend on the thread count.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aggregation/run_tables.h"
#include "aggregation/sample_normalization.h"
#include "foundation/table.h"

namespace karvost::aggregation {

// The intensity table and the correlation table of the fragments of all
// runs: one row per (precursor_index, fragment_id) seen in any run, columns
// precursor_index (uint32), fragment_id, one column per run (named by the run
// name, in run order; float32 when every run's column is float32, else
// float64) and then pg and modified_sequence. Cells hold the fragment's
// intensity or correlation, 0 where the run has no such fragment. Rows are in
// ascending (precursor_index, fragment_id) order.
struct FragmentMatrices {
  foundation::Table intensity;
  foundation::Table correlation;
};

// One run's fragments of the precursors in `precursors` (of any run), the
// highest-correlation row per (precursor_index, fragment_id): tables with
// the columns precursor_index, fragment_id and the run's intensity
// (respectively correlation) under the run's name, in ascending key order.
// Reads precursor_index, fragment_id, intensity, correlation.
FragmentMatrices build_fragment_matrices(const foundation::Table& fragments,
                                         const foundation::Table& precursors, const std::string& run_name);

// All runs side by side (outer join on precursor_index, fragment_id), with
// the first present pg and modified_sequence of each precursor from
// `precursors`. ValueError "Length of raw_names and frag_dfs must be the
// same. Got {a} and {b}" when the lists differ in length.
FragmentMatrices accumulate_frag_df(const foundation::Table& precursors, const std::vector<std::string>& run_names,
                                    const std::vector<foundation::Table>& fragment_tables);
// The same with each run's table read from the source once and dropped as
// soon as it is reduced (runs are read in parallel).
FragmentMatrices accumulate_frag_df(const foundation::Table& precursors, const std::vector<std::string>& run_names,
                                    const RunTableSource& fragment_tables);

// accumulate_frag_df one run at a time, for callers that read each run's
// fragments for other work too: `add` reduces run r's fragments to their
// best row per key (calls for different runs may run at once; the table can
// go afterwards), `finish` puts the runs side by side.
class FragmentAccumulator {
 public:
  FragmentAccumulator(const foundation::Table& precursors, std::size_t runs);
  ~FragmentAccumulator();
  void add(std::size_t run, const foundation::Table& fragments);
  FragmentMatrices finish(const foundation::Table& precursors, const std::vector<std::string>& run_names);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Keeps the rows ranked within their group (`group_column`) among the top n
// by mean correlation over the runs (a run without the fragment counting 0;
// ties ranked in row order), or whose mean correlation is above
// `min_correlation`. The correlation table gains the columns total and rank.
FragmentMatrices filter_frag_df(const foundation::Table& intensity, const foundation::Table& correlation,
                                double min_correlation = 0.5, std::size_t top_n = 3,
                                const std::string& group_column = "pg");

// The LFQ table: rows (group, ion) sorted by ascending group, one column per
// run, values log2 intensities (NaN where missing). `groups` and `ions` hold
// one cell per row, with the types of the input's key columns.
struct LfqTable {
  foundation::Column groups;
  foundation::Column ions;
  std::vector<std::string> runs;
  RowMatrix values;  // rows x runs
  // Block b (one group) is rows [block_offsets[b], block_offsets[b + 1]).
  std::vector<std::size_t> block_offsets;
  std::size_t block_count() const noexcept { return block_offsets.empty() ? 0 : block_offsets.size() - 1; }
};

// Builds the LFQ table of `table`: every column other than the group
// column, the aggregation column and pg, fragment_id, precursor_index,
// modified_sequence is a run column. Zeros count as missing; rows missing in
// every run and rows without a group key are dropped.
LfqTable make_lfq_table(const foundation::Table& table, const std::string& group_column,
                        const std::string& aggregation_column);

// The group table: first column pg holding the group key (with the group
// column's type), then one column (float64) per run in the input's order; one
// row per group with a profile, in ascending key order; values 2 to the
// power of the profile, 0 where the profile is missing.
foundation::Table lfq(const foundation::Table& table, std::size_t n_quadratic_samples = 50,
                      std::size_t min_nonan = 1, bool normalize = true, const std::string& group_column = "pg",
                      const std::string& aggregation_column = "fragment_id");

// Cuts a group's ion rows to the `max_rows` rows with the fewest missing
// values (stable on ties); a block of at most that many rows is used whole.
class ProtvalCutter {
 public:
  explicit ProtvalCutter(const RowMatrix& ions, std::size_t max_rows = 100);
  bool longer() const noexcept { return longer_; }
  // The cut rows (all rows, in order, when not longer).
  const RowMatrix& get_dataframe() const noexcept { return cut_; }
  // Their indices in the input, in the order of get_dataframe().
  const std::vector<std::size_t>& rows() const noexcept { return rows_; }

 private:
  std::size_t max_rows_;
  bool longer_ = false;
  std::vector<std::size_t> rows_;
  RowMatrix cut_;
};

// Per run, the median of the present values when at least `min_nonan` are
// present, else NaN.
std::vector<double> get_protein_values_per_sample(const RowMatrix& normed, std::size_t min_nonan);

// The per-run medians rescaled so that 2^profile sums to `summed`; nothing
// when no run has a value.
std::optional<std::vector<double>> get_protein_profile_from_shifted_peptides(const RowMatrix& normed, double summed,
                                                                             std::size_t min_nonan);

struct GroupIntensities {
  std::optional<std::vector<double>> profile;  // log2, NaN where missing
  RowMatrix normed;                            // the aligned (cut) ion rows
  std::vector<std::size_t> ion_rows;           // their rows in the group block
};

// One group's block (ion rows, run columns, log2): cut to 100 rows, summed
// intensity, profile alignment (with at least two runs), medians, rescaling.
GroupIntensities calculate_peptide_and_protein_intensities(const RowMatrix& block, std::size_t n_quadratic_samples,
                                                           std::size_t min_nonan);

struct ProteinIntensities {
  foundation::Table groups;               // as returned by lfq
  std::optional<foundation::Table> ions;  // protein, ion, runs... (2^value, 0 missing)
};

// The group table of an LFQ table, and with `ion_table` the aligned ion rows.
ProteinIntensities estimate_protein_intensities(const LfqTable& table, std::size_t min_nonan,
                                                std::size_t n_quadratic_samples, bool ion_table = true);

}  // namespace karvost::aggregation
