// Library batches: the seeded split and the batch files built from a base
// library, read back through the store operations the search uses.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "foundation/paths.h"
#include "library_fixtures.h"
#include "spectral_library/batches.h"
#include "spectral_library/decoys.h"
#include "spectro/common/checkpoint.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace karvost::spectral_library;
using karvost::foundation::DIAWorkflowSettings;
using karvost::foundation::Table;
using karvost::testing::TempDir;

// A base library holding only modified_peptide rows 1..n, the first
// `specific` of them fully specific.
fs::path index_only_base(const TempDir& dir, std::int64_t n, std::int64_t specific) {
  const auto path = dir / "base.ddb";
  const LibraryStore store(path);
  // There is no modified_sequence column here, so a split of this base has only the index and
  // is_specific to work from.
  store.execute_sql("CREATE TABLE modified_peptide (modified_peptide_index BIGINT, is_specific BOOLEAN)");
  // range() excludes its upper end, hence the + 1. The parameters bind in order, so {20, 100}
  // gives rows 1 to 100 with is_specific true up to 20, and n = 0 gives an empty table.
  store.execute_sql("INSERT INTO modified_peptide SELECT i, i <= ? FROM range(1, ? + 1) t(i)",
                    {specific, n});
  return path;
}

// Returns one list of modified_peptide indices per batch. The generator is built afresh on each
// call, so two equal results cannot come from state kept in an earlier generator.
std::vector<std::vector<std::int64_t>> split(const fs::path& base, std::int64_t batches, std::optional<std::int64_t> seed,
                                             const std::string& mode = "specific") {
  DIAWorkflowSettings s;
  s.general.random_seed = seed;
  return BatchLibraryGenerator(base, s.general, s.library).generate_batch_indices(batches, mode);
}

TEST(BatchSplit, SizesSeedsAndTheSpecificFirstBatch) {
  TempDir dir;
  const auto base = index_only_base(dir, 10, 10);
  // Ten indices do not divide evenly by three; the expected sizes 4, 3 and 3 put the one left over
  // in the first batch.
  const auto parts = split(base, 3, 7);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].size(), 4u);
  EXPECT_EQ(parts[1].size(), 3u);
  EXPECT_EQ(parts[2].size(), 3u);
  // Joined and sorted, the batches must give back exactly 1 to 10, which rules out both a lost
  // index and one handed out twice.
  std::vector<std::int64_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  // The same seed gives the same split; other seeds shuffle differently.
  EXPECT_EQ(split(base, 3, 7), parts);
  // Two seeds may happen to give the same shuffle, so the check asks for more than one distinct
  // result among five seeds, not for five.
  std::set<std::vector<std::vector<std::int64_t>>> seen;
  for (std::int64_t seed = 0; seed < 5; ++seed) seen.insert(split(base, 3, seed));
  EXPECT_GT(seen.size(), 1u);
  // No seed: a split all the same (every index once).
  const auto unseeded = split(base, 3, std::nullopt);
  EXPECT_EQ(unseeded[0].size(), 4u);

  // Semi-specific, 100 modified peptides of which 20 are specific, in 4
  // batches: q = 25, so batch 0 holds the 20 specific ones and then 5
  // others.
  TempDir dir2;
  const auto semi = split(index_only_base(dir2, 100, 20), 4, 3, "semi-specific");
  ASSERT_EQ(semi[0].size(), 25u);
  // Comparing the two conditions as booleans checks both directions: positions 0 to 19 must hold
  // indices up to 20, and positions 20 to 24 larger ones.
  for (std::size_t i = 0; i < 25; ++i) EXPECT_EQ(semi[0][i] <= 20, i < 20) << i;

  EXPECT_THROW(split(base, 0, 7), karvost::ValueError);
  TempDir dir3;
  EXPECT_THROW(split(index_only_base(dir3, 0, 0), 1, 7), karvost::ValueError);
}

// The modified forms of one peptide (oxidation states, positional
// isomers, terminal tags) always share a batch, whatever the seed, and the
// batches stay near an even split.
TEST(BatchSplit, ModifiedFormsOfAPeptideShareABatch) {
  TempDir dir;
  const auto path = dir / "base.ddb";
  const LibraryStore store(path);
  store.execute_sql(
      "CREATE TABLE modified_peptide (modified_peptide_index BIGINT, modified_sequence VARCHAR, is_specific BOOLEAN)");
  // 40 peptides: every fourth has three forms (two oxidised isomers and an
  // N-terminal acetyl form), the others one; 60 modified peptides.
  // The peptide number spelt in residue letters makes each sequence its own.
  store.execute_sql(
      "INSERT INTO modified_peptide SELECT row_number() OVER (ORDER BY p, f), replace(s, '#', "
      "translate(CAST(p AS VARCHAR), '0123456789', 'ACDEFGHIKL')), p < 20 FROM ("
      "SELECT p, 0 AS f, 'PEPM#MK' AS s FROM range(40) t(p) UNION ALL "
      "SELECT p, 1, 'PEPM(UniMod:35)#MK' FROM range(0, 40, 4) t(p) UNION ALL "
      "SELECT p, 2, '.(UniMod:1)PEPM#M(UniMod:35)K' FROM range(0, 40, 4) t(p))");
  const Table table = store.fetch_df("SELECT modified_peptide_index, modified_sequence FROM modified_peptide");
  std::map<std::int64_t, std::string> peptide_of;
  for (std::size_t i = 0; i < table.num_rows(); ++i) {
    std::string stripped;
    const std::string text = table.column("modified_sequence").text_at(i);
    for (std::size_t k = 0; k < text.size(); ++k) {
      // A modification is skipped by moving k to its closing bracket, which the loop's ++k then
      // steps over; this relies on every opening bracket having a partner. For p = 0, PEPMAMK,
      // PEPM(UniMod:35)AMK and .(UniMod:1)PEPMAM(UniMod:35)K all strip to PEPMAMK.
      if (text[k] == '(') k = text.find(')', k);
      else if (text[k] != '.') stripped += text[k];
    }
    peptide_of[table.values<std::int64_t>("modified_peptide_index")[i]] = stripped;
  }
  ASSERT_EQ(peptide_of.size(), 60u);

  // Half of the rows are specific, so the modes have something to differ on: p < 20 covers 5
  // peptides with three forms and 15 with one, 30 rows in all.
  for (const std::string mode : {"specific", "semi-specific"}) {
    for (std::int64_t seed = 0; seed < 6; ++seed) {
      const auto parts = split(path, 4, seed, mode);
      ASSERT_EQ(parts.size(), 4u);
      std::map<std::string, std::set<std::size_t>> batches_of;
      std::vector<std::int64_t> all;
      for (std::size_t b = 0; b < parts.size(); ++b) {
        // An even split is 15 each; a batch ends within one peptide (3
        // forms) of its share.
        EXPECT_GE(parts[b].size(), 13u) << mode << " seed " << seed << " batch " << b;
        EXPECT_LE(parts[b].size(), 17u) << mode << " seed " << seed << " batch " << b;
        for (auto index : parts[b]) {
          // at() throws on an index that the table does not hold, so an invented index cannot slip
          // through.
          batches_of[peptide_of.at(index)].insert(b);
          all.push_back(index);
        }
      }
      std::sort(all.begin(), all.end());
      EXPECT_EQ(all.size(), 60u);
      // On a sorted list std::unique returns the end only when no two neighbours are equal, so no
      // index occurs twice. Together with the count of 60, the batches cover the whole table.
      EXPECT_EQ(std::unique(all.begin(), all.end()), all.end());
      EXPECT_EQ(batches_of.size(), 40u);
      for (const auto& [peptide, batches] : batches_of)
        EXPECT_EQ(batches.size(), 1u) << peptide << " is split over batches (" << mode << ", seed " << seed << ")";
    }
  }
  // More batches than peptides leaves no early batch empty while peptides
  // remain: 3 peptides (5 forms) in 3 batches give one peptide each.
  TempDir dir2;
  const auto small = dir2 / "base.ddb";
  const LibraryStore small_store(small);
  small_store.execute_sql(
      "CREATE TABLE modified_peptide (modified_peptide_index BIGINT, modified_sequence VARCHAR, is_specific BOOLEAN)");
  // AMK brings three of the five rows, more than an even share of 5 / 3. Filling by row count
  // alone could put CDK and AMK in the first batch and EFR in the second, leaving the third empty.
  small_store.execute_sql("INSERT INTO modified_peptide VALUES (1, 'AMK', true), (2, 'AM(UniMod:35)K', true), "
                          "(3, '.(UniMod:1)AMK', true), (4, 'CDK', true), (5, 'EFR', true)");
  for (std::int64_t seed = 0; seed < 4; ++seed) {
    const auto parts = split(small, 3, seed);
    ASSERT_EQ(parts.size(), 3u);
    for (const auto& part : parts) EXPECT_FALSE(part.empty()) << "seed " << seed;
  }
}

TEST(BatchSplit, FileNames) {
  EXPECT_EQ(batch_file_name(0), "library_batch_0000.ddb");
  EXPECT_EQ(batch_file_name(12), "library_batch_0012.ddb");
}

// Every table of a batch file, rows in their index order.
std::map<std::string, Table> batch_tables(const fs::path& path) {
  const LibraryStore s(path, true);
  // SQL promises no row order without ORDER BY, so each table is sorted by its key before two
  // files are compared.
  return {{"protein", s.fetch_df("SELECT * FROM protein ORDER BY protein_accession")},
          {"peptide", s.fetch_df("SELECT * FROM peptide ORDER BY peptide_index")},
          {"modified_peptide", s.fetch_df("SELECT * FROM modified_peptide ORDER BY modified_peptide_index")},
          {"precursor", s.fetch_df("SELECT * FROM precursor ORDER BY precursor_index")},
          {"decoy", s.fetch_df("SELECT * FROM decoy ORDER BY decoy_index")},
          {"candidate", s.fetch_df("SELECT * FROM candidate ORDER BY candidate_index")}};
}

// Gives each test its own base library and test checkpoints in a temporary directory. Members are
// destroyed in reverse order, so folder_ is released while the directory it points into still
// exists; keep dir declared first.
class BatchFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::write_test_checkpoints(dir / "ckpts");
    folder_.emplace(dir / "ckpts");
    settings = fixtures::small_settings();
    settings.library.precursor_mz_range = {300.0, 1500.0};
    base = fixtures::build_small_base(dir.path(), settings);
  }
  TempDir dir;
  // Optional because the folder can be entered only in SetUp(), after the checkpoints are written;
  // a plain member would be constructed too early.
  std::optional<karvost::spectro::ScopedCheckpointFolder> folder_;
  DIAWorkflowSettings settings;
  fs::path base;
};

TEST_F(BatchFiles, BuildsCompleteBatchesOnRequest) {
  const LibraryStore base_store(base, true);
  const auto base_count = base_store.get_count("modified_peptide");
  ASSERT_GT(base_count, 4);
  const auto out = dir / "batches";
  auto batches = generate_library_batches(base, 2, out, settings);
  EXPECT_FALSE(fs::exists(out));  // nothing happens before the first ask

  std::int64_t total = 0;
  std::vector<fs::path> paths;
  while (auto path = batches.next()) paths.push_back(*path);
  ASSERT_EQ(paths.size(), 2u);
  // Once the last batch is handed out, asking again must yield an empty result rather than start
  // over.
  EXPECT_FALSE(batches.next());
  std::set<std::string> files;
  // Listing the directory, instead of testing for two known names, also catches temporary files
  // left beside the batches.
  for (const auto& e : fs::directory_iterator(out)) files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"library_batch_0000.ddb", "library_batch_0001.ddb"}));

  const auto base_peptides = base_store.get_peptide_df();
  for (const auto& path : paths) {
    SCOPED_TRACE(path.string());
    const LibraryStore batch(path, true);
    // Complete protein and peptide tables of the base.
    EXPECT_EQ(batch.get_count("protein"), base_store.get_count("protein"));
    EXPECT_TRUE(batch.fetch_df("SELECT * FROM peptide ORDER BY peptide_index")
                    .equals(base_store.fetch_df("SELECT * FROM peptide ORDER BY peptide_index")));
    // Modified peptides, unlike proteins and peptides, are divided between the batches, so their
    // counts must add up to the base's.
    total += batch.get_count("modified_peptide");
    EXPECT_GT(batch.get_count("precursor"), 0);
    EXPECT_EQ(batch.get_count("decoy"), batch.get_count("precursor"));
    EXPECT_EQ(batch.get_count("candidate"), 2 * batch.get_count("precursor"));

    // The search's reads: an m/z window gives targets with their own decoys.
    const MzRange window{450.0, 800.0};
    const auto groups = batch.get_selected_original_indices(window);
    ASSERT_FALSE(groups.empty());
    const Table c = batch.get_selected_candidates_df(groups, window);
    std::map<std::int64_t, std::pair<int, int>> pairs;  // original_index -> (targets, decoys)
    for (std::size_t i = 0; i < c.num_rows(); ++i) {
      const double mz = c.values<double>("precursor_mz")[i];
      EXPECT_GE(mz, 450.0);
      EXPECT_LE(mz, 800.0);
      // operator[] starts a new group at (0, 0), and the decoy flag picks which half to count; a
      // complete group ends at (1, 1).
      auto& p = pairs[c.values<std::int64_t>("original_index")[i]];
      (c.values<std::uint8_t>("decoy")[i] ? p.second : p.first) += 1;
    }
    EXPECT_EQ(pairs.size(), groups.size());
    for (const auto& [k, p] : pairs) EXPECT_EQ(p, std::make_pair(1, 1)) << k;
    EXPECT_FALSE(batch.get_protein_accessions_map().empty());
  }
  EXPECT_EQ(total, base_count);

  // Valid batch numbers are 0 and 1. build() takes the number directly, whatever next() has
  // already handed out, and must reject one past the end as well as a negative one.
  EXPECT_THROW(batches.build(2), karvost::IndexError);
  EXPECT_THROW(batches.build(-1), karvost::IndexError);
}

TEST_F(BatchFiles, SameSeedGivesIdenticalBatchFiles) {
  // Batch 1 is built without batch 0 having been built, so its contents may not depend on an
  // earlier batch.
  auto first = generate_library_batches(base, 2, dir / "a", settings).build(1);
  auto second = generate_library_batches(base, 2, dir / "b", settings).build(1);
  const auto a = batch_tables(first), b = batch_tables(second);
  for (const auto& [name, table] : a) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(table.equals(b.at(name)));
  }
}

TEST_F(BatchFiles, FailedBatchLeavesNoFileUnderItsName) {
  const auto out = dir / "batches";
  fs::create_directories(out);
  // A file of an earlier analysis under the final name goes too.
  { std::ofstream(out / "library_batch_0000.ddb") << "stale"; }

  struct Case {
    const char* what;
    std::function<void(DIAWorkflowSettings&)> change;
    const char* message_part;
  };
  const std::vector<Case> cases = {
      {"fragment model without a checkpoint for the instrument",
       [](DIAWorkflowSettings& s) {
         s.library.ms2_model_type = "generic_mod";
         s.library.instrument = "QE";
       },
       "library.ms2_model_type"},
      {"CCS model without a checkpoint", [](DIAWorkflowSettings& s) { s.library.ccs_model_type = "other"; },
       "library.ccs_model_type"},
      {"decoy type refused after the precursors", [](DIAWorkflowSettings& s) { s.library.decoy_type = "shuffle"; },
       "Unsupported decoy type: shuffle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case changes a copy, so it breaks one thing only and the fixture's settings stay intact
    // for the next.
    auto s = settings;
    c.change(s);
    // EXPECT_THROW would not let the message be inspected. ADD_FAILURE does not leave the test, so
    // the directory is still checked when no error comes.
    try {
      generate_library_batches(base, 2, out, s).build(0);
      ADD_FAILURE() << "no error";
    } catch (const karvost::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
    // The streamed text is evaluated only when the check fails, that is, when there is a first
    // entry to name; on an empty directory the iterator could not be dereferenced.
    EXPECT_TRUE(fs::is_empty(out)) << fs::directory_iterator(out)->path();
  }
}

TEST(ShippedCheckpoints, OneBatchThroughTheShippedChronologer) {
  const auto shipped = karvost::testing::source_dir() / "data" / "ckpts";
  ASSERT_TRUE(fs::exists(shipped / "irt" / "chronologer.st"));
  // Has to stay alive through both the batch build and the separate prediction below, since both
  // use the chronologer model.
  karvost::spectro::ScopedCheckpointFolder folder(shipped);
  TempDir dir;
  auto settings = fixtures::small_settings();
  settings.library.rt_model_type = "chronologer";
  const auto base = fixtures::build_small_base(dir.path(), settings);
  const auto path = generate_library_batches(base, 1, dir / "batches", settings).build(0);

  const LibraryStore batch(path, true);
  // Both columns come from one query, so row i pairs a sequence with its own value and no ORDER BY
  // is needed.
  const Table p = batch.fetch_df("SELECT modified_sequence, irt FROM precursor");
  ASSERT_GT(p.num_rows(), 0u);
  auto irt = karvost::spectro::create_predictors("cpu", "chronologer", std::nullopt, std::nullopt).irt;
  const auto seqs = p.values<std::string>("modified_sequence");
  const auto want = irt->predict(seqs);
  double lo = 1e9, hi = -1e9;
  for (std::size_t i = 0; i < p.num_rows(); ++i) {
    EXPECT_NEAR(p.values<double>("irt")[i], want[i], 1e-4);
    lo = std::min(lo, p.values<double>("irt")[i]);
    hi = std::max(hi, p.values<double>("irt")[i]);
  }
  EXPECT_GT(hi - lo, 1.0);  // a trained network separates these peptides
  EXPECT_GT(batch.get_count("candidate"), 0);
}

}  // namespace
