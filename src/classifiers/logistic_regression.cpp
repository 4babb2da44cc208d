/*
 * Fits a two-class logistic regression on standardised features by Newton steps in double
 * precision, and predicts from the stored coefficients. The scaler learned in fitting is applied
 * again in prediction and travels with the coefficients in the stored state, since they have
 * meaning only on that scale. Tensors live just within a call; between calls the model is a plain
 * vector and an intercept.
 */
#include "classifiers/logistic_regression.h"

#include <cmath>

#include <fmt/format.h>
#include <torch/torch.h>

#include "classifiers/tensor_rows.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/random.h"
#include "foundation/torch/threads.h"

namespace karvost::classifiers {

// ---------------------------------------------------------------------------
// Logistic regression
// ---------------------------------------------------------------------------

void LogisticRegressionClassifier::fit(const NDArray<float>& x, const NDArray<std::int64_t>& y, bool) {
  require_rows(x);
  auto threads = foundation::set_torch_n_threads(n_threads_.value_or(1));
  const std::int64_t n = x.dim(0), c = x.dim(1);
  auto labels = label_column(y, n);
  scaler_.fit(x);
  auto xs = scaler_.transform(x);
  // Design matrix with a trailing column of ones for the intercept.
  auto X = torch::cat({as_tensor(xs, n, c), torch::ones({n, 1}, torch::kFloat64)}, 1);
  auto Y = torch::from_blob(labels.data(), {n}, torch::kFloat64).clone();
  // With all weights at zero the first pass gives every row probability 0.5 and curvature weight
  // 0.25.
  auto w = torch::zeros({c + 1}, torch::kFloat64);
  // 0.5 |w|^2 + sum of log-losses (C = 1); the intercept is not penalised.
  auto penalty = torch::ones({c + 1}, torch::kFloat64);
  // Index c is the column of ones, so the intercept gets no penalty in either the gradient or the
  // Hessian.
  penalty[c] = 0.0;
  for (int iter = 0; iter < 100; ++iter) {
    const auto p = torch::sigmoid(X.matmul(w));
    // Gradient of the objective: prediction errors summed over the rows, plus the penalty's pull
    // towards zero.
    const auto grad = X.t().matmul(p - Y) + penalty * w;
    const auto weights = p * (1 - p);
    // Multiplying each row of X by its p * (1 - p) gives the same product as a diagonal n x n
    // matrix, without building one.
    auto hessian = X.t().matmul(X * weights.unsqueeze(1)) + torch::diag(penalty);
    hessian += torch::eye(c + 1, torch::kFloat64) * 1e-10;  // keeps an unpenalised flat direction solvable
    const auto step = torch::linalg_solve(hessian, grad);
    w = w - step;
    // Tested after the update, so the last small step is included. The largest change of a single
    // weight decides.
    if (step.abs().max().item<double>() < 1e-8) break;
  }
  // The first c entries are the feature weights; the last one is the intercept.
  coef_.assign(w.data_ptr<double>(), w.data_ptr<double>() + c);
  intercept_ = w[c].item<double>();
  fitted_ = true;
}

NDArray<float> LogisticRegressionClassifier::predict_proba(const NDArray<float>& x) const {
  if (!fitted_) throw RuntimeError("Classifier has not been fitted yet.");
  check_input_dimension(x, static_cast<std::int64_t>(coef_.size()));
  auto threads = foundation::set_torch_n_threads(n_threads_.value_or(1));
  auto xs = scaler_.transform(x);
  // from_blob wants a mutable pointer and does not copy, so a local copy backs the tensor until
  // the result is made.
  std::vector<double> coef = coef_;
  const auto w = torch::from_blob(coef.data(), {static_cast<std::int64_t>(coef.size())}, torch::kFloat64);
  return two_column_proba(torch::sigmoid(as_tensor(xs, x.dim(0), x.dim(1)).matmul(w) + intercept_));
}

Snapshot LogisticRegressionClassifier::to_state_dict() const {
  Snapshot state = Snapshot::object();
  state["_fitted"] = fitted_;
  if (fitted_) {
    scaler_.to_state(state);
    // Coefficients are stored as one row in an outer array and the intercept as an array of one;
    // from_state_dict takes element 0 of each.
    state["model_coef"] = Snapshot::array({coef_});
    state["model_intercept"] = Snapshot::array({intercept_});
    state["model_classes"] = std::vector<std::int64_t>{0, 1};
    state["is_fitted"] = true;
  }
  return state;
}

void LogisticRegressionClassifier::from_state_dict(const Snapshot& state) {
  fitted_ = false;
  if (!state.value("_fitted", false) || !state.contains("model_coef")) return;
  scaler_.from_state(state);
  coef_ = state.at("model_coef").at(0).get<std::vector<double>>();
  intercept_ = state.at("model_intercept").at(0).get<double>();
  // There must be one coefficient per scaled feature, or the product in predict_proba would not
  // match.
  if (coef_.size() != scaler_.mean.size()) throw ValueError("Logistic regression state: coefficient count differs");
  fitted_ = true;
}

}  // namespace karvost::classifiers
