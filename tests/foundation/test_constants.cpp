/*
 * Pins the chemical and instrument constants to literal values, then checks that the tables built
 * from them agree with one another. The first tests read the ready-made globals, among them the
 * packaged modification table and the accession-indexed lookups that go with it. The last two
 * write small tab-separated files of their own, so they can exercise duplicate accessions, gaps
 * and malformed rows that the packaged data need not contain. There the path runs from write_file
 * through read_modification_table to build_unimod_tables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "foundation/version.h"
#include "support/temp_dir.h"

namespace kf = karvost::foundation;

// Compared with EXPECT_EQ rather than a tolerance, so even a change in the last bit, such as from
// summing in another order, fails here.
TEST(Constants, MassConstantsAreTheIsotopeSumsToTheLastBit) {
  EXPECT_EQ(kf::MASS_H2O, 18.0105646837);
  EXPECT_EQ(kf::MASS_NH3, 17.02654910101);
  EXPECT_EQ(kf::MASS_PROTON, 1.00727646677);
  EXPECT_EQ(kf::MASS_CO, 27.99491461956);
  EXPECT_EQ(kf::MASS_CO2, 43.98982923912);
  EXPECT_EQ(kf::DELTA_C12_C13, 1.0033548378);
  // The order is checked too: the entry at index 0 is the zero loss, so a loss index can also mean
  // "nothing lost".
  const std::array<double, 5> losses = {0.0, kf::MASS_H2O, kf::MASS_NH3, kf::MASS_CO, kf::MASS_CO2};
  EXPECT_EQ(kf::LOSS_MASSES, losses);
}

TEST(Constants, ResidueTablesByCode) {
  // Marks a composition that is not known, as opposed to five zeros, which say that the code adds
  // no atoms.
  constexpr std::int32_t X = kf::NAN_INT;
  struct Case {
    int code;
    double mass;  // NaN: no mass
    kf::Composition composition;
  };
  // NaN compares unequal even to itself, so rows holding it are checked with std::isnan below
  // instead of EXPECT_EQ.
  const double nan = std::nan("");
  const Case cases[] = {
      {0, 0.0, {0, 0, 0, 0, 0}},
      {1, 71.03711378471, {3, 5, 1, 1, 0}},
      {2, nan, {X, X, X, X, X}},  // B
      {3, 103.00918478471, {3, 5, 1, 1, 1}},
      {10, 113.08406397713001, {6, 11, 1, 1, 0}},  // J as I/L
      {15, 237.14772686284996, {12, 19, 3, 2, 0}},  // O
      {21, 150.95363508471, {X, X, X, X, X}},  // U: mass without composition
      {24, nan, {X, X, X, X, X}},  // X
      {25, 163.06332853254997, {9, 9, 1, 2, 0}},
      {26, nan, {X, X, X, X, X}},  // Z
      {27, 0.0, {0, 0, 0, 0, 0}},  // terminus adds nothing
  };
  EXPECT_EQ(kf::NAN_INT, -32768);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    if (std::isnan(c.mass))
      EXPECT_TRUE(std::isnan(kf::AA_MASSES[c.code]));
    else
      EXPECT_EQ(kf::AA_MASSES[c.code], c.mass);
    EXPECT_EQ(kf::AA_COMPOSITIONS[c.code], c.composition);
  }
  // Every standard residue has a mass and a composition.
  for (char aa : kf::AMINO_ACIDS) {
    EXPECT_FALSE(std::isnan(kf::AA_MASSES[kf::residue_code(aa)])) << aa;
    // The first composition entry is the carbon count. Requiring it to be positive also rules out
    // the negative NAN_INT filler.
    EXPECT_GT(kf::AA_COMPOSITIONS[kf::residue_code(aa)][0], 0) << aa;
  }
}

TEST(Constants, InstrumentMapCoversEveryClassAndIndexesTheNetworks) {
  EXPECT_EQ(kf::INSTRUMENT_MAP.front().first, "Orbitrap Astral");
  EXPECT_EQ(kf::INSTRUMENT_MAP.back().first, "Velos");
  // A class name is itself a valid key and maps to itself, so mapping an already mapped name
  // changes nothing.
  for (std::string_view cls : kf::INSTRUMENTS) EXPECT_EQ(kf::map_instrument(cls), cls);
  for (const auto& [key, cls] : kf::INSTRUMENT_MAP) EXPECT_TRUE(kf::instrument_index(cls).has_value()) << key;
  EXPECT_EQ(kf::instrument_index(*kf::map_instrument("QEHFX")), 0u);
  EXPECT_EQ(kf::instrument_index(*kf::map_instrument("Astral")), 4u);
  EXPECT_EQ(kf::instrument_index(*kf::map_instrument("Eclipse")), 1u);
  // Keys match exactly.
  EXPECT_FALSE(kf::map_instrument("astral").has_value());
  // A longer name that merely begins like an instrument family gets no class by prefix; the caller
  // receives an empty optional.
  EXPECT_FALSE(kf::map_instrument("Orbitrap Exploris 240").has_value());
}

TEST(Constants, AtomElementsPositions) {
  EXPECT_EQ(kf::ATOM_ELEMENTS[104], "2H");
  EXPECT_EQ(kf::ATOM_ELEMENTS[108], "?");
  EXPECT_EQ(kf::ATOM_ELEMENTS[15], "Ac");
  EXPECT_EQ(kf::ATOM_ELEMENTS[103], "Zr");
  const std::array<std::string_view, 6> first = {"C", "H", "N", "O", "P", "S"};
  EXPECT_TRUE(std::equal(first.begin(), first.end(), kf::ATOM_ELEMENTS.begin()));
  // A map keeps one entry per key, so a symbol listed twice would make it smaller than the list.
  ASSERT_EQ(kf::ATOM_TO_INDEX.size(), kf::ATOM_ELEMENTS.size());  // no repeated symbol
  for (std::size_t i = 0; i < kf::ATOM_ELEMENTS.size(); ++i) {
    // The round trip from position to symbol and back must return the same position, through the
    // map as well as through atom_index.
    EXPECT_EQ(kf::ATOM_TO_INDEX.at(kf::ATOM_ELEMENTS[i]), i);
    EXPECT_EQ(kf::atom_index(kf::ATOM_ELEMENTS[i]), i);
  }
  EXPECT_FALSE(kf::atom_index("Hex").has_value());
}

TEST(Constants, ExtractCarbonCount) {
  const std::pair<std::string_view, int> cases[] = {
      {"C(2)H(4)O(1)", 2},
      {"H(-2)C(-1)", -1},
      {"H(2)O(1)", 0},
      {"", 0},
      {"H(3)C(2)N(1)O(1)", 2},
      {"Ca(1)H(-2)", 0},            // calcium is not carbon
      {"C(-6)13C(6)", -6},          // isotope symbols do not count,
      {"13C(6)C(-6)", -6},          // whichever comes first
      {"13C(6)", 0},
      {"H(20)C(8)13C(4)N(1)15N(1)O(2)", 8},
      {"C()H(1)C(3)", 3},           // an incomplete group is no carbon group
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(kf::extract_c_count(text), expected) << text;
}

TEST(Constants, PackagedModificationTableHasTheNamesSettingsUse) {
  struct Row {
    std::string_view name;
    int id;
    double mass;
    std::string_view composition;
  };
  const Row rows[] = {
      {"Carbamidomethyl@C", 4, 57.021464, "H(3)C(2)N(1)O(1)"},
      {"Oxidation@M", 35, 15.994915, "O(1)"},
      {"Phospho@S", 21, 79.966331, "H(1)O(3)P(1)"},
      {"Acetyl@Protein_N-term", 1, 42.010565, "H(2)C(2)O(1)"},
      {"Gln->pyro-Glu@Q^Any_N-term", 28, -17.026549, "H(-3)N(-1)"},
  };
  const auto& table = kf::MODIFICATION_TABLE;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto found = table.find(r.name);
    // The lookup yields row numbers, which index the parallel columns used below.
    ASSERT_EQ(found.size(), 1u);  // the spectral library needs exactly one
    const std::size_t i = found[0];
    EXPECT_EQ(table.unimod_id[i], r.id);
    EXPECT_EQ(table.unimod_mass[i], r.mass);
    EXPECT_EQ(table.composition[i], r.composition);
    EXPECT_EQ(kf::UNIMOD_MASSES.at(r.id), r.mass);
    EXPECT_EQ(kf::UNIMOD_COMPOSITIONS.at(r.id), r.composition);
    // The carbon count follows from the composition text: H(3)C(2)N(1)O(1) for accession 4 gives
    // 2, while O(1) for accession 35 gives 0.
    EXPECT_EQ(kf::UNIMOD_CARBON_COUNTS.at(r.id), kf::extract_c_count(r.composition));
  }
  // Mod names are unique across the whole table.
  std::set<std::string> names(table.mod_name.begin(), table.mod_name.end());
  // The set drops duplicates, so equal sizes mean that no name occurs twice.
  EXPECT_EQ(names.size(), table.size());
  // Dense over 0 .. the largest accession; 0 itself is not a modification.
  const int largest = *std::max_element(table.unimod_id.begin(), table.unimod_id.end());
  // The extra slot is for index 0, which lets an accession be used directly as an index without an
  // offset.
  EXPECT_EQ(kf::UNIMOD_MASSES.size(), static_cast<std::size_t>(largest) + 1);
  EXPECT_TRUE(std::isnan(kf::UNIMOD_MASSES[0]));
}

TEST(Constants, PathsPointIntoThePackageData) {
  EXPECT_TRUE(std::filesystem::is_regular_file(kf::CONSTANTS_DIRECTORY / "modification.tsv"));
  EXPECT_EQ(kf::CONSTANTS_DIRECTORY, kf::DATA_PATH / "consts");
  EXPECT_EQ(kf::CKPTS_PATH, kf::DATA_PATH / "ckpts");
  EXPECT_EQ(kf::DATA_PATH.parent_path(), kf::PROJECT_ROOT);
  EXPECT_TRUE(kf::CKPTS_PATH.is_absolute());
  EXPECT_EQ(kf::APP_VERSION, "0.4.1");
}

namespace {
// Binary mode keeps the line endings exactly as given. The temporary stream is closed at the end
// of its statement, so the text is on disk before the path is returned. A second call with the
// same directory overwrites the file.
std::filesystem::path write_file(const karvost::testing::TempDir& dir, const std::string& text) {
  const auto path = dir / "modification.tsv";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}
}  // namespace

TEST(ModificationTable, AccessionTablesAreDenseWithFillersAndFirstRowWins) {
  karvost::testing::TempDir dir;
  // Lines end in CRLF, and the first and third rows have an empty last field, so a carriage return
  // left on the line would show up in the note column. Accession 1 appears twice with different
  // values, and 2 to 4 are absent.
  const auto path = write_file(dir,
                               "mod_name\tunimod_id\tunimod_mass\tcomposition\tnote\r\n"
                               "Acetyl@K\t1\t42.010565\tH(2)C(2)O(1)\t\r\n"
                               "Acetyl@Any_N-term\t1\t42.5\tC(9)\tsecond row of 1\r\n"
                               "Label@K\t5\t6.020129\tC(-6)13C(6)\t\r\n");
  const kf::ModificationTable table = kf::read_modification_table(path);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table.cell(0, "note"), "");  // an empty field stays empty text
  EXPECT_EQ(table.cell(1, "note"), "second row of 1");
  EXPECT_THROW(table.cell(0, "missing"), karvost::KeyError);

  const kf::UnimodTables t = kf::build_unimod_tables(table);
  // Three rows give six slots, because the size follows the largest accession, 5, and not the row
  // count.
  ASSERT_EQ(t.masses.size(), 6u);
  // The later row for accession 1 would have given 42.5 and nine carbons.
  EXPECT_EQ(t.masses[1], 42.010565);
  EXPECT_EQ(t.compositions[1], "H(2)C(2)O(1)");
  EXPECT_EQ(t.carbon_counts[1], 2);
  // Only the plain C(-6) group counts; the 13C(6) beside it does not bring the sum back to 0.
  EXPECT_EQ(t.carbon_counts[5], -6);
  for (int gap : {0, 2, 3, 4}) {
    EXPECT_TRUE(std::isnan(t.masses[gap])) << gap;
    EXPECT_EQ(t.compositions[gap], "") << gap;
    EXPECT_EQ(t.carbon_counts[gap], 0) << gap;
  }
}

TEST(ModificationTable, BadFilesFailWithAClearError) {
  karvost::testing::TempDir dir;
  EXPECT_THROW(kf::read_modification_table(dir / "absent.tsv"), karvost::FileNotFoundError);
  const std::pair<std::string, std::string> cases[] = {
      {"mod_name\tunimod_id\tunimod_mass\n", "no column 'composition'"},
      {"mod_name\tunimod_id\tunimod_mass\tcomposition\nA@K\t1\t42.0\n", "line 2: expected 4 fields, found 3"},
      {"mod_name\tunimod_id\tunimod_mass\tcomposition\nA@K\t-1\t42.0\tC(1)\n", "invalid unimod_id '-1'"},
      {"mod_name\tunimod_id\tunimod_mass\tcomposition\nA@K\t1\tabc\tC(1)\n", "invalid unimod_mass 'abc'"},
  };
  for (const auto& [text, message] : cases) {
    const auto path = write_file(dir, text);
    try {
      kf::read_modification_table(path);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "no error for " << message;
    } catch (const karvost::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}
