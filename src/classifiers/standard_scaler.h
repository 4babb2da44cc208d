#pragma once
// Feature standardisation fitted on the training rows: (x - mean) / scale,
// scale the standard deviation (divisor n); a constant column (every value
// the same) is divided by 1.
#include <cstdint>
#include <span>
#include <vector>

#include "foundation/array.h"
#include "foundation/snapshot.h"

namespace karvost::classifiers {

struct StandardScaler {
  std::vector<double> mean, var, scale;
  std::int64_t n_samples_seen = 0;

  // Row-major rows x columns, float or double; the statistics are computed
  // in double, column by column along the rows.
  void fit(const NDArray<float>& x);
  void fit(const NDArray<double>& x);
  // The standardised rows, row-major, in double. ValueError "Input data
  // must have the same number of features as the fitted classifier." for
  // another column count than at fit.
  std::vector<double> transform(const NDArray<float>& x) const;
  std::vector<double> transform(const NDArray<double>& x) const;
  bool fitted() const noexcept { return n_samples_seen > 0; }
  // scaler_mean, scaler_var, scaler_scale, scaler_n_samples_seen
  void to_state(foundation::Snapshot& state) const;
  void from_state(const foundation::Snapshot& state);
};

}  // namespace karvost::classifiers
