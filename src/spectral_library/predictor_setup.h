#pragma once
// Making the predictors of a library build, with errors that say which
// setting chose the model that could not be loaded.
#include <optional>
#include <string>

#include "spectro/predictors.h"

namespace karvost::spectral_library {

// The models of a build and the names of the settings that chose them (the
// names appear in error messages: "library.ms2_model_type" in a batch
// build, the argument names in a direct build).
struct ModelChoice {
  std::string device = "cpu";
  std::optional<std::string> rt_model_type;
  std::optional<std::string> ms2_model_type;
  std::optional<std::string> instrument;
  std::optional<std::string> ccs_model_type;
  std::string rt_setting = "rt_model_type";
  std::string ms2_setting = "ms2_model_type";
  std::string instrument_setting = "instrument";
  std::string ccs_setting = "ccs_model_type";
};

// Builds each chosen predictor from its shipped checkpoint through
// spectro::create_predictors. A model that cannot be loaded (no checkpoint
// for the model type or the instrument class, weights that do not fit the
// configuration) fails with an error of the same kind whose message starts
// "Cannot load the {kind} model '{name}' chosen by {setting}" and goes on
// with the back end's own message, which names the file.
spectro::Predictors make_predictors(const ModelChoice& choice);

// The same, with `threads` fragment and iRT predictors pooled when threads
// is above 1 (FragmentPredictorPool, IrtPredictorPool): fragment prediction
// is the slowest step of a library build, and one predictor per thread, each
// serving single-threaded calls, predicts several times faster than one
// predictor on the network's own threads. The CCS predictor stays single.
spectro::Predictors make_predictor_pools(const ModelChoice& choice, int threads);

}  // namespace karvost::spectral_library
