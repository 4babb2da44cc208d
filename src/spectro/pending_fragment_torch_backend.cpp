// Placeholder until the tensor fragment back end exists: the file that defines
// the real make_fragment_torch_predictor deletes this one (see
// spectro/predictor_factory.h).
#include <fmt/format.h>

#include "foundation/errors.h"
#include "spectro/predictor_factory.h"

namespace karvost::spectro {

std::unique_ptr<FragmentPredictor> make_fragment_torch_predictor(const std::string& model_name, const std::string&,
                                                                 const std::string&) {
  throw NotImplementedError(
      fmt::format("The tensor fragment predictor is not available in this build (model '{}')", model_name));
}

}  // namespace karvost::spectro
