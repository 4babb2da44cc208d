/*
 * Turns a MapSpec, a plain description of one map, into either of two in-memory forms.
 * canonical_map joins the peaks of all spectra into shared arrays with end offsets, while flat_map
 * builds one Spectrum per entry of rts and copies the metadata into each. Both take intensities
 * from spectrum_ints, so one spec gives the same peaks in both forms. dia_maps fills specs from a
 * seeded generator and sends them through canonical_map. Finished maps can then go into a run
 * class, whose second base, if it has one, picks the stored layout.
 */
#pragma once
// Small parsed runs for the container tests and benchmarks: runs held in
// memory that choose the ".raw" or ".d" layout, and builders of canonical
// and flat maps from plain peak lists.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vyx/layouts/canonical_spectra_map.h"
#include "vyx/layouts/run.h"
#include "vyx/layouts/spectra_map.h"
#include "vyx/parsers/container_run_kinds.h"

namespace karvost::testing {

// A parsed run in memory, stored in the ".raw" layout.
class RawTestRun : public vyx::MemoryRun, public vyx::RawLayoutRun {
 public:
  RawTestRun(std::string name, std::vector<vyx::SpectraMapPtr> maps, std::string condition = "A",
             std::int64_t replicate = 0, vyx::RunAttrs attrs = vyx::RunAttrs::object())
      : vyx::MemoryRun(std::move(name), std::move(maps), std::move(condition), replicate, std::move(attrs)) {}
};

// A parsed run in memory, stored in the ".d" layout.
class TimsTestRun : public vyx::MemoryRun, public vyx::TimsLayoutRun {
 public:
  // The condition is fixed to "A" here. The three arrays are kept as given, with no check against
  // the maps, so the caller must make them agree.
  TimsTestRun(std::string name, std::vector<vyx::SpectraMapPtr> maps, NDArray<double> cycle,
              SharedArray<float> frame_rts, SharedArray<float> mobilities, std::int64_t replicate = 0)
      : vyx::MemoryRun(std::move(name), std::move(maps), std::string("A"), replicate),
        cycle_(std::move(cycle)),
        frame_rts_(std::move(frame_rts)),
        mobilities_(std::move(mobilities)) {}
  NDArray<double> quad_cycle() const override { return cycle_; }
  SharedArray<float> frame_rts() const override { return frame_rts_; }
  SharedArray<float> scan_mobilities() const override { return mobilities_; }

 private:
  NDArray<double> cycle_;
  SharedArray<float> frame_rts_;
  SharedArray<float> mobilities_;
};

// A run of no stored kind.
class PlainTestRun : public vyx::MemoryRun {
 public:
  using vyx::MemoryRun::MemoryRun;
};

// The length of rts sets the number of spectra, and flat_map indexes the other lists by it without
// a bounds check. So mzs needs at least as many entries as rts, and so do scan_ids and tics when
// they are set.
struct MapSpec {
  std::string name;
  std::int64_t level = 2;
  std::optional<vyx::Precursor> precursor;
  std::vector<float> rts;
  std::vector<std::vector<float>> mzs;   // per spectrum, ascending
  std::vector<std::vector<float>> ints;  // per spectrum; empty: 100 * (k + 1)
  std::optional<std::int64_t> precursor_index;
  std::optional<std::int64_t> scan_index;
  std::optional<double> nce = 0.3;
  std::optional<std::vector<std::int32_t>> scan_ids;
  std::optional<std::vector<float>> tics;
};

inline std::vector<float> spectrum_ints(const MapSpec& s, std::size_t i) {
  // A list given for spectrum i is used even if it is empty; generated values apply only past the
  // end of ints.
  if (i < s.ints.size()) return s.ints[i];
  std::vector<float> out(s.mzs[i].size());
  // Adding i keeps the spectra distinguishable: for i = 2, three peaks get 102, 202 and 302.
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = 100.0f * static_cast<float>(k + 1) + static_cast<float>(i);
  return out;
}

inline vyx::MapMeta meta_of(const MapSpec& s) {
  vyx::MapMeta m;
  m.name = s.name;
  m.level = s.level;
  m.precursor = s.precursor;
  m.centroided = true;
  m.nce = s.nce;
  m.precursor_index = s.precursor_index;
  m.scan_index = s.scan_index;
  return m;
}

inline vyx::SpectraMapPtr canonical_map(const MapSpec& s) {
  std::vector<float> mzs, ints;
  std::vector<std::int64_t> last;
  for (std::size_t i = 0; i < s.rts.size(); ++i) {
    auto in = spectrum_ints(s, i);
    mzs.insert(mzs.end(), s.mzs[i].begin(), s.mzs[i].end());
    ints.insert(ints.end(), in.begin(), in.end());
    // Taken after the insert, so it is the end offset of spectrum i: spectra of 2 and 3 peaks give
    // 2 and 5, and one without peaks repeats the previous value. The same offsets serve both
    // arrays, so an explicit ints list must be as long as its m/z list.
    last.push_back(static_cast<std::int64_t>(mzs.size()));
  }
  vyx::SpectrumArrays arrays;
  if (s.scan_ids) arrays.scan_ids = SharedArray<std::int32_t>(*s.scan_ids);
  if (s.tics) arrays.tics = SharedArray<float>(*s.tics);
  return std::make_shared<vyx::CanonicalSpectraMap>(SharedArray<float>(std::move(mzs)), SharedArray<float>(std::move(ints)),
                                                    SharedArray<std::int64_t>(std::move(last)),
                                                    SharedArray<float>(s.rts), arrays, meta_of(s));
}

inline vyx::SpectraMapPtr flat_map(const MapSpec& s) {
  std::vector<vyx::Spectrum> spectra;
  for (std::size_t i = 0; i < s.rts.size(); ++i) {
    vyx::SpectrumAttrs a;
    a.name = s.name;
    a.level = s.level;
    a.precursor = s.precursor;
    a.centroided = true;
    a.nce = s.nce;
    a.precursor_index = s.precursor_index;
    a.scan_index = s.scan_index;
    if (s.scan_ids) a.scan_id = (*s.scan_ids)[i];
    if (s.tics) a.tic = (*s.tics)[i];
    spectra.emplace_back(SharedArray<float>(s.mzs[i]), SharedArray<float>(spectrum_ints(s, i)), s.rts[i], a);
  }
  return std::make_shared<vyx::SpectraMap>(std::move(spectra));
}

inline vyx::Precursor window(double lower, double upper, std::optional<double> mobility = std::nullopt) {
  return vyx::Precursor{(lower + upper) / 2.0, lower, upper, mobility};
}

// A DIA run of one MS1 map and `n_windows` MS2 windows of 25 m/z from 400,
// `n_cycles` spectra per map (cycle time 1 s) and `peaks` peaks per
// spectrum; peak values derive from `seed`, so two runs built alike are
// equal.
inline std::vector<vyx::SpectraMapPtr> dia_maps(std::size_t n_windows, std::size_t n_cycles,
                                                std::size_t peaks, std::uint64_t seed = 1) {
  std::vector<vyx::SpectraMapPtr> maps;
  // One generator runs through all maps, so adding, removing or reordering a draw changes every
  // later value.
  std::mt19937_64 rng(seed);
  // The bound is inclusive because map 0 is the MS1 map; window 1 covers 400 to 425 and window 2
  // covers 425 to 450.
  for (std::size_t w = 0; w <= n_windows; ++w) {
    MapSpec s;
    s.level = w == 0 ? 1 : 2;
    if (w > 0) s.precursor = window(400.0 + 25.0 * static_cast<double>(w - 1), 425.0 + 25.0 * static_cast<double>(w - 1));
    s.name = w == 0 ? std::string("ms1") : "ms2 window " + std::to_string(w);
    for (std::size_t c = 0; c < n_cycles; ++c) {
      // Shifts each map by 0.01 s within the cycle, so window 3 in cycle 2 falls at 2.03.
      s.rts.push_back(static_cast<float>(c) + 0.01f * static_cast<float>(w));
      std::vector<float> mz(peaks), in(peaks);
      float m = 100.0f;
      for (std::size_t k = 0; k < peaks; ++k) {
        // The step lies between 0.5 and 1.499, which keeps the m/z values ascending as MapSpec
        // requires.
        m += 0.5f + static_cast<float>(rng() % 1000) / 1000.0f;
        mz[k] = m;
        in[k] = static_cast<float>(rng() % 100000);
      }
      s.mzs.push_back(std::move(mz));
      s.ints.push_back(std::move(in));
    }
    maps.push_back(canonical_map(s));
  }
  return maps;
}

}  // namespace karvost::testing
