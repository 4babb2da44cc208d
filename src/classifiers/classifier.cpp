/*
 * Supplies the shared defaults behind the classifier interface, so a classifier that computes in
 * float only has to implement the float calls. Double input is narrowed, passed to the float
 * virtuals, and probabilities are widened on the way back. Free functions reduce labels to 0/1 and
 * map a model type to a factory.
 */
#include "classifiers/classifier.h"

#include <algorithm>

#include <fmt/format.h>

#include "classifiers/fcn.h"
#include "classifiers/gradient_boosting.h"
#include "classifiers/logistic_regression.h"
#include "classifiers/mlp.h"
#include "foundation/errors.h"

namespace karvost::classifiers {

void ClassifierMixin::check_input_dimension(const std::vector<std::int64_t>& shape, std::int64_t input_dim) {
  // The rank is tested first because the next check reads shape[1].
  if (shape.size() != 2) throw ValueError("Input data must have batch and feature dimension. (n_samples, n_features)");
  if (shape[1] != input_dim)
    throw ValueError("Input data must have the same number of features as the fitted classifier.");
}

std::vector<std::int64_t> ClassifierMixin::predict(const NDArray<float>& x) const {
  const NDArray<float> proba = predict_proba(x);
  const std::int64_t n = proba.dim(0), k = proba.dim(1);
  std::vector<std::int64_t> out(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const float* row = proba.data() + i * k;
    // max_element returns the first of equal entries, so a tie such as (0.5, 0.5) gives class 0,
    // target.
    out[i] = std::max_element(row, row + k) - row;
  }
  return out;
}

// A classifier whose float fit widens and calls this overload must override it, or the two would
// call each other without end.
void ClassifierMixin::fit(const NDArray<double>& x, const NDArray<std::int64_t>& y, bool log_acc_warning) {
  fit(to_float(x), y, log_acc_warning);
}

NDArray<double> ClassifierMixin::predict_proba(const NDArray<double>& x) const {
  return to_double(predict_proba(to_float(x)));
}

std::vector<double> label_column(const NDArray<std::int64_t>& y, std::int64_t n) {
  if (y.ndim() == 0 || y.dim(0) != n)
    throw ValueError(fmt::format("Labels for {} rows given for {} feature rows", y.ndim() ? y.dim(0) : 0, n));
  std::vector<double> out(static_cast<std::size_t>(n));
  if (y.ndim() == 1) {
    for (std::int64_t i = 0; i < n; ++i) out[i] = y.data()[i] != 0 ? 1.0 : 0.0;
  } else {
    // One-hot rows: the class is the column of the largest entry.
    const std::int64_t k = y.dim(1);
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t* row = y.data() + i * k;
      // Any column but the first counts as 1: (0, 0, 1) gives 1.0, while an all-zero row ties at
      // column 0 and gives 0.0.
      out[i] = (std::max_element(row, row + k) - row) != 0 ? 1.0 : 0.0;
    }
  }
  return out;
}

NDArray<float> to_float(const NDArray<double>& x) {
  return NDArray<float>(std::vector<float>(x.data(), x.data() + x.size()), x.shape());
}

NDArray<double> to_double(const NDArray<float>& x) {
  return NDArray<double>(std::vector<double>(x.data(), x.data() + x.size()), x.shape());
}

// The name is resolved here, so an unknown type throws at lookup, not when the factory is called.
ClassifierFactory get_fdr_clf_cls(const std::string& model_type) {
  if (model_type == "fcn") return [] { return std::make_unique<FCNClassifier>(); };
  if (model_type == "lgbm") return [] { return std::make_unique<LGBMClassifier>(); };
  if (model_type == "logreg") return [] { return std::make_unique<LogisticRegressionClassifier>(); };
  if (model_type == "mlp") return [] { return std::make_unique<MLPClassifier>(); };
  throw ValueError(fmt::format("Unknown model type: {}", model_type));
}

}  // namespace karvost::classifiers
