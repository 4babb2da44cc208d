/*
 * Learns a mean, variance and scale for each column of a row-major matrix and applies them to
 * later matrices. Float and double inputs go through the same two templates, which write or read
 * the scaler's public vectors. A fit or a loaded state has to come before a transform, because the
 * length of the mean vector is the column count a transform accepts.
 */
#include "classifiers/standard_scaler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/errors.h"

namespace karvost::classifiers {

namespace {

template <typename T>
void fit_columns(StandardScaler& s, const NDArray<T>& x) {
  const std::int64_t n = x.dim(0), c = x.dim(1);
  s.mean.assign(c, 0.0);
  s.var.assign(c, 0.0);
  s.scale.assign(c, 1.0);
  // The bounds start at opposite infinities, so the first value of a column replaces both. Equal
  // bounds afterwards mark a constant column exactly, with no rounding involved.
  std::vector<double> lo(c, std::numeric_limits<double>::infinity()), hi(c, -std::numeric_limits<double>::infinity());
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < c; ++j) {
      const double v = x.data()[i * c + j];
      s.mean[j] += v;
      lo[j] = std::min(lo[j], v);
      hi[j] = std::max(hi[j], v);
    }
  for (auto& m : s.mean) m /= static_cast<double>(n);
  // A second pass, since the deviations need the finished means. A column 1, 2, 3 has mean 2,
  // squared deviations summing to 2, variance 2/3 and scale about 0.816.
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < c; ++j) {
      const double d = x.data()[i * c + j] - s.mean[j];
      s.var[j] += d * d;
    }
  for (std::int64_t j = 0; j < c; ++j) {
    s.var[j] /= static_cast<double>(n);
    // A constant column is left unscaled; its rounded mean can leave a
    // tiny positive variance that would blow its values up.
    s.scale[j] = lo[j] != hi[j] && s.var[j] > 0.0 ? std::sqrt(s.var[j]) : 1.0;
  }
  s.n_samples_seen = n;
}

template <typename T>
std::vector<double> transform_rows(const StandardScaler& s, const NDArray<T>& x) {
  const std::int64_t n = x.dim(0), c = x.dim(1);
  // The loop below indexes the statistics by the input's column, so the counts must agree first.
  // An unfitted scaler has an empty mean and rejects any input that has columns.
  if (static_cast<std::size_t>(c) != s.mean.size())
    throw ValueError("Input data must have the same number of features as the fitted classifier.");
  std::vector<double> out(static_cast<std::size_t>(n * c));
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < c; ++j) out[i * c + j] = (x.data()[i * c + j] - s.mean[j]) / s.scale[j];
  return out;
}

}  // namespace

void StandardScaler::fit(const NDArray<float>& x) { fit_columns(*this, x); }
void StandardScaler::fit(const NDArray<double>& x) { fit_columns(*this, x); }
std::vector<double> StandardScaler::transform(const NDArray<float>& x) const { return transform_rows(*this, x); }
std::vector<double> StandardScaler::transform(const NDArray<double>& x) const { return transform_rows(*this, x); }

void StandardScaler::to_state(foundation::Snapshot& state) const {
  state["scaler_mean"] = mean;
  state["scaler_var"] = var;
  state["scaler_scale"] = scale;
  state["scaler_n_samples_seen"] = n_samples_seen;
}

void StandardScaler::from_state(const foundation::Snapshot& state) {
  mean = state.at("scaler_mean").get<std::vector<double>>();
  var = state.at("scaler_var").get<std::vector<double>>();
  scale = state.at("scaler_scale").get<std::vector<double>>();
  n_samples_seen = state.at("scaler_n_samples_seen").get<std::int64_t>();
  // A transform compares only the mean's length with its input, so the other two vectors are
  // matched to it here.
  if (var.size() != mean.size() || scale.size() != mean.size())
    throw ValueError("Scaler state arrays differ in length");
}

}  // namespace karvost::classifiers
