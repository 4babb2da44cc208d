/*
 * Stores the peaks of many spectra as patches: blocks of neighbouring m/z values in compressed row
 * form with 16-bit indices, where a row is a spectrum. The factory sorts the peaks by m/z, cuts
 * them at gaps into blocks meant to fit those indices, and builds one patch per block. A spectrum
 * is read back by gathering its row across the patches, while sub-maps and "max" XICs first choose
 * the patches that meet the m/z window. These paths count on patches in ascending m/z order and on
 * rows numbered like the map's spectra, though a patch may stop before the last spectrum.
 */
#include "vyx/layouts/sparse_spectra_map.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <numeric>

namespace karvost::vyx {

namespace {

// Marks the m/z range of an empty patch and the base gap of a lone peak, neither of which exists.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An absent optional array adds nothing to the byte count in `SparseSpectraMap::size`.
template <typename T>
std::size_t bytes(const std::optional<SharedArray<T>>& a) {
  return a ? a->size() * sizeof(T) : 0;
}
std::size_t bytes(const std::optional<NDArray<float>>& a) {
  return a ? a->size() * sizeof(float) : 0;
}

// The cast does not check its range, so the callers must bound the peak and m/z counts beforehand:
// the last row pointer equals the number of peaks, and a larger value would wrap.
template <typename T>
SharedArray<std::uint16_t> to_u16(const std::vector<T>& v) {
  std::vector<std::uint16_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<std::uint16_t>(v[i]);
  return SharedArray<std::uint16_t>(std::move(out));
}

// Length of the longest run of equal consecutive labels, and where it starts.
std::pair<std::size_t, std::size_t> largest_cluster(const std::vector<std::uint64_t>& labels) {
  std::size_t best = 0, best_start = 0, run = 0, run_start = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // A change of label starts a new run. For {0, 0, 1, 1, 1, 2} the run starting at 2 reaches
    // length 3, so the result is {3, 2}.
    if (i == 0 || labels[i] != labels[i - 1]) {
      run = 0;
      run_start = i;
    }
    // The strict comparison keeps the first of several equally long runs; empty input gives {0,
    // 0}.
    if (++run > best) {
      best = run;
      best_start = run_start;
    }
  }
  return {best, best_start};
}


}  // namespace

// ---------------------------------------------------------------------------
// SparseSpectraPatch

SparseSpectraPatch::SparseSpectraPatch(SharedArray<float> mzs, SharedArray<std::uint16_t> rt_indptr,
                                       SharedArray<std::uint16_t> mz_indices,
                                       SharedArray<float> ints)
    : mzs_(std::move(mzs)),
      rt_indptr_(std::move(rt_indptr)),
      mz_indices_(std::move(mz_indices)),
      ints_(std::move(ints)) {
  // The two arrays run in parallel: entry k of both describes peak k.
  if (mz_indices_.size() != ints_.size())
    throw ValueError("The size of mz_indices must be equal to the size of ints: " +
                     shape_text(mz_indices_.size()) + " != " + shape_text(ints_.size()));
  // The m/z table must end at the highest index in use: indices {0, 2, 1} need exactly 3 m/z
  // values, and no peaks means no values. Anything that drops peaks therefore has to trim the
  // table too, as `sub_map` does.
  const std::size_t used =
      mz_indices_.empty() ? 0 : static_cast<std::size_t>(*std::max_element(mz_indices_.begin(), mz_indices_.end())) + 1;
  if (used != mzs_.size())
    throw ValueError(fmt::format(
        "The maximum value of mz_indices plus one must be equal to the size of mzs: {} != {}", used,
        mzs_.size()));
  // Comparisons with NaN are false, so an empty patch never counts as lying inside an m/z window.
  if (mzs_.empty()) {
    mz_range_ = {kNaN, kNaN};
  } else {
    auto [mn, mx] = std::minmax_element(mzs_.begin(), mzs_.end());
    mz_range_ = {*mn, *mx};
  }
}

// Builds one patch for the whole map, without splitting. The three limits come before `to_u16` so
// that the narrowing loses nothing: column indices stay below the m/z count and row pointers do
// not exceed the peak count.
SparseSpectraPatch SparseSpectraPatch::from_spectra_map(const SpectraMap& spectra_map) {
  const std::size_t n = spectra_map.length();
  if (n > MAX_UINT16)
    throw ValueError(fmt::format("Too many distinct RT values. {} < {}.", n, MAX_UINT16));
  auto coo = spectra_map.to_coo_triplet();
  if (coo.unique_mzs.size() > MAX_UINT16)
    throw ValueError(
        fmt::format("Too many distinct M/Z values. {} < {}.", coo.unique_mzs.size(), MAX_UINT16));
  if (coo.ints.size() > MAX_UINT16)
    throw ValueError(
        fmt::format("Too many peaks for one sparse patch. {} > {}.", coo.ints.size(), MAX_UINT16));
  auto csr = coo_to_csr_triplet(coo.spectrum_index, coo.mz_index, coo.ints);
  return SparseSpectraPatch(SharedArray<float>(std::move(coo.unique_mzs)), to_u16(csr.indptr),
                            to_u16(csr.indices), SharedArray<float>(std::move(csr.values)));
}

// Tolerances apply to m/z and intensity, while the index arrays must match exactly. Passing both
// end iterators makes arrays of different length unequal instead of reading past the shorter one.
bool SparseSpectraPatch::equal(const SparseSpectraPatch& other, const Tolerances& tol) const {
  return all_close(mzs_.span(), other.mzs_.span(), tol) &&
         all_close(ints_.span(), other.ints_.span(), tol) &&
         std::equal(rt_indptr_.begin(), rt_indptr_.end(), other.rt_indptr_.begin(),
                    other.rt_indptr_.end()) &&
         std::equal(mz_indices_.begin(), mz_indices_.end(), other.mz_indices_.begin(),
                    other.mz_indices_.end());
}

// Counts the bytes of the four arrays by their lengths, whether or not their storage is shared
// with another patch.
std::size_t SparseSpectraPatch::size() const noexcept {
  return (mzs_.size() + ints_.size()) * sizeof(float) +
         (rt_indptr_.size() + mz_indices_.size()) * sizeof(std::uint16_t);
}

// `to_vector` copies, so the new patch shares no storage with this one. The constructor checks the
// arrays again.
SparseSpectraPatch SparseSpectraPatch::clone() const {
  return SparseSpectraPatch(SharedArray<float>(mzs_.to_vector()),
                            SharedArray<std::uint16_t>(rt_indptr_.to_vector()),
                            SharedArray<std::uint16_t>(mz_indices_.to_vector()),
                            SharedArray<float>(ints_.to_vector()));
}

std::optional<SubPatchInfo> SparseSpectraPatch::sub_patch_infos(std::size_t rt_start_index,
                                                                std::size_t rt_end_index,
                                                                double mz_start,
                                                                double mz_end) const {
  // The bounds are narrowed to float, the type of the stored m/z values, so that a bound taken
  // from a stored value compares equal to it.
  const auto lo = static_cast<float>(mz_start), hi = static_cast<float>(mz_end);
  SubPatchInfo info;
  const bool whole_mz = mz_range_.first >= lo && mz_range_.second <= hi;
  if (whole_mz) {
    info.mz_start = 0;
    info.mz_end = mzs_.size();
  } else {
    // Needs ascending m/z values. Both bounds are inclusive and the result is half open: for {100,
    // 200, 300} and the window 150 to 300 it is [1, 3).
    info.mz_start = static_cast<std::size_t>(std::lower_bound(mzs_.begin(), mzs_.end(), lo) - mzs_.begin());
    info.mz_end = static_cast<std::size_t>(std::upper_bound(mzs_.begin(), mzs_.end(), hi) - mzs_.begin());
  }
  const std::size_t rows = n_rows();
  // Finds the first and last rows that hold a peak, so that empty rows at either end are left out
  // of the result.
  std::optional<std::size_t> first_row, last_row;
  for (std::size_t r = 0; r < rows; ++r)
    if (rt_indptr_[r + 1] > rt_indptr_[r]) {
      if (!first_row) first_row = r;
      last_row = r;
    }
  if (!first_row) return std::nullopt;
  // Clips the request to the occupied rows. With peaks in rows 2 to 5, a request for [0, 4)
  // becomes [2, 4). This also keeps the pointer reads below within the patch.
  info.row_start = std::max(rt_start_index, *first_row);
  info.row_end = std::min(rt_end_index, *last_row + 1);
  if (info.row_start >= info.row_end) return std::nullopt;
  // Builds fresh row pointers for the surviving peaks. An empty row in between repeats the
  // previous pointer. The m/z indices still refer to this patch's full table, and the caller has
  // to shift them if it trims the table.
  info.indptr.push_back(0);
  for (std::size_t r = info.row_start; r < info.row_end; ++r) {
    for (std::size_t k = rt_indptr_[r]; k < rt_indptr_[r + 1]; ++k) {
      const std::size_t idx = mz_indices_[k];
      if (idx >= info.mz_start && idx < info.mz_end) {
        info.mz_indices.push_back(static_cast<std::int64_t>(idx));
        info.ints.push_back(ints_[k]);
      }
    }
    info.indptr.push_back(static_cast<std::int64_t>(info.ints.size()));
  }
  // Rows may overlap while no peak lies in the m/z window; this counts as no match, so a returned
  // result holds at least one peak.
  if (info.ints.empty()) return std::nullopt;
  return info;
}

std::string SparseSpectraPatch::to_string() const {
  return format_repr("SparseSpectraPatch", {{"n_rts", repr_value(rt_indptr_.size())},
                                            {"n_mzs", repr_value(mzs_.size())},
                                            {"n_ints", repr_value(ints_.size())},
                                            {"mz_range", repr_value(mz_range_)}});
}

// ---------------------------------------------------------------------------
// SparseSpectraMap

SparseSpectraMap::SparseSpectraMap(std::vector<SparseSpectraPatch> patches, SharedArray<float> rts,
                                   SpectrumArrays arrays, MapMeta meta,
                                   SelectedRange selected_range)
    : ArraySpectraMap(std::move(rts), std::move(arrays), std::move(meta), selected_range),
      patches_(std::move(patches)) {
  // These indices are cleared so that the spectra built by `get_spectrum` carry none.
  meta_.precursor_index.reset();
  meta_.scan_index.reset();
  check_array_sizes();
  // Row p of the resulting two-column array holds the lowest and highest m/z of patch p, or NaN
  // twice for an empty patch.
  std::vector<float> ranges;
  ranges.reserve(2 * patches_.size());
  for (const auto& p : patches_) {
    ranges.push_back(static_cast<float>(p.mz_range().first));
    ranges.push_back(static_cast<float>(p.mz_range().second));
  }
  mz_ranges_ = NDArray<float>(std::move(ranges), {static_cast<std::int64_t>(patches_.size()), 2});
}

SparseSpectraMap SparseSpectraMap::from_spectra_map(const SpectraMapMixin& source,
                                                    double split_gap_factor) {
  // All peaks with their spectrum, ordered by m/z (stable, so equal m/z keep
  // spectrum order).
  std::vector<float> all_mzs, all_ints;
  std::vector<std::int64_t> spectrum_of;
  // Flattens the map into three parallel arrays; `spectrum_of` remembers which spectrum a peak
  // came from once the sort has mixed them.
  for (std::size_t i = 0; i < source.length(); ++i) {
    auto s = source.get_spectrum(i);
    all_mzs.insert(all_mzs.end(), s.mzs().begin(), s.mzs().end());
    all_ints.insert(all_ints.end(), s.ints().begin(), s.ints().end());
    spectrum_of.insert(spectrum_of.end(), s.length(), static_cast<std::int64_t>(i));
  }
  const std::size_t n_peaks = all_mzs.size();
  if (n_peaks == 0)
    throw ValueError("Cannot build a sparse spectra map from a spectra map without peaks");
  // Sorts positions instead of the values, so that one permutation serves m/z, intensity and
  // spectrum number alike.
  std::vector<std::size_t> order(n_peaks);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return all_mzs[a] < all_mzs[b]; });
  std::vector<float> sorted(n_peaks);
  for (std::size_t k = 0; k < n_peaks; ++k) sorted[k] = all_mzs[order[k]];

  // Base gap: the population standard deviation of the m/z steps.
  double base_gap = kNaN;
  // For m/z 100, 101 and 103 the steps are 1 and 2, their mean is 1.5 and the variance 0.25, so
  // the base gap is 0.5. A single peak has no step and leaves the gap NaN.
  if (n_peaks > 1) {
    double mean = 0.0;
    for (std::size_t k = 1; k < n_peaks; ++k) mean += static_cast<double>(sorted[k]) - sorted[k - 1];
    mean /= static_cast<double>(n_peaks - 1);
    double var = 0.0;
    for (std::size_t k = 1; k < n_peaks; ++k) {
      const double d = static_cast<double>(sorted[k]) - sorted[k - 1] - mean;
      var += d * d;
    }
    base_gap = std::sqrt(var / static_cast<double>(n_peaks - 1));
  }
  double factor = split_gap_factor;
  // Dividing by the factor means that a larger factor gives a smaller gap threshold and so a finer
  // split.
  auto labels = gap_cluster(sorted, base_gap / factor);
  auto [largest, largest_start] = largest_cluster(labels);
  // The largest cluster decides whether another round is needed, because the indices and row
  // pointers of a patch have 16 bits.
  while (largest >= MAX_UINT16) {
    // A run of one repeated m/z cannot be split by any gap; refuse it rather
    // than loop (a patch must stay under 65535 peaks).
    if (sorted[largest_start] == sorted[largest_start + largest - 1])
      throw ValueError(fmt::format(
          "The spectra map holds {} peaks at m/z {}; a sparse patch holds fewer than {}.", largest,
          sorted[largest_start], MAX_UINT16));
    // Shrinks the threshold eightfold and clusters everything again: with a base gap of 0.5 and a
    // factor of 1 it goes from 0.5 to 0.0625. The largest cluster has to be measured again before
    // the loop condition is tested.
    factor *= 8.0;
    labels = gap_cluster(sorted, base_gap / factor);
    std::tie(largest, largest_start) = largest_cluster(labels);
  }
  // The bound passed here is never below the largest cluster already present: a largest cluster of
  // 900 gives 4096, one of 20000 gives 20000.
  auto blocks = merge_clusters(std::span<const std::uint64_t>(labels),
                               std::max<std::uint64_t>(largest, 4096));

  std::vector<SparseSpectraPatch> patches;
  // Walks over stretches of equal block labels, [b, e) being one block and one patch.
  for (std::size_t b = 0; b < n_peaks;) {
    std::size_t e = b;
    while (e < n_peaks && blocks[e] == blocks[b]) ++e;
    std::vector<float> unique;
    std::vector<std::int64_t> rows, cols;
    std::vector<float> vals;
    rows.reserve(e - b);
    cols.reserve(e - b);
    vals.reserve(e - b);
    // Equal m/z values are neighbours after the sort, so comparing with the last unique value is
    // enough to find the column. Sorted values 100, 100, 101 give the table {100, 101} and columns
    // 0, 0, 1. The row is the spectrum's position in the whole map, not in the block.
    for (std::size_t k = b; k < e; ++k) {
      if (unique.empty() || sorted[k] != unique.back()) unique.push_back(sorted[k]);
      rows.push_back(spectrum_of[order[k]]);
      cols.push_back(static_cast<std::int64_t>(unique.size() - 1));
      vals.push_back(all_ints[order[k]]);
    }
    if (unique.size() > MAX_UINT16)
      throw ValueError(
          fmt::format("Too many distinct M/Z values. {} < {}.", unique.size(), MAX_UINT16));
    // Regroups the peaks from m/z order to spectrum order, which is what lets `get_spectrum` read
    // one row as a contiguous stretch.
    auto csr = coo_to_csr_triplet(rows, cols, vals);
    patches.emplace_back(SharedArray<float>(std::move(unique)), to_u16(csr.indptr),
                         to_u16(csr.indices), SharedArray<float>(std::move(csr.values)));
    b = e;
  }
  MapMeta meta = source.length() ? source.meta() : MapMeta{};
  return SparseSpectraMap(std::move(patches), source.rts(), spectrum_arrays_of(source), std::move(meta),
                          source.selected_range());
}

// Rebuilds the spectra one by one from the patches; retention times and scan ids are handed over
// as they are.
SpectraMap SparseSpectraMap::to_spectra_map() const {
  std::vector<Spectrum> spectra;
  spectra.reserve(length());
  for (std::size_t i = 0; i < length(); ++i) spectra.push_back(get_spectrum(i));
  return SpectraMap(std::move(spectra), arrays_.scan_ids, rts_, selected_range_);
}

const SparseSpectraPatch& SparseSpectraMap::get_patch(std::int64_t index) const {
  auto n = static_cast<std::int64_t>(patches_.size());
  if (index < 0) index += n;
  if (index < 0 || index >= n) throw IndexError("Patch index out of range");
  return patches_[static_cast<std::size_t>(index)];
}

std::vector<SparseSpectraPatch> SparseSpectraMap::get_patch(const Slice& s) const {
  std::vector<SparseSpectraPatch> out;
  for (auto i : s.indices(patches_.size())) out.push_back(patches_[i]);
  return out;
}

// Reads just the two outer patches, which is enough because patches are in m/z order.
std::pair<double, double> SparseSpectraMap::mz_range() const {
  if (patches_.empty()) throw ValueError("The spectra map has no peaks");
  return {patches_.front().mz_range().first, patches_.back().mz_range().second};
}

// Adds up the patches, the retention times and the optional arrays; the small `mz_ranges_` table
// and the meta are not counted.
std::size_t SparseSpectraMap::size() const {
  std::size_t total = rts_.size() * sizeof(float);
  for (const auto& p : patches_) total += p.size();
  total += bytes(arrays_.scan_ids) + bytes(arrays_.scan_mz_ranges) + bytes(arrays_.base_mzs) +
           bytes(arrays_.base_ints) + bytes(arrays_.tics) + bytes(arrays_.cycle_indices) +
           bytes(arrays_.window_indices);
  return total;
}

// Joins this spectrum's row from each patch in patch order, so the blocks of peaks come out from
// low to high m/z. A spectrum without peaks gives empty arrays, not an error.
Spectrum SparseSpectraMap::get_spectrum(std::size_t index) const {
  if (index >= rts_.size()) throw IndexError("Spectrum index out of range");
  std::vector<float> mzs, ints;
  for (const auto& p : patches_) {
    // A patch can have fewer rows than the map has spectra. With 3 row pointers it covers spectra
    // 0 and 1, and for index 2 it has nothing to add.
    if (index + 1 >= p.rt_indptr().size()) continue;
    for (std::size_t k = p.rt_indptr()[index]; k < p.rt_indptr()[index + 1]; ++k) {
      mzs.push_back(p.mzs()[p.mz_indices()[k]]);
      ints.push_back(p.ints()[k]);
    }
  }
  // The meta's indices are unset (see the constructor), so the spectrum
  // carries none.
  return Spectrum(SharedArray<float>(std::move(mzs)), SharedArray<float>(std::move(ints)),
                  rts_[index], spectrum_attrs(index));
}

SparseSpectraMap SparseSpectraMap::sub_map(std::optional<double> rt_start,
                                           std::optional<double> rt_end,
                                           std::optional<double> mz_start,
                                           std::optional<double> mz_end) const {
  // An inverted time range is turned into an empty one, so the differences e - s below cannot wrap
  // around.
  auto [s, e] = search_range<float>(rts_.span(), rt_start, rt_end);
  e = std::max(s, e);
  SpectrumArrays arrays = sliced_arrays(s, e);
  auto selected = update_selected_range(rt_start, rt_end, mz_start, mz_end);
  std::vector<SparseSpectraPatch> kept;
  if (!patches_.empty() && s < e) {
    // An open side takes the outermost m/z of the patches, so it excludes no peak.
    const double lo = mz_start ? *mz_start : patches_.front().mz_range().first;
    const double hi = mz_end ? *mz_end : patches_.back().mz_range().second;
    const auto flo = static_cast<float>(lo), fhi = static_cast<float>(hi);
    // Points into `patches_`, which stays unchanged while the cuts are in use.
    struct Cut {
      const SparseSpectraPatch* patch;
      SubPatchInfo info;
    };
    std::vector<Cut> cuts;
    for (const auto& p : patches_) {
      // Patches wholly below the window are skipped, and the first one wholly above it ends the
      // search, which is correct only in ascending m/z order.
      if (p.mz_range().second < flo) continue;
      if (p.mz_range().first > fhi) break;
      if (auto info = p.sub_patch_infos(s, e, lo, hi)) cuts.push_back({&p, std::move(*info)});
    }
    // One past the last spectrum that any cut still has peaks for. It gives the new patches a
    // common row count; later spectra stay in the map without rows in the patches.
    std::size_t reach = s;
    for (const auto& c : cuts) reach = std::max(reach, c.info.row_end);
    for (const auto& c : cuts) {
      const auto& p = *c.patch;
      const auto& info = c.info;
      // With every row and m/z value kept, no peak was dropped, so the index, m/z and intensity
      // arrays can be shared as they stand.
      const bool whole =
          info.row_start == 0 && info.row_end == p.n_rows() && info.mz_start == 0 && info.mz_end == p.mzs().size();
      // Row pointers over the selected spectra s .. reach - 1: zeros before
      // the first kept row, the last pointer repeated after the last one.
      std::vector<std::uint16_t> indptr(reach - s + 1, 0);
      // With s = 10, reach = 15, rows [12, 14) and pointers {0, 3, 5}, the values 3 and 5 go to
      // positions 3 and 4. The fill below then sets position 5, giving {0, 0, 0, 3, 5, 5}: rows
      // 10, 11 and 14 are empty.
      for (std::size_t j = 0; j + 1 < info.indptr.size(); ++j)
        indptr[info.row_start - s + j + 1] = static_cast<std::uint16_t>(info.indptr[j + 1]);
      for (std::size_t r = info.row_end - s + 1; r < indptr.size(); ++r)
        indptr[r] = static_cast<std::uint16_t>(info.indptr.back());
      if (whole) {
        kept.emplace_back(p.mzs(), SharedArray<std::uint16_t>(std::move(indptr)), p.mz_indices(),
                          p.ints());
        continue;
      }
      // The cut holds at least one peak, so both iterators can be dereferenced.
      const auto [mn, mx] = std::minmax_element(info.mz_indices.begin(), info.mz_indices.end());
      const auto first = static_cast<std::size_t>(*mn), last = static_cast<std::size_t>(*mx);
      // Shifts the indices to the trimmed m/z table. Indices {4, 6, 5} keep table entries 4 to 6
      // and become {0, 2, 1}, which again satisfies the constructor's size check.
      std::vector<std::uint16_t> idx(info.mz_indices.size());
      for (std::size_t k = 0; k < idx.size(); ++k)
        idx[k] = static_cast<std::uint16_t>(static_cast<std::size_t>(info.mz_indices[k]) - first);
      kept.emplace_back(p.mzs().slice(first, last + 1), SharedArray<std::uint16_t>(std::move(indptr)),
                        SharedArray<std::uint16_t>(std::move(idx)), SharedArray<float>(info.ints));
    }
  }
  // A window without peaks still keeps its spectra and their retention times, with an empty list
  // of patches.
  return SparseSpectraMap(std::move(kept), rts_.slice(s, e), std::move(arrays), meta_, selected);
}

SpectraMapPtr SparseSpectraMap::get_sub_map(std::optional<double> rt_start,
                                            std::optional<double> rt_end,
                                            std::optional<double> mz_start,
                                            std::optional<double> mz_end) const {
  return std::make_shared<SparseSpectraMap>(sub_map(rt_start, rt_end, mz_start, mz_end));
}

// Copies the patches, retention times and optional arrays, where `sub_map` shares storage whenever
// it can.
SparseSpectraMap SparseSpectraMap::copy() const {
  std::vector<SparseSpectraPatch> patches;
  patches.reserve(patches_.size());
  for (const auto& p : patches_) patches.push_back(p.clone());
  return SparseSpectraMap(std::move(patches), SharedArray<float>(rts_.to_vector()), copied_arrays(), meta_,
                          selected_range_);
}

SpectraMapPtr SparseSpectraMap::clone() const { return std::make_shared<SparseSpectraMap>(copy()); }

std::vector<float> SparseSpectraMap::get_xic(double mz, double tolerance,
                                             std::optional<double> rt_start,
                                             std::optional<double> rt_end,
                                             std::string_view agg) const {
  // The patch scan below works for the maximum alone; other aggregations take the generic route.
  if (agg != "max") return generic_get_xic(mz, tolerance, rt_start, rt_end, agg);
  auto [s, e] = search_range<float>(rts_.span(), rt_start, rt_end);
  e = std::max(s, e);
  // One value per spectrum in the time range; a spectrum without a matching peak keeps 0.
  std::vector<float> out(e - s, 0.0f);
  if (s == e || patches_.empty()) return out;
  const auto lo = static_cast<float>(mz - tolerance), hi = static_cast<float>(mz + tolerance);
  // Left: first patch reaching the lower bound; right: last patch starting
  // at or below the upper bound.
  std::size_t left = patches_.size();
  for (std::size_t i = 0; i < patches_.size(); ++i)
    if (patches_[i].mz_range().second >= lo) {
      left = i;
      break;
    }
  std::ptrdiff_t right = -1;
  for (std::size_t i = patches_.size(); i-- > 0;)
    if (patches_[i].mz_range().first <= hi) {
      right = static_cast<std::ptrdiff_t>(i);
      break;
    }
  // A window that falls between two patches ends here: with patches 100 to 200 and 300 to 400 and
  // a window 240 to 260, left is 1 and right is 0.
  if (left == patches_.size() || static_cast<std::ptrdiff_t>(left) > right) return out;
  for (auto i = left; static_cast<std::ptrdiff_t>(i) <= right; ++i) {
    const auto& p = patches_[i];
    // A patch wholly inside the window takes all its m/z values and needs no binary search.
    const bool inside = p.mz_range().first >= lo && p.mz_range().second <= hi;
    std::size_t m0 = 0, m1 = p.mzs().size();
    if (!inside) {
      m0 = static_cast<std::size_t>(std::lower_bound(p.mzs().begin(), p.mzs().end(), lo) - p.mzs().begin());
      m1 = static_cast<std::size_t>(std::upper_bound(p.mzs().begin(), p.mzs().end(), hi) - p.mzs().begin());
    }
    // The patch may end before the time range does; the remaining spectra then get nothing from
    // it.
    const std::size_t rows_end = std::min(e, p.n_rows());
    for (std::size_t r = s; r < rows_end; ++r) {
      // `any` makes the first matching peak set `best` whatever its intensity, so the starting 0
      // does not compete with it.
      bool any = false;
      float best = 0.0f;
      for (std::size_t k = p.rt_indptr()[r]; k < p.rt_indptr()[r + 1]; ++k) {
        const std::size_t idx = p.mz_indices()[k];
        if (idx < m0 || idx >= m1) continue;
        if (!any || p.ints()[k] > best) best = p.ints()[k];
        any = true;
      }
      // The window can span several patches, so the row's maximum is merged with what earlier
      // patches left for the same spectrum. Output positions count from s, not from the start of
      // the map.
      if (any && best > out[r - s]) out[r - s] = best;
    }
  }
  return out;
}

// Compares patch by patch when the other map is sparse too and has the same number of patches with
// the same row pointers. A different split can still hold the same peaks, so a mismatch there is
// no verdict and the base comparison decides.
bool SparseSpectraMap::equal(const SpectraMapMixin& other, const Tolerances& tol) const {
  const auto* o = dynamic_cast<const SparseSpectraMap*>(&other);
  bool patchwise = o && o->patches_.size() == patches_.size();
  // Testing `patchwise` first keeps the loop from touching `o` when the cast failed.
  for (std::size_t i = 0; patchwise && i < patches_.size(); ++i) {
    const auto& a = patches_[i].rt_indptr();
    const auto& b = o->patches_[i].rt_indptr();
    patchwise = std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  if (!patchwise) return SpectraMapMixin::equal(other, tol);
  if (centroided() != o->centroided() || level() != o->level()) return false;
  if (!all_close(rts_.span(), o->rts_.span())) return false;
  for (std::size_t i = 0; i < patches_.size(); ++i)
    if (!patches_[i].equal(o->patches_[i], tol)) return false;
  return true;
}

}  // namespace karvost::vyx
