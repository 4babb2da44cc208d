/*
 * Trains a perceptron with one ReLU hidden layer and a logistic output, with the gradients and the
 * Adam updates written out on Eigen matrices in double precision. The public fit checks and scales
 * the rows and hands them to train, which draws the weights, runs shuffled mini-batches until the
 * training loss stalls and stores flat arrays. Prediction maps those arrays back to matrices,
 * using the hidden width in the options and the stored feature count. Float input is widened on
 * the way in, so both precisions share one computation.
 */
#include "classifiers/protein_group_mlp.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Dense>
#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/random.h"

namespace karvost::classifiers {

namespace {

using RowMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstRowMap = Eigen::Map<const RowMatrix>;

// Adam's moment estimates of one parameter block.
struct AdamState {
  // Running means of the gradient and of its square, starting at zero, one entry per parameter.
  Eigen::ArrayXd m, v;
  explicit AdamState(Eigen::Index size) : m(Eigen::ArrayXd::Zero(size)), v(Eigen::ArrayXd::Zero(size)) {}
  template <typename Params, typename Grad>
  void step(Params&& params, const Grad& grad, double lr_t, const ProteinGroupMLPOptions& o) {
    // Updates both means, then moves the parameters. params may be a temporary view, in which case
    // the change lands in the matrix behind it. The correction for the zero start is already in
    // lr_t, and epsilon keeps the division defined where v is 0.
    m = o.beta1 * m + (1.0 - o.beta1) * grad;
    v = o.beta2 * v + (1.0 - o.beta2) * grad.square();
    params -= lr_t * m / (v.sqrt() + o.epsilon);
  }
};

// Cross-entropy of a logistic unit from its logit z and label y, computed
// without overflow: max(z, 0) - z * y + log(1 + exp(-|z|)).
double logistic_loss(double z, double y) {
  // For z = 1000 and y = 0 this gives 1000 + log1p(0) = 1000, where exp(1000) would have
  // overflowed.
  return std::max(z, 0.0) - z * y + std::log1p(std::exp(-std::abs(z)));
}

// Each branch takes the exponential of a value that is not positive. The second form at z = 1000
// would be inf / inf.
double sigmoid(double z) {
  return z >= 0 ? 1.0 / (1.0 + std::exp(-z)) : std::exp(z) / (1.0 + std::exp(z));
}

}  // namespace

void ProteinGroupMLP::fit(const NDArray<double>& x, const NDArray<std::int64_t>& y, bool) {
  if (x.ndim() != 2) throw ValueError("Input data must have batch and feature dimension. (n_samples, n_features)");
  if (x.dim(0) == 0 || x.dim(1) == 0) throw ValueError("Protein-group classifier: no training rows");
  const std::vector<double> labels = label_column(y, x.dim(0));
  scaler_.fit(x);
  // The scaled rows are a temporary that lasts until train returns, which is long enough for the
  // views train makes of them.
  train(scaler_.transform(x), static_cast<std::size_t>(x.dim(1)), labels);
}

void ProteinGroupMLP::fit(const NDArray<float>& x, const NDArray<std::int64_t>& y, bool log_acc_warning) {
  fit(to_double(x), y, log_acc_warning);
}

void ProteinGroupMLP::train(const std::vector<double>& x, std::size_t n_features, const std::vector<double>& y) {
  const std::size_t n = y.size();
  const auto& o = options_;
  const Eigen::Index k = static_cast<Eigen::Index>(n_features);
  const Eigen::Index h = static_cast<Eigen::Index>(o.hidden_units);
  // Views of the caller's arrays without a copy; x must hold n rows of n_features values, row
  // after row.
  const ConstRowMap X(x.data(), static_cast<Eigen::Index>(n), k);
  const Eigen::Map<const Eigen::VectorXd> Y(y.data(), static_cast<Eigen::Index>(n));

  // Weights then biases of each layer, input layer first, all from one
  // generator, uniform in +-sqrt(6 / (fan_in + fan_out)).
  foundation::Rng rng(o.seed);
  // Each call advances the shared generator, so the order of the four draws below is part of what
  // a seed reproduces.
  auto draw = [&](Eigen::Index size, double bound) {
    Eigen::VectorXd v(size);
    for (Eigen::Index i = 0; i < size; ++i) v[i] = rng.uniform(-bound, bound);
    return v;
  };
  // With 10 features and 20 hidden units the bounds are sqrt(6 / 30) = 0.45 and sqrt(6 / 21) =
  // 0.53.
  const double bound1 = std::sqrt(6.0 / static_cast<double>(k + h));
  const double bound2 = std::sqrt(6.0 / static_cast<double>(h + 1));
  Eigen::VectorXd w1_flat = draw(k * h, bound1);
  RowMatrix W1 = Eigen::Map<RowMatrix>(w1_flat.data(), k, h);
  Eigen::RowVectorXd B1 = draw(h, bound1).transpose();
  Eigen::VectorXd W2 = draw(h, bound2);
  double B2 = draw(1, bound2)[0];

  // One state per parameter block, kept across epochs so that the running means carry on from
  // batch to batch.
  AdamState aw1(k * h), ab1(h), aw2(h), ab2(1);
  const std::size_t batch = std::max<std::size_t>(1, std::min(o.batch_size, n));
  double best_loss = std::numeric_limits<double>::infinity();
  std::size_t no_improvement = 0;
  // Counts optimisation steps over all epochs; the correction of Adam's step size depends on it.
  std::uint64_t t = 0;
  loss_curve_.clear();

  RowMatrix Xb, H;
  Eigen::VectorXd Yb, dz;
  for (std::size_t epoch = 0; epoch < o.max_epochs; ++epoch) {
    const std::vector<std::int64_t> order = rng.permutation(n);
    double epoch_loss = 0.0;
    for (std::size_t start = 0; start < n; start += batch) {
      const std::size_t stop = std::min(start + batch, n);
      const Eigen::Index b = static_cast<Eigen::Index>(stop - start);
      // Resized per batch because the last one may hold fewer rows.
      Xb.resize(b, k);
      Yb.resize(b);
      for (Eigen::Index i = 0; i < b; ++i) {
        const auto row = static_cast<Eigen::Index>(order[start + static_cast<std::size_t>(i)]);
        Xb.row(i) = X.row(row);
        Yb[i] = Y[row];
      }
      // Forward: ReLU hidden layer, logistic output.
      H = ((Xb * W1).rowwise() + B1).cwiseMax(0.0);
      const Eigen::VectorXd z = (H * W2).array() + B2;
      double loss = 0.0;
      dz.resize(b);
      for (Eigen::Index i = 0; i < b; ++i) {
        loss += logistic_loss(z[i], Yb[i]);
        // Slope of the mean loss at each logit. For z = 0, y = 1 and 4 rows it is (0.5 - 1) / 4 =
        // -0.125. As the division by b happens here, the gradients below are plain sums over the
        // rows.
        dz[i] = (sigmoid(z[i]) - Yb[i]) / static_cast<double>(b);
      }
      const double bd = static_cast<double>(b);
      loss = loss / bd + 0.5 * o.alpha * (W1.squaredNorm() + W2.squaredNorm()) / bd;
      // Weighted by its rows, so a short last batch counts in proportion once the sum is divided
      // by n.
      epoch_loss += loss * bd;

      // Backward; the penalty adds alpha * W / b to the weight gradients.
      const Eigen::VectorXd gW2 = H.transpose() * dz + (o.alpha / bd) * W2;
      const double gB2 = dz.sum();
      // Passes each row's slope back through W2 and blanks the units that ReLU held at 0, which
      // get no gradient from that row.
      const RowMatrix dH = ((dz * W2.transpose()).array() * (H.array() > 0.0).cast<double>()).matrix();
      const RowMatrix gW1 = Xb.transpose() * dH + (o.alpha / bd) * W1;
      const Eigen::RowVectorXd gB1 = dH.colwise().sum();

      ++t;
      // Makes up for the running means having started at zero. With betas 0.9 and 0.999 the first
      // step uses sqrt(0.001) / 0.1 = 0.32 of the learning rate, and the factor nears 1 as t
      // grows.
      const double lr_t = o.learning_rate * std::sqrt(1.0 - std::pow(o.beta2, static_cast<double>(t))) /
                          (1.0 - std::pow(o.beta1, static_cast<double>(t)));
      // The views write straight into W1. Both matrices are row-major, so flat position i means
      // the same weight in each.
      aw1.step(Eigen::Map<Eigen::ArrayXd>(W1.data(), k * h), Eigen::Map<const Eigen::ArrayXd>(gW1.data(), k * h),
               lr_t, o);
      ab1.step(Eigen::Map<Eigen::ArrayXd>(B1.data(), h), Eigen::Map<const Eigen::ArrayXd>(gB1.data(), h), lr_t, o);
      aw2.step(W2.array(), gW2.array(), lr_t, o);
      // The output bias is a plain number, so it goes through a one-element array to share the
      // same update.
      Eigen::ArrayXd b2(1), gb2(1);
      b2[0] = B2;
      gb2[0] = gB2;
      ab2.step(b2, gb2, lr_t, o);
      B2 = b2[0];
    }
    epoch_loss /= static_cast<double>(n);
    loss_curve_.push_back(epoch_loss);
    // Stop once the loss has, for more than n_iter_no_change epochs in a
    // row, not fallen tol below the best loss so far.
    if (epoch_loss > best_loss - o.tol) ++no_improvement;
    else no_improvement = 0;
    // Smaller gains also lower the mark. With best 0.5 and tol 0.0001, a loss of 0.49995 counts as
    // no improvement but becomes the new best.
    if (epoch_loss < best_loss) best_loss = epoch_loss;
    if (no_improvement > o.n_iter_no_change) break;
  }

  // The weights after the last epoch are kept, not those of the lowest loss. Flat copies follow
  // the row-major layout that predict_proba maps.
  n_features_ = n_features;
  w1_.assign(W1.data(), W1.data() + W1.size());
  b1_.assign(B1.data(), B1.data() + B1.size());
  w2_.assign(W2.data(), W2.data() + W2.size());
  b2_ = B2;
}

NDArray<double> ProteinGroupMLP::predict_proba(const NDArray<double>& x) const {
  if (!fitted()) throw RuntimeError("Classifier has not been fitted yet.");
  check_input_dimension(x, static_cast<std::int64_t>(n_features_));
  const std::vector<double> xs = scaler_.transform(x);
  const Eigen::Index n = static_cast<Eigen::Index>(x.dim(0));
  const Eigen::Index k = static_cast<Eigen::Index>(n_features_);
  // The stored weights are read with this width, so it must still be the one they were trained
  // with.
  const Eigen::Index h = static_cast<Eigen::Index>(options_.hidden_units);
  const ConstRowMap X(xs.data(), n, k);
  const Eigen::Map<const RowMatrix> W1(w1_.data(), k, h);
  const Eigen::Map<const Eigen::RowVectorXd> B1(b1_.data(), h);
  const Eigen::Map<const Eigen::VectorXd> W2(w2_.data(), h);
  const RowMatrix H = ((X * W1).rowwise() + B1).cwiseMax(0.0);
  const Eigen::VectorXd z = (H * W2).array() + b2_;
  std::vector<double> out(static_cast<std::size_t>(2 * n));
  for (Eigen::Index i = 0; i < n; ++i) {
    const double p = sigmoid(z[i]);
    // Column 0 is the complement and column 1 the probability of label 1.
    out[static_cast<std::size_t>(2 * i)] = 1.0 - p;
    out[static_cast<std::size_t>(2 * i + 1)] = p;
  }
  return NDArray<double>(std::move(out), {static_cast<std::int64_t>(n), 2});
}

NDArray<float> ProteinGroupMLP::predict_proba(const NDArray<float>& x) const {
  // Computed in double and narrowed at the end.
  return to_float(predict_proba(to_double(x)));
}

Snapshot ProteinGroupMLP::to_state_dict() const {
  Snapshot state = Snapshot::object();
  state["_fitted"] = fitted();
  if (!fitted()) return state;
  scaler_.to_state(state);
  state["hidden_units"] = static_cast<std::int64_t>(options_.hidden_units);
  state["coef_0"] = foundation::snapshot_array(
      w1_, {static_cast<std::int64_t>(n_features_), static_cast<std::int64_t>(options_.hidden_units)});
  state["intercept_0"] = foundation::snapshot_array(b1_);
  state["coef_1"] = foundation::snapshot_array(w2_);
  state["intercept_1"] = b2_;
  state["n_iter"] = static_cast<std::int64_t>(loss_curve_.size());
  return state;
}

void ProteinGroupMLP::from_state_dict(const Snapshot& state) {
  // The old model goes first, so an unfitted state leaves no earlier weights behind.
  n_features_ = 0;
  w1_.clear();
  b1_.clear();
  w2_.clear();
  loss_curve_.clear();
  if (!state.value("_fitted", false)) return;
  const auto hidden = state.at("hidden_units").get<std::int64_t>();
  const auto w1 = foundation::array_from_snapshot<double>(state.at("coef_0"));
  const auto b1 = foundation::array_from_snapshot<double>(state.at("intercept_0"));
  const auto w2 = foundation::array_from_snapshot<double>(state.at("coef_1"));
  // Read into a local scaler, so that scaler_ is replaced after the shapes have passed the check.
  StandardScaler scaler;
  scaler.from_state(state);
  // For 10 features and 20 hidden units this asks for a 10 x 20 coef_0, 20 values each in
  // intercept_0 and coef_1, and 10 scaler means.
  if (hidden < 1 || w1.ndim() != 2 || w1.dim(1) != hidden || w1.dim(0) < 1 ||
      b1.size() != static_cast<std::size_t>(hidden) || w2.size() != static_cast<std::size_t>(hidden) ||
      scaler.mean.size() != static_cast<std::size_t>(w1.dim(0)))
    throw ValueError("Protein-group perceptron state: the arrays' shapes do not fit together");
  scaler_ = std::move(scaler);
  // The stored width overrides the configured one, because prediction takes the shape of the
  // weights from the options.
  options_.hidden_units = static_cast<std::size_t>(hidden);
  w1_ = w1.flat().to_vector();
  b1_ = b1.flat().to_vector();
  w2_ = w2.flat().to_vector();
  b2_ = state.at("intercept_1").get<double>();
  n_features_ = static_cast<std::size_t>(w1.dim(0));
}

}  // namespace karvost::classifiers
