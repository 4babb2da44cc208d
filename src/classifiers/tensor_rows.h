#pragma once
// Conversions between the classifiers' inputs and LibTorch tensors, shared
// by the classifiers that compute on tensors. Include only from
// implementation files: it pulls LibTorch in.
#include <cstdint>
#include <vector>

#include <torch/types.h>

#include "classifiers/classifier.h"
#include "foundation/array.h"

namespace karvost::classifiers {

// A rows x cols float64 tensor holding a copy of `values`.
torch::Tensor as_tensor(std::vector<double>& values, std::int64_t rows, std::int64_t cols);
// n x 2 float32 (1 - p, p) from the decoy probabilities p.
NDArray<float> two_column_proba(const torch::Tensor& p_decoy);
// ValueError unless x is two-dimensional with at least one row.
void require_rows(const NDArray<float>& x);

}  // namespace karvost::classifiers
