#pragma once
// Calibration models: one input feature (a library value) mapped to an
// observed value. The search fits one per optimizer type (retention time,
// precursor m/z, fragment m/z, ion mobility) and calibrates library values
// with it.
//
//   auto model = make_regressor("LOESSRegression", {{"n_kernels", 2}});
//   model->fit(library_mz, observed_mz);          // ValueError on failure
//   std::vector<double> calibrated = model->predict(library_mz);
//
// LOESSRegression is a blend of local polynomials: kernels placed by data
// density over the sorted inputs, each with its own weighted least-squares
// polynomial; a prediction is the kernel-weighted sum of the polynomials.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "foundation/array.h"
#include "foundation/snapshot.h"

namespace karvost::peptide_search {

// The shared interface of the calibration models.
class Regressor {
 public:
  virtual ~Regressor() = default;

  // "LOESSRegression", "LinearRegression" or "PolynomialRegression".
  virtual std::string_view name() const noexcept = 0;

  // Fits the model to pairs (x, y). Throws ValueError when the sizes
  // differ, there are too few points or the least-squares system is
  // singular; the model then keeps its previous fit (if any).
  virtual void fit(std::span<const double> x, std::span<const double> y) = 0;
  // Accepts x of shape (n) or (n, 1); more feature columns are a ValueError.
  void fit(const NDArray<double>& x, std::span<const double> y);

  // One prediction per input. RuntimeError when the model is not fitted.
  virtual std::vector<double> predict(std::span<const double> x) const = 0;

  virtual bool is_fitted() const noexcept = 0;

  // The model's settings and fitted values as a snapshot value (doubles
  // stored as doubles, so a round trip is bit-exact).
  virtual foundation::Snapshot to_snapshot() const = 0;
};

// A regressor built by model name with its keyword arguments (an object,
// possibly empty). ValueError for an unknown name or argument.
std::unique_ptr<Regressor> make_regressor(std::string_view name,
                                          const nlohmann::ordered_json& arguments = nlohmann::ordered_json::object());
// A regressor written by to_snapshot(). SnapshotError (a ValueError) naming
// the offending field for anything malformed or out of bounds.
std::unique_ptr<Regressor> regressor_from_snapshot(const foundation::Snapshot& value);

// ---- The kernel functions ------------------------------------------------

// (1 - |u|^3)^3 + 1e-6 for |u| <= 1, else 0.
double tricube(double u) noexcept;
// tricube, but 1 for u < 0 (the first kernel reaches to minus infinity).
double left_open_tricube(double u) noexcept;
// tricube, but 1 for u > 0 (the last kernel reaches to plus infinity).
double right_open_tricube(double u) noexcept;

// ---- LOESS ---------------------------------------------------------------

class LOESSRegression final : public Regressor {
 public:
  explicit LOESSRegression(int n_kernels = 6, double kernel_size = 2.0, int polynomial_degree = 2,
                           bool uniform = false);

  std::string_view name() const noexcept override { return "LOESSRegression"; }
  using Regressor::fit;
  // Every fit starts from the configured kernel count and degree; when
  // there are too few points they are lowered for this fit only (with
  // warnings), and the lowered values are kept with the fit. The kernels
  // are fitted again twice with the points weighed by their residuals, so
  // that a few points far off the curve do not bend it.
  void fit(std::span<const double> x, std::span<const double> y) override;
  std::vector<double> predict(std::span<const double> x) const override;
  bool is_fitted() const noexcept override { return fitted_; }
  foundation::Snapshot to_snapshot() const override;
  static std::unique_ptr<LOESSRegression> from_snapshot(const foundation::Snapshot& value);

  // Configured settings.
  int n_kernels() const noexcept { return n_kernels_; }
  double kernel_size() const noexcept { return kernel_size_; }
  int polynomial_degree() const noexcept { return polynomial_degree_; }
  bool uniform() const noexcept { return uniform_; }

  // The values of the last successful fit (what predict uses).
  int fitted_n_kernels() const noexcept { return fitted_n_kernels_; }
  int fitted_polynomial_degree() const noexcept { return fitted_degree_; }
  const std::vector<double>& scale_mean() const noexcept { return scale_mean_; }
  const std::vector<double>& scale_max() const noexcept { return scale_max_; }
  // (fitted degree + 1) rows x fitted kernels columns; column i holds the
  // coefficients of 1, x, x^2, ... of kernel i.
  const Eigen::MatrixXd& beta() const noexcept { return beta_; }

  // Normalised kernel weights of each input (rows) for each kernel
  // (columns), from the fitted kernel centres and half-widths.
  Eigen::MatrixXd kernel_weights(std::span<const double> x) const;

 private:
  int n_kernels_;
  double kernel_size_;
  int polynomial_degree_;
  bool uniform_;

  bool fitted_ = false;
  int fitted_n_kernels_ = 0;
  int fitted_degree_ = 0;
  std::vector<double> scale_mean_;
  std::vector<double> scale_max_;
  Eigen::MatrixXd beta_;
};

// ---- Global least-squares models -----------------------------------------

// y = intercept + slope x.
class LinearRegression final : public Regressor {
 public:
  std::string_view name() const noexcept override { return "LinearRegression"; }
  using Regressor::fit;
  void fit(std::span<const double> x, std::span<const double> y) override;
  std::vector<double> predict(std::span<const double> x) const override;
  bool is_fitted() const noexcept override { return fitted_; }
  foundation::Snapshot to_snapshot() const override;
  static std::unique_ptr<LinearRegression> from_snapshot(const foundation::Snapshot& value);

  double intercept() const noexcept { return intercept_; }
  double slope() const noexcept { return slope_; }

 private:
  bool fitted_ = false;
  double intercept_ = 0.0;
  double slope_ = 0.0;
};

// The features x and x^2 (no constant term) followed by linear least
// squares with an intercept: y = intercept + c1 x + c2 x^2.
class PolynomialRegression final : public Regressor {
 public:
  std::string_view name() const noexcept override { return "PolynomialRegression"; }
  using Regressor::fit;
  void fit(std::span<const double> x, std::span<const double> y) override;
  std::vector<double> predict(std::span<const double> x) const override;
  bool is_fitted() const noexcept override { return fitted_; }
  foundation::Snapshot to_snapshot() const override;
  static std::unique_ptr<PolynomialRegression> from_snapshot(const foundation::Snapshot& value);

  double intercept() const noexcept { return intercept_; }
  // Coefficients of x and x^2.
  const std::vector<double>& coefficients() const noexcept { return coefficients_; }

 private:
  bool fitted_ = false;
  double intercept_ = 0.0;
  std::vector<double> coefficients_;
};

// ---- Helpers shared with the search --------------------------------------

// The q-th percentile (0..100) with linear interpolation between the
// closest ranks; NaN values are ignored, and an input without any other
// value gives NaN.
double percentile(std::span<const double> values, double q);
// Table columns are float32; the models work in double.
std::vector<double> as_doubles(std::span<const float> values);

// Readers of saved calibration state: each throws SnapshotError
// "Invalid calibration state: field '<field>' <problem>".
namespace detail {
[[noreturn]] void state_error(std::string_view field, std::string_view problem);
const foundation::Snapshot& state_field(const foundation::Snapshot& object, std::string_view field);
double state_double(const foundation::Snapshot& object, std::string_view field);
// A finite, non-negative number.
double state_tolerance(const foundation::Snapshot& object, std::string_view field);
std::int64_t state_int(const foundation::Snapshot& object, std::string_view field, std::int64_t min_value);
bool state_bool(const foundation::Snapshot& object, std::string_view field);
std::string state_text(const foundation::Snapshot& object, std::string_view field);
NDArray<double> state_array(const foundation::Snapshot& object, std::string_view field);
}  // namespace detail

}  // namespace karvost::peptide_search
