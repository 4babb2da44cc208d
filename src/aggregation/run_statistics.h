#pragma once
// The search statistics of the report: per run and channel, the target
// precursors and protein groups, the mean peak widths and the run's final
// tolerances.
#include <map>
#include <string>
#include <vector>

#include "foundation/table.h"

namespace karvost::peptide_search {
class OptimizerMap;
}

namespace karvost::aggregation {

// The current tolerance (`current_parameter`) of each optimizer of one run,
// by parameter type: "rt", "ms1", "ms2", "mobility". An absent type reads as
// missing in the statistics.
using OptimizerParameters = std::map<std::string, double>;

// The tolerances of a run's saved optimizer map (only current_parameter is
// read).
OptimizerParameters optimizer_parameters(const peptide_search::OptimizerMap& optimizers);

// The statistics of one run's target rows, one row per channel in the given
// order: run, precursors, proteins, fwhm_rt, fwhm_mobility, rt_error,
// ms1_error, ms2_error, mobility_error.
foundation::Table build_run_stat_df(const OptimizerParameters& optimizers, const std::string& run_name,
                                    const foundation::Table& run_targets, const std::vector<int>& channels = {0});

// The channel set of the statistics: the integers of `channel_filter`
// (channel 0 alone when empty text), intersected with `target_channels`
// when `multiplexing` is on, ascending.
std::vector<int> stat_channels(const std::string& channel_filter, bool multiplexing,
                               const std::string& target_channels);

// The RunStatsTable: every run's rows (run order), each channel's row
// (ascending). ValueError when the run names and optimizer maps differ in
// number.
foundation::Table build_stat_df(const std::string& channel_filter, bool multiplexing,
                                const std::string& target_channels, const std::vector<std::string>& run_names,
                                const foundation::Table& precursors,
                                const std::vector<OptimizerParameters>& optimizers);

}  // namespace karvost::aggregation
