#pragma once
// Normalisation of precursor quantities across runs and along the gradient.
//
// Three multiplicative factors per row: a per-run total-signal factor (the
// runs' summed signal made equal), a per-run stable-precursor factor (the
// same for the precursors that vary least between runs) and a local factor
// that follows retention time within a run (a rolling median of the rows'
// ratios to their precursor's median, interpolated over retention time).
//
//   Table out = normalize_precursor_quantities(rows);   // adds "ms2_quantity"
//
// Rows are one per run and precursor, with `run` (text), `precursor_index`,
// `rt` (seconds), `qval` and the raw quantity column (linear scale, may be
// missing). New columns are float64; a missing value has validity 0.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "foundation/table.h"

namespace karvost::aggregation {

using foundation::Table;

// Akima's piecewise-cubic interpolant (Akima 1970) through points with
// strictly increasing x. The slope at each point weighs the neighbouring
// secant slopes by how much the secants beyond them differ, so a flat run
// of points stays flat and the curve does not overshoot a step. Two points
// give the straight line between them. No extrapolation: outside
// [x.front(), x.back()] (and for NaN) the value is NaN.
// ValueError for fewer than 2 points, different lengths, x not strictly
// increasing or a non-finite value.
class AkimaInterpolator {
 public:
  AkimaInterpolator(std::span<const double> x, std::span<const double> y);
  double operator()(double x) const;
  std::vector<double> operator()(std::span<const double> x) const;

 private:
  std::vector<double> x_, y_, slope_;  // slope_: the curve's derivative at each point
};

// Median of values[lo(i) .. hi(i)] for every i, with the window of w rows
// centred as w - 1 - (w - 1) / 2 rows before and (w - 1) / 2 rows after,
// cut at both ends (2048 before and 2047 after for 4096). NaN values are
// skipped; a window without any value gives NaN. ValueError for w < 1.
std::vector<double> centered_rolling_median(std::span<const double> values, std::int64_t window);

// One row per confident row (qval <= max_qval), ordered by `rt` (stable):
// `run`, `precursor_index`, `rt`, `local_normalization_factor` (clipped to
// [1 / max_factor, max_factor]), `total_signal_factor` and
// `stable_peptide_factor` (constant within a run; missing for a run that
// holds no stable precursor). No confident row: WARNING and a table with
// these columns and no rows.
Table compute_normalization_factors(const Table& rows,
                                    const std::string& quantity_column = "ms2_raw_quantity",
                                    double max_qval = 0.01, std::int64_t window_size = 4096,
                                    double max_factor = 3.0, double stable_fraction = 0.4);

// The target rows of every run that the factor table holds (runs in
// ascending name order, each run's rows in their order) with
// `local_normalization_factor` appended: the run's Akima interpolant of its
// factors over `rt` (missing outside the run's span), or 1.0 for a run with
// fewer than two distinct `rt` (WARNING). An empty factor table gives all
// target rows with the factor 1.0.
Table interpolate_normalization_factors(const Table& factors, const Table& targets);

// The rows with the output column appended (row order unchanged): raw value
// x total-signal factor x stable-precursor factor x local factor; missing
// where the raw value or the local factor is missing.
// ValueError "Missing required columns: {...}" without `run`,
// `precursor_index`, `rt`, the raw column or `qval`.
Table normalize_precursor_quantities(const Table& rows,
                                     const std::string& raw_column = "ms2_raw_quantity",
                                     const std::string& output_column = "ms2_quantity",
                                     double max_qval = 0.01, std::int64_t window_size = 4096,
                                     double max_factor = 3.0, double stable_fraction = 0.4);

}  // namespace karvost::aggregation
