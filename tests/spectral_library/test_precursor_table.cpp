// The precursor table: a whole precursor build with predictions through
// checkpoints that the test writes, and pools of predictors.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include <tbb/task_arena.h>

#include "foundation/constants.h"
#include "foundation/fragment_id.h"
#include "foundation/sequence.h"
#include "library_fixtures.h"
#include "spectral_library/isotopes.h"
#include "spectral_library/partition.h"
#include "spectral_library/library_prediction.h"
#include "spectral_library/decoy_table.h"
#include "spectral_library/precursor_table.h"
#include "spectro/common/checkpoint.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace fd = karvost::foundation;
using namespace karvost::spectral_library;
using karvost::foundation::Table;
using karvost::testing::TempDir;

// Builds precursor and decoy tables in a small base library, with models loaded from checkpoints
// that the fixture writes. The stored rows are then held against values obtained in a simpler way:
// one predictor call per row, a formula applied again, or the same build on one thread. SetUp has
// to write the checkpoints before it switches the folder to them, and each test then opens its own
// store. The last tests cover a range that holds no precursor and models whose checkpoint file is
// absent.
class PrecursorBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::write_test_checkpoints(dir / "ckpts");
    folder_.emplace(dir / "ckpts");
    base = fixtures::build_small_base(dir.path());
  }
  TempDir dir;
  // Made in SetUp once the files exist, and destroyed before dir because it is declared after it.
  std::optional<karvost::spectro::ScopedCheckpointFolder> folder_;
  fs::path base;
};

TEST_F(PrecursorBuild, PredictsEveryPrecursorThroughTheCheckpoints) {
  const LibraryStore store(base);
  PrecursorTableOptions options;
  options.ingest.charge_range = {2, 3};
  options.ingest.precursor_mz_range = {400.0, 1000.0};
  options.ingest.fragment_mz_range = std::pair{250.0, 900.0};
  options.ingest.chunk_factor = 1;
  options.ingest.ms2_batch_size = 3;  // several calls per chunk
  options.ingest.rt_batch_size = 5;
  options.ingest.nce = 25.0;
  options.ccs_model_type = "generic";
  build_precursor_table(store, options);

  // The checks on the index and on rising m/z below rely on this order.
  const Table p = store.fetch_df("SELECT * FROM precursor ORDER BY precursor_index");
  std::vector<std::string> expected_cols = {"precursor_index"};
  for (const auto& c : LibraryStore::precursor_output_columns(true)) expected_cols.push_back(c);
  EXPECT_EQ(p.column_names(), expected_cols);
  // Guards the loop below, which would pass without checking anything if the table were empty.
  ASSERT_GT(p.num_rows(), 10u);

  const auto index = p.values<std::int64_t>("precursor_index");
  const auto seqs = p.values<std::string>("modified_sequence");
  const auto charges = p.values<std::int32_t>("precursor_charge");
  const auto mz = p.values<double>("precursor_mz");
  const auto irt = p.values<double>("irt");
  const auto ccs = p.values<double>("ccs");
  const auto mobility = p.values<double>("mobility");
  const auto& frag_ids = p.list<std::int32_t>("fragment_ids");
  const auto& frag_mzs = p.list<double>("fragment_mzs");
  const auto& frag_ints = p.list<double>("fragment_ints");
  const Partition partition;

  // The predictors the build used, to compare against one call per row.
  auto predictors = karvost::spectro::create_predictors("cpu", "chronologer_mod", "generic", "Lumos", "generic");
  std::size_t with_fragments = 0;
  for (std::size_t i = 0; i < p.num_rows(); ++i) {
    SCOPED_TRACE(seqs[i]);
    // The index starts at 1, has no gaps and follows the precursor m/z upwards.
    EXPECT_EQ(index[i], static_cast<std::int64_t>(i + 1));
    if (i) {
      EXPECT_LE(mz[i - 1], mz[i]);
    }
    EXPECT_GE(mz[i], 400.0);
    EXPECT_LE(mz[i], 1000.0);
    EXPECT_NEAR(mz[i], fd::compute_precursor_mz(seqs[i], charges[i]), 1e-6);
    const std::vector<std::string> one = {seqs[i]};
    const std::vector<std::int64_t> z = {charges[i]};
    // The build predicts in batches and this call takes one sequence. The results may differ in
    // the last digits, so a tolerance is used instead of equality.
    EXPECT_NEAR(irt[i], predictors.irt->predict(one)[0], 1e-4);
    EXPECT_NEAR(ccs[i], predictors.ccs->predict(one, z)[0], 1e-3);
    // Computed again from the stored ccs, charge and m/z rather than from a new prediction, so the
    // tolerance can be much tighter than for the predicted values.
    EXPECT_NEAR(mobility[i], ccs_to_mobility_bruker(ccs[i], charges[i], mz[i]), 1e-12);
    // Fragments: the predictor's own, cut to the fragment window.
    const auto alone = predictors.fragment->predict(one, z, 25.0)[0];
    // Both window bounds are inclusive, and the predictor's order is kept, since the ids are
    // compared position by position.
    std::vector<std::int32_t> want;
    for (std::size_t j = 0; j < alone.size(); ++j)
      if (alone.mzs[j] >= 250.0 && alone.mzs[j] <= 900.0) want.push_back(static_cast<std::int32_t>(alone.fragment_ids[j]));
    const auto got = frag_ids.row(i);
    EXPECT_EQ(std::vector<std::int32_t>(got.begin(), got.end()), want);
    // The three fragment lists are parallel: entry j of each describes the same fragment, so they
    // must be cut alike.
    ASSERT_EQ(frag_mzs.row(i).size(), got.size());
    ASSERT_EQ(frag_ints.row(i).size(), got.size());
    for (double m : frag_mzs.row(i)) {
      EXPECT_GE(m, 250.0);
      EXPECT_LE(m, 900.0);
    }
    // One precursor may have no fragment in the window, but if none had any, the comparisons above
    // would hold for empty lists alone.
    with_fragments += got.empty() ? 0 : 1;
    // The key depends on the order of these values: residues, modifications, missed cleavages.
    const double dims[] = {static_cast<double>(p.values<std::int32_t>("n_aas")[i]),
                           static_cast<double>(p.values<std::int32_t>("n_mods")[i]),
                           static_cast<double>(p.values<std::int32_t>("n_missed_cleavages")[i])};
    EXPECT_EQ(p.values<std::string>("partition_key")[i], partition.get_key(std::span<const double>(dims)));
    const auto accs = p.list<std::string>("protein_accessions").row(i);
    EXPECT_FALSE(accs.empty());
    EXPECT_TRUE(std::is_sorted(accs.begin(), accs.end()));
    // The accessions were just shown to be sorted, so equal ones would be neighbours, and looking
    // at neighbours is enough to rule out duplicates.
    EXPECT_EQ(std::adjacent_find(accs.begin(), accs.end()), accs.end());
  }
  EXPECT_GT(with_fragments, 0u);
}

// Predictions spread over a pool of predictors (one per thread) are those
// of one predictor, in input order, whatever thread served which call.
TEST_F(PrecursorBuild, PoolOfPredictorsGivesThePredictionsOfOne) {
  std::vector<std::string> seqs;
  std::vector<std::int64_t> charges;
  std::vector<std::int32_t> n_aas;
  const std::string residues = "ACDEFGHIKLMNPQRSTVWY";
  for (std::size_t i = 0; i < 120; ++i) {
    std::string seq;
    // Makes varied but repeatable sequences of 7 to 23 residues, counting the K or R added after
    // the loop. For i = 1 the loop adds 6 + 7 = 13 residues, starting with N (31 % 20 = 11) and D
    // (42 % 20 = 2), and the final K makes 14.
    for (std::size_t k = 0; k < 6 + (i * 7) % 17; ++k) seq += residues[(i * 31 + k * 11) % residues.size()];
    seq += (i % 2) ? 'K' : 'R';
    // The length has to be read before the sequence is moved away on the next line.
    n_aas.push_back(static_cast<std::int32_t>(seq.size()));
    seqs.push_back(std::move(seq));
    charges.push_back(2 + static_cast<std::int64_t>(i % 3));
  }
  auto single = karvost::spectro::create_predictors("cpu", std::nullopt, "generic", "Lumos");
  // Each member comes from its own create_predictors call, so the pool holds three separate
  // predictors and takes ownership of them.
  std::vector<std::unique_ptr<karvost::spectro::FragmentPredictor>> members;
  for (int i = 0; i < 3; ++i)
    members.push_back(std::move(karvost::spectro::create_predictors("cpu", std::nullopt, "generic", "Lumos").fragment));
  const FragmentPredictorPool pool(std::move(members));
  const std::pair<double, double> window{200.0, 2000.0};
  // The pool gets the same arguments below as the single predictor here, so a difference could
  // come only from how the calls are spread.
  const auto want = predict_fragment_lists(*single.fragment, seqs, charges, n_aas, 8, 27.0, window);
  FragmentLists got;
  // The arena allows three threads, one for each member of the pool. execute returns only when the
  // work is done, so got is complete afterwards.
  tbb::task_arena(3).execute([&] { got = predict_fragment_lists(pool, seqs, charges, n_aas, 8, 27.0, window); });
  // Equal offsets show that each precursor's list begins and ends at the same place. The values
  // are compared exactly, with no tolerance for the thread that computed them.
  EXPECT_EQ(got.ids.offsets, want.ids.offsets);
  EXPECT_EQ(got.ids.values, want.ids.values);
  EXPECT_EQ(got.mzs.values, want.mzs.values);
  EXPECT_EQ(got.ints.values, want.ints.values);
  // Makes sure that the equalities above compared a real amount of data.
  EXPECT_GT(want.ids.values.size(), 1000u);
  // An empty pool has no predictor to lend and is refused when it is built.
  EXPECT_THROW(FragmentPredictorPool(std::vector<std::unique_ptr<karvost::spectro::FragmentPredictor>>{}), karvost::ValueError);

  // The iRT network alike.
  auto one_irt = karvost::spectro::create_predictors("cpu", "chronologer_mod", std::nullopt, std::nullopt);
  std::vector<std::unique_ptr<karvost::spectro::iRTPredictor>> irt_members;
  for (int i = 0; i < 3; ++i)
    irt_members.push_back(
        std::move(karvost::spectro::create_predictors("cpu", "chronologer_mod", std::nullopt, std::nullopt).irt));
  const IrtPredictorPool irt_pool(std::move(irt_members));
  const auto irt_want = predict_irt(*one_irt.irt, seqs, 7);
  std::vector<double> irt_got;
  tbb::task_arena(3).execute([&] { irt_got = predict_irt(irt_pool, seqs, 7); });
  EXPECT_EQ(irt_got, irt_want);
  // One value per sequence, so the values can be matched to the input by position.
  ASSERT_EQ(irt_want.size(), seqs.size());
}

// A build with a pool of predictors per thread (as the match-between-runs
// library's build of an analysis with several threads) writes the tables of
// a build with one predictor: its targets and their reverse decoys.
TEST_F(PrecursorBuild, ABuildOnSeveralThreadsWritesTheTablesOfOne) {
  // Entry 0 of each list comes from the build on one thread and entry 1 from the build on three.
  std::vector<Table> precursors, decoys;
  for (const int threads : {1, 3}) {
    const fs::path sub = dir / ("threads_" + std::to_string(threads));
    // Each build has its own directory, so the second can't meet the tables of the first.
    fs::create_directories(sub);
    const LibraryStore store(fixtures::build_small_base(sub));
    PrecursorTableOptions options;
    options.ingest.chunk_factor = 1;
    options.ingest.ms2_batch_size = 3;
    options.ingest.rt_batch_size = 5;
    // The thread count is the only setting that differs between the two rounds, here and in the
    // decoy options.
    options.n_threads = threads;
    build_precursor_table(store, options);
    DecoyTableOptions decoy_options;
    decoy_options.decoy_type = "reverse";
    decoy_options.chunk_factor = 1;
    decoy_options.reverse.batch_size = 3;
    decoy_options.n_threads = threads;
    // Comes after the precursor build because the decoys are made for the targets in the same
    // store.
    build_decoy_table(store, decoy_options);
    // A query without an order promises none, so both tables are read by index before they are
    // compared as a whole.
    precursors.push_back(store.fetch_df("SELECT * FROM precursor ORDER BY precursor_index"));
    decoys.push_back(store.fetch_df("SELECT * FROM decoy ORDER BY decoy_index"));
  }
  ASSERT_GT(precursors[0].num_rows(), 10u);
  ASSERT_GT(decoys[0].num_rows(), 10u);
  EXPECT_TRUE(precursors[1].equals(precursors[0]));
  EXPECT_TRUE(decoys[1].equals(decoys[0]));
}

TEST_F(PrecursorBuild, RangeWithoutPrecursorsGivesAnEmptyTable) {
  const LibraryStore store(base);
  PrecursorTableOptions options;
  // No peptide of the small library reaches this range. The build is expected to succeed and leave
  // an existing table with no rows, so later queries on it still work.
  options.ingest.precursor_mz_range = {5000.0, 6000.0};
  build_precursor_table(store, options);
  EXPECT_TRUE(store.check_table_exists("precursor"));
  EXPECT_EQ(store.get_count("precursor"), 0);
}

TEST_F(PrecursorBuild, ModelWithoutCheckpointNamesTheFileAndTheSetting) {
  const LibraryStore store(base);
  // what labels the trace, while setting and file are the two texts that the error message must
  // contain.
  struct Case {
    const char* what;
    PrecursorTableOptions options;
    const char* setting;
    const char* file;
  };
  std::vector<Case> cases;
  {
    PrecursorTableOptions o;
    o.ms2_model_type = "generic_mod";  // per-instrument checkpoints, none shipped
    // The instrument has a part in choosing the file: for QE the message must name
    // generic_mod_oe480.
    o.instrument = "QE";
    cases.push_back({"fragment model", o, "ms2_model_type", "generic_mod_oe480"});
  }
  {
    PrecursorTableOptions o;
    o.ccs_model_type = "generic";
    cases.push_back({"CCS model", o, "ccs_model_type", "generic.yaml"});
  }
  // SetUp wrote this file, so it is removed here to make the CCS case fail. The fragment case asks
  // for a checkpoint that isn't there anyway.
  fs::remove(dir / "ckpts" / "ccs" / "generic.yaml");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      build_precursor_table(store, c.options);
      ADD_FAILURE() << "no error";
    } catch (const karvost::FileNotFoundError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find(c.setting), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.file), std::string::npos) << msg;
    }
    // A failed build must leave no precursor table behind. The cases share one store, so a table
    // left by the first would also disturb the second.
    EXPECT_FALSE(store.check_table_exists("precursor"));
  }
}

}  // namespace
