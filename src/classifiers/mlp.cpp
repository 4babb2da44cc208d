/*
 * Trains a fully connected two-class network with Adam on standardised rows, and rebuilds it from
 * plain vectors to predict. Fitting sets a validation share aside, draws the initial weights, runs
 * shuffled mini-batches and keeps the weights of the best validation pass. The seeded generator
 * serves the split, the initial weights and the shuffles in that order, so moving one draw changes
 * the seeded results. The layer widths tie the flat weight vectors to their shapes in prediction
 * and in stored states.
 */
#include "classifiers/mlp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <fmt/format.h>
#include <torch/torch.h>

#include "classifiers/tensor_rows.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/random.h"
#include "foundation/torch/threads.h"

namespace karvost::classifiers {

// ---------------------------------------------------------------------------
// Multilayer perceptron
// ---------------------------------------------------------------------------

namespace {

// The layers of the network with their forward pass, shared by training, where the tensors are
// floats that record gradients, and prediction, where they are doubles. weights[l] and biases[l]
// belong to the same layer.
struct Perceptron {
  std::vector<torch::Tensor> weights, biases;  // weights fan_in x fan_out

  // Returns the raw score before the sigmoid, one per row. ReLU follows each layer but the last,
  // and squeeze turns the n x 1 output into n values so that it lines up with the labels.
  torch::Tensor logits(const torch::Tensor& x) const {
    auto h = x;
    for (std::size_t l = 0; l < weights.size(); ++l) {
      h = h.matmul(weights[l]) + biases[l];
      if (l + 1 < weights.size()) h = torch::relu(h);
    }
    return h.squeeze(1);
  }
};

}  // namespace

void MLPClassifier::fit(const NDArray<float>& x, const NDArray<std::int64_t>& y, bool) {
  require_rows(x);
  auto threads = foundation::set_torch_n_threads(params_.n_threads.value_or(1));
  const std::int64_t n = x.dim(0), c = x.dim(1);
  auto labels = label_column(y, n);
  scaler_.fit(x);
  auto xs = scaler_.transform(x);
  const auto X = as_tensor(xs, n, c).to(torch::kFloat32);
  const auto Y = torch::from_blob(labels.data(), {n}, torch::kFloat64).to(torch::kFloat32);

  std::random_device device;
  // Without a seed, two draws of the random device are joined into one 64-bit seed.
  foundation::Rng rng(params_.random_seed ? static_cast<std::uint64_t>(*params_.random_seed)
                                          : (static_cast<std::uint64_t>(device()) << 32) ^ device());
  // Validation share for early stopping; too few rows train on all of them.
  std::vector<std::int64_t> perm = rng.permutation(static_cast<std::size_t>(n));
  // The share is rounded up: 7 rows at 0.2 give ceil(1.4) = 2 validation rows.
  std::int64_t n_val = params_.early_stopping
                           ? static_cast<std::int64_t>(std::ceil(params_.validation_fraction * static_cast<double>(n)))
                           : 0;
  // One row at 0.2 would give a share of 1 and leave nothing to train on, so the share drops to 0.
  if (n_val >= n) n_val = 0;
  // Takes the rows by value and clones the tensor, because from_blob merely points into a vector
  // that ends with the call.
  auto index = [](std::vector<std::int64_t> rows) {
    return torch::from_blob(rows.data(), {static_cast<std::int64_t>(rows.size())}, torch::kInt64).clone();
  };
  // The first n_val entries of the permutation validate and the rest train, so no row serves both.
  const auto val_idx = index({perm.begin(), perm.begin() + n_val});
  const auto train_idx = index({perm.begin() + n_val, perm.end()});
  const auto x_train = X.index_select(0, train_idx), y_train = Y.index_select(0, train_idx);
  const auto x_val = X.index_select(0, val_idx), y_val = Y.index_select(0, val_idx);
  const std::int64_t n_train = x_train.size(0);

  // Glorot-uniform initialisation, drawn from our generator.
  layer_units_ = {c};
  // Widths run from input to output: 10 features with the default hidden layers give 10, 128, 64,
  // 32, 8, 1, and so five weight matrices.
  for (auto h : params_.hidden_layer_sizes) layer_units_.push_back(h);
  layer_units_.push_back(1);
  Perceptron net;
  for (std::size_t l = 0; l + 1 < layer_units_.size(); ++l) {
    const std::int64_t fan_in = layer_units_[l], fan_out = layer_units_[l + 1];
    // The last layer has the smaller factor: 8 to 1 units gives a bound of sqrt(2 / 9) = 0.47,
    // where a ReLU layer of that size would get sqrt(6 / 9) = 0.82.
    const double factor = l + 2 == layer_units_.size() ? 2.0 : 6.0;  // logistic output layer
    const double bound = std::sqrt(factor / static_cast<double>(fan_in + fan_out));
    std::vector<float> w(static_cast<std::size_t>(fan_in * fan_out)), b(static_cast<std::size_t>(fan_out));
    for (auto& v : w) v = static_cast<float>(rng.uniform(-bound, bound));
    for (auto& v : b) v = static_cast<float>(rng.uniform(-bound, bound));
    // The clone owns its memory, since w ends with this turn of the loop. Gradients are switched
    // on after cloning, which makes the tensor a leaf that the optimiser can update.
    net.weights.push_back(torch::from_blob(w.data(), {fan_in, fan_out}, torch::kFloat32).clone().requires_grad_());
    net.biases.push_back(torch::from_blob(b.data(), {fan_out}, torch::kFloat32).clone().requires_grad_());
  }
  // Copied tensors are handles on the same storage, so the optimiser's steps change the network
  // itself.
  std::vector<torch::Tensor> parameters = net.weights;
  parameters.insert(parameters.end(), net.biases.begin(), net.biases.end());
  torch::optim::Adam optimizer(parameters, torch::optim::AdamOptions(params_.learning_rate_init));

  // At least 1, so that the batch loop advances.
  const std::int64_t batch = std::max<std::int64_t>(1, std::min<std::int64_t>(200, n_train));
  double best_score = -std::numeric_limits<double>::infinity();
  std::int64_t no_improvement = 0;
  std::vector<torch::Tensor> best_weights, best_biases;
  n_iter_ = 0;
  for (std::int64_t epoch = 0; epoch < params_.epochs; ++epoch) {
    auto order = index(rng.permutation(static_cast<std::size_t>(n_train)));
    for (std::int64_t start = 0; start < n_train; start += batch) {
      // The last batch takes what is left: 450 training rows run as 200, 200 and 50.
      const auto idx = order.slice(0, start, std::min(start + batch, n_train));
      const auto logits = net.logits(x_train.index_select(0, idx));
      auto loss = torch::binary_cross_entropy_with_logits(logits, y_train.index_select(0, idx));
      torch::Tensor l2 = torch::zeros({}, torch::kFloat32);
      for (const auto& w : net.weights) l2 = l2 + w.pow(2).sum();
      // The cross-entropy is a mean over the batch, and the penalty is divided by the same number
      // of rows. Biases carry no penalty.
      loss = loss + 0.5 * params_.alpha * l2 / static_cast<double>(idx.size(0));
      // LibTorch adds new gradients to the old ones, so they are cleared before each backward
      // pass.
      optimizer.zero_grad();
      loss.backward();
      optimizer.step();
    }
    ++n_iter_;
    // Without validation rows there is no score to stop on: all passes run and the last weights
    // stay.
    if (n_val == 0) continue;
    // The guard ends with this turn of the epoch loop, so the next epoch records gradients again.
    torch::NoGradGuard no_grad;
    // A logit above 0 means a probability above 0.5, so the accuracy needs no sigmoid.
    const double score = (net.logits(x_val) > 0).to(torch::kFloat32).eq(y_val).to(torch::kFloat64).mean().item<double>();
    // The counter and the best score follow different tests. With best 0.9 and tol 0.0001, a score
    // of 0.90005 counts as no improvement, yet its weights are kept below as the new best.
    if (score < best_score + params_.tol) ++no_improvement;
    else no_improvement = 0;
    if (score > best_score) {
      best_score = score;
      best_weights.clear();
      best_biases.clear();
      // Cloned because the optimiser goes on changing the live tensors in place.
      for (const auto& w : net.weights) best_weights.push_back(w.detach().clone());
      for (const auto& b : net.biases) best_biases.push_back(b.detach().clone());
    }
    // With a limit of 10, the eleventh pass in a row without improvement ends training.
    if (no_improvement > params_.n_iter_no_change) break;
  }
  // Empty when nothing was validated; then the network keeps the weights it has.
  if (!best_weights.empty()) {
    net.weights = best_weights;
    net.biases = best_biases;
  }
  coefs_.clear();
  intercepts_.clear();
  for (std::size_t l = 0; l < net.weights.size(); ++l) {
    // contiguous() guarantees the row-major run of values that the pointer range below copies, and
    // that prediction reads back with the widths in layer_units_.
    const auto w = net.weights[l].detach().to(torch::kFloat64).contiguous();
    const auto b = net.biases[l].detach().to(torch::kFloat64).contiguous();
    coefs_.emplace_back(w.data_ptr<double>(), w.data_ptr<double>() + w.numel());
    intercepts_.emplace_back(b.data_ptr<double>(), b.data_ptr<double>() + b.numel());
  }
  fitted_ = true;
}

NDArray<float> MLPClassifier::predict_proba(const NDArray<float>& x) const {
  if (!fitted_) throw RuntimeError("Classifier has not been fitted yet.");
  // The first width is the number of input features.
  check_input_dimension(x, layer_units_.front());
  auto threads = foundation::set_torch_n_threads(params_.n_threads.value_or(1));
  auto xs = scaler_.transform(x);
  Perceptron net;
  for (std::size_t l = 0; l < coefs_.size(); ++l) {
    auto w = coefs_[l];
    auto b = intercepts_[l];
    net.weights.push_back(as_tensor(w, layer_units_[l], layer_units_[l + 1]));
    // b ends with this turn of the loop, so the bias tensor needs its own copy.
    net.biases.push_back(torch::from_blob(b.data(), {layer_units_[l + 1]}, torch::kFloat64).clone());
  }
  torch::NoGradGuard no_grad;
  return two_column_proba(torch::sigmoid(net.logits(as_tensor(xs, x.dim(0), x.dim(1)))));
}

Snapshot MLPClassifier::to_state_dict() const {
  Snapshot state = Snapshot::object();
  state["_fitted"] = fitted_;
  if (!fitted_) return state;
  scaler_.to_state(state);
  Snapshot model = Snapshot::object();
  for (std::size_t l = 0; l < coefs_.size(); ++l) {
    model[fmt::format("coef_{}", l)] =
        foundation::snapshot_array(coefs_[l], {layer_units_[l], layer_units_[l + 1]});
    model[fmt::format("intercept_{}", l)] = foundation::snapshot_array(intercepts_[l]);
  }
  state["model_state"] = std::move(model);
  state["model_classes"] = std::vector<std::int64_t>{0, 1};
  state["model_n_iter"] = n_iter_;
  // Counts layers of units, input and output included, so it is one more than the number of coef
  // entries.
  state["model_n_layers"] = static_cast<std::int64_t>(layer_units_.size());
  state["model_n_outputs"] = 1;
  state["model_out_activation"] = "logistic";
  // The seed and the thread count are not stored; a restored classifier keeps its own.
  state["model_params"] = {{"hidden_layer_sizes", params_.hidden_layer_sizes},
                           {"max_iter", params_.epochs},
                           {"learning_rate_init", params_.learning_rate_init},
                           {"alpha", params_.alpha},
                           {"early_stopping", params_.early_stopping},
                           {"validation_fraction", params_.validation_fraction},
                           {"n_iter_no_change", params_.n_iter_no_change},
                           {"tol", params_.tol}};
  return state;
}

void MLPClassifier::from_state_dict(const Snapshot& state) {
  if (state.contains("network_state_dict")) {
    fitted_ = false;
    return;
  }
  if (!state.contains("model_state")) {
    // The default of true sends a map without "_fitted" to the error below; an explicit false is
    // accepted as an unfitted state.
    if (state.is_object() && state.value("_fitted", true) == false) {
      fitted_ = false;
      return;
    }
    throw ValueError("Unknown state dict format");
  }
  const Snapshot& p = state.at("model_params");
  // The hidden sizes must be present, while the settings after them fall back to the current
  // values when missing.
  params_.hidden_layer_sizes = p.at("hidden_layer_sizes").get<std::vector<std::int64_t>>();
  params_.epochs = p.value("max_iter", params_.epochs);
  params_.learning_rate_init = p.value("learning_rate_init", params_.learning_rate_init);
  params_.alpha = p.value("alpha", params_.alpha);
  params_.early_stopping = p.value("early_stopping", params_.early_stopping);
  params_.validation_fraction = p.value("validation_fraction", params_.validation_fraction);
  params_.n_iter_no_change = p.value("n_iter_no_change", params_.n_iter_no_change);
  params_.tol = p.value("tol", params_.tol);
  scaler_.from_state(state);
  coefs_.clear();
  intercepts_.clear();
  layer_units_.clear();
  const auto n_layers = state.at("model_n_layers").get<std::int64_t>();
  for (std::int64_t l = 0; l + 1 < n_layers; ++l) {
    const auto coef = foundation::array_from_snapshot<double>(state.at("model_state").at(fmt::format("coef_{}", l)));
    const auto bias =
        foundation::array_from_snapshot<double>(state.at("model_state").at(fmt::format("intercept_{}", l)));
    // A weight matrix is fan_in x fan_out, so there must be one bias per column.
    if (coef.ndim() != 2 || bias.size() != static_cast<std::size_t>(coef.dim(1)))
      throw ValueError(fmt::format("Perceptron state: layer {} has inconsistent shapes", l));
    // Neighbouring layers must share a width: after a 10 x 128 matrix the next must have 128 rows.
    // The first layer also supplies the input width.
    if (l == 0) layer_units_.push_back(coef.dim(0));
    else if (layer_units_.back() != coef.dim(0))
      throw ValueError(fmt::format("Perceptron state: layer {} does not follow the previous one", l));
    layer_units_.push_back(coef.dim(1));
    coefs_.push_back(coef.flat().to_vector());
    intercepts_.push_back(bias.flat().to_vector());
  }
  n_iter_ = state.value("model_n_iter", std::int64_t{0});
  // A layer count below 2 reads no weights and leaves the classifier unfitted.
  fitted_ = !coefs_.empty();
}

}  // namespace karvost::classifiers
