/*
 * Loads the predictors a build has chosen and, for several threads, loads further copies and wraps
 * them in pools. make_predictors loads one model at a time and passes failures through
 * rethrow_with_context, which names the model and setting but keeps the kind of error.
 * make_predictor_pools calls it once per thread and merges the results. A model that was not
 * chosen stays a null pointer throughout.
 */
#include "spectral_library/predictor_setup.h"

#include <fmt/format.h>

#include "foundation/errors.h"
#include "spectral_library/library_prediction.h"

namespace karvost::spectral_library {

namespace {

// An empty string counts as no choice, just like a missing value.
bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

// Rethrows the exception being handled as the same kind with `context` in
// front of its message.
[[noreturn]] void rethrow_with_context(const std::string& context) {
  // Must be called from inside a catch block, since a bare throw without a current exception ends
  // the program. The first matching clause wins, so a derived kind has to stand before its base;
  // other standard exceptions become RuntimeError, and anything else passes on unchanged.
  try {
    throw;
  } catch (const FileNotFoundError& e) {
    throw FileNotFoundError(context + e.what());
  } catch (const PermissionError& e) {
    throw PermissionError(context + e.what());
  } catch (const OSError& e) {
    throw OSError(context + e.what());
  } catch (const KeyError& e) {
    throw KeyError(context + e.what());
  } catch (const TypeError& e) {
    throw TypeError(context + e.what());
  } catch (const ValueError& e) {
    throw ValueError(context + e.what());
  } catch (const std::exception& e) {
    throw RuntimeError(context + e.what());
  }
}

}  // namespace

spectro::Predictors make_predictors(const ModelChoice& c) {
  spectro::Predictors out;
  // One model per call, so that a failure names the setting that chose it.
  if (present(c.rt_model_type)) {
    try {
      out.irt = std::move(spectro::create_predictors(c.device, c.rt_model_type, std::nullopt, std::nullopt).irt);
    } catch (...) {
      rethrow_with_context(
          fmt::format("Cannot load the iRT model '{}' chosen by {}: ", *c.rt_model_type, c.rt_setting));
    }
  }
  // The fragment model needs both settings. With only one of them the fragment predictor stays
  // null and no error is raised.
  if (present(c.ms2_model_type) && present(c.instrument)) {
    try {
      out.fragment =
          std::move(spectro::create_predictors(c.device, std::nullopt, c.ms2_model_type, c.instrument).fragment);
    } catch (...) {
      rethrow_with_context(fmt::format("Cannot load the fragment model '{}' chosen by {} for the instrument '{}' "
                                       "({}): ",
                                       *c.ms2_model_type, c.ms2_setting, *c.instrument, c.instrument_setting));
    }
  }
  if (present(c.ccs_model_type)) {
    try {
      out.ccs = std::move(
          spectro::create_predictors(c.device, std::nullopt, std::nullopt, std::nullopt, c.ccs_model_type).ccs);
    } catch (...) {
      rethrow_with_context(
          fmt::format("Cannot load the CCS model '{}' chosen by {}: ", *c.ccs_model_type, c.ccs_setting));
    }
  }
  return out;
}

spectro::Predictors make_predictor_pools(const ModelChoice& choice, int threads) {
  // This first set supplies member 0 of each pool, which is why the loop below starts at 1: 4
  // threads make 3 extra sets.
  auto predictors = make_predictors(choice);
  if (threads <= 1 || (!predictors.fragment && !predictors.irt)) return predictors;
  std::vector<std::unique_ptr<spectro::FragmentPredictor>> fragment_members;
  std::vector<std::unique_ptr<spectro::iRTPredictor>> irt_members;
  if (predictors.fragment) fragment_members.push_back(std::move(predictors.fragment));
  if (predictors.irt) irt_members.push_back(std::move(predictors.irt));
  ModelChoice more = choice;
  // The extra sets leave out the CCS model, so it is loaded once and `predictors` keeps that
  // single instance.
  more.ccs_model_type.reset();
  for (int i = 1; i < threads; ++i) {
    auto extra = make_predictors(more);
    if (extra.fragment) fragment_members.push_back(std::move(extra.fragment));
    if (extra.irt) irt_members.push_back(std::move(extra.irt));
  }
  // Moving the first member out left this pointer null, so the pool takes its place. A kind that
  // was not chosen has no members and stays null, which keeps callers' null tests valid.
  if (!fragment_members.empty())
    predictors.fragment = std::make_unique<FragmentPredictorPool>(std::move(fragment_members));
  if (!irt_members.empty()) predictors.irt = std::make_unique<IrtPredictorPool>(std::move(irt_members));
  return predictors;
}

}  // namespace karvost::spectral_library
