#pragma once
// The constructors through which `create_predictors` reaches the back ends.
//
// Each one builds its back end through that back end's `from_ckpt` with the
// default checkpoint of the model name (DEFAULT_CKPTS, under
// checkpoint_folder()), so the factory itself never names a checkpoint path
// and needs no tensor-library header.
//
// They are implemented beside their back ends:
// - make_fragment_torch_predictor: FragmentTorchPredictor::from_ckpt
//   (src/spectro/fragments/fragment_torch_predictor.cpp);
// - make_irt_torch_predictor: iRTTorchPredictor::from_ckpt
//   (src/spectro/irt/irt_torch_predictor.cpp);
// - make_ccs_torch_predictor: CCSTorchPredictor::from_ckpt
//   (src/spectro/ccs/ccs_torch_predictor.cpp);
// - make_*_onnx_predictor: the ONNX Runtime back ends' from_ckpt with one
//   inter-op thread (src/spectro/onnx/onnx_predictors.cpp).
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

std::unique_ptr<FragmentPredictor> make_fragment_onnx_predictor(const std::string& model_name,
                                                                const std::string& device,
                                                                const std::string& instrument);
std::unique_ptr<iRTPredictor> make_irt_onnx_predictor(const std::string& model_name, const std::string& device);
std::unique_ptr<CCSPredictor> make_ccs_onnx_predictor(const std::string& model_name, const std::string& device);

}  // namespace karvost::spectro
