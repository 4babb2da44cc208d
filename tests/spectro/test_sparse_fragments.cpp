// Fragment m/z grids and sparse fragment conversion, against m/z values
// computed by hand from the residue and loss masses.
#include <gtest/gtest.h>

#include <map>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "foundation/fragment_id.h"
#include "spectro/utils/sparse_fragments.h"

namespace karvost::spectro {
namespace {

namespace fd = karvost::foundation;

double aa(char c) { return fd::AA_MASSES[static_cast<std::size_t>(c - 'A' + 1)]; }

std::uint32_t id(const char* text) { return fd::encode_fragment(text); }

// Intensity grid N x T x L x C x P filled by a function of the cell.
template <typename F>
NDArray<float> grid(std::int64_t n, std::int64_t t, std::int64_t l, std::int64_t c, std::int64_t p, F value) {
  std::vector<float> v;
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t a = 0; a < t; ++a)
      for (std::int64_t b = 0; b < l; ++b)
        for (std::int64_t d = 0; d < c; ++d)
          for (std::int64_t k = 0; k < p; ++k) v.push_back(value(i, a, b, d, k));
  return NDArray<float>(std::move(v), {n, t, l, c, p});
}

std::map<std::uint32_t, std::pair<double, float>> by_id(const SparseFragments& s) {
  std::map<std::uint32_t, std::pair<double, float>> out;
  for (std::size_t i = 0; i < s.size(); ++i) out[s.fragment_ids[i]] = {s.mzs[i], s.intensities[i]};
  return out;
}

TEST(FragmentMz, PeptideCellsByHand) {
  // PEPTIDE: b ladders from the N-terminus, y from the C-terminus plus water.
  const double P = aa('P'), E = aa('E'), T = aa('T'), I = aa('I'), D = aa('D');
  const std::vector<double> b = {P, P + E, P + E + P, P + E + P + T, P + E + P + T + I, P + E + P + T + I + D};
  const double W = fd::MASS_H2O, N = fd::MASS_NH3, H = fd::MASS_PROTON;
  const std::vector<double> y = {E + W,         E + D + W,         E + D + I + W,
                                 E + D + I + T + W, E + D + I + T + P + W, E + D + I + T + P + E + W};

  const FragmentMzGenerator gen;  // noloss, H2O, NH3; charges 1 and 2
  EXPECT_EQ(gen.to_string(), "FragmentMzGenerator(loss_types=['noloss', 'H2O', 'NH3'], max_charge=2)");
  const auto g = gen.generate_mzs("PEPTIDE");
  ASSERT_EQ(g.shape(), (std::vector<std::int64_t>{2, 3, 2, 6}));
  for (int c = 0; c < 2; ++c) {
    const double z = c + 1;
    for (int k = 0; k < 6; ++k) {
      SCOPED_TRACE(testing::Message() << "charge " << z << " number " << k + 1);
      EXPECT_NEAR(g.at(0, 0, c, k), b[k] / z + H, 1e-9);
      EXPECT_NEAR(g.at(1, 0, c, k), y[k] / z + H, 1e-9);
      // H2O: b1 (P alone) cannot lose water, b2 on (with E) can; y always.
      if (k == 0)
        EXPECT_EQ(g.at(0, 1, c, k), -1.0);
      else
        EXPECT_NEAR(g.at(0, 1, c, k), (b[k] - W) / z + H, 1e-9);
      EXPECT_NEAR(g.at(1, 1, c, k), (y[k] - W) / z + H, 1e-9);
      // NH3: b always; y never (no K, N, R, Q).
      EXPECT_NEAR(g.at(0, 2, c, k), (b[k] - N) / z + H, 1e-9);
      EXPECT_EQ(g.at(1, 2, c, k), -1.0);
    }
  }
  const auto ladders = get_ion_masses(std::vector<std::int32_t>{27, 16, 5, 16, 20, 9, 4, 5, 27}, {}, {});
  EXPECT_DOUBLE_EQ(ladders.b[1], P + E);
  EXPECT_DOUBLE_EQ(ladders.y[0], E + W);

  // A carbamidomethylated C inside a y fragment allows NH3; inside a b
  // fragment it does not allow H2O. Its mass is in both ladders.
  const auto cm = FragmentMzGenerator().generate_mzs("PC(UniMod:4)PPP");
  const double C4 = aa('C') + fd::UNIMOD_MASSES[4];
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k + 1);
    EXPECT_EQ(cm.at(0, 1, 0, k), -1.0);
    if (k + 1 >= 4)
      EXPECT_NEAR(cm.at(1, 2, 0, k), aa('P') * 3 + C4 + W - N + H, 1e-9);
    else
      EXPECT_EQ(cm.at(1, 2, 0, k), -1.0);
  }
  EXPECT_NEAR(cm.at(0, 0, 0, 1), aa('P') + C4 + H, 1e-9);
  // A terminal modification sits on the terminus: in every b (N-terminal).
  const auto nt = FragmentMzGenerator({"noloss"}, 1).generate_mzs(".(UniMod:1)PEPTIDE");
  EXPECT_NEAR(nt.at(0, 0, 0, 0), fd::UNIMOD_MASSES[1] + P + H, 1e-9);
  EXPECT_NEAR(nt.at(1, 0, 0, 0), E + W + H, 1e-9);

  EXPECT_THROW(FragmentMzGenerator({"noloss", "H3PO4"}, 2), ValueError);
}

TEST(FragmentMz, NamedFragments) {
  const auto grid_mzs = FragmentMzGenerator().generate_mzs("PEPTIDE");
  const std::vector<std::string> names = {"b2^1/H2O", "y3^2/noloss", "b5^2/NH3", "y6^1/H2O", "y4"};
  const auto mzs = compute_fragment_mzs("PEPTIDE", names);
  ASSERT_EQ(mzs.size(), names.size());
  EXPECT_NEAR(mzs[0], grid_mzs.at(0, 1, 0, 1), 1e-9);
  EXPECT_NEAR(mzs[1], grid_mzs.at(1, 0, 1, 2), 1e-9);
  EXPECT_NEAR(mzs[2], grid_mzs.at(0, 2, 1, 4), 1e-9);
  EXPECT_NEAR(mzs[3], grid_mzs.at(1, 1, 0, 5), 1e-9);
  EXPECT_NEAR(mzs[4], grid_mzs.at(1, 0, 0, 3), 1e-9);
  EXPECT_TRUE(compute_fragment_mzs_from_ids("PEPTIDE", std::vector<std::uint32_t>{}).empty());

  struct Bad {
    std::uint32_t fid;
    std::string message;
  };
  const std::vector<Bad> bad = {
      {id("y7"), "Invalid fragment number: 7. Expected 1-6."},
      {id("c2"), "Invalid fragment type: 2. Expected 0 or 1."},
      {id("b1^1/H2O"), "Invalid loss in PEPTIDE: b1^1/H2O(273). Expected 0-4."},
      {id("y2^1/NH3"), "Invalid loss in PEPTIDE: y2^1/NH3(16914). Expected 0-4."},
      {id("b2") | 5u, "Invalid loss type: 5. Expected 0-4."},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.message);
    try {
      compute_fragment_mzs_from_ids("PEPTIDE", std::vector<std::uint32_t>{b.fid});
      ADD_FAILURE();
    } catch (const ValueError& e) {
      EXPECT_EQ(b.message, e.what());
    }
  }
  // A carbamidomethylated site allows a loss in its range; other types are refused.
  EXPECT_TRUE(is_loss_valid("PC(UniMod:4)PPP", "y", 4, "NH3"));
  EXPECT_FALSE(is_loss_valid("PC(UniMod:4)PPP", "y", 3, "NH3"));
  EXPECT_TRUE(is_loss_valid("PEPTIDE", "a", 1, "NH3"));
  EXPECT_FALSE(is_loss_valid("PEPTIDE", "a", 1, "CO2"));
  EXPECT_TRUE(is_loss_valid("PEPTIDE", "a", 2, "CO2"));
  EXPECT_TRUE(is_loss_valid("PEPTIDE", "x", 1, "CO2"));
  EXPECT_THROW(is_loss_valid("PEPTIDE", "q", 1, "H2O"), ValueError);
}

TEST(SparseFragments, ConversionSelectionAndOrder) {
  // Up to "CO": a CO fragment is never possible, so never listed.
  {
    const SparseFragmentConverter conv({"noloss", "H2O", "NH3", "CO"}, 2);
    const auto out = conv.generate_sparse_fragments(std::vector<std::string>{"PEPTIDEK"},
                                                    grid(1, 2, 4, 2, 7, [](auto...) { return 1.0f; }));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_FALSE(out[0].empty());
    for (auto fid : out[0].fragment_ids) EXPECT_NE(fd::parse_fragment_id(fid).loss, 3u);
    for (std::size_t i = 1; i < out[0].size(); ++i) EXPECT_LE(out[0].mzs[i - 1], out[0].mzs[i]);
  }
  // The intensity threshold is inclusive, in 32-bit floats.
  {
    const SparseFragmentConverter conv({"noloss"}, 1);
    auto ints = grid(1, 2, 1, 1, 6, [](std::int64_t, std::int64_t t, std::int64_t, std::int64_t, std::int64_t k) {
      if (t == 0 && k == 1) return 0.01f;
      if (t == 0 && k == 2) return 0.0099f;
      return t == 1 ? 0.5f : 0.0f;
    });
    const auto m = by_id(conv.generate_sparse_fragments(std::vector<std::string>{"PEPTIDE"}, ints)[0]);
    EXPECT_TRUE(m.count(id("b2^1/noloss")));
    EXPECT_FALSE(m.count(id("b3^1/noloss")));
    EXPECT_EQ(m.size(), 7u);  // b2 and y1..y6
  }
}

TEST(SparseFragments, GenericConverterReversesEachPrecursorOverItsOwnPositions) {
  const SparseFragmentConverter conv({"noloss"}, 2, /*reversed_y_ion_order=*/true);
  // PEPTIDE (7 residues, 6 fragment numbers) alone at exact width: 24 cells.
  auto exact = grid(1, 2, 1, 2, 6, [](std::int64_t, std::int64_t t, std::int64_t, std::int64_t c, std::int64_t k) {
    return t == 0 ? 0.5f : 0.2f + 0.1f * static_cast<float>(k) + 0.05f * static_cast<float>(c);
  });
  const auto one = conv.generate_sparse_fragments(std::vector<std::string>{"PEPTIDE"}, exact)[0];
  EXPECT_EQ(one.size(), 24u);
  // Position 0 of the network's y plane is y6, position 5 is y1.
  auto m = by_id(one);
  EXPECT_FLOAT_EQ(m.at(id("y6^1/noloss")).second, 0.2f);
  EXPECT_FLOAT_EQ(m.at(id("y1^1/noloss")).second, 0.7f);
  EXPECT_FLOAT_EQ(m.at(id("y1^2/noloss")).second, 0.75f);

  // In a padded batch with a longer precursor (8 positions), the shorter
  // one's padding positions 6 and 7 must not move into its y ions.
  auto padded = grid(2, 2, 1, 2, 8, [](std::int64_t i, std::int64_t t, std::int64_t, std::int64_t c, std::int64_t k) {
    if (i == 0 && k >= 6) return 0.99f;  // beyond PEPTIDE's own fragments
    return t == 0 ? 0.5f : 0.2f + 0.1f * static_cast<float>(k) + 0.05f * static_cast<float>(c);
  });
  const auto both = conv.generate_sparse_fragments(std::vector<std::string>{"PEPTIDE", "PEPTIDEKR"}, padded);
  ASSERT_EQ(both.size(), 2u);
  m = by_id(both[0]);
  EXPECT_EQ(m.size(), 24u);
  EXPECT_FLOAT_EQ(m.at(id("y1^1/noloss")).second, 0.7f);
  EXPECT_FLOAT_EQ(m.at(id("y6^1/noloss")).second, 0.2f);
  for (const auto& [fid, v] : m) EXPECT_NE(v.second, 0.99f) << fd::decode_fragment_id(fid);
  auto m2 = by_id(both[1]);
  EXPECT_EQ(m2.size(), 32u);
  EXPECT_FLOAT_EQ(m2.at(id("y8^1/noloss")).second, 0.2f);
  EXPECT_FLOAT_EQ(m2.at(id("y1^1/noloss")).second, 0.9f);
  for (const auto& s : both)
    for (std::size_t i = 1; i < s.size(); ++i) EXPECT_LE(s.mzs[i - 1], s.mzs[i]);
}

TEST(SparseFragments, ShapeErrors) {
  const SparseFragmentConverter conv({"noloss"}, 2, true);
  const auto ok = grid(1, 2, 1, 2, 6, [](auto...) { return 1.0f; });
  const std::vector<std::string> two = {"PEPTIDE", "PEPTIDE"};
  try {
    conv.generate_sparse_fragments(two, ok);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Length of modified_sequences must match first dimension of frag_ints");
  }
  try {
    conv.generate_sparse_fragments(std::vector<std::string>{"PEPTIDE"}, grid(1, 1, 1, 2, 6, [](auto...) { return 1.0f; }));
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Reversing y ion order requires exactly 2 fragment types (b and y).");
  }
  // Fewer positions than the precursor's fragment numbers.
  EXPECT_THROW(conv.generate_sparse_fragments(std::vector<std::string>{"PEPTIDEKR"}, ok), ValueError);

  const auto mzs = FragmentMzGenerator().generate_mzs("PEPTIDE");
  DenseFragmentArray<float> one_type(1, 3, 2, 6, 1.0f);
  try {
    get_sparse_fragment_ids_and_mzs(mzs, &one_type);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Fragment intensities shape mismatch. Expected 2, got 1.");
  }
  const std::vector<std::int32_t> two_losses = {0, 1};
  try {
    get_sparse_fragment_ids_and_mzs(mzs, nullptr, two_losses);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Loss types shape mismatch. Expected 3, got 2.");
  }
  // Without intensities: every possible cell, sorted, with matching ids.
  const auto sel = get_sparse_fragment_ids_and_mzs(mzs);
  EXPECT_FALSE(sel.intensities);
  EXPECT_EQ(sel.mzs.size(), 2u * 2 * 6 + 2 * 5 + 2 * 6 + 2 * 6);  // noloss, b-H2O from b2, y-H2O, b-NH3
  for (std::size_t i = 1; i < sel.mzs.size(); ++i) EXPECT_LE(sel.mzs[i - 1], sel.mzs[i]);
  const auto ids = get_fragment_ids(2, std::vector<std::int32_t>{0, 1}, 2, 3);
  EXPECT_EQ(ids.at(0, 1, 1, 2), id("b3^2/H2O"));
  EXPECT_EQ(ids.at(1, 0, 0, 0), id("y1^1/noloss"));
}

}  // namespace
}  // namespace karvost::spectro
