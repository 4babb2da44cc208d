/*
 * Fits curves of y over x by least squares and evaluates them: a LOESS model that blends local
 * polynomials, a straight line and a parabola, each also obtainable by name. A LOESS fit filters
 * its points, lowers its shape if needed, trims and sorts, places kernels, weighs the points and
 * then refits against outliers. Results are stored after the solve has succeeded, and predicting
 * before that is an error. A model can be written to a snapshot and rebuilt from it; the rebuild
 * checks array sizes and finiteness because the prediction loops index the coefficients without
 * checks.
 */
#include "peptide_search/calibration.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <Eigen/QR>
#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/logging.h"

namespace karvost::peptide_search {

using foundation::Snapshot;
using foundation::SnapshotError;

namespace detail {

// Always throws. The readers below rely on this to reach their return only with a checked value,
// and state_array and regressor_from_snapshot end in this call instead of a return.
void state_error(std::string_view field, std::string_view problem) {
  throw SnapshotError(fmt::format("Invalid calibration state: field '{}' {}", field, problem));
}

// The result is a reference into `object`, so it must not outlive it. A value that is no mapping
// gets its own message, since looking up a key in it would make no sense.
const Snapshot& state_field(const Snapshot& object, std::string_view field) {
  if (!object.is_object()) state_error(field, "is read from a value that is not a mapping");
  const auto it = object.find(field);
  if (it == object.end()) state_error(field, "is missing");
  return *it;
}

// An integer is accepted too, so a stored 2 reads as 2.0. Whether the number is finite is left to
// the caller: state_tolerance, the kernel size and the intercept each add that check.
double state_double(const Snapshot& object, std::string_view field) {
  const auto& v = state_field(object, field);
  if (!v.is_number()) state_error(field, "is not a number");
  return v.get<double>();
}

double state_tolerance(const Snapshot& object, std::string_view field) {
  const double v = state_double(object, field);
  // NaN needs its own test ahead of the others: isfinite is false for it as well, so it would be
  // reported as infinite. Zero is a valid tolerance.
  if (std::isnan(v)) state_error(field, "is NaN");
  if (!std::isfinite(v)) state_error(field, "is infinite");
  if (v < 0.0) state_error(field, fmt::format("is negative ({})", v));
  return v;
}

// The minimum itself is allowed. The value stays 64 bits wide so that callers can test an upper
// bound before they narrow it to int.
std::int64_t state_int(const Snapshot& object, std::string_view field, std::int64_t min_value) {
  const auto& v = state_field(object, field);
  if (!v.is_number_integer()) state_error(field, "is not an integer");
  const auto i = v.get<std::int64_t>();
  if (i < min_value) state_error(field, fmt::format("is {}, below its minimum {}", i, min_value));
  return i;
}

bool state_bool(const Snapshot& object, std::string_view field) {
  const auto& v = state_field(object, field);
  if (!v.is_boolean()) state_error(field, "is not a boolean");
  return v.get<bool>();
}

std::string state_text(const Snapshot& object, std::string_view field) {
  const auto& v = state_field(object, field);
  if (!v.is_string()) state_error(field, "is not a text");
  return v.get<std::string>();
}

NDArray<double> state_array(const Snapshot& object, std::string_view field) {
  try {
    return foundation::array_from_snapshot<double>(state_field(object, field));
  } catch (const SnapshotError& e) {
    // An error from state_field already names the field and the problem, so it passes unchanged;
    // only errors of the array decoding get wrapped. The two are told apart by the opening words
    // that state_error writes, so both texts must change together.
    if (std::string_view(e.what()).starts_with("Invalid calibration state")) throw;
    state_error(field, fmt::format("is not a float64 array ({})", e.what()));
  }
}

}  // namespace detail

namespace {

using detail::state_error;

// Must run before any loop that walks both spans, because those loops take their length from x
// alone and index y with it.
void check_pair_sizes(std::span<const double> x, std::span<const double> y) {
  if (x.size() != y.size())
    throw ValueError(fmt::format("x and y must have the same number of values ({} and {})", x.size(), y.size()));
}

void check_fitted(bool fitted, std::string_view name) {
  if (!fitted) throw RuntimeError(fmt::format("This {} instance is not fitted yet", name));
}

// Least squares through a column-pivoting QR decomposition of the
// (weighted) design matrix; a rank-deficient system is an error.
Eigen::VectorXd solve_least_squares(const Eigen::MatrixXd& design, const Eigen::VectorXd& rhs,
                                    std::string_view what) {
  // The rank shows whether the points determine all coefficients. Three points with the same x
  // give a line's design matrix rank 1 of 2, which is refused here. Rows with weight zero count
  // for nothing, so heavy down-weighting can lower the rank too.
  Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(design);
  if (qr.rank() < design.cols())
    throw ValueError(fmt::format("Singular least-squares system {} (rank {} of {})", what, qr.rank(), design.cols()));
  Eigen::VectorXd solution = qr.solve(rhs);
  if (!solution.allFinite()) throw ValueError(fmt::format("Least-squares solution {} is not finite", what));
  return solution;
}

// Used by the global models, which refuse a bad point and name its index, whereas the LOESS fit
// skips such points.
void check_finite_inputs(std::span<const double> x, std::span<const double> y) {
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!std::isfinite(x[i]) || !std::isfinite(y[i]))
      throw ValueError(fmt::format("Datapoint {} is not finite (x = {}, y = {})", i, x[i], y[i]));
}

}  // namespace

// ---- Regressor -------------------------------------------------------------

void Regressor::fit(const NDArray<double>& x, std::span<const double> y) {
  // Accepts shape (n) or (n, 1), which hold the same values in the same order once flattened, so
  // the span overload can do the fitting.
  const bool single_feature = x.ndim() == 1 || (x.ndim() == 2 && x.dim(1) == 1);
  if (!single_feature)
    throw ValueError(
        "Input arrays with more than one feature not yet supported. Please provide a matrix of shape "
        "(n_datapoints, 1) or (n_datapoints,)");
  fit(x.flat().span(), y);
}

// Null and an empty mapping both mean the default arguments. This function checks names and types
// only; the ranges are checked by the LOESSRegression constructor.
std::unique_ptr<Regressor> make_regressor(std::string_view name, const nlohmann::ordered_json& arguments) {
  if (!arguments.is_null() && !arguments.is_object())
    throw ValueError(fmt::format("Arguments of {} must be a mapping", name));
  const auto no_arguments = [&] {
    if (arguments.is_object() && !arguments.empty())
      throw ValueError(fmt::format("{} takes no arguments, got {}", name, arguments.begin().key()));
  };
  if (name == "LOESSRegression") {
    int n_kernels = 6;
    double kernel_size = 2.0;
    int polynomial_degree = 2;
    bool uniform = false;
    if (arguments.is_object()) {
      for (const auto& [key, value] : arguments.items()) {
        // A known key with a value of the wrong type falls through to the final else like an
        // unknown key, so neither is silently ignored. An n_kernels of 6.0 is refused, while a
        // kernel_size of 2 is accepted as 2.0.
        if (key == "n_kernels" && value.is_number_integer()) n_kernels = value.get<int>();
        else if (key == "kernel_size" && value.is_number()) kernel_size = value.get<double>();
        else if (key == "polynomial_degree" && value.is_number_integer()) polynomial_degree = value.get<int>();
        else if (key == "uniform" && value.is_boolean()) uniform = value.get<bool>();
        else throw ValueError(fmt::format("Invalid argument of LOESSRegression: {} = {}", key, value.dump()));
      }
    }
    return std::make_unique<LOESSRegression>(n_kernels, kernel_size, polynomial_degree, uniform);
  }
  if (name == "LinearRegression") {
    no_arguments();
    return std::make_unique<LinearRegression>();
  }
  if (name == "PolynomialRegression") {
    no_arguments();
    return std::make_unique<PolynomialRegression>();
  }
  throw ValueError(fmt::format("Unknown calibration model: {}", name));
}

// Chooses the class by the "model" field that each to_snapshot writes, then leaves the remaining
// fields to that class.
std::unique_ptr<Regressor> regressor_from_snapshot(const Snapshot& value) {
  const std::string model = detail::state_text(value, "model");
  if (model == "LOESSRegression") return LOESSRegression::from_snapshot(value);
  if (model == "LinearRegression") return LinearRegression::from_snapshot(value);
  if (model == "PolynomialRegression") return PolynomialRegression::from_snapshot(value);
  state_error("model", fmt::format("names an unknown model '{}'", model));
}

// ---- Kernel functions ------------------------------------------------------

double tricube(double u) noexcept {
  const double a = std::abs(u);
  // The negated comparison also sends NaN to weight 0. Inside the range the small constant keeps
  // the weight above zero even at |u| = 1, so a point on the rim of a kernel still belongs to it.
  // For u = 0.5, t is 0.875 and the weight about 0.66992.
  if (!(a <= 1.0)) return 0.0;
  const double t = 1.0 - a * a * a;
  return t * t * t + 1e-06;
}

// Used for the first kernel: everything left of its centre has full weight, so inputs below the
// fitted range are still covered and follow that kernel's polynomial.
double left_open_tricube(double u) noexcept { return u < 0.0 ? 1.0 : tricube(u); }

// The mirror image for the last kernel, which covers everything right of its centre.
double right_open_tricube(double u) noexcept { return u > 0.0 ? 1.0 : tricube(u); }

// ---- LOESS -----------------------------------------------------------------

LOESSRegression::LOESSRegression(int n_kernels, double kernel_size, int polynomial_degree, bool uniform)
    : n_kernels_(n_kernels), kernel_size_(kernel_size), polynomial_degree_(polynomial_degree), uniform_(uniform) {
  // The kernel count is a divisor when density kernels are placed, and degree + 1 is the number of
  // coefficients per kernel, so both limits must hold before any fit.
  if (n_kernels < 1) throw ValueError(fmt::format("n_kernels must be at least 1, got {}", n_kernels));
  if (polynomial_degree < 0)
    throw ValueError(fmt::format("polynomial_degree must not be negative, got {}", polynomial_degree));
  if (!(std::isfinite(kernel_size) && kernel_size > 0.0))
    throw ValueError(fmt::format("kernel_size must be a positive number, got {}", kernel_size));
}

namespace {

// Kernel weights of the inputs against kernels with the given centres and
// half-widths, each row normalised to sum 1.
Eigen::MatrixXd compute_weights(std::span<const double> x, const std::vector<double>& mean,
                                const std::vector<double>& half_width) {
  const auto n = static_cast<Eigen::Index>(x.size());
  const auto k = static_cast<Eigen::Index>(mean.size());
  Eigen::MatrixXd w(n, k);
  // A lone kernel weighs all points equally, which makes the model one global polynomial. Its
  // half-width is not used, so it may be zero.
  if (k == 1) {
    w.setOnes();
    return w;
  }
  for (Eigen::Index j = 0; j < n; ++j) {
    for (Eigen::Index i = 0; i < k; ++i) {
      const auto ui = static_cast<std::size_t>(i);
      const double u = (x[static_cast<std::size_t>(j)] - mean[ui]) / half_width[ui];
      // The first and last kernels take the open-ended shapes, which is why the kernels must be
      // ordered by rising centre.
      w(j, i) = i == 0 ? left_open_tricube(u) : i == k - 1 ? right_open_tricube(u) : tricube(u);
    }
  }
  // Dividing by the row sum turns the weights into shares, so predict can add up the weighted
  // polynomials without dividing again. Raw weights 0.6 and 0.2 become 0.75 and 0.25.
  const Eigen::VectorXd sums = w.rowwise().sum();
  for (Eigen::Index j = 0; j < n; ++j) w.row(j) /= sums(j);
  return w;
}

// Two parallel arrays with one entry per kernel, in rising order of x. They become scale_mean_ and
// scale_max_ once a fit succeeds.
struct KernelPlacement {
  std::vector<double> mean;
  std::vector<double> half_width;
};

// Kernels over the sorted inputs by density: equal counts of points per
// kernel, each span widened into its neighbours by the kernel size.
KernelPlacement density_kernels(const std::vector<double>& xs, int kernels, double kernel_size) {
  const auto n = static_cast<std::int64_t>(xs.size());
  const std::int64_t size = n / kernels;
  if (size < 1)
    throw ValueError(fmt::format("Too few datapoints ({}) left after removing the outermost values for {} kernels",
                                 n, kernels));
  // Number of points by which a span grows on each side. With 100 points, 6 kernels and kernel
  // size 2, size is 16 and ext is 8: the first kernel takes indices 0 to 23, the second 8 to 39,
  // and the last 72 to 99 because its end, 104, is clamped to 100.
  const auto ext = static_cast<std::int64_t>(
      std::floor((static_cast<double>(size) * kernel_size - static_cast<double>(size)) / 2.0));
  KernelPlacement out;
  for (std::int64_t i = 0; i < kernels; ++i) {
    const std::int64_t start = std::clamp<std::int64_t>(i * size - ext, 0, n);
    const std::int64_t stop = std::clamp<std::int64_t>(i * size + size + ext, 0, n);
    const auto first = xs.begin() + start;
    const auto last = xs.begin() + stop;
    const double mean = std::accumulate(first, last, 0.0) / static_cast<double>(stop - start);
    double reach = 0.0;
    // The mean need not lie midway between the ends, so the larger distance counts; the farthest
    // point then sits at |u| = 1. If all values in the span are equal the reach is 0, which
    // place_kernels refuses when there are several kernels.
    for (auto it = first; it != last; ++it) reach = std::max(reach, std::abs(*it - mean));
    out.mean.push_back(mean);
    out.half_width.push_back(reach);
  }
  return out;
}

// Kernels evenly spaced over [min x, max x]; none when some kernel would
// hold fewer than degree + 1 points.
std::optional<KernelPlacement> uniform_kernels(const std::vector<double>& xs, int kernels, double kernel_size,
                                               int degree) {
  const double lo = xs.front();
  const double width = (xs.back() - lo) / kernels;
  KernelPlacement out;
  for (int i = 0; i < kernels; ++i) {
    const double a = lo + width * i;
    // The last edge is taken from the data rather than computed, so rounding cannot leave the
    // largest value outside. Both edges are inclusive, and a point on a shared edge counts for
    // both neighbours.
    const double b = i == kernels - 1 ? xs.back() : lo + width * (i + 1);
    const auto inside = std::count_if(xs.begin(), xs.end(), [&](double v) { return v >= a && v <= b; });
    // A polynomial of this degree has degree + 1 coefficients and needs at least as many points.
    if (inside < degree + 1) return std::nullopt;
    out.mean.push_back((a + b) / 2.0);
    // For inputs from 0 to 60, 6 kernels and kernel size 2, the width is 10, the centres are 5, 15
    // and so on, and each half-width is 10, so a kernel reaches to the centres of its neighbours.
    out.half_width.push_back(width * kernel_size / 2.0);
  }
  return out;
}

// The fit drops the inputs at and beyond these percentiles of x.
constexpr double kLowestKeptPercentile = 0.1;
constexpr double kHighestKeptPercentile = 99.9;
// Robustness: the kernels are fitted again this many times, each point
// weighed by its residual, with bisquare weights that reach zero at this
// many median absolute residuals.
constexpr int kRobustnessIterations = 2;
constexpr double kBisquareReachInMedianResiduals = 6.0;

// Paired inputs and targets.
struct Pairs {
  std::vector<double> x, y;
};

// The pairs without a missing (NaN) or infinite value: the others carry no
// information.
Pairs finite_pairs(std::span<const double> x, std::span<const double> y) {
  Pairs out;
  out.x.reserve(x.size());
  out.y.reserve(y.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::isfinite(x[i]) && std::isfinite(y[i])) {
      out.x.push_back(x[i]);
      out.y.push_back(y[i]);
    }
  }
  if (out.x.size() < x.size())
    log::debug("Calibration skips {} datapoints that are not finite", x.size() - out.x.size());
  return out;
}

// The kernel count and polynomial degree that n points support: too few
// points lower the kernel count, then the degree (with warnings).
struct KernelShape {
  int kernels;
  int degree;
};

KernelShape supported_shape(std::int64_t n, int kernels, int degree) {
  // One polynomial of degree + 1 coefficients per kernel. With degree 2 and 6 kernels, 18 points
  // are needed; 10 points lower the kernels to 3 and keep the degree. With 2 points one kernel
  // remains, and the degree drops to 1.
  const std::int64_t needed = static_cast<std::int64_t>(1 + degree) * kernels;
  if (n >= needed) return {kernels, degree};
  log::warning("Curve fitting with {} kernels and polynomials of {} degree requires at least {} datapoints.", kernels,
               degree, needed);
  kernels = static_cast<int>(std::max<std::int64_t>(n / (1 + degree), 1));
  log::warning("Number of kernels will be reduced to {} kernels.", kernels);
  // Can hold only when the kernel count has been raised to 1 by the lower limit above; otherwise
  // the division has already made the points suffice.
  if (n < static_cast<std::int64_t>(1 + degree) * kernels) {
    degree = static_cast<int>(n - 1);
    log::warning("Polynomial degree will be reduced to {}.", degree);
  }
  return {kernels, degree};
}

// The pairs whose x lies strictly inside the kept percentiles, ordered by x.
Pairs inner_pairs_by_x(const Pairs& pairs) {
  const std::vector<double>& x = pairs.x;
  // For 101 distinct values the lower limit has rank 0.1, between the two smallest, so exactly the
  // smallest value is dropped, and likewise the largest. Because the comparison below is strict,
  // values tied with a limit go together.
  const double lo = percentile(x, kLowestKeptPercentile);
  const double hi = percentile(x, kHighestKeptPercentile);
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (x[i] > lo && x[i] < hi) order.push_back(i);
  // Indices are sorted instead of values so that each y stays with its x. The stable sort keeps
  // points of equal x in input order, which makes the result reproducible.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return x[a] < x[b]; });
  Pairs out;
  out.x.resize(order.size());
  out.y.resize(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    out.x[i] = x[order[i]];
    out.y[i] = pairs.y[order[i]];
  }
  // Reached, for instance, when all x are equal: both limits then equal that value and nothing
  // lies strictly between them.
  if (out.x.empty()) throw ValueError("No datapoints left for fitting after removing the outermost values.");
  return out;
}

// The kernels over the sorted inputs: evenly spaced when `uniform` asks and
// every kernel holds enough points, else by density. Every kernel of
// several must reach beyond a single input value.
KernelPlacement place_kernels(const std::vector<double>& xs, KernelShape shape, double kernel_size, bool uniform) {
  std::optional<KernelPlacement> even;
  if (uniform) {
    even = uniform_kernels(xs, shape.kernels, kernel_size, shape.degree);
    if (!even) log::warning("Too few datapoints per kernel. Uniform kernels will be replaced by density kernels.");
  }
  // Asking for uniform kernels is a preference, not a guarantee: one sparsely filled kernel
  // switches the whole placement to density kernels.
  KernelPlacement placement = even ? std::move(*even) : density_kernels(xs, shape.kernels, kernel_size);
  // A half-width is the divisor in compute_weights, so it must be positive. A single kernel is
  // exempt because its weights are all one.
  if (shape.kernels > 1) {
    for (int i = 0; i < shape.kernels; ++i)
      if (!(placement.half_width[static_cast<std::size_t>(i)] > 0.0))
        throw ValueError(fmt::format("Kernel {} covers a single input value; its weights are undefined", i));
  }
  return placement;
}

// The design matrix [1, x, ..., x^degree], one row per input.
Eigen::MatrixXd polynomial_design(const std::vector<double>& xs, int degree) {
  const auto m = static_cast<Eigen::Index>(xs.size());
  Eigen::MatrixXd design(m, degree + 1);
  for (Eigen::Index j = 0; j < m; ++j) {
    // Running product, so column d holds x to the power d, starting with 1. Coefficients therefore
    // come out in ascending powers, the order in which predict reads beta_.
    double p = 1.0;
    for (int d = 0; d <= degree; ++d) {
      design(j, d) = p;
      p *= xs[static_cast<std::size_t>(j)];
    }
  }
  return design;
}

// The weighted least-squares system of every kernel of one fit: the kernel
// weights (points x kernels), the design matrix and the targets.
struct KernelSystem {
  // Row j of the weights and of the design belongs to y(j). All three stay fixed during the
  // refits; only the robustness weights change.
  Eigen::MatrixXd weights;
  Eigen::MatrixXd design;
  Eigen::VectorXd y;
};

// Every kernel's weighted least squares, each point's kernel weight times
// its robustness weight: rows scaled by the square roots. One column of
// coefficients per kernel.
Eigen::MatrixXd fit_kernels(const KernelSystem& system, const Eigen::VectorXd& robustness) {
  const auto kernels = static_cast<int>(system.weights.cols());
  Eigen::MatrixXd fitted(system.design.cols(), kernels);
  for (int i = 0; i < kernels; ++i) {
    // Minimising the sum of w * r * r is ordinary least squares on rows scaled by the root of w:
    // with weight 4 a row is doubled, and its squared residual counts fourfold. The design row and
    // its target need the same factor.
    const Eigen::VectorXd sw = system.weights.col(i).cwiseProduct(robustness).cwiseSqrt();
    fitted.col(i) =
        solve_least_squares(sw.asDiagonal() * system.design, sw.cwiseProduct(system.y), fmt::format("for kernel {}", i));
  }
  return fitted;
}

// Points far off the curve (a precursor taken as confident at another peak
// than its own) pull the polynomial of the kernel they fall in, and at an
// end of the data, where a kernel holds few points, two of them can bend
// it over. Each point is therefore weighed again by its residual against
// `beta` (bisquare weights) and the kernels fitted again, each time from
// the fit before. A refit that leaves a kernel too few points keeps the
// fit before it.
Eigen::MatrixXd robust_refits(const KernelSystem& system, Eigen::MatrixXd beta) {
  const Eigen::Index m = system.y.size();
  for (int iteration = 0; iteration < kRobustnessIterations; ++iteration) {
    // The product of design and beta holds each kernel's polynomial at each point. Weighting it
    // and summing along the row gives the blended curve, the same value predict would return, so
    // residuals are measured against the whole curve and not against one kernel.
    const Eigen::VectorXd residual = system.y - (system.weights.cwiseProduct(system.design * beta)).rowwise().sum();
    std::vector<double> magnitude(residual.size());
    for (Eigen::Index j = 0; j < m; ++j) magnitude[static_cast<std::size_t>(j)] = std::abs(residual(j));
    const auto middle = magnitude.begin() + static_cast<std::ptrdiff_t>(magnitude.size() / 2);
    // Selects the median without a full sort; for an even count it is the upper of the two middle
    // values, so 1, 2, 3, 4 gives 3. Only the copy in `magnitude` is reordered, and residual(j)
    // still belongs to point j.
    std::nth_element(magnitude.begin(), middle, magnitude.end());
    const double scale = kBisquareReachInMedianResiduals * *middle;
    // The scale is zero when the median residual is exactly zero. Dividing by it would be
    // meaningless, so the current fit is kept.
    if (!(scale > 0.0) || !std::isfinite(scale)) break;
    Eigen::VectorXd robustness(m);
    for (Eigen::Index j = 0; j < m; ++j) {
      const double u = residual(j) / scale;
      // With a median of 0.5 the scale is 3: a residual of 1.5 gives u = 0.5 and weight 0.5625,
      // and a residual of 3 or more gives 0 and removes the point from this refit.
      robustness(j) = std::abs(u) < 1.0 ? (1.0 - u * u) * (1.0 - u * u) : 0.0;
    }
    try {
      // `beta` is assigned only when all kernels have been solved, so an exception leaves the
      // earlier coefficients whole. The first fit, made by the caller, is not covered by this
      // catch, and its failure reaches the user of fit.
      beta = fit_kernels(system, robustness);
    } catch (const ValueError&) {
      break;
    }
  }
  return beta;
}

}  // namespace

void LOESSRegression::fit(std::span<const double> x, std::span<const double> y) {
  check_pair_sizes(x, y);
  const Pairs finite = finite_pairs(x, y);
  const auto n = static_cast<std::int64_t>(finite.x.size());
  // Counted after the non-finite pairs are gone, so a long input with a single usable pair is
  // refused as well.
  if (n < 2) throw ValueError("At least two datapoints required for fitting.");
  // Lowered for this fit only, so a later fit with more points uses the
  // configured values.
  const KernelShape shape = supported_shape(n, n_kernels_, polynomial_degree_);
  const Pairs inner = inner_pairs_by_x(finite);
  KernelPlacement placement = place_kernels(inner.x, shape, kernel_size_, uniform_);

  const auto m = static_cast<Eigen::Index>(inner.x.size());
  const KernelSystem system{compute_weights(inner.x, placement.mean, placement.half_width),
                            polynomial_design(inner.x, shape.degree),
                            Eigen::Map<const Eigen::VectorXd>(inner.y.data(), m)};
  // Robustness weights of one make the starting fit a plain kernel-weighted one, which supplies
  // the first residuals.
  Eigen::MatrixXd beta = robust_refits(system, fit_kernels(system, Eigen::VectorXd::Ones(m)));

  // Commit only a complete fit.
  fitted_n_kernels_ = shape.kernels;
  fitted_degree_ = shape.degree;
  // Prediction recomputes weights from these centres and half-widths, so they must come from the
  // same fit as the columns of beta_.
  scale_mean_ = std::move(placement.mean);
  scale_max_ = std::move(placement.half_width);
  beta_ = std::move(beta);
  fitted_ = true;
}

// One row per input and one column per fitted kernel. The inputs need not be sorted or lie within
// the fitted range.
Eigen::MatrixXd LOESSRegression::kernel_weights(std::span<const double> x) const {
  check_fitted(fitted_, name());
  return compute_weights(x, scale_mean_, scale_max_);
}

std::vector<double> LOESSRegression::predict(std::span<const double> x) const {
  check_fitted(fitted_, name());
  const Eigen::MatrixXd w = compute_weights(x, scale_mean_, scale_max_);
  std::vector<double> out(x.size(), 0.0);
  for (std::size_t j = 0; j < x.size(); ++j) {
    double total = 0.0;
    // The loops run over the fitted shape, not the configured one, because beta_ has the size that
    // the data supported.
    for (int i = 0; i < fitted_n_kernels_; ++i) {
      double value = 0.0, p = 1.0;
      for (int d = 0; d <= fitted_degree_; ++d) {
        value += p * beta_(d, i);
        p *= x[j];
      }
      // Each polynomial contributes by its share: values 2 and 4 with weights 0.75 and 0.25 blend
      // to 2.5.
      total += w(static_cast<Eigen::Index>(j), i) * value;
    }
    out[j] = total;
  }
  return out;
}

Snapshot LOESSRegression::to_snapshot() const {
  Snapshot out = Snapshot::object();
  out["model"] = std::string(name());
  out["n_kernels"] = n_kernels_;
  out["kernel_size"] = kernel_size_;
  out["polynomial_degree"] = polynomial_degree_;
  out["uniform"] = uniform_;
  out["is_fitted"] = fitted_;
  // The configured shape above and the fitted shape here are both kept, since a fit on few points
  // may have lowered the latter. An unfitted model writes none of these fields, and from_snapshot
  // does not look for them.
  if (fitted_) {
    out["fitted_n_kernels"] = fitted_n_kernels_;
    out["fitted_polynomial_degree"] = fitted_degree_;
    out["scale_mean"] = foundation::snapshot_array(scale_mean_);
    out["scale_max"] = foundation::snapshot_array(scale_max_);
    // Coefficients are written row by row, one row per power and one column per kernel. In a 2 x 3
    // matrix, element (1, 0) lands at index 3. The copy is explicit because Eigen stores matrices
    // column by column by default.
    std::vector<double> rows(static_cast<std::size_t>(beta_.size()));
    for (Eigen::Index r = 0; r < beta_.rows(); ++r)
      for (Eigen::Index c = 0; c < beta_.cols(); ++c)
        rows[static_cast<std::size_t>(r * beta_.cols() + c)] = beta_(r, c);
    out["beta"] = foundation::snapshot_array(rows, {beta_.rows(), beta_.cols()});
  }
  return out;
}

std::unique_ptr<LOESSRegression> LOESSRegression::from_snapshot(const Snapshot& value) {
  const auto n_kernels = detail::state_int(value, "n_kernels", 1);
  const auto degree = detail::state_int(value, "polynomial_degree", 0);
  // These limits are tested on the 64-bit values, before the casts to int below, and they also
  // bound the size of the arrays accepted later.
  if (n_kernels > 10000) state_error("n_kernels", "is out of range");
  if (degree > 100) state_error("polynomial_degree", "is out of range");
  const double kernel_size = detail::state_double(value, "kernel_size");
  // The constructor would refuse this too, but with a ValueError; checking first reports bad state
  // as a SnapshotError that names the field.
  if (!(std::isfinite(kernel_size) && kernel_size > 0.0)) state_error("kernel_size", "is not a positive number");
  auto model = std::make_unique<LOESSRegression>(static_cast<int>(n_kernels), kernel_size, static_cast<int>(degree),
                                                 detail::state_bool(value, "uniform"));
  if (!detail::state_bool(value, "is_fitted")) return model;

  const auto k = detail::state_int(value, "fitted_n_kernels", 1);
  // A fit can only lower the configured shape, so a larger fitted count or degree cannot come from
  // a real fit.
  if (k > n_kernels) state_error("fitted_n_kernels", fmt::format("({}) exceeds n_kernels ({})", k, n_kernels));
  const auto d = detail::state_int(value, "fitted_polynomial_degree", 0);
  if (d > degree)
    state_error("fitted_polynomial_degree", fmt::format("({}) exceeds polynomial_degree ({})", d, degree));
  auto mean = detail::state_array(value, "scale_mean").flat().to_vector();
  auto half = detail::state_array(value, "scale_max").flat().to_vector();
  const auto beta = detail::state_array(value, "beta");
  if (static_cast<std::int64_t>(mean.size()) != k)
    state_error("scale_mean", fmt::format("holds {} values for {} kernels", mean.size(), k));
  if (static_cast<std::int64_t>(half.size()) != k)
    state_error("scale_max", fmt::format("holds {} values for {} kernels", half.size(), k));
  // Degree d has d + 1 coefficients, so degree 2 with 6 kernels requires shape (3, 6).
  if (beta.ndim() != 2 || beta.dim(0) != d + 1 || beta.dim(1) != k)
    state_error("beta", fmt::format("does not have the shape ({}, {})", d + 1, k));
  for (double v : mean)
    if (!std::isfinite(v)) state_error("scale_mean", "holds a value that is not finite");
  // A single kernel may have half-width 0, because its weights ignore it; with several kernels
  // each one is a divisor and must be positive.
  for (double v : half)
    if (!std::isfinite(v) || (k > 1 && !(v > 0.0))) state_error("scale_max", "holds a value that is not positive");
  Eigen::MatrixXd b(d + 1, k);
  for (Eigen::Index r = 0; r <= d; ++r)
    for (Eigen::Index c = 0; c < k; ++c) {
      b(r, c) = beta(r, c);
      if (!std::isfinite(b(r, c))) state_error("beta", "holds a value that is not finite");
    }
  // The model is filled only after all checks have passed, and the fitted flag is set last.
  model->fitted_n_kernels_ = static_cast<int>(k);
  model->fitted_degree_ = static_cast<int>(d);
  model->scale_mean_ = std::move(mean);
  model->scale_max_ = std::move(half);
  model->beta_ = std::move(b);
  model->fitted_ = true;
  return model;
}

// ---- Global least-squares models -------------------------------------------

namespace {

// Returns degree + 1 coefficients in ascending powers. The points (0, 1) and (1, 3) with degree 1
// give rows [1, 0] and [1, 1] and the result [1, 2]. Two points pass the size check for degree 2
// as well, but the solver then refuses them with rank 2 of 3.
std::vector<double> polynomial_fit(std::span<const double> x, std::span<const double> y, int degree,
                                   std::string_view what) {
  check_pair_sizes(x, y);
  if (x.size() < 2) throw ValueError("At least two datapoints required for fitting.");
  check_finite_inputs(x, y);
  const auto n = static_cast<Eigen::Index>(x.size());
  Eigen::MatrixXd design(n, degree + 1);
  for (Eigen::Index j = 0; j < n; ++j) {
    double p = 1.0;
    for (int d = 0; d <= degree; ++d) {
      design(j, d) = p;
      p *= x[static_cast<std::size_t>(j)];
    }
  }
  // A view onto the caller's values without a copy; it is used only within this call.
  const Eigen::Map<const Eigen::VectorXd> yv(y.data(), n);
  const Eigen::VectorXd c = solve_least_squares(design, yv, what);
  return std::vector<double>(c.data(), c.data() + c.size());
}

// Checks the count first, because the callers go on to index the coefficients by fixed positions.
void check_coefficients(const std::vector<double>& values, std::string_view field, std::size_t count) {
  if (values.size() != count) state_error(field, fmt::format("holds {} values, {} expected", values.size(), count));
  for (double v : values)
    if (!std::isfinite(v)) state_error(field, "holds a value that is not finite");
}

}  // namespace

void LinearRegression::fit(std::span<const double> x, std::span<const double> y) {
  // The solve finishes before any member changes, so a failed fit leaves an earlier line usable.
  const auto c = polynomial_fit(x, y, 1, "of the linear model");
  intercept_ = c[0];
  slope_ = c[1];
  fitted_ = true;
}

std::vector<double> LinearRegression::predict(std::span<const double> x) const {
  check_fitted(fitted_, name());
  std::vector<double> out(x.size());
  for (std::size_t j = 0; j < x.size(); ++j) out[j] = intercept_ + slope_ * x[j];
  return out;
}

Snapshot LinearRegression::to_snapshot() const {
  Snapshot out = Snapshot::object();
  out["model"] = std::string(name());
  out["is_fitted"] = fitted_;
  // Intercept first, then slope; from_snapshot reads them back by these positions.
  if (fitted_) out["coefficients"] = foundation::snapshot_array(std::vector<double>{intercept_, slope_});
  return out;
}

std::unique_ptr<LinearRegression> LinearRegression::from_snapshot(const Snapshot& value) {
  auto model = std::make_unique<LinearRegression>();
  if (!detail::state_bool(value, "is_fitted")) return model;
  const auto c = detail::state_array(value, "coefficients").flat().to_vector();
  check_coefficients(c, "coefficients", 2);
  model->intercept_ = c[0];
  model->slope_ = c[1];
  model->fitted_ = true;
  return model;
}

void PolynomialRegression::fit(std::span<const double> x, std::span<const double> y) {
  const auto c = polynomial_fit(x, y, 2, "of the polynomial model");
  intercept_ = c[0];
  // Holds the factors of x and x squared, in that order; the constant term is kept apart, here and
  // in the snapshot.
  coefficients_ = {c[1], c[2]};
  fitted_ = true;
}

std::vector<double> PolynomialRegression::predict(std::span<const double> x) const {
  check_fitted(fitted_, name());
  std::vector<double> out(x.size());
  // With intercept 1 and coefficients 2 and 3, x = 2 gives 1 + 4 + 12 = 17.
  for (std::size_t j = 0; j < x.size(); ++j)
    out[j] = intercept_ + coefficients_[0] * x[j] + coefficients_[1] * (x[j] * x[j]);
  return out;
}

Snapshot PolynomialRegression::to_snapshot() const {
  Snapshot out = Snapshot::object();
  out["model"] = std::string(name());
  out["is_fitted"] = fitted_;
  if (fitted_) {
    out["intercept"] = intercept_;
    out["coefficients"] = foundation::snapshot_array(coefficients_);
  }
  return out;
}

std::unique_ptr<PolynomialRegression> PolynomialRegression::from_snapshot(const Snapshot& value) {
  auto model = std::make_unique<PolynomialRegression>();
  if (!detail::state_bool(value, "is_fitted")) return model;
  const double intercept = detail::state_double(value, "intercept");
  // state_double accepts any number, and a non-finite intercept would spoil every prediction.
  if (!std::isfinite(intercept)) state_error("intercept", "is not finite");
  auto c = detail::state_array(value, "coefficients").flat().to_vector();
  check_coefficients(c, "coefficients", 2);
  model->intercept_ = intercept;
  model->coefficients_ = std::move(c);
  model->fitted_ = true;
  return model;
}

// ---- Helpers ---------------------------------------------------------------

double percentile(std::span<const double> values, double q) {
  std::vector<double> v;
  v.reserve(values.size());
  // NaN has no place in an ordering and would break the sort, so it is left out and does not count
  // towards the rank.
  for (double x : values)
    if (!std::isnan(x)) v.push_back(x);
  // Must precede the rank: the size is unsigned, and subtracting 1 from zero would wrap round to a
  // huge value.
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  // Linear interpolation between neighbours in sorted order. For 10, 20, 30, 40 and q = 50 the
  // rank is 1.5, and the result is 20 + 10 * 0.5 = 25. A q outside 0 to 100 is treated as the
  // nearer limit.
  const double rank = std::clamp(q, 0.0, 100.0) / 100.0 * static_cast<double>(v.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(rank));
  const auto above = std::min(below + 1, v.size() - 1);
  const double t = rank - static_cast<double>(below);
  // An exact rank returns the stored value. Interpolating with t = 0 would give NaN if the next
  // value were infinite, since infinity times zero is NaN.
  if (t == 0.0) return v[below];
  return v[below] + (v[above] - v[below]) * t;
}

// Widening float to double is exact, so the copy loses no precision.
std::vector<double> as_doubles(std::span<const float> values) {
  return std::vector<double>(values.begin(), values.end());
}

}  // namespace karvost::peptide_search
