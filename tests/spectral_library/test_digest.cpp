// Digestion: cleavage sites of every enzyme rule, the generators and their
// order, and the digester's errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "spectral_library/digest.h"
#include "spectral_library/modifications.h"

namespace karvost::spectral_library {
namespace {

using foundation::MASS_H2O;

// The sites are cut positions counted in residues from the start, and include 0 and the length.
// For trypsin on AKPAKGCKDRRH the K before P, the K in CKD and the second R in RRH stay uncut,
// which leaves 0, 5, 10 and 12.
struct SiteCase {
  const char* enzyme;
  const char* sequence;
  std::vector<std::int64_t> sites;
};

// One row per rule. Expected sites were computed independently with
// Python's re.finditer over the same expressions (match ends, trypsin's
// exception ends removed, 0 and the length added), and spot-checked by hand.
const std::vector<SiteCase> SITE_CASES = {
    {"2-iodobenzoate", "AWGWK", {0, 2, 4, 5}},
    {"Arg-C", "ARPARG", {0, 5, 6}},
    {"Asp-N", "ADGBDK", {0, 1, 3, 4, 6}},
    {"Asp-N ambic", "ADGEK", {0, 1, 3, 5}},
    {"CNBr", "AMGMK", {0, 2, 4, 5}},
    {"Chymotrypsin", "AFPAYGWLK", {0, 5, 7, 8, 9}},
    {"Formic acid", "ADDGD", {0, 1, 2, 3, 4, 5}},
    {"Lys-C", "AKPAKG", {0, 5, 6}},
    {"Lys-C/P", "AKPAKG", {0, 2, 5, 6}},
    {"PepsinA", "AFGLK", {0, 2, 4, 5}},
    {"TrypChymo", "AKPFGRY", {0, 4, 6, 7}},
    {"trypsin/p", "AKPRGCKD", {0, 2, 4, 7, 8}},
    {"V8-DE", "ADPEGZKBA", {0, 4, 6, 8, 9}},
    {"V8-E", "AEPEGZK", {0, 4, 6, 7}},
    {"glutamyl endopeptidase", "AEEGEK", {0, 2, 5, 6}},
    {"leukocyte elastase", "GAPGVKI", {0, 5, 7}},
    {"proline endopeptidase", "AKPPGRPGHPK", {0, 7, 10, 11}},
    {"trypsin", "AKPAKGCKDRRH", {0, 5, 10, 12}},
    {"arg-c", "ARPRG", {0, 2, 4, 5}},
    {"asp-n", "ADGDK", {0, 1, 3, 5}},
    {"bnps-skatole", "AWWG", {0, 2, 3, 4}},
    {"caspase 1", "FGHDGLGADK", {0, 4, 10}},
    {"caspase 2", "DVADGDVADP", {0, 4, 10}},
    {"caspase 3", "DMQDGA", {0, 4, 6}},
    {"caspase 4", "LEVDGA", {0, 4, 6}},
    {"caspase 5", "LEHDP", {0, 4, 5}},
    {"caspase 6", "VEHDGVEIDA", {0, 4, 9, 10}},
    {"caspase 7", "DEVDGA", {0, 4, 6}},
    {"caspase 8", "IETDGLETDK", {0, 4, 10}},
    {"caspase 9", "LEHDP", {0, 4, 5}},
    {"caspase 10", "IEADP", {0, 4, 5}},
    {"chymotrypsin high specificity", "AFGYPWMWG", {0, 2, 8, 9}},
    {"chymotrypsin low specificity", "AFPLGMYMGHDHG", {0, 4, 7, 8, 12, 13}},
    {"clostripain", "ARGR", {0, 2, 4}},
    {"cnbr", "AMGM", {0, 2, 4}},
    {"enterokinase", "DDDKGEDEK", {0, 4, 9}},
    {"factor xa", "AIEGRGGVDGRA", {0, 5, 11, 12}},
    {"formic acid", "ADGD", {0, 2, 4}},
    {"granzyme b", "IEPDGA", {0, 4, 6}},
    {"hydroxylamine", "ANGNA", {0, 2, 5}},
    {"iodosobenzoic acid", "AWG", {0, 2, 3}},
    {"lysc", "AKPKG", {0, 2, 4, 5}},
    {"ntcb", "ACGC", {0, 1, 3, 4}},
    {"pepsin ph1.3", "AAAFAAGLLAK", {0, 3, 4, 7, 8, 9, 11}},
    {"pepsin ph2.0", "AAAWAAGYLAK", {0, 3, 4, 7, 8, 9, 11}},
    {"proteinase k", "GAGSEG", {0, 2, 5, 6}},
    {"staphylococcal peptidase i", "EEGEK", {0, 4, 5}},
    {"thermolysin", "GAGLA", {0, 1, 3, 5}},
    {"thrombin", "GRGAAPRGG", {0, 2, 7, 9}},
};

TEST(Digester, CleavageSitesOfEveryRule) {
  // A rule added to CLEAVAGE_RULES without a row in the table above makes the sizes differ and
  // fails here.
  ASSERT_EQ(SITE_CASES.size(), CLEAVAGE_RULES.size());
  for (const auto& c : SITE_CASES) {
    // The exact name decides: Arg-C and arg-c are separate rules, and of the two only arg-c cuts
    // between R and P.
    const Digester d(c.enzyme, 0, 30, 1);
    EXPECT_EQ(d.cleavage_sites(c.sequence), c.sites) << c.enzyme << " on " << c.sequence;
  }
}

TEST(Digester, WorkedTrypsinExampleWithMetLoss) {
  // Allows one missed cleavage and lengths from 7 to 35, and adds a cut after the leading M.
  const Digester d("trypsin", 1, 35, 7, "specific", true);
  const std::string seq = "MAKPEPTKRAAK";
  // The K at position 3 is followed by P and stays uncut, while 1 is the Met-loss cut. The tokens
  // are therefore M, AKPEPTK, R and AAK.
  EXPECT_EQ(d.cleavage_sites(seq), (std::vector<std::int64_t>{0, 1, 8, 9, 12}));
  const auto products = d.digest(seq);
  ASSERT_EQ(products.size(), 3u);
  // The Met-loss site counts as a missed cleavage, so MAKPEPTK has one. RAAK also has just one,
  // but its 4 residues fall below the minimum of 7.
  const std::vector<std::tuple<std::string, std::int32_t, std::int32_t>> expected = {
      {"MAKPEPTK", 0, 1}, {"AKPEPTK", 1, 0}, {"AKPEPTKR", 1, 1}};
  for (std::size_t i = 0; i < products.size(); ++i) {
    const auto& [s, start, missed] = expected[i];
    EXPECT_EQ(products[i].sequence, s);
    EXPECT_EQ(products[i].start, start);
    EXPECT_EQ(products[i].missed_cleavages, missed);
    EXPECT_EQ(products[i].digest_type, DigestType::Specific);
    // A peptide's mass is that of its residues plus one water for the two ends.
    EXPECT_NEAR(products[i].mass, compute_aa_mass(s) + MASS_H2O, 1e-9);
  }
  // AKPEPTK: 7 residue masses + water (table masses), a check on the sum.
  EXPECT_NEAR(products[1].mass, 71.03711378471 + 128.09496301399997 + 97.05276384885 + 129.04259308796998 +
                                    97.05276384885 + 101.04767846841 + 128.09496301399997 + MASS_H2O,
              1e-9);
}

TEST(Digester, ExceptionRuleOnlyForTrypsin) {
  // C K D: trypsin keeps the K uncut, trypsin/p (no exception rule) cuts it.
  EXPECT_EQ(Digester("trypsin").cleavage_sites("ACKDAK"), (std::vector<std::int64_t>{0, 6}));
  EXPECT_EQ(Digester("trypsin/p").cleavage_sites("ACKDAK"), (std::vector<std::int64_t>{0, 3, 6}));
  // A name not in the table falls back to its lower-case form, exception
  // rule included.
  EXPECT_EQ(Digester("Trypsin").cleavage_sites("ACKDAK"), (std::vector<std::int64_t>{0, 6}));
}

TEST(Digester, MetLossAndSitesThatCoincide) {
  // lysc with Met loss cuts after every K and after a leading M only.
  EXPECT_EQ(Digester("lysc", 0, 30, 1, "specific", true).cleavage_sites("MAKGKAM"),
            (std::vector<std::int64_t>{0, 1, 3, 5, 7}));
  // "\w(?=D)" ends at 1 and the Met-loss branch matches empty at 1 too: one
  // cut, so no empty token and no duplicate peptides.
  const Digester d("asp-n", 1, 30, 1, "specific", true);
  EXPECT_EQ(d.cleavage_sites("MDAK"), (std::vector<std::int64_t>{0, 1, 4}));
  std::vector<std::string> seqs;
  for (const auto& p : d.digest("MDAK")) seqs.emplace_back(p.sequence);
  // With one missed cleavage allowed, M and DAK are also joined to MDAK, which comes between them
  // because products go by start and then by end.
  EXPECT_EQ(seqs, (std::vector<std::string>{"M", "MDAK", "DAK"}));
}

TEST(Digester, WholeSequenceWithoutSitesAndLengthWindow) {
  const std::string seq = "GGGGGGGG";
  // Both limits equal the length of 8, so this also shows that the window includes its ends;
  // lowering the maximum to 7 then leaves nothing.
  auto in_window = Digester("trypsin", 0, 8, 8).digest(seq);
  ASSERT_EQ(in_window.size(), 1u);
  EXPECT_EQ(in_window[0].sequence, seq);
  EXPECT_TRUE(Digester("trypsin", 0, 7, 1).digest(seq).empty());
  // Unset lengths fall back to 1 and the sequence length.
  EXPECT_EQ(Digester("trypsin", 0, std::nullopt, std::nullopt).digest("AKGGR").size(), 2u);
  EXPECT_TRUE(Digester("trypsin").digest("").empty());
}

TEST(Digester, NaNMassForLettersWithoutMass) {
  // X has no mass, yet the peptide is kept: NaN spreads through the sum and marks the mass as
  // unknown instead of dropping the product.
  const auto products = Digester("trypsin", 0, 30, 1).digest("AXAK");
  ASSERT_EQ(products.size(), 1u);
  EXPECT_TRUE(std::isnan(products[0].mass));
  EXPECT_TRUE(std::isnan(get_aa_mass('B')));
  // The lookup is case-sensitive; a lower-case letter is not folded to its residue.
  EXPECT_TRUE(std::isnan(get_aa_mass('a')));
  EXPECT_DOUBLE_EQ(get_aa_mass('G'), 57.02146372057);
}

// Every product of the semi-specific generators checked against its
// definition, and the set against a brute-force enumeration.
TEST(Digester, SemiSpecificOrderAndCompleteness) {
  const std::string seq = "MPEPKTIDEKGRAAKLLSRWHK";
  const int missed = 1, min_len = 3, max_len = 9;
  const Digester d("trypsin", missed, max_len, min_len, "semi-specific");
  const auto sites = d.cleavage_sites(seq);
  const std::set<std::int64_t> site_set(sites.begin(), sites.end());
  // Counts the sites strictly inside a peptide, which are its missed cleavages; its own ends do
  // not count. between(0, 10) finds only the site at 5 and gives 1.
  auto between = [&](std::int64_t a, std::int64_t b) {
    return static_cast<std::int32_t>(std::count_if(sites.begin(), sites.end(), [&](auto s) { return s > a && s < b; }));
  };
  const auto products = d.digest(seq);

  // Generators in the order Specific, Specific-C, Specific-N.
  std::vector<DigestType> types;
  // Only a change of type is recorded, so three entries mean three unbroken blocks; interleaved
  // generators would give a longer list.
  for (const auto& p : products)
    if (types.empty() || types.back() != p.digest_type) types.push_back(p.digest_type);
  EXPECT_EQ(types, (std::vector<DigestType>{DigestType::Specific, DigestType::SpecificC, DigestType::SpecificN}));

  std::set<std::tuple<DigestType, std::int64_t, std::int64_t>> got;
  // Both start below any real key, so the first product of each kind passes the ordering check.
  std::tuple<std::int64_t, std::int64_t> last_c{-1, -1}, last_n{-1, 0};
  for (const auto& p : products) {
    const std::int64_t start = p.start, end = start + static_cast<std::int64_t>(p.sequence.size());
    EXPECT_EQ(p.sequence, std::string_view(seq).substr(start, end - start));
    EXPECT_NEAR(p.mass, compute_aa_mass(p.sequence) + MASS_H2O, 1e-9);
    EXPECT_EQ(p.missed_cleavages, between(start, end));
    EXPECT_TRUE(got.insert({p.digest_type, start, end}).second) << "duplicate " << p.sequence;
    if (p.digest_type == DigestType::SpecificC) {
      // Exactly one end lies on a site, here the start. A span with both ends on sites belongs to
      // Specific, which keeps the three kinds disjoint.
      EXPECT_TRUE(site_set.count(start) && !site_set.count(end));
      EXPECT_LT(last_c, std::make_tuple(start, end));  // by start, then end ascending
      last_c = {start, end};
    } else if (p.digest_type == DigestType::SpecificN) {
      EXPECT_TRUE(!site_set.count(start) && site_set.count(end));
      // Negating the start turns descending order into ascending, so one comparison covers both
      // keys: for end 5, starts 2 and 1 give (5, -2) and then (5, -1).
      const std::tuple<std::int64_t, std::int64_t> key{end, -start};  // by end, then start descending
      EXPECT_LT(last_n, key);
      last_n = key;
    }
  }
  std::set<std::tuple<DigestType, std::int64_t, std::int64_t>> expected;
  const auto n = static_cast<std::int64_t>(seq.size());
  // Tries each span of 3 to 9 residues. Where fewer than 3 residues remain, the inner loop does
  // not run.
  for (std::int64_t a = 0; a < n; ++a)
    for (std::int64_t b = a + min_len; b <= std::min(n, a + max_len); ++b) {
      if (between(a, b) > missed) continue;
      const bool sa = site_set.count(a), sb = site_set.count(b);
      // A span with neither end on a site matches none of the three branches, so the digester must
      // not produce it.
      if (sa && sb) expected.insert({DigestType::Specific, a, b});
      if (sa && !sb) expected.insert({DigestType::SpecificC, a, b});
      if (!sa && sb) expected.insert({DigestType::SpecificN, a, b});
    }
  EXPECT_EQ(got, expected);
}

TEST(Digester, ModesSelectGenerators) {
  // Cuts after 3 and 7 leave pieces of 3, 4 and 2 residues, enough for each generator to yield
  // something at lengths 2 to 9. A missing type then points to the mode and not to the sequence.
  const std::string seq = "AAKAAAKAA";
  const std::vector<std::pair<std::string, std::set<DigestType>>> cases = {
      {"specific", {DigestType::Specific}},
      {"specific-c", {DigestType::Specific, DigestType::SpecificC}},
      {"specific-n", {DigestType::Specific, DigestType::SpecificN}},
      {"specific-c-only", {DigestType::SpecificC}},
      {"specific-n-only", {DigestType::SpecificN}},
      {"semi-specific", {DigestType::Specific, DigestType::SpecificC, DigestType::SpecificN}},
  };
  for (const auto& [mode, want] : cases) {
    std::set<DigestType> seen;
    for (const auto& p : Digester("trypsin", 1, 9, 2, mode).digest(seq)) seen.insert(p.digest_type);
    EXPECT_EQ(seen, want) << mode;
  }
}

TEST(Digester, ConstructionErrors) {
  try {
    Digester("trypsin", 0, 30, 3, "unspecific");
    // Reached only when the constructor accepts the mode; FAIL() then leaves the test at once.
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupported mode: unspecific");
  }
  try {
    Digester("papain");
    FAIL();
  } catch (const ValueError& e) {
    // rfind with position 0 can match only at the very start, which makes this a prefix test and
    // leaves the rest of the message open.
    EXPECT_EQ(std::string(e.what()).rfind("Unknown enzyme: 'papain'", 0), 0u) << e.what();
  }
}

TEST(Digester, BatchDigestFlagsAndRows) {
  const Digester d("trypsin/p", 0, 30, 2);
  const std::vector<std::string> proteins = {"AAKGGR", "MMK"};
  PeptideColumns cols;
  // The last argument numbers the first protein, so the two proteins become rows 10 and 11.
  d.digest_proteins(proteins, cols, 10);
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_EQ(cols.sequence, (std::vector<std::string>{"AAK", "GGR", "MMK"}));
  EXPECT_EQ(cols.position, (std::vector<std::int32_t>{0, 3, 0}));
  // GGR starts at 3 and ends its protein, so only its C-terminal flag is set; MMK is a whole
  // protein and has both flags.
  EXPECT_EQ(cols.protein_n_term, (std::vector<std::uint8_t>{1, 0, 1}));
  EXPECT_EQ(cols.protein_c_term, (std::vector<std::uint8_t>{0, 1, 1}));
  EXPECT_EQ(cols.protein_row, (std::vector<std::int64_t>{10, 10, 11}));
  EXPECT_EQ(digest_type_name(cols.digest_type[0]), "Specific");
}

// One Digester and one Modifier shared by several threads give what one
// thread gives (each call brings its own match buffers).
TEST(Digester, SharedAcrossThreads) {
  std::vector<std::string> proteins;
  // A fixed start value for the xorshift steps below gives the same proteins on every run, so a
  // failure can be repeated.
  std::uint64_t x = 88172645463325252ull;
  for (int p = 0; p < 16; ++p) {
    // The leading M makes the Met-loss cut apply to each protein.
    std::string s = "M";
    for (int i = 0; i < 150; ++i) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      s += foundation::AMINO_ACIDS[x % 20];
    }
    proteins.push_back(s);
  }
  const Digester d("trypsin", 1, 35, 7, "specific-c", true);
  const Modifier m({"Carbamidomethyl@C"}, {"Oxidation@M", "Acetyl@Protein_N-term"}, 2);
  // Feeds the digested sequences and their terminal flags straight into the isoform step. Results
  // go into the columns passed in, so each thread can have its own while d and m are shared.
  auto run = [&](PeptideColumns& peps, IsoformColumns& isos) {
    d.digest_proteins(proteins, peps);
    m.enumerate_isoforms(peps.sequence, peps.protein_n_term, peps.protein_c_term, isos);
  };
  PeptideColumns want_peps;
  IsoformColumns want_isos;
  run(want_peps, want_isos);
  // If the modifications added no extra forms, the comparison below would hardly exercise the
  // Modifier.
  ASSERT_GT(want_isos.size(), want_peps.size());
  constexpr int kThreads = 4;
  // Sized before the threads start, so no element moves while a thread holds a reference to it,
  // and no two threads write to the same one.
  std::vector<PeptideColumns> peps(kThreads);
  std::vector<IsoformColumns> isos(kThreads);
  std::vector<std::thread> threads;
  // t is captured by value because the loop changes it while threads are starting. The rest is
  // captured by reference and must outlive the threads, which the joins ensure.
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { run(peps[t], isos[t]); });
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    // Whole columns are compared, so the order of the rows has to match as well as their contents.
    EXPECT_EQ(peps[t].sequence, want_peps.sequence);
    EXPECT_EQ(isos[t].modified_sequence, want_isos.modified_sequence);
  }
}

}  // namespace
}  // namespace karvost::spectral_library
