// The searcher: set-up (tolerances from resolutions, m/z window, RT scale),
// the library frame, calibration, the candidate pipeline's score cut-off,
// the final search's cut and the state file, on a small planted run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <tuple>

#include "foundation/errors.h"
#include "foundation/random.h"
#include "foundation/snapshot.h"
#include "peptide_search/fdr_columns.h"
#include "peptide_search/optimization_states.h"
#include "peptide_search/optimizers.h"
#include "peptide_search/searcher.h"
#include "peptide_search/searcher_fixtures.h"
#include "planted_run/planted_run.h"
#include "support/synthetic_run_view.h"
#include "support/temp_dir.h"

namespace karvost::peptide_search {
namespace {

namespace fs = std::filesystem;
using foundation::DIAWorkflowSettings;

// ---------------------------------------------------------------------------
// Tolerances, plans, chunks

TEST(SearcherTolerances, FromResolutionsAndInstrument) {
  // The target is half the resolution width in ppm: 1e6 / 60000 = 16.67 ppm, and half of that is
  // 8.33. The initial tolerance the search starts from is wider, 50 ppm here.
  const auto [initial, target] = get_ms_tolerance(60000.0);
  EXPECT_DOUBLE_EQ(initial, 50.0);
  EXPECT_NEAR(target, 8.3333333, 1e-6);
  // Resolution is the divisor, so zero is rejected here. The same zero arriving as a run attribute
  // does not throw in ms_tolerances: the "zero and text" case below expects the settings' values
  // instead.
  EXPECT_THROW(get_ms_tolerance(0.0), ValueError);

  struct Case {
    const char* what;
    std::string instrument;
    bool automatic;
    vyx::RunAttrs attrs;
    MsTolerances expected;
  };
  const double t = 1e6 / 60000.0 * 0.5;  // 8.33
  // On the ThermoTOF only the MS1 pair follows the resolution, with a full width of 16.67 ppm to
  // start from; the MS2 pair is 30 and 7 although a resolution of 15000 is given. The last three
  // rows must all end at the settings' own tolerances: attributes absent, unusable (a zero, or a
  // number stored as text), or present but ignored because the automatic mode is off.
  const std::vector<Case> cases = {
      {"both resolutions", "Lumos", true, {{"ms1_resolution", 60000}, {"ms2_resolution", 60000}}, {50.0, t, 50.0, t}},
      {"ThermoTOF", "ThermoTOF", true, {{"ms1_resolution", 60000}, {"ms2_resolution", 15000}},
       {1e6 / 60000.0, t, 30.0, 7.0}},
      {"no attributes", "Lumos", true, vyx::RunAttrs::object(), {30.0, 5.0, 30.0, 10.0}},
      {"zero and text", "Lumos", true, {{"ms1_resolution", 0}, {"ms2_resolution", "60000"}}, {30.0, 5.0, 30.0, 10.0}},
      {"switched off", "Lumos", false, {{"ms1_resolution", 60000}, {"ms2_resolution", 60000}}, {30.0, 5.0, 30.0, 10.0}},
  };
  for (const auto& c : cases) {
    // Fresh settings for each row, so no case inherits the instrument or the switch of the one
    // before. Their default tolerances are the 30, 5, 30 and 10 that the fallback rows expect.
    DIAWorkflowSettings s;
    s.library.instrument = c.instrument;
    s.search.use_automatic_tolerances = c.automatic;
    const MsTolerances got = ms_tolerances(s, c.attrs);
    EXPECT_NEAR(got.initial_ms1, c.expected.initial_ms1, 1e-9) << c.what;
    EXPECT_NEAR(got.target_ms1, c.expected.target_ms1, 1e-9) << c.what;
    EXPECT_NEAR(got.initial_ms2, c.expected.initial_ms2, 1e-9) << c.what;
    EXPECT_NEAR(got.target_ms2, c.expected.target_ms2, 1e-9) << c.what;
  }
}

// Each batch is twice as wide as the one before it and starts where that one ended. For 100000
// groups and a first batch of 8000 the widths are 8000, 16000 and 32000; the fourth would be 64000
// but is cut to 44000 to end at the last group.
TEST(SearcherBatches, PlanDoublesUpToTheLastGroup) {
  using Plan = BatchPlan;
  struct Case {
    std::int64_t n, b;
    Plan expected;
  };
  // Zero groups still give one batch, {0, 0}, so a caller can rely on batch 0 existing. A first
  // batch wider than the library is cut to it, as in {0, 500}.
  const std::vector<Case> cases = {
      {100000, 8000, {{0, 8000}, {8000, 24000}, {24000, 56000}, {56000, 100000}}},
      {8000, 8000, {{0, 8000}}},
      {500, 8000, {{0, 500}}},
      {0, 8000, {{0, 0}}},
      // Ends exactly at n: no empty batch after it.
      {24000, 8000, {{0, 8000}, {8000, 24000}}},
      {10, 3, {{0, 3}, {3, 9}, {9, 10}}},
  };
  for (const auto& c : cases) EXPECT_EQ(get_batch_plan(c.n, c.b), c.expected) << c.n << " / " << c.b;
  // Doubling a zero width would never advance through the groups, so it is an error and not an
  // empty plan.
  EXPECT_THROW(get_batch_plan(10, 0), ValueError);
}

TEST(SearcherBatches, ChunksNeverEmpty) {
  // Ten values in three chunks are dealt as 4, 3 and 3, the surplus going to the front. A chunk is
  // given by its first and last value, both inclusive, not by positions: {2, 3, 5, 7} becomes {2,
  // 7}.
  const std::vector<std::int64_t> values = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29};
  using Chunks = std::vector<std::pair<std::int64_t, std::int64_t>>;
  EXPECT_EQ(split_chunks(values, 3), (Chunks{{2, 7}, {11, 17}, {19, 29}}));
  // Fewer groups than chunks: one chunk per group.
  const std::vector<std::int64_t> few = {4, 9, 12};
  EXPECT_EQ(split_chunks(few, 16), (Chunks{{4, 4}, {9, 9}, {12, 12}}));
  // No groups means no chunks at all, unlike the batch plan, which keeps one empty batch.
  EXPECT_TRUE(split_chunks(std::vector<std::int64_t>{}, 16).empty());
}

// ---------------------------------------------------------------------------
// A small planted run and its library, shared by the tests below.

struct SmallSearch {
  // Members are destroyed in reverse order, so the run view declared further down goes before the
  // directory that holds its file. Keep dir first.
  testing::TempDir dir;
  std::vector<testing::LibraryPrecursor> rows;
  testing::PlantedRun planted;
  readers::VYXDIARunPtr view;
  fs::path library;

  // The same rows go into the library file and into the planted run, which is what lets the search
  // find real signal for its precursors. The fixed seeds make both repeatable.
  SmallSearch() {
    fixtures::LibrarySpec lib;
    lib.n_targets = 240;
    lib.seed = 11;
    rows = fixtures::make_library_rows(lib);
    library = dir / "library.ddb";
    fixtures::write_library(library, rows);
    testing::PlantedRunSpec spec;
    // 260 cycles of 1.2 s make a run of about 312 s. The retention times used in the calibration
    // test below are chosen to fit into that span.
    spec.n_cycles = 260;
    spec.n_windows = 20;
    spec.cycle_time = 1.2f;
    spec.noise_peaks = 300;  // unplanted targets and decoys find chance peaks
    spec.seed = 3;
    planted = testing::make_planted_run(rows, spec);
    view = testing::open_synthetic_run(dir / "converted.vyx", planted.run);
  }

  // Reseeding the process-wide generator before each construction makes a test independent of what
  // earlier tests drew from it. The searcher is built on the shared view, so the fixture has to
  // outlive it.
  PeptideCentricSearcher searcher(const DIAWorkflowSettings& s = fixtures::search_settings()) const {
    foundation::global_rng().seed(42);
    return PeptideCentricSearcher(*view, spectral_library::LibraryStore(library, true), s);
  }
};

// Built on the first call and then shared by the tests of this process, which saves planting the
// run again. Tests get a mutable reference, but must leave the run and the rows as they are.
SmallSearch& small() {
  static SmallSearch s;
  return s;
}

// Settings under which the small library calibrates in a few steps.
DIAWorkflowSettings small_settings() {
  auto s = fixtures::search_settings();
  // These values are scaled to a library of 240 targets: a batch of 120 is about half of it, and a
  // lock target of 40 is within reach of one batch.
  s.calibration.batch_size = 120;
  s.calibration.optimization_lock_target = 40;
  s.calibration.max_steps = 6;
  s.search.n_extraction_chunks = 4;
  return s;
}

TEST(SearcherSetUp, WindowGroupsAndOrder) {
  auto& fx = small();
  const auto searcher = fx.searcher();
  const auto [lo, hi] = searcher.mz_limits();
  EXPECT_FLOAT_EQ(static_cast<float>(lo), 400.0f);
  // Twenty windows of 32 m/z starting at 400 end at 1040. The comparison is made in float, which
  // absorbs rounding in the stored window limits.
  EXPECT_FLOAT_EQ(static_cast<float>(hi), static_cast<float>(400.0 + 20 * 32.0));
  // The set does two jobs: it merges the target and decoy rows that share an original index, and
  // it yields the ascending order in which original_indices() is expected. Both m/z limits are
  // inclusive.
  std::set<std::int64_t> expected;
  for (const auto& r : fx.rows)
    if (r.precursor_mz >= lo && r.precursor_mz <= hi) expected.insert(r.original_index);
  EXPECT_EQ(searcher.original_indices(), std::vector<std::int64_t>(expected.begin(), expected.end()));
  auto order = searcher.elution_group_order();
  EXPECT_NE(order, searcher.original_indices());  // shuffled
  // Sorting the shuffled order back must restore the full list, which shows that the shuffle
  // neither loses nor repeats a group.
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, searcher.original_indices());
  // The same seed gives the same order, whatever the process's general
  // generator holds; another seed another order.
  foundation::global_rng().seed(12345);
  EXPECT_EQ(fx.searcher().elution_group_order(), searcher.elution_group_order());
  DIAWorkflowSettings other = fixtures::search_settings();
  other.general.random_seed = 43;
  EXPECT_NE(fx.searcher(other).elution_group_order(), searcher.elution_group_order());
  // No resolutions in the synthetic run: the settings' tolerances.
  EXPECT_EQ(searcher.tolerances().initial_ms2, 30.0);
  EXPECT_EQ(searcher.tolerances().target_ms2, 10.0);
}

TEST(SearcherSetUp, TaskSeedFromTheRunSeedAndTheTask) {
  // The last case of the loop below moves one letter across the boundary: "run_a" + "batch_0.ddb"
  // and "run_ab" + "atch_0.ddb" join to the same text, so a seed taken from the plain
  // concatenation would be equal for both.
  const std::uint64_t base = task_seed(42, "run_a", "batch_0.ddb");
  EXPECT_EQ(task_seed(42, "run_a", "batch_0.ddb"), base);
  // Each part of the identity counts, also where the parts split.
  for (const auto& [seed, run, library] : {std::tuple<std::int64_t, const char*, const char*>{43, "run_a", "batch_0.ddb"},
                                           {42, "run_b", "batch_0.ddb"},
                                           {42, "run_a", "batch_1.ddb"},
                                           {42, "run_ab", "atch_0.ddb"}})
    EXPECT_NE(task_seed(seed, run, library), base) << seed << " " << run << " " << library;
  // No run seed: a fresh seed every time.
  EXPECT_NE(task_seed(std::nullopt, "run_a", "batch_0.ddb"), task_seed(std::nullopt, "run_a", "batch_0.ddb"));
}

TEST(SearcherRtScale, NormToRtModesAndConstantInput) {
  auto& fx = small();
  auto s = fixtures::search_settings();
  s.search.initial_rt_tolerance = 10.0;
  const auto searcher = fx.searcher(s);
  // Half of the initial RT tolerance is kept free at each end of the run, so a tolerance of 10 s
  // gives a margin of 5 s.
  const double lower = searcher.start_rt() + 5.0, upper = searcher.end_rt() - 5.0;
  const std::vector<double> values = {-10.0, 0.0, 30.0};
  const auto rt = searcher.norm_to_rt(values);
  EXPECT_DOUBLE_EQ(rt[0], lower);
  // The values span -10 to 30, so 0 lies at (0 + 10) / 40 = 0.25 of the range.
  EXPECT_DOUBLE_EQ(rt[1], lower + 0.25 * (upper - lower));
  EXPECT_DOUBLE_EQ(rt[2], upper);
  // Explicit limits replace the run's own and are used without a margin: 100 + 0.25 * 100 = 125.
  // The mode name is matched regardless of case.
  EXPECT_EQ(searcher.norm_to_rt(values, 100.0, 200.0, "LINEAR"), (std::vector<double>{100.0, 125.0, 200.0}));
  // All values equal: no scale to divide by; every value maps to the middle.
  const auto flat = searcher.norm_to_rt(std::vector<double>{7.0, 7.0, 7.0}, 100.0, 200.0);
  EXPECT_EQ(flat, (std::vector<double>{150.0, 150.0, 150.0}));

  try {
    (void)searcher.norm_to_rt(values, std::nullopt, std::nullopt, "tic");
    FAIL();
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "tic mode is not implemented yet");
  }
  s.calibration.norm_rt_mode = "";
  EXPECT_THROW((void)fx.searcher(s).norm_to_rt(values), NotImplementedError);
  // An unknown name is a ValueError, whereas "tic" above is a recognised mode that is not
  // available. The message carries the name in lower case, since it is lowered before the lookup.
  try {
    (void)searcher.norm_to_rt(values, std::nullopt, std::nullopt, "Spline");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown norm_rt_mode spline");
  }
}

TEST(SearcherRtScale, TargetIrtWinsOverItsDecoy) {
  testing::TempDir dir;
  auto rows = fixtures::make_library_rows({.n_targets = 30, .seed = 5});
  // Decoys get a far-off irt; for half of the groups the decoy comes first.
  for (auto& r : rows)
    if (r.decoy) r.irt = 500.0;
  // Rows i and i + 1 are the target and decoy of one group, so a step of 4 swaps the candidate
  // indices of every second pair. The table then has to pick the target by its decoy flag and
  // cannot rely on which row it meets first.
  for (std::size_t i = 0; i + 1 < rows.size(); i += 4) std::swap(rows[i].candidate_index, rows[i + 1].candidate_index);
  // One row with an irt below the 0.1th percentile maps to the lower end.
  rows[2].irt = -1000.0;
  fixtures::write_library(dir / "lib.ddb", rows);
  foundation::global_rng().seed(1);
  PeptideCentricSearcher searcher(*small().view, spectral_library::LibraryStore(dir / "lib.ddb", true),
                                  fixtures::search_settings());
  const auto& table = searcher.rt_table();

  std::vector<double> irt;
  for (const auto& r : rows) irt.push_back(r.irt);
  // The percentiles are taken over every row, decoys included, although only target values end up
  // in the table. Leaving the decoys out here would shift the scale and with it each expected
  // time.
  const double lo = percentile(irt, 0.1), hi = percentile(irt, 99.9);
  std::vector<double> clipped;
  for (double v : irt) clipped.push_back(std::clamp(v, lo, hi));
  // The whole clipped vector is mapped in one call because the scale comes from its smallest and
  // largest value; mapping rows one at a time would send each to the middle of the run.
  const auto expected_rt = searcher.norm_to_rt(clipped);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].decoy) continue;
    ASSERT_TRUE(table.count(rows[i].original_index));
    // The table holds floats, so the expected double is narrowed first and the comparison can then
    // be exact.
    EXPECT_EQ(table.at(rows[i].original_index), static_cast<float>(expected_rt[i])) << i;
  }
  const double lower = searcher.start_rt() + 0.25;
  // The -1000 is clipped to the low percentile, which is then the minimum of the vector and lands
  // on the lower limit: the start of the run plus the margin, 0.25 under these settings.
  EXPECT_FLOAT_EQ(table.at(rows[2].original_index), static_cast<float>(lower));
}

TEST(SearcherLibrary, FrameColumnsAndCalibration) {
  auto& fx = small();
  auto searcher = fx.searcher();
  const auto groups = searcher.get_batch_elution_groups(0);
  // The groups arrive in shuffled order, yet the frame must come back sorted by precursor_index,
  // as checked further down.
  LibraryFrame frame = searcher.get_library_df(std::vector<std::int64_t>(groups.begin(), groups.begin() + 10));
  const std::vector<std::string> names = {
      "precursor_index", "modified_sequence", "charge", "decoy", "irt", "n_aas", "n_mods", "mz",
      "isotope_ints", "fragment_ids", "fragment_mzs", "fragment_ints", "original_index", "elution_group_index",
      "rt", "theoretical_rt", "mobility", "theoretical_mobility", "channel", "theoretical_mz", "proteins",
      "fragment_cardinality", "theoretical_fragment_mzs"};
  EXPECT_EQ(frame.column_names(), names);
  EXPECT_EQ(frame.num_rows(), 20u);  // ten groups, target and decoy
  EXPECT_EQ(frame.dtype("mz"), foundation::DType::Float32);
  EXPECT_EQ(frame.dtype("elution_group_index"), foundation::DType::Int32);
  EXPECT_EQ(frame.dtype("fragment_mzs"), foundation::DType::ListFloat32);
  const auto index = frame.values<std::int64_t>("precursor_index");
  EXPECT_TRUE(std::is_sorted(index.begin(), index.end()));
  EXPECT_EQ(frame.column("proteins").null_count(), frame.num_rows());  // no protein tables in this library

  // Unfitted optimizers leave every value as in the library.
  OptimizerMap optimizers;
  auto s = fixtures::search_settings();
  // The map shares ownership of the optimizers, so fitting through these local pointers later also
  // changes what calibrate_parameters sees through the map.
  auto ms2 = std::make_shared<TargetedMS2Optimizer>(s, 10.0, 30.0);
  auto rt = std::make_shared<AutomaticRTOptimizer>(s, 100.0);
  optimizers.insert("ms2", ms2);
  optimizers.insert("rt", rt);
  // A copy, because calibration writes into the frame it is given. It also preserves the library's
  // values for the comparison with a second read at the end of the test.
  LibraryFrame same = frame;
  searcher.calibrate_parameters(same, optimizers);
  EXPECT_TRUE(same.equals(frame));

  // Fitted on a +6 ppm fragment offset and a 20 s RT shift.
  std::vector<double> x, y;
  for (int i = 0; i < 200; ++i) {
    x.push_back(200.0 + 8.0 * i);
    y.push_back(x.back() * (1.0 + 6e-6));
  }
  ms2->fit_estimator(x, y);
  std::vector<double> rx, ry;
  for (int i = 0; i < 200; ++i) {
    rx.push_back(10.0 + 1.5 * i);
    ry.push_back(rx.back() + 20.0);
  }
  rt->fit_estimator(rx, ry);
  // Fitting has to have taken effect, otherwise the calibration would leave the values untouched,
  // as it just did with the unfitted optimizers.
  ASSERT_TRUE(ms2->is_fitted && rt->is_fitted);
  searcher.calibrate_parameters(frame, optimizers);
  const auto& mzs = frame.list<float>("fragment_mzs");
  const auto& theo = frame.list<float>("theoretical_fragment_mzs");
  // Calibration changes the values inside the fragment lists but not their lengths, so entry i of
  // both flat arrays belongs to the same fragment.
  ASSERT_EQ(mzs.offsets, theo.offsets);
  // Every 17th value is enough of a sample. A float ratio near 1 resolves about 1.2e-7, well below
  // the allowed 1e-6, so an offset of 6e-6 is measurable.
  for (std::size_t i = 0; i < mzs.values.size(); i += 17)
    EXPECT_NEAR(mzs.values[i] / theo.values[i] - 1.0, 6e-6, 1e-6);
  const auto rt_values = frame.values<float>("rt");
  const auto theo_rt = frame.values<float>("theoretical_rt");
  // Only times well inside the fitted range of 10 to 308.5 s are compared, since the fitted curve
  // is less certain towards its ends.
  for (std::size_t i = 0; i < frame.num_rows(); ++i)
    if (theo_rt[i] > 20.0f && theo_rt[i] < 290.0f) {
      EXPECT_NEAR(rt_values[i] - theo_rt[i], 20.0f, 0.5f);
    }
  // The precursor m/z has no optimizer here: unchanged.
  EXPECT_TRUE(frame.column("mz").equals(frame.column("theoretical_mz")));

  // Reading the same groups again (the loop does, after every calibration)
  // gives the library's values, not those of the calibrated frame; so does
  // a searcher that never read them before.
  const std::vector<std::int64_t> ten(groups.begin(), groups.begin() + 10);
  const LibraryFrame again = searcher.get_library_df(ten);
  EXPECT_TRUE(again.equals(same));
  EXPECT_FALSE(again.column("fragment_mzs").equals(frame.column("fragment_mzs")));
  auto fresh = fx.searcher();
  EXPECT_TRUE(fresh.get_library_df(ten).equals(again));
}

TEST(SearcherLibrary, RowsWithoutFragmentsNeverReachSelection) {
  testing::TempDir dir;
  auto rows = fixtures::make_library_rows({.n_targets = 6, .seed = 2});
  // All three fragment lists are emptied together, so the row stays consistent. It is dropped
  // alone: the count below is one less, which means its partner in the group remains.
  rows[0].fragment_ids.clear();
  rows[0].fragment_mzs.clear();
  rows[0].fragment_intensities.clear();
  fixtures::write_library(dir / "lib.ddb", rows);
  foundation::global_rng().seed(1);
  PeptideCentricSearcher searcher(*small().view, spectral_library::LibraryStore(dir / "lib.ddb", true),
                                  fixtures::search_settings());
  // Called without groups, the frame covers the whole library, so a missing row can only be the
  // one without fragments.
  const LibraryFrame frame = searcher.get_library_df();
  EXPECT_EQ(frame.num_rows(), rows.size() - 1);
  const auto index = frame.values<std::int64_t>("precursor_index");
  EXPECT_EQ(std::count(index.begin(), index.end(), rows[0].candidate_index), 0);
}

TEST(SearcherPipeline, MissingOptimizerIsAClearError) {
  auto& fx = small();
  auto searcher = fx.searcher();
  const LibraryFrame frame = searcher.get_library_df(searcher.get_batch_elution_groups(0));
  // The frame and spectra are valid, so the absent "rt" entry is the first thing that can fail.
  // The message has to name the key, not just report a failed lookup.
  OptimizerMap only_ms2;
  only_ms2.insert("ms2", std::make_shared<TargetedMS2Optimizer>(fixtures::search_settings(), 10.0, 30.0));
  const auto spectra = fx.view->get_kernel_arrays();
  try {
    (void)searcher.execute_candidate_pipeline(spectra, only_ms2, frame, {0.0, 0.01, 5.0});
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_NE(std::string(e.what()).find("'rt'"), std::string::npos) << e.what();
  }
}

TEST(SearcherPipeline, ScoreEqualToCutoffIsDropped) {
  auto& fx = small();
  auto searcher = fx.searcher();
  const auto spectra = fx.view->get_kernel_arrays();
  LibraryFrame frame = searcher.get_library_df(searcher.get_batch_elution_groups(0));
  OptimizerMap optimizers;
  const auto s = fixtures::search_settings();
  optimizers.insert("ms2", std::make_shared<TargetedMS2Optimizer>(s, 10.0, 30.0));
  optimizers.insert("rt", std::make_shared<AutomaticRTOptimizer>(s, 150.0));
  optimizers.insert("ms1", std::make_shared<TargetedMS1Optimizer>(s, 5.0, 30.0));
  const SearchParameters params{0.0, 0.01, 5.0};
  // This first pass supplies the full set of scores from which the expected result of the cut is
  // worked out below.
  const auto [all, all_fragments] = searcher.execute_candidate_pipeline(spectra, optimizers, frame, params, false);
  ASSERT_GT(all.num_rows(), 20u);
  std::vector<float> scores(all.values<float>("score").begin(), all.values<float>("score").end());
  std::sort(scores.begin(), scores.end());
  // The cut-off is taken from the scores themselves, so at least one row equals it exactly. When
  // it is not lowered, a comparison with >= would keep that row and the count would differ.
  const float cutoff = scores[scores.size() / 2];
  // The final search lowers a cut-off that would leave too few decoys for
  // the FDR classifier; the kept rows lie strictly above the lowered one.
  const double applied = cutoff_keeping_decoys(all, cutoff, kFdrFolds * kMinDecoysPerFold);
  ASSERT_LE(applied, cutoff);
  // Applied is a double that may lie just below a float score, so each score is widened for the
  // comparison; narrowing the cut-off to float could round it onto the score.
  const std::size_t above = static_cast<std::size_t>(std::count_if(scores.begin(), scores.end(), [&](float v) { return v > applied; }));
  const SearchParameters cut{static_cast<double>(cutoff), 0.01, 5.0};
  double reported = 0.0;
  const auto [kept, kept_fragments] = searcher.execute_candidate_pipeline(
      spectra, optimizers, frame, cut, true, kFdrFolds * kMinDecoysPerFold, &reported);
  EXPECT_EQ(reported, applied);
  EXPECT_EQ(kept.num_rows(), above);
  for (float v : kept.values<float>("score")) EXPECT_GT(v, applied);
  EXPECT_LT(kept_fragments.num_rows(), all_fragments.num_rows());
}

// Candidates of precursors 0..n-1, one row each at the given scores, plus a
// second, weaker row of decoy 1; decoys are the odd precursors.
Table cutoff_candidates(const std::vector<float>& scores) {
  Table t;
  std::vector<float> score = scores;
  std::vector<std::int64_t> precursor(scores.size()), decoy(scores.size());
  for (std::size_t i = 0; i < scores.size(); ++i) {
    precursor[i] = static_cast<std::int64_t>(i);
    decoy[i] = static_cast<std::int64_t>(i % 2);
  }
  // Each column gets this extra entry, so the table has one row more than there are scores.
  // Counting rows instead of precursors would count decoy 1 twice.
  score.push_back(-5.0f);
  precursor.push_back(1);
  decoy.push_back(1);
  t.add_column("score", std::move(score));
  t.add_column("precursor_index", std::move(precursor));
  t.add_column("decoy", std::move(decoy));
  return t;
}

TEST(SearcherPipeline, FinalCutoffKeepsEnoughDecoyPrecursorsToTrainOn) {
  // Targets 0, 2, 4, ... and decoys 1, 3, 5, ... at scores 10, 9, 8, ...
  std::vector<float> scores;
  // Scores run from 10 down to 1, so the decoys, at odd positions, have 9, 7, 5, 3 and 1.
  for (int i = 0; i < 10; ++i) scores.push_back(10.0f - static_cast<float>(i));
  const Table candidates = cutoff_candidates(scores);
  // Counts distinct decoy precursors strictly above a cut-off, the same strict comparison with
  // which the pipeline keeps its rows.
  const auto decoys_above = [&](double cutoff) {
    std::set<std::int64_t> kept;
    const auto s = candidates.values<float>("score");
    const auto p = candidates.values<std::int64_t>("precursor_index");
    const auto d = candidates.values<std::int64_t>("decoy");
    for (std::size_t i = 0; i < s.size(); ++i)
      if (d[i] && static_cast<double>(s[i]) > cutoff) kept.insert(p[i]);
    return kept.size();
  };
  struct Case {
    double cutoff;
    std::size_t min_decoys;
    std::size_t decoys_kept;  // decoy precursors strictly above the result
    bool lowered;
  } cases[] = {
      {6.5, 2, 2, false},   // decoys 9 and 7 above already
      {6.5, 3, 3, true},    // lowered just below decoy 5; its second row (-5) does not count twice
      {8.5, 4, 4, true},    // lowered to keep decoys 9, 7, 5, 3
      {2.0, 50, 4, false},  // fewer decoys in all than the classifier needs: no cut-off helps
      {0.0, 50, 5, false},  // all kept already
  };
  for (const auto& c : cases) {
    const double applied = cutoff_keeping_decoys(candidates, c.cutoff, c.min_decoys);
    EXPECT_EQ(decoys_above(applied), c.decoys_kept) << c.cutoff << " " << c.min_decoys;
    EXPECT_EQ(applied < c.cutoff, c.lowered) << c.cutoff << " " << c.min_decoys;
    // Lowered no further than it must: the next lower decoy stays out.
    if (c.lowered && c.decoys_kept < 5) {
      // Scores lie 1 apart and neighbouring decoys 2 apart, so a step of 0.5 may pass no further
      // decoy. Lowered to just below 5, for example, the cut-off moves to about 4.5, still above
      // the decoy at 3.
      EXPECT_EQ(decoys_above(applied - 0.5), c.decoys_kept);
    }
  }
  // Fewer decoys than half the targets kept: four targets above 5 call for
  // four decoys, unless the decoys are fewer than the classifier needs; two
  // decoys beside four targets are enough.
  Table lopsided;
  lopsided.add_column("score", std::vector<float>{10, 9, 8, 7, 3, 2, 1, 0.5f});
  lopsided.add_column("precursor_index", std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7});
  lopsided.add_column("decoy", std::vector<std::int64_t>{0, 0, 0, 0, 1, 1, 1, 1});
  // A minimum of 2 alone would stop just below the decoy at 2. The result is below 0.5, so the
  // balance against the four targets asked for all four decoys.
  EXPECT_LT(cutoff_keeping_decoys(lopsided, 5.0, 2), 0.5);
  // Four decoys cannot meet a minimum of 5, so the cut-off stays. At 1.5 the decoys at 3 and 2
  // pass already, which meets both the minimum of 2 and half of the four targets.
  EXPECT_EQ(cutoff_keeping_decoys(lopsided, 5.0, 5), 5.0);
  EXPECT_EQ(cutoff_keeping_decoys(lopsided, 1.5, 2), 1.5);
  // Without decoys the cut-off stays.
  Table targets = candidates.filter(std::vector<std::uint8_t>{1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 0});
  // The mask has eleven entries, the last one removing the extra row of decoy 1. With no decoy
  // left there is nothing to lower the cut-off for, however high the minimum.
  EXPECT_EQ(cutoff_keeping_decoys(targets, 6.5, 100), 6.5);
}

// ---------------------------------------------------------------------------
// Final search and the state file

struct Optimized {
  testing::TempDir dir;
  fs::path state_file;
  // Optimizing is the slow step, so it runs once and only the file is kept. Each test loads its
  // own states from it, because a final search modifies the states it is given.
  Optimized() {
    auto& fx = small();
    auto searcher = fx.searcher(small_settings());
    auto states = searcher.optimize(fx.view->get_kernel_arrays());
    state_file = dir / "optimization_states.snap";
    save_optimization_states(states, state_file);
  }
};

Optimized& optimized() {
  static Optimized o;
  return o;
}

std::pair<Table, Table> final_search(const DIAWorkflowSettings& s, OptimizationStates& states) {
  auto searcher = small().searcher(s);
  // Seeding comes after the searcher is built, since building it through the fixture reseeds the
  // generator with 42. Two calls therefore enter the search with the same generator state and can
  // be compared exactly.
  foundation::global_rng().seed(7);
  return searcher.get_final_prec_frag_dfs(small().view->get_kernel_arrays(), states);
}

TEST(SearcherFinal, StateRoundTripReproducesTheFinalSearch) {
  auto& fx = small();
  auto searcher = fx.searcher(small_settings());
  auto states = searcher.optimize(fx.view->get_kernel_arrays());
  testing::TempDir dir;
  save_optimization_states(states, dir / "states.snap");
  OptimizationStates loaded = load_optimization_states(dir / "states.snap", small_settings());

  ASSERT_EQ(loaded.optimizers.size(), states.optimizers.size());
  EXPECT_EQ(loaded.search_params, states.search_params);
  for (const auto& [type, o] : states.optimizers) {
    const Optimizer& l = loaded.optimizers.at(type);
    EXPECT_EQ(l.class_name(), o->class_name());
    EXPECT_EQ(l.current_parameter, o->current_parameter);
    EXPECT_EQ(l.is_fitted, o->is_fitted);
    EXPECT_EQ(l.has_converged, o->has_converged);
  }
  EXPECT_EQ(loaded.fdr_manager.best_clf_index, states.fdr_manager.best_clf_index);
  // Saved again, the tree is the same.
  EXPECT_EQ(optimization_states_to_snapshot(loaded), optimization_states_to_snapshot(states));

  const auto [precursors, fragments] = final_search(small_settings(), states);
  const auto [precursors2, fragments2] = final_search(small_settings(), loaded);
  ASSERT_GT(precursors.num_rows(), 0u);
  // Exact equality, not closeness: a value that lost precision in the file, or a classifier
  // restored incompletely, would show up here.
  EXPECT_TRUE(precursors.equals(precursors2));
  EXPECT_TRUE(fragments.equals(fragments2));
  // The final search added one classifier version to each manager.
  EXPECT_EQ(states.fdr_manager.current_clf_index, loaded.fdr_manager.current_clf_index);
}

TEST(SearcherFinal, CutKeepsQvalueEqualToFdrAndFragmentsOfEveryRank) {
  const auto& state_file = optimized().state_file;
  // Without fragment competition every decoy stays in the result, so rows
  // with positive q-values exist even when the classifier separates the
  // targets from the decoys completely.
  auto all_settings = small_settings();
  all_settings.search.compete_for_fragments = false;
  // q-values are capped at 1, so a limit of 1.0 lets every row through and gives the uncut result
  // to compare with.
  all_settings.fdr.fdr = 1.0;
  auto states = load_optimization_states(state_file, all_settings);
  // No score cut-off either: decoys reach the classifier as well.
  states.search_params.score_cutoff = -std::numeric_limits<double>::infinity();
  const auto [all, all_fragments] = final_search(all_settings, states);
  ASSERT_GT(all.num_rows(), 10u);
  const auto q = column_as_double(all.column("qval"));
  // The smallest positive q-value that some row carries: rows above it exist.
  double cut = 0.0;
  // Zero doubles as the mark for "none found yet", which is unambiguous because only positive
  // q-values are considered.
  for (double v : q)
    if (v > 0.0 && (cut == 0.0 || v < cut)) cut = v;
  ASSERT_GT(cut, 0.0) << ::testing::PrintToString(q);
  // At least one row must lie above the cut, otherwise the second search would have nothing to
  // remove and the test would prove nothing.
  ASSERT_LT(std::count_if(q.begin(), q.end(), [&](double v) { return v <= cut; }), static_cast<std::ptrdiff_t>(q.size()));
  const auto expected = static_cast<std::size_t>(std::count_if(q.begin(), q.end(), [&](double v) { return v <= cut; }));

  auto cut_settings = small_settings();
  cut_settings.search.compete_for_fragments = false;
  // The limit is bit for bit a q-value that rows carry. A strict comparison would drop exactly
  // those rows, and the maximum checked below would fall short of it.
  cut_settings.fdr.fdr = cut;
  // Loaded again and not reused: the first search already added a classifier to its states, and
  // the second must start from the same point to arrive at the same q-values.
  auto again = load_optimization_states(state_file, cut_settings);
  again.search_params.score_cutoff = -std::numeric_limits<double>::infinity();
  const auto [kept, kept_fragments] = final_search(cut_settings, again);
  EXPECT_EQ(kept.num_rows(), expected);
  const auto kq = column_as_double(kept.column("qval"));
  EXPECT_EQ(*std::max_element(kq.begin(), kq.end()), cut);

  // Fragments: exactly those of the kept precursors, every rank included.
  const auto kept_index = column_as_int64(kept.column("precursor_index"));
  const std::set<std::int64_t> wanted(kept_index.begin(), kept_index.end());
  const auto frag_index = column_as_int64(all_fragments.column("precursor_index"));
  // The expected count comes from the uncut search, so a fragment lost or added along with the cut
  // changes the comparison.
  const auto expected_fragments = static_cast<std::size_t>(
      std::count_if(frag_index.begin(), frag_index.end(), [&](std::int64_t p) { return wanted.count(p) > 0; }));
  EXPECT_EQ(kept_fragments.num_rows(), expected_fragments);
}

TEST(SearcherStateFile, DamagedFilesAreClearErrorsNamingTheFile) {
  const auto& source = optimized().state_file;
  testing::TempDir dir;
  const auto s = small_settings();
  const auto contains = [](const std::exception& e, const std::string& text) {
    return std::string(e.what()).find(text) != std::string::npos;
  };

  // Truncated.
  const fs::path truncated = dir / "truncated.snap";
  fs::copy_file(source, truncated);
  fs::resize_file(truncated, fs::file_size(source) / 2);
  try {
    (void)load_optimization_states(truncated, s);
    FAIL();
  } catch (const foundation::SnapshotError& e) {
    EXPECT_TRUE(contains(e, truncated.string())) << e.what();
  }

  // One intact tree is the base for all cases; each edits its own copy, so a file carries a single
  // defect.
  const foundation::Snapshot tree = foundation::load_pickle(source);
  struct Case {
    const char* name;
    std::function<void(foundation::Snapshot&)> edit;
    std::string message;
  };
  // The first message names version 2 for a file one version ahead, so the current version is 1.
  // Each text is the part of the message that tells this defect from the others.
  const std::vector<Case> cases = {
      {"future", [](auto& t) { t["format_version"] = kOptimizationStatesVersion + 1; }, "format version 2"},
      {"nan_tolerance",
       [](auto& t) { t["optimizers"][0]["current_parameter"] = std::numeric_limits<double>::quiet_NaN(); },
       "current_parameter"},
      {"negative_width", [](auto& t) { t["search_params"]["fwhm_rt"] = -1.0; }, "negative width"},
      {"nan_cutoff",
       [](auto& t) { t["search_params"]["score_cutoff"] = std::numeric_limits<double>::quiet_NaN(); }, "score_cutoff"},
      {"duplicate", [](auto& t) { t["optimizers"].push_back(t["optimizers"][0]); }, "given twice"},
      {"foreign", [](auto& t) { t["kind"] = "something else"; }, "not an optimization state"},
      {"bad_index", [](auto& t) { t["fdr_manager"]["best_clf_index"] = 99; }, "best_clf_index"},
      {"missing", [](auto& t) { t.erase("search_params"); }, "search_params"},
  };
  for (const auto& c : cases) {
    foundation::Snapshot edited = tree;
    c.edit(edited);
    const fs::path file = dir / (std::string(c.name) + ".snap");
    // The edited tree is written as a well-formed snapshot, so the error has to come from checking
    // the content and not from parsing, unlike the truncated file above.
    foundation::save_pickle(edited, file);
    try {
      (void)load_optimization_states(file, s);
      // ADD_FAILURE records the failure and lets the loop go on, where FAIL would return and hide
      // the remaining cases.
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const foundation::SnapshotError& e) {
      EXPECT_TRUE(contains(e, file.string())) << c.name << ": " << e.what();
      EXPECT_TRUE(contains(e, c.message)) << c.name << ": " << e.what();
    }
  }
  // A file that does not exist is reported as its own error type, so a caller can tell "no saved
  // state" from a damaged one.
  EXPECT_THROW((void)load_optimization_states(dir / "absent.snap", s), FileNotFoundError);
}

}  // namespace
}  // namespace karvost::peptide_search
