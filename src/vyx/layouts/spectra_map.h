#pragma once
// The spectra-map interface and the flat layout.
//
// A spectra map holds all spectra of one acquisition window of a run (the
// MS1 scans, or the MS2 scans of one isolation window) in ascending
// retention time. All its spectra share name, level, centroided state,
// collision energy, precursor window, precursor index and scan index.
//
// `SpectraMapMixin` is the interface of the three layouts: the flat
// `SpectraMap` (a list of spectra, which the parsers build first), the
// canonical `CanonicalSpectraMap` (stored and searched) and the sparse
// `SparseSpectraMap`. It gives layout-independent forms of the queries in
// terms of `get_spectrum`; a layout may answer them faster, with the same
// results. Maps are immutable: cuts and copies return new maps, which share
// array storage with their source wherever they can. The canonical and
// sparse layouts derive from `ArraySpectraMap` (array_spectra_map.h), which
// holds what they share: the retention times, the per-spectrum arrays, the
// descriptive fields and the selected range.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/array.h"
#include "vyx/layouts/spectrum.h"
#include "vyx/layouts/utils.h"
#include "vyx/layouts/xic_kernels.h"

namespace karvost::vyx {

class SpectraMapMixin;
using SpectraMapPtr = std::shared_ptr<const SpectraMapMixin>;

// The window a map was cut to; an absent value is an open bound.
struct SelectedRange {
  std::optional<double> rt_start{};
  std::optional<double> rt_end{};
  std::optional<double> mz_start{};
  std::optional<double> mz_end{};
  bool operator==(const SelectedRange&) const = default;
};

// The optional per-spectrum arrays, in the order the layouts and the
// container exchange them; each is absent when the map lacks it.
struct OptionalParams {
  std::optional<NDArray<float>> scan_mz_ranges{};  // n x 2: scan_mz_range
  std::optional<NDArray<float>> base_peaks{};      // n x 2: base_mz, base_int
  std::optional<SharedArray<float>> tics{};
  std::optional<SharedArray<std::int32_t>> cycle_indices{};
  std::optional<SharedArray<std::int32_t>> window_indices{};
};

// The optional per-spectrum arrays as the canonical and sparse layouts keep
// them (and the flat layout gathers them from its spectra); each has one
// entry (row) per spectrum when present.
struct SpectrumArrays {
  std::optional<SharedArray<std::int32_t>> scan_ids{};
  std::optional<NDArray<float>> scan_mz_ranges{};  // n x 2
  std::optional<SharedArray<float>> base_mzs{};
  std::optional<SharedArray<float>> base_ints{};
  std::optional<SharedArray<float>> tics{};
  std::optional<SharedArray<std::int32_t>> cycle_indices{};
  std::optional<SharedArray<std::int32_t>> window_indices{};
};

// The `get_optional_params` of every layout: the arrays as they are, base
// m/z and intensity paired into one n x 2 array when both are present.
OptionalParams optional_params_of(const SpectrumArrays& arrays);

// The descriptive fields a map shares with all its spectra.
struct MapMeta {
  std::optional<std::string> name{};
  std::optional<bool> centroided{};
  std::optional<double> nce{};
  std::optional<Precursor> precursor{};
  std::optional<std::int64_t> level{};
  std::optional<double> lower_mz{};
  std::optional<double> upper_mz{};
  std::optional<std::int64_t> precursor_index{};
  std::optional<std::int64_t> scan_index{};
};

// Result of `get_xics`: R x n arrays (one row per m/z range, one column per
// selected spectrum) and the selected spectra [start, stop).
struct XicsResult {
  NDArray<float> mzs;   // m/z of the reported peak, NaN where none
  NDArray<float> ints;  // intensity, 0 where none
  std::size_t start = 0;
  std::size_t stop = 0;
};

// Result of `get_closest`: one value per query point.
using ClosestResult = ClosestPoints;

class SpectraMapMixin {
 public:
  virtual ~SpectraMapMixin() = default;

  // Layout name, e.g. "SpectraMap" (also the head of the text form).
  virtual std::string class_name() const = 0;

  // Descriptive properties.
  virtual std::optional<std::string> name() const = 0;
  virtual std::optional<bool> centroided() const = 0;
  virtual std::optional<double> nce() const = 0;
  // Lowest and highest peak m/z over the whole map; ValueError without peaks.
  virtual std::pair<double, double> mz_range() const = 0;
  // One retention time per spectrum, ascending.
  virtual SharedArray<float> rts() const = 0;
  virtual std::optional<SharedArray<std::int32_t>> scan_ids() const = 0;
  virtual std::optional<Precursor> precursor() const = 0;
  virtual std::optional<double> lower_mz() const = 0;
  virtual std::optional<double> upper_mz() const = 0;
  virtual std::optional<std::int64_t> level() const = 0;
  virtual std::optional<std::int64_t> precursor_index() const = 0;
  virtual std::optional<std::int64_t> scan_index() const = 0;
  // All descriptive properties at once.
  MapMeta meta() const;

  // Number of spectra.
  virtual std::size_t length() const { return rts().size(); }
  // Bytes held by the map.
  virtual std::size_t size() const = 0;

  // The spectrum at a position (0 <= index < length()); IndexError otherwise.
  virtual Spectrum get_spectrum(std::size_t index) const = 0;
  // Negative indices count from the end; IndexError when out of range.
  Spectrum operator[](std::int64_t index) const;
  // The spectra at the positions a slice selects, in slice order.
  std::vector<Spectrum> get_spectrums(const Slice& s) const;
  std::vector<Spectrum> operator[](const Slice& s) const { return get_spectrums(s); }

  // Iteration over the spectra in order.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Spectrum;
    using difference_type = std::ptrdiff_t;
    Iterator(const SpectraMapMixin* map, std::size_t pos) : map_(map), pos_(pos) {}
    Spectrum operator*() const { return map_->get_spectrum(pos_); }
    Iterator& operator++() { ++pos_; return *this; }
    bool operator==(const Iterator& o) const { return pos_ == o.pos_; }
    bool operator!=(const Iterator& o) const { return pos_ != o.pos_; }
   private:
    const SpectraMapMixin* map_;
    std::size_t pos_;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, length()); }

  // Approximate equality with a map of any layout: equal centroided and
  // level, close rts (default tolerances), equal lengths, and every pair of
  // spectra equal under the given tolerances. A flat map without spectra
  // has no shared properties; two maps compare them only when both have them.
  virtual bool equal(const SpectraMapMixin& other, const Tolerances& tol = {}) const;
  bool operator==(const SpectraMapMixin& other) const { return equal(other); }

  // Text form: name, level, centroided, nce, precursor, n_rts, mz_range,
  // selected_rt_range, selected_mz_range.
  virtual ReprAttrs repr_attrs() const;
  std::string to_string() const { return format_repr(class_name(), repr_attrs()); }

  // The map cut to rt_start <= rt <= rt_end and mz_start <= m/z <= mz_end.
  virtual SpectraMapPtr get_sub_map(std::optional<double> rt_start = std::nullopt,
                                    std::optional<double> rt_end = std::nullopt,
                                    std::optional<double> mz_start = std::nullopt,
                                    std::optional<double> mz_end = std::nullopt) const = 0;
  virtual const SelectedRange& selected_range() const = 0;
  // The selected range of a further cut: each bound narrowed to the
  // intersection with the current one.
  SelectedRange update_selected_range(std::optional<double> rt_start, std::optional<double> rt_end,
                                      std::optional<double> mz_start,
                                      std::optional<double> mz_end) const;

  // One chromatogram: per spectrum with rt_start <= rt <= rt_end, the "max",
  // "sum" or "mean" of the intensities within mz +- tolerance (0 where none).
  // ValueError "Unsupported aggregation method: {agg}" for any other agg.
  virtual std::vector<float> get_xic(double mz, double tolerance = 0.01,
                                     std::optional<double> rt_start = std::nullopt,
                                     std::optional<double> rt_end = std::nullopt,
                                     std::string_view agg = "max") const;
  // Chromatograms of R m/z ranges (`mz_ranges`: R x 2 row-major, low then
  // high) with the m/z of their peaks; see `XicsResult`.
  virtual XicsResult get_xics(std::span<const float> mz_ranges,
                              std::optional<double> rt_start = std::nullopt,
                              std::optional<double> rt_end = std::nullopt,
                              std::string_view agg = "max") const;
  // The measured points closest to the (rt, m/z) queries. ValueError
  // "rts and mzs must have the same shape: (a,) != (b,)" on a size mismatch;
  // a map without spectra cannot answer (ValueError).
  virtual ClosestResult get_closest(std::span<const float> rts, std::span<const float> mzs) const;

  // A deep copy (copied arrays).
  virtual SpectraMapPtr clone() const = 0;
  virtual OptionalParams get_optional_params() const = 0;

  // False when the descriptive properties cannot be answered (a flat map
  // without spectra).
  virtual bool has_properties() const { return true; }

 protected:
  // The layout-independent forms, for layouts that answer some
  // aggregations faster and fall back for the others.
  std::vector<float> generic_get_xic(double mz, double tolerance, std::optional<double> rt_start,
                                     std::optional<double> rt_end, std::string_view agg) const;
  XicsResult generic_get_xics(std::span<const float> mz_ranges, std::optional<double> rt_start,
                              std::optional<double> rt_end, std::string_view agg) const;
  ClosestResult generic_get_closest(std::span<const float> rts, std::span<const float> mzs) const;
};

// ValueError "Unsupported aggregation method: {agg}" unless max, sum or mean.
void check_aggregation(std::string_view agg);

// The coordinate form of a flat map: peaks of all spectra concatenated in
// spectrum order.
struct CooTriplet {
  SharedArray<float> rts;                    // the map's rts
  std::vector<std::int64_t> spectrum_index;  // spectrum position of every peak
  std::vector<float> unique_mzs;             // distinct m/z, ascending
  std::vector<std::int64_t> mz_index;        // position of every peak's m/z in unique_mzs
  std::vector<float> ints;                   // intensities of all peaks
};

// The flat layout: a list of spectra.
class SpectraMap final : public SpectraMapMixin {
 public:
  // Validates, in this order (ValueError unless noted):
  //  "rt values must match the rt values in the spectra" (given rts),
  //  "scan_ids must match the scan_ids in the spectra" (given scan_ids),
  //  "All spectra must have the same name." / precursor / level /
  //  centroided state / NCE / precursor_index / scan_index,
  //  "rt values must be sorted",
  //  "All scan_id values must be None or integers" (some but not all set),
  //  "scan_ids must have the same shape as rts".
  // Without `rts` they are built from the spectra; without `scan_ids` they
  // are built when every spectrum has a scan number.
  explicit SpectraMap(std::vector<Spectrum> spectra,
                      std::optional<SharedArray<std::int32_t>> scan_ids = std::nullopt,
                      std::optional<SharedArray<float>> rts = std::nullopt,
                      SelectedRange selected_range = {});

  std::string class_name() const override { return "SpectraMap"; }
  const std::vector<Spectrum>& spectra() const noexcept { return spectra_; }

  // Shared properties come from the first spectrum; IndexError without spectra.
  std::optional<std::string> name() const override;
  std::optional<bool> centroided() const override;
  std::optional<double> nce() const override;
  std::pair<double, double> mz_range() const override;
  SharedArray<float> rts() const override { return rts_; }
  std::optional<SharedArray<std::int32_t>> scan_ids() const override { return scan_ids_; }
  std::optional<Precursor> precursor() const override;
  std::optional<double> lower_mz() const override;
  std::optional<double> upper_mz() const override;
  std::optional<std::int64_t> level() const override;
  std::optional<std::int64_t> precursor_index() const override;
  std::optional<std::int64_t> scan_index() const override;

  std::size_t length() const override { return spectra_.size(); }
  bool has_properties() const override { return !spectra_.empty(); }
  // Bytes of rts, every spectrum's peaks and scan_ids.
  std::size_t size() const override;
  // The stored spectrum (sharing its arrays).
  Spectrum get_spectrum(std::size_t index) const override;
  const SelectedRange& selected_range() const override { return selected_range_; }

  SpectraMapPtr get_sub_map(std::optional<double> rt_start = std::nullopt,
                            std::optional<double> rt_end = std::nullopt,
                            std::optional<double> mz_start = std::nullopt,
                            std::optional<double> mz_end = std::nullopt) const override;
  // The same cut as a flat map.
  SpectraMap sub_map(std::optional<double> rt_start = std::nullopt,
                     std::optional<double> rt_end = std::nullopt,
                     std::optional<double> mz_start = std::nullopt,
                     std::optional<double> mz_end = std::nullopt) const;
  SpectraMapPtr clone() const override;
  SpectraMap copy() const;
  OptionalParams get_optional_params() const override;

  // Every spectrum's `trim_zeros`, same rts, scan_ids and selected range.
  SpectraMap trim_zeros(double threshold = 0.0) const;
  CooTriplet to_coo_triplet() const;

 private:
  const Spectrum& first() const;
  // The optional arrays of the spectra; each is present when the first
  // spectrum has the value, a spectrum that lacks it giving NaN (floats) or
  // -1 (indices). Scan ids are not among them.
  SpectrumArrays spectrum_arrays() const;

  std::vector<Spectrum> spectra_;
  SharedArray<float> rts_;
  std::optional<SharedArray<std::int32_t>> scan_ids_{};
  SelectedRange selected_range_;
};

}  // namespace karvost::vyx
