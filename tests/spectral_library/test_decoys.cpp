// Decoys (mutation and reverse) and the candidate table.
#include <gtest/gtest.h>

#include <map>

#include "foundation/constants.h"
#include "foundation/fragment_id.h"
#include "foundation/sequence.h"
#include "library_fixtures.h"
#include "spectral_library/candidate_table.h"
#include "spectral_library/decoy_table.h"
#include "spectral_library/decoys.h"
#include "spectral_library/partition.h"
#include "spectral_library/precursor_table.h"
#include "spectro/common/checkpoint.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace fd = karvost::foundation;
using namespace karvost::spectral_library;
using karvost::foundation::ListData;
using karvost::foundation::Table;
using karvost::testing::TempDir;

// The mass table is indexed by residue code and not by letter, so the letter is translated first.
double aa(char c) { return fd::AA_MASSES[fd::residue_code(c)]; }

TEST(MutationDecoy, ShiftsEveryBAndYIonAndNoOtherType) {
  // Second residue K, second-to-last R: b ions move by (L - K) / z, y ions
  // by (L - R) / z; c, z, a and x ions stay.
  const std::string seq = "AKPEPTIDERK";
  struct Case {
    const char* type;
    int number;
    int charge;
    double shift;
  };
  // With L at about 113.084, K at 128.095 and R at 156.101, b is about -15.011 and y about
  // -43.017. Charge divides the shift, so b9 at charge 2 moves by about -7.505. The ion number
  // plays no part.
  const double b = aa('L') - aa('K'), y = aa('L') - aa('R');
  const std::vector<Case> cases = {{"b", 2, 1, b},     {"b", 9, 2, b / 2}, {"y", 1, 1, y}, {"y", 7, 2, y / 2},
                                   {"c", 3, 1, 0.0},   {"z", 3, 1, 0.0},   {"a", 2, 2, 0.0}, {"x", 4, 1, 0.0}};
  std::vector<std::int32_t> ids;
  std::vector<double> mzs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The function gets no fragment types or charges of its own, so it has to recover them from
    // the encoded id.
    ids.push_back(static_cast<std::int32_t>(fd::encode_fragment_id(cases[i].type, cases[i].number, cases[i].charge)));
    mzs.push_back(300.0 + 10.0 * static_cast<double>(i));  // input order, not sorted again
  }
  const auto out = get_mutated_fragment_mzs(seq, ids, mzs);
  // The result is empty for a sequence that cannot be mutated, so this must hold before it is
  // dereferenced.
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_NEAR((*out)[i] - mzs[i], cases[i].shift, 1e-9) << cases[i].type << cases[i].number << "^" << cases[i].charge;

  // Modifications on the mutated residues are left as they are: the shift is
  // that of the plain residues.
  const auto modified = get_mutated_fragment_mzs("AK(UniMod:1)PEPTIDER(UniMod:7)K", ids, mzs);
  ASSERT_TRUE(modified);
  EXPECT_NEAR((*modified)[0] - mzs[0], b, 1e-9);
  EXPECT_FALSE(get_mutated_fragment_mzs("PEPK", ids, mzs));  // 4 characters or fewer
}

TEST(ReverseDecoy, ReversalTable) {
  struct Case {
    const char* input;
    // When true the last residue stays put: PEPTIDEK keeps K and reverses PEPTIDE to give
    // EDITPEPK. When false all eight residues reverse, giving KEDITPEP.
    bool fix_c_term;
    std::optional<std::string> expected;
  };
  // Residue modifications travel with their residue. A terminal tag holds its residue in place,
  // whatever fix_c_term says: .(UniMod:1)MPEPTIDEK keeps M as well as K, and PEPTIDEKR.(UniMod:2)
  // keeps R although the end is free.
  const std::vector<Case> cases = {
      {"PEPTIDEK", true, "EDITPEPK"},
      {"PEPTIDEK", false, "KEDITPEP"},
      {"PEPEPK", true, std::nullopt},  // the first n-1 residues read the same backwards
      {"PEPEP", false, std::nullopt},
      {"PEP", false, std::nullopt},    // fewer than 4 residues
      {"PEPTM(UniMod:35)IDEK", true, "EDIM(UniMod:35)TPEPK"},
      {".(UniMod:1)MPEPTIDEK", true, ".(UniMod:1)MEDITPEPK"},
      {".(UniMod:1)M(UniMod:35)PEPTIDEK", true, ".(UniMod:1)M(UniMod:35)EDITPEPK"},
      {"PEPTIDEK(UniMod:737)", true, "EDITPEPK(UniMod:737)"},
      {"PEPTIDEKR.(UniMod:2)", false, "KEDITPEPR.(UniMod:2)"},
      {"C(UniMod:4)PEPTIDEK", false, "KEDITPEPC(UniMod:4)"},
      // Reverses onto itself with its modification: no decoy either.
      {"PEM(UniMod:35)EPK", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + (c.fix_c_term ? " fixed" : " free"));
    // The optionals are compared directly, so an unexpected decoy fails just as a wrong or missing
    // one does.
    EXPECT_EQ(ReverseDecoyGenerator(c.fix_c_term).generate(c.input), c.expected);
  }
}

// A library file with hand-made modified peptides and their precursors,
// predicted through test checkpoints.
class DecoyBuild : public ::testing::TestWithParam<std::string> {
 protected:
  // Leaves the store with modified_peptide and precursor filled and no decoy or candidate table,
  // the state from which each test builds the rest.
  void SetUp() override {
    fixtures::write_test_checkpoints(dir / "ckpts", false);
    folder_.emplace(dir / "ckpts");
    predictors_ = karvost::spectro::create_predictors("cpu", "chronologer_mod", "generic", "Lumos");
    // PEPEPK and SSSSSSK read the same backwards once K is held in place, which supplies targets
    // without a reverse decoy.
    write_modified_peptides({"PEPTIDEK", "PEPEPK", "LGGNEQVTR", "AC(UniMod:4)DEFGHIKR", "SSSSSSK",
                             "M(UniMod:35)PEPTIDER", "YLSTVLTSK"});
    PrecursorIngestOptions options;
    options.charge_range = {1, 2};
    options.precursor_mz_range = {200.0, 2000.0};
    options.fragment_mz_range = std::nullopt;
    options.chunk_factor = 1;
    ingest_precursors(store, predictors_.irt.get(), predictors_.fragment.get(), nullptr, options, Partition());
  }

  // Creates and fills the table by hand, so no digestion is involved, and derives the numeric
  // columns from each sequence. The CREATE fails if the table exists, so this can run once per
  // store.
  void write_modified_peptides(const std::vector<std::string>& seqs) {
    store.execute_sql(
        "CREATE TABLE modified_peptide (modified_peptide_index BIGINT, modified_sequence VARCHAR, "
        "monoisotopic_mass DOUBLE, n_aas INT, n_mods INT, peptide_indices BIGINT[], protein_accessions VARCHAR[], "
        "n_missed_cleavages INT1, is_specific BOOLEAN)");
    std::vector<std::int64_t> index;
    std::vector<double> mass;
    std::vector<std::int32_t> n_aas, n_mods, missed;
    ListData<std::int64_t> peptides;
    ListData<std::string> accessions;
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      index.push_back(static_cast<std::int64_t>(i + 1));
      // At charge 1 the m/z is the neutral mass plus one proton, so taking the proton off gives
      // the monoisotopic mass.
      mass.push_back(fd::compute_precursor_mz(seqs[i], 1) - fd::MASS_PROTON);
      // Bracketed modifications do not count as residues: AC(UniMod:4)DEFGHIKR has 10 residues and
      // one modification site.
      n_aas.push_back(static_cast<std::int32_t>(fd::get_stripped_sequence(seqs[i]).size()));
      n_mods.push_back(static_cast<std::int32_t>(fd::parse_modified_sequence(seqs[i]).mod_sites.size()));
      missed.push_back(0);
      peptides.push_back({static_cast<std::int64_t>(i + 1)});
      accessions.push_back({std::string("P0000") + std::to_string(i)});
    }
    Table t;
    t.add_column("modified_peptide_index", index);
    t.add_column("modified_sequence", seqs);
    t.add_column("monoisotopic_mass", mass);
    t.add_column("n_aas", n_aas);
    t.add_column("n_mods", n_mods);
    t.add_column("peptide_indices", peptides);
    t.add_column("protein_accessions", accessions);
    t.add_column("n_missed_cleavages", missed);
    t.add_column("is_specific", std::vector<bool>(seqs.size(), true));
    store.ingest_df(t, "modified_peptide");
  }

  TempDir dir;
  std::optional<karvost::spectro::ScopedCheckpointFolder> folder_;
  karvost::spectro::Predictors predictors_;
  // Opened by its initialiser before SetUp() runs, so dir must be declared above it. Destruction
  // in reverse order also closes the store before the directory goes.
  LibraryStore store{dir / "library.ddb"};
};

TEST_P(DecoyBuild, EachDecoyPairsWithItsOwnTarget) {
  const std::string type = GetParam();
  DecoyTableOptions options;
  options.decoy_type = type;
  options.chunk_factor = 1;
  // The separate prediction further down passes the same 27.0; if the two differed, the fragment
  // ids could differ as well.
  options.reverse.nce = 27.0;
  build_decoy_table(store, options);
  build_candidate_table(store);

  const Table targets = store.fetch_df("SELECT * FROM precursor ORDER BY precursor_index");
  const Table decoys = store.fetch_df("SELECT * FROM decoy ORDER BY decoy_index");
  EXPECT_EQ(decoys.column_names()[0], "decoy_index");
  // Decoy rows may be fewer than target rows, so positions do not line up and each decoy has to
  // find its target by index.
  std::map<std::int64_t, std::size_t> target_row;
  for (std::size_t i = 0; i < targets.num_rows(); ++i) target_row[targets.values<std::int64_t>("precursor_index")[i]] = i;

  // Targets without a distinct reversal (PEPEPK, SSSSSSK) have no reverse
  // decoy; mutation decoys exist for every target.
  std::size_t expected = 0;
  const ReverseDecoyGenerator generator(true);
  for (const auto& s : targets.values<std::string>("modified_sequence"))
    expected += (type == "mutation" || generator.generate(s)) ? 1 : 0;
  ASSERT_EQ(decoys.num_rows(), expected);
  // For reverse this demands that at least one target really lacked a decoy, so the sample keeps
  // covering that case. For mutation the added one lets the bound hold when the counts are equal.
  ASSERT_LT(expected, type == "reverse" ? targets.num_rows() : targets.num_rows() + 1);

  for (std::size_t d = 0; d < decoys.num_rows(); ++d) {
    // A decoy has no number of its own: decoy_index repeats the precursor_index of its target, and
    // the pairing rests on that link.
    const auto it = target_row.find(decoys.values<std::int64_t>("decoy_index")[d]);
    ASSERT_NE(it, target_row.end());
    const std::size_t t = it->second;
    const std::string target_seq = targets.values<std::string>("modified_sequence")[t];
    SCOPED_TRACE(target_seq);
    EXPECT_EQ(decoys.values<std::int32_t>("precursor_charge")[d], targets.values<std::int32_t>("precursor_charge")[t]);
    // Exact comparison of doubles is intended here and for irt: the decoy must carry the very
    // values of its target, not merely close ones.
    EXPECT_EQ(decoys.values<double>("precursor_mz")[d], targets.values<double>("precursor_mz")[t]);
    EXPECT_EQ(decoys.values<double>("irt")[d], targets.values<double>("irt")[t]);
    EXPECT_EQ(decoys.values<std::string>("partition_key")[d], targets.values<std::string>("partition_key")[t]);
    const auto ids = targets.list<std::int32_t>("fragment_ids").row(t);
    if (type == "mutation") {
      // A mutation decoy keeps the target's sequence; the change shows in its fragment m/z values.
      // Code that tells targets from decoys by sequence would therefore confuse the two.
      EXPECT_EQ(decoys.values<std::string>("modified_sequence")[d], target_seq);
      const auto want = get_mutated_fragment_mzs(target_seq, ids, targets.list<double>("fragment_mzs").row(t));
      const auto got = decoys.list<double>("fragment_mzs").row(d);
      // want holds a value because each sample sequence has more than four residues.
      EXPECT_EQ(std::vector<double>(got.begin(), got.end()), *want);
    } else {
      const std::string decoy_seq = decoys.values<std::string>("modified_sequence")[d];
      EXPECT_EQ(decoy_seq, *generator.generate(target_seq));
      // Fragments predicted for the reversed sequence, every m/z kept.
      const std::vector<std::string> one = {decoy_seq};
      const std::vector<std::int64_t> z = {decoys.values<std::int32_t>("precursor_charge")[d]};
      // Predicting this one sequence alone shows that the stored fragments do not depend on which
      // others were predicted with it.
      const auto alone = predictors_.fragment->predict(one, z, 27.0)[0];
      const auto got = decoys.list<std::int32_t>("fragment_ids").row(d);
      // The ids are signed in the table and unsigned in the prediction, so they are converted
      // before comparing.
      EXPECT_EQ(std::vector<std::uint32_t>(got.begin(), got.end()), alone.fragment_ids);
    }
  }

  // Candidates: targets and decoys numbered together by m/z; a target and
  // its decoy share original_index and precursor m/z.
  const Table c = store.fetch_df("SELECT * FROM candidate ORDER BY candidate_index");
  ASSERT_EQ(c.num_rows(), targets.num_rows() + decoys.num_rows());
  EXPECT_EQ(c.column_names(),
            (std::vector<std::string>{"candidate_index", "modified_sequence", "precursor_charge", "decoy", "irt",
                                      "n_aas", "n_mods", "precursor_mz", "isotope_mzs", "isotope_ints", "fragment_ids",
                                      "fragment_mzs", "fragment_ints", "original_index"}));
  std::map<std::int64_t, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < c.num_rows(); ++i) {
    // In candidate_index order the rows must be numbered 1, 2, 3 and so on, without gaps.
    EXPECT_EQ(c.values<std::int64_t>("candidate_index")[i], static_cast<std::int64_t>(i + 1));
    if (i) {
      // Equal neighbours are allowed, since a target and its decoy have the same m/z.
      EXPECT_LE(c.values<double>("precursor_mz")[i - 1], c.values<double>("precursor_mz")[i]);
    }
    groups[c.values<std::int64_t>("original_index")[i]].push_back(i);
  }
  for (const auto& [k, rows] : groups) {
    SCOPED_TRACE(k);
    ASSERT_LE(rows.size(), 2u);
    if (rows.size() == 2) {
      // The flags must differ, so two targets or two decoys cannot pass as a pair.
      EXPECT_NE(c.values<std::uint8_t>("decoy")[rows[0]], c.values<std::uint8_t>("decoy")[rows[1]]);
      EXPECT_EQ(c.values<double>("precursor_mz")[rows[0]], c.values<double>("precursor_mz")[rows[1]]);
    } else {
      EXPECT_EQ(c.values<std::uint8_t>("decoy")[rows[0]], 0);  // a target without a decoy
    }
  }
}

// Runs the pairing test once per decoy type and uses the type as the test's name suffix, so a type
// added here may contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Types, DecoyBuild, ::testing::Values("mutation", "reverse"),
                         [](const auto& info) { return info.param; });

// Declared with TEST_F, so it runs once without a parameter; GetParam() must not be called here or
// in the fixture's SetUp().
TEST_F(DecoyBuild, BadTypeAndMissingTablesFailBeforeAnythingIsWritten) {
  DecoyTableOptions options;
  options.decoy_type = "shuffle";
  try {
    build_decoy_table(store, options);
    ADD_FAILURE() << "no error";
  } catch (const karvost::ValueError& e) {
    EXPECT_STREQ(e.what(), "Unsupported decoy type: shuffle");
  }
  // The type has to be rejected before the table is created; otherwise a failed build would leave
  // a decoy table that a later check for its existence takes as finished.
  EXPECT_FALSE(store.check_table_exists("decoy"));
  try {
    // Here precursor exists and decoy does not, so one missing table is enough to refuse.
    build_candidate_table(store);
    ADD_FAILURE() << "no error";
  } catch (const karvost::ValueError& e) {
    EXPECT_STREQ(e.what(), "Table 'precursor' or 'decoy' does not exist. Please create and populate it first.");
  }
  EXPECT_FALSE(store.check_table_exists("candidate"));

  // Without overwrite an existing candidate table stays as it is; with it,
  // the table is rebuilt.
  build_decoy_table(store, DecoyTableOptions{});
  // An empty one-column table makes both outcomes visible: left alone its count stays 0, rebuilt
  // it holds candidates.
  store.execute_sql("CREATE TABLE candidate (candidate_index BIGINT)");
  build_candidate_table(store, false);
  EXPECT_EQ(store.get_count("candidate"), 0);
  build_candidate_table(store, true);
  // The default options give a decoy for each precursor, PEPEPK included, so the total is exactly
  // double.
  EXPECT_EQ(store.get_count("candidate"), 2 * store.get_count("precursor"));
  // The precursor table can be rebuilt while the decoy table uses the
  // partition type.
  PrecursorIngestOptions again;
  again.charge_range = {2, 2};
  ingest_precursors(store, predictors_.irt.get(), predictors_.fragment.get(), nullptr, again, Partition());
  EXPECT_GT(store.get_count("precursor"), 0);
}

}  // namespace
