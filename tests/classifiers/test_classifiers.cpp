// The classifiers of the family: probabilities, separation, state round
// trips, both feature precisions and the training edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/random.h"
#include "classifiers/classifiers.h"

namespace karvost::classifiers {
namespace {

struct Data {
  NDArray<float> x;
  NDArray<std::int64_t> y;
};

// Targets (0) and decoys (1) in equal share; the first `informative`
// features of targets are shifted by `shift` standard deviations.
Data separable(std::size_t n, std::size_t d, double shift, std::uint64_t seed, std::size_t informative = 3) {
  foundation::Rng rng(seed);
  std::vector<float> x(n * d);
  std::vector<std::int64_t> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    y[i] = static_cast<std::int64_t>(i % 2);
    for (std::size_t j = 0; j < d; ++j)
      x[i * d + j] = static_cast<float>(rng.normal() * (j + 1) + (y[i] == 0 && j < informative ? shift * (j + 1) : 0.0) + 10.0 * j);
  }
  return {NDArray<float>(std::move(x), {static_cast<std::int64_t>(n), static_cast<std::int64_t>(d)}),
          NDArray<std::int64_t>(std::move(y), {static_cast<std::int64_t>(n)})};
}

// Area under the ROC curve of the decoy probability for the decoy label.
double auc(const NDArray<float>& proba, const NDArray<std::int64_t>& y) {
  const std::int64_t n = y.dim(0);
  std::vector<std::int64_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](auto a, auto b) { return proba(a, 1) < proba(b, 1); });
  double rank_sum = 0, positives = 0;
  for (std::int64_t r = 0; r < n; ++r)
    if (y.data()[order[r]] == 1) {
      rank_sum += r + 1;
      positives += 1;
    }
  const double negatives = n - positives;
  return (rank_sum - positives * (positives + 1) / 2) / (positives * negatives);
}

FCNOptions small_fcn() {
  FCNOptions o;
  o.batch_size = 100;
  o.epochs = 5;
  o.learning_rate = 0.01;
  o.random_seed = 7;
  return o;
}

std::vector<std::unique_ptr<ClassifierMixin>> all_classifiers() {
  std::vector<std::unique_ptr<ClassifierMixin>> out;
  out.push_back(std::make_unique<FCNClassifier>(small_fcn()));
  out.push_back(std::make_unique<LogisticRegressionClassifier>());
  MLPClassifier::Params mlp;
  mlp.epochs = 20;
  mlp.random_seed = 3;
  out.push_back(std::make_unique<MLPClassifier>(mlp));
  out.push_back(std::make_unique<LGBMClassifier>(Snapshot{{"n_estimators", 30}}));
  out.push_back(std::make_unique<ProteinGroupMLP>(ProteinGroupMLPOptions{.max_epochs = 30}));
  return out;
}

TEST(Classifiers, SeparateSumToOneAndRoundTripTheirState) {
  const Data train = separable(2000, 8, 2.0, 1);
  const Data test = separable(1000, 8, 2.0, 2);
  for (auto& clf : all_classifiers()) {
    SCOPED_TRACE(clf->to_state_dict().dump().substr(0, 40));
    EXPECT_FALSE(clf->fitted());
    clf->fit(train.x, train.y);
    ASSERT_TRUE(clf->fitted());
    const NDArray<float> p = clf->predict_proba(test.x);
    ASSERT_EQ(p.shape(), (std::vector<std::int64_t>{1000, 2}));
    for (std::int64_t i = 0; i < 1000; ++i) ASSERT_NEAR(p(i, 0) + p(i, 1), 1.0f, 1e-5f);
    EXPECT_GT(auc(p, test.y), 0.95);

    const auto predicted = clf->predict(test.x);
    for (std::int64_t i = 0; i < 1000; ++i) ASSERT_EQ(predicted[i], p(i, 1) > p(i, 0) ? 1 : 0);

    // A fresh classifier of the same kind loaded from the state (through a
    // snapshot file's CBOR encoding) predicts exactly the same.
    const Snapshot state = Snapshot::from_cbor(Snapshot::to_cbor(clf->to_state_dict()));
    auto restored = clf->clone();
    auto fresh = all_classifiers();
    for (auto& other : fresh) {
      if (typeid(*other) != typeid(*clf)) continue;
      other->from_state_dict(state);
      ASSERT_TRUE(other->fitted());
      const NDArray<float> q = other->predict_proba(test.x);
      EXPECT_TRUE(std::equal(p.data(), p.data() + p.size(), q.data()));
    }
    const NDArray<float> r = restored->predict_proba(test.x);
    EXPECT_TRUE(std::equal(p.data(), p.data() + p.size(), r.data()));

    EXPECT_THROW(clf->predict_proba(separable(10, 5, 1.0, 3).x), ValueError);
  }
}

TEST(Classifiers, TakeFeaturesInEitherPrecision) {
  // Float features given as double: a float classifier rounds them back to
  // the same floats and a double one widens the floats to the same
  // doubles, so both fits give the same probabilities, in either
  // precision.
  const Data train = separable(600, 4, 2.0, 5);
  const Data test = separable(200, 4, 2.0, 6);
  auto by_float = all_classifiers();
  auto by_double = all_classifiers();
  for (std::size_t c = 0; c < by_float.size(); ++c) {
    SCOPED_TRACE(typeid(*by_float[c]).name());
    by_float[c]->fit(train.x, train.y);
    by_double[c]->fit(to_double(train.x), train.y);
    const NDArray<float> p = by_float[c]->predict_proba(test.x);
    const NDArray<double> q = by_double[c]->predict_proba(to_double(test.x));
    ASSERT_EQ(q.shape(), p.shape());
    for (std::size_t i = 0; i < p.size(); ++i) ASSERT_EQ(static_cast<float>(q.data()[i]), p.data()[i]) << i;
  }
}

TEST(StandardScaler, ConstantColumnsAreLeftUnscaled) {
  // 40 doubles of 0.1 sum to a little more than 4: the mean is not exactly
  // 0.1 and the variance not exactly 0, yet the column is constant and
  // must not be divided by that rounding residue.
  std::vector<double> x;
  for (int i = 0; i < 40; ++i) {
    x.push_back(0.1);
    x.push_back(i);
  }
  const NDArray<double> features(std::move(x), {40, 2});
  StandardScaler scaler;
  scaler.fit(features);
  EXPECT_EQ(scaler.scale[0], 1.0);
  EXPECT_NEAR(scaler.scale[1], std::sqrt((40.0 * 40.0 - 1.0) / 12.0), 1e-12);
  const std::vector<double> z = scaler.transform(features);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_NEAR(z[2 * i], 0.0, 1e-12) << i;
}

TEST(Classifiers, UnfittedAndUnknown) {
  for (auto& clf : all_classifiers()) EXPECT_THROW(clf->predict_proba(separable(4, 8, 1.0, 1).x), RuntimeError);
  try {
    get_fdr_clf_cls("svm");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Unknown model type: svm");
  }
  for (const char* type : {"fcn", "lgbm", "logreg", "mlp"}) EXPECT_FALSE(get_fdr_clf_cls(type)()->fitted());
  const NDArray<float> flat(std::vector<float>(6, 0.0f), {6});
  try {
    ClassifierMixin::check_input_dimension(flat, 6);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "Input data must have batch and feature dimension. (n_samples, n_features)");
  }
  MLPClassifier mlp;
  EXPECT_THROW(mlp.from_state_dict(Snapshot{{"something", 1}}), ValueError);
  Snapshot network_state = FCNClassifier().to_state_dict();
  network_state["network_state_dict"] = Snapshot::object();
  mlp.from_state_dict(network_state);
  EXPECT_FALSE(mlp.fitted());
}

TEST(FCNClassifier, FewerRowsThanBatchStillTrain) {
  // 300 rows with a batch size of 5000 would run no step at all and leave a
  // freshly initialised network counted as fitted.
  const Data train = separable(300, 6, 3.0, 11);
  FCNOptions o = small_fcn();
  o.batch_size = 5000;
  o.epochs = 30;
  o.learning_rate = 0.001;
  FCNClassifier clf(o);
  clf.fit(train.x, train.y);
  EXPECT_GE(clf.last_fit_steps(), kMinFitSteps);
  EXPECT_GT(auc(clf.predict_proba(train.x), train.y), 0.95);
  // A single row cannot be batch-normalised: the weights stay, with a warning.
  FCNClassifier one(o);
  log::CaptureScope warn(log::Level::WARNING, false);
  one.fit(separable(1, 6, 1.0, 1).x, NDArray<std::int64_t>(std::vector<std::int64_t>{1}, {1}));
  EXPECT_EQ(one.last_fit_steps(), 0);
  EXPECT_TRUE(warn.contains(log::Level::WARNING, "too few to train"));
  EXPECT_THROW(one.fit(NDArray<float>(std::vector<float>{}, {0, 6}), NDArray<std::int64_t>(std::vector<std::int64_t>{}, {0})),
               ValueError);
}

TEST(FCNClassifier, ScheduleRunsEnoughStepsWhateverTheRows) {
  // (training rows, configured batch size, configured epochs) -> the batch
  // size and epochs of the fit.
  const struct {
    std::int64_t rows, batch, epochs, want_batch, want_epochs;
  } cases[] = {
      {1'000'000, 5000, 10, 5000, 10},  // the configured schedule gives 2000 steps
      {150'000, 5000, 10, 5000, 10},    // exactly 300 steps
      {100'000, 5000, 10, 3333, 10},    // smaller batches, same passes
      {2700, 5000, 10, 90, 10},         // the size of a first optimisation step
      {300, 5000, 10, 64, 75},          // batches at their floor, more passes
      {40, 5000, 10, 40, 300},          // fewer rows than the floor: one batch of all
      {1, 5000, 10, 5000, 10},          // too few to train at all
  };
  for (const auto& c : cases) {
    const FitSchedule s = fit_schedule(c.rows, c.batch, c.epochs);
    EXPECT_EQ(s.batch_size, c.want_batch) << c.rows;
    EXPECT_EQ(s.epochs, c.want_epochs) << c.rows;
    if (c.rows >= 2) {
      EXPECT_GE(s.epochs * (c.rows / s.batch_size), kMinFitSteps) << c.rows;
    }
  }
}

TEST(FCNClassifier, FitsFromDifferentSeedsAgreeOnFewRows) {
  // On a first optimisation step's worth of rows, fits that differ only in
  // their seed rank the rows alike: the result does not hang on the initial
  // weights.
  const Data train = separable(2000, 8, 1.0, 21);
  FCNOptions o;
  o.batch_size = 5000;
  o.learning_rate = 0.001;
  o.test_size = 0.001;
  std::vector<double> aucs;
  for (std::int64_t seed : {1, 2, 3, 4}) {
    o.random_seed = seed;
    FCNClassifier clf(o);
    clf.fit(train.x, train.y);
    aucs.push_back(auc(clf.predict_proba(train.x), train.y));
  }
  const auto [lo, hi] = std::minmax_element(aucs.begin(), aucs.end());
  EXPECT_GT(*lo, 0.85);
  EXPECT_LT(*hi - *lo, 0.04);
}

TEST(FCNClassifier, SeededFitsRepeatAndChunkedPredictionMatchesOnePass) {
  const Data train = separable(1000, 5, 1.0, 5);
  FCNClassifier a(small_fcn()), b(small_fcn());
  a.fit(train.x, train.y);
  b.fit(train.x, train.y);
  const auto pa = a.predict_proba(train.x), pb = b.predict_proba(train.x);
  EXPECT_TRUE(std::equal(pa.data(), pa.data() + pa.size(), pb.data()));
  FCNOptions other = small_fcn();
  other.random_seed = 8;
  FCNClassifier c(other);
  c.fit(train.x, train.y);
  const auto pc = c.predict_proba(train.x);
  EXPECT_FALSE(std::equal(pa.data(), pa.data() + pa.size(), pc.data()));

  // More rows than one prediction chunk: every chunk row equals the value of
  // the same row predicted alone.
  const Data many = separable(static_cast<std::size_t>(kPredictChunkRows) + 10, 5, 1.0, 6);
  const auto all = a.predict_proba(many.x);
  for (std::int64_t row : {std::int64_t{0}, kPredictChunkRows - 1, kPredictChunkRows, kPredictChunkRows + 9}) {
    std::vector<float> single(many.x.data() + row * 5, many.x.data() + row * 5 + 5);
    const auto p = a.predict_proba(NDArray<float>(std::move(single), {1, 5}));
    EXPECT_NEAR(p(0, 1), all(row, 1), 1e-6) << row;
  }
}

TEST(FCNClassifier, SeededFitIsTheSameWhateverTheThreadCount) {
  // Batches of 400 rows and 12,000 rows to predict: tensors large enough
  // for the tensor library to split them over threads, which rounds
  // differently per count (split reductions, vector and scalar paths of
  // exp at the split points).
  const Data train = separable(12000, 8, 0.5, 21);
  std::vector<float> first;
  for (int n_threads : {1, 3}) {
    FCNOptions o = small_fcn();
    o.batch_size = 5000;
    o.epochs = 10;
    o.n_threads = n_threads;
    FCNClassifier clf(o);
    clf.fit(train.x, train.y);
    const auto p = clf.predict_proba(train.x);
    if (first.empty()) {
      first.assign(p.data(), p.data() + p.size());
    } else {
      EXPECT_TRUE(std::equal(first.begin(), first.end(), p.data())) << n_threads << " threads";
    }
  }
}

TEST(FCNClassifier, WarmStartRebuildsOnNewWidthAndLoadsWithoutNetworkUnfitted) {
  FCNClassifier clf(small_fcn());
  clf.fit(separable(400, 5, 2.0, 1).x, separable(400, 5, 2.0, 1).y);
  log::CaptureScope logs(log::Level::WARNING, false);
  const Data wider = separable(400, 7, 2.0, 2);
  clf.fit(wider.x, wider.y);
  EXPECT_TRUE(logs.contains(log::Level::WARNING, "Input dimension of network has changed. Network has been reinitialized."));
  EXPECT_EQ(clf.to_state_dict().at("input_dim"), 7);
  EXPECT_EQ(clf.to_state_dict().at("network_state_dict").count("hidden.9.weight"), 1u);
  EXPECT_EQ(clf.to_state_dict().at("network_state_dict").count("output.0.weight"), 1u);
  EXPECT_EQ(clf.to_state_dict().at("network_state_dict").count("norm.running_mean"), 1u);

  FCNClassifier loaded;
  loaded.from_state_dict(Snapshot{{"_fitted", true}, {"input_dim", 7}, {"layers", {4, 2}}, {"batch_size", 64}});
  EXPECT_TRUE(logs.contains(log::Level::WARNING, "Network state not found. The saved state has not been fitted."));
  EXPECT_FALSE(loaded.fitted());
  EXPECT_EQ(loaded.options().batch_size, 64);   // training values from the map itself
  EXPECT_EQ(loaded.options().epochs, 10);       // and the defaults for the rest
  EXPECT_THROW(loaded.predict_proba(wider.x), RuntimeError);
}

}  // namespace
}  // namespace karvost::classifiers
