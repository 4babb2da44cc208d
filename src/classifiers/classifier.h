#pragma once
// The interface of every binary classifier of the program: the search's
// target/decoy classifiers and the protein-group perceptron. A classifier
// standardises its inputs itself and gives, per row, the probabilities
// (target, decoy).
//
//   std::unique_ptr<ClassifierMixin> clf = get_fdr_clf_cls("fcn")();
//   clf->fit(x, y);                             // x: n x features, y: n labels (1 = decoy)
//   NDArray<float> p = clf->predict_proba(x);   // n x 2
//   Snapshot state = clf->to_state_dict();      // and from_state_dict(state)
//
// Features come in single or double precision. Each classifier computes in
// one of them; given the other, it converts at the boundary (the float
// classifiers round double features to float, the double ones widen float
// features), so every classifier takes both.
//
// The tensor library stays inside the implementation files: the headers
// of this folder can be included anywhere without pulling LibTorch in.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/array.h"
#include "foundation/snapshot.h"

namespace karvost::classifiers {

using foundation::Snapshot;

class ClassifierMixin {
 public:
  virtual ~ClassifierMixin() = default;

  virtual bool fitted() const = 0;
  // x: n x features; y: n labels (0 target, 1 decoy) or n x classes one-hot.
  virtual void fit(const NDArray<float>& x, const NDArray<std::int64_t>& y, bool log_acc_warning = false) = 0;
  virtual void fit(const NDArray<double>& x, const NDArray<std::int64_t>& y, bool log_acc_warning = false);
  // The class of each row (argmax of predict_proba).
  virtual std::vector<std::int64_t> predict(const NDArray<float>& x) const;
  // n x 2: column 0 target, column 1 decoy.
  virtual NDArray<float> predict_proba(const NDArray<float>& x) const = 0;
  virtual NDArray<double> predict_proba(const NDArray<double>& x) const;
  virtual Snapshot to_state_dict() const = 0;
  virtual void from_state_dict(const Snapshot& state) = 0;
  // An independent deep copy (weights, scaler, settings).
  virtual std::unique_ptr<ClassifierMixin> clone() const = 0;
  // Seeds the randomness of the next fits (initialisation, splits,
  // shuffling); a classifier without randomness ignores it.
  virtual void reseed(std::uint64_t /*seed*/) {}

  // ValueError "Input data must have batch and feature dimension.
  // (n_samples, n_features)" unless x is two-dimensional, "Input data must
  // have the same number of features as the fitted classifier." unless it
  // has `input_dim` columns.
  static void check_input_dimension(const std::vector<std::int64_t>& shape, std::int64_t input_dim);
  template <typename T>
  static void check_input_dimension(const NDArray<T>& x, std::int64_t input_dim) {
    check_input_dimension(x.shape(), input_dim);
  }
};

// Labels as 0.0 / 1.0: a one-column label is 1 when it is not 0; a one-hot
// row's class is the column of its largest entry. ValueError when there are
// not `n` labels.
std::vector<double> label_column(const NDArray<std::int64_t>& y, std::int64_t n);

// Double features rounded to float, and float probabilities widened: the
// conversions at the boundary of a classifier that computes in the other
// precision.
NDArray<float> to_float(const NDArray<double>& x);
NDArray<double> to_double(const NDArray<float>& x);

// A classifier class by model type: "fcn", "lgbm", "logreg", "mlp"; the
// factory builds one with its defaults. ValueError "Unknown model type:
// {model_type}" for anything else.
using ClassifierFactory = std::function<std::unique_ptr<ClassifierMixin>()>;
ClassifierFactory get_fdr_clf_cls(const std::string& model_type);

}  // namespace karvost::classifiers
