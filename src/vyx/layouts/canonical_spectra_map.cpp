/*
 * Keeps a map's peaks in two flat arrays divided into spectra by end positions, and builds, cuts,
 * filters and queries that form. Maps made here go through the validating constructor, so the
 * other methods can turn end positions into peak ranges without checking them again. Cutting and
 * filtering give the new map end positions that count from its own first peak, whereas the
 * chromatogram queries keep the positions absolute and pass the starting peak separately. The
 * "max" queries and get_closest run on the kernels, and other aggregations use the generic forms.
 */
#include "vyx/layouts/canonical_spectra_map.h"

#include <algorithm>
#include <fmt/format.h>

namespace karvost::vyx {

// The arguments are moved into the members before the body runs, so the checks must read the
// members and not the moved-from parameters.
CanonicalSpectraMap::CanonicalSpectraMap(SharedArray<float> mzs, SharedArray<float> ints,
                                         SharedArray<std::int64_t> last_indices,
                                         SharedArray<float> rts, SpectrumArrays arrays,
                                         MapMeta meta, SelectedRange selected_range)
    : ArraySpectraMap(std::move(rts), std::move(arrays), std::move(meta), selected_range),
      mzs_(std::move(mzs)),
      ints_(std::move(ints)),
      last_indices_(std::move(last_indices)) {
  if (mzs_.size() != ints_.size())
    throw ValueError("mzs and ints must have the same shape: " + shape_text(mzs_.size()) + " != " +
                     shape_text(ints_.size()));
  if (rts_.size() != last_indices_.size())
    throw ValueError("rts must have the same shape as last_indices: " + shape_text(rts_.size()) +
                     " != " + shape_text(last_indices_.size()));
  if (arrays_.scan_ids) {
    if (arrays_.scan_ids->size() != last_indices_.size())
      throw ValueError("scan_ids must have the same shape as last_indices: " +
                       shape_text(arrays_.scan_ids->size()) + " != " +
                       shape_text(last_indices_.size()));
    if (arrays_.scan_ids->size() != rts_.size())
      throw ValueError(fmt::format("The size of scan_ids must be equal to the size of rts: {} != {}",
                                   arrays_.scan_ids->size(), rts_.size()));
  }
  check_array_sizes();
  // The kernels read peaks through the end positions without checking them,
  // so a damaged stored map must be refused here rather than read out of
  // bounds: they must not decrease and must end at the peak count.
  std::int64_t previous = 0;
  // Starting from 0 also refuses a negative first end, so later casts to an unsigned size cannot
  // wrap. Ends {3, 3, 5} pass, with spectrum 1 empty; {3, 2, 5} fail at spectrum 1.
  for (std::size_t i = 0; i < last_indices_.size(); ++i) {
    if (last_indices_[i] < previous)
      throw ValueError(fmt::format("last_indices must not decrease: {} after {} at spectrum {}",
                                   last_indices_[i], previous, i));
    previous = last_indices_[i];
  }
  // For a map without spectra, previous is still 0, so the peak arrays must be empty too.
  if (static_cast<std::size_t>(previous) != mzs_.size())
    throw ValueError(fmt::format("The last value of last_indices must be equal to the size of mzs: {} != {}",
                                 previous, mzs_.size()));
}

CanonicalSpectraMap CanonicalSpectraMap::from_spectra_map(const SpectraMapMixin& source) {
  const std::size_t n = source.length();
  if (n == 0)
    throw ValueError("Cannot build a canonical spectra map from a spectra map without spectra");
  // The spectra are fetched once and held, so that the peaks can be counted and the flat arrays
  // reserved before anything is copied.
  std::vector<Spectrum> spectra;
  spectra.reserve(n);
  std::size_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    spectra.push_back(source.get_spectrum(i));
    total += spectra.back().length();
  }
  std::vector<float> mzs, ints, rts(n);
  std::vector<std::int64_t> last(n);
  mzs.reserve(total);
  ints.reserve(total);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = spectra[i];
    mzs.insert(mzs.end(), s.mzs().begin(), s.mzs().end());
    ints.insert(ints.end(), s.ints().begin(), s.ints().end());
    rts[i] = static_cast<float>(s.rt());
    // Taken after this spectrum's peaks are appended, so it is the running total: spectra of 2, 0
    // and 3 peaks give ends {2, 2, 5}.
    last[i] = static_cast<std::int64_t>(mzs.size());
  }
  SpectrumArrays arrays = spectrum_arrays_of(source);
  return CanonicalSpectraMap(SharedArray<float>(std::move(mzs)), SharedArray<float>(std::move(ints)),
                             SharedArray<std::int64_t>(std::move(last)),
                             SharedArray<float>(std::move(rts)), std::move(arrays), source.meta());
}

std::pair<double, double> CanonicalSpectraMap::mz_range() const {
  if (mzs_.empty()) throw ValueError("The spectra map has no peaks");
  // The whole array is scanned because m/z values start over with each spectrum, so the first and
  // last elements need not be the extremes.
  auto [mn, mx] = std::minmax_element(mzs_.begin(), mzs_.end());
  return {*mn, *mx};
}

std::size_t CanonicalSpectraMap::size() const {
  return (rts_.size() + mzs_.size() + ints_.size()) * sizeof(float) +
         last_indices_.size() * sizeof(std::int64_t);
}

// The index is checked before spectrum_start and spectrum_attrs, neither of which checks it. For
// ends {2, 5, 9}, index 1 gives the peaks [2, 5).
Spectrum CanonicalSpectraMap::get_spectrum(std::size_t index) const {
  if (index >= rts_.size()) throw IndexError("Spectrum index out of range");
  const std::size_t b = spectrum_start(index);
  const auto e = static_cast<std::size_t>(last_indices_[index]);
  return Spectrum(mzs_.slice(b, e), ints_.slice(b, e), rts_[index], spectrum_attrs(index));
}

// Cuts by retention time first, by slicing, and then by m/z, which needs new peak arrays. An open
// bound is passed on as an empty optional.
CanonicalSpectraMap CanonicalSpectraMap::sub_map(std::optional<double> rt_start,
                                                 std::optional<double> rt_end,
                                                 std::optional<double> mz_start,
                                                 std::optional<double> mz_end) const {
  auto [a, b] = search_range<float>(rts_.span(), rt_start, rt_end);
  // Keeps b - a from wrapping around should the bounds come back crossed; the result is then an
  // empty map.
  b = std::max(a, b);
  auto selected = update_selected_range(rt_start, rt_end, mz_start, mz_end);
  const std::size_t p0 = spectrum_start(a);
  // An empty selection has no last spectrum to read an end from, so it takes p0 and yields no
  // peaks. This also covers a map without spectra, where b - 1 would wrap.
  const std::size_t p1 = b > a ? static_cast<std::size_t>(last_indices_[b - 1]) : p0;
  SharedArray<float> mzs = mzs_.slice(p0, p1), ints = ints_.slice(p0, p1);
  SharedArray<std::int64_t> last;
  // A cut that starts at the first spectrum can share the end positions, as nothing precedes its
  // peaks. Otherwise they are rebased to the sliced peaks: for ends {2, 5, 9} with a = 1 and b =
  // 3, p0 is 2 and the new ends are {3, 7}. Without the shift the constructor would refuse them,
  // because the last end would be 9 for 7 peaks.
  if (a == 0) {
    last = last_indices_.slice(a, b);
  } else {
    std::vector<std::int64_t> shifted(b - a);
    for (std::size_t i = a; i < b; ++i)
      shifted[i - a] = last_indices_[i] - static_cast<std::int64_t>(p0);
    last = SharedArray<std::int64_t>(std::move(shifted));
  }
  // The peaks kept from different spectra are not contiguous in the source, so a slice cannot hold
  // them and they are copied.
  if (mz_start || mz_end) {
    std::vector<float> kept_mzs, kept_ints;
    std::vector<std::int64_t> kept_last(b - a);
    std::size_t start = 0;
    for (std::size_t i = 0; i < b - a; ++i) {
      const auto end = static_cast<std::size_t>(last[i]);
      // The search runs within one spectrum's stretch, so p and q count from its start and need
      // start added back to index the whole array.
      auto peaks = mzs.span().subspan(start, end - start);
      auto [p, q] = search_range<float>(peaks, mz_start, mz_end);
      for (auto k = p; k < q; ++k) {
        kept_mzs.push_back(mzs[start + k]);
        kept_ints.push_back(ints[start + k]);
      }
      // Written even when nothing was kept, so the spectrum stays in the map as an empty one and
      // the ends remain parallel to the retention times.
      kept_last[i] = static_cast<std::int64_t>(kept_mzs.size());
      start = end;
    }
    mzs = SharedArray<float>(std::move(kept_mzs));
    ints = SharedArray<float>(std::move(kept_ints));
    last = SharedArray<std::int64_t>(std::move(kept_last));
  }
  // Retention times and per-spectrum arrays are cut to the same [a, b) as the end positions, or
  // the size checks would throw. An m/z window does not recompute base peaks or TICs; they are the
  // source's entries.
  return CanonicalSpectraMap(std::move(mzs), std::move(ints), std::move(last), rts_.slice(a, b),
                             sliced_arrays(a, b), meta_, selected);
}

SpectraMapPtr CanonicalSpectraMap::get_sub_map(std::optional<double> rt_start,
                                               std::optional<double> rt_end,
                                               std::optional<double> mz_start,
                                               std::optional<double> mz_end) const {
  return std::make_shared<CanonicalSpectraMap>(sub_map(rt_start, rt_end, mz_start, mz_end));
}

// Going through vectors gives the copy storage of its own, so it does not depend on the arrays or
// memory map behind this one. The selected range is kept, unlike in from_spectra_map.
CanonicalSpectraMap CanonicalSpectraMap::copy() const {
  return CanonicalSpectraMap(SharedArray<float>(mzs_.to_vector()),
                             SharedArray<float>(ints_.to_vector()),
                             SharedArray<std::int64_t>(last_indices_.to_vector()),
                             SharedArray<float>(rts_.to_vector()), copied_arrays(), meta_,
                             selected_range_);
}

SpectraMapPtr CanonicalSpectraMap::clone() const {
  return std::make_shared<CanonicalSpectraMap>(copy());
}

// Rebuilds the peak arrays and recounts the ends, leaving the number of spectra unchanged. With
// ends {2, 4}, intensities {0, 5, 0, 0} and threshold 0, one peak remains and the ends become {1,
// 1}. A NaN intensity fails the comparison and is dropped.
CanonicalSpectraMap CanonicalSpectraMap::trim_zeros(double threshold) const {
  std::vector<float> kept_mzs, kept_ints;
  std::vector<std::int64_t> kept_last(last_indices_.size());
  std::size_t start = 0;
  for (std::size_t i = 0; i < last_indices_.size(); ++i) {
    const auto end = static_cast<std::size_t>(last_indices_[i]);
    for (auto k = start; k < end; ++k)
      if (static_cast<double>(ints_[k]) > threshold) {
        kept_mzs.push_back(mzs_[k]);
        kept_ints.push_back(ints_[k]);
      }
    kept_last[i] = static_cast<std::int64_t>(kept_mzs.size());
    start = end;
  }
  return CanonicalSpectraMap(SharedArray<float>(std::move(kept_mzs)),
                             SharedArray<float>(std::move(kept_ints)),
                             SharedArray<std::int64_t>(std::move(kept_last)), rts_, arrays_, meta_,
                             selected_range_);
}

std::vector<float> CanonicalSpectraMap::get_xic(double mz, double tolerance,
                                                std::optional<double> rt_start,
                                                std::optional<double> rt_end,
                                                std::string_view agg) const {
  if (agg != "max") return generic_get_xic(mz, tolerance, rt_start, rt_end, agg);
  auto [a, b] = search_range<float>(rts_.span(), rt_start, rt_end);
  b = std::max(a, b);
  // The ends stay absolute positions in the full peak arrays, so the kernel gets those arrays
  // whole. The sliced ends no longer show where the first selected spectrum begins, hence the
  // separate start: for ends {2, 5, 9} and a = 1 it is 2, with ends {5, 9}.
  return _get_xic(mzs_.span(), ints_.span(), static_cast<std::int64_t>(spectrum_start(a)),
                  last_indices_.span().subspan(a, b - a), mz, tolerance);
}

XicsResult CanonicalSpectraMap::get_xics(std::span<const float> mz_ranges,
                                         std::optional<double> rt_start,
                                         std::optional<double> rt_end,
                                         std::string_view agg) const {
  if (agg != "max") return generic_get_xics(mz_ranges, rt_start, rt_end, agg);
  // The ranges come flattened, two values per range, so an odd count means an incomplete pair.
  if (mz_ranges.size() % 2 != 0) throw ValueError("mz_ranges must have two columns");
  auto [a, b] = search_range<float>(rts_.span(), rt_start, rt_end);
  b = std::max(a, b);
  auto [mzs, ints] = _get_xics(mzs_.span(), ints_.span(), last_indices_.span().subspan(a, b - a),
                               static_cast<std::int64_t>(spectrum_start(a)), mz_ranges);
  // The spectrum range [a, b) is returned with the arrays, so the caller can tell which retention
  // times the result covers.
  return XicsResult{std::move(mzs), std::move(ints), a, b};
}

// Each query is a retention time and an m/z at the same position, so the two lists must match in
// length. The whole map is searched, so the end positions go in unsliced and no starting peak is
// needed.
ClosestResult CanonicalSpectraMap::get_closest(std::span<const float> rts,
                                               std::span<const float> mzs) const {
  if (rts.size() != mzs.size())
    throw ValueError("rts and mzs must have the same shape: " + shape_text(rts.size()) + " != " +
                     shape_text(mzs.size()));
  return _get_closest(rts, mzs, rts_.span(), last_indices_.span(), mzs_.span(), ints_.span());
}

}  // namespace karvost::vyx
