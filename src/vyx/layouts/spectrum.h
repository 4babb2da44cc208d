#pragma once
// The spectrum and precursor records.
//
// A `Spectrum` is the peak arrays of one scan (32-bit m/z and intensities,
// m/z ascending) with its retention time in seconds and the optional scan
// attributes. Peak arrays are `SharedArray` views: a spectrum may own them or
// share them with the map it came from (for a stored run a read-only memory
// map of the container file). Nothing writes a peak array after
// construction; every operation that changes peaks returns a new spectrum.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "foundation/array.h"
#include "foundation/errors.h"
#include "vyx/layouts/utils.h"

namespace karvost::vyx {

// Declared for an empty spectra map; nothing raises it at present.
KARVOST_ERROR_KIND(EmptySpectraMapError, ValueError)

// Peak-width constants of the profile simulation.
inline constexpr double MS1_H_K = 1.8991587270680033;
inline constexpr double MS1_ALPHA_K = 1.2005887286559158;
inline constexpr double MS2_H_K = 7.2937810581448055;
inline constexpr double MS2_ALPHA_K = 4.802336395826057;

// One isolation window.
struct Precursor {
  double mz = 0.0;        // centre m/z
  double lower_mz = 0.0;  // lower bound of the window
  double upper_mz = 0.0;  // upper bound of the window
  std::optional<double> mobility{};  // 1/K0, timsTOF runs only

  // Close centre and bounds, and both mobilities close or both absent.
  bool equal(const Precursor& other, const Tolerances& tol = {}) const;
  bool operator==(const Precursor& other) const { return equal(other); }
  std::string to_string() const;
};

std::string repr_value(const Precursor& p);

// Optional scan attributes of a spectrum; every field is absent by default.
// Aggregate, so callers can write `{.name = "...", .level = 2}`.
struct SpectrumAttrs {
  std::optional<std::string> name{};           // scan type name (the map's name)
  std::optional<std::int64_t> level{};         // MS level, 1 or 2
  std::optional<std::int64_t> scan_id{};       // instrument scan number
  std::optional<Precursor> precursor{};        // isolation window; absent for MS1
  std::optional<std::int64_t> precursor_index{};  // timsTOF isolation group
  std::optional<std::int64_t> scan_index{};    // timsTOF mobility segment
  std::optional<bool> centroided{};
  std::optional<double> lower_mz{};            // acquisition m/z range, low end
  std::optional<double> upper_mz{};            // acquisition m/z range, high end
  std::optional<double> nce{};                 // normalised collision energy
  std::optional<std::pair<double, double>> scan_mz_range{};  // measured m/z range
  std::optional<double> base_mz{};
  std::optional<double> base_int{};
  std::optional<double> tic{};
  std::optional<std::int64_t> cycle_index{};
  std::optional<std::int64_t> window_index{};
  std::optional<float> mobility{};             // no parser sets it
};

class Spectrum {
 public:
  // ValueError "mzs and ints must have the same shape" when the lengths differ.
  Spectrum(SharedArray<float> mzs, SharedArray<float> ints, double rt, SpectrumAttrs attrs = {});

  const SharedArray<float>& mzs() const noexcept { return mzs_; }
  const SharedArray<float>& ints() const noexcept { return ints_; }
  double rt() const noexcept { return rt_; }
  const SpectrumAttrs& attrs() const noexcept { return attrs_; }

  const std::optional<std::string>& name() const noexcept { return attrs_.name; }
  const std::optional<std::int64_t>& level() const noexcept { return attrs_.level; }
  const std::optional<std::int64_t>& scan_id() const noexcept { return attrs_.scan_id; }
  const std::optional<Precursor>& precursor() const noexcept { return attrs_.precursor; }
  const std::optional<std::int64_t>& precursor_index() const noexcept { return attrs_.precursor_index; }
  const std::optional<std::int64_t>& scan_index() const noexcept { return attrs_.scan_index; }
  const std::optional<bool>& centroided() const noexcept { return attrs_.centroided; }
  const std::optional<double>& lower_mz() const noexcept { return attrs_.lower_mz; }
  const std::optional<double>& upper_mz() const noexcept { return attrs_.upper_mz; }
  const std::optional<double>& nce() const noexcept { return attrs_.nce; }
  const std::optional<std::pair<double, double>>& scan_mz_range() const noexcept { return attrs_.scan_mz_range; }
  const std::optional<double>& base_mz() const noexcept { return attrs_.base_mz; }
  const std::optional<double>& base_int() const noexcept { return attrs_.base_int; }
  const std::optional<double>& tic() const noexcept { return attrs_.tic; }
  const std::optional<std::int64_t>& cycle_index() const noexcept { return attrs_.cycle_index; }
  const std::optional<std::int64_t>& window_index() const noexcept { return attrs_.window_index; }
  const std::optional<float>& mobility() const noexcept { return attrs_.mobility; }

  // Number of peaks.
  std::size_t length() const noexcept { return mzs_.size(); }
  bool is_empty() const noexcept { return mzs_.empty(); }
  // Bytes held by the two peak arrays.
  std::size_t size() const noexcept { return (mzs_.size() + ints_.size()) * sizeof(float); }

  // Same peak count, close retention time, equal levels when both present,
  // close m/z and intensities. Name, precursor and other attributes take no part.
  bool equal(const Spectrum& other, const Tolerances& tol = {}) const;
  bool operator==(const Spectrum& other) const { return equal(other); }

  // A new spectrum with every field of this one; given arrays are used as
  // they are (shared), absent ones are copies of this spectrum's.
  Spectrum clone(std::optional<SharedArray<float>> mzs = std::nullopt,
                 std::optional<SharedArray<float>> ints = std::nullopt,
                 std::optional<bool> centroided = std::nullopt) const;
  // A spectrum with the same attributes and the given peaks (shared, no copy).
  Spectrum with_peaks(SharedArray<float> mzs, SharedArray<float> ints) const;

  // Peaks above the threshold together with their immediate neighbours.
  Spectrum trim_zeros(double threshold = 0.0) const;

  // (m/z, intensity) of a peak; a negative index counts from the end.
  // IndexError when out of range.
  std::pair<float, float> peak(std::int64_t index) const;
  std::pair<float, float> operator[](std::int64_t index) const { return peak(index); }
  // A clone with both arrays sliced alike (views when the step is 1).
  Spectrum slice(const Slice& s) const;
  Spectrum operator[](const Slice& s) const { return slice(s); }

  // Peaks with mz_start <= m/z <= mz_end (an absent bound is open). Returns
  // this spectrum itself (same arrays) when nothing would be cut away.
  Spectrum select(std::optional<double> mz_start = std::nullopt,
                  std::optional<double> mz_end = std::nullopt) const;

  // Gaussian profile of a centroided spectrum. ValueError
  // "The spectrum is not centroided" unless `centroided` is true.
  Spectrum simulate_profile(double h_k = MS2_H_K, double alpha_k = MS2_ALPHA_K,
                            double min_int = 100.0, std::optional<double> min_mz = std::nullopt,
                            std::optional<double> max_mz = std::nullopt) const;

  // "Spectrum(rt=..., name=..., ...)": every field but the peak arrays.
  std::string to_string() const;

 private:
  SharedArray<float> mzs_;
  SharedArray<float> ints_;
  double rt_ = 0.0;
  SpectrumAttrs attrs_;
};

}  // namespace karvost::vyx
