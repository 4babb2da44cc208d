// The rows of a precursor table: charge windows and isotope envelopes.
#include <gtest/gtest.h>

#include <numeric>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "spectral_library/isotopes.h"
#include "spectral_library/precursor_rows.h"

namespace {

namespace fd = karvost::foundation;
using namespace karvost::spectral_library;
using karvost::foundation::Table;

Table modified_peptides(const std::vector<std::string>& seqs, const std::vector<double>& masses) {
  Table t;
  t.add_column("modified_sequence", seqs);
  t.add_column("monoisotopic_mass", masses);
  return t;
}

TEST(PrecursorRows, ChargeWindowsKeepChargesWhoseMzLiesInTheRange) {
  // Masses 1000 and 2396.5 at charges 2-4 and m/z 400-1200: the first only
  // at charge 2 (501.007; charge 3 gives 334.34), the second at 2, 3 and 4
  // (1199.257, 799.841, 600.132); copies are laid out charge after charge.
  const auto t = get_precursor_df_with_isotopes(
      modified_peptides({"PEPTIDEK", "LGGNEQVTRK"}, {1000.0, 2396.5}), {2, 4}, {400.0, 1200.0}, 4);
  ASSERT_EQ(t.num_rows(), 4u);
  EXPECT_EQ(std::vector<std::string>(t.values<std::string>("modified_sequence").begin(),
                                     t.values<std::string>("modified_sequence").end()),
            (std::vector<std::string>{"PEPTIDEK", "LGGNEQVTRK", "LGGNEQVTRK", "LGGNEQVTRK"}));
  const auto z = t.values<std::int32_t>("precursor_charge");
  EXPECT_EQ(std::vector<std::int32_t>(z.begin(), z.end()), (std::vector<std::int32_t>{2, 2, 3, 4}));
  const auto mz = t.values<double>("precursor_mz");
  const double expected[] = {501.007, 1199.257, 799.841, 600.132};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(mz[i], expected[i], 1e-3) << i;

  // The envelope is the charge-0 one, rescaled: spacing DELTA / z, first
  // peak at the precursor m/z, intensities summing to 1 and equal for every
  // charge of one peptide.
  const auto& iso_mz = t.list<double>("isotope_mzs");
  const auto& iso_int = t.list<double>("isotope_ints");
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(iso_mz.row(i).size(), 4u);
    const auto env = get_precursor_isotope_distribution(t.values<std::string>("modified_sequence")[i], 0, 4);
    EXPECT_NEAR(iso_mz.row(i)[0], env.mzs[0] / z[i] + fd::MASS_PROTON, 1e-9);
    for (std::size_t k = 1; k < 4; ++k)
      EXPECT_NEAR(iso_mz.row(i)[k] - iso_mz.row(i)[k - 1], fd::DELTA_C12_C13 / z[i], 1e-9);
    const auto ints = iso_int.row(i);
    EXPECT_NEAR(std::accumulate(ints.begin(), ints.end(), 0.0), 1.0, 1e-12);
  }
  EXPECT_EQ(std::vector<double>(iso_int.row(1).begin(), iso_int.row(1).end()),
            std::vector<double>(iso_int.row(3).begin(), iso_int.row(3).end()));

  // A precursor m/z equal to a bound is kept.
  const double at_bound = (1000.0 + 2 * fd::MASS_PROTON) / 2;
  EXPECT_EQ(
      get_precursor_df_with_isotopes(modified_peptides({"PEPTIDEK"}, {1000.0}), {2, 2}, {at_bound, at_bound}, 4)
          .num_rows(),
      1u);
  EXPECT_THROW(get_precursor_df_with_isotopes(modified_peptides({"PEPTIDEK"}, {1000.0}), {0, 2}, {400.0, 1200.0}, 4),
               karvost::ValueError);
}

}  // namespace
