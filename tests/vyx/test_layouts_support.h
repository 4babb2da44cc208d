/*
 * Turns plain float vectors into spectra and back, so tests can write their input as literals and
 * compare results as ordinary vectors.
 */
#pragma once
// Small builders for the spectra-model tests.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "vyx/layouts/canonical_spectra_map.h"
#include "vyx/layouts/spectra_map.h"
#include "vyx/layouts/spectrum.h"

namespace karvost::vyx::testing {

inline Spectrum spec(std::vector<float> mzs, std::vector<float> ints, double rt,
                     SpectrumAttrs attrs = {}) {
  return Spectrum(SharedArray<float>(std::move(mzs)), SharedArray<float>(std::move(ints)), rt,
                  std::move(attrs));
}

inline std::vector<float> vec(const SharedArray<float>& a) { return a.to_vector(); }
inline std::vector<float> vec(const NDArray<float>& a) { return a.flat().to_vector(); }

// Bit-for-bit equality of float arrays (NaN equals NaN).
inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // The size test comes first so memcmp cannot read past the shorter vector. Comparing bytes also
  // tells 0.0 from -0.0, which == would not.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace karvost::vyx::testing
