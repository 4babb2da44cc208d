/*
 * Trains gradient-boosted trees through XGBoost's C interface on standardised features and answers
 * with one probability column per class. Fitting scales the rows, boosts round by round and ends
 * by storing the booster as JSON text. No live booster stays between calls: prediction and
 * restoring each build a fresh one from that text. The scaler, the text and the feature count
 * therefore belong together and come from the same fit or the same stored state. Failing library
 * calls surface as RuntimeError.
 */
#include "classifiers/gradient_boosting.h"

#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <xgboost/c_api.h>

#include "foundation/errors.h"
#include "foundation/logging.h"

namespace karvost::classifiers {

namespace {

// XGBoost's C functions signal failure by a nonzero code and keep the message aside, so it is
// fetched here at once, before another call can replace it.
void check(int rc, const char* what) {
  if (rc != 0) throw RuntimeError(fmt::format("XGBoost {} failed: {}", what, XGBGetLastError()));
}

// Owns one XGBoost matrix handle built from row-major values, rows x cols of them. If creation
// throws, the destructor does not run, and there is no handle to free.
struct DMatrix {
  DMatrixHandle handle = nullptr;
  DMatrix(const std::vector<float>& values, std::int64_t rows, std::int64_t cols) {
    // NaN is passed as the marker of a missing value, so a scaled value of 0 counts as an ordinary
    // number.
    check(XGDMatrixCreateFromMat(values.data(), static_cast<bst_ulong>(rows), static_cast<bst_ulong>(cols),
                                 std::nanf(""), &handle),
          "matrix creation");
  }
  ~DMatrix() {
    if (handle) XGDMatrixFree(handle);
  }
  // A copy would hold the same handle and free it a second time.
  DMatrix(const DMatrix&) = delete;
  DMatrix& operator=(const DMatrix&) = delete;
};

// Owns one booster. With a training matrix it is ready for boosting rounds; with a null pointer it
// starts empty, to be filled by loading a stored model.
struct Booster {
  BoosterHandle handle = nullptr;
  explicit Booster(const DMatrix* train) {
    // Without a matrix the array still has one null entry, but the length passed below is 0.
    const DMatrixHandle dmats[] = {train ? train->handle : nullptr};
    check(XGBoosterCreate(dmats, train ? 1 : 0, &handle), "booster creation");
  }
  ~Booster() {
    if (handle) XGBoosterFree(handle);
  }
  Booster(const Booster&) = delete;
  Booster& operator=(const Booster&) = delete;
  void set(const std::string& name, const std::string& value) {
    check(XGBoosterSetParam(handle, name.c_str(), value.c_str()), "parameter");
  }
};

// XGBoost takes parameter values as text. Strings pass unchanged because dump() would wrap them in
// quotes; true becomes "1", and a number such as 0.1 becomes "0.1".
std::string param_text(const Snapshot& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
  return value.dump();
}

// Narrows the scaled rows to the floats the matrix call takes. Training and prediction both go
// through here, so the trees meet the same scaling in both.
std::vector<float> scaled_floats(const StandardScaler& scaler, const NDArray<float>& x) {
  const auto xs = scaler.transform(x);
  return std::vector<float>(xs.begin(), xs.end());
}

}  // namespace

// Overrides replace defaults key by key: {"max_depth": 3} still leaves 100 estimators and rate
// 0.1. Names without a default are added as they are.
LGBMClassifier::LGBMClassifier(Snapshot params, std::optional<int> n_threads) : n_threads_(n_threads) {
  params_ = {{"n_estimators", 100}, {"max_depth", 5}, {"learning_rate", 0.1}, {"objective", "binary"}, {"verbose", -1}};
  if (!params.is_object()) throw ValueError("Booster parameters must be a mapping");
  for (const auto& [key, value] : params.items()) params_[key] = value;
}

void LGBMClassifier::fit(const NDArray<float>& x, const NDArray<std::int64_t>& y, bool) {
  if (x.ndim() != 2) throw ValueError("Input data must have batch and feature dimension. (n_samples, n_features)");
  const std::int64_t n = x.dim(0), c = x.dim(1);
  if (n == 0) throw ValueError("Cannot fit the classifier on 0 rows");
  if (y.ndim() == 0 || y.dim(0) != n) throw ValueError("Labels and feature rows differ in number");
  std::vector<float> labels(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    // One-dimensional labels count any nonzero value as class 1. Otherwise row i starts at i *
    // dim(1), so the one-hot row {0, 1} has 0 in its first column and gives 1.
    if (y.ndim() == 1) labels[i] = y.data()[i] != 0 ? 1.0f : 0.0f;
    else labels[i] = y.data()[i * y.dim(1)] == 0 ? 1.0f : 0.0f;  // one-hot: column 0 set means class 0
  }
  scaler_.fit(x);
  const auto values = scaled_floats(scaler_, x);
  DMatrix train(values, n, c);
  check(XGDMatrixSetFloatInfo(train.handle, "label", labels.data(), static_cast<bst_ulong>(n)), "labels");
  Booster booster(&train);
  // The number of rounds steers the loop below and is not sent to the booster.
  std::int64_t rounds = 100;
  for (const auto& [key, value] : params_.items()) {
    if (key == "n_estimators") rounds = value.get<std::int64_t>();
    else if (key == "learning_rate") booster.set("eta", param_text(value));
    else if (key == "verbose") booster.set("verbosity", value.get<std::int64_t>() < 0 ? "0" : "1");
    else if (key == "objective")
      booster.set("objective", param_text(value) == "binary" ? "binary:logistic" : param_text(value));
    else booster.set(key, param_text(value));
  }
  // Set after the loop, so the thread count of this object wins over an "nthread" among the
  // parameters; without a value it is one thread.
  booster.set("nthread", std::to_string(n_threads_.value_or(1)));
  for (std::int64_t iter = 0; iter < rounds; ++iter)
    check(XGBoosterUpdateOneIter(booster.handle, static_cast<int>(iter), train.handle), "training");
  bst_ulong length = 0;
  const char* data = nullptr;
  // The returned buffer belongs to the booster, so it must be copied before the booster goes out
  // of scope.
  check(XGBoosterSaveModelToBuffer(booster.handle, R"({"format": "json"})", &length, &data), "model saving");
  model_json_.assign(data, length);
  n_features_ = c;
  classes_ = {0, 1};
  fitted_ = true;
}

NDArray<float> LGBMClassifier::predict_proba(const NDArray<float>& x) const {
  if (!fitted_) throw RuntimeError("Classifier has not been fitted yet.");
  check_input_dimension(x, n_features_);
  const std::int64_t n = x.dim(0);
  std::vector<float> out(static_cast<std::size_t>(n * 2));
  // Zero rows give a 0 x 2 result without building an XGBoost matrix.
  if (n == 0) return NDArray<float>(std::move(out), {0, 2});
  const auto values = scaled_floats(scaler_, x);
  DMatrix matrix(values, n, n_features_);
  Booster booster(nullptr);
  check(XGBoosterLoadModelFromBuffer(booster.handle, model_json_.data(), model_json_.size()), "model loading");
  booster.set("nthread", std::to_string(n_threads_.value_or(1)));
  bst_ulong length = 0;
  const float* result = nullptr;
  // The three zeros ask for the normal output, all trees and no training mode.
  check(XGBoosterPredict(booster.handle, matrix.handle, 0, 0, 0, &length, &result), "prediction");
  // The loop below needs one value per row. An objective with several outputs, say 3 class
  // probabilities for each of n rows, would return 3n values and stops here.
  if (length != static_cast<bst_ulong>(n)) throw RuntimeError("XGBoost prediction: unexpected result length");
  for (std::int64_t i = 0; i < n; ++i) {
    // XGBoost's value is the probability of class 1: 0.75 becomes the row {0.25, 0.75}.
    out[i * 2 + 1] = result[i];
    out[i * 2] = 1.0f - result[i];
  }
  return NDArray<float>(std::move(out), {n, 2});
}

Snapshot LGBMClassifier::to_state_dict() const {
  Snapshot state = Snapshot::object();
  state["_fitted"] = fitted_;
  if (!fitted_) return state;
  scaler_.to_state(state);
  state["model_params"] = params_;
  state["model_state"] = model_json_;
  state["_n_features_in"] = n_features_;
  state["_n_features"] = n_features_;
  state["_n_classes"] = static_cast<std::int64_t>(classes_.size());
  state["le_params"] = Snapshot::object();
  state["le_classes_"] = classes_;
  return state;
}

void LGBMClassifier::from_state_dict(const Snapshot& state) {
  // Cleared first and set again on the last line, so an exception on the way leaves the object
  // unfitted.
  fitted_ = false;
  if (!state.value("_fitted", false) || !state.contains("model_state")) return;
  scaler_.from_state(state);
  params_ = state.at("model_params");
  model_json_ = state.at("model_state").get<std::string>();
  n_features_ = state.at("_n_features").get<std::int64_t>();
  classes_ = state.at("le_classes_").get<std::vector<std::int64_t>>();
  // Check that the booster loads now rather than at the first prediction.
  Booster booster(nullptr);
  check(XGBoosterLoadModelFromBuffer(booster.handle, model_json_.data(), model_json_.size()), "model loading");
  fitted_ = true;
}

}  // namespace karvost::classifiers
