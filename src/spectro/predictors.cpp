#include "spectro/predictors.h"

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "spectro/predictor_factory.h"

namespace karvost::spectro {

std::vector<float> CollisionEnergies::expand(std::size_t n) const {
  if (!each_) return std::vector<float>(n, one_);
  if (each_->size() != n)
    throw ValueError(fmt::format("Expected {} collision energies, got {}", n, each_->size()));
  return *each_;
}

bool onnx_runtime_available() {
  // The ONNX Runtime back ends are not part of this build.
  return false;
}

namespace {
bool present(const std::optional<std::string>& s) { return s && !s->empty(); }
}  // namespace

Predictors create_predictors(const std::string& device, const std::optional<std::string>& rt_model_type,
                             const std::optional<std::string>& ms2_model_type,
                             const std::optional<std::string>& instrument,
                             const std::optional<std::string>& ccs_model_type, bool experimental) {
  if (experimental && !onnx_runtime_available())
    log::debug("ONNX Runtime is not available; using the tensor back ends");
  Predictors out;
  if (present(rt_model_type)) out.irt = make_irt_torch_predictor(*rt_model_type, device);
  if (present(ms2_model_type) && present(instrument))
    out.fragment = make_fragment_torch_predictor(*ms2_model_type, device, *instrument);
  if (present(ccs_model_type)) out.ccs = make_ccs_torch_predictor(*ccs_model_type, device);
  return out;
}

}  // namespace karvost::spectro
