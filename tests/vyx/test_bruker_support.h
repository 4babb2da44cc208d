#pragma once
// Shared checks of the timsTOF reader tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/bruker_d_writer.h"
#include "support/error_of.h"

namespace karvost::testing {

// The planted peaks of every (frame, scan) as the reader must give them:
// frames numbered from 1, peaks by ascending TOF, intensities narrowed to
// their low 16 bits.
using PushPeaks = std::map<std::pair<std::int64_t, std::uint32_t>, std::vector<std::pair<std::uint32_t, std::uint16_t>>>;

inline PushPeaks planted_pushes(const BrukerDSpec& spec) {
  PushPeaks out;
  for (std::size_t f = 0; f < spec.frames.size(); ++f)
    for (const auto& p : spec.frames[f].peaks)
      out[{static_cast<std::int64_t>(f) + 1, p.scan}].emplace_back(p.tof,
                                                                   static_cast<std::uint16_t>(p.intensity & 0xFFFFu));
  for (auto& [key, peaks] : out)
    std::stable_sort(peaks.begin(), peaks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

inline std::int64_t scan_max_index_of(const BrukerDSpec& spec) {
  std::int64_t m = 0;
  for (const auto& f : spec.frames) m = std::max(m, f.num_scans);
  return m + 1;
}

}  // namespace karvost::testing
