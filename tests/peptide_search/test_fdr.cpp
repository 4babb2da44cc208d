// The FDR manager: checks, versions, the pretrained classifier, and the
// false discovery rate it reports on data with known truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "classifiers/fcn.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/random.h"
#include "foundation/torch/threads.h"
#include "peptide_search/fdr_algorithm.h"
#include "peptide_search/fdr_columns.h"
#include "peptide_search/fdr_manager.h"
#include "peptide_search/q_values.h"
#include "spectro/common/checkpoint.h"
#include "support/temp_dir.h"

namespace karvost::peptide_search {
namespace {

using classifiers::FCNClassifier;
using classifiers::FCNOptions;

const std::vector<std::string> kFeatures = {"f_a", "f_b", "f_c", "f_d", "f_noise"};

struct Psms {
  Table features;
  Table fragments;
  std::vector<std::uint8_t> true_target;  // by precursor_index
};

// One target and one decoy per elution group. A share `true_share` of the
// targets are real (their first features shifted by `shift`); the other
// targets follow the decoys' distribution. Each precursor has 3 fragments
// of m/z of its own, so no two precursors share fragments.
Psms synthetic(std::size_t groups, double true_share, double shift, std::uint64_t seed) {
  foundation::Rng rng(seed);
  const std::size_t n = groups * 2;
  std::vector<std::vector<float>> f(kFeatures.size(), std::vector<float>(n));
  std::vector<std::int64_t> decoy(n), group(n);
  std::vector<std::uint32_t> precursor(n);
  std::vector<std::int32_t> channel(n, 0), rank(n, 0);
  std::vector<float> mz(n), rt(n);
  Psms out;
  out.true_target.assign(n, 0);
  for (std::size_t g = 0; g < groups; ++g) {
    const bool real = rng.uniform() < true_share;
    for (int d = 0; d < 2; ++d) {
      const std::size_t i = 2 * g + d;
      decoy[i] = d;
      group[i] = static_cast<std::int64_t>(g);
      precursor[i] = static_cast<std::uint32_t>(i);
      out.true_target[i] = d == 0 && real;
      for (std::size_t j = 0; j < kFeatures.size(); ++j)
        f[j][i] = static_cast<float>(rng.normal() + (out.true_target[i] && j < 4 ? shift : 0.0));
      mz[i] = static_cast<float>(410.0 + (g % 50) * 10.0);
      rt[i] = static_cast<float>(rng.uniform(0.0, 600.0));
    }
  }
  for (std::size_t j = 0; j < kFeatures.size(); ++j) out.features.add_column(kFeatures[j], std::move(f[j]));
  out.features.add_column("decoy", std::move(decoy));
  out.features.add_column("elution_group_index", std::move(group));
  out.features.add_column("precursor_index", std::move(precursor));
  out.features.add_column("channel", std::move(channel));
  out.features.add_column("rank", std::move(rank));
  out.features.add_column("mz_observed", std::move(mz));
  out.features.add_column("rt_observed", std::move(rt));

  std::vector<std::uint32_t> frag_precursor;
  std::vector<float> frag_mz;
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) {
      frag_precursor.push_back(static_cast<std::uint32_t>(i));
      frag_mz.push_back(static_cast<float>(200.0 + i * 3.0 + k));
    }
  out.fragments.add_column("precursor_index", std::move(frag_precursor));
  out.fragments.add_column("mz_observed", std::move(frag_mz));
  return out;
}

// A cycle of 5 windows of 100 m/z from 400, with `scans` scans each.
NDArray<float> cycle(std::int64_t scans) {
  std::vector<float> v;
  for (int w = 0; w < 5; ++w)
    for (std::int64_t s = 0; s < scans; ++s) {
      v.push_back(400.0f + 100.0f * w);
      v.push_back(500.0f + 100.0f * w);
    }
  return NDArray<float>(std::move(v), {1, 5, scans, 2});
}

std::unique_ptr<FCNClassifier> fcn(std::int64_t seed = 5) {
  FCNOptions o;
  o.test_size = 0.001;
  o.batch_size = 200;
  o.epochs = 8;
  o.learning_rate = 0.005;
  o.random_seed = seed;
  return std::make_unique<FCNClassifier>(o);
}

NDArray<float> feature_matrix_for_test(const Table& t, const std::vector<std::string>& columns) {
  return feature_matrix(t, columns);
}
NDArray<std::int64_t> labels_for_test(const Table& t) {
  const auto d = t.values<std::int64_t>("decoy");
  return NDArray<std::int64_t>(std::vector<std::int64_t>(d.begin(), d.end()), {static_cast<std::int64_t>(d.size())});
}

// No pretrained classifier: an empty checkpoint folder.
struct NoCheckpoint {
  testing::TempDir dir;
  spectro::ScopedCheckpointFolder folder{dir.path()};
};

TEST(FDRManager, ColumnHashIgnoresOrder) {
  // Digest of "a,b" from an independent SHA-256 (Python's hashlib).
  EXPECT_EQ(FDRManager::column_hash({"b", "a"}), "1eb7c54d52831bbfe8942af0b1c56b7409523a59ed6ca99c1174fef7eb32c1b5");
  EXPECT_EQ(FDRManager::column_hash({"a", "b"}), FDRManager::column_hash({"b", "a"}));
  EXPECT_NE(FDRManager::column_hash({"a", "b"}), FDRManager::column_hash({"a", "c"}));
}

TEST(FDRManager, ChecksTheirMessages) {
  NoCheckpoint none;
  FDRManager fdr(kFeatures, fcn());
  const Psms psms = synthetic(50, 0.5, 2.0, 1);
  Table no_decoy = psms.features;
  no_decoy.drop_column("decoy");
  Table no_channel = psms.features;
  no_channel.drop_column("channel");
  const struct {
    const Table* table;
    std::string strategy;
    std::int64_t decoy_channel;
    std::string message;
  } cases[] = {
      {&psms.features, "peptide", -1, "Invalid decoy_strategy: peptide"},
      {&no_decoy, "precursor", -1, "decoy column not found in features_df"},
      {&no_channel, "precursor_channel_wise", -1, "channel column not found in features_df"},
      {&no_channel, "channel", 4, "channel column not found in features_df"},
      {&psms.features, "channel", -1, "decoy_channel must be set if decoy_type is channel"},
      {&psms.features, "channel", 4, "decoy_channel 4 not found in features_df"},
  };
  for (const auto& c : cases) {
    try {
      fdr.fit_predict(*c.table, c.strategy, true, nullptr, nullptr, c.decoy_channel);
      ADD_FAILURE() << c.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  FDRManager other({"x", "y"}, fcn());
  try {
    other.fit_predict(psms.features);
    ADD_FAILURE();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "No feature columns found in features_df");
  }
  EXPECT_EQ(fdr.current_clf_index, -1);
}

TEST(FDRManager, ReportedOnePercentHoldsAndVersionsGrow) {
  NoCheckpoint none;
  foundation::set_random_seed(17);
  FDRManager fdr(kFeatures, fcn());
  const Psms psms = synthetic(10000, 0.5, 3.0, 2);
  const Table result = fdr.fit_predict(psms.features, "precursor", true);
  // Target-decoy competition leaves one row per elution group, sorted by proba.
  ASSERT_EQ(result.num_rows(), 10000u);
  const auto proba = result.values<float>("proba");
  EXPECT_TRUE(std::is_sorted(proba.begin(), proba.end()));
  const auto qval = result.values<double>("qval");
  const auto decoy = result.values<double>("decoy");
  const auto precursor = result.values<std::uint32_t>("precursor_index");
  std::size_t accepted = 0, false_targets = 0;
  for (std::size_t i = 0; i < result.num_rows(); ++i) {
    if (qval[i] > 0.01 || decoy[i] != 0.0) continue;
    ++accepted;
    if (!psms.true_target[precursor[i]]) ++false_targets;
  }
  ASSERT_GT(accepted, 3500u);  // about 5000 real targets
  EXPECT_LE(static_cast<double>(false_targets) / accepted, 0.015)
      << false_targets << " false targets among " << accepted << " accepted";

  EXPECT_EQ(fdr.current_clf_index, 0);
  fdr.fit_predict(psms.features, "precursor", true, nullptr, nullptr, -1);
  EXPECT_EQ(fdr.current_clf_index, 1);
  std::vector<std::string> sorted = kFeatures;
  EXPECT_EQ(fdr.classifier_store().at(FDRManager::column_hash(sorted)).size(), 2u);
  EXPECT_THROW(fdr.get_classifier(sorted, 5), IndexError);
  // Copies are independent.
  FDRManager copy = fdr;
  copy.fit_predict(psms.features);
  EXPECT_EQ(fdr.classifier_store().at(FDRManager::column_hash(sorted)).size(), 2u);
  EXPECT_EQ(copy.classifier_store().at(FDRManager::column_hash(sorted)).size(), 3u);
}

TEST(FDRManager, ItsGeneratorAloneDecidesTheResult) {
  NoCheckpoint none;
  const Psms psms = synthetic(400, 0.5, 1.0, 3);
  auto run = [&](std::uint64_t seed) {
    FDRManager fdr(kFeatures, fcn(42), foundation::Rng(seed));
    return fdr.fit_predict(psms.features, "precursor_channel_wise", true);
  };
  const Table first = run(99);
  // What else the process draws from its general generator does not matter.
  foundation::set_random_seed(1);
  (void)foundation::global_rng().next();
  EXPECT_TRUE(run(99).equals(first));
  EXPECT_FALSE(run(100).equals(first));
  // A saved manager carries its generator on.
  FDRManager fdr(kFeatures, fcn(42), foundation::Rng(99));
  (void)fdr.fit_predict(psms.features);
  FDRManager restored = fdr_manager_from_snapshot(fdr.to_snapshot());
  // ... and its folds with the classifiers they were last scored with.
  EXPECT_TRUE(restored.fit_predict(psms.features).equals(fdr.fit_predict(psms.features)));
  EXPECT_EQ(restored.rng().next(), fdr.rng().next());
}

// Few rows, many noise features and a long fit: a classifier that scores
// the rows it trained on learns the noise of the false targets as well as
// that of the decoys and puts false targets ahead of decoys. One target and
// one decoy per elution group; 30% of the targets are present, with a shift
// in the first two features (and in "score", when asked, by 4).
struct MemorisingFixture {
  Table table;
  std::vector<std::string> columns;
  std::vector<std::uint8_t> real;  // per row: a present target
  FCNOptions options;

  // The false share of the targets accepted at `fdr`.
  double false_share(const Table& result, double fdr = 0.05) const {
    const auto qval = result.values<double>("qval");
    const auto is_decoy = result.values<double>("decoy");
    const auto index = result.values<std::uint32_t>("precursor_index");
    double accepted = 0, wrong = 0;
    for (std::size_t i = 0; i < result.num_rows(); ++i)
      if (qval[i] <= fdr && is_decoy[i] == 0.0) {
        accepted += 1;
        wrong += real[index[i]] ? 0 : 1;
      }
    return accepted > 0 ? wrong / accepted : 0.0;
  }
};

MemorisingFixture memorising_fixture(std::size_t groups, bool with_score) {
  MemorisingFixture m;
  foundation::Rng rng(12);
  for (int j = 0; j < 30; ++j) m.columns.push_back(fmt::format("f{:02}", j));
  std::vector<std::vector<float>> f(m.columns.size(), std::vector<float>(2 * groups));
  std::vector<std::int64_t> decoy(2 * groups), group(2 * groups);
  std::vector<std::uint32_t> precursor(2 * groups);
  m.real.assign(2 * groups, 0);
  for (std::size_t g = 0; g < groups; ++g) {
    const bool present = rng.uniform() < 0.3;
    for (int d = 0; d < 2; ++d) {
      const std::size_t i = 2 * g + d;
      decoy[i] = d;
      group[i] = static_cast<std::int64_t>(g);
      precursor[i] = static_cast<std::uint32_t>(i);
      m.real[i] = d == 0 && present;
      for (std::size_t j = 0; j < m.columns.size(); ++j)
        f[j][i] = static_cast<float>(rng.normal() + (m.real[i] && j < 2 ? 2.5 : 0.0));
    }
  }
  for (std::size_t j = 0; j < m.columns.size(); ++j) m.table.add_column(m.columns[j], std::move(f[j]));
  m.table.add_column("decoy", std::move(decoy));
  m.table.add_column("elution_group_index", std::move(group));
  m.table.add_column("precursor_index", std::move(precursor));
  m.table.add_column("channel", std::vector<std::int32_t>(2 * groups, 0));
  if (with_score) {
    std::vector<float> score(2 * groups);
    for (std::size_t i = 0; i < score.size(); ++i) score[i] = static_cast<float>(rng.normal() + (m.real[i] ? 4.0 : 0.0));
    m.table.add_column("score", std::move(score));
  }

  m.options.test_size = 0.001;
  m.options.batch_size = 64;
  m.options.epochs = 150;
  m.options.learning_rate = 0.003;
  m.options.layers = {200, 100};
  m.options.random_seed = 3;
  return m;
}

TEST(FDRManager, CrossFittedScoresHoldTheFdrOfAClassifierThatMemorises) {
  NoCheckpoint none;
  const MemorisingFixture m = memorising_fixture(600, /*with_score=*/false);
  const Table& t = m.table;
  const auto& columns = m.columns;
  const FCNOptions& o = m.options;
  auto false_share = [&](const Table& result) { return m.false_share(result); };

  // The fixture shows the fault: trained and scored on the same rows.
  {
    FCNClassifier in_sample(o);
    const NDArray<float> x = feature_matrix(t, columns);
    const auto d = t.values<std::int64_t>("decoy");
    in_sample.fit(x, NDArray<std::int64_t>(std::vector<std::int64_t>(d.begin(), d.end()),
                                           {static_cast<std::int64_t>(d.size())}));
    const NDArray<float> p = in_sample.predict_proba(x);
    std::vector<float> proba(t.num_rows());
    for (std::size_t i = 0; i < proba.size(); ++i) proba[i] = p.data()[i * 2 + 1];
    Table scored = t;
    scored.add_column("proba", std::move(proba));
    scored = keep_best(scored, {"elution_group_index", "channel"}).sort({{"proba", true}});
    const auto sd = scored.values<std::int64_t>("decoy");
    std::vector<std::uint8_t> flags(sd.begin(), sd.end());
    const auto sp = column_as_double(scored.column("proba"));
    scored.add_column("qval", calculate_q_values(std::span<const double>(sp), flags));
    scored.add_column("decoy", std::vector<double>(sd.begin(), sd.end()));
    EXPECT_GT(false_share(scored), 0.10);
  }
  FDRManager fdr(columns, std::make_unique<FCNClassifier>(o), foundation::Rng(4));
  const Table result = fdr.fit_predict(t, "precursor", true);
  EXPECT_LE(false_share(result), 0.1);
  // The search fits again and again over the same precursors (every
  // optimisation step, then the final search). A fit that started from the
  // version fitted before, whatever fold it came from, would bring in the
  // labels it learnt of the very rows its folds now score (a false share of
  // 0.38, then 0.59 and 0.70).
  for (int pass = 0; pass < 2; ++pass) {
    const Table again = fdr.fit_predict(t, "precursor", true);
    EXPECT_LE(false_share(again), 0.1) << "pass " << pass;
  }
}

// With fewer decoys than three folds need, no fit over all rows may score
// them: over the fits of a search such a fit learns to rank every absent
// target that has a row ahead of nearly every decoy (18 absent of 115
// targets reported at 1%). With a candidate score the rows are ranked by
// it and no classifier is trained; without one, two folds still score each
// row with a classifier that never saw it. Either way absent targets and
// decoys, alike but for the label, stay mixed: the share of (absent
// target, decoy) pairs in which the target ranks first stays near a half
// (a fit over all rows gives 0.9 and more).
TEST(FDRManager, FewDecoysNeverScoreRowsWithTheirOwnFit) {
  NoCheckpoint none;
  for (const bool with_score : {true, false}) {
    SCOPED_TRACE(with_score ? "with a candidate score" : "without a candidate score");
    const MemorisingFixture m = memorising_fixture(50, with_score);
    FDRManager fdr(m.columns, std::make_unique<FCNClassifier>(m.options), foundation::Rng(4));
    for (int pass = 0; pass < 3; ++pass) {
      const Table result = fdr.fit_predict(m.table, "precursor", true);
      ASSERT_EQ(result.num_rows(), 50u);
      const auto decoy = result.values<double>("decoy");
      const auto index = result.values<std::uint32_t>("precursor_index");
      // From the last row up: each absent target is ahead of the decoys
      // counted so far.
      double absent = 0, decoys_below = 0, absent_first = 0;
      for (std::size_t i = result.num_rows(); i-- > 0;) {
        if (decoy[i] != 0.0) {
          decoys_below += 1;
        } else if (!m.real[index[i]]) {
          absent += 1;
          absent_first += decoys_below;
        }
      }
      // (A fit over all rows lets every target win its group: no decoy
      // is left.)
      ASSERT_GT(decoys_below, 0.0) << "pass " << pass;
      ASSERT_GT(absent, 0.0) << "pass " << pass;
      EXPECT_LE(absent_first / (absent * decoys_below), 0.75) << "pass " << pass;
      if (!with_score) continue;
      // Ranked by the score: most present targets pass at 10%, and the
      // rows come in the order of their scores.
      const auto qval = result.values<double>("qval");
      const auto score = column_as_double(result.column("score"));
      std::size_t present = 0;
      for (std::size_t i = 0; i < result.num_rows(); ++i) {
        present += qval[i] <= 0.1 && m.real[index[i]] ? 1 : 0;
        if (i > 0) {
          EXPECT_GE(score[i - 1], score[i]);
        }
      }
      EXPECT_GE(present, 12u);
    }
  }
}

// A run in which a share of the library's targets is present: one target
// and one decoy per elution group, each feature a normal draw shifted by
// `evidence` for present targets (kEvidence), by 1 for every target
// (kTargets: something the decoys' making changes) or not at all (kNone),
// and a candidate score shifted by score_weight * evidence.
enum class Shift { kEvidence, kTargets, kNone };
struct EvidenceRun {
  Table table;
  std::vector<std::uint8_t> present;  // by precursor_index
  std::size_t n_present = 0;
};
EvidenceRun evidence_run(std::size_t groups, double present_share, double evidence, double score_weight,
                         const std::vector<std::pair<std::string, Shift>>& columns, std::uint64_t seed) {
  foundation::Rng rng(seed);
  std::vector<std::vector<float>> f(columns.size(), std::vector<float>(2 * groups));
  std::vector<float> score(2 * groups);
  std::vector<std::int64_t> decoy(2 * groups), group(2 * groups);
  std::vector<std::uint32_t> precursor(2 * groups);
  EvidenceRun run;
  run.present.assign(2 * groups, 0);
  for (std::size_t g = 0; g < groups; ++g) {
    const bool in_run = rng.uniform() < present_share;
    for (int d = 0; d < 2; ++d) {
      const std::size_t i = 2 * g + d;
      decoy[i] = d;
      group[i] = static_cast<std::int64_t>(g);
      precursor[i] = static_cast<std::uint32_t>(i);
      run.present[i] = d == 0 && in_run;
      run.n_present += run.present[i];
      const double shift = run.present[i] ? evidence : 0.0;
      for (std::size_t j = 0; j < columns.size(); ++j) {
        const Shift kind = columns[j].second;
        const double by = kind == Shift::kEvidence ? shift : kind == Shift::kTargets && d == 0 ? 1.0 : 0.0;
        f[j][i] = static_cast<float>(rng.normal() + by);
      }
      score[i] = static_cast<float>(rng.normal() + score_weight * shift);
    }
  }
  for (std::size_t j = 0; j < columns.size(); ++j) run.table.add_column(columns[j].first, std::move(f[j]));
  run.table.add_column("score", std::move(score));
  run.table.add_column("decoy", std::move(decoy));
  run.table.add_column("elution_group_index", std::move(group));
  run.table.add_column("precursor_index", std::move(precursor));
  run.table.add_column("channel", std::vector<std::int32_t>(2 * groups, 0));
  return run;
}

// The target rows and the decoy rows of a table, as perform_fdr takes them.
std::pair<Table, Table> targets_and_decoys(const Table& rows) {
  const auto decoy = column_as_int64(rows.column("decoy"));
  std::vector<std::uint8_t> is_target(decoy.size()), is_decoy(decoy.size());
  for (std::size_t i = 0; i < decoy.size(); ++i) {
    is_target[i] = decoy[i] == 0;
    is_decoy[i] = decoy[i] == 1;
  }
  return {rows.filter(is_target), rows.filter(is_decoy)};
}

// The small network the evidence-run tests train: two hidden layers of 20
// and 10, 10 epochs, nearly no held-out rows.
FCNOptions evidence_classifier_options(std::int64_t batch_size, double learning_rate, std::int64_t seed) {
  FCNOptions o;
  o.test_size = 0.001;
  o.batch_size = batch_size;
  o.epochs = 10;
  o.learning_rate = learning_rate;
  o.layers = {20, 10};
  o.random_seed = seed;
  return o;
}

std::vector<std::string> names_of(const std::vector<std::pair<std::string, Shift>>& columns) {
  std::vector<std::string> names;
  for (const auto& c : columns) names.push_back(c.first);
  return names;
}

// A library whose targets differ from their decoys by something that is no
// evidence (a feature the decoys' making shifts a little), in a run that
// holds 1% of its targets. Taught to tell every target from the decoys, a
// classifier learns that difference and ranks the absent targets ahead of
// the decoys; taught the targets that the candidate score alone makes
// confident, it learns the evidence, and the absent targets and the decoys
// stay mixed at the top of the null rows.
TEST(FDRManager, TheClassifierLearnsConfidentTargetsNotTheLibrarysTargets) {
  NoCheckpoint none;
  const std::vector<std::pair<std::string, Shift>> features = {
      {"f_evidence_a", Shift::kEvidence}, {"f_evidence_b", Shift::kEvidence}, {"f_library", Shift::kTargets}};
  const EvidenceRun run = evidence_run(6000, 0.01, 3.0, 1.5, features, 31);
  const std::vector<std::string> columns = names_of(features);
  const Table& t = run.table;
  const auto& present = run.present;
  const FCNOptions o = evidence_classifier_options(500, 0.003, 2);
  FDRManager fdr(columns, std::make_unique<FCNClassifier>(o), foundation::Rng(7));
  const Table result = fdr.fit_predict(t, "precursor", false);
  // Among the best 200 rows that are not present targets, the targets'
  // share: a half when absent targets and decoys score alike (here about
  // 0.6; about 0.9 when every target is learnt).
  const auto d = result.values<double>("decoy");
  const auto index = result.values<std::uint32_t>("precursor_index");
  double nulls = 0, targets = 0;
  for (std::size_t i = 0; i < result.num_rows() && nulls < 200; ++i) {
    if (present[index[i]]) continue;
    nulls += 1;
    targets += d[i] == 0.0 ? 1 : 0;
  }
  EXPECT_LT(targets / nulls, 0.66) << targets << " absent targets among the best " << nulls << " null rows";
}

// A run that holds a few dozen of the library's 12,000 targets: the
// candidate score alone makes two dozen of them confident, which each
// fold learns against thousands of decoys. Their evidence is plain in the
// features, and the classifier finds nearly all present targets at 1%;
// trained on the classes in their raw proportion it learnt little more
// than the share of decoys, and the targets it did find depended on the
// seed.
TEST(FDRManager, AFewConfidentTargetsAmongThousandsOfDecoysAreLearnt) {
  NoCheckpoint none;
  const std::vector<std::pair<std::string, Shift>> features = {{"f_evidence_a", Shift::kEvidence},
                                                               {"f_evidence_b", Shift::kEvidence},
                                                               {"f_evidence_c", Shift::kEvidence},
                                                               {"f_noise", Shift::kNone}};
  const std::vector<std::string> columns = names_of(features);
  for (std::uint64_t seed : {41u, 42u}) {
    const EvidenceRun run = evidence_run(12000, 0.004, 4.0, 1.0, features, seed);
    const Table& t = run.table;
    const auto& present = run.present;
    const std::size_t n_present = run.n_present;
    const FCNOptions o = evidence_classifier_options(1000, 0.001, static_cast<std::int64_t>(seed));
    FDRManager fdr(columns, std::make_unique<FCNClassifier>(o), foundation::Rng(seed));
    const Table result = fdr.fit_predict(t, "precursor", false);
    const auto q = result.values<double>("qval");
    const auto index = result.values<std::uint32_t>("precursor_index");
    std::size_t found = 0;
    for (std::size_t i = 0; i < result.num_rows(); ++i) found += q[i] <= 0.01 && present[index[i]] ? 1 : 0;
    ASSERT_GE(n_present, 30u);
    EXPECT_GE(static_cast<double>(found), 0.8 * static_cast<double>(n_present))
        << found << " of " << n_present << " present targets at 1%, seed " << seed;
  }
}

// The fold-start tests' runs: two features carry the evidence, one is noise.
const std::vector<std::pair<std::string, Shift>> kFoldStartFeatures = {
    {"f_evidence_a", Shift::kEvidence}, {"f_evidence_b", Shift::kEvidence}, {"f_noise", Shift::kNone}};

// Cross-fitted folds (salt 11) whose first folds start from `starts`, the
// others afresh.
CrossFit folds_starting_from(std::vector<std::unique_ptr<classifiers::ClassifierMixin>> starts) {
  CrossFit cross_fit;
  cross_fit.salt = 11;
  auto& last = cross_fit.last[kFdrFolds];
  last.resize(kFdrFolds);
  for (std::size_t k = 0; k < starts.size(); ++k) last[k] = std::move(starts[k]);
  return cross_fit;
}

// One FDR pass over `run` (of kFoldStartFeatures) with `cross_fit`'s folds,
// by the small evidence network.
Table fdr_with_fold_starts(const EvidenceRun& run, CrossFit& cross_fit) {
  const auto [targets, decoys] = targets_and_decoys(run.table);
  std::unique_ptr<classifiers::ClassifierMixin> classifier =
      std::make_unique<FCNClassifier>(evidence_classifier_options(500, 0.003, 3));
  foundation::Rng rng(8);
  FdrOptions options;
  options.cross_fit = &cross_fit;
  return perform_fdr(classifier, names_of(kFoldStartFeatures), targets, decoys, rng, options);
}

// Present targets and other targets at q-value 0.01 in a pass's result.
std::pair<std::size_t, std::size_t> found_and_wrong_at_one_percent(const Table& result, const EvidenceRun& run) {
  const auto q = result.values<double>("qval");
  const auto index = result.values<std::uint32_t>("precursor_index");
  const auto d = column_as_double(result.column("decoy"));
  std::size_t found = 0, wrong = 0;
  for (std::size_t i = 0; i < result.num_rows(); ++i) {
    if (d[i] > 0.5 || q[i] > 0.01) continue;
    ++(run.present[index[i]] ? found : wrong);
  }
  return {found, wrong};
}

// A network that fitting does not move (its loss has no gradient left in
// the weights that matter): it gives each row the decoy probability that
// `decoy` gives the row's features.
class FrozenClassifier final : public classifiers::ClassifierMixin {
 public:
  using Decoy = std::function<float(const float* features)>;
  explicit FrozenClassifier(Decoy decoy) : decoy_(std::move(decoy)) {}
  bool fitted() const override { return true; }
  void fit(const NDArray<float>&, const NDArray<std::int64_t>&, bool) override {}
  NDArray<float> predict_proba(const NDArray<float>& x) const override {
    std::vector<float> p(static_cast<std::size_t>(x.dim(0)) * 2);
    for (std::int64_t i = 0; i < x.dim(0); ++i) {
      const float decoy = decoy_(x.data() + i * x.dim(1));
      p[static_cast<std::size_t>(2 * i)] = 1.0f - decoy;
      p[static_cast<std::size_t>(2 * i + 1)] = decoy;
    }
    return NDArray<float>(std::move(p), {x.dim(0), 2});
  }
  foundation::Snapshot to_state_dict() const override { return foundation::Snapshot::object(); }
  void from_state_dict(const foundation::Snapshot&) override {}
  std::unique_ptr<classifiers::ClassifierMixin> clone() const override {
    return std::make_unique<FrozenClassifier>(decoy_);
  }

 private:
  Decoy decoy_;
};

bool is_frozen(const std::unique_ptr<classifiers::ClassifierMixin>& c) {
  return dynamic_cast<const FrozenClassifier*>(c.get()) != nullptr;
}

// A network whose outputs have saturated: every row gets decoy probability
// 1, and fitting it again changes nothing.
std::unique_ptr<classifiers::ClassifierMixin> saturated_classifier() {
  return std::make_unique<FrozenClassifier>([](const float*) { return 1.0f; });
}

// A network that has come to rank its rows by a feature that carries no
// evidence (column `column`), and that fitting does not move.
std::unique_ptr<classifiers::ClassifierMixin> noise_ranking_classifier(std::int64_t column) {
  return std::make_unique<FrozenClassifier>(
      [column](const float* f) { return static_cast<float>(1.0 / (1.0 + std::exp(-f[column]))); });
}

// A network with a dead region where the evidence is strongest: rows whose
// evidence features average above 2.5 all get one decoy probability (0.3,
// its output bias), the others one that falls with their evidence. Fitting
// it changes nothing.
std::unique_ptr<classifiers::ClassifierMixin> dead_for_the_strongest_classifier() {
  return std::make_unique<FrozenClassifier>([](const float* f) {
    const double evidence = (f[0] + f[1]) / 2.0;
    return evidence > 2.5 ? 0.3f : static_cast<float>(1.0 / (1.0 + std::exp(3.0 * evidence)));
  });
}

// Each fold's fit starts from the classifier it was last scored with. One
// that has failed would lose its fold's present targets in this fit and in
// every later one that starts from it, and the rule that names it has the
// fold fitted again from new weights: the present targets of every fold
// are found, the false share holds, and no fold keeps the failed network
// for the next fit. The failures, one per rule:
// - a saturated network (every row decoy probability 1), in one fold or in
//   all three;
// - a network that ranks its rows by noise: alone, its fold accepts almost
//   none of its targets at 1% where the others accept about 150 each;
// - a network that ties its strongest targets at one probability behind
//   hundreds of decoys, in a run holding 3% of its targets (about 30 per
//   fold, too few for the rule on folds that accept far fewer than the
//   others).
// Where every fold starts afresh, no fold is fitted again.
TEST(FDRManager, AFoldWhoseClassifierFailedIsFittedFromNewWeights) {
  NoCheckpoint none;
  using Starts = std::function<std::vector<std::unique_ptr<classifiers::ClassifierMixin>>()>;
  const auto starting_from = [](std::size_t folds, auto make) -> Starts {
    return [folds, make] {
      std::vector<std::unique_ptr<classifiers::ClassifierMixin>> starts;
      for (std::size_t k = 0; k < folds; ++k) starts.push_back(make());
      return starts;
    };
  };
  const Starts afresh = [] { return std::vector<std::unique_ptr<classifiers::ClassifierMixin>>{}; };
  struct Case {
    const char* what;
    double present_share;
    std::uint64_t seed;
    Starts starts;
    const char* refit_message;  // the rule's log line; null: no fold is fitted again
    std::size_t min_present;
    double min_found, max_wrong;  // of the present targets; of the targets accepted at 1%
  };
  const std::vector<Case> cases = {
      // (Started afresh, this run's folds accept about 3% false targets at 1%.)
      {"fold 0 starts saturated", 0.05, 5, starting_from(1, saturated_classifier),
       "rows one probability; it is fitted again", 100, 0.8, 0.05},
      {"every fold starts saturated", 0.05, 5, starting_from(3, saturated_classifier),
       "rows one probability; it is fitted again", 100, 0.8, 0.05},
      {"fold 0 starts from a noise-ranking network", 0.15, 6,
       starting_from(1, [] { return noise_ranking_classifier(2); }), "of its targets at q-value", 400, 0.9, 0.02},
      {"every fold starts afresh, 15% present", 0.15, 6, afresh, nullptr, 400, 0.9, 0.02},
      {"fold 0 starts from a network dead for its strongest rows", 0.03, 9,
       starting_from(1, dead_for_the_strongest_classifier), "confident targets one probability", 60, 0.85, 0.03},
      {"every fold starts afresh, 3% present", 0.03, 9, afresh, nullptr, 60, 0.85, 0.03},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const EvidenceRun run = evidence_run(3000, c.present_share, 4.0, 1.0, kFoldStartFeatures, c.seed);
    CrossFit cross_fit = folds_starting_from(c.starts());
    log::CaptureScope capture(log::Level::INFO, false);
    const Table result = fdr_with_fold_starts(run, cross_fit);
    if (c.refit_message) {
      EXPECT_TRUE(capture.contains(log::Level::INFO, c.refit_message));
    } else {
      EXPECT_FALSE(capture.contains(log::Level::INFO, "it is fitted again from new weights"));
    }
    const auto [found, wrong] = found_and_wrong_at_one_percent(result, run);
    ASSERT_GE(run.n_present, c.min_present);
    EXPECT_GE(static_cast<double>(found), c.min_found * static_cast<double>(run.n_present))
        << found << " of " << run.n_present << " present targets at 1%";
    EXPECT_LE(static_cast<double>(wrong), c.max_wrong * static_cast<double>(found + wrong)) << wrong << " wrong";
    for (const auto& kept : cross_fit.last[kFdrFolds]) EXPECT_FALSE(is_frozen(kept));
  }
}

// The rule for too few decoys counts the decoy precursors that each fold's
// classifier trains on, not candidate rows: 24 decoy precursors with three
// candidate rows each (72 rows) leave about 16 to train on per fold, too
// few, so the rows come in the order of their candidate score (here
// unrelated to the features that a classifier would learn from).
TEST(FDRManager, FewDecoyPrecursorsCountPerFoldNotPerRow) {
  NoCheckpoint none;
  const Psms psms = synthetic(24, 0.5, 1.5, 8);
  std::vector<Table> parts = {psms.features};
  for (std::int32_t rank : {1, 2}) {
    parts.push_back(psms.features);
    parts.back().add_column("rank", std::vector<std::int32_t>(psms.features.num_rows(), rank));
  }
  Table t = Table::concat(parts);
  foundation::Rng rng(3);
  std::vector<float> score(t.num_rows());
  for (auto& v : score) v = static_cast<float>(rng.normal());
  t.add_column("score", std::move(score));
  FDRManager fdr(kFeatures, fcn(), foundation::Rng(4));
  const Table result = fdr.fit_predict(t, "precursor", true);
  ASSERT_EQ(result.num_rows(), 24u);
  const auto s = column_as_double(result.column("score"));
  for (std::size_t i = 1; i < s.size(); ++i) EXPECT_GE(s[i - 1], s[i]) << i;
}

// A single elution group has no other rows to learn from: it is left
// unranked rather than scored by a fit on its own rows.
TEST(FDRManager, OneElutionGroupIsNotScoredByItsOwnFit) {
  NoCheckpoint none;
  Table t = synthetic(1, 1.0, 3.0, 8).features;
  FDRManager fdr(kFeatures, fcn(), foundation::Rng(4));
  const Table result = fdr.fit_predict(t, "precursor", true);
  ASSERT_EQ(result.num_rows(), 1u);
  EXPECT_FLOAT_EQ(result.values<float>("proba")[0], 0.5f);
}

// One FDR pass at fixed seeds over rows whose present targets are planted
// (half of 3000 elution groups, four features shifted by 1.5): over a
// dozen seeds it finds 52-72% of the planted targets within 1%, with a
// false share among the targets accepted there of at most 1.3%. The same
// seeds give the same result again in the same process.
TEST(FDRManager, FixedSeedsFindThePlantedTargetsAndRepeat) {
  NoCheckpoint none;
  const Psms psms = synthetic(3000, 0.5, 1.5, 8);
  auto run = [&] {
    FDRManager fdr(kFeatures, fcn(11), foundation::Rng(21));
    return fdr.fit_predict(psms.features, "precursor", true);
  };
  const Table result = run();
  const auto qval = result.values<double>("qval");
  const auto decoy = result.values<double>("decoy");
  const auto precursor = result.values<std::uint32_t>("precursor_index");
  const auto planted = static_cast<double>(std::count(psms.true_target.begin(), psms.true_target.end(), 1));
  std::size_t found = 0, wrong = 0;
  for (std::size_t i = 0; i < result.num_rows(); ++i) {
    if (qval[i] > 0.01 || decoy[i] != 0.0) continue;
    ++(psms.true_target[precursor[i]] ? found : wrong);
  }
  EXPECT_GE(static_cast<double>(found), 0.45 * planted) << found << " of " << planted << " planted targets at 1%";
  EXPECT_LE(static_cast<double>(wrong), 0.025 * static_cast<double>(found + wrong)) << wrong << " wrong";
  EXPECT_TRUE(run().equals(result));
}

// The folds of one fit train side by side on several threads; each fold
// keeps its rows, its start and its seed, so the scores, the stored
// classifiers and the folds' own classifiers are those of one fold after
// the other, bit for bit, also in the fit that starts from the folds' own.
// The process-wide tensor thread count is the caller's again afterwards.
TEST(FDRManager, FoldsFittedSideBySideGiveTheSequentialResult) {
  NoCheckpoint none;
  const Psms psms = synthetic(600, 0.5, 1.5, 8);
  auto run = [&](int n_threads) {
    FDRManager fdr(kFeatures, fcn(11), foundation::Rng(21));
    fdr.n_threads = n_threads;
    std::vector<Table> results;
    for (int pass = 0; pass < 2; ++pass) results.push_back(fdr.fit_predict(psms.features, "precursor", true));
    return std::make_pair(std::move(results), fdr.to_snapshot());
  };
  auto threads = foundation::set_torch_n_threads(2);
  const auto sequential = run(1);
  for (int n_threads : {2, 3, 8}) {
    const auto parallel = run(n_threads);
    for (std::size_t pass = 0; pass < 2; ++pass)
      EXPECT_TRUE(parallel.first[pass].equals(sequential.first[pass])) << n_threads << " threads, pass " << pass;
    EXPECT_EQ(parallel.second, sequential.second) << n_threads << " threads";
    EXPECT_EQ(foundation::get_torch_n_threads(), 2);
  }
}

TEST(FDRManager, EmptyTableGivesEmptyResult) {
  NoCheckpoint none;
  FDRManager fdr(kFeatures, fcn());
  const Table empty = synthetic(10, 0.5, 1.0, 1).features.head(0);
  const Table result = fdr.fit_predict(empty);
  EXPECT_EQ(result.num_rows(), 0u);
  EXPECT_TRUE(result.has_column("proba"));
  EXPECT_TRUE(result.has_column("qval"));
}

TEST(FDRManager, FragmentCompetitionOnlyWithoutIonMobility) {
  NoCheckpoint none;
  // Weak separation: many rows have a first-pass q-value of 0.1 or more.
  const Psms psms = synthetic(600, 0.3, 1.5, 4);
  auto run = [&](const NDArray<float>* c) {
    foundation::set_random_seed(5);
    FDRManager fdr(kFeatures, fcn());
    return fdr.fit_predict(psms.features, "precursor", true, &psms.fragments, c);
  };
  const Table plain = run(nullptr);
  const auto mobility_cycle = cycle(3);
  const Table with_mobility = run(&mobility_cycle);
  EXPECT_TRUE(with_mobility.equals(plain));
  const auto flat_cycle = cycle(1);
  const Table competed = run(&flat_cycle);
  EXPECT_LT(competed.num_rows(), plain.num_rows());
  EXPECT_TRUE(competed.has_column("valid"));
  EXPECT_FALSE(competed.has_column("window_index"));
}

TEST(FDRManager, StartsFromThePretrainedClassifier) {
  testing::TempDir dir;
  spectro::ScopedCheckpointFolder folder(dir.path());
  std::vector<std::string> sorted = kFeatures;
  std::sort(sorted.begin(), sorted.end());
  {
    // A fitted classifier written as the checkpoint: YAML keys plus weights.
    FCNClassifier trained(*fcn());
    const Psms psms = synthetic(200, 0.5, 2.0, 9);
    trained.fit(feature_matrix_for_test(psms.features, sorted), labels_for_test(psms.features));
    Snapshot state = trained.to_state_dict();
    spectro::HostStateDict weights;
    for (const auto& [name, value] : state.at("network_state_dict").items()) {
      if (value.at("__array__") == "int64") {
        const auto v = foundation::vector_from_snapshot<std::int64_t>(value);
        weights[name] = spectro::HostTensor::from_values<std::int64_t>(spectro::DType::I64, value.at("shape"), v);
      } else {
        const auto v = foundation::vector_from_snapshot<float>(value);
        weights[name] = spectro::HostTensor::from_values<float>(spectro::DType::F32, value.at("shape"), v);
      }
    }
    state.erase("network_state_dict");
    state["column_hash"] = FDRManager::column_hash(sorted);
    state["training_config"]["batch_size"] = 64;
    spectro::save_host_checkpoint(dir.path() / "fdr" / "base.st", state, weights);
  }
  log::CaptureScope logs(log::Level::DEBUG, false);
  FDRManager fdr(kFeatures, fcn());
  EXPECT_TRUE(logs.contains(log::Level::DEBUG, "Loading classifier from"));
  ASSERT_EQ(fdr.classifier_store().at(FDRManager::column_hash(sorted)).size(), 1u);
  const auto start = fdr.start_classifier(sorted);
  ASSERT_TRUE(start->fitted());
  EXPECT_EQ(dynamic_cast<const FCNClassifier&>(*start).options().batch_size, 64);
  fdr.fit_predict(synthetic(200, 0.5, 2.0, 10).features);
  EXPECT_EQ(fdr.current_clf_index, 1);
  // Later fits start from the pretrained classifier again, also in a
  // restored manager, never from the version just fitted.
  const Snapshot pretrained = fdr.classifier_store().at(FDRManager::column_hash(sorted)).front()->to_state_dict();
  EXPECT_EQ(fdr.start_classifier(sorted)->to_state_dict(), pretrained);
  EXPECT_NE(fdr.get_classifier(sorted)->to_state_dict(), pretrained);
  EXPECT_EQ(fdr_manager_from_snapshot(fdr.to_snapshot()).start_classifier(sorted)->to_state_dict(), pretrained);

  testing::TempDir empty;
  spectro::ScopedCheckpointFolder none(empty.path());
  // No pretrained classifier ships: its absence is no warning.
  log::CaptureScope quiet(log::Level::DEBUG, false);
  FDRManager fresh(kFeatures, fcn());
  EXPECT_TRUE(quiet.contains(log::Level::DEBUG, "Checkpoint file not found: "));
  EXPECT_FALSE(quiet.contains(log::Level::WARNING, "Checkpoint file not found: "));
  EXPECT_TRUE(fresh.classifier_store().empty());
}

// Two folds scored alike, except that the second fold's network may be far
// more confident (every logit 9 higher, as one fold of a dense realistic run
// was against the others): ranked together as they come, its decoys stand
// among the first fold's present targets and the cut at 1% falls early;
// with the folds' decoy tails on one scale the pooled cut finds about what
// each fold finds alone, and the false share holds. Folds on one scale are
// left as they are.
TEST(FoldScales, AFoldFarMoreConfidentThanTheOthersDoesNotCutThePooledRanking) {
  for (const double confident : {9.0, 0.0}) {
    SCOPED_TRACE(fmt::format("second fold's logits {} higher", confident));
    foundation::Rng rng(5);
    const std::size_t present = 400, absent = 4000, decoys = 4000;
    std::vector<std::vector<std::int64_t>> folds(2);
    std::vector<float> proba;
    std::vector<std::uint8_t> is_decoy, is_present;
    for (std::size_t fold = 0; fold < 2; ++fold) {
      const double shift = fold == 1 ? confident : 0.0;
      auto add = [&](double logit, bool decoy, bool real) {
        folds[fold].push_back(static_cast<std::int64_t>(proba.size()));
        proba.push_back(static_cast<float>(1.0 / (1.0 + std::exp(logit + shift))));
        is_decoy.push_back(decoy ? 1 : 0);
        is_present.push_back(real ? 1 : 0);
      };
      for (std::size_t i = 0; i < present; ++i) add(rng.normal(4.0, 2.0), false, true);
      for (std::size_t i = 0; i < absent; ++i) add(rng.normal(-6.0, 2.0), false, false);
      for (std::size_t i = 0; i < decoys; ++i) add(rng.normal(-6.0, 2.0), true, false);
    }
    auto at_one_percent = [&](const std::vector<float>& p) {
      const auto q = calculate_q_values(std::span<const float>(p), is_decoy);
      std::size_t found = 0, wrong = 0;
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (is_decoy[i] || q[i] > 0.01) continue;
        ++(is_present[i] ? found : wrong);
      }
      return std::make_pair(found, wrong);
    };
    const auto [found_before, wrong_before] = at_one_percent(proba);
    std::vector<float> aligned = proba;
    const bool shifted = align_fold_scales(folds, is_decoy, aligned);
    const auto [found_after, wrong_after] = at_one_percent(aligned);
    if (confident > 0.0) {
      EXPECT_TRUE(shifted);
      EXPECT_LT(found_before, 0.8 * 2 * present) << wrong_before << " wrong";
    } else {
      EXPECT_FALSE(shifted);
      EXPECT_EQ(aligned, proba);
    }
    EXPECT_GT(found_after, 0.9 * 2 * present);
    EXPECT_LE(static_cast<double>(wrong_after) / static_cast<double>(found_after + wrong_after), 0.02);
  }
}

// Shifting folds by their best decoys, where the folds already agree, lets
// more absent targets than decoys pass the cut (the shifts carry the noise
// of a few decoys): folds drawn alike are shifted about once in a thousand.
// Probabilities of 0 and 1 stay where folds are shifted, and folds with too
// few decoys are left as they are.
TEST(FoldScales, FoldsOnOneScaleAreRarelyShiftedAndTheEdgesStay) {
  foundation::Rng rng(8);
  int shifted = 0;
  for (int draw = 0; draw < 300; ++draw) {
    std::vector<std::vector<std::int64_t>> folds(3);
    std::vector<float> proba;
    std::vector<std::uint8_t> is_decoy;
    for (std::size_t fold = 0; fold < 3; ++fold)
      for (int i = 0; i < 200; ++i) {
        folds[fold].push_back(static_cast<std::int64_t>(proba.size()));
        proba.push_back(static_cast<float>(1.0 / (1.0 + std::exp(rng.normal(-3.0, 2.0)))));
        is_decoy.push_back(i % 2);
      }
    shifted += align_fold_scales(folds, is_decoy, proba) ? 1 : 0;
  }
  EXPECT_LE(shifted, 3);

  // Fold 0: a target at 0 and a decoy at 1 among decoys at 0.9; fold 1:
  // decoys at 0.2, far ahead of fold 0's.
  std::vector<float> edges = {0.0f, 1.0f, 0.5f};
  std::vector<std::uint8_t> edge_decoy = {0, 1, 0};
  std::vector<std::vector<std::int64_t>> edge_folds = {{0, 1, 2}, {}};
  for (std::int64_t i = 3; i < 3 + 400; ++i) {
    edges.push_back(i % 2 ? 0.9f : 0.2f);
    edge_decoy.push_back(1);
    edge_folds[i % 2 ? 0 : 1].push_back(i);
  }
  std::vector<float> moved = edges;
  EXPECT_TRUE(align_fold_scales(edge_folds, edge_decoy, moved));
  EXPECT_EQ(moved[0], 0.0f);
  EXPECT_EQ(moved[1], 1.0f);
  EXPECT_LT(moved[2], 0.5f);  // fold 0 moves up to fold 1
  EXPECT_NEAR(moved[3], moved[4], 1e-6);  // 0.9 and 0.2 meet

  std::vector<std::vector<std::int64_t>> few = edge_folds;
  few[1].resize(kMinAlignmentDecoys - 1);
  std::vector<float> unchanged = edges;
  EXPECT_FALSE(align_fold_scales(few, edge_decoy, unchanged));
  EXPECT_EQ(unchanged, edges);
}

// The folds' own counts at 1% vary from draw to draw; a fold is named only
// where it accepts far fewer than the others: three folds drawn alike are
// named about never, one whose best decoys stand among its targets is, and
// folds that accept fewer than kMinFoldRefitTargets are never named (one
// decoy that chance puts among their targets moves their count that far).
TEST(FoldScales, OnlyAFoldRankingItsRowsFarWorseIsNamed) {
  // Each fold: `present` targets at logit N(5, 1.5), 3000 absent targets and
  // 3000 decoys at N(-3, 1.5); fold 0's `lifted` best decoys at logit 9.
  auto draw = [](foundation::Rng& rng, std::size_t present, std::size_t lifted) {
    std::vector<std::vector<std::int64_t>> folds(3);
    std::vector<float> proba;
    std::vector<std::uint8_t> is_decoy;
    for (std::size_t fold = 0; fold < 3; ++fold) {
      auto add = [&](double logit, bool decoy) {
        folds[fold].push_back(static_cast<std::int64_t>(proba.size()));
        proba.push_back(static_cast<float>(1.0 / (1.0 + std::exp(logit))));
        is_decoy.push_back(decoy ? 1 : 0);
      };
      for (std::size_t i = 0; i < present; ++i) add(rng.normal(5.0, 1.5), false);
      for (std::size_t i = 0; i < 3000; ++i) add(rng.normal(-3.0, 1.5), false);
      for (std::size_t i = 0; i < 3000; ++i) add(fold == 0 && i < lifted ? 9.0 : rng.normal(-3.0, 1.5), true);
    }
    return folds_ranking_far_worse(folds, is_decoy, proba);
  };
  foundation::Rng rng(4);
  int named = 0;
  for (int i = 0; i < 100; ++i) named += draw(rng, 300, 0).empty() ? 0 : 1;
  EXPECT_LE(named, 1);
  EXPECT_EQ(draw(rng, 300, 6), std::vector<std::size_t>{0});
  EXPECT_TRUE(draw(rng, kMinFoldRefitTargets * 8 / 10, 6).empty());
}

TEST(FoldScales, OnlyAFoldTyingConfidentTargetsBehindADecoyIsNamed) {
  // Two folds of 20 decoys at probabilities 0.5-0.69 and 20 targets at
  // 0.2-0.39; fold 1 also holds `block` targets at probability `p`, of which
  // `confident` are confident, and fold 0 one decoy at `decoy`.
  struct Case {
    const char* what;
    std::size_t block, confident;
    float p, decoy;
    bool named;
  };
  const std::vector<Case> cases = {
      {"a block of confident targets behind the fold's decoys", 8, 8, 0.6f, 0.9f, true},
      {"the fewest confident targets that name a fold", 8, kMinTiedConfidentTargets, 0.6f, 0.9f, true},
      {"one confident target too few", 8, kMinTiedConfidentTargets - 1, 0.6f, 0.9f, false},
      {"ahead of every decoy", 8, 8, 0.1f, 0.9f, false},
      {"ahead of its own decoys, behind another fold's", 8, 8, 0.1f, 0.05f, true},
      {"probability 1", 8, 8, 1.0f, 0.9f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<std::int64_t>> folds(2);
    std::vector<float> proba;
    std::vector<std::uint8_t> is_decoy, confident;
    auto add = [&](std::size_t fold, float p, bool decoy, bool sure) {
      folds[fold].push_back(static_cast<std::int64_t>(proba.size()));
      proba.push_back(p);
      is_decoy.push_back(decoy ? 1 : 0);
      confident.push_back(!decoy && sure ? 1 : 0);
    };
    for (std::size_t fold = 0; fold < 2; ++fold)
      for (int i = 0; i < 20; ++i) {
        add(fold, 0.5f + 0.01f * static_cast<float>(i), true, false);
        add(fold, 0.2f + 0.01f * static_cast<float>(i), false, true);
      }
    for (std::size_t i = 0; i < c.block; ++i) add(1, c.p, false, i < c.confident);
    add(0, c.decoy, true, false);
    const auto named = folds_tying_confident_targets(folds, is_decoy, confident, proba);
    EXPECT_EQ(named, c.named ? std::vector<std::size_t>{1} : std::vector<std::size_t>{});
  }
}

}  // namespace
}  // namespace karvost::peptide_search
