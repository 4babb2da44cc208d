#pragma once
// Slices and copies of the optional per-spectrum arrays that the layouts
// carry beside their peaks (scan ids, scan m/z ranges, base peaks, ...):
// an absent array stays absent.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "foundation/array.h"

namespace karvost::vyx {

// Elements [b, e), sharing storage.
template <typename T>
std::optional<SharedArray<T>> slice_opt(const std::optional<SharedArray<T>>& a, std::size_t b, std::size_t e) {
  if (!a) return std::nullopt;
  return a->slice(b, e);
}

// Rows [b, e) of an n x k array, sharing storage.
inline std::optional<NDArray<float>> slice_rows(const std::optional<NDArray<float>>& a, std::size_t b,
                                                std::size_t e) {
  if (!a) return std::nullopt;
  const auto width = a->ndim() > 1 ? static_cast<std::size_t>(a->dim(1)) : 1;
  std::vector<std::int64_t> shape = a->shape();
  shape[0] = static_cast<std::int64_t>(e - b);
  return NDArray<float>(a->flat().slice(b * width, e * width), shape);
}

// A copy that owns its storage.
template <typename T>
std::optional<SharedArray<T>> copy_opt(const std::optional<SharedArray<T>>& a) {
  if (!a) return std::nullopt;
  return SharedArray<T>(a->to_vector());
}
inline std::optional<NDArray<float>> copy_opt(const std::optional<NDArray<float>>& a) {
  if (!a) return std::nullopt;
  return NDArray<float>(a->flat().to_vector(), a->shape());
}

}  // namespace karvost::vyx
