#pragma once
// Predictions for many library rows at once: iRT and fragment lists of a
// table's sequences, batched, and spread over several predictors of one
// model when the build made a pool of them (one per thread).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "foundation/errors.h"
#include "foundation/table.h"
#include "spectro/predictors.h"

namespace karvost::spectral_library {

// Predicted fragments of many precursors as the three list columns of a
// precursor table, fragments outside `mz_range` (bounds included) dropped.
// The predictor is called on `batch_size` precursors at a time, visited in
// order of residue count (stable), so that each call holds sequences of one
// or few lengths and pads little; a precursor's prediction does not depend
// on its batch, so the lists are those of the input order.
struct FragmentLists {
  foundation::ListData<std::int32_t> ids;
  foundation::ListData<double> mzs;
  foundation::ListData<double> ints;
};
FragmentLists predict_fragment_lists(const spectro::FragmentPredictor& predictor,
                                     std::span<const std::string> sequences, std::span<const std::int64_t> charges,
                                     std::span<const std::int32_t> n_aas, int batch_size, double nce,
                                     const std::optional<std::pair<double, double>>& mz_range);
// Several predictors of one model, each serving one thread at a time.
// ValueError when there is none or a member is null.
template <typename P>
class PredictorMembers {
 public:
  explicit PredictorMembers(std::vector<std::unique_ptr<P>> members) : members_(std::move(members)) {
    if (members_.empty() || std::any_of(members_.begin(), members_.end(), [](const auto& m) { return !m; }))
      throw ValueError("A predictor pool needs at least one predictor and no empty member");
  }
  const P& first() const noexcept { return *members_.front(); }
  std::vector<const P*> members() const {
    std::vector<const P*> out;
    for (const auto& m : members_) out.push_back(m.get());
    return out;
  }

 private:
  std::vector<std::unique_ptr<P>> members_;
};

// Several fragment predictors used as one: predict_fragment_lists spreads
// its calls over the members (one thread each), while a direct predict()
// runs on the first member. Made by the batch build, one member per thread.
class FragmentPredictorPool : public spectro::FragmentPredictor,
                              public PredictorMembers<spectro::FragmentPredictor> {
 public:
  using PredictorMembers::PredictorMembers;
  std::vector<spectro::SparseFragments> predict(std::span<const std::string> modified_sequences,
                                                std::span<const std::int64_t> precursor_charges,
                                                const spectro::CollisionEnergies& collision_energies) const override {
    return first().predict(modified_sequences, precursor_charges, collision_energies);
  }
};

// The same for the iRT network: predict_irt spreads its calls over the
// members, a direct predict() runs on the first.
class IrtPredictorPool : public spectro::iRTPredictor, public PredictorMembers<spectro::iRTPredictor> {
 public:
  using PredictorMembers::PredictorMembers;
  std::vector<float> predict(std::span<const std::string> modified_sequences) const override {
    return first().predict(modified_sequences);
  }
};

// Predicted iRT of every sequence, `batch_size` sequences per call; with an
// IrtPredictorPool the calls run on the current task arena's threads.
std::vector<double> predict_irt(const spectro::iRTPredictor& predictor, std::span<const std::string> sequences,
                                int batch_size);

// The same with several predictors of one model: the calls are spread over
// the current task arena's threads, each predictor serving one call at a
// time and each call single-threaded inside the network. The lists equal
// those of one predictor.
FragmentLists predict_fragment_lists(std::span<const spectro::FragmentPredictor* const> predictors,
                                     std::span<const std::string> sequences, std::span<const std::int64_t> charges,
                                     std::span<const std::int32_t> n_aas, int batch_size, double nce,
                                     const std::optional<std::pair<double, double>>& mz_range);

}  // namespace karvost::spectral_library
