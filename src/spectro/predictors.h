#pragma once
// The face of peptide property prediction: the three predictor interfaces
// and `create_predictors`, the one entry point other subsystems call.
//
// Every `predict` returns its values in the order of its input, whatever
// grouping the back end uses inside, and keeps nothing between calls. A
// predictor is used by one thread at a time.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "spectro/utils/sparse_fragments.h"

namespace karvost::spectro {

// Collision energies of a fragment prediction: one normalised collision
// energy for every precursor (as configured, e.g. 25.0, unscaled), or one
// per precursor.
class CollisionEnergies {
 public:
  CollisionEnergies(double one_for_all) : one_(static_cast<float>(one_for_all)) {}  // NOLINT
  CollisionEnergies(std::vector<float> each) : each_(std::move(each)) {}           // NOLINT

  bool is_scalar() const noexcept { return !each_; }
  // N values: N copies of the single value, or the per-precursor values
  // (ValueError when their count is not N).
  std::vector<float> expand(std::size_t n) const;

 private:
  float one_ = 0.0f;
  std::optional<std::vector<float>> each_;
};

class FragmentPredictor {
 public:
  virtual ~FragmentPredictor() = default;
  // One SparseFragments per precursor, in input order.
  virtual std::vector<SparseFragments> predict(std::span<const std::string> modified_sequences,
                                               std::span<const std::int64_t> precursor_charges,
                                               const CollisionEnergies& collision_energies) const = 0;
};

class iRTPredictor {
 public:
  virtual ~iRTPredictor() = default;
  // One indexed retention time per sequence, in input order.
  virtual std::vector<float> predict(std::span<const std::string> modified_sequences) const = 0;
};

class CCSPredictor {
 public:
  virtual ~CCSPredictor() = default;
  // One collision cross section (square ångström) per precursor, in input
  // order.
  virtual std::vector<float> predict(std::span<const std::string> modified_sequences,
                                     std::span<const std::int64_t> precursor_charges) const = 0;
};

// The triple returned by create_predictors, in this order; each may be null.
struct Predictors {
  std::unique_ptr<iRTPredictor> irt;
  std::unique_ptr<FragmentPredictor> fragment;
  std::unique_ptr<CCSPredictor> ccs;
};

// Whether the ONNX Runtime back ends can be used: the runtime library loads
// and serves the C API version this build was compiled for.
bool onnx_runtime_available();

// Builds the predictors, each from its back end's default checkpoint, in
// the order iRT, fragments, CCS. `device` ("cpu", "auto" or "cuda") goes to
// every back end unchanged. A predictor is absent when its model type is
// absent or empty; the fragment predictor also when the instrument is. With
// `experimental` set and ONNX Runtime available the ONNX Runtime back ends
// are built (one inter-op thread each), otherwise the tensor back ends.
// Failures of the back ends (unknown model, missing checkpoint, instrument
// without a checkpoint, weights that do not fit) propagate.
Predictors create_predictors(const std::string& device, const std::optional<std::string>& rt_model_type,
                             const std::optional<std::string>& ms2_model_type,
                             const std::optional<std::string>& instrument,
                             const std::optional<std::string>& ccs_model_type = std::nullopt,
                             bool experimental = false);

}  // namespace karvost::spectro
