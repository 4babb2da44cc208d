#pragma once
// The quantities of the report: the label-free matrices of precursors and
// peptides from the fragments of the target precursors, and the glue that
// gives each precursor row its run's value from a matrix and builds the
// protein groups' input from the precursor quantities.
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "aggregation/lfq.h"
#include "foundation/table.h"

namespace karvost::aggregation {

// The target rows with the columns the quantities read (precursor_index,
// pg, modified_sequence: those the rows have).
foundation::Table lfq_targets(const foundation::Table& precursors);

// "precursor.matrix" (key precursor_index) and, with `peptide_level_lfq`,
// "peptide.matrix" (key modified_sequence), from the fragments of all runs
// side by side; each only when the fragment filter leaves rows.
std::map<std::string, foundation::Table> lfq_matrices(const FragmentMatrices& all, std::size_t min_nonnan,
                                                      std::size_t num_samples_quadratic, bool peptide_level_lfq,
                                                      bool normalize_lfq, std::size_t min_k_fragments,
                                                      double min_correlation);

// "precursor.matrix" (key precursor_index) and, with `peptide_level_lfq`,
// "peptide.matrix" (key pg holding the modified sequence), from the
// fragments of the target precursors; each only when the fragment filter
// leaves rows.
std::map<std::string, foundation::Table> build_lfq_tables(std::size_t min_nonnan, std::size_t num_samples_quadratic,
                                                          bool peptide_level_lfq, bool normalize_lfq,
                                                          std::size_t min_k_fragments, double min_correlation,
                                                          const std::vector<std::string>& run_names,
                                                          const std::vector<foundation::Table>& fragment_tables,
                                                          const foundation::Table& precursors);

// Per row of `rows`, its run's value in a matrix keyed by the integer
// column `key`, looked up by the row's `row_key` (missing when the key is
// absent from the matrix or the run is not one of `run_names`; 0 for a run
// the matrix has no column of).
std::vector<double> matrix_values_by_int_key(const foundation::Table& matrix, const std::string& key,
                                             const std::vector<std::string>& run_names, const foundation::Table& rows,
                                             const std::string& row_key);
// The same for a matrix keyed by a text column (a row whose key is missing
// gets a missing value).
std::vector<double> matrix_values_by_text_key(const foundation::Table& matrix, const std::string& key,
                                              const std::vector<std::string>& run_names,
                                              const foundation::Table& rows, const std::string& row_key);

// The target rows with ms2_quantity as (pg, precursor_index) x runs, rows in
// ascending (pg, precursor_index) order, the first value where a pair
// repeats in a run; a run without a value is a column of missing values.
// An empty table when no row has a quantity.
foundation::Table protein_group_input(const foundation::Table& rows, const std::vector<std::string>& run_names);

}  // namespace karvost::aggregation
