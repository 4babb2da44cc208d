#include "classifiers/fcn.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <random>

#include <ATen/CPUGeneratorImpl.h>
#include <fmt/format.h>
#include <torch/torch.h>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/random.h"
#include "foundation/torch/model_runtime.h"
#include "foundation/torch/tensor_snapshot.h"
#include "foundation/torch/threads.h"

namespace karvost::classifiers {

namespace {

// Batch normalisation of the input, per hidden size a linear layer, ReLU and
// dropout ("hidden", linear layers at 0, 3, 6, ...), then a linear layer to
// the output width and a softmax over the classes ("output", linear layer at
// 0). Dropout draws its masks from the generator passed to forward, so that
// a seeded fit is reproducible.
struct FeedForwardNNImpl : torch::nn::Module {
  FeedForwardNNImpl(std::int64_t input_dim, std::int64_t output_dim, const std::vector<std::int64_t>& hidden_sizes,
                    double dropout_p)
      : dropout(dropout_p) {
    norm = register_module("norm", torch::nn::BatchNorm1d(input_dim));
    hidden = torch::nn::Sequential();
    std::int64_t width = input_dim;
    for (std::int64_t size : hidden_sizes) {
      torch::nn::Linear linear(width, size);
      linears.push_back(linear);
      hidden->push_back(linear);
      hidden->push_back(torch::nn::ReLU());
      hidden->push_back(torch::nn::Dropout(dropout_p));
      width = size;
    }
    register_module("hidden", hidden);
    out_linear = torch::nn::Linear(width, output_dim);
    output = torch::nn::Sequential(out_linear, torch::nn::Softmax(1));
    register_module("output", output);
  }

  void reset_parameters(at::Generator& generator) {
    // The tensor library's default for linear layers, U(-1/sqrt(fan_in),
    // 1/sqrt(fan_in)) for weights and biases, drawn from our generator.
    torch::NoGradGuard no_grad;
    auto reset = [&](torch::nn::Linear& linear) {
      const double bound = 1.0 / std::sqrt(static_cast<double>(linear->weight.size(1)));
      linear->weight.uniform_(-bound, bound, generator);
      linear->bias.uniform_(-bound, bound, generator);
    };
    for (auto& linear : linears) reset(linear);
    reset(out_linear);
  }

  torch::Tensor forward(torch::Tensor x, c10::optional<at::Generator> generator = c10::nullopt) {
    x = norm->forward(x);
    for (auto& linear : linears) {
      x = torch::relu(linear->forward(x));
      if (is_training() && dropout > 0.0) {
        auto keep = torch::empty_like(x).bernoulli_(1.0 - dropout, generator);
        x = x * keep / (1.0 - dropout);
      }
    }
    return torch::softmax(out_linear->forward(x), 1);
  }

  double dropout;
  torch::nn::BatchNorm1d norm{nullptr};
  torch::nn::Sequential hidden{nullptr}, output{nullptr};
  std::vector<torch::nn::Linear> linears;
  torch::nn::Linear out_linear{nullptr};
};
TORCH_MODULE(FeedForwardNN);

}  // namespace

FitSchedule fit_schedule(std::int64_t n_train, std::int64_t batch_size, std::int64_t epochs) {
  FitSchedule out{std::max<std::int64_t>(1, batch_size), std::max<std::int64_t>(1, epochs)};
  if (n_train < 2) return out;
  const std::int64_t configured_steps = out.epochs * (n_train / out.batch_size);
  if (configured_steps >= kMinFitSteps) return out;
  // Smaller batches: as many steps as wanted within the configured passes.
  const std::int64_t floor_rows = std::min(kMinBatchRows, n_train);
  out.batch_size = std::clamp<std::int64_t>(n_train * out.epochs / kMinFitSteps, floor_rows, std::min(out.batch_size, n_train));
  // More passes when the batches cannot shrink enough.
  const std::int64_t per_epoch = n_train / out.batch_size;
  out.epochs = std::max(out.epochs, (kMinFitSteps + per_epoch - 1) / per_epoch);
  return out;
}

namespace {

std::uint64_t fresh_seed() {
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

void check_fit_input(const NDArray<float>& x, const NDArray<std::int64_t>& y) {
  if (x.ndim() != 2) throw ValueError("Input data must have batch and feature dimension. (n_samples, n_features)");
  const std::int64_t n = x.dim(0);
  if (n == 0) throw ValueError("Cannot fit the classifier on 0 rows");
  if (y.ndim() == 0 || y.dim(0) != n)
    throw ValueError(fmt::format("Labels for {} rows given for {} feature rows", y.ndim() ? y.dim(0) : 0, n));
}

// The rows standardised with their own means and standard deviations
// (divisor n), written straight into the tensor the fit reads (no copy of
// the rows besides the caller's); `mu` and `sigma` get the statistics.
torch::Tensor standardised_tensor(const NDArray<float>& x, std::vector<float>& mu, std::vector<float>& sigma) {
  const std::int64_t n = x.dim(0), c = x.dim(1);
  mu.assign(c, 0.0f);
  sigma.assign(c, 0.0f);
  std::vector<double> sum(c, 0.0), sq(c, 0.0);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < c; ++j) sum[j] += x.data()[i * c + j];
  for (std::int64_t j = 0; j < c; ++j) mu[j] = static_cast<float>(sum[j] / n);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < c; ++j) {
      const double d = x.data()[i * c + j] - static_cast<double>(mu[j]);
      sq[j] += d * d;
    }
  for (std::int64_t j = 0; j < c; ++j) sigma[j] = static_cast<float>(std::sqrt(sq[j] / n));
  auto out = torch::empty({n, c}, torch::kFloat32);
  float* const standardised = out.data_ptr<float>();
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < c; ++j)
      standardised[i * c + j] = (x.data()[i * c + j] - mu[j]) / (sigma[j] + static_cast<float>(1e-06));
  return out;
}

// The labels as `output_dim` columns; one-column labels y become (1 - y, y).
torch::Tensor label_tensor(const NDArray<std::int64_t>& y, std::int64_t output_dim) {
  const std::int64_t n = y.dim(0);
  auto out = torch::zeros({n, output_dim}, torch::kFloat32);
  float* const labels = out.data_ptr<float>();
  if (y.ndim() == 1) {
    if (output_dim != 2) throw ValueError("One-column labels need an output width of 2");
    for (std::int64_t i = 0; i < n; ++i) {
      labels[i * 2] = static_cast<float>(1 - y.data()[i]);
      labels[i * 2 + 1] = static_cast<float>(y.data()[i]);
    }
  } else {
    if (y.dim(1) != output_dim)
      throw ValueError(fmt::format("Labels have {} columns, the network {} outputs", y.dim(1), output_dim));
    for (std::int64_t i = 0; i < n * output_dim; ++i) labels[i] = static_cast<float>(y.data()[i]);
  }
  return out;
}

torch::Tensor index_tensor(const std::vector<std::int64_t>& rows) {
  return torch::from_blob(const_cast<std::int64_t*>(rows.data()), {static_cast<std::int64_t>(rows.size())},
                          torch::kInt64)
      .clone();
}

struct HeldOutSplit {
  std::vector<std::int64_t> test_rows, train_rows;
};

// The held-out share serves only the accuracy check. A split that would
// leave nothing to train on keeps every row for training.
HeldOutSplit split_held_out(foundation::Rng& rng, std::int64_t n, double test_size) {
  std::vector<std::int64_t> perm = rng.permutation(static_cast<std::size_t>(n));
  std::int64_t n_test = static_cast<std::int64_t>(std::ceil(test_size * static_cast<double>(n)));
  if (n_test >= n) {
    log::debug("FDR Classifier - {} rows leave none for training after the held-out share; training on all", n);
    n_test = 0;
  }
  return {std::vector<std::int64_t>(perm.begin(), perm.begin() + n_test),
          std::vector<std::int64_t>(perm.begin() + n_test, perm.end())};
}

// The schedule's passes over the training rows, each in a fresh order, in
// whole batches (the last partial batch is dropped); the number of steps.
std::int64_t train_epochs(FeedForwardNN& module, torch::optim::Adam& optimizer, const torch::Tensor& x_train,
                          const torch::Tensor& y_train, const FitSchedule& schedule, foundation::Rng& rng,
                          at::Generator& generator, const torch::Device& dev) {
  module->train();
  const std::int64_t n_train = x_train.size(0);
  const std::int64_t batch_size = schedule.batch_size;
  const std::int64_t n_batches = n_train / batch_size;
  std::int64_t steps = 0;
  for (std::int64_t epoch = 0; epoch < schedule.epochs; ++epoch) {
    const auto order = index_tensor(rng.permutation(static_cast<std::size_t>(n_train))).to(dev);
    for (std::int64_t b = 0; b < n_batches; ++b) {
      const auto idx = order.slice(0, b * batch_size, (b + 1) * batch_size);
      const auto xb = x_train.index_select(0, idx);
      const auto yb = y_train.index_select(0, idx);
      const auto out = module->forward(xb, generator);
      auto loss = torch::binary_cross_entropy(out, yb);
      optimizer.zero_grad();
      loss.backward();
      optimizer.step();
      ++steps;
    }
  }
  return steps;
}

// DEBUG the training and held-out accuracies; WARNING when they differ by
// more than 3 points.
void log_accuracy_gap(FeedForwardNN& module, const torch::Tensor& x_train, const torch::Tensor& y_train,
                      const torch::Tensor& x_test, const torch::Tensor& y_test) {
  module->eval();
  torch::NoGradGuard no_grad;
  auto accuracy = [&](const torch::Tensor& xs, const torch::Tensor& ys) {
    if (xs.size(0) == 0) return std::nan("");
    const auto pred = module->forward(xs).argmax(1);
    return pred.eq(ys.argmax(1)).to(torch::kFloat64).mean().item<double>();
  };
  const double train_acc = accuracy(x_train, y_train);
  const double val_acc = accuracy(x_test, y_test);
  log::debug("FDR Classifier - Train Acc: {:.4f}, Val Acc: {:.4f}", train_acc, val_acc);
  if (std::abs(train_acc - val_acc) > 0.03)
    log::warning(
        "Significant difference between training and validation accuracy detected (Train Acc: {:.4f}, Val Acc: "
        "{:.4f})",
        train_acc, val_acc);
}

}  // namespace

struct FCNClassifier::Net {
  FeedForwardNN module{nullptr};
  std::string device = "cpu";
  std::int64_t input_dim = 0;
};

// ---------------------------------------------------------------------------

FCNClassifier::FCNClassifier(FCNOptions options) : options_(std::move(options)) {}
FCNClassifier::~FCNClassifier() = default;
FCNClassifier::FCNClassifier(FCNClassifier&&) noexcept = default;
FCNClassifier& FCNClassifier::operator=(FCNClassifier&&) noexcept = default;

FCNClassifier::FCNClassifier(const FCNClassifier& other)
    : options_(other.options_), mu_(other.mu_), sigma_(other.sigma_), fitted_(other.fitted_),
      last_fit_steps_(other.last_fit_steps_) {
  if (other.net_) {
    auto net = std::make_unique<Net>();
    net->device = other.net_->device;
    net->input_dim = other.net_->input_dim;
    net->module = FeedForwardNN(other.net_->input_dim, options_.output_dim, options_.layers, options_.dropout);
    foundation::StateDict weights;
    for (const auto& [name, tensor] : foundation::state_dict(*other.net_->module)) weights[name] = tensor.clone();
    foundation::load_state_dict(*net->module, weights);
    net->module->to(torch::Device(net->device));
    net->module->train(other.net_->module->is_training());
    net_ = std::move(net);
  }
}

FCNClassifier& FCNClassifier::operator=(const FCNClassifier& other) {
  if (this != &other) *this = FCNClassifier(other);
  return *this;
}

bool FCNClassifier::has_network() const noexcept { return net_ != nullptr; }

std::unique_ptr<ClassifierMixin> FCNClassifier::clone() const { return std::make_unique<FCNClassifier>(*this); }

void FCNClassifier::fit(const NDArray<float>& x, const NDArray<std::int64_t>& y, bool log_acc_warning) {
  // Training runs on one thread whatever n_threads says. Its tensors are a
  // few hundred rows by at most 100 columns: split over threads, every
  // operation costs more in hand-over than it saves (a search-step fit took
  // twice as long on 4 threads as on 1, and far longer where idle threads
  // spin). The split reductions also round differently per thread count,
  // so one count makes a seeded fit give the same network on every setting.
  // A thread that already runs on one (a fold fitted beside others) leaves
  // the process-wide setting alone.
  std::optional<foundation::TorchThreadsScope> threads;
  if (foundation::get_torch_n_threads() != 1) threads.emplace(1);
  check_fit_input(x, y);
  const std::int64_t n = x.dim(0), c = x.dim(1);

  const std::uint64_t seed = options_.random_seed ? static_cast<std::uint64_t>(*options_.random_seed) : fresh_seed();
  at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(seed);
  foundation::Rng rng(seed);

  const std::string device = foundation::get_device(options_.device);
  bool rebuild = false;
  if (net_ && net_->input_dim != c) {
    log::warning("Input dimension of network has changed. Network has been reinitialized.");
    rebuild = true;
  }
  if (!net_ || rebuild) {
    options_.input_dim = c;
    auto net = std::make_unique<Net>();
    net->module = FeedForwardNN(c, options_.output_dim, options_.layers, options_.dropout);
    net->module->reset_parameters(generator);
    net->module->to(torch::Device(device));
    net->device = device;
    net->input_dim = c;
    net_ = std::move(net);
  }

  torch::Tensor x_all = standardised_tensor(x, mu_, sigma_);
  torch::Tensor y_all = label_tensor(y, options_.output_dim);
  const HeldOutSplit split = split_held_out(rng, n, options_.test_size);
  const torch::Device dev(net_->device);
  auto x_train = x_all.index_select(0, index_tensor(split.train_rows)).to(dev);
  auto y_train = y_all.index_select(0, index_tensor(split.train_rows)).to(dev);
  const std::int64_t n_train = static_cast<std::int64_t>(split.train_rows.size());
  // All rows are read again only by the accuracy check.
  if (!log_acc_warning) {
    x_all = torch::Tensor();
    y_all = torch::Tensor();
  }

  // Mini-batches sized to the data: a fit on few rows with the configured
  // batch size would run a handful of steps (or none) and leave the result
  // to the initial weights. Every fit runs at least kMinFitSteps steps, in
  // batches of at least kMinBatchRows rows (fewer only when there are fewer
  // rows), taking more passes over the rows when the batches cannot shrink
  // further.
  const FitSchedule schedule = fit_schedule(n_train, options_.batch_size, options_.epochs);
  if (schedule.batch_size != options_.batch_size || schedule.epochs != options_.epochs)
    log::debug("FDR Classifier - {} training rows: batches of {} rows over {} epochs", n_train, schedule.batch_size,
               schedule.epochs);
  last_fit_steps_ = 0;
  if (n_train < 2) {
    log::warning("FDR Classifier - {} training rows are too few to train; the network keeps its weights", n_train);
  } else {
    torch::optim::Adam optimizer(net_->module->parameters(),
                                 torch::optim::AdamOptions(options_.learning_rate).weight_decay(options_.weight_decay));
    last_fit_steps_ = train_epochs(net_->module, optimizer, x_train, y_train, schedule, rng, generator, dev);
  }
  fitted_ = true;

  if (log_acc_warning)
    log_accuracy_gap(net_->module, x_train, y_train, x_all.index_select(0, index_tensor(split.test_rows)).to(dev),
                     y_all.index_select(0, index_tensor(split.test_rows)).to(dev));
}

NDArray<float> FCNClassifier::predict_proba(const NDArray<float>& x) const {
  // One thread, as in fit: split over threads, the softmax's exp takes its
  // vector or scalar path by where the split falls, so the probabilities
  // would depend on the thread count. A forward pass is cheap next to a fit.
  std::optional<foundation::TorchThreadsScope> threads;
  if (foundation::get_torch_n_threads() != 1) threads.emplace(1);
  if (!fitted_ || !net_ || mu_.empty() || sigma_.empty())
    throw RuntimeError("Classifier has not been fitted yet.");
  check_input_dimension(x, options_.input_dim);
  const std::int64_t n = x.dim(0), c = x.dim(1);
  const std::int64_t k = options_.output_dim;
  std::vector<float> out(static_cast<std::size_t>(n * k));
  net_->module->eval();
  foundation::inference_mode no_grad;
  foundation::disable_tf32 full_precision;
  const torch::Device dev(net_->device);
  std::vector<float> chunk;
  for (std::int64_t start = 0; start < n; start += kPredictChunkRows) {
    const std::int64_t rows = std::min(kPredictChunkRows, n - start);
    chunk.resize(static_cast<std::size_t>(rows * c));
    for (std::int64_t i = 0; i < rows; ++i)
      for (std::int64_t j = 0; j < c; ++j)
        chunk[i * c + j] = (x.data()[(start + i) * c + j] - mu_[j]) / (sigma_[j] + static_cast<float>(1e-06));
    auto input = torch::from_blob(chunk.data(), {rows, c}, torch::kFloat32).to(dev);
    auto result = net_->module->forward(input).to(torch::kCPU).contiguous();
    std::copy_n(result.data_ptr<float>(), rows * k, out.data() + start * k);
  }
  return NDArray<float>(std::move(out), {n, k});
}

Snapshot FCNClassifier::to_state_dict() const {
  Snapshot state = Snapshot::object();
  state["_fitted"] = fitted_;
  state["input_dim"] = options_.input_dim;
  state["output_dim"] = options_.output_dim;
  state["layers"] = options_.layers;
  state["dropout"] = options_.dropout;
  if (fitted_ && net_) {
    Snapshot weights = Snapshot::object();
    for (const auto& [name, tensor] : foundation::state_dict(*net_->module))
      weights[name] = foundation::snapshot_tensor(tensor.to(torch::kCPU));
    state["network_state_dict"] = std::move(weights);
    state["mu"] = mu_;
    state["sigma"] = sigma_;
    state["training_config"] = {{"test_size", options_.test_size},
                                {"batch_size", options_.batch_size},
                                {"epochs", options_.epochs},
                                {"learning_rate", options_.learning_rate},
                                {"weight_decay", options_.weight_decay}};
  }
  return state;
}

void FCNClassifier::from_state_dict(const Snapshot& state) {
  if (!state.is_object()) throw ValueError("A classifier state must be a mapping");
  options_.input_dim = state.value("input_dim", options_.input_dim);
  options_.output_dim = state.value("output_dim", options_.output_dim);
  if (state.contains("layers")) options_.layers = state.at("layers").get<std::vector<std::int64_t>>();
  options_.dropout = state.value("dropout", options_.dropout);
  const Snapshot& config = state.contains("training_config") ? state.at("training_config") : state;
  options_.test_size = config.value("test_size", 0.2);
  options_.batch_size = config.value("batch_size", std::int64_t{1000});
  options_.epochs = config.value("epochs", std::int64_t{10});
  options_.learning_rate = config.value("learning_rate", 0.0002);
  options_.weight_decay = config.value("weight_decay", 1e-05);

  if (!state.contains("network_state_dict")) {
    // A classifier saved before its first fit (the base classifier of every
    // saved FDR manager) has no weights by design; a state that claims to
    // be fitted and has none is worth a warning.
    if (state.value("_fitted", false)) log::warning("Network state not found. The saved state has not been fitted.");
    else log::debug("Network state not found. The saved state has not been fitted.");
    net_.reset();
    mu_.clear();
    sigma_.clear();
    fitted_ = false;
    return;
  }
  auto net = std::make_unique<Net>();
  net->module = FeedForwardNN(options_.input_dim, options_.output_dim, options_.layers, options_.dropout);
  // Snapshot arrays store a scalar (num_batches_tracked) with one axis: take
  // the module's shape wherever the element count agrees.
  const foundation::StateDict expected = foundation::state_dict(*net->module);
  foundation::StateDict weights;
  for (const auto& [name, value] : state.at("network_state_dict").items()) {
    torch::Tensor tensor = foundation::tensor_from_snapshot(value);
    const auto it = expected.find(name);
    if (it != expected.end() && it->second.numel() == tensor.numel() && it->second.sizes() != tensor.sizes())
      tensor = tensor.reshape(it->second.sizes());
    weights[name] = tensor;
  }
  foundation::load_state_dict(*net->module, weights);
  net->device = foundation::get_device(options_.device);
  net->module->to(torch::Device(net->device));
  net->input_dim = options_.input_dim;
  net_ = std::move(net);
  mu_ = state.contains("mu") ? state.at("mu").get<std::vector<float>>() : std::vector<float>{};
  sigma_ = state.contains("sigma") ? state.at("sigma").get<std::vector<float>>() : std::vector<float>{};
  fitted_ = true;
}

}  // namespace karvost::classifiers
