#pragma once
// The constructors through which `create_predictors` reaches the back ends.
//
// Each one builds its back end through that back end's `from_ckpt` with the
// default checkpoint of the model name (DEFAULT_CKPTS, under
// checkpoint_folder()), so the factory itself never names a checkpoint path
// and needs no tensor-library header.
//
// Who implements them:
// - make_fragment_torch_predictor: the tensor fragment back end
//   (FragmentTorchPredictor::from_ckpt, src/spectro/fragments/);
// - make_irt_torch_predictor: the tensor iRT back end
//   (iRTTorchPredictor::from_ckpt, src/spectro/irt/);
// - make_ccs_torch_predictor: the tensor CCS back end
//   (CCSTorchPredictor::from_ckpt, src/spectro/ccs/).
// Until a back end exists, src/spectro/pending_<kind>_torch_backend.cpp holds
// a definition that throws NotImplementedError "The tensor <kind> predictor
// is not available in this build". The file that defines the real
// constructor deletes that placeholder in the same commit.
#include <memory>
#include <string>

#include "spectro/predictors.h"

namespace karvost::spectro {

// `instrument`: an instrument class or any key of INSTRUMENT_MAP.
std::unique_ptr<FragmentPredictor> make_fragment_torch_predictor(const std::string& model_name,
                                                                 const std::string& device,
                                                                 const std::string& instrument);
std::unique_ptr<iRTPredictor> make_irt_torch_predictor(const std::string& model_name, const std::string& device);
std::unique_ptr<CCSPredictor> make_ccs_torch_predictor(const std::string& model_name, const std::string& device);

}  // namespace karvost::spectro
