/*
 * Compares, cuts, copies and prints a spectrum, held as parallel m/z and intensity arrays with a
 * retention time and a set of attributes. The methods are const and hand back a Spectrum of their
 * own instead of changing the source. Index and m/z cuts and zero trimming pass their new arrays
 * through with_peaks, while the profile simulation goes through clone because it also changes the
 * centroided state. Both paths end in the constructor, which holds the one length check. The m/z
 * cut and the simulation read the first and last peak as lowest and highest, so they need
 * ascending m/z.
 */
#include "vyx/layouts/spectrum.h"

#include <cmath>
#include <vector>

namespace karvost::vyx {

bool Precursor::equal(const Precursor& other, const Tolerances& tol) const {
  if (!is_close(mz, other.mz, tol) || !is_close(lower_mz, other.lower_mz, tol) ||
      !is_close(upper_mz, other.upper_mz, tol))
    return false;
  // Mobility has to be set on both sides or on neither; a missing value never matches a present
  // one.
  if (mobility.has_value() != other.mobility.has_value()) return false;
  return !mobility || is_close(*mobility, *other.mobility, tol);
}

std::string Precursor::to_string() const {
  return format_repr("Precursor", {{"mz", repr_value(mz)},
                                   {"lower_mz", repr_value(lower_mz)},
                                   {"upper_mz", repr_value(upper_mz)},
                                   {"mobility", repr_value(mobility)}});
}

std::string repr_value(const Precursor& p) { return p.to_string(); }

Spectrum::Spectrum(SharedArray<float> mzs, SharedArray<float> ints, double rt, SpectrumAttrs attrs)
    : mzs_(std::move(mzs)), ints_(std::move(ints)), rt_(rt), attrs_(std::move(attrs)) {
  // The check reads the members because the parameters have already been moved from.
  if (mzs_.size() != ints_.size()) throw ValueError("mzs and ints must have the same shape");
}

bool Spectrum::equal(const Spectrum& other, const Tolerances& tol) const {
  // The length test comes first, so the element-wise comparison below gets spans of equal size.
  if (length() != other.length()) return false;
  if (!is_close(rt_, other.rt_, tol)) return false;
  // A level missing on either side counts as a match. The other attributes, such as name,
  // precursor and centroided state, play no part in equality.
  if (attrs_.level && other.attrs_.level && *attrs_.level != *other.attrs_.level) return false;
  return all_close(mzs_.span(), other.mzs_.span(), tol) &&
         all_close(ints_.span(), other.ints_.span(), tol);
}

// An array passed in replaces the stored one; one left out is copied element by element. Replacing
// only one of them requires the stored length, or the constructor throws. An absent centroided
// keeps the current state, so this call cannot unset it.
Spectrum Spectrum::clone(std::optional<SharedArray<float>> mzs, std::optional<SharedArray<float>> ints,
                         std::optional<bool> centroided) const {
  SpectrumAttrs attrs = attrs_;
  if (centroided) attrs.centroided = centroided;
  return Spectrum(mzs ? std::move(*mzs) : SharedArray<float>(mzs_.to_vector()),
                  ints ? std::move(*ints) : SharedArray<float>(ints_.to_vector()), rt_,
                  std::move(attrs));
}

// Attributes are carried over whole, so base_mz, base_int and tic keep the values of the source
// spectrum.
Spectrum Spectrum::with_peaks(SharedArray<float> mzs, SharedArray<float> ints) const {
  return Spectrum(std::move(mzs), std::move(ints), rt_, attrs_);
}

namespace {

// The peaks where `keep` is set, as new arrays; the same arrays when every
// peak is kept.
std::pair<SharedArray<float>, SharedArray<float>> masked(const SharedArray<float>& mzs,
                                                        const SharedArray<float>& ints,
                                                        const std::vector<bool>& keep) {
  std::vector<float> m, i;
  m.reserve(mzs.size());
  i.reserve(ints.size());
  for (std::size_t k = 0; k < mzs.size(); ++k)
    if (keep[k]) {
      m.push_back(mzs[k]);
      i.push_back(ints[k]);
    }
  return {SharedArray<float>(std::move(m)), SharedArray<float>(std::move(i))};
}

}  // namespace

Spectrum Spectrum::trim_zeros(double threshold) const {
  auto keep = threshold_mask(ints_.span(), threshold);
  auto [m, i] = masked(mzs_, ints_, keep);
  return with_peaks(std::move(m), std::move(i));
}

std::pair<float, float> Spectrum::peak(std::int64_t index) const {
  auto n = static_cast<std::int64_t>(length());
  // With 3 peaks, -1 becomes 2, while -4 becomes -1 and throws. An empty spectrum throws for every
  // index.
  if (index < 0) index += n;
  if (index < 0 || index >= n) throw IndexError("Peak index out of range");
  return {mzs_[static_cast<std::size_t>(index)], ints_[static_cast<std::size_t>(index)]};
}

Spectrum Spectrum::slice(const Slice& s) const {
  auto idx = s.indices(length());
  if (s.step.value_or(1) == 1) {
    // Step 1 selects a contiguous run, so positions 1, 2, 3 become the half-open range [1, 4). The
    // empty case is handled apart because front() and back() need an element.
    std::size_t b = idx.empty() ? 0 : idx.front();
    std::size_t e = idx.empty() ? 0 : idx.back() + 1;
    return with_peaks(mzs_.slice(b, e), ints_.slice(b, e));
  }
  std::vector<float> m, i;
  for (auto k : idx) {
    m.push_back(mzs_[k]);
    i.push_back(ints_[k]);
  }
  return with_peaks(SharedArray<float>(std::move(m)), SharedArray<float>(std::move(i)));
}

Spectrum Spectrum::select(std::optional<double> mz_start, std::optional<double> mz_end) const {
  if (is_empty()) return *this;
  // Bounds are narrowed to float, the type of the stored m/z, before comparing. When neither bound
  // cuts off a peak, the search is skipped.
  const bool start_passes = !mz_start || static_cast<float>(*mz_start) <= mzs_.front();
  const bool end_passes = !mz_end || static_cast<float>(*mz_end) >= mzs_.back();
  if (start_passes && end_passes) return *this;
  auto [a, b] = search_range<float>(mzs_.span(), mz_start, mz_end);
  // Crossed bounds can put the end before the start; raising it to the start yields an empty
  // slice.
  if (b < a) b = a;
  return with_peaks(mzs_.slice(a, b), ints_.slice(a, b));
}

Spectrum Spectrum::simulate_profile(double h_k, double alpha_k, double min_int,
                                    std::optional<double> min_mz,
                                    std::optional<double> max_mz) const {
  if (is_empty()) return *this;
  // An unset centroided state is refused just like false. Empty spectra have already returned
  // unchanged, whatever their state.
  if (attrs_.centroided != std::optional<bool>(true))
    throw ValueError("The spectrum is not centroided");
  const double first = mzs_.front(), last = mzs_.back();
  const double lo = min_mz ? *min_mz : first - 3.0 * get_mz_width(first, h_k);
  const double hi = max_mz ? *max_mz : last + 3.0 * get_mz_width(last, h_k);
  // Grid points are evenly spaced in d = 2 / sqrt(m/z), so their m/z spacing widens upwards. For a
  // positive alpha_k the step a is negative, which makes m/z ascend. With lo 400, hi 1600 and
  // alpha_k 160000, d starts at 0.1 and steps by -0.02; floor(2.5) + 1 gives 3 points, at m/z 400,
  // 625 and about 1111.
  const double beta = std::sqrt(4.0 / lo);
  const double a = -alpha_k / 8000000.0;
  const double count = std::floor((2.0 / std::sqrt(hi) - beta) / a) + 1.0;
  // A range with hi below lo gives a count of zero or less, which must not reach the unsigned
  // cast; the grid is then empty.
  const std::size_t n = count > 0 ? static_cast<std::size_t>(count) : 0;
  std::vector<double> grid(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double d = beta + a * static_cast<double>(k);
    grid[k] = 4.0 / (d * d);
  }
  std::vector<float> profile(n, 0.0f);
  // A gaussian term is exactly zero in double precision once its exponent
  // drops below about -745, so each peak only touches the grid points within
  // that reach; the sum is the same as over the whole grid.
  constexpr double kMaxExponent = 746.0;
  for (std::size_t p = 0; p < length(); ++p) {
    const double mz = mzs_[p];
    const double intensity = ints_[p];
    const double w = get_mz_width(mz, h_k);
    // This is about 38.6 widths on either side of the peak. The binary searches below depend on
    // the ascending grid.
    const double reach = w * std::sqrt(2.0 * kMaxExponent);
    auto b = std::lower_bound(grid.begin(), grid.end(), mz - reach);
    auto e = std::upper_bound(grid.begin(), grid.end(), mz + reach);
    for (auto it = b; it < e; ++it) {
      auto k = static_cast<std::size_t>(it - grid.begin());
      profile[k] = static_cast<float>(static_cast<double>(profile[k]) +
                                      intensity * gaussian(*it, 1.0, mz, w));
    }
  }
  // The cutoff applies to the summed signal, so overlapping peaks that are each below min_int can
  // still survive together.
  for (auto& v : profile)
    if (static_cast<double>(v) < min_int) v = 0.0f;
  auto keep = threshold_mask(profile, 0.0);
  std::vector<float> m, i;
  for (std::size_t k = 0; k < n; ++k)
    if (keep[k]) {
      m.push_back(static_cast<float>(grid[k]));
      i.push_back(profile[k]);
    }
  // Passing false marks the result as profile data, so simulating it again throws unless it is
  // empty.
  return clone(SharedArray<float>(std::move(m)), SharedArray<float>(std::move(i)), false);
}

// Prints the retention time and attributes only; the peak arrays are left out.
std::string Spectrum::to_string() const {
  const auto& a = attrs_;
  return format_repr("Spectrum", {{"rt", repr_value(rt_)},
                                  {"name", repr_value(a.name)},
                                  {"level", repr_value(a.level)},
                                  {"scan_id", repr_value(a.scan_id)},
                                  {"precursor", repr_value(a.precursor)},
                                  {"precursor_index", repr_value(a.precursor_index)},
                                  {"scan_index", repr_value(a.scan_index)},
                                  {"centroided", repr_value(a.centroided)},
                                  {"lower_mz", repr_value(a.lower_mz)},
                                  {"upper_mz", repr_value(a.upper_mz)},
                                  {"nce", repr_value(a.nce)},
                                  {"scan_mz_range", repr_value(a.scan_mz_range)},
                                  {"base_mz", repr_value(a.base_mz)},
                                  {"base_int", repr_value(a.base_int)},
                                  {"tic", repr_value(a.tic)},
                                  {"cycle_index", repr_value(a.cycle_index)},
                                  {"window_index", repr_value(a.window_index)},
                                  {"mobility", repr_value(a.mobility)}});
}

}  // namespace karvost::vyx
