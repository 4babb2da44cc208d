// Sort and join of 10 million rows, on one thread and on eight.
#include <benchmark/benchmark.h>

#include <tbb/task_arena.h>

#include "foundation/random.h"
#include "foundation/table.h"

namespace karvost::foundation {
namespace {

// Times sorts and an inner join on in-memory tables. Two static fixtures, built on first use from
// fixed seeds, feed three benchmarks: both sorts read one table, the join reads a pair. Each
// benchmark fetches its fixture before its loop, which keeps data generation out of the measured
// time, then repeats the operation inside a TBB arena sized by the benchmark's argument.
constexpr std::size_t kRows = 10'000'000;

const Table& sort_input() {
  static const Table t = [] {
    Rng rng(1);
    std::vector<std::int64_t> key(kRows);
    std::vector<std::int32_t> group(kRows);
    std::vector<double> score(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      // About ten rows share a key on average (10,000,000 rows over 1,000,000 values), so the
      // one-key sort has many ties to handle.
      key[i] = static_cast<std::int64_t>(rng.below(1'000'000));
      group[i] = static_cast<std::int32_t>(rng.below(64));
      score[i] = rng.uniform();
    }
    Table out;
    out.add_column("key", std::move(key));
    out.add_column("group", std::move(group));
    out.add_column("score", std::move(score));
    return out;
  }();
  return t;
}

// Left: 10M rows with keys drawn from [0, 5M); right: 5M rows, each key once.
const std::pair<Table, Table>& join_input() {
  static const std::pair<Table, Table> t = [] {
    Rng rng(2);
    const std::size_t right_rows = kRows / 2;
    std::vector<std::int64_t> lkey(kRows);
    std::vector<double> lval(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
      lkey[i] = static_cast<std::int64_t>(rng.below(right_rows));
      lval[i] = rng.uniform();
    }
    // A permutation holds each key once, so every left row finds exactly one partner: the join
    // yields 10,000,000 rows and uses a right row twice on average.
    std::vector<std::int64_t> rkey = rng.permutation(right_rows);
    std::vector<float> rval(right_rows);
    for (auto& v : rval) v = static_cast<float>(rng.uniform());
    Table left, right;
    left.add_column("precursor_idx", std::move(lkey));
    left.add_column("score", std::move(lval));
    right.add_column("precursor_idx", std::move(rkey));
    right.add_column("mz", std::move(rval));
    return std::pair<Table, Table>(std::move(left), std::move(right));
  }();
  return t;
}

void BM_SortOneKey(benchmark::State& state) {
  const Table& t = sort_input();
  // The arena caps the threads that can work on TBB tasks started inside execute; the same call
  // made outside it would ignore the argument.
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    arena.execute([&] { benchmark::DoNotOptimize(t.sort_indices({{"key", true}})); });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void BM_SortTwoKeysAndTake(benchmark::State& state) {
  const Table& t = sort_input();
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    arena.execute([&] { benchmark::DoNotOptimize(t.sort({{"group", true}, {"score", false}})); });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void BM_InnerJoin(benchmark::State& state) {
  const auto& [left, right] = join_input();
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    arena.execute([&] { benchmark::DoNotOptimize(join(left, right, {"precursor_idx"})); });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

// Wall time is used because work done on TBB worker threads would not show in the calling thread's
// CPU time.
BENCHMARK(BM_SortOneKey)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SortTwoKeysAndTake)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_InnerJoin)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace karvost::foundation
