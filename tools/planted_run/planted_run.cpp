/*
 * Simulates an acquisition in which known precursors elute, and writes it out with its truth.
 * Library rows come from library_precursors_from_table; make_planted_run turns a drawn share of
 * them, the measured analytes and random interferers into a common list of eluting peaks, then
 * renders that list scan by scan into one peak map for MS1 and one for each window. The resulting
 * PlantedRun holds the maps and the truth together, and the writers only read it.
 * for_each_planted_spectrum cuts the maps back into scans for both the mzML and the raw writer.
 * Randomness comes from separate streams derived from spec.seed, so the order of draws within a
 * stream is part of the result.
 */
#include "planted_run/planted_run.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <numbers>
#include <numeric>
#include <stdexcept>
#include <tuple>

#include <fmt/format.h>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "foundation/random.h"
#include "run_writers/thermo_fixture.h"

namespace karvost::testing {

namespace {

using foundation::Column;
using foundation::DType;
using foundation::Table;

// Returns a reference into the table, which must outlive its use.
const Column& need(const Table& t, std::string_view name) {
  if (!t.has_column(name)) throw ValueError(fmt::format("candidate rows lack the column '{}'", name));
  return t.column(name);
}

// One value of an integer, boolean or floating column as a double.
double number_at(const Column& c, std::size_t i) {
  switch (c.dtype()) {
    case DType::Bool: return c.values<std::uint8_t>()[i];
    case DType::Int32: return c.values<std::int32_t>()[i];
    case DType::Int64: return static_cast<double>(c.values<std::int64_t>()[i]);
    case DType::UInt32: return c.values<std::uint32_t>()[i];
    case DType::Float32: return c.values<float>()[i];
    case DType::Float64: return c.values<double>()[i];
    default: throw ValueError(fmt::format("column of type {} is not numeric", foundation::dtype_name(c.dtype())));
  }
}

// Int64 is read directly because a double holds integers exactly only up to 2^53, and a larger
// index would be changed on the way through number_at.
std::int64_t integer_at(const Column& c, std::size_t i) {
  if (c.dtype() == DType::Int64) return c.values<std::int64_t>()[i];
  return static_cast<std::int64_t>(number_at(c, i));
}

template <typename Out>
std::vector<Out> list_at(const Column& c, std::size_t i) {
  // Copies the row into an owning vector and converts each element to Out, so the result does not
  // depend on the table afterwards.
  auto copy = [](auto span) { return std::vector<Out>(span.begin(), span.end()); };
  switch (c.dtype()) {
    case DType::ListInt32: return copy(c.list<std::int32_t>().row(i));
    case DType::ListInt64: return copy(c.list<std::int64_t>().row(i));
    case DType::ListUInt32: return copy(c.list<std::uint32_t>().row(i));
    case DType::ListFloat32: return copy(c.list<float>().row(i));
    case DType::ListFloat64: return copy(c.list<double>().row(i));
    default: throw ValueError(fmt::format("column of type {} is not a numeric list", foundation::dtype_name(c.dtype())));
  }
}

struct Peak {
  float mz;
  float intensity;
};

// A planted precursor as the spectrum loop needs it.
struct Eluting {
  std::size_t truth = 0;     // index into PlantedRun::truth (interferers: none)
  // Index of the window, not of the map: window w is drawn in map w + 1, as map 0 is MS1.
  std::int64_t window = -1;  // the MS2 window that shows its fragments
  float apex = 0.0f;
  float sigma = 0.0f;        // leading half of the peak
  float sigma_tail = 0.0f;   // trailing half
  float height = 0.0f;
  // The m/z and intensity lists run in parallel: the renderer reads both at the same index, so
  // entries must be added in pairs.
  std::vector<double> isotope_mzs;  // with offset, inside the MS1 scan range
  std::vector<float> isotope_ints;  // absolute at the apex
  std::vector<double> fragment_mzs;  // with offset, inside the MS2 scan range
  std::vector<float> fragment_ints;  // absolute at the apex
};

}  // namespace

// Looks up the required columns first, so a missing one fails before any row is read. Output index
// i is table row i, decoys included, and make_planted_run stores that index in
// PlantedPrecursor::row.
std::vector<LibraryPrecursor> library_precursors_from_table(const Table& t) {
  const Column& cand = need(t, "candidate_index");
  const Column& orig = need(t, "original_index");
  const Column& decoy = need(t, "decoy");
  const Column& seq = need(t, "modified_sequence");
  const Column& charge = need(t, "precursor_charge");
  const Column& mz = need(t, "precursor_mz");
  const Column& irt = need(t, "irt");
  const Column& iso_ints = need(t, "isotope_ints");
  const Column& frag_ids = need(t, "fragment_ids");
  const Column& frag_mzs = need(t, "fragment_mzs");
  const Column& frag_ints = need(t, "fragment_ints");
  // Optional: without it the isotope m/z lists stay empty and make_planted_run spaces the isotopes
  // from the precursor m/z and charge.
  const Column* iso_mzs = t.has_column("isotope_mzs") ? &t.column("isotope_mzs") : nullptr;
  const auto& seqs = seq.values<std::string>();

  std::vector<LibraryPrecursor> out(t.num_rows());
  for (std::size_t i = 0; i < t.num_rows(); ++i) {
    LibraryPrecursor& p = out[i];
    p.candidate_index = integer_at(cand, i);
    p.original_index = integer_at(orig, i);
    p.decoy = number_at(decoy, i) != 0.0;
    p.modified_sequence = seqs[i];
    p.charge = static_cast<int>(integer_at(charge, i));
    p.precursor_mz = number_at(mz, i);
    p.irt = number_at(irt, i);
    if (iso_mzs) p.isotope_mzs = list_at<double>(*iso_mzs, i);
    p.isotope_intensities = list_at<double>(iso_ints, i);
    p.fragment_ids = list_at<std::uint32_t>(frag_ids, i);
    p.fragment_mzs = list_at<double>(frag_mzs, i);
    p.fragment_intensities = list_at<double>(frag_ints, i);
    // Later code picks indices from one fragment list and uses them in the other two, so unequal
    // lengths would read out of bounds.
    if (p.fragment_ids.size() != p.fragment_mzs.size() || p.fragment_mzs.size() != p.fragment_intensities.size())
      throw ValueError(fmt::format("candidate {} has fragment lists of different lengths", p.candidate_index));
  }
  return out;
}

// Replaces the realism settings of `base` and leaves its other fields alone. Set the cycles, cycle
// time and gradient margin before the call, because the retention time scatter is computed from
// them here and does not follow later changes.
PlantedRunSpec realistic_spec(PlantedRunSpec base) {
  PlantedRunSpec s = std::move(base);
  // A target above 0 makes make_planted_run search for the intensity error itself and ignore the
  // spec's fragment_log_sd.
  s.target_fragment_r = 0.7;
  s.fragment_dropout = 0.25;
  s.extra_fragments = 4;
  const float gradient = static_cast<float>(s.n_cycles) * s.cycle_time - 2.0f * s.gradient_margin;
  // 600 cycles of 2 s with margins of 60 s leave a gradient of 1080 s and so a scatter of 16.2 s.
  // The floor at 0 keeps margins longer than the run from giving a negative spread.
  s.rt_scatter = 0.015f * std::max(gradient, 0.0f);
  s.fwhm_log_sd = 0.3f;
  s.tailing = 0.6f;
  s.min_height = 1e3f;
  s.max_height = 3e6f;
  s.intensity_scatter = 0.15f;
  s.interferers_per_planted = 1.0;
  s.interferer_fragments = 10;
  s.noise_peaks = 60;
  s.noise_level = 400.0f;
  return s;
}

namespace {

// The correlation of two lists of equal length. Fewer than two values count as perfect agreement
// (1); a list without any spread gives 0 instead of a division by zero.
double pearson(const std::vector<double>& a, const std::vector<double>& b) {
  const auto n = static_cast<double>(a.size());
  if (a.size() < 2) return 1.0;
  const double ma = std::accumulate(a.begin(), a.end(), 0.0) / n;
  const double mb = std::accumulate(b.begin(), b.end(), 0.0) / n;
  double sab = 0.0, saa = 0.0, sbb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    sab += (a[i] - ma) * (b[i] - mb);
    saa += (a[i] - ma) * (a[i] - ma);
    sbb += (b[i] - mb) * (b[i] - mb);
  }
  return saa > 0.0 && sbb > 0.0 ? sab / std::sqrt(saa * sbb) : 0.0;
}

// The fragments of a precursor to plant: the max_fragments strongest (0:
// all) of at least min_fragment_intensity of the strongest whose m/z with
// the MS2 offset lies in the scan range, in m/z order; and the intensity of
// the strongest.
std::pair<std::vector<std::size_t>, double> chosen_fragments(const LibraryPrecursor& r, const PlantedRunSpec& spec) {
  const double ms2_scale = 1.0 + spec.ms2_offset_ppm * 1e-6;
  // The strongest of all the library fragments, even if that one lies outside the scan range.
  // Intensities divided by it may therefore peak below 1 among the fragments kept.
  const double top = r.fragment_intensities.empty()
                         ? 0.0
                         : *std::max_element(r.fragment_intensities.begin(), r.fragment_intensities.end());
  std::vector<std::size_t> order(r.fragment_mzs.size());
  std::iota(order.begin(), order.end(), 0);
  // Ties keep the library's order, so the choice among equal fragments is reproducible.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return r.fragment_intensities[a] > r.fragment_intensities[b]; });
  std::vector<std::size_t> kept;
  for (std::size_t k : order) {
    // The limit counts fragments kept, not fragments looked at: one outside the scan range uses up
    // no place, and the next weaker one can take it.
    if (spec.max_fragments > 0 && kept.size() >= spec.max_fragments) break;
    if (!(top > 0.0) || r.fragment_intensities[k] < spec.min_fragment_intensity * top) continue;
    const double obs = r.fragment_mzs[k] * ms2_scale;
    if (obs < spec.ms2_scan_lower || obs > spec.ms2_scan_upper) continue;
    kept.push_back(k);
  }
  // Back to m/z order from intensity order; the draws in make_planted_run are made in this order
  // too.
  std::sort(kept.begin(), kept.end(), [&](std::size_t a, std::size_t b) { return r.fragment_mzs[a] < r.fragment_mzs[b]; });
  return {kept, top};
}

// Apex intensities drawn around the predicted ones (relative, max 1): each
// times exp(log_sd z[i]), missing where u[i] < dropout, at least the two
// most intense predicted ones kept; rescaled to a maximum of 1.
std::vector<double> observed_intensities(const std::vector<double>& predicted, double log_sd, double dropout,
                                         const std::vector<double>& z, const std::vector<double>& u) {
  // `predicted` must not be empty, as the maximum below is dereferenced; both callers see to that.
  // z and u need one value for each fragment, and taking them as arguments lets tuned_log_sd
  // repeat one set of draws at different errors.
  std::vector<double> observed(predicted.size());
  std::vector<bool> missing(predicted.size(), false);
  std::size_t n_present = 0;
  for (std::size_t i = 0; i < predicted.size(); ++i) {
    observed[i] = predicted[i] * std::exp(log_sd * z[i]);
    missing[i] = u[i] < dropout;
    n_present += missing[i] ? 0 : 1;
  }
  std::vector<std::size_t> by_prediction(predicted.size());
  std::iota(by_prediction.begin(), by_prediction.end(), 0);
  std::stable_sort(by_prediction.begin(), by_prediction.end(),
                   [&](std::size_t a, std::size_t b) { return predicted[a] > predicted[b]; });
  // Brings missing fragments back from the strongest prediction down until two are present. If
  // four fragments were all dropped, the two with the highest predictions return, each with its
  // drawn intensity rather than the predicted one.
  for (std::size_t i : by_prediction) {
    if (n_present >= std::min<std::size_t>(2, predicted.size())) break;
    if (missing[i]) {
      missing[i] = false;
      ++n_present;
    }
  }
  for (std::size_t i = 0; i < predicted.size(); ++i)
    if (missing[i]) observed[i] = 0.0;
  // Rescaling after the dropout makes the strongest surviving fragment 1, so a precursor's height
  // is the apex intensity of its strongest library fragment.
  const double strongest = *std::max_element(observed.begin(), observed.end());
  if (strongest > 0.0)
    for (double& v : observed) v /= strongest;
  return observed;
}

// The log-normal error whose draws give the target median correlation over
// the planted precursors' predicted intensities: bisection over [0, 3] on
// one fixed set of draws (common to every candidate, so the median falls
// steadily as the error grows). 0 when even no error leaves the median
// below the target (the missing fragments alone decorrelate that much).
double tuned_log_sd(const std::vector<std::vector<double>>& predicted, const PlantedRunSpec& spec) {
  // A generator of its own, so the search takes no draws from the streams that place and shape the
  // peaks.
  foundation::Rng draw(spec.seed ^ 0x7f4a7c159e3779b9ULL);
  std::vector<std::vector<double>> z(predicted.size()), u(predicted.size());
  for (std::size_t t = 0; t < predicted.size(); ++t)
    for (std::size_t i = 0; i < predicted[t].size(); ++i) {
      z[t].push_back(draw.normal());
      u[t].push_back(draw.uniform());
    }
  // Lists with fewer than two fragments are left out, since their correlation would be 1 whatever
  // the error. For an even number of lists this takes the upper of the two middle values.
  auto median_r = [&](double log_sd) {
    std::vector<double> r;
    for (std::size_t t = 0; t < predicted.size(); ++t)
      if (predicted[t].size() >= 2)
        r.push_back(pearson(predicted[t], observed_intensities(predicted[t], log_sd, spec.fragment_dropout, z[t], u[t])));
    if (r.empty()) return 1.0;
    std::nth_element(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(r.size() / 2), r.end());
    return r[r.size() / 2];
  };
  if (median_r(0.0) <= spec.target_fragment_r) return 0.0;
  double lo = 0.0, hi = 3.0;
  // Thirty halvings narrow the interval of 3 to about 3e-9. The first trial is 1.5: a median still
  // above the target means the error must grow, so the lower end moves up to 1.5.
  for (int i = 0; i < 30; ++i) {
    const double mid = 0.5 * (lo + hi);
    (median_r(mid) > spec.target_fragment_r ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

}  // namespace

// The achieved counterpart of target_fragment_r, over planted precursors alone; 0 when none is
// planted. With an even count it is the upper middle value: 0.6 and 0.8 give 0.8.
double PlantedRun::median_fragment_r() const {
  std::vector<float> r;
  for (const auto& p : truth)
    if (p.planted) r.push_back(p.fragment_r);
  if (r.empty()) return 0.0;
  std::nth_element(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(r.size() / 2), r.end());
  return r[r.size() / 2];
}

// Bends the gradient while keeping its ends: 0 maps to 0, and 1 to 0.85 + 0.075 * 2 = 1. Both
// terms rise over [0, 1], so the elution order follows the iRT order; 0.5 lands at about 0.397.
double default_rt_warp(double u) {
  return 0.85 * std::pow(u, 1.4) + 0.075 * (1.0 - std::cos(std::numbers::pi * u));
}

// Reads spec and irt_range, so both must be set before the first call. An iRT outside the range
// goes to the nearer end of the gradient. With the default warp, 600 cycles of 2 s and margins of
// 60 s, the middle of the range elutes at 60 + 0.397 * 1080, about 489 s.
double PlantedRun::rt_of_irt(double irt) const {
  const double span = irt_range.second - irt_range.first;
  // A range of zero width, such as that of a single precursor, puts everything at the middle
  // instead of dividing by zero.
  double u = span > 0.0 ? (irt - irt_range.first) / span : 0.5;
  u = std::clamp(u, 0.0, 1.0);
  const double g = spec.rt_warp ? spec.rt_warp(u) : default_rt_warp(u);
  const double start = spec.gradient_margin;
  const double end = static_cast<double>(spec.n_cycles) * spec.cycle_time - spec.gradient_margin;
  return start + g * (end - start);
}

std::size_t PlantedRun::n_planted() const {
  return static_cast<std::size_t>(
      std::count_if(truth.begin(), truth.end(), [](const PlantedPrecursor& p) { return p.planted; }));
}

// Works in stages that depend on each other: the spec is checked, the iRT range fixed, the truth
// listed, the planted share drawn, and the eluting peaks built, first for library rows, then
// measured analytes, then interferers. After that the scans are rendered. The truth has one entry
// for each target row, planted or not, and the measured list one for each analyte passed in.
PlantedRun make_planted_run(const std::vector<LibraryPrecursor>& rows, const PlantedRunSpec& spec,
                            const std::vector<MeasuredAnalyte>& measured) {
  if (spec.n_windows == 0 || spec.window_width <= 0.0) throw ValueError("a planted run needs at least one window");
  if (!(spec.cycle_time > 0.0f) || spec.n_cycles == 0) throw ValueError("a planted run needs cycles of positive length");
  if (!(spec.planted_fraction >= 0.0 && spec.planted_fraction <= 1.0))
    throw ValueError("planted_fraction must lie in [0, 1]");
  const float run_end = static_cast<float>(spec.n_cycles) * spec.cycle_time;
  // Margins that exactly meet are refused too: a run of 100 s cannot have margins of 50 s.
  if (2.0f * spec.gradient_margin >= run_end) throw ValueError("the gradient margins leave no gradient");

  PlantedRun planted;
  planted.spec = spec;
  SyntheticRun& run = planted.run;
  run.spec.n_cycles = spec.n_cycles;
  run.spec.n_windows = spec.n_windows;
  run.spec.first_window_mz = spec.first_window_mz;
  run.spec.window_width = spec.window_width;
  run.spec.cycle_time = spec.cycle_time;
  run.spec.with_ms1 = true;
  run.spec.fwhm_rt = spec.fwhm_rt;
  run.spec.min_height = spec.min_height;
  run.spec.max_height = spec.max_height;
  run.spec.noise_peaks = spec.noise_peaks;
  run.spec.noise_level = spec.noise_level;
  run.spec.mass_error_ppm = static_cast<float>(spec.mass_error_ppm);
  run.spec.edge_margin = spec.gradient_margin;
  run.spec.seed = spec.seed;

  // The iRT range that the warp normalises.
  if (spec.irt_range) {
    planted.irt_range = *spec.irt_range;
  } else {
    // Decoy rows count towards the range as well, although they get no truth entry.
    double lo = INFINITY, hi = -INFINITY;
    for (const auto& r : rows) {
      lo = std::min(lo, r.irt);
      hi = std::max(hi, r.irt);
    }
    for (const auto& a : measured) {
      lo = std::min(lo, a.irt);
      hi = std::max(hi, a.irt);
    }
    // Without any input the bounds would still be the infinities, so an ordinary range stands in.
    planted.irt_range = rows.empty() && measured.empty() ? std::pair{0.0, 1.0} : std::pair{lo, hi};
  }
  // Written as a negated comparison so that a NaN bound is refused as well.
  if (!(planted.irt_range.second >= planted.irt_range.first))
    throw ValueError("the iRT range must not be reversed");

  if (!(spec.fragment_dropout >= 0.0 && spec.fragment_dropout < 1.0))
    throw ValueError("fragment_dropout must lie in [0, 1)");
  if (!(spec.target_fragment_r >= 0.0 && spec.target_fragment_r < 1.0))
    throw ValueError("target_fragment_r must lie in [0, 1)");
  if (spec.fragment_log_sd < 0.0 || spec.fwhm_log_sd < 0.0f || spec.tailing < 0.0f ||
      spec.interferers_per_planted < 0.0)
    throw ValueError("the spreads of a planted run must not be negative");
  // This stream makes the planted selection, the library precursors' apex times and heights, and
  // later the noise and the jitter of each peak. Widths, fragment errors and interferers use the
  // next stream, so turning them on leaves the selection, apex times and heights alone.
  foundation::Rng rng(spec.seed);
  // The realism draws, from a stream of their own.
  foundation::Rng real(spec.seed ^ 0x9e3779b97f4a7c15ULL);
  // The windows cover a half-open range: ten of width 25 from 400 take 400 up to, but not
  // including, 650.
  const double lo_mz = spec.first_window_mz;
  const double hi_mz = spec.first_window_mz + spec.window_width * static_cast<double>(spec.n_windows);

  // The targets, and the ones inside the windows among them.
  std::vector<std::size_t> eligible;
  // Targets outside the windows still get a truth entry with an expected time, but cannot be
  // planted.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (r.decoy) continue;
    PlantedPrecursor p;
    p.row = i;
    p.candidate_index = r.candidate_index;
    p.original_index = r.original_index;
    p.modified_sequence = r.modified_sequence;
    p.charge = r.charge;
    p.precursor_mz = r.precursor_mz;
    p.irt = r.irt;
    p.in_windows = r.precursor_mz >= lo_mz && r.precursor_mz < hi_mz;
    p.entrapment = spec.entrapment && spec.entrapment(r);
    // Entrapment precursors are barred whatever spec.plantable says, so a hit on one is known to
    // be false.
    const bool plantable = !p.entrapment && (!spec.plantable || spec.plantable(r));
    if (p.in_windows) {
      // m/z 612.5 with windows of 25 from 400 gives 8.5, hence window 8. The upper bound catches a
      // value just below the last edge that rounding would push into a window beyond the last.
      p.window = std::min<std::int64_t>(static_cast<std::int64_t>((r.precursor_mz - lo_mz) / spec.window_width),
                                        static_cast<std::int64_t>(spec.n_windows) - 1);
      // The size before the push_back below is the index this precursor is about to get in the
      // truth.
      if (plantable) eligible.push_back(planted.truth.size());
    }
    p.rt = static_cast<float>(planted.rt_of_irt(r.irt));
    planted.truth.push_back(std::move(p));
  }

  // Draw the planted share: a seeded permutation, the first ones planted.
  const auto n_plant = static_cast<std::size_t>(std::llround(spec.planted_fraction * static_cast<double>(eligible.size())));
  rng.shuffle(eligible);
  eligible.resize(n_plant);
  // Restores the truth order after the shuffle, so that the peaks are built and their random
  // values drawn in row order.
  std::sort(eligible.begin(), eligible.end());

  // An offset of 5 ppm moves a peak at m/z 500 by 0.0025.
  const double ms1_scale = 1.0 + spec.ms1_offset_ppm * 1e-6;
  const double ms2_scale = 1.0 + spec.ms2_offset_ppm * 1e-6;
  // The full width at half maximum of a Gaussian is about 2.3548 sigma, so 7.06 s gives a sigma of
  // 3 s.
  const float sigma = spec.fwhm_rt / 2.3548f;
  // The leading and trailing widths of one peak.
  auto peak_sigmas = [&](foundation::Rng& draw) -> std::pair<float, float> {
    // The tail is at least as wide as the lead: tailing 0.6 draws a factor between 1 and 1.6. With
    // both spreads at 0 nothing is drawn and the peak is symmetric. The generator is a parameter
    // because measured analytes use another stream.
    float lead = sigma;
    if (spec.fwhm_log_sd > 0.0f) lead *= static_cast<float>(std::exp(spec.fwhm_log_sd * draw.normal()));
    float tail = lead;
    if (spec.tailing > 0.0f) tail *= 1.0f + spec.tailing * static_cast<float>(draw.uniform());
    return {lead, tail};
  };
  const bool realistic_fragments =
      spec.fragment_log_sd > 0.0 || spec.fragment_dropout > 0.0 || spec.target_fragment_r > 0.0;
  planted.fragment_log_sd = spec.fragment_log_sd;
  if (spec.target_fragment_r > 0.0) {
    std::vector<std::vector<double>> predicted;
    for (std::size_t t : eligible) {
      const LibraryPrecursor& r = rows[planted.truth[t].row];
      // The same selection and scaling as in the planting loop below; if the two differed, the
      // tuned error would no longer fit the fragments planted. A precursor with no usable fragment
      // adds an empty list, which the search skips.
      const auto [kept, top] = chosen_fragments(r, spec);
      predicted.emplace_back();
      for (std::size_t k : kept) predicted.back().push_back(r.fragment_intensities[k] / top);
    }
    planted.fragment_log_sd = tuned_log_sd(predicted, spec);
  }
  std::vector<Eluting> eluting;
  eluting.reserve(eligible.size());
  for (std::size_t t : eligible) {
    PlantedPrecursor& p = planted.truth[t];
    const LibraryPrecursor& r = rows[p.row];
    p.planted = true;
    // p.rt is the time the iRT predicts, apex_rt the one the peak really has; their difference is
    // the scatter an analysis has to cope with.
    p.apex_rt = std::clamp(p.rt + static_cast<float>(rng.normal(0.0, spec.rt_scatter)), 0.0f, run_end);
    // Uniform in the logarithm, so each tenfold range of intensity is equally likely. Both heights
    // have to be positive for the logarithm to exist.
    p.height = static_cast<float>(
        std::exp(rng.uniform(std::log(static_cast<double>(spec.min_height)), std::log(static_cast<double>(spec.max_height)))));
    const auto [lead, tail] = peak_sigmas(real);
    p.sigma_rt = lead;

    Eluting e;
    e.truth = t;
    e.window = p.window;
    e.apex = p.apex_rt;
    e.sigma = lead;
    e.sigma_tail = tail;
    e.height = p.height;
    for (std::size_t k = 0; k < r.isotope_intensities.size(); ++k) {
      // Isotopes the row gives no m/z for are spaced by the 13C to 12C mass difference over the
      // charge, about 0.50 at charge 2.
      const double mz = k < r.isotope_mzs.size()
                            ? r.isotope_mzs[k]
                            : r.precursor_mz + static_cast<double>(k) * foundation::DELTA_C12_C13 / r.charge;
      // The range check uses the shifted m/z, as that is where the peak would be seen.
      const double obs = mz * ms1_scale;
      if (obs < spec.ms1_scan_lower || obs > spec.ms1_scan_upper) continue;
      e.isotope_mzs.push_back(obs);
      e.isotope_ints.push_back(static_cast<float>(spec.ms1_factor * p.height * r.isotope_intensities[k]));
    }
    const auto [kept, top] = chosen_fragments(r, spec);

    SyntheticPeptide sp;
    sp.sequence = r.modified_sequence;
    sp.charge = r.charge;
    sp.precursor_mz = r.precursor_mz;
    sp.apex_rt = p.apex_rt;
    sp.sigma_rt = sigma;
    sp.height = p.height;
    sp.window = static_cast<std::size_t>(p.window);
    for (double v : r.isotope_intensities) sp.isotope_intensities.push_back(static_cast<float>(v));
    // The apex intensities relative to the strongest planted fragment: the
    // prediction, or, with realism, a draw around it with some fragments
    // missing (at least two are kept, the most intense predicted ones).
    std::vector<double> predicted, observed;
    for (std::size_t k : kept) predicted.push_back(r.fragment_intensities[k] / top);
    observed = predicted;
    if (realistic_fragments && !kept.empty()) {
      // One pair of draws for each kept fragment, dropped or not, so the number of draws does not
      // depend on the dropout rate.
      std::vector<double> z(kept.size()), u(kept.size());
      for (std::size_t i = 0; i < kept.size(); ++i) {
        z[i] = real.normal();
        u[i] = real.uniform();
      }
      observed = observed_intensities(predicted, planted.fragment_log_sd, spec.fragment_dropout, z, u);
    }
    // Dropped fragments enter as zeros, so dropout lowers this correlation along with the
    // intensity error.
    p.fragment_r = realistic_fragments ? static_cast<float>(pearson(predicted, observed)) : 1.0f;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (!(observed[i] > 0.0)) continue;
      const std::size_t k = kept[i];
      e.fragment_mzs.push_back(r.fragment_mzs[k] * ms2_scale);
      e.fragment_ints.push_back(static_cast<float>(p.height * observed[i]));
      // The peptide record keeps the library m/z without the MS2 offset, while the eluting peak
      // above has it applied.
      sp.fragment_mzs.push_back(static_cast<float>(r.fragment_mzs[k]));
      sp.fragment_intensities.push_back(static_cast<float>(observed[i]));
      sp.fragment_ids.push_back(static_cast<std::int32_t>(r.fragment_ids[k]));
    }
    // Counted before the extra fragments are appended, so it covers library fragments alone.
    p.n_fragments_planted = e.fragment_mzs.size();
    // Fragments the library does not predict, as strong as a middling one.
    if (spec.extra_fragments > 0 && !observed.empty()) {
      // Takes the median of the fragments still present, as the zeros of dropped ones would pull
      // it down. The cap at 1 below keeps an extra fragment from rising above the precursor's
      // height.
      std::vector<double> present;
      for (double v : observed)
        if (v > 0.0) present.push_back(v);
      std::nth_element(present.begin(), present.begin() + static_cast<std::ptrdiff_t>(present.size() / 2),
                       present.end());
      const double middling = present[present.size() / 2];
      for (std::size_t k = 0; k < spec.extra_fragments; ++k) {
        e.fragment_mzs.push_back(real.uniform(spec.ms2_scan_lower, spec.ms2_scan_upper));
        e.fragment_ints.push_back(static_cast<float>(p.height * std::min(1.0, middling * std::exp(0.5 * real.normal()))));
      }
    }
    run.peptides.push_back(std::move(sp));
    eluting.push_back(std::move(e));
  }

  // The measured analytes: their own peaks, placed like the rows, with
  // draws of their own.
  foundation::Rng given(spec.seed ^ 0x3c6ef372fe94f82bULL);
  // An analyte outside the windows is still recorded but gets no peaks, so planted.measured stays
  // parallel to the input. Because `given` is separate, adding analytes does not change which
  // library precursors are planted, nor their apex times and heights.
  for (const auto& a : measured) {
    PlantedAnalyte placed;
    placed.rt = static_cast<float>(planted.rt_of_irt(a.irt));
    placed.in_windows = a.precursor_mz >= lo_mz && a.precursor_mz < hi_mz;
    if (placed.in_windows) {
      placed.window = std::min<std::int64_t>(static_cast<std::int64_t>((a.precursor_mz - lo_mz) / spec.window_width),
                                             static_cast<std::int64_t>(spec.n_windows) - 1);
      placed.apex_rt = std::clamp(placed.rt + static_cast<float>(given.normal(0.0, spec.rt_scatter)), 0.0f, run_end);
      placed.height = static_cast<float>(std::exp(
          given.uniform(std::log(static_cast<double>(spec.min_height)), std::log(static_cast<double>(spec.max_height)))));
      Eluting e;
      e.truth = planted.truth.size();
      e.window = placed.window;
      e.apex = placed.apex_rt;
      std::tie(e.sigma, e.sigma_tail) = peak_sigmas(given);
      placed.sigma_rt = e.sigma;
      e.height = placed.height;
      for (std::size_t k = 0; k < a.isotope_mzs.size() && k < a.isotope_intensities.size(); ++k) {
        const double obs = a.isotope_mzs[k] * ms1_scale;
        if (obs < spec.ms1_scan_lower || obs > spec.ms1_scan_upper) continue;
        e.isotope_mzs.push_back(obs);
        e.isotope_ints.push_back(static_cast<float>(spec.ms1_factor * placed.height * a.isotope_intensities[k]));
      }
      // The strongest peak of the whole spectrum sets the scale, even if it falls outside the scan
      // range; the peaks that remain may then all stay below placed.height.
      double strongest = 0.0;
      for (double v : a.peak_intensities) strongest = std::max(strongest, v);
      for (std::size_t k = 0; k < a.peak_mzs.size() && k < a.peak_intensities.size(); ++k) {
        const double obs = a.peak_mzs[k] * ms2_scale;
        if (!(strongest > 0.0) || !(a.peak_intensities[k] > 0.0) || obs < spec.ms2_scan_lower ||
            obs > spec.ms2_scan_upper)
          continue;
        e.fragment_mzs.push_back(obs);
        e.fragment_ints.push_back(static_cast<float>(placed.height * a.peak_intensities[k] / strongest));
      }
      placed.n_peaks_planted = e.fragment_mzs.size();
      eluting.push_back(std::move(e));
    }
    planted.measured.push_back(placed);
  }

  // Analytes the library lacks: random precursor m/z inside the windows,
  // three isotopes, fragments at random m/z, anywhere on the gradient.
  planted.n_interferers = static_cast<std::size_t>(
      std::llround(spec.interferers_per_planted * static_cast<double>(eluting.size())));
  // The count was fixed beforehand from the library and measured peaks together, since this loop
  // appends to the same list. At 1.0 per planted, 100 precursors and 20 analytes bring 120
  // interferers.
  for (std::size_t i = 0; i < planted.n_interferers; ++i) {
    Eluting e;
    e.truth = planted.truth.size();
    const double mz = real.uniform(lo_mz, hi_mz);
    const int charge = real.uniform() < 0.6 ? 2 : 3;
    e.window = std::min<std::int64_t>(static_cast<std::int64_t>((mz - lo_mz) / spec.window_width),
                                      static_cast<std::int64_t>(spec.n_windows) - 1);
    e.apex = static_cast<float>(real.uniform(spec.gradient_margin, run_end - spec.gradient_margin));
    std::tie(e.sigma, e.sigma_tail) = peak_sigmas(real);
    e.height = static_cast<float>(std::exp(
        real.uniform(std::log(static_cast<double>(spec.min_height)), std::log(static_cast<double>(spec.max_height)))));
    constexpr float kIsotopes[] = {0.55f, 0.3f, 0.15f};
    for (int k = 0; k < 3; ++k) {
      const double iso = mz + k * foundation::DELTA_C12_C13 / charge;
      if (iso < spec.ms1_scan_lower || iso > spec.ms1_scan_upper) continue;
      e.isotope_mzs.push_back(iso);
      // Relative to the first isotope, which gets the full MS1 height; the second gets 0.3 / 0.55,
      // about 0.55 of it.
      e.isotope_ints.push_back(spec.ms1_factor * e.height * kIsotopes[k] / kIsotopes[0]);
    }
    for (std::size_t k = 0; k < spec.interferer_fragments; ++k) {
      e.fragment_mzs.push_back(real.uniform(spec.ms2_scan_lower, spec.ms2_scan_upper));
      // One fragment has the full height; the others fall between about 0.135 (exp(-2)) and 1 of
      // it.
      e.fragment_ints.push_back(static_cast<float>(e.height * (k == 0 ? 1.0 : std::exp(-2.0 * real.uniform()))));
    }
    eluting.push_back(std::move(e));
  }

  // Per map the eluting precursors it shows (MS1: all), by apex.
  const std::size_t n_maps = spec.n_windows + 1;
  // Holds indices into `eluting`, so no peak may be added or moved from here on. The order by apex
  // below is what the binary search in the scan loop relies on.
  std::vector<std::vector<std::size_t>> shown(n_maps);
  for (std::size_t j = 0; j < n_maps; ++j) {
    SyntheticMap m;
    m.level = j == 0 ? 1 : 2;
    m.name = j == 0 ? std::string("ms1") : "window " + std::to_string(j - 1);
    if (j > 0) {
      m.lower_mz = spec.first_window_mz + spec.window_width * static_cast<double>(j - 1);
      m.upper_mz = m.lower_mz + spec.window_width;
    }
    run.maps.push_back(std::move(m));
    for (std::size_t i = 0; i < eluting.size(); ++i)
      if (j == 0 || eluting[i].window == static_cast<std::int64_t>(j - 1)) shown[j].push_back(i);
    std::stable_sort(shown[j].begin(), shown[j].end(),
                     [&](std::size_t a, std::size_t b) { return eluting[a].apex < eluting[b].apex; });
  }

  // Four times the widest sigma of any peak, so the time range searched for a scan misses no peak
  // that still contributes there.
  float reach = 4.0f * sigma;
  for (const auto& e : eluting) reach = std::max(reach, 4.0f * std::max(e.sigma, e.sigma_tail));
  std::vector<Peak> peaks;
  for (std::size_t c = 0; c < spec.n_cycles; ++c) {
    for (std::size_t j = 0; j < n_maps; ++j) {
      SyntheticMap& m = run.maps[j];
      // The scans of a cycle are spread evenly over it: with 3 windows (4 maps) and a cycle of 2
      // s, map 2 of cycle 5 is taken at (5 + 0.5) * 2 = 11 s.
      const float rt = (static_cast<float>(c) + static_cast<float>(j) / static_cast<float>(n_maps)) * spec.cycle_time;
      const double scan_lo = j == 0 ? spec.ms1_scan_lower : spec.ms2_scan_lower;
      const double scan_hi = j == 0 ? spec.ms1_scan_upper : spec.ms2_scan_upper;
      peaks.clear();
      for (std::size_t k = 0; k < spec.noise_peaks; ++k) {
        const auto mz = static_cast<float>(rng.uniform(scan_lo, scan_hi));
        // Exponentially distributed with mean noise_level: a draw of 0.5 at level 400 gives about
        // 277, and now and then a noise peak is several times stronger.
        const auto in = static_cast<float>(-std::log(1.0 - rng.uniform()) * spec.noise_level);
        peaks.push_back({mz, in});
      }
      const auto& ids = shown[j];
      // Skips to the first peak whose apex is late enough; the loop then stops at the first one
      // that is too late.
      auto first = std::lower_bound(ids.begin(), ids.end(), rt - reach,
                                    [&](std::size_t i, float v) { return eluting[i].apex < v; });
      for (auto it = first; it != ids.end() && eluting[*it].apex <= rt + reach; ++it) {
        const Eluting& e = eluting[*it];
        // The distance from the apex in sigmas, using the leading width before it and the trailing
        // width after it. Both halves equal 1 at the apex, so the shape has no step there.
        const float d = (rt - e.apex) / (rt < e.apex ? e.sigma : e.sigma_tail);
        // The shared reach fits the widest peak; this cuts each one at its own width, e.g. 12 s
        // from the apex for a sigma of 3 s.
        if (std::abs(d) > 4.0f) continue;
        const float elution = std::exp(-0.5f * d * d);
        auto plant = [&](double mz, float intensity) {
          // Jitter and scatter are drawn anew for each peak in each scan, so a fragment's trace
          // wobbles in m/z and intensity from cycle to cycle.
          const double jitter = 1.0 + rng.normal(0.0, spec.mass_error_ppm) * 1e-6;
          const float scatter =
              std::max(0.2f, 1.0f + spec.intensity_scatter * static_cast<float>(rng.normal()));
          peaks.push_back({static_cast<float>(mz * jitter), intensity * elution * scatter});
        };
        if (j == 0) {
          for (std::size_t k = 0; k < e.isotope_mzs.size(); ++k) plant(e.isotope_mzs[k], e.isotope_ints[k]);
        } else {
          for (std::size_t k = 0; k < e.fragment_mzs.size(); ++k) plant(e.fragment_mzs[k], e.fragment_ints[k]);
        }
      }
      // Noise and planted peaks were appended in mixed order; each scan is stored by ascending
      // m/z.
      std::sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.mz < b.mz; });
      m.rts.push_back(rt);
      for (const auto& pk : peaks) {
        m.mzs.push_back(pk.mz);
        m.ints.push_back(pk.intensity);
      }
      // One past the scan's last peak, counted over the whole map: scans of 100 and then 120 peaks
      // store 100 and 220. for_each_planted_spectrum needs exactly one entry for each cycle, even
      // for an empty scan.
      m.last_indices.push_back(static_cast<std::int64_t>(m.mzs.size()));
    }
  }
  return planted;
}

MzmlWriterOptions planted_mzml_options() {
  MzmlWriterOptions o;
  o.zlib = true;
  // The peaks were made as floats, so 64-bit arrays would take more room without adding precision.
  o.mz_64bit = false;
  o.int_64bit = false;
  o.time_unit = "second";
  // Keep the file small: the array encodings once in parameter groups, and
  // none of the optional per-spectrum terms (the parser derives them).
  o.use_param_groups = true;
  o.write_scan_window = false;
  o.write_base_peak = false;
  o.write_tic = false;
  return o;
}

namespace {

// Every spectrum of the run in acquisition order (per cycle the MS1 scan,
// then the windows), as the mzML writer takes it.
void for_each_planted_spectrum(const PlantedRun& planted, const std::function<void(const MzmlFixtureSpectrum&)>& add) {
  const SyntheticRun& run = planted.run;
  const PlantedRunSpec& spec = planted.spec;
  const std::size_t n_maps = run.maps.size();
  // For each map, where its next scan begins. The maps take turns within a cycle, so each needs a
  // position of its own.
  std::vector<std::int64_t> start(n_maps, 0);
  // One object is refilled for each scan and passed by reference; a callback that wants to keep a
  // spectrum has to copy it.
  MzmlFixtureSpectrum s;
  for (std::size_t c = 0; c < spec.n_cycles; ++c) {
    for (std::size_t j = 0; j < n_maps; ++j) {
      const SyntheticMap& m = run.maps[j];
      s.level = m.level;
      s.rt_seconds = m.rts[c];
      s.filter.clear();
      s.precursors.clear();
      if (m.level == 1) {
        s.scan_lower = spec.ms1_scan_lower;
        s.scan_upper = spec.ms1_scan_upper;
      } else {
        s.scan_lower = spec.ms2_scan_lower;
        s.scan_upper = spec.ms2_scan_upper;
        // The isolation window is given as a centre and two offsets: a window from 400 to 425 has
        // its target at 412.5 and offsets of 12.5.
        const double half = 0.5 * (m.upper_mz - m.lower_mz);
        s.precursors.push_back({.target_mz = m.lower_mz + half, .lower_offset = half, .upper_offset = half,
                                .collision_energy = 27.0});
      }
      const auto end = m.last_indices[c];
      s.mzs.assign(m.mzs.begin() + start[j], m.mzs.begin() + end);
      s.ints.assign(m.ints.begin() + start[j], m.ints.begin() + end);
      start[j] = end;
      add(s);
    }
  }
}

}  // namespace

void write_planted_mzml(const std::filesystem::path& path, const PlantedRun& planted, MzmlWriterOptions options) {
  MzmlWriter writer(path, std::move(options));
  // Spectra go to the writer one at a time, and finish() must come after the last of them.
  for_each_planted_spectrum(planted, [&](const MzmlFixtureSpectrum& s) { writer.add(s); });
  writer.finish();
}

// Collects all scans in memory before writing, unlike the mzML path. thermo_scan_from_spectrum has
// to build its scan within the callback, since the spectrum is reused for the next one.
void write_planted_raw(const std::filesystem::path& path, const PlantedRun& planted, const std::string& model) {
  ThermoFixtureRun raw;
  raw.instrument.name = model;
  raw.instrument.model = model;
  for_each_planted_spectrum(planted, [&](const MzmlFixtureSpectrum& s) {
    raw.scans.push_back(thermo_scan_from_spectrum(s));
  });
  write_thermo_fixture(path, raw);
}

void write_truth_tsv(const std::filesystem::path& path, const PlantedRun& planted) {
  std::ofstream out(path, std::ios::binary);
  if (!out) throw OSError("cannot write " + path.string());
  // The header and the format string below list the same 15 columns and must change together.
  // read_entrapment_truth looks for modified_sequence, precursor_charge, in_windows, planted and
  // entrapment, so those names are fixed. Measured analytes and interferers are not written.
  out << "candidate_index\toriginal_index\tmodified_sequence\tprecursor_charge\tprecursor_mz\tirt\tin_windows\t"
         "planted\twindow\trt\tapex_rt\theight\tn_fragments_planted\tentrapment\tfragment_r\n";
  for (const auto& p : planted.truth) {
    out << fmt::format("{}\t{}\t{}\t{}\t{:.6f}\t{:.4f}\t{}\t{}\t{}\t{:.3f}\t{:.3f}\t{:.1f}\t{}\t{}\t{:.3f}\n",
                       p.candidate_index, p.original_index, p.modified_sequence, p.charge, p.precursor_mz, p.irt,
                       p.in_windows ? "true" : "false", p.planted ? "true" : "false", p.window, p.rt, p.apex_rt,
                       p.height, p.n_fragments_planted, p.entrapment ? "true" : "false", p.fragment_r);
  }
  // Output is buffered, so a full disk may show up only at this flush.
  if (!out.flush()) throw OSError("cannot write " + path.string());
}

}  // namespace karvost::testing
