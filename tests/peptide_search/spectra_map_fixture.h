#pragma once
// Hand-built spectra maps for the kernel tests: one map from its spectra.
#include <cstdint>
#include <utility>
#include <vector>

#include "foundation/array.h"
#include "foundation/constants.h"

namespace karvost::testing {

// One spectrum: (m/z, intensity) pairs in ascending m/z.
using Spectrum = std::vector<std::pair<float, float>>;

// A map whose spectrum k has retention time rts[k] and the peaks of spectra[k].
inline foundation::SpectraMapArrays make_map(const std::vector<float>& rts, const std::vector<Spectrum>& spectra) {
  std::vector<float> mzs, ints;
  std::vector<std::int64_t> last;
  for (const auto& s : spectra) {
    for (auto [mz, in] : s) {
      mzs.push_back(mz);
      ints.push_back(in);
    }
    last.push_back(static_cast<std::int64_t>(mzs.size()));
  }
  return {SharedArray<float>(rts), SharedArray<float>(std::move(mzs)), SharedArray<float>(std::move(ints)),
          SharedArray<std::int64_t>(std::move(last))};
}

}  // namespace karvost::testing
