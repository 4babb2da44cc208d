/*
 * Builds the iRT, fragment and CCS predictors from one of two back-end families and spreads a
 * collision energy setting over a batch. create_predictors picks the family once, before it builds
 * the first predictor, so one result does not mix ONNX Runtime and tensor back ends. A back end
 * that throws ends the call, and the predictors already held in the result are destroyed with it.
 */
#include "spectro/predictors.h"

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "spectro/onnx/onnx_runtime.h"
#include "spectro/predictor_factory.h"

namespace karvost::spectro {

std::vector<float> CollisionEnergies::expand(std::size_t n) const {
  if (!each_) return std::vector<float>(n, one_);
  if (each_->size() != n)
    throw ValueError(fmt::format("Expected {} collision energies, got {}", n, each_->size()));
  return *each_;
}

bool onnx_runtime_available() { return onnx_runtime_loadable(); }

namespace {
bool present(const std::optional<std::string>& s) { return s && !s->empty(); }
}  // namespace

Predictors create_predictors(const std::string& device, const std::optional<std::string>& rt_model_type,
                             const std::optional<std::string>& ms2_model_type,
                             const std::optional<std::string>& instrument,
                             const std::optional<std::string>& ccs_model_type, bool experimental) {
  Predictors out;
  // The flag is tested first, so the runtime library is not probed unless the caller asked for it.
  if (experimental && onnx_runtime_available()) {
    if (present(rt_model_type)) out.irt = make_irt_onnx_predictor(*rt_model_type, device);
    if (present(ms2_model_type) && present(instrument))
      out.fragment = make_fragment_onnx_predictor(*ms2_model_type, device, *instrument);
    if (present(ccs_model_type)) out.ccs = make_ccs_onnx_predictor(*ccs_model_type, device);
    return out;
  }
  if (experimental)
    log::debug("ONNX Runtime is not available ({}); using the tensor back ends", onnx_runtime_unavailable_reason());
  if (present(rt_model_type)) out.irt = make_irt_torch_predictor(*rt_model_type, device);
  if (present(ms2_model_type) && present(instrument))
    out.fragment = make_fragment_torch_predictor(*ms2_model_type, device, *instrument);
  if (present(ccs_model_type)) out.ccs = make_ccs_torch_predictor(*ccs_model_type, device);
  return out;
}

}  // namespace karvost::spectro
