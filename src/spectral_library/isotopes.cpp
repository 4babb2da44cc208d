/*
 * Turns modified peptide sequences into carbon-isotope envelopes, splits a precursor's isotopes
 * over its fragments, and converts between collision cross section and ion mobility. Sequences are
 * parsed into residue codes and modification ids, whose table entries are summed to masses and
 * carbon counts; a binomial over the carbons then gives the precursor pattern. For fragments,
 * prefix sums of the per-position carbons give each fragment's count, and hypergeometric weights
 * spread every precursor isotope over the fragment isotopes. The resulting matrix can then be
 * ranked down to its strongest well-separated peaks. Nothing is kept between calls, so the order
 * of calls matters only where one result feeds the next.
 */
#include "spectral_library/isotopes.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include <fmt/format.h>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "foundation/fragment_id.h"
#include "foundation/sequence.h"

namespace karvost::spectral_library {

namespace {

using foundation::AA_COMPOSITIONS;
using foundation::AA_MASSES;
using foundation::DELTA_C12_C13;
using foundation::MASS_H2O;
using foundation::MASS_PROTON;

// Checks the sign before the cast, since a negative id would turn into a huge unsigned value. The
// caller passes the size of the table it is about to read, so the mass table and the carbon table
// are each guarded by their own length.
std::size_t unimod_index(std::int32_t id, std::size_t table_size) {
  if (id < 0 || static_cast<std::size_t>(id) >= table_size)
    throw IndexError(fmt::format("UniMod accession {} is not in the modification table", id));
  return static_cast<std::size_t>(id);
}

std::size_t code_index(std::int32_t code) {
  if (code < 0 || static_cast<std::size_t>(code) >= foundation::N_RESIDUE_CODES)
    throw IndexError(fmt::format("Residue code {} out of range", code));
  return static_cast<std::size_t>(code);
}

// Neutral mass and carbon count of a parsed sequence.
void mass_and_carbons(const foundation::ParsedSequence& parsed, double& mass, std::int64_t& carbons) {
  const auto& masses = foundation::UNIMOD_MASSES;
  const auto& unimod_carbons = foundation::UNIMOD_CARBON_COUNTS;
  double residue_mass = 0.0;
  std::int64_t c = 0;
  for (std::int32_t code : parsed.codes) {
    const std::size_t k = code_index(code);
    residue_mass += AA_MASSES[k];
    // Column 0 of the composition table is the carbon count; position_carbon_counts reads the same
    // column.
    c += AA_COMPOSITIONS[k][0];
  }
  double mod_mass = 0.0;
  for (std::int32_t id : parsed.mod_ids) {
    mod_mass += masses[unimod_index(id, masses.size())];
    c += unimod_carbons[unimod_index(id, unimod_carbons.size())];
  }
  mass = residue_mass + mod_mass + MASS_H2O;
  carbons = c;
}

// log of the binomial coefficient n over k (0 <= k <= n), thread-safe.
double log_binomial(std::int64_t n, std::int64_t k) noexcept {
  int sign = 0;
  return lgamma_r(static_cast<double>(n) + 1.0, &sign) - lgamma_r(static_cast<double>(k) + 1.0, &sign) -
         lgamma_r(static_cast<double>(n - k) + 1.0, &sign);
}

// Fills one row of masses and intensities, which must have the same length. The distribution
// arrives relative to its first peak and is rescaled here to sum to 1 over the requested isotopes
// only, so the tail that is cut off is not accounted for. With empty spans every loop is skipped
// and nothing is divided.
void envelope_into(const foundation::ParsedSequence& parsed, std::span<double> masses, std::span<double> ints) {
  double mass = 0.0;
  std::int64_t carbons = 0;
  mass_and_carbons(parsed, mass, carbons);
  get_carbon_isotope_distribution(carbons, ints);
  double total = 0.0;
  for (double v : ints) total += v;
  for (double& v : ints) v /= total;
  for (std::size_t k = 0; k < masses.size(); ++k) masses[k] = mass + static_cast<double>(k) * DELTA_C12_C13;
}

// Sizes both flat columns up front and lets envelope_into write straight into the slice of row i.
// A negative isotope count is taken as 0 and gives empty columns, but the sequences are still
// parsed and can still throw.
template <typename Seq>
EnvelopeColumns envelopes(std::span<const Seq> sequences, int n_isotopes) {
  EnvelopeColumns out;
  out.n_isotopes = static_cast<std::size_t>(std::max(0, n_isotopes));
  out.masses.resize(sequences.size() * out.n_isotopes);
  out.intensities.resize(sequences.size() * out.n_isotopes);
  // One parse buffer serves all rows, so each parse has to replace what the previous sequence left
  // in it.
  foundation::ParsedSequence parsed;
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    foundation::parse_modified_sequence(std::string_view(sequences[i]), parsed);
    envelope_into(parsed, std::span<double>(out.masses).subspan(i * out.n_isotopes, out.n_isotopes),
                  std::span<double>(out.intensities).subspan(i * out.n_isotopes, out.n_isotopes));
  }
  return out;
}

void check_lengths(std::size_t a, std::size_t b, std::size_t c) {
  if (a != b || a != c)
    throw ValueError(fmt::format("Arrays of different lengths: {}, {} and {}", a, b, c));
}

}  // namespace

// Builds the binomial terms C(n, k) * p^k * q^(n - k) by updating three running factors instead of
// computing factorials, then divides by term 0. Later values can exceed 1: for 100 carbons the
// second is 100 * 0.0107 / 0.9893, about 1.08.
void get_carbon_isotope_distribution(std::int64_t n_carbons, std::span<double> out) noexcept {
  std::fill(out.begin(), out.end(), 0.0);
  const double p = C13_ABUNDANCE;
  const double q = 1.0 - p;
  double coef = 1.0;
  double p_pow = 1.0;
  double q_pow = std::pow(q, static_cast<double>(n_carbons));
  // A molecule with n carbons has n + 1 isotope states, 0 to n heavy atoms. With 2 carbons and 5
  // slots only the first 3 are computed and the rest keep the zeros from the fill.
  const std::int64_t n = std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), n_carbons + 1);
  for (std::int64_t k = 0; k < n; ++k) {
    out[static_cast<std::size_t>(k)] = coef * p_pow * q_pow;
    // Steps from C(n, k) to C(n, k + 1); for n = 4 the factors 4/1, 3/2, 2/3 and 1/4 give 1, 4, 6,
    // 4, 1.
    coef *= static_cast<double>(n_carbons - k) / static_cast<double>(k + 1);
    p_pow *= p;
    q_pow /= q;
  }
  // Copied before the loop because the loop overwrites out[0]; dividing by the element itself
  // would leave all later values unscaled.
  const double first = out.empty() ? 0.0 : out[0];
  for (double& v : out) v /= first;
}

std::vector<double> get_carbon_isotope_distribution(std::int64_t n_carbons, int n_isotopes) {
  std::vector<double> out(static_cast<std::size_t>(std::max(0, n_isotopes)));
  get_carbon_isotope_distribution(n_carbons, out);
  return out;
}

IsotopeDistribution get_precursor_isotope_distribution(std::string_view modified_sequence, int charge,
                                                       int n_isotopes) {
  const auto parsed = foundation::parse_modified_sequence(modified_sequence);
  const auto n = static_cast<std::size_t>(std::max(0, n_isotopes));
  IsotopeDistribution out;
  out.mzs.resize(n);
  out.intensities.resize(n);
  envelope_into(parsed, out.mzs, out.intensities);
  // Adding z protons and dividing by z equals M / z plus one proton, so a mass of 1000 at charge 2
  // lands near 501.007 and the isotope spacing is halved. Charge 0 or below leaves neutral masses.
  if (charge > 0)
    for (double& m : out.mzs) m = m / charge + MASS_PROTON;
  return out;
}

std::vector<std::int64_t> position_carbon_counts(std::string_view modified_sequence) {
  const auto parsed = foundation::parse_modified_sequence(modified_sequence);
  std::vector<std::int64_t> carbons(parsed.codes.size(), 0);
  for (std::size_t i = 0; i < parsed.codes.size(); ++i) carbons[i] = AA_COMPOSITIONS[code_index(parsed.codes[i])][0];
  const auto& unimod_carbons = foundation::UNIMOD_CARBON_COUNTS;
  for (std::size_t m = 0; m < parsed.mod_ids.size(); ++m) {
    const auto site = static_cast<std::size_t>(parsed.mod_sites[m]);
    // Sites outside the parsed positions are skipped, and their ids are not looked up.
    // mass_and_carbons, in contrast, adds modification carbons without looking at the site.
    if (site < carbons.size()) carbons[site] += unimod_carbons[unimod_index(parsed.mod_ids[m], unimod_carbons.size())];
  }
  return carbons;
}

double hypergeometric_pmf(std::int64_t j, std::int64_t M, std::int64_t n, std::int64_t N) noexcept {
  // Also 0 when more marked items are asked for than there are items, where
  // the binomial of the whole would be undefined.
  if (j < 0 || j > n || j > N || N - (M - n) > j || N > M || n > M) return 0.0;
  // Works in logs because the factorials themselves overflow a double from 171! on. For M = 10, n
  // = 4, N = 1, j = 1 the result is 4 * 1 / 10 = 0.4.
  const double log_p = log_binomial(n, j) + log_binomial(M - n, N - j) - log_binomial(M, N);
  // exp(-745) is about the smallest positive double, so anything below is treated as zero.
  if (log_p < -745.0) return 0.0;
  return std::exp(log_p);
}

// Treats the heavy atoms of precursor isotope k as k marked items among the precursor's carbons
// and the fragment as a draw of its own carbons. All length and range checks come before any
// allocation.
FragmentIsotopeInts get_effective_fragment_isotope_ints(std::span<const double> precursor_isotope_ints,
                                                        std::span<const std::int64_t> fragment_carbon_counts,
                                                        std::span<const float> fragment_ints,
                                                        std::int64_t precursor_carbons, int n_fragment_isotopes,
                                                        std::optional<std::span<const float>> quadrupole_transfer_ratios) {
  const std::size_t K = precursor_isotope_ints.size();
  if (quadrupole_transfer_ratios && quadrupole_transfer_ratios->size() != K)
    throw ValueError(fmt::format("quadrupole_transfer_ratios length must equal precursor_isotope_ints length: {} != {}",
                                 quadrupole_transfer_ratios->size(), K));
  // The empty test comes first because max_element of an empty range returns the end iterator,
  // which must not be dereferenced.
  if (!fragment_carbon_counts.empty() &&
      *std::max_element(fragment_carbon_counts.begin(), fragment_carbon_counts.end()) > precursor_carbons)
    throw ValueError("fragment carbon count exceeds precursor carbons");
  if (fragment_ints.size() != fragment_carbon_counts.size())
    throw ValueError(fmt::format("{} fragment intensities for {} fragment carbon counts", fragment_ints.size(),
                                 fragment_carbon_counts.size()));

  // Weight of each precursor isotope after isolation; without ratios every isotope passes in full,
  // and a ratio of 0 removes its contribution to all fragments.
  std::vector<double> w(K);
  for (std::size_t k = 0; k < K; ++k)
    w[k] = precursor_isotope_ints[k] * (quadrupole_transfer_ratios ? static_cast<double>((*quadrupole_transfer_ratios)[k]) : 1.0);

  FragmentIsotopeInts out;
  out.n_isotopes = static_cast<std::size_t>(std::max(0, n_fragment_isotopes));
  out.n_fragments = fragment_carbon_counts.size();
  out.values.assign(out.n_isotopes * out.n_fragments, 0.0);

  // The isotope pattern depends only on the carbon count: compute it once
  // per distinct count.
  std::vector<std::int64_t> distinct(fragment_carbon_counts.begin(), fragment_carbon_counts.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<double> patterns(distinct.size() * out.n_isotopes, 0.0);
  for (std::size_t d = 0; d < distinct.size(); ++d) {
    // With weights 1 and 0.5, 10 precursor carbons and 4 fragment carbons, peak 0 gets 1 + 0.5 *
    // 0.6 = 1.3 and peak 1 gets 0.5 * 0.4 = 0.2. Peaks with j >= K stay 0, as a fragment cannot
    // hold more heavy atoms than its precursor.
    for (std::size_t j = 0; j < out.n_isotopes; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < K; ++k)
        s += w[k] * hypergeometric_pmf(static_cast<std::int64_t>(j), precursor_carbons, distinct[d],
                                       static_cast<std::int64_t>(k));
      patterns[d * out.n_isotopes + j] = s;
    }
  }
  for (std::size_t f = 0; f < out.n_fragments; ++f) {
    // An exact match is certain, since the sorted list was built from these same counts.
    const auto d = static_cast<std::size_t>(
        std::lower_bound(distinct.begin(), distinct.end(), fragment_carbon_counts[f]) - distinct.begin());
    // Patterns are stored by carbon count and then isotope, the output by isotope and then
    // fragment, so the two index formulas differ on purpose.
    for (std::size_t j = 0; j < out.n_isotopes; ++j)
      out.values[j * out.n_fragments + f] = static_cast<double>(fragment_ints[f]) * patterns[d * out.n_isotopes + j];
  }
  return out;
}

// Derives the carbon count of each fragment from its id and the sequence, then hands over to
// get_effective_fragment_isotope_ints, which also checks the length of the transfer ratios.
FragmentIsotopes get_fragment_isotopes(std::span<const std::uint32_t> fragment_ids, std::span<const float> fragment_ints,
                                       std::string_view modified_sequence,
                                       std::optional<std::span<const float>> quadrupole_transfer_ratios,
                                       int n_precursor_isotopes, int n_fragment_isotopes) {
  if (fragment_ids.size() != fragment_ints.size())
    throw ValueError(fmt::format("{} fragment ids for {} fragment intensities", fragment_ids.size(), fragment_ints.size()));
  const std::vector<std::int64_t> carbons = position_carbon_counts(modified_sequence);
  // prefix[i] = carbons of positions 0 .. i-1.
  std::vector<std::int64_t> prefix(carbons.size() + 1, 0);
  // Writing from the second element keeps prefix[0] at 0, so carbons 0, 2, 3, 0 give 0, 0, 2, 5, 5
  // and the last entry is the precursor total.
  std::partial_sum(carbons.begin(), carbons.end(), prefix.begin() + 1);
  const std::int64_t precursor_carbons = prefix.back();
  const auto n_pos = static_cast<std::int64_t>(carbons.size());

  FragmentIsotopes out;
  out.precursor_isotope_ints = get_carbon_isotope_distribution(precursor_carbons, n_precursor_isotopes);

  std::vector<std::int64_t> fragment_carbons(fragment_ids.size());
  for (std::size_t f = 0; f < fragment_ids.size(); ++f) {
    const auto fields = foundation::parse_fragment_id(fragment_ids[f]);
    // The extra position is the terminus. Capping at the number of positions keeps both prefix
    // lookups in range, so an oversized fragment number simply gets all carbons.
    const auto positions = std::min<std::int64_t>(static_cast<std::int64_t>(fields.number) + 1, n_pos);
    // With the prefix 0, 0, 2, 5, 5 and number 1, two positions are taken: type 0 gets prefix[2] =
    // 2, another type gets 5 - prefix[2] = 3.
    fragment_carbons[f] = fields.type == 0 ? prefix[static_cast<std::size_t>(positions)]
                                           : precursor_carbons - prefix[static_cast<std::size_t>(n_pos - positions)];
  }
  out.fragment_isotope_ints =
      get_effective_fragment_isotope_ints(out.precursor_isotope_ints, fragment_carbons, fragment_ints, precursor_carbons,
                                          n_fragment_isotopes, quadrupole_transfer_ratios);
  return out;
}

// Greedy choice: walks all peaks from strongest to weakest and keeps a peak unless a stronger one
// already covers its m/z. Fewer than k peaks come back when the positive, well-separated ones run
// out.
TopFragmentIsotopes get_top_k_fragment_isotopes(const FragmentIsotopeInts& ints, std::span<const float> fragment_mzs,
                                                std::size_t k, double ppm) {
  if (fragment_mzs.size() != ints.n_fragments)
    throw ValueError(fmt::format("{} fragment m/z values for {} fragments", fragment_mzs.size(), ints.n_fragments));
  const std::size_t n_peaks = ints.n_isotopes * ints.n_fragments;
  std::vector<std::size_t> order(n_peaks);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The stable sort settles equal intensities by flat index, so the lower isotope wins, then the
  // lower fragment, and the result is reproducible.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return ints.values[a] > ints.values[b]; });

  TopFragmentIsotopes out;
  out.fragment_indices.reserve(k);
  out.isotope_indices.reserve(k);
  out.intensities.reserve(k);
  out.mzs.reserve(k);
  const double tolerance = ppm * 1e-6;
  for (std::size_t idx : order) {
    if (out.mzs.size() >= k) break;
    const double intensity = ints.values[idx];
    if (!(intensity > 0.0)) continue;
    // Undoes the flat index isotope * n_fragments + fragment: with 3 fragments, index 7 is isotope
    // 2 of fragment 1.
    const std::size_t iso = idx / ints.n_fragments;
    const std::size_t frag = idx % ints.n_fragments;
    const double mz = static_cast<double>(fragment_mzs[frag]) + static_cast<double>(iso) * DELTA_C12_C13;
    bool close = false;
    // Chosen peaks are ordered by intensity, not m/z, so each one has to be compared. At 20 ppm a
    // chosen peak at 500 blocks others less than 0.01 away.
    for (double selected : out.mzs)
      if (std::abs(mz - selected) < tolerance * selected) {
        close = true;
        break;
      }
    if (close) continue;
    out.fragment_indices.push_back(static_cast<std::int32_t>(frag));
    out.isotope_indices.push_back(static_cast<std::int32_t>(iso));
    out.intensities.push_back(intensity);
    out.mzs.push_back(mz);
  }
  // The first peak kept is the strongest, so it serves as the scale; its value is copied because
  // the loop overwrites it.
  if (!out.intensities.empty() && out.intensities[0] > 0.0) {
    const double top = out.intensities[0];
    for (double& v : out.intensities) v /= top;
  }
  return out;
}

// Both bounds are inclusive. The result can serve as the transfer ratios of the fragment functions
// if it has one entry per precursor isotope.
std::vector<float> get_quadrupole_transfer_ratios(std::span<const double> isotope_mzs, double lower_bound,
                                                  double upper_bound) {
  std::vector<float> out(isotope_mzs.size());
  for (std::size_t i = 0; i < isotope_mzs.size(); ++i)
    out[i] = (isotope_mzs[i] >= lower_bound && isotope_mzs[i] <= upper_bound) ? 1.0f : 0.0f;
  return out;
}

// The charge is a divisor and must not be 0. For a cross section of 400, charge 2 and m/z 500, the
// reduced mass is about 27.24 and the mobility about 0.985.
double ccs_to_mobility_bruker(double ccs, double charge, double precursor_mz) noexcept {
  return ccs * std::sqrt(im_reduced_mass(precursor_mz, charge)) / charge / CCS_IM_COEF;
}

// Algebraic inverse of ccs_to_mobility_bruker; the two undo each other only with the same charge
// and m/z, and both must share the coefficient and the reduced mass.
double mobility_to_ccs_bruker(double mobility, double charge, double precursor_mz) noexcept {
  return mobility * charge * CCS_IM_COEF / std::sqrt(im_reduced_mass(precursor_mz, charge));
}

std::vector<double> ccs_to_mobility_bruker(std::span<const double> ccs, std::span<const std::int32_t> charges,
                                           std::span<const double> precursor_mzs) {
  // Checked before the loop, since one index reads all three spans.
  check_lengths(ccs.size(), charges.size(), precursor_mzs.size());
  std::vector<double> out(ccs.size());
  for (std::size_t i = 0; i < ccs.size(); ++i) out[i] = ccs_to_mobility_bruker(ccs[i], charges[i], precursor_mzs[i]);
  return out;
}

// Widens each value to double before converting, so float input needs no temporary double array.
std::vector<double> ccs_to_mobility_bruker(std::span<const float> ccs, std::span<const std::int32_t> charges,
                                           std::span<const double> precursor_mzs) {
  check_lengths(ccs.size(), charges.size(), precursor_mzs.size());
  std::vector<double> out(ccs.size());
  for (std::size_t i = 0; i < ccs.size(); ++i)
    out[i] = ccs_to_mobility_bruker(static_cast<double>(ccs[i]), charges[i], precursor_mzs[i]);
  return out;
}

std::vector<double> mobility_to_ccs_bruker(std::span<const double> mobility, std::span<const std::int32_t> charges,
                                           std::span<const double> precursor_mzs) {
  check_lengths(mobility.size(), charges.size(), precursor_mzs.size());
  std::vector<double> out(mobility.size());
  for (std::size_t i = 0; i < mobility.size(); ++i)
    out[i] = mobility_to_ccs_bruker(mobility[i], charges[i], precursor_mzs[i]);
  return out;
}

// This and the next overload are the two instantiations of the file-local template, which can
// therefore stay out of the header.
EnvelopeColumns precursor_isotope_envelopes(std::span<const std::string_view> modified_sequences, int n_isotopes) {
  return envelopes(modified_sequences, n_isotopes);
}

EnvelopeColumns precursor_isotope_envelopes(std::span<const std::string> modified_sequences, int n_isotopes) {
  return envelopes(modified_sequences, n_isotopes);
}

}  // namespace karvost::spectral_library
