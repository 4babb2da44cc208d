/*
 * Copies row-major doubles into tensors, turns decoy probabilities into a two-column float array,
 * and checks the shape of training input.
 */
#include "classifiers/tensor_rows.h"

#include <algorithm>

#include <fmt/format.h>

#include "foundation/errors.h"

namespace karvost::classifiers {

torch::Tensor as_tensor(std::vector<double>& values, std::int64_t rows, std::int64_t cols) {
  // `from_blob` only borrows the vector's memory; the clone owns its own and may outlive `values`.
  return torch::from_blob(values.data(), {rows, cols}, torch::kFloat64).clone();
}

NDArray<float> two_column_proba(const torch::Tensor& p_decoy) {
  // The raw pointer below needs gapless doubles.
  const auto p = p_decoy.to(torch::kFloat64).contiguous();
  const std::int64_t n = p.size(0);
  std::vector<float> out(static_cast<std::size_t>(n * 2));
  const double* d = p.data_ptr<double>();
  for (std::int64_t i = 0; i < n; ++i) {
    // A probability of 0.25 gives the row 0.75, 0.25.
    out[i * 2 + 1] = static_cast<float>(d[i]);
    out[i * 2] = static_cast<float>(1.0 - d[i]);
  }
  return NDArray<float>(std::move(out), {n, 2});
}

void require_rows(const NDArray<float>& x) {
  if (x.ndim() != 2) throw ValueError("Input data must have batch and feature dimension. (n_samples, n_features)");
  if (x.dim(0) == 0) throw ValueError("Cannot fit the classifier on 0 rows");
}

}  // namespace karvost::classifiers
