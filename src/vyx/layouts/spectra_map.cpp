/*
 * Works on liquid-chromatography style maps, ordered runs of spectra along retention time, in two
 * layers. The first is a set of layout-independent operations that reach the data through
 * accessors such as rts() and get_spectrum(), so a layout can use them unchanged or replace them
 * with faster ones. The second is the flat layout, which keeps a vector of spectra beside parallel
 * arrays of retention times and optional scan ids. Its constructor checks that the spectra agree
 * and that the times ascend, and the later searches and property reads rely on those checks.
 * Operations that derive a new flat map go back through that constructor, so their results are
 * checked again.
 */
#include "vyx/layouts/spectra_map.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace karvost::vyx {

namespace {

// Marks an m/z or a float attribute that has no value, so that it can't be taken for a measured
// zero.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Two unset precursors count as the same, one set and one unset do not. Once the first line has
// passed, a being unset means b is unset too, so *b is read only when both hold a value.
bool same_precursor(const std::optional<Precursor>& a, const std::optional<Precursor>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || a->equal(*b);
}

}  // namespace

// The aggregation loops test for "max" and "sum" and treat what is left as "mean", so this check
// has to run before them. It also makes a bad name fail when the window holds no spectra.
void check_aggregation(std::string_view agg) {
  if (agg != "max" && agg != "sum" && agg != "mean")
    throw ValueError("Unsupported aggregation method: " + std::string(agg));
}

// ---------------------------------------------------------------------------
// Generic operations

MapMeta SpectraMapMixin::meta() const {
  // The values are positional, so their order must follow MapMeta's own. On a flat map without
  // spectra the first accessor already throws IndexError.
  return MapMeta{name(),     centroided(), nce(),           precursor(),
                 level(),    lower_mz(),   upper_mz(),      precursor_index(),
                 scan_index()};
}

Spectrum SpectraMapMixin::operator[](std::int64_t index) const {
  auto n = static_cast<std::int64_t>(length());
  // Negative positions count from the end: with 5 spectra, -1 becomes 4, while -6 becomes -1 and
  // is rejected. The length is cast to signed first so that these comparisons work below zero.
  if (index < 0) index += n;
  if (index < 0 || index >= n) throw IndexError("Spectrum index out of range");
  return get_spectrum(static_cast<std::size_t>(index));
}

std::vector<Spectrum> SpectraMapMixin::get_spectrums(const Slice& s) const {
  std::vector<Spectrum> out;
  // The slice is resolved against the current length, so the positions go straight to get_spectrum
  // without the negative-index step of operator[]. The result follows the order the slice yields.
  for (auto i : s.indices(length())) out.push_back(get_spectrum(i));
  return out;
}

bool SpectraMapMixin::equal(const SpectraMapMixin& other, const Tolerances& tol) const {
  // Properties are compared only when both maps have them; otherwise the retention times and peaks
  // alone decide.
  if (has_properties() && other.has_properties()) {
    if (centroided() != other.centroided()) return false;
    if (level() != other.level()) return false;
  }
  auto a = rts(), b = other.rts();
  // The cheap comparisons come before the loop that fetches spectra. tol is handed to the spectra
  // only; retention times use the defaults of all_close.
  if (!all_close(a.span(), b.span())) return false;
  // The loop below indexes both maps with the same i, so the lengths must agree before it starts.
  if (length() != other.length()) return false;
  for (std::size_t i = 0; i < length(); ++i)
    if (!get_spectrum(i).equal(other.get_spectrum(i), tol)) return false;
  return true;
}

ReprAttrs SpectraMapMixin::repr_attrs() const {
  const auto& sel = selected_range();
  return {{"name", repr_value(name())},
          {"level", repr_value(level())},
          {"centroided", repr_value(centroided())},
          {"nce", repr_value(nce())},
          {"precursor", repr_value(precursor())},
          {"n_rts", repr_value(rts().size())},
          {"mz_range", repr_value(mz_range())},
          {"selected_rt_range", repr_value(std::make_pair(sel.rt_start, sel.rt_end))},
          {"selected_mz_range", repr_value(std::make_pair(sel.mz_start, sel.mz_end))}};
}

// Intersects the requested window with the one already recorded, so repeated cuts can only narrow
// it. With 10 to 20 recorded, a request for 5 to 15 gives 10 to 15. An unset bound keeps the
// recorded one, and a bound with nothing recorded is taken as it is. The result is not checked for
// start <= end: asking for a start of 25 there gives 25 to 20.
SelectedRange SpectraMapMixin::update_selected_range(std::optional<double> rt_start,
                                                     std::optional<double> rt_end,
                                                     std::optional<double> mz_start,
                                                     std::optional<double> mz_end) const {
  const auto& old = selected_range();
  auto narrow_start = [](std::optional<double> now, std::optional<double> before) {
    if (!before) return now;
    if (!now || *now < *before) return before;
    return now;
  };
  auto narrow_end = [](std::optional<double> now, std::optional<double> before) {
    if (!before) return now;
    if (!now || *now > *before) return before;
    return now;
  };
  return {narrow_start(rt_start, old.rt_start), narrow_end(rt_end, old.rt_end),
          narrow_start(mz_start, old.mz_start), narrow_end(mz_end, old.mz_end)};
}

// This and the next two methods are the defaults a layout may override. The generic_ forms stay
// separate so that an override can still hand them the cases it does not treat itself.
std::vector<float> SpectraMapMixin::get_xic(double mz, double tolerance,
                                            std::optional<double> rt_start,
                                            std::optional<double> rt_end,
                                            std::string_view agg) const {
  return generic_get_xic(mz, tolerance, rt_start, rt_end, agg);
}

XicsResult SpectraMapMixin::get_xics(std::span<const float> mz_ranges,
                                     std::optional<double> rt_start, std::optional<double> rt_end,
                                     std::string_view agg) const {
  return generic_get_xics(mz_ranges, rt_start, rt_end, agg);
}

ClosestResult SpectraMapMixin::get_closest(std::span<const float> rts,
                                           std::span<const float> mzs) const {
  return generic_get_closest(rts, mzs);
}

std::vector<float> SpectraMapMixin::generic_get_xic(double mz, double tolerance,
                                                    std::optional<double> rt_start,
                                                    std::optional<double> rt_end,
                                                    std::string_view agg) const {
  check_aggregation(agg);
  auto all_rts = rts();
  auto [a, b] = search_range<float>(all_rts.span(), rt_start, rt_end);
  // A reversed window can put b before a; without this the unsigned b - a would wrap to a huge
  // size.
  b = std::max(a, b);
  // The bounds are computed in double and then narrowed to float, the type of the stored m/z
  // values they are compared with.
  const auto lo = static_cast<float>(mz - tolerance);
  const auto hi = static_cast<float>(mz + tolerance);
  // One entry per spectrum in the window, so a spectrum without a matching peak stays in the trace
  // as 0.
  std::vector<float> out(b - a, 0.0f);
  for (std::size_t i = a; i < b; ++i) {
    auto s = get_spectrum(i);
    auto [p, q] = search_range_jit<float>(s.mzs().span(), lo, hi);
    if (q <= p) continue;
    if (agg == "max") {
      // Starting from the first matching peak instead of 0 keeps the true maximum even if the
      // intensities are all negative.
      float best = s.ints()[p];
      for (auto k = p + 1; k < q; ++k) best = std::max(best, s.ints()[k]);
      out[i - a] = best;
    } else {
      // Adding in double limits rounding loss over many peaks. The mean divides by the number of
      // peaks in the m/z interval: 10, 20 and 60 give a sum of 90 and a mean of 30.
      double sum = 0.0;
      for (auto k = p; k < q; ++k) sum += s.ints()[k];
      out[i - a] = static_cast<float>(agg == "sum" ? sum : sum / static_cast<double>(q - p));
    }
  }
  return out;
}

// mz_ranges is a flat list of (low, high) pairs. Both results are row-major matrices with one row
// per range and one column per spectrum in the window, so range r and column col meet at r * n +
// col; with n = 3, range 1 and column 2 that is entry 5.
XicsResult SpectraMapMixin::generic_get_xics(std::span<const float> mz_ranges,
                                             std::optional<double> rt_start,
                                             std::optional<double> rt_end,
                                             std::string_view agg) const {
  check_aggregation(agg);
  if (mz_ranges.size() % 2 != 0) throw ValueError("mz_ranges must have two columns");
  auto all_rts = rts();
  auto [a, b] = search_range<float>(all_rts.span(), rt_start, rt_end);
  b = std::max(a, b);
  const std::size_t n = b - a, n_ranges = mz_ranges.size() / 2;
  // Cells that no peak reaches keep these fills: NaN for m/z and 0 for intensity.
  std::vector<float> out_mzs(n_ranges * n, kNaN), out_ints(n_ranges * n, 0.0f);
  for (std::size_t i = a; i < b; ++i) {
    auto s = get_spectrum(i);
    if (s.is_empty()) continue;
    const std::size_t col = i - a;
    if (agg == "max") {
      // One call handles the whole column for all ranges. The outputs go in as intensities first,
      // then m/z, and n is the row stride.
      get_highest_peaks(s.mzs().span(), s.ints().span(), mz_ranges, col, 0, s.length(), out_ints,
                        out_mzs, n);
      continue;
    }
    for (std::size_t r = 0; r < n_ranges; ++r) {
      const float lo = mz_ranges[2 * r], hi = mz_ranges[2 * r + 1];
      // Written as a negation so that a NaN bound is skipped along with a reversed range; the cell
      // then keeps its fills.
      if (!(lo <= hi)) continue;
      auto [p, q] = search_range_jit<float>(s.mzs().span(), lo, hi);
      if (q <= p) continue;
      // The choice between sum and mean affects the intensity only; the m/z is computed the same
      // way for both. Peaks at m/z 100 with intensity 1 and m/z 200 with intensity 3 give weighted
      // 700 over sum 4, so 175, where the plain mean would be 150.
      double sum = 0.0, weighted = 0.0, plain = 0.0;
      for (auto k = p; k < q; ++k) {
        sum += s.ints()[k];
        weighted += static_cast<double>(s.mzs()[k]) * s.ints()[k];
        plain += s.mzs()[k];
      }
      const auto count = static_cast<double>(q - p);
      out_ints[r * n + col] = static_cast<float>(agg == "sum" ? sum : sum / count);
      // Intensity-weighted mean m/z; when the intensities add up to zero
      // there is no weighting, and the plain mean m/z of the peaks stands.
      out_mzs[r * n + col] = static_cast<float>(sum != 0.0 ? weighted / sum : plain / count);
    }
  }
  XicsResult result;
  result.mzs = NDArray<float>(std::move(out_mzs), {static_cast<std::int64_t>(n_ranges),
                                                   static_cast<std::int64_t>(n)});
  result.ints = NDArray<float>(std::move(out_ints), {static_cast<std::int64_t>(n_ranges),
                                                     static_cast<std::int64_t>(n)});
  // Column c of the matrices belongs to spectrum start + c of this map.
  result.start = a;
  result.stop = b;
  return result;
}

// Searches in two steps: the nearest retention time picks one spectrum, then the nearest m/z is
// sought in that spectrum alone. A closer m/z in a neighbouring spectrum is therefore not
// considered.
ClosestResult SpectraMapMixin::generic_get_closest(std::span<const float> query_rts,
                                                   std::span<const float> query_mzs) const {
  if (query_rts.size() != query_mzs.size())
    throw ValueError("rts and mzs must have the same shape: " + shape_text(query_rts.size()) +
                     " != " + shape_text(query_mzs.size()));
  auto all_rts = rts();
  // Without spectra there is no index to return, so this throws even when the query lists are
  // empty.
  if (all_rts.empty())
    throw ValueError("Cannot find the closest points in a spectra map without spectra");
  ClosestResult out;
  out.rts.resize(query_rts.size());
  out.mzs.resize(query_rts.size());
  out.ints.resize(query_rts.size());
  const float* rb = all_rts.data();
  const float* re = rb + all_rts.size();
  for (std::size_t q = 0; q < query_rts.size(); ++q) {
    // lower_bound gives the first time not below the query, possibly one past the end, and needs
    // ascending times. For times 1, 2 and 4 and a query of 2.9 it gives p = 2, although the nearer
    // time sits at p - 1, hence the second call.
    auto p = static_cast<std::size_t>(std::lower_bound(rb, re, query_rts[q]) - rb);
    auto idx = get_closest_index(all_rts.span(), query_rts[q], p);
    out.rts[q] = all_rts[idx];
    auto s = get_spectrum(idx);
    if (s.is_empty()) {
      // The retention time found still stands; only the m/z and the intensity are NaN.
      out.mzs[q] = out.ints[q] = kNaN;
      continue;
    }
    const float* mb = s.mzs().data();
    const float* me = mb + s.length();
    // The same two-step lookup as for the times, which needs the m/z values of the spectrum in
    // ascending order.
    auto pm = static_cast<std::size_t>(std::lower_bound(mb, me, query_mzs[q]) - mb);
    auto k = get_closest_index(s.mzs().span(), query_mzs[q], pm);
    out.mzs[q] = s.mzs()[k];
    out.ints[q] = s.ints()[k];
  }
  return out;
}

// ---------------------------------------------------------------------------
// Flat layout

SpectraMap::SpectraMap(std::vector<Spectrum> spectra, std::optional<SharedArray<std::int32_t>> scan_ids,
                       std::optional<SharedArray<float>> rts, SelectedRange selected_range)
    : spectra_(std::move(spectra)), selected_range_(selected_range) {
  const std::size_t n = spectra_.size();
  if (rts) {
    // The size is compared first and ok is part of the loop condition, so the arrays are not
    // indexed when their lengths differ. Times are compared with is_close, while scan ids below
    // must match exactly and a spectrum without an id fails.
    bool ok = rts->size() == n;
    for (std::size_t i = 0; ok && i < n; ++i) ok = is_close((*rts)[i], spectra_[i].rt());
    if (!ok) throw ValueError("rt values must match the rt values in the spectra");
  }
  if (scan_ids) {
    bool ok = scan_ids->size() == n;
    for (std::size_t i = 0; ok && i < n; ++i)
      ok = spectra_[i].scan_id() && *spectra_[i].scan_id() == (*scan_ids)[i];
    if (!ok) throw ValueError("scan_ids must match the scan_ids in the spectra");
  }
  // Comparing each spectrum with the first is enough to show that they all agree, and it lets the
  // property accessors read the front spectrum only.
  if (n > 0) {
    const auto& f = spectra_.front();
    auto all = [&](auto same) {
      return std::all_of(spectra_.begin(), spectra_.end(), [&](const Spectrum& s) { return same(f, s); });
    };
    if (!all([](const Spectrum& a, const Spectrum& b) { return a.name() == b.name(); }))
      throw ValueError("All spectra must have the same name.");
    if (!all([](const Spectrum& a, const Spectrum& b) { return same_precursor(a.precursor(), b.precursor()); }))
      throw ValueError("All spectra must have the same precursor.");
    if (!all([](const Spectrum& a, const Spectrum& b) { return a.level() == b.level(); }))
      throw ValueError("All spectra must have the same level.");
    if (!all([](const Spectrum& a, const Spectrum& b) { return a.centroided() == b.centroided(); }))
      throw ValueError("All spectra must have the same centroided state.");
    if (!all([](const Spectrum& a, const Spectrum& b) { return a.nce() == b.nce(); }))
      throw ValueError("All spectra must have the same NCE.");
    if (!all([](const Spectrum& a, const Spectrum& b) { return a.precursor_index() == b.precursor_index(); }))
      throw ValueError("All spectra must have the same precursor_index.");
    if (!all([](const Spectrum& a, const Spectrum& b) { return a.scan_index() == b.scan_index(); }))
      throw ValueError("All spectra must have the same scan_index.");
  }
  if (rts) {
    rts_ = std::move(*rts);
  } else {
    std::vector<float> built(n);
    for (std::size_t i = 0; i < n; ++i) built[i] = static_cast<float>(spectra_[i].rt());
    rts_ = SharedArray<float>(std::move(built));
  }
  // Runs for given and for built times alike, because range searches over rts_ need ascending
  // order. Equal neighbours pass.
  if (!std::is_sorted(rts_.begin(), rts_.end())) throw ValueError("rt values must be sorted");
  if (scan_ids) {
    scan_ids_ = std::move(scan_ids);
  } else {
    // Ids are taken from the spectra on an all-or-none basis: 2 ids among 3 spectra throw, and
    // none at all leaves scan_ids_ unset, as does an empty map.
    std::size_t with_id = 0;
    for (const auto& s : spectra_) with_id += s.scan_id() ? 1 : 0;
    if (with_id != 0 && with_id != n) throw ValueError("All scan_id values must be None or integers");
    if (n > 0 && with_id == n) {
      std::vector<std::int32_t> ids(n);
      for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::int32_t>(*spectra_[i].scan_id());
      scan_ids_ = SharedArray<std::int32_t>(std::move(ids));
    }
  }
  if (scan_ids_ && scan_ids_->size() != rts_.size())
    throw ValueError("scan_ids must have the same shape as rts");
}

// The property accessors below go through here, so on an empty map they throw IndexError instead
// of reading a front element that does not exist.
const Spectrum& SpectraMap::first() const {
  if (spectra_.empty()) throw IndexError("The spectra map has no spectra");
  return spectra_.front();
}

std::optional<std::string> SpectraMap::name() const { return first().name(); }
std::optional<bool> SpectraMap::centroided() const { return first().centroided(); }
std::optional<double> SpectraMap::nce() const { return first().nce(); }
std::optional<Precursor> SpectraMap::precursor() const { return first().precursor(); }
std::optional<double> SpectraMap::lower_mz() const { return first().lower_mz(); }
std::optional<double> SpectraMap::upper_mz() const { return first().upper_mz(); }
std::optional<std::int64_t> SpectraMap::level() const { return first().level(); }
std::optional<std::int64_t> SpectraMap::precursor_index() const { return first().precursor_index(); }
std::optional<std::int64_t> SpectraMap::scan_index() const { return first().scan_index(); }

std::pair<double, double> SpectraMap::mz_range() const {
  // The flag, not the zeros in lo and hi, says whether a value has been seen; otherwise the
  // initial 0 would stay as the minimum for positive m/z.
  bool any = false;
  float lo = 0, hi = 0;
  for (const auto& s : spectra_) {
    // minmax_element returns the end iterator for an empty range, which must not be dereferenced.
    if (s.is_empty()) continue;
    auto [mn, mx] = std::minmax_element(s.mzs().begin(), s.mzs().end());
    if (!any || *mn < lo) lo = *mn;
    if (!any || *mx > hi) hi = *mx;
    any = true;
  }
  if (!any) throw ValueError("The spectra map has no peaks");
  return {lo, hi};
}

std::size_t SpectraMap::size() const {
  std::size_t total = rts_.size() * sizeof(float);
  for (const auto& s : spectra_) total += s.size();
  if (scan_ids_) total += scan_ids_->size() * sizeof(std::int32_t);
  return total;
}

Spectrum SpectraMap::get_spectrum(std::size_t index) const {
  if (index >= spectra_.size()) throw IndexError("Spectrum index out of range");
  return spectra_[index];
}

// Only the retention-time bounds decide how many spectra the result has. The m/z bounds cut peaks
// inside each spectrum and drop no spectrum from the window.
SpectraMap SpectraMap::sub_map(std::optional<double> rt_start, std::optional<double> rt_end,
                               std::optional<double> mz_start, std::optional<double> mz_end) const {
  auto [a, b] = search_range<float>(rts_.span(), rt_start, rt_end);
  b = std::max(a, b);
  std::vector<Spectrum> taken;
  taken.reserve(b - a);
  for (std::size_t i = a; i < b; ++i)
    taken.push_back((mz_start || mz_end) ? spectra_[i].select(mz_start, mz_end) : spectra_[i]);
  std::optional<SharedArray<std::int32_t>> ids;
  // Ids and times are cut with the same [a, b) as the spectra, which keeps the three parallel and
  // lets them pass the constructor's checks.
  if (scan_ids_) ids = scan_ids_->slice(a, b);
  return SpectraMap(std::move(taken), std::move(ids), rts_.slice(a, b),
                    update_selected_range(rt_start, rt_end, mz_start, mz_end));
}

SpectraMapPtr SpectraMap::get_sub_map(std::optional<double> rt_start, std::optional<double> rt_end,
                                      std::optional<double> mz_start,
                                      std::optional<double> mz_end) const {
  return std::make_shared<SpectraMap>(sub_map(rt_start, rt_end, mz_start, mz_end));
}

// The spectra are cloned and the arrays rebuilt from vectors, so the copy gets buffers of its own,
// unlike sub_map, which passes slices.
SpectraMap SpectraMap::copy() const {
  std::vector<Spectrum> copies;
  copies.reserve(spectra_.size());
  for (const auto& s : spectra_) copies.push_back(s.clone());
  std::optional<SharedArray<std::int32_t>> ids;
  if (scan_ids_) ids = SharedArray<std::int32_t>(scan_ids_->to_vector());
  return SpectraMap(std::move(copies), std::move(ids), SharedArray<float>(rts_.to_vector()),
                    selected_range_);
}

SpectraMapPtr SpectraMap::clone() const { return std::make_shared<SpectraMap>(copy()); }

OptionalParams optional_params_of(const SpectrumArrays& arrays) {
  OptionalParams out;
  out.scan_mz_ranges = arrays.scan_mz_ranges;
  // Base peaks need both arrays. They are interleaved into an n x 2 matrix of (m/z, intensity)
  // rows, so base_ints must have at least as many entries as base_mzs.
  if (arrays.base_mzs && arrays.base_ints) {
    const std::size_t n = arrays.base_mzs->size();
    std::vector<float> v(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      v[2 * i] = (*arrays.base_mzs)[i];
      v[2 * i + 1] = (*arrays.base_ints)[i];
    }
    out.base_peaks = NDArray<float>(std::move(v), {static_cast<std::int64_t>(n), 2});
  }
  out.tics = arrays.tics;
  out.cycle_indices = arrays.cycle_indices;
  out.window_indices = arrays.window_indices;
  return out;
}

// The first spectrum decides which arrays exist: an attribute it lacks stays unset even if later
// spectra have it. An empty map returns with no array set.
SpectrumArrays SpectraMap::spectrum_arrays() const {
  SpectrumArrays out;
  if (spectra_.empty()) return out;
  const auto& f = spectra_.front();
  const std::size_t n = spectra_.size();
  // Every spectrum of a map carries the same attributes; a spectrum that
  // lacks one the first has gets NaN (floats) or -1 (indices).
  auto floats = [&](auto get) {
    std::vector<float> v(n, kNaN);
    for (std::size_t i = 0; i < n; ++i)
      if (auto x = get(spectra_[i])) v[i] = static_cast<float>(*x);
    return SharedArray<float>(std::move(v));
  };
  auto indices = [&](auto get) {
    std::vector<std::int32_t> v(n, -1);
    for (std::size_t i = 0; i < n; ++i)
      if (auto x = get(spectra_[i])) v[i] = static_cast<std::int32_t>(*x);
    return SharedArray<std::int32_t>(std::move(v));
  };
  if (f.scan_mz_range()) {
    std::vector<float> v(2 * n, kNaN);
    for (std::size_t i = 0; i < n; ++i)
      if (auto r = spectra_[i].scan_mz_range()) {
        v[2 * i] = static_cast<float>(r->first);
        v[2 * i + 1] = static_cast<float>(r->second);
      }
    out.scan_mz_ranges = NDArray<float>(std::move(v), {static_cast<std::int64_t>(n), 2});
  }
  // The base m/z of the first spectrum governs both arrays, so they are either both present or
  // both absent, as optional_params_of expects.
  if (f.base_mz()) {
    out.base_mzs = floats([](const Spectrum& s) { return s.base_mz(); });
    out.base_ints = floats([](const Spectrum& s) { return s.base_int(); });
  }
  if (f.tic()) out.tics = floats([](const Spectrum& s) { return s.tic(); });
  if (f.cycle_index()) out.cycle_indices = indices([](const Spectrum& s) { return s.cycle_index(); });
  if (f.window_index()) out.window_indices = indices([](const Spectrum& s) { return s.window_index(); });
  return out;
}

OptionalParams SpectraMap::get_optional_params() const { return optional_params_of(spectrum_arrays()); }

SpectraMap SpectraMap::trim_zeros(double threshold) const {
  std::vector<Spectrum> trimmed;
  trimmed.reserve(spectra_.size());
  for (const auto& s : spectra_) trimmed.push_back(s.trim_zeros(threshold));
  // Trimming changes peaks but neither the number nor the order of the spectra, so the existing
  // ids, times and selected range still apply.
  return SpectraMap(std::move(trimmed), scan_ids_, rts_, selected_range_);
}

// Lists the peaks in spectrum order, entry k being row spectrum_index[k], column mz_index[k] and
// value ints[k]. Spectra with m/z {100, 200} and {100, 150} give the columns 100, 150, 200, the
// rows 0, 0, 1, 1 and the column indices 0, 2, 0, 1.
CooTriplet SpectraMap::to_coo_triplet() const {
  CooTriplet out;
  out.rts = rts_;
  std::size_t total = 0;
  for (const auto& s : spectra_) total += s.length();
  std::vector<float> all_mzs;
  all_mzs.reserve(total);
  out.spectrum_index.reserve(total);
  out.ints.reserve(total);
  for (std::size_t i = 0; i < spectra_.size(); ++i) {
    const auto& s = spectra_[i];
    all_mzs.insert(all_mzs.end(), s.mzs().begin(), s.mzs().end());
    out.ints.insert(out.ints.end(), s.ints().begin(), s.ints().end());
    out.spectrum_index.insert(out.spectrum_index.end(), s.length(), static_cast<std::int64_t>(i));
  }
  // Sorting works on a copy because the lookup below still needs all_mzs in peak order.
  out.unique_mzs = all_mzs;
  std::sort(out.unique_mzs.begin(), out.unique_mzs.end());
  // unique removes adjacent repeats only, so the sort must come first. Values are merged on exact
  // float equality, so nearly equal m/z values keep separate columns.
  out.unique_mzs.erase(std::unique(out.unique_mzs.begin(), out.unique_mzs.end()), out.unique_mzs.end());
  out.mz_index.resize(total);
  // Each m/z is present in the unique list, so lower_bound lands on its own column.
  for (std::size_t k = 0; k < total; ++k)
    out.mz_index[k] = std::lower_bound(out.unique_mzs.begin(), out.unique_mzs.end(), all_mzs[k]) -
                      out.unique_mzs.begin();
  return out;
}

}  // namespace karvost::vyx
