// Isotope envelopes, fragment isotopes and CCS <-> 1/K0.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "foundation/fragment_id.h"
#include "foundation/sequence.h"
#include "spectral_library/isotopes.h"

namespace karvost::spectral_library {
namespace {

using foundation::DELTA_C12_C13;

TEST(CarbonIsotopes, BinomialPattern) {
  // 50 carbons, 4 isotopes: about 1.0, 0.5408, 0.1433, 0.0248 relative to
  // the monoisotopic peak (worked values of the carbon model).
  const auto rel = get_carbon_isotope_distribution(50, 4);
  const std::vector<double> want = {1.0, 0.5408, 0.1433, 0.0248};
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(rel[k], want[k], 5e-5) << k;
  const double sum = std::accumulate(rel.begin(), rel.end(), 0.0);
  const std::vector<double> norm = {0.5852, 0.3165, 0.0839, 0.0145};
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(rel[k] / sum, norm[k], 5e-5) << k;

  // No carbons: only the monoisotopic peak; 2 carbons: nothing past M+2.
  EXPECT_EQ(get_carbon_isotope_distribution(0, 3), (std::vector<double>{1.0, 0.0, 0.0}));
  const double r = C13_ABUNDANCE / (1.0 - C13_ABUNDANCE);
  const auto two = get_carbon_isotope_distribution(2, 5);
  EXPECT_NEAR(two[1], 2 * r, 1e-15);
  EXPECT_NEAR(two[2], r * r, 1e-15);
  EXPECT_EQ(two[3], 0.0);
  EXPECT_EQ(two[4], 0.0);
}

TEST(PrecursorIsotopes, MassesChargeAndCarbons) {
  const std::string seq = ".(UniMod:1)PEPC(UniMod:4)TIDEK";
  const auto neutral = get_precursor_isotope_distribution(seq, 0, 4);
  const auto charged = get_precursor_isotope_distribution(seq, 2, 4);
  ASSERT_EQ(neutral.mzs.size(), 4u);
  EXPECT_NEAR(std::accumulate(neutral.intensities.begin(), neutral.intensities.end(), 0.0), 1.0, 1e-12);
  EXPECT_NEAR(charged.mzs[0], foundation::compute_precursor_mz(seq, 2), 1e-9);
  for (std::size_t k = 1; k < 4; ++k) {
    EXPECT_NEAR(neutral.mzs[k] - neutral.mzs[k - 1], DELTA_C12_C13, 1e-9);
    EXPECT_NEAR(charged.mzs[k] - charged.mzs[k - 1], DELTA_C12_C13 / 2, 1e-9);
  }
  EXPECT_EQ(charged.intensities, neutral.intensities);
  // Carbons: PEPCTIDEK = 5+5+5+3+4+6+4+5+6 = 43, acetyl 2, carbamidomethyl 2.
  const auto rel = get_carbon_isotope_distribution(47, 4);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(neutral.intensities[k] / neutral.intensities[0], rel[k], 1e-12);

  const std::vector<std::string> seqs = {seq, "GGG"};
  const auto flat = precursor_isotope_envelopes(std::span<const std::string>(seqs), 4);
  ASSERT_EQ(flat.masses.size(), 8u);
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(flat.masses[k], neutral.mzs[k]);
    EXPECT_EQ(flat.intensities[k], neutral.intensities[k]);
  }
}

TEST(FragmentIsotopes, HypergeometricAgainstDirectCounts) {
  // M = 10 carbons, fragment n = 4, N = 3 13C: C(4,j) C(6,3-j) / C(10,3).
  const std::vector<double> want = {20.0 / 120, 60.0 / 120, 36.0 / 120, 4.0 / 120};
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(hypergeometric_pmf(j, 10, 4, 3), want[j], 1e-12) << j;
  EXPECT_EQ(hypergeometric_pmf(4, 10, 4, 3), 0.0);   // j > N
  EXPECT_EQ(hypergeometric_pmf(0, 10, 8, 3), 0.0);   // N - (M - n) > j
  EXPECT_EQ(hypergeometric_pmf(0, 2, 1, 3), 0.0);    // more 13C than carbons
}

TEST(FragmentIsotopes, CarbonsOfBAndYIons) {
  // G 2, A 3, C 3 + carbamidomethyl 2, K 6: b2 holds 5 carbons, y2 11, all 16.
  const std::string seq = "GAC(UniMod:4)K";
  const std::vector<std::uint32_t> ids = {foundation::encode_fragment_id("b", 2, 1),
                                          foundation::encode_fragment_id("y", 2, 1)};
  const std::vector<float> ints = {1.0f, 0.5f};
  const auto got = get_fragment_isotopes(ids, ints, seq, std::nullopt, 4, 3);
  EXPECT_EQ(got.precursor_isotope_ints, get_carbon_isotope_distribution(16, 4));
  const std::vector<std::int64_t> carbons = {5, 11};
  const auto direct = get_effective_fragment_isotope_ints(got.precursor_isotope_ints, carbons, ints, 16, 3);
  EXPECT_EQ(got.fragment_isotope_ints.values, direct.values);
  // out[j, f] = int_f * sum_k w_k H(j; 16, c_f, k), by hand for one cell.
  double s = 0;
  for (int k = 0; k < 4; ++k) s += got.precursor_isotope_ints[k] * hypergeometric_pmf(1, 16, 11, k);
  EXPECT_NEAR(direct.at(1, 1), 0.5 * s, 1e-15);

  // One precursor isotope (no 13C): the fragment keeps its whole intensity
  // at isotope 0.
  const auto mono = get_fragment_isotopes(ids, ints, seq, std::nullopt, 1, 3);
  for (std::size_t f = 0; f < 2; ++f) {
    EXPECT_DOUBLE_EQ(mono.fragment_isotope_ints.at(0, f), ints[f]);
    EXPECT_EQ(mono.fragment_isotope_ints.at(1, f), 0.0);
    EXPECT_EQ(mono.fragment_isotope_ints.at(2, f), 0.0);
  }
  // Transfer ratios that drop M+1 and up give the same.
  const std::vector<float> ratios = {1.0f, 0.0f, 0.0f, 0.0f};
  const auto gated = get_fragment_isotopes(ids, ints, seq, std::span<const float>(ratios), 4, 3);
  for (std::size_t f = 0; f < 2; ++f)
    EXPECT_DOUBLE_EQ(gated.fragment_isotope_ints.at(0, f), ints[f] * got.precursor_isotope_ints[0]);
}

TEST(FragmentIsotopes, InputChecks) {
  const std::vector<double> prec = {1.0, 0.5, 0.1};
  const std::vector<std::int64_t> carbons = {3};
  const std::vector<float> ints = {1.0f};
  const std::vector<float> ratios = {1.0f, 1.0f};
  try {
    get_effective_fragment_isotope_ints(prec, carbons, ints, 10, 2, std::span<const float>(ratios));
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "quadrupole_transfer_ratios length must equal precursor_isotope_ints length: 2 != 3");
  }
  try {
    get_effective_fragment_isotope_ints(prec, carbons, ints, 2, 2);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "fragment carbon count exceeds precursor carbons");
  }
}

TEST(FragmentIsotopes, TopK) {
  // Two fragments 5 ppm apart (only the stronger is kept at 20 ppm) and a
  // third far away; isotope 1 of each is weaker.
  FragmentIsotopeInts ints;
  ints.n_isotopes = 2;
  ints.n_fragments = 3;
  ints.values = {0.8, 1.0, 0.4,   // isotope 0
                 0.2, 0.3, 0.0};  // isotope 1
  const std::vector<float> mzs = {500.0f, 500.0025f, 700.0f};
  const auto top = get_top_k_fragment_isotopes(ints, mzs, 10, 20.0);
  EXPECT_EQ(top.fragment_indices, (std::vector<std::int32_t>{1, 2, 1}));
  EXPECT_EQ(top.isotope_indices, (std::vector<std::int32_t>{0, 0, 1}));
  EXPECT_EQ(top.intensities, (std::vector<double>{1.0, 0.4, 0.3}));
  EXPECT_NEAR(top.mzs[2], 500.0025f + DELTA_C12_C13, 1e-9);
  // Peak 0's isotope 1 lies 5 ppm from peak 1's isotope 1 and is dropped.
  const auto two = get_top_k_fragment_isotopes(ints, mzs, 2, 20.0);
  EXPECT_EQ(two.fragment_indices, (std::vector<std::int32_t>{1, 2}));
  // Without the ppm window every positive peak comes back.
  EXPECT_EQ(get_top_k_fragment_isotopes(ints, mzs, 10, 0.0).mzs.size(), 5u);

  EXPECT_EQ(get_quadrupole_transfer_ratios(std::vector<double>{399.9, 400.0, 401.0, 401.1}, 400.0, 401.0),
            (std::vector<float>{0.0f, 1.0f, 1.0f, 0.0f}));
}

TEST(IonMobility, CcsToMobilityAndBack) {
  // CCS 400 at charge 2, m/z 500: mu = 1000 x 28 / 1028, 1/K0 = 400 sqrt(mu) / 2 / 1059.62245.
  EXPECT_NEAR(ccs_to_mobility_bruker(400.0, 2, 500.0), 0.98506, 1e-5);
  EXPECT_DOUBLE_EQ(ccs_to_mobility_bruker(400.0, 2, 500.0), 400.0 * std::sqrt(28000.0 / 1028.0) / 2 / 1059.62245);
  const std::vector<float> ccs = {400.0f, 350.5f};
  const std::vector<std::int32_t> z = {2, 3};
  const std::vector<double> mz = {500.0, 612.3};
  const auto k0 = ccs_to_mobility_bruker(std::span<const float>(ccs), z, mz);
  const auto back = mobility_to_ccs_bruker(k0, z, mz);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_NEAR(back[i], ccs[i], 1e-9);
  EXPECT_THROW(ccs_to_mobility_bruker(std::span<const float>(ccs), std::vector<std::int32_t>{2}, mz), ValueError);
}

}  // namespace
}  // namespace karvost::spectral_library
