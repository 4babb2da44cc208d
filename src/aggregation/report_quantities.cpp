/*
 * Moves quantities between long rows, one per precursor and run, and wide matrices with one column
 * per run. build_lfq_tables narrows the precursors to targets, gathers their fragments and lets
 * lfq_matrices filter and quantify them. The matrix_values functions then read a matrix back as
 * one value per row, in row order, and protein_group_input pivots rows that already carry
 * ms2_quantity into a matrix. Run names join the two shapes, so the run column must use the same
 * names as run_names.
 */
#include "aggregation/report_quantities.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "aggregation/target_rows.h"
#include "foundation/column_values.h"
#include "foundation/logging.h"
#include "foundation/table_union.h"

namespace karvost::aggregation {

using foundation::Column;
using foundation::column_as_double;
using foundation::column_as_int64;
using foundation::float_column;
using foundation::Table;

namespace {

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

}  // namespace

Table lfq_targets(const Table& precursors) {
  std::vector<std::string> wanted;
  for (const char* name : {"precursor_index", "pg", "modified_sequence"})
    if (precursors.has_column(name)) wanted.push_back(name);
  // The mask comes from the full table, because the selection holds at most three columns;
  // selecting columns leaves the rows in place, so the mask still lines up.
  return precursors.select(wanted).filter(target_mask(precursors));
}

std::map<std::string, Table> lfq_matrices(const FragmentMatrices& all, std::size_t min_nonnan,
                                          std::size_t num_samples_quadratic, bool peptide_level_lfq,
                                          bool normalize_lfq, std::size_t min_k_fragments, double min_correlation) {
  std::map<std::string, Table> matrices;
  const auto by_precursor =
      filter_frag_df(all.intensity, all.correlation, min_correlation, min_k_fragments, "precursor_index");
  // An empty filter result leaves the matrix out of the map, so callers must look for the name
  // before using it.
  if (!by_precursor.intensity.empty()) {
    Table m = lfq(by_precursor.intensity, num_samples_quadratic, min_nonnan, normalize_lfq, "precursor_index",
                  "fragment_id");
    // The result of lfq carries its key under the name pg, whatever column it grouped by. The
    // peptide matrix below is not renamed and is looked up by pg.
    matrices.emplace("precursor.matrix", foundation::rename_columns(m, {{"pg", "precursor_index"}}));
  }
  if (peptide_level_lfq) {
    // The filter runs again because it now groups by modified sequence: a fragment can pass in one
    // grouping and fail in the other.
    const auto by_peptide =
        filter_frag_df(all.intensity, all.correlation, min_correlation, min_k_fragments, "modified_sequence");
    if (!by_peptide.intensity.empty())
      matrices.emplace("peptide.matrix", lfq(by_peptide.intensity, num_samples_quadratic, min_nonnan,
                                             normalize_lfq, "modified_sequence", "fragment_id"));
  }
  return matrices;
}

std::map<std::string, Table> build_lfq_tables(std::size_t min_nonnan, std::size_t num_samples_quadratic,
                                              bool peptide_level_lfq, bool normalize_lfq,
                                              std::size_t min_k_fragments, double min_correlation,
                                              const std::vector<std::string>& run_names,
                                              const std::vector<Table>& fragment_tables, const Table& precursors) {
  log::debug("Performing label free quantification");
  const Table targets = lfq_targets(precursors);
  return lfq_matrices(accumulate_frag_df(targets, run_names, fragment_tables), min_nonnan, num_samples_quadratic,
                      peptide_level_lfq, normalize_lfq, min_k_fragments, min_correlation);
}

std::vector<double> matrix_values_by_int_key(const Table& matrix, const std::string& key,
                                             const std::vector<std::string>& run_names, const Table& rows,
                                             const std::string& row_key) {
  std::unordered_map<std::int64_t, std::size_t> row_of;
  const auto keys = column_as_int64(matrix.column(key));
  // emplace keeps the first row of a repeated key.
  for (std::size_t i = 0; i < keys.size(); ++i) row_of.emplace(keys[i], i);
  std::vector<std::vector<double>> cols;
  // Zeros stand in for a run without a column, while an unknown key or run stays NaN: for runs A
  // and B and a matrix with only A, a known key gives 0 in B.
  for (const auto& r : run_names)
    cols.push_back(matrix.has_column(r) ? column_as_double(matrix.column(r)) : std::vector<double>(keys.size(), 0.0));
  std::unordered_map<std::string, std::size_t> run_index;
  for (std::size_t i = 0; i < run_names.size(); ++i) run_index.emplace(run_names[i], i);

  // Rows without a key take the lowest int64, a number not expected among the matrix keys, so the
  // lookup misses and they stay NaN.
  const auto row_keys = column_as_int64(rows.column(row_key), std::numeric_limits<std::int64_t>::min());
  const foundation::TextColumn runs(rows.column("run"));
  std::vector<double> out(rows.num_rows(), kMissing);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto m = row_of.find(row_keys[i]);
    auto r = run_index.find(runs[i]);
    if (m != row_of.end() && r != run_index.end()) out[i] = cols[r->second][m->second];
  }
  return out;
}

std::vector<double> matrix_values_by_text_key(const Table& matrix, const std::string& key,
                                              const std::vector<std::string>& run_names, const Table& rows,
                                              const std::string& row_key) {
  // The map holds views of the text in keys, and run_index below views of run_names, so both must
  // outlive the lookups.
  std::unordered_map<std::string_view, std::size_t> row_of;
  const foundation::TextColumn keys(matrix.column(key));
  for (std::size_t i = 0; i < keys.size(); ++i) row_of.emplace(keys[i], i);
  std::vector<std::vector<double>> cols;
  for (const auto& r : run_names)
    cols.push_back(matrix.has_column(r) ? column_as_double(matrix.column(r)) : std::vector<double>(keys.size(), 0.0));
  std::unordered_map<std::string_view, std::size_t> run_index;
  for (std::size_t i = 0; i < run_names.size(); ++i) run_index.emplace(run_names[i], i);

  const Column& row_key_col = rows.column(row_key);
  const foundation::TextColumn row_keys(row_key_col);
  const foundation::TextColumn runs(rows.column("run"));
  std::vector<double> out(rows.num_rows(), kMissing);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Text has no spare value to mark a missing key, so validity is tested before the lookup.
    if (!row_key_col.is_valid(i)) continue;
    auto m = row_of.find(row_keys[i]);
    auto r = run_index.find(runs[i]);
    if (m != row_of.end() && r != run_index.end()) out[i] = cols[r->second][m->second];
  }
  return out;
}

Table protein_group_input(const Table& rows, const std::vector<std::string>& run_names) {
  const Column& q = rows.column("ms2_quantity");
  const auto qv = column_as_double(q);
  const auto decoy = column_as_double(rows.column("decoy"));
  const Column& pg_col = rows.column("pg");
  const foundation::TextColumn pg(pg_col);
  const auto pidx = column_as_int64(rows.column("precursor_index"));
  const foundation::TextColumn runs(rows.column("run"));
  std::unordered_map<std::string_view, std::size_t> run_index;
  for (std::size_t i = 0; i < run_names.size(); ++i) run_index.emplace(run_names[i], i);

  std::vector<std::size_t> picked;
  // Dropping missing and NaN quantities here lets NaN mean "not filled yet" below, and dropping
  // unknown runs keeps run_index.at from throwing.
  for (std::size_t i = 0; i < qv.size(); ++i)
    if (decoy[i] == 0.0 && q.is_valid(i) && !std::isnan(qv[i]) && pg_col.is_valid(i) &&
        run_index.count(runs[i]))
      picked.push_back(i);
  if (picked.empty()) return Table();
  // Sorting brings the rows of a pair together, and its stability keeps them in input order, which
  // decides the first value. Rows (P,7,A,5), (P,3,B,2), (P,7,B,4), (P,7,A,9) with runs A and B
  // give (P,3) with NaN and 2, and (P,7) with 5 and 4; the 9 is ignored.
  std::stable_sort(picked.begin(), picked.end(), [&](std::size_t a, std::size_t b) {
    if (pg[a] != pg[b]) return pg[a] < pg[b];
    return pidx[a] < pidx[b];
  });
  std::vector<std::string> out_pg;
  std::vector<std::int64_t> out_pidx;
  std::vector<std::vector<double>> values(run_names.size());
  for (std::size_t k = 0; k < picked.size(); ++k) {
    const std::size_t i = picked[k];
    // Comparing with the last output row is enough after the sort. A new pair adds NaN to every
    // run, so all columns stay equally long.
    if (out_pg.empty() || out_pg.back() != pg[i] || out_pidx.back() != pidx[i]) {
      out_pg.push_back(pg[i]);
      out_pidx.push_back(pidx[i]);
      for (auto& v : values) v.push_back(kMissing);
    }
    double& cell = values[run_index.at(runs[i])].back();
    // A quantity of 0 also fills the cell and holds off later values.
    if (std::isnan(cell)) cell = qv[i];
  }
  Table out;
  out.add_column("pg", std::move(out_pg));
  out.add_column("precursor_index", std::move(out_pidx));
  for (std::size_t r = 0; r < run_names.size(); ++r) out.add_column(run_names[r], float_column(std::move(values[r])));
  return out;
}

}  // namespace karvost::aggregation
