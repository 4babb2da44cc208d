/*
 * Builds the table of search statistics, one row per run and channel, from the precursor table,
 * the channel settings and the tolerances of the runs. build_stat_df settles the channel list
 * once, keeps the target rows, groups them by run name and hands each group to build_run_stat_df,
 * whose small tables are then stacked in the order of the run names. A run or channel without rows
 * still gets its line, so the shape of the result depends on the run names and channels and not on
 * what was found.
 */
#include "aggregation/run_statistics.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>
#include <set>
#include <string_view>
#include <unordered_map>

#include "aggregation/target_rows.h"
#include "foundation/column_values.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/table_union.h"
#include "peptide_search/optimization_states.h"
#include "peptide_search/optimizers.h"

namespace karvost::aggregation {

using foundation::column_as_double;
using foundation::count_distinct;
using foundation::float_column;
using foundation::mean_of;
using foundation::Table;

namespace {

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// Splits at commas and strips blanks and tabs around each piece. Empty pieces are skipped, so "0,
// 4,,8" gives 0, 4, 8 and an empty text gives an empty list; order and duplicates are kept.
std::vector<int> parse_int_list(const std::string& text) {
  std::vector<int> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    // For a piece of blanks alone, find_first_not_of gives npos and this empties the piece; the
    // next line then computes npos + 1 = 0 and erases from the start of an empty string, which is
    // allowed.
    piece.erase(0, piece.find_first_not_of(" \t"));
    piece.erase(piece.find_last_not_of(" \t") + 1);
    if (!piece.empty()) {
      std::size_t used = 0;
      int value = 0;
      try {
        value = std::stoi(piece, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      // stoi stops at the first character it cannot use: "4x" reads as 4 with used = 1, and the
      // piece length 2 exposes the rest. A failed or out-of-range conversion leaves used at 0,
      // which no non-empty piece can match.
      if (used != piece.size()) throw ValueError(fmt::format("Invalid channel number: {}", piece));
      out.push_back(value);
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

// A null optimizer leaves its type out of the map, which shows up as NaN in the error columns and
// not as a tolerance of 0.
OptimizerParameters optimizer_parameters(const peptide_search::OptimizerMap& optimizers) {
  OptimizerParameters out;
  for (const auto& [type, optimizer] : optimizers)
    if (optimizer) out[type] = optimizer->current_parameter;
  return out;
}

std::vector<int> stat_channels(const std::string& channel_filter, bool multiplexing,
                               const std::string& target_channels) {
  // Channel 0 stands in for a wholly empty filter only; a filter such as "," parses to an empty
  // list and gives no channels.
  std::vector<int> channels = channel_filter.empty() ? std::vector<int>{0} : parse_int_list(channel_filter);
  std::set<int> set(channels.begin(), channels.end());
  // The sets give set_intersection the sorted input it needs. Filter "4,0,4" with targets "0,8"
  // leaves channel 0 alone; empty targets leave nothing, as they have no default.
  if (multiplexing) {
    const auto targets = parse_int_list(target_channels);
    std::set<int> wanted(targets.begin(), targets.end());
    std::set<int> both;
    std::set_intersection(set.begin(), set.end(), wanted.begin(), wanted.end(), std::inserter(both, both.end()));
    set = std::move(both);
  }
  return {set.begin(), set.end()};
}

Table build_run_stat_df(const OptimizerParameters& optimizers, const std::string& run_name,
                        const Table& run_targets, const std::vector<int>& channels) {
  std::vector<std::string> runs;
  std::vector<std::int64_t> precursors, proteins;
  std::vector<double> fwhm_rt, fwhm_mobility;
  // Rows without a channel column count as channel 0, so any other channel asked for gets zero
  // precursors.
  const std::vector<double> channel_of_row =
      run_targets.has_column("channel") ? column_as_double(run_targets.column("channel"))
                                        : std::vector<double>(run_targets.num_rows(), 0.0);
  for (int channel : channels) {
    const Table rows = run_targets.filter(mask_where(channel_of_row, static_cast<double>(channel)));
    runs.push_back(run_name);
    precursors.push_back(static_cast<std::int64_t>(rows.num_rows()));
    proteins.push_back(rows.has_column("pg") ? static_cast<std::int64_t>(count_distinct(rows.column("pg"))) : 0);
    fwhm_rt.push_back(rows.has_column("cycle_fwhm") ? mean_of(rows.column("cycle_fwhm")) : kMissing);
    fwhm_mobility.push_back(rows.has_column("mobility_fwhm") ? mean_of(rows.column("mobility_fwhm")) : kMissing);
  }
  Table out;
  out.add_column("run", std::move(runs));
  out.add_column("precursors", std::move(precursors));
  out.add_column("proteins", std::move(proteins));
  out.add_column("fwhm_rt", float_column(std::move(fwhm_rt)));
  out.add_column("fwhm_mobility", float_column(std::move(fwhm_mobility)));
  // The tolerances belong to the run, so the same value is repeated on each of its channel rows.
  for (const char* type : {"rt", "ms1", "ms2", "mobility"}) {
    auto it = optimizers.find(type);
    out.add_column(std::string(type) + "_error",
                   float_column(std::vector<double>(channels.size(), it == optimizers.end() ? kMissing : it->second)));
  }
  return out;
}

Table build_stat_df(const std::string& channel_filter, bool multiplexing, const std::string& target_channels,
                    const std::vector<std::string>& run_names, const Table& precursors,
                    const std::vector<OptimizerParameters>& optimizers) {
  log::info("Building search statistics");
  const auto channels = stat_channels(channel_filter, multiplexing, target_channels);
  // Names and optimizer maps are paired by position below.
  if (run_names.size() != optimizers.size())
    throw ValueError(fmt::format("Got {} run names and {} optimizer maps", run_names.size(), optimizers.size()));
  std::vector<std::string> wanted;
  for (const char* name : {"run", "channel", "pg", "cycle_fwhm", "mobility_fwhm", "decoy"})
    if (precursors.has_column(name)) wanted.push_back(name);
  const Table targets = precursors.select(wanted).filter(target_mask(precursors));
  // Row positions of each run's target rows, in row order.
  std::unordered_map<std::string_view, std::vector<std::int64_t>> rows_by_run;
  // The map is keyed by views of the run names, not by copies, so their text has to stay alive
  // while the map is in use.
  const foundation::TextColumn runs(targets.column("run"));
  for (std::size_t i = 0; i < runs.size(); ++i) rows_by_run[runs[i]].push_back(static_cast<std::int64_t>(i));
  std::vector<Table> parts;
  for (std::size_t i = 0; i < run_names.size(); ++i) {
    auto it = rows_by_run.find(run_names[i]);
    // The empty slice keeps the table's columns, and the run gets its channel rows with zero
    // precursors.
    const Table run_rows = it == rows_by_run.end() ? targets.slice(0, 0) : targets.take(it->second);
    parts.push_back(build_run_stat_df(optimizers[i], run_names[i], run_rows, channels));
  }
  Table out = foundation::concat_tables(parts);
  // With no runs there is nothing to stack. A call with an empty channel list gives a table of
  // zero rows that still has the named columns.
  if (out.num_columns() == 0) out = build_run_stat_df({}, "", Table(), {});
  return out;
}

}  // namespace karvost::aggregation
