// Modifications: table construction, isoform order and limits, masses, and
// the registration errors.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/sequence.h"
#include "spectral_library/modifications.h"

namespace karvost::spectral_library {
namespace {

using Isoforms = std::vector<std::pair<std::string, double>>;

// Checks how Modifier turns lists of fixed and variable modification names into a table of choices
// per residue and position, and how it enumerates isoforms from that table. Most tests build a
// Modifier from the two lists and a limit, then compare the exact isoform order, the table entries
// or the error text. texts drops the masses where only strings and order matter. custom_table
// supplies entries made up for a test, and WarningCapture has to be alive before the Modifier is
// built, because the warning comes from its constructor.
std::vector<std::string> texts(const Isoforms& isoforms) {
  std::vector<std::string> out;
  for (const auto& [s, m] : isoforms) out.push_back(s);
  return out;
}

// Collects the WARNING records emitted while it lives.
class WarningCapture {
 public:
  // The sink's callback holds this object's address, so the object must stay where it is while the
  // sink is registered.
  WarningCapture() {
    id_ = log::add_sink(std::make_shared<log::CallbackSink>([this](const log::Record& r) {
      messages.push_back(r.message);
    }), log::Level::WARNING);
  }
  // Without the removal, a later warning would call back into a destroyed object.
  ~WarningCapture() { log::remove_sink(id_); }
  std::vector<std::string> messages;

 private:
  int id_;
};

// The table's vectors run in parallel, one entry per row, so each row must push to all of them.
// Repeated names are kept, which the duplicate-name case needs.
foundation::ModificationTable custom_table(const std::vector<std::tuple<std::string, int, double>>& rows) {
  foundation::ModificationTable t;
  for (const auto& [name, id, mass] : rows) {
    t.mod_name.push_back(name);
    t.unimod_id.push_back(id);
    t.unimod_mass.push_back(mass);
    t.composition.emplace_back();
    // std::to_string writes six decimals, so the text cell for a mass of 1.0 is "1.000000", while
    // unimod_mass keeps the full double.
    t.rows.push_back({name, std::to_string(id), std::to_string(mass), ""});
  }
  t.columns = {"mod_name", "unimod_id", "unimod_mass", "composition"};
  return t;
}

// The isoforms come like the readings of a counter whose leftmost position turns slowest: the
// N-terminus changes only after both forms of M have passed, and the unmodified choice comes first
// at each position.
TEST(Modifier, IsoformOrderOfMCK) {
  const std::vector<std::string> fixed = {"Carbamidomethyl@C"};
  const std::vector<std::string> variable = {"Oxidation@M", "Acetyl@Protein_N-term"};
  const std::vector<std::string> all = {"MC(UniMod:4)K", "M(UniMod:35)C(UniMod:4)K", ".(UniMod:1)MC(UniMod:4)K",
                                        ".(UniMod:1)M(UniMod:35)C(UniMod:4)K"};
  EXPECT_EQ(texts(Modifier(fixed, variable, 2).get_isoforms("MCK", true, false)), all);
  // The limit counts variable modifications only. With limit 1 just the fourth isoform, acetylated
  // and oxidized, is dropped, while the fixed one on C is in every isoform.
  EXPECT_EQ(texts(Modifier(fixed, variable, 1).get_isoforms("MCK", true, false)),
            std::vector<std::string>(all.begin(), all.begin() + 3));
  // Without the protein N-terminus flag the acetylation can't apply, which leaves the first two
  // isoforms.
  EXPECT_EQ(texts(Modifier(fixed, variable, 2).get_isoforms("MCK", false, false)),
            std::vector<std::string>(all.begin(), all.begin() + 2));
}

TEST(Modifier, LimitFiltersTheFullEnumerationInOrder) {
  // A limit of 0 means no limit, as the 32 isoforms below show.
  const Modifier unlimited({"Carbamidomethyl@C"}, {"Oxidation@M", "Acetyl@Protein_N-term", "Amidated@Any_C-term"}, 0);
  const Modifier limited({"Carbamidomethyl@C"}, {"Oxidation@M", "Acetyl@Protein_N-term", "Amidated@Any_C-term"}, 2);
  const auto all = unlimited.get_isoforms("MMCMK", true, false);
  ASSERT_EQ(all.size(), 32u);  // 2 (N-term) x 2 x 2 x 2 (three M) x 2 (C-term)
  // Counts the modifications other than the fixed one. The nine characters compared include the
  // closing parenthesis, so an id that merely begins with 4 isn't taken for UniMod:4.
  auto n_variable = [](const std::string& s) {
    int n = 0;
    for (std::size_t p = s.find("UniMod:"); p != std::string::npos; p = s.find("UniMod:", p + 1))
      n += s.compare(p, 9, "UniMod:4)") != 0;
    return n;
  };
  std::vector<std::string> filtered;
  for (const auto& [s, m] : all)
    if (n_variable(s) <= 2) filtered.push_back(s);
  EXPECT_EQ(texts(limited.get_isoforms("MMCMK", true, false)), filtered);
  // Five sites can vary: the N-terminus, three M and the C-terminus. There is one way to modify
  // none, five to modify one and ten to modify two, so 16 of the 32 isoforms remain.
  EXPECT_EQ(filtered.size(), 1u + 5u + 10u);

  // Every mass is residues + modifications + one water.
  for (const auto& [s, m] : all)
    EXPECT_NEAR(m, foundation::compute_precursor_mz(s, 1) - foundation::MASS_PROTON, 1e-9) << s;
}

// A name given twice must not add a second equal choice to its residue, or M(UniMod:35)K would be
// listed twice.
TEST(Modifier, DuplicateVariableNamesGiveEachIsoformOnce) {
  EXPECT_EQ(texts(Modifier({}, {"Oxidation@M", "Oxidation@M"}, 2).get_isoforms("MK", false, false)),
            (std::vector<std::string>{"MK", "M(UniMod:35)K"}));
  EXPECT_EQ(texts(Modifier({"Carbamidomethyl@C", "Carbamidomethyl@C"}, {}, 2).get_isoforms("CK", false, false)),
            (std::vector<std::string>{"C(UniMod:4)K"}));
  // No modifications at all: the plain peptide.
  const auto plain = Modifier().get_isoforms("PEPTIDE", true, true);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].first, "PEPTIDE");
}

TEST(Modifier, FixedReplacesVariableWithWarning) {
  WarningCapture capture;
  const Modifier m({"Carbamidomethyl@C"}, {"Carboxymethyl@C"}, 2);
  // The fixed choice is the only one left, so plain C is gone too. Away from the termini a
  // choice's mass includes the residue: 57.021464 + 103.009185 = 160.030649.
  EXPECT_EQ(m.mod_table().at('C', PositionClass::NonTerm),
            (std::vector<ModChoice>{{"C(UniMod:4)", 57.021464 + 103.00918478471}}));
  ASSERT_EQ(capture.messages.size(), 1u);
  // Searching backwards from position 0 matches only at the start, so this is a prefix test. The
  // text after the prefix, beginning with the mass of C(UniMod:6), isn't compared.
  EXPECT_EQ(capture.messages[0].rfind("Fixed modification C^non-term overrides other modifications for non-term: "
                                      "[('C', 103.00918478471), ('C(UniMod:6)', ",
                                      0),
            0u)
      << capture.messages[0];
}

TEST(Modifier, TerminalEntries) {
  const Modifier m({}, {"Acetyl@Any_N-term", "Gln->pyro-Glu@Q^Any_N-term"}, 2);
  const auto& t = m.mod_table();
  // Any-terminal choices reach both the peptide and the protein terminus.
  EXPECT_EQ(t.at('A', PositionClass::NTerm), (std::vector<ModChoice>{{"", 0.0}, {".(UniMod:1)", 42.010565}}));
  EXPECT_EQ(t.at('A', PositionClass::ProteinNTerm), t.at('A', PositionClass::NTerm));
  // Q has one choice more than A: unmodified, acetylated, and the pyro-Glu form that is tied to Q.
  EXPECT_EQ(t.at('Q', PositionClass::NTerm).size(), 3u);
  EXPECT_EQ(t.at('Q', PositionClass::CTerm), (std::vector<ModChoice>{{"", 0.0}}));
  // find reports a letter outside the residues with a null pointer, while at throws for one.
  EXPECT_EQ(t.find('B', PositionClass::NonTerm), nullptr);
  EXPECT_THROW(t.at('X', PositionClass::NonTerm), KeyError);

  // A fixed protein-terminal modification wins over a fixed any-terminal one.
  const auto table = custom_table({{"Lo@Any_N-term", 900, 1.0}, {"Hi@Protein_N-term", 901, 2.0}});
  const Modifier f({"Lo@Any_N-term", "Hi@Protein_N-term"}, {}, 2, table);
  // A fixed terminal modification leaves one choice, with no unmodified one beside it. Lo still
  // holds at a peptide's N-terminus, and Hi replaces it only at the protein's.
  EXPECT_EQ(f.mod_table().at('K', PositionClass::NTerm), (std::vector<ModChoice>{{".(UniMod:900)", 1.0}}));
  EXPECT_EQ(f.mod_table().at('K', PositionClass::ProteinNTerm), (std::vector<ModChoice>{{".(UniMod:901)", 2.0}}));
}

TEST(Modifier, RegistrationErrors) {
  const auto table = custom_table(
      {{"Dup@K", 900, 1.0}, {"Dup@K", 901, 2.0}, {"Odd@Protein_core", 902, 3.0}, {"NoSite", 903, 4.0}});
  // custom selects the table built above instead of the default one.
  struct Case {
    std::string name;
    bool custom;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Foo@M", false, "Modification Foo@M not found in the modification"},
      {"Dup@K", true, "Multiple modifications found for Dup@K"},
      {"Odd@Protein_core", true, "Modification 'protein_core' is not supported."},
      {"NoSite", true, "Modification NoSite must have the form Name@Site"},
      {"Oxidation@U", false,
       "Modification Oxidation@U sits on residue U, which no peptide can hold; residues are ACDEFGHIKLMNPQRSTVWY"},
  };
  for (const auto& c : cases) {
    // Each bad name is tried in both lists, the other list being empty, and must give the same
    // message in either.
    for (bool as_fixed : {true, false}) {
      const std::vector<std::string> names = {c.name};
      try {
        if (c.custom)
          Modifier(as_fixed ? names : std::vector<std::string>{}, as_fixed ? std::vector<std::string>{} : names, 2,
                   table);
        else
          Modifier(as_fixed ? names : std::vector<std::string>{}, as_fixed ? std::vector<std::string>{} : names, 2);
        ADD_FAILURE() << c.name << " was accepted";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
}

TEST(Modifier, BatchEnumerationSkipsAndCounts) {
  const Modifier m(split_modification_names("Carbamidomethyl@C;;"), split_modification_names("Oxidation@M"), 2);
  const std::vector<std::string> peptides = {"CCCCCK", "PEPXK", "PEPUK", "PEPOK", "pepk", "MK"};
  const std::vector<std::uint8_t> n_term = {0, 0, 0, 0, 0, 1};
  const std::vector<std::uint8_t> c_term = {0, 0, 0, 0, 0, 0};
  IsoformColumns out;
  // The last argument is the number of the first peptide, so the six peptides are rows 100 to 105.
  // The four that can't be enumerated are reported by row and add nothing to the output.
  const auto skips = m.enumerate_isoforms(peptides, n_term, c_term, out, 100);
  EXPECT_EQ(skips.excluded_letter, 2u);
  EXPECT_EQ(skips.invalid_letter, 2u);
  EXPECT_EQ(skips.rows, (std::vector<std::int64_t>{101, 102, 103, 104}));
  EXPECT_EQ(out.modified_sequence,
            (std::vector<std::string>{"C(UniMod:4)C(UniMod:4)C(UniMod:4)C(UniMod:4)C(UniMod:4)K", "MK", "M(UniMod:35)K"}));
  // Fixed modifications count here: CCCCCK has five and is still enumerated under the limit of 2,
  // which concerns variable ones.
  EXPECT_EQ(out.n_mods, (std::vector<std::int32_t>{5, 0, 1}));
  EXPECT_EQ(out.n_aas, (std::vector<std::int32_t>{6, 2, 2}));
  // Both isoforms of MK point to row 105, as skipped peptides keep their row numbers and don't
  // shift the later ones.
  EXPECT_EQ(out.peptide_row, (std::vector<std::int64_t>{100, 105, 105}));
  // The call for a single peptide throws on a letter that the batch call skips and counts.
  EXPECT_THROW(m.get_isoforms("PEPOK", false, false), KeyError);
  EXPECT_EQ(split_modification_names(""), std::vector<std::string>{});
}

}  // namespace
}  // namespace karvost::spectral_library
