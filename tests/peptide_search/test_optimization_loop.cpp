// The optimisation loop: optimizer groups, fragment filtering, the fit of
// the selection parameters, the loop's edge cases, and a whole optimise +
// final search on a planted run with an RT warp and m/z offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include "foundation/errors.h"
#include "foundation/random.h"
#include "peptide_search/fdr_columns.h"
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

struct Planted {
  testing::TempDir dir;
  std::vector<testing::LibraryPrecursor> rows;
  testing::PlantedRun planted;
  readers::VYXDIARunPtr view;
  fs::path library;

  // Noise dense enough that every library precursor finds chance peaks
  // somewhere, as in real spectra: the share of elution groups detected
  // then falls when a tolerance cuts off real signal.
  // `realistic` plants the run the way a measured one looks (prediction
  // error, missing and unpredicted fragments, retention-time scatter,
  // interfering analytes; realistic_spec) instead of the library's own
  // prediction.
  Planted(std::size_t n_targets, std::size_t n_cycles, std::uint64_t seed, std::size_t noise_peaks = 20,
          bool realistic = false) {
    fixtures::LibrarySpec lib;
    lib.n_targets = n_targets;
    lib.seed = seed;
    rows = fixtures::make_library_rows(lib);
    library = dir / "library.ddb";
    fixtures::write_library(library, rows);
    testing::PlantedRunSpec spec;
    spec.n_cycles = n_cycles;
    spec.n_windows = 20;
    spec.cycle_time = 1.2f;
    spec.seed = seed + 1;
    if (realistic) spec = testing::realistic_spec(std::move(spec));
    spec.noise_peaks = noise_peaks;
    planted = testing::make_planted_run(rows, spec);
    view = testing::open_synthetic_run(dir / "converted.vyx", planted.run);
  }

  PeptideCentricSearcher searcher(const DIAWorkflowSettings& s) const {
    foundation::global_rng().seed(42);
    return PeptideCentricSearcher(*view, spectral_library::LibraryStore(library, true), s);
  }
};

Planted& tiny() {
  static Planted p(60, 160, 21);
  return p;
}

std::vector<std::vector<std::string>> group_types(const std::vector<OptimizerGroup>& groups) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : groups) {
    out.emplace_back();
    for (const auto& o : g) out.back().push_back(std::string(o->parameter_type()) + (o->is_automatic() ? "*" : ""));
  }
  return out;
}

using Groups = std::vector<std::vector<std::string>>;

TEST(OptimizationGroups, FromTargetsAndOrder) {
  auto s = fixtures::search_settings();
  // Defaults: MS2 and MS1 targeted (targets 10 and 5 ppm), RT automatic; the
  // run has MS1 but no mobility.
  EXPECT_EQ(group_types(tiny().searcher(s).get_ordered_optimizers()), (Groups{{"ms2", "ms1"}, {"rt*"}}));

  auto automatic = s;
  automatic.search.use_automatic_tolerances = false;
  automatic.search.target_ms1_tolerance = 0.0;
  automatic.search.target_ms2_tolerance = 0.0;
  EXPECT_EQ(group_types(tiny().searcher(automatic).get_ordered_optimizers()), (Groups{{}, {"ms2*"}, {"rt*"}, {"ms1*"}}));

  auto targeted_rt = s;
  targeted_rt.search.target_rt_tolerance = 0.1;
  EXPECT_EQ(group_types(tiny().searcher(targeted_rt).get_ordered_optimizers()), (Groups{{"ms2", "rt", "ms1"}}));

  auto ordered = s;
  ordered.optimization.order_of_optimization = std::vector<std::string>{"rt_error", "mobility_error", "ms2_error"};
  // No mobility in this run: that name is skipped (with a warning).
  EXPECT_EQ(group_types(tiny().searcher(ordered).get_ordered_optimizers()), (Groups{{"rt*"}, {"ms2"}}));

  ordered.optimization.order_of_optimization = std::vector<std::string>{"rt_error", "rt_error"};
  EXPECT_THROW((void)tiny().searcher(ordered).get_ordered_optimizers(), ValueError);
  ordered.optimization.order_of_optimization = std::vector<std::string>{"ms3_error"};
  EXPECT_THROW((void)tiny().searcher(ordered).get_ordered_optimizers(), ValueError);
}

TEST(OptimizationGroups, RtToleranceFromGradient) {
  auto s = fixtures::search_settings();
  const auto searcher = tiny().searcher(s);
  const auto rt = searcher.get_rt_optimizer(600.0);
  EXPECT_TRUE(rt->is_automatic());
  EXPECT_DOUBLE_EQ(rt->current_parameter, 300.0);  // half of the gradient
  s.search.initial_rt_tolerance = 90.0;             // above 1: seconds
  s.search.target_rt_tolerance = 0.05;
  const auto targeted = tiny().searcher(s).get_rt_optimizer(600.0);
  ASSERT_FALSE(targeted->is_automatic());
  EXPECT_DOUBLE_EQ(targeted->current_parameter, 90.0);
  EXPECT_DOUBLE_EQ(dynamic_cast<TargetedOptimizer&>(*targeted).target_parameter(), 30.0);
}

TEST(OptimizationGroups, OrderWithoutMs2FailsTheFirstSearch) {
  auto s = fixtures::search_settings();
  s.optimization.order_of_optimization = std::vector<std::string>{"rt_error", "ms1_error"};
  auto searcher = tiny().searcher(s);
  try {
    (void)searcher.optimize(tiny().view->get_kernel_arrays());
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_NE(std::string(e.what()).find("'ms2_error'"), std::string::npos) << e.what();
  }
}

// A precursor table of n targets (qval i / 4000: the first 40 below 0.01) and n decoys, and 30
// fragments per precursor with correlations spread over [0, 1).
std::pair<Table, Table> fake_tables(std::size_t n) {
  std::vector<std::uint32_t> precursor_index;
  std::vector<double> qval, decoy;
  for (std::size_t i = 0; i < 2 * n; ++i) {
    precursor_index.push_back(static_cast<std::uint32_t>(i));
    decoy.push_back(i < n ? 0.0 : 1.0);
    qval.push_back(static_cast<double>(i % n) / 4000.0);
  }
  Table precursors;
  precursors.add_column("precursor_index", std::move(precursor_index));
  precursors.add_column("decoy", std::move(decoy));
  precursors.add_column("qval", std::move(qval));
  std::vector<std::uint32_t> fp;
  std::vector<float> corr;
  foundation::Rng rng(3);
  for (std::size_t i = 0; i < 2 * n; ++i)
    for (int k = 0; k < 30; ++k) {
      fp.push_back(static_cast<std::uint32_t>(i));
      corr.push_back(static_cast<float>(rng.uniform()));
    }
  Table fragments;
  fragments.add_column("precursor_index", std::move(fp));
  fragments.add_column("correlation", std::move(corr));
  return {precursors, fragments};
}

TEST(OptimizationFilter, FragmentFloorAndCap) {
  struct Case {
    std::size_t n_precursors;
    double min_correlation;
    int max_fragments;
    std::size_t expected_fragments;
  };
  // 15 confident targets (qval < 0.01) hold 450 fragments; 40 hold 1200.
  const std::vector<Case> cases = {
      {15, 0.7, 5000, 450},   // fewer than 500 exist: all of them
      {60, 0.99, 5000, 500},  // few above the correlation: the floor of 500
      {60, 0.0, 5000, 1200},  // all above it
      {60, 0.0, 700, 700},    // the cap
      {60, 0.99, 300, 300},   // the cap wins over the floor
  };
  for (const auto& c : cases) {
    auto s = fixtures::search_settings();
    s.calibration.min_correlation = c.min_correlation;
    s.calibration.max_fragments = c.max_fragments;
    const auto [precursors, fragments] = fake_tables(c.n_precursors);
    const auto [fp, ff] = tiny().searcher(s).filter_dfs(precursors, fragments);
    EXPECT_EQ(fp.num_rows(), std::min<std::size_t>(c.n_precursors, 40)) << c.n_precursors;
    EXPECT_EQ(ff.num_rows(), c.expected_fragments) << c.n_precursors << " " << c.min_correlation;
    const auto corr = column_as_double(ff.column("correlation"));
    EXPECT_TRUE(std::is_sorted(corr.rbegin(), corr.rend()));
    for (auto p : column_as_int64(ff.column("precursor_index"))) EXPECT_LT(p, 40);
  }
}

TEST(OptimizationFilter, NoConfidentRowsKeepThePreviousParameters) {
  auto s = fixtures::search_settings();
  const auto searcher = tiny().searcher(s);
  auto ms2 = searcher.get_ms2_optimizer();
  const SearchParameters previous{1.5, 0.02, 4.0};
  const auto [precursors, fragments] = fake_tables(5);
  const SearchParameters got = searcher.fit_estimator({ms2}, precursors.head(0), fragments.head(0), previous);
  EXPECT_EQ(got, previous);
  EXPECT_FALSE(ms2->is_fitted);
}

// The loop searches the confident targets' elution groups first once a
// step has found them: they lead the order, each part keeping its drawn
// order, and a repeated group or an empty table changes nothing.
TEST(OptimizationLoop, ConfidentElutionGroupsLeadTheSearchOrder) {
  auto searcher = tiny().searcher(fixtures::search_settings());
  const std::vector<std::int64_t> drawn = searcher.elution_group_order();
  ASSERT_GE(drawn.size(), 20u);
  const std::vector<std::int64_t> confident = {drawn[17], drawn[3], drawn[17], drawn[9]};
  Table rows;
  rows.add_column("elution_group_index", std::vector<std::int64_t>(confident));
  EXPECT_EQ(searcher.promote_elution_groups(rows.head(0)), 0u);
  EXPECT_EQ(searcher.elution_group_order(), drawn);
  EXPECT_EQ(searcher.promote_elution_groups(rows), 3u);
  std::vector<std::int64_t> expected = {drawn[3], drawn[9], drawn[17]};
  for (std::size_t i = 0; i < drawn.size(); ++i)
    if (i != 3 && i != 9 && i != 17) expected.push_back(drawn[i]);
  EXPECT_EQ(searcher.elution_group_order(), expected);
  const auto first = searcher.get_batch_elution_groups(0);
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(std::vector<std::int64_t>(first.begin(), first.begin() + 3), (std::vector<std::int64_t>{drawn[3], drawn[9], drawn[17]}));
}

TEST(OptimizationLoop, TooFewTargetsOnOnlyBatchEndsAtOnce) {
  auto s = fixtures::search_settings();
  s.calibration.optimization_lock_target = 1000000;
  auto searcher = tiny().searcher(s);
  ASSERT_EQ(searcher.batch_plan().size(), 1u);  // 60 groups, batches of 8000
  const auto states = searcher.optimize(tiny().view->get_kernel_arrays());
  // One search, one classifier version; the targeted optimizers are not
  // updated, but their tolerances are narrowed from the residuals of the
  // confident targets, never below the target (10 ppm for MS2).
  EXPECT_EQ(states.fdr_manager.current_clf_index, 0);
  EXPECT_LT(states.optimizers.at("ms2").current_parameter, 30.0);
  EXPECT_GE(states.optimizers.at("ms2").current_parameter, 10.0);
  EXPECT_EQ(states.optimizers.at("ms2").n_previous_optimizations, 0);
  EXPECT_LT(states.optimizers.at("rt").current_parameter, states.optimizers.at("rt").initial_parameter());
  // The RT optimizer got its finalisation row and adopted it.
  const auto& rt = dynamic_cast<const AutomaticOptimizer&>(states.optimizers.at("rt"));
  EXPECT_EQ(rt.history().size(), 1u);
  EXPECT_EQ(states.search_params, (SearchParameters{0.0, 0.01, 5.0}));
  std::vector<std::string> order;
  for (const auto& [type, o] : states.optimizers) order.push_back(type);
  EXPECT_EQ(order, (std::vector<std::string>{"ms2", "ms1", "rt"}));
}

// ---------------------------------------------------------------------------
// End to end: 2400 targets (half planted) with decoys, planted the way a
// measured run looks (fragment intensities scattered around the
// prediction, missing and unpredicted fragments, RT warped nonlinearly
// with a scatter of 1.5% of the gradient, interfering analytes the library
// lacks), MS1 +5 ppm and MS2 +6 ppm. Every absent target reported is a
// false discovery.

TEST(OptimizationLoop, RealisticPlantedRunCalibratesAndHoldsTheFdr) {
  Planted fx(2400, 600, 101, 400, /*realistic=*/true);
  auto s = fixtures::search_settings();
  s.calibration.batch_size = 300;
  s.calibration.optimization_lock_target = 150;
  auto searcher = fx.searcher(s);
  const auto spectra = fx.view->get_kernel_arrays();
  auto states = searcher.optimize(spectra);

  // Tolerances narrowed: MS2 and MS1 reach their targets, RT far below half
  // the gradient.
  const auto& ms2 = states.optimizers.at("ms2");
  const auto& ms1 = states.optimizers.at("ms1");
  const auto& rt = states.optimizers.at("rt");
  EXPECT_TRUE(ms2.has_converged);
  EXPECT_LE(ms2.current_parameter, 12.0);
  EXPECT_LE(ms1.current_parameter, 8.0);
  EXPECT_LT(rt.current_parameter, 0.25 * fx.view->end_rt());
  ASSERT_TRUE(ms2.is_fitted && rt.is_fitted);

  // The calibration recovers the offsets and the RT curve.
  const std::vector<double> mz = {500.0, 800.0, 1100.0};
  const auto ms2_pred = ms2.predict(mz);
  for (std::size_t i = 0; i < mz.size(); ++i) EXPECT_NEAR((ms2_pred[i] / mz[i] - 1.0) * 1e6, 6.0, 1.5);
  std::vector<double> irt_rt, truth_rt;
  for (const auto& t : fx.planted.truth)
    if (t.planted) {
      irt_rt.push_back(searcher.rt_table().at(t.original_index));
      truth_rt.push_back(t.rt);
    }
  const auto predicted = rt.predict(irt_rt);
  std::vector<double> errors;
  for (std::size_t i = 0; i < predicted.size(); ++i) errors.push_back(std::abs(predicted[i] - truth_rt[i]));
  // The fitted curve lies well within the planted scatter of the true warp
  // (the apexes it is fitted to scatter by rt_scatter around it).
  EXPECT_LT(percentile(errors, 50.0), 0.5 * fx.planted.spec.rt_scatter)
      << "planted scatter " << fx.planted.spec.rt_scatter << " s";

  // The final search finds most planted targets at 1% FDR, and few others.
  foundation::global_rng().seed(7);
  const auto [precursors, fragments] = searcher.get_final_prec_frag_dfs(spectra, states);
  std::set<std::int64_t> planted, found_targets;
  std::size_t in_windows_unplanted = 0;
  for (const auto& t : fx.planted.truth) {
    if (t.planted) planted.insert(t.original_index);
    else if (t.in_windows) ++in_windows_unplanted;
  }
  const auto egi = column_as_int64(precursors.column("elution_group_index"));
  const auto decoy = column_as_double(precursors.column("decoy"));
  std::size_t false_targets = 0;
  for (std::size_t i = 0; i < egi.size(); ++i) {
    if (decoy[i] != 0.0) continue;
    found_targets.insert(egi[i]);
    if (!planted.count(egi[i])) ++false_targets;
  }
  std::size_t recovered = 0;
  for (auto g : planted) recovered += found_targets.count(g);
  RecordProperty("recovered", static_cast<int>(recovered));
  RecordProperty("rt_history", dynamic_cast<const AutomaticOptimizer&>(rt).history_df().to_string(40));
  RecordProperty("planted", static_cast<int>(planted.size()));
  RecordProperty("unplanted_reported", static_cast<int>(false_targets));
  RecordProperty("ms2_tolerance", std::to_string(ms2.current_parameter));
  RecordProperty("ms1_tolerance", std::to_string(ms1.current_parameter));
  RecordProperty("rt_tolerance", std::to_string(rt.current_parameter));
  EXPECT_GE(static_cast<double>(recovered), 0.9 * static_cast<double>(planted.size()))
      << recovered << " of " << planted.size();
  // The absent targets reported bound the false-discovery proportion from
  // below; at 1% FDR they stay within 1% of the reported targets (two
  // allowed for the small count).
  EXPECT_LE(static_cast<double>(false_targets), 0.01 * static_cast<double>(found_targets.size()) + 2.0)
      << false_targets << " unplanted of " << found_targets.size() << " (" << in_windows_unplanted << " unplanted)";
}

}  // namespace
}  // namespace karvost::peptide_search
