/*
 * Checks the turning of modified peptide text into code, site and id lists and back, and the
 * precursor m/z computed from either form. The parse and write tables pin exact lists and exact
 * text, and a round trip joins the two. The m/z tests compare doubles for exact equality, so a
 * changed order of additions can fail them even where the result is chemically the same. Faulty
 * input has to end in a typed error, while a missing mass has to come out as NaN.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "foundation/sequence.h"

namespace kf = karvost::foundation;
using Codes = std::vector<std::int32_t>;

namespace {
// Letters count from A = 1, so P, E, T, I, D are 16, 5, 20, 9, 4; code 27 marks both ends.
const Codes kPeptide = {27, 16, 5, 16, 20, 9, 4, 5, 27};
}

TEST(ModifiedSequence, ParseCases) {
  struct Case {
    std::string_view text;
    Codes codes, sites, ids;
  };
  // Sites are indexes into the code list, where the opening 27 holds index 0. The C of "AC"
  // therefore has site 2, and a tag after the last letter of PEPTIDE has site 8, the closing 27. A
  // lone dot gives one 27 but empty text gives none.
  const Case cases[] = {
      {"PEPTIDE", kPeptide, {}, {}},
      {".PEPTIDE", kPeptide, {}, {}},
      {".PEPTIDE.", kPeptide, {}, {}},
      {"AC(UniMod:4)DEFGH", {27, 1, 3, 4, 5, 6, 7, 8, 27}, {2}, {4}},
      {".(UniMod:1)PEPTIDE", kPeptide, {0}, {1}},
      {"PEPTIDE.(UniMod:2)", kPeptide, {8}, {2}},
      {"(UniMod:1)PEPTIDE", kPeptide, {0}, {1}},  // a bare leading tag is N-terminal
      {".(UniMod:1)PEP(UniMod:35)TIDE.(UniMod:2)", kPeptide, {0, 3, 8}, {1, 35, 2}},
      {"M(UniMod:0035)K", {27, 13, 11, 27}, {1}, {35}},  // leading zeros
      {".", {27}, {}, {}},
      {"", {}, {}, {}},
      {"PEP tide-1", {27, 16, 5, 16, 27}, {}, {}},  // characters outside the notation are skipped
      {"C(UniMod:)K", {27, 3, 21, 13, 11, 27}, {}, {}},  // an incomplete tag is read as letters
  };
  // One object goes through the whole table, so a longer result is followed by a shorter one; the
  // empty text must clear the 27 that "." left.
  kf::ParsedSequence reused;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto [codes, sites, ids] = kf::parse_modified_sequence(c.text);
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(sites, c.sites);
    EXPECT_EQ(ids, c.ids);
    // The reusable form gives the same result whatever it held before.
    kf::parse_modified_sequence(c.text, reused);
    EXPECT_EQ(reused.codes, c.codes);
    EXPECT_EQ(reused.mod_sites, c.sites);
    EXPECT_EQ(reused.mod_ids, c.ids);
  }
}

TEST(ModifiedSequence, AccessionTooLargeForTheIntegerIsAnError) {
  // The ids are 32-bit integers, whose largest value is 2147483647. The text overload of the m/z
  // function reads tags too and must refuse the same number.
  EXPECT_THROW(kf::parse_modified_sequence("C(UniMod:99999999999)K"), karvost::ValueError);
  EXPECT_THROW(kf::compute_precursor_mz("(UniMod:99999999999)K", 2), karvost::ValueError);
}

TEST(ModifiedSequence, WriteCases) {
  struct Case {
    std::string_view sequence;
    Codes sites, ids;
    std::string_view expected;
  };
  // Site 0 stands before the first letter and site length + 1 after the last, so in PEK site 4 is
  // the C-terminal tag. Where a site comes twice, the first id is written.
  const Case cases[] = {
      {"PEPTIDE", {0, 3, 8}, {1, 35, 2}, ".(UniMod:1)PEP(UniMod:35)TIDE.(UniMod:2)"},
      {"PEPTIDE", {3, 3}, {35, 21}, "PEP(UniMod:35)TIDE"},  // one tag per residue
      {"ACDK", {2}, {4}, "AC(UniMod:4)DK"},  // no dots without terminal tags
      {"PEPTIDE", {}, {}, "PEPTIDE"},
      {"", {0}, {1}, ""},
      {"PEK", {1, 4}, {4, 2}, "P(UniMod:4)EK.(UniMod:2)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kf::get_modified_sequence(c.sequence, c.sites, c.ids), c.expected) << c.expected;
  }
  // Sites and ids are paired by position, so lists of 2 and 1 cannot be matched.
  const Codes two = {1, 2}, one = {4};
  try {
    kf::get_modified_sequence("PEPTIDE", two, one);
    ADD_FAILURE();
  } catch (const karvost::ValueError& e) {
    EXPECT_STREQ(e.what(), "mod_sites and mod_types must have the same length");
  }
}

TEST(ModifiedSequence, WriteThenParseRoundTrips) {
  const Codes sites = {0, 3, 8}, ids = {1, 35, 2};
  const std::string text = kf::get_modified_sequence("PEPTIDE", sites, ids);
  const auto parsed = kf::parse_modified_sequence(text);
  EXPECT_EQ(parsed.codes, kPeptide);
  EXPECT_EQ(parsed.mod_sites, sites);
  EXPECT_EQ(parsed.mod_ids, ids);
}

TEST(ModifiedSequence, StrippedSequence) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {".(UniMod:1)AC(UniMod:4)K.", "ACK"},
      {"PEPTIDE", "PEPTIDE"},
      {"(UniMod:1)M(UniMod:35)K.(UniMod:2)", "MK"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(kf::get_stripped_sequence(text), expected) << text;
}

TEST(PrecursorMz, WorkedValuesToTheLastBit) {
  // The two values agree with each other: (800.36724 + 1.00728) / 2 = 400.68726.
  EXPECT_EQ(kf::compute_precursor_mz("PEPTIDE", 1), 800.3672404934799);
  EXPECT_EQ(kf::compute_precursor_mz("PEPTIDE", 2), 400.68725848012497);
  EXPECT_EQ(kf::compute_precursor_mz(".PEPTIDE.", 2), 400.68725848012497);
}

TEST(PrecursorMz, TextAndParsedFormsAgreeBitForBit) {
  // The text overload sums without building arrays; it must add the same
  // masses in the same order as the parsed form.
  for (std::string_view text : {"AC(UniMod:4)DEFGHM(UniMod:35)K", ".(UniMod:1)PEP(UniMod:35)TIDE.(UniMod:2)",
                                "(UniMod:1)M(UniMod:35)C(UniMod:4)K", "GGGGG", "."}) {
    const auto p = kf::parse_modified_sequence(text);
    for (int z : {1, 2, 3, 4}) {
      EXPECT_EQ(kf::compute_precursor_mz(text, z), kf::compute_precursor_mz(p.codes, p.mod_ids, z)) << text << z;
    }
  }
  // More tags than the text form keeps on its stack, with mixed masses so
  // that the order of the additions shows in the last bits.
  std::string many = "(UniMod:1)";
  // Nine M tags (i = 0, 3, ... 24), sixteen C tags and the two terminal ones make the 27 checked
  // below.
  for (int i = 0; i < 25; ++i) many += i % 3 ? "C(UniMod:4)" : "M(UniMod:35)";
  many += "K.(UniMod:2)";
  const auto p = kf::parse_modified_sequence(many);
  ASSERT_EQ(p.mod_ids.size(), 27u);
  EXPECT_EQ(kf::compute_precursor_mz(many, 3), kf::compute_precursor_mz(p.codes, p.mod_ids, 3));

  // Written out: water, residues in order, then modification masses.
  double mass = kf::MASS_H2O;
  for (char c : std::string_view("ACK")) mass += kf::AA_MASSES[kf::residue_code(c)];
  mass += kf::UNIMOD_MASSES[1];
  mass += kf::UNIMOD_MASSES[4];
  EXPECT_EQ(kf::compute_precursor_mz(".(UniMod:1)AC(UniMod:4)K", 3), (mass + 3 * kf::MASS_PROTON) / 3);
}

TEST(PrecursorMz, FaultsAreErrorsAndMissingMassesNaN) {
  EXPECT_THROW(kf::compute_precursor_mz("PEPTIDE", 0), karvost::ZeroDivisionError);
  const Codes codes = {27, 16, 27}, none = {};
  EXPECT_THROW(kf::compute_precursor_mz(codes, none, 0), karvost::ZeroDivisionError);
  // The table's size is the first index past its end, so the tag reads well but its mass lookup
  // must fail.
  const std::string outside = "C(UniMod:" + std::to_string(kf::UNIMOD_MASSES.size()) + ")K";
  EXPECT_THROW(kf::compute_precursor_mz(outside, 2), karvost::IndexError);
  // Code 27 is still accepted as an end marker; 28 is the first value outside the table.
  const Codes bad_code = {27, 28, 27}, bad_id = {-1};
  EXPECT_THROW(kf::compute_precursor_mz(bad_code, none, 2), karvost::IndexError);
  EXPECT_THROW(kf::compute_precursor_mz(codes, bad_id, 2), karvost::IndexError);
  // Letters without a mass and accessions without a row give NaN.
  EXPECT_TRUE(std::isnan(kf::compute_precursor_mz("PEBTIDE", 2)));
  EXPECT_TRUE(std::isnan(kf::compute_precursor_mz("PEPTIDEX", 2)));
  EXPECT_TRUE(std::isnan(kf::compute_precursor_mz("C(UniMod:0)K", 2)));
}
