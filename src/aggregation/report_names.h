#pragma once
// The column names of the report files. Both reports give the search's
// columns the names of KARVOST_STANDARD_COLUMNS (all renames at once); the
// precursor report first gives its own columns their names
// (PRECURSOR_REPORT_RENAMES) and drops the columns it does not show
// (PRECURSOR_REPORT_DROPPED) when it is built, and takes the standard names
// when it is written.
//
// ms1_raw_quantity belongs to weighted_ms1_intensity in both reports;
// sum_ms1_intensity keeps its own name, so that no report carries one
// column name twice.
#include <string>
#include <utility>
#include <vector>

#include "foundation/table.h"

namespace karvost::aggregation {

using ColumnRenames = std::vector<std::pair<std::string, std::string>>;

// Search name -> report name, for the fragment report and the written
// precursor report.
extern const ColumnRenames KARVOST_STANDARD_COLUMNS;

// The precursor report's own renames (all at once), then the names it drops.
extern const ColumnRenames PRECURSOR_REPORT_RENAMES;
extern const std::vector<std::string> PRECURSOR_REPORT_DROPPED;

// The precursor report as build gives it: PRECURSOR_REPORT_RENAMES, then
// PRECURSOR_REPORT_DROPPED.
foundation::Table revise_precursor_df_columns(const foundation::Table& precursors);

// The precursor report as it is written (both passes): KARVOST_STANDARD_COLUMNS
// applied to the table revise_precursor_df_columns gave (names it lacks
// ignored).
foundation::Table rename_to_standard_columns(const foundation::Table& precursor_report);

}  // namespace karvost::aggregation
