#include "spectral_library/library_prediction.h"

#include <numeric>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/concurrent_queue.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "foundation/torch/threads.h"

namespace karvost::spectral_library {

namespace {

// Runs call(predictor, b) for every batch b in [0, n_batches): in order on
// the first predictor when there is one, else on the current arena's
// threads with each predictor serving one call at a time and every call
// single-threaded inside the network, so the arena's threads carry the
// load and the network's own threads never oversubscribe the machine.
// The calls are taken one at a time, in the order of `cost` from the
// largest (when given): the costly calls start first and the cheap ones
// fill the threads at the end, so no thread finishes long before the
// others. The order of the calls does not change what they compute.
template <typename P, typename F>
void run_on_predictors(std::span<const P* const> predictors, std::size_t n_batches, F&& call,
                       std::span<const std::size_t> cost = {}) {
  if (predictors.size() == 1 || n_batches <= 1) {
    for (std::size_t b = 0; b < n_batches; ++b) call(*predictors[0], b);
    return;
  }
  std::vector<std::size_t> order(n_batches);
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (cost.size() == n_batches)
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cost[a] > cost[b]; });
  tbb::concurrent_bounded_queue<const P*> free;
  for (const auto* p : predictors) free.push(p);
  auto threads = foundation::set_torch_n_threads(1);
  tbb::task_arena arena(static_cast<int>(
      std::min<std::size_t>(predictors.size(), static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()))));
  arena.execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, n_batches, 1),
        [&](const tbb::blocked_range<std::size_t>& r) {
          for (std::size_t i = r.begin(); i != r.end(); ++i) {
            const P* p = nullptr;
            free.pop(p);
            try {
              call(*p, order[i]);
            } catch (...) {
              free.push(p);
              throw;
            }
            free.push(p);
          }
        },
        tbb::simple_partitioner());
  });
}

// The members of a pool, or the predictor itself.
template <typename Pool, typename P>
std::vector<const P*> members_of(const P& predictor) {
  if (const auto* pool = dynamic_cast<const Pool*>(&predictor)) return pool->members();
  return {&predictor};
}

}  // namespace

FragmentLists predict_fragment_lists(const spectro::FragmentPredictor& predictor,
                                     std::span<const std::string> sequences, std::span<const std::int64_t> charges,
                                     std::span<const std::int32_t> n_aas, int batch_size, double nce,
                                     const std::optional<std::pair<double, double>>& mz_range) {
  const auto members = members_of<FragmentPredictorPool>(predictor);
  return predict_fragment_lists(std::span<const spectro::FragmentPredictor* const>(members), sequences, charges,
                                n_aas, batch_size, nce, mz_range);
}

std::vector<double> predict_irt(const spectro::iRTPredictor& predictor, std::span<const std::string> sequences,
                                int batch_size) {
  const auto members = members_of<IrtPredictorPool>(predictor);
  const std::size_t n = sequences.size();
  const std::size_t step = static_cast<std::size_t>(std::max(1, batch_size));
  std::vector<double> irt(n);
  run_on_predictors(std::span<const spectro::iRTPredictor* const>(members), (n + step - 1) / step,
                    [&](const spectro::iRTPredictor& p, std::size_t b) {
                      const std::size_t lo = b * step, hi = std::min(n, lo + step);
                      const auto values = p.predict(sequences.subspan(lo, hi - lo));
                      if (values.size() != hi - lo)
                        throw RuntimeError(fmt::format("The iRT predictor returned {} values for {} sequences",
                                                       values.size(), hi - lo));
                      std::copy(values.begin(), values.end(), irt.begin() + static_cast<std::ptrdiff_t>(lo));
                    });
  return irt;
}

FragmentLists predict_fragment_lists(std::span<const spectro::FragmentPredictor* const> predictors,
                                     std::span<const std::string> sequences, std::span<const std::int64_t> charges,
                                     std::span<const std::int32_t> n_aas, int batch_size, double nce,
                                     const std::optional<std::pair<double, double>>& mz_range) {
  if (predictors.empty()) throw ValueError("Fragment prediction needs at least one predictor");
  const std::size_t n = sequences.size();
  std::vector<std::int64_t> order(n);
  std::iota(order.begin(), order.end(), std::int64_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::int64_t a, std::int64_t b) { return n_aas[static_cast<std::size_t>(a)] < n_aas[static_cast<std::size_t>(b)]; });
  std::vector<spectro::SparseFragments> predicted(n);
  const std::size_t step = static_cast<std::size_t>(std::max(1, batch_size));
  const std::size_t n_batches = (n + step - 1) / step;

  auto predict_batch = [&](const spectro::FragmentPredictor& p, std::size_t b) {
    const std::size_t lo = b * step, hi = std::min(n, lo + step);
    std::vector<std::string> batch_seqs;
    std::vector<std::int64_t> batch_charges;
    batch_seqs.reserve(hi - lo);
    batch_charges.reserve(hi - lo);
    for (std::size_t k = lo; k < hi; ++k) {
      const auto row = static_cast<std::size_t>(order[k]);
      batch_seqs.push_back(sequences[row]);
      batch_charges.push_back(charges[row]);
    }
    auto out = p.predict(batch_seqs, batch_charges, spectro::CollisionEnergies(nce));
    if (out.size() != hi - lo)
      throw RuntimeError(fmt::format("The fragment predictor returned {} results for {} precursors", out.size(),
                                     hi - lo));
    for (std::size_t k = lo; k < hi; ++k) predicted[static_cast<std::size_t>(order[k])] = std::move(out[k - lo]);
  };

  // A call costs about its residue count: the longest batches go first.
  std::vector<std::size_t> cost(n_batches, 0);
  for (std::size_t k = 0; k < n; ++k) cost[k / step] += static_cast<std::size_t>(std::max(0, n_aas[static_cast<std::size_t>(order[k])]));
  run_on_predictors(predictors, n_batches, predict_batch, std::span<const std::size_t>(cost));

  FragmentLists lists;
  for (const auto& f : predicted) {
    for (std::size_t j = 0; j < f.size(); ++j) {
      if (mz_range && !(f.mzs[j] >= mz_range->first && f.mzs[j] <= mz_range->second)) continue;
      lists.ids.values.push_back(static_cast<std::int32_t>(f.fragment_ids[j]));
      lists.mzs.values.push_back(f.mzs[j]);
      lists.ints.values.push_back(static_cast<double>(f.intensities[j]));
    }
    const auto end = static_cast<std::int64_t>(lists.ids.values.size());
    lists.ids.offsets.push_back(end);
    lists.mzs.offsets.push_back(end);
    lists.ints.offsets.push_back(end);
  }
  return lists;
}

}  // namespace karvost::spectral_library
