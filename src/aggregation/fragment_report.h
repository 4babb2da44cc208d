#pragma once
// The fragment report: each run's fragment rows under the report's names,
// the best MAX_N_FRAGMENTS rows of every precursor in every file by the
// mean correlation of their ion over all runs. Built from all runs at once
// (convert_to_standard_report) or given run by run (FragmentReportStream).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aggregation/run_tables.h"
#include "foundation/table.h"

namespace karvost::aggregation {

// Rows kept per run and precursor in the fragment report.
inline constexpr std::size_t MAX_N_FRAGMENTS = 12;

// The fragment report: all runs' fragment rows renamed by KARVOST_STANDARD_COLUMNS,
// fragment ids as text with their pieces, the ion's mean correlation, the
// best MAX_N_FRAGMENTS rows per (filename, precursor_index), restricted to
// the columns of the report column file. The text columns it makes
// (filename, fragment_id, number, charge, loss) are dictionary-encoded.
foundation::Table convert_to_standard_report(const std::vector<foundation::Table>& fragment_tables,
                                             const std::optional<std::filesystem::path>& spec_path = std::nullopt);

// The fragment report of runs whose rows all carry their run's name as
// `run` (as `build` sets it), given part by part: the rows of one run at a
// time in ascending run-name order, so that no more than one run's
// fragments are in memory. The parts concatenated are exactly the table
// convert_to_standard_report gives for the same runs (column types are
// common to all runs). First every run's table is added, in run order
// (its ion correlations and column types are kept; the table can go);
// then each call of `parts` reads every run's table once more from the
// source.
class FragmentReportStream {
 public:
  FragmentReportStream(RunTableSource fragments, std::vector<std::string> run_names,
                       const std::optional<std::filesystem::path>& spec_path = std::nullopt);
  ~FragmentReportStream();
  FragmentReportStream(FragmentReportStream&&) noexcept;
  FragmentReportStream& operator=(FragmentReportStream&&) noexcept;

  // The next run's table (runs in order); ValueError after the last.
  void add_run(const foundation::Table& fragments);
  // Reads and adds every run not added yet.
  void add_all_runs();

  // Calls `emit` with each part in report order; at least once (a part
  // without rows, or a table without columns when no run has any column).
  // ValueError before every run was added; ValueError when a run's rows
  // name another file than the run.
  void parts(const std::function<void(const foundation::Table&)>& emit) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace karvost::aggregation
