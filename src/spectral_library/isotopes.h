#pragma once
// Isotope envelopes and ion mobility.
//
// - The carbon-isotope envelope of a precursor: binomial in the 13C
//   abundance over the precursor's carbons (residue and modification
//   carbons).
// - The isotope peaks of fragment ions given the precursor's isotope state:
//   for each precursor isotope k (k 13C atoms on the precursor), the
//   hypergeometric chance that j of them sit on the fragment.
// - CCS <-> 1/K0 (timsTOF ion mobility) with nitrogen as the drift gas.
//
// All functions are pure and safe on any thread; log binomials use
// lgamma_r (the plain lgamma writes a process-wide sign variable).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace karvost::spectral_library {

// 13C abundance of the carbon model.
inline constexpr double C13_ABUNDANCE = 0.0107;
inline constexpr double CCS_IM_COEF = 1059.62245;
// Drift gas mass (N2) in Da.
inline constexpr double IM_GAS_MASS = 28.0;

// Isotope peaks of one precursor: masses (charge 0) or m/z (charge above
// 0), and intensities summing to 1.
struct IsotopeDistribution {
  std::vector<double> mzs;
  std::vector<double> intensities;
};

// Envelope of a modified sequence. Mass M = residue masses + modification
// masses + water; carbons from AA_COMPOSITIONS and UNIMOD_CARBON_COUNTS;
// peak k at M + k * DELTA_C12_C13, divided by z and plus a proton when
// charge z > 0.
IsotopeDistribution get_precursor_isotope_distribution(std::string_view modified_sequence, int charge = 0,
                                                       int n_isotopes = 5);

// Intensities relative to the monoisotopic peak (first value 1.0) of a
// molecule with n_carbons carbons; entries past n_carbons + 1 are 0.
std::vector<double> get_carbon_isotope_distribution(std::int64_t n_carbons, int n_isotopes);
// The same into a caller's buffer (out.size() isotopes); allocates nothing.
void get_carbon_isotope_distribution(std::int64_t n_carbons, std::span<double> out) noexcept;

// Carbons of every position of a modified sequence (0 the N-terminus, n+1
// the C-terminus; modification carbons added to their position).
std::vector<std::int64_t> position_carbon_counts(std::string_view modified_sequence);

// Row-major n_isotopes x n_fragments intensities.
struct FragmentIsotopeInts {
  std::size_t n_isotopes = 0;
  std::size_t n_fragments = 0;
  std::vector<double> values;  // values[j * n_fragments + f]
  double at(std::size_t isotope, std::size_t fragment) const { return values[isotope * n_fragments + fragment]; }
};

struct FragmentIsotopes {
  // Precursor isotope intensities relative to M+0 (not renormalised).
  std::vector<double> precursor_isotope_ints;
  FragmentIsotopeInts fragment_isotope_ints;
};

// Fragment isotopes of one precursor. A b ion (type code 0) of number m
// holds the carbons of positions 0..m, any other type those of the last
// m + 1 positions. `quadrupole_transfer_ratios`, when given, must have
// n_precursor_isotopes entries.
FragmentIsotopes get_fragment_isotopes(std::span<const std::uint32_t> fragment_ids,
                                       std::span<const float> fragment_ints, std::string_view modified_sequence,
                                       std::optional<std::span<const float>> quadrupole_transfer_ratios = std::nullopt,
                                       int n_precursor_isotopes = 6, int n_fragment_isotopes = 6);

// out[j, f] = fragment_ints[f] * sum_k w_k * H(j; precursor_carbons, c_f, k)
// with w_k = precursor_isotope_ints[k] * ratio_k. ValueError
// "quadrupole_transfer_ratios length must equal precursor_isotope_ints
// length: {a} != {b}" and ValueError "fragment carbon count exceeds
// precursor carbons". (Carbon counts are integers by type here.)
FragmentIsotopeInts get_effective_fragment_isotope_ints(
    std::span<const double> precursor_isotope_ints, std::span<const std::int64_t> fragment_carbon_counts,
    std::span<const float> fragment_ints, std::int64_t precursor_carbons, int n_fragment_isotopes,
    std::optional<std::span<const float>> quadrupole_transfer_ratios = std::nullopt);

// Hypergeometric probability of j marked among n drawn from M holding N
// marked items (0 outside the support or below exp(-745)).
double hypergeometric_pmf(std::int64_t j, std::int64_t M, std::int64_t n, std::int64_t N) noexcept;

// The strongest fragment isotope peaks, at most k, skipping a peak closer
// than ppm to one already chosen; intensities relative to the strongest.
struct TopFragmentIsotopes {
  std::vector<std::int32_t> fragment_indices;
  std::vector<std::int32_t> isotope_indices;
  std::vector<double> intensities;
  std::vector<double> mzs;
};
TopFragmentIsotopes get_top_k_fragment_isotopes(const FragmentIsotopeInts& fragment_isotope_ints,
                                                std::span<const float> fragment_mzs, std::size_t k,
                                                double ppm = 20.0);

// 1.0 for an m/z inside [lower, upper], else 0.0.
std::vector<float> get_quadrupole_transfer_ratios(std::span<const double> isotope_mzs, double lower_bound,
                                                  double upper_bound);

// Reduced mass of the ion (m/z times charge) against the drift gas.
inline double im_reduced_mass(double precursor_mz, double charge) noexcept {
  const double mass = precursor_mz * charge;
  return mass * IM_GAS_MASS / (mass + IM_GAS_MASS);
}
double ccs_to_mobility_bruker(double ccs, double charge, double precursor_mz) noexcept;
double mobility_to_ccs_bruker(double mobility, double charge, double precursor_mz) noexcept;
// Element-wise; ValueError when the lengths differ.
std::vector<double> ccs_to_mobility_bruker(std::span<const double> ccs, std::span<const std::int32_t> charges,
                                           std::span<const double> precursor_mzs);
std::vector<double> ccs_to_mobility_bruker(std::span<const float> ccs, std::span<const std::int32_t> charges,
                                           std::span<const double> precursor_mzs);
std::vector<double> mobility_to_ccs_bruker(std::span<const double> mobility, std::span<const std::int32_t> charges,
                                           std::span<const double> precursor_mzs);

// Charge-0 envelopes of many modified sequences, flat: entry
// [i * n_isotopes + k] is isotope k of sequence i (masses and
// sum-normalised intensities). For the precursor build, which rescales the
// masses per charge.
struct EnvelopeColumns {
  std::size_t n_isotopes = 0;
  std::vector<double> masses;
  std::vector<double> intensities;
};
EnvelopeColumns precursor_isotope_envelopes(std::span<const std::string_view> modified_sequences, int n_isotopes);
EnvelopeColumns precursor_isotope_envelopes(std::span<const std::string> modified_sequences, int n_isotopes);

}  // namespace karvost::spectral_library
