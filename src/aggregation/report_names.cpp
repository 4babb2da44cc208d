/*
 * Gives report tables their column names in two passes driven by the lists here.
 * revise_precursor_df_columns renames the precursor report's own columns and then drops those not
 * shown; rename_to_standard_columns later applies the shared names to its result. The order
 * matters for rt_observed, which both rename lists turn into rt: the first pass has already moved
 * the old rt to empirical_rt, so the second finds no rt_observed left to rename.
 */
#include "aggregation/report_names.h"

#include "foundation/table_union.h"

namespace karvost::aggregation {

using foundation::Table;

// Apart from rt_observed, the names on the left must come through the first pass unchanged: adding
// one of them to PRECURSOR_REPORT_DROPPED would take its column out of the written precursor
// report.
const ColumnRenames KARVOST_STANDARD_COLUMNS = {
    {"run", "filename"},
    {"rt_observed", "rt"},
    {"decoy", "is_decoy"},
    {"qval", "precursor_qvalue"},
    {"base_width_rt", "elution_peak_width_rt"},
    {"sequence", "stripped_sequence"},
    {"proteins", "protein_accessions"},
    {"genes", "protein_names"},
    {"pg_qval", "protein_qvalue"},
    {"charge", "precursor_charge"},
    {"weighted_ms1_intensity", "ms1_raw_quantity"},
};

// rt becomes empirical_rt and rt_observed becomes rt in one step, so the
// precursor report renames rt_observed itself.
const ColumnRenames PRECURSOR_REPORT_RENAMES = {
    {"base_width_mobility", "mobility_width"},
    {"isotope_intensity_correlation", "precursor_isotope_correlation"},
    {"cycle_fwhm", "rt_fwhm"},
    {"n_K", "n_lys"},
    {"n_R", "n_arg"},
    {"n_P", "n_pro"},
    {"proba", "precursor_proba"},
    {"pg_master", "protein_group"},
    {"pg", "protein_groups"},
    {"rt", "empirical_rt"},
    {"rt_observed", "rt"},
    {"mobility", "empirical_mobility"},
    {"mobility_observed", "mobility"},
    {"mz", "empirical_mz"},
    {"mz_observed", "precursor_mz"},
};

// The 68 names dropped after the renames; the last 15 are the additional
// feature columns of the search.
const std::vector<std::string> PRECURSOR_REPORT_DROPPED = {
    "weighted_mass_deviation", "weighted_mass_error", "n_observations", "intensity_correlation",
    "height_correlation", "intensity_fraction", "height_fraction", "intensity_fraction_weighted",
    "height_fraction_weighted", "f_masked", "fragment_scan_correlation", "template_scan_correlation",
    "fragment_frame_correlation", "top3_frame_correlation", "template_frame_correlation",
    "top_3_ms2_mass_error", "mean_ms2_mass_error", "n_overlapping", "mean_overlapping_intensity",
    "mean_overlapping_mass_error", "rank", "score",
    "mean_observation_score", "sum_b_ion_intensity", "sum_y_ion_intensity", "diff_b_y_ion_intensity",
    "mono_ms1_intensity", "top_ms1_intensity", "mono_ms1_height", "top_ms1_height", "sum_ms1_height",
    "weighted_ms1_height", "isotope_height_correlation", "top3_b_ion_correlation", "top3_y_ion_correlation",
    "_candidate_index", "candidate_index", "original_index", "elution_group_index", "delta_frame_peak",
    "scan_center", "scan_start", "scan_stop", "frame_center", "frame_start", "frame_stop", "channel",
    "valid", "mod_seq_hash", "mod_seq_charge_hash", "theoretical_mobility", "theoretical_mz",
    "theoretical_rt",
    "ms2_mean_intensity_correlation", "ms2_median_correlation", "ms2_correlation_std", "n_fragments_over_95",
    "n_fragments_over_90", "n_fragments_over_80", "n_fragments_over_50", "n_fragments_over_0",
    "hyperscore_intensity", "hyperscore_theoretical_intensity", "hyperscore_inverse_mass_error",
    "log10_b_ion_intensity", "log10_y_ion_intensity", "longest_b_series", "longest_y_series"};

Table revise_precursor_df_columns(const Table& precursors) {
  // A table with rt, rt_observed, mobility_observed and score leaves this function with
  // empirical_rt, rt and mobility: three columns are renamed here and score is dropped below.
  Table out = foundation::rename_columns(precursors, PRECURSOR_REPORT_RENAMES);
  // Names are matched after the renaming, so dropping a renamed column takes its new name, rt_fwhm
  // and not cycle_fwhm. The check lets through tables that lack some of the listed columns.
  for (const auto& name : PRECURSOR_REPORT_DROPPED)
    if (out.has_column(name)) out.drop_column(name);
  return out;
}

Table rename_to_standard_columns(const Table& precursor_report) {
  return foundation::rename_columns(precursor_report, KARVOST_STANDARD_COLUMNS);
}

}  // namespace karvost::aggregation
