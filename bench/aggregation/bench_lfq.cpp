// Label-free quantification at study scale.
//
// BM_LfqRunGrowth: the group quantities (run normalisation, per-group profile
// alignment, medians) of 1,000 protein groups of 10 precursors over 10, 100
// and 1,000 runs, on one thread so that the growth is the algorithm's. The
// time per run and group must not rise with the runs.
//
// BM_LfqStudy: the quantification share of an analysis of 100 runs x 50,000
// precursors x 12 fragments on eight threads: the fragment matrices of all
// runs, the quality filter, the precursor matrix and, from it, the
// protein-group matrix of 5,000 groups (and the same at 5,000 precursors).
// Peak memory is the process's (run this benchmark alone for a clean figure).
//
// BM_LfqGroupsOfPrecursors: the protein-group quantities of 50,000
// precursors (5,000 groups) over 100 and 1,000 runs on eight threads.
//
// The precursor quantities from fragments (BM_LfqStudy) hold two dense
// tables of every (precursor, fragment) ion by run, 8 bytes a cell: at
// 50,000 precursors x 12 fragments that is 9.6 GB at 1,000 runs, beyond a
// 24-GB machine shared with other work, so that size is not registered.
//
// BM_RunNormaliser: the run normalisation of the study's precursor table
// (600,000 ion rows x 100 runs) alone, on eight threads.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "aggregation/lfq.h"
#include "foundation/random.h"
#include "foundation/table.h"

namespace karvost::aggregation {
namespace {

using foundation::Rng;
using foundation::Table;

double peak_rss_gib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / (1024.0 * 1024.0);  // KiB -> GiB
}

// `groups` groups x 10 precursors, one column per run; 20 % of the cells
// missing (0), abundances spread over three orders of magnitude and a
// run-wide factor per run.
Table group_table(std::size_t runs, std::size_t groups = 1000) {
  constexpr std::size_t kPerGroup = 10;
  const std::size_t rows = groups * kPerGroup;
  Rng rng(7);
  std::vector<std::string> pg(rows);
  std::vector<std::uint32_t> precursor(rows);
  std::vector<double> abundance(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    pg[i] = "P" + std::to_string(i / kPerGroup);
    precursor[i] = static_cast<std::uint32_t>(i);
    abundance[i] = std::exp2(rng.uniform(10.0, 20.0));
  }
  Table t;
  t.add_column("pg", std::move(pg));
  t.add_column("precursor_index", std::move(precursor));
  for (std::size_t r = 0; r < runs; ++r) {
    const double factor = std::exp2(rng.normal(0.0, 0.5));
    std::vector<double> v(rows);
    for (std::size_t i = 0; i < rows; ++i)
      v[i] = rng.uniform() < 0.2 ? 0.0 : abundance[i] * factor * std::exp2(rng.normal(0.0, 0.2));
    t.add_column("run_" + std::to_string(r), std::move(v));
  }
  return t;
}

void BM_LfqRunGrowth(benchmark::State& state) {
  const auto runs = static_cast<std::size_t>(state.range(0));
  const Table table = group_table(runs);
  tbb::task_arena arena(1);
  std::size_t groups = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const Table m = arena.execute([&] { return lfq(table, 50, 3, true, "pg", "precursor_index"); });
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    groups = m.num_rows();
    benchmark::DoNotOptimize(groups);
  }
  state.SetComplexityN(static_cast<std::int64_t>(runs));
  state.counters["groups"] = static_cast<double>(groups);
  // Microseconds per group and run (of the last iteration): flat or falling
  // with the runs means at most linear growth.
  state.counters["us_per_group_run"] = seconds * 1e6 / static_cast<double>(std::max<std::size_t>(1, groups * runs));
}
BENCHMARK(BM_LfqRunGrowth)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Complexity();

// The protein-group quantities of a study's 50,000 precursors (5,000
// groups x 10) over 100 and 1,000 runs, on eight threads as an analysis
// runs them; peak memory is the process's, the input table included (run
// each size alone for a clean figure).
void BM_LfqGroupsOfPrecursors(benchmark::State& state) {
  const auto runs = static_cast<std::size_t>(state.range(0));
  const auto groups = static_cast<std::size_t>(state.range(1));
  const Table table = group_table(runs, groups);
  const double input_gib = peak_rss_gib();
  tbb::task_arena arena(8);
  std::size_t rows = 0;
  for (auto _ : state) {
    const Table m = arena.execute([&] { return lfq(table, 50, 3, true, "pg", "precursor_index"); });
    rows = m.num_rows();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["precursors"] = static_cast<double>(table.num_rows());
  state.counters["groups"] = static_cast<double>(rows);
  state.counters["input_GiB"] = input_gib;
  state.counters["peak_GiB"] = peak_rss_gib();
}
BENCHMARK(BM_LfqGroupsOfPrecursors)
    ->Args({100, 5000})
    ->Args({1000, 5000})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// One run's fragment table: 50,000 precursors x 12 fragments, each
// precursor seen in the run with probability 0.9 and each of its fragments
// with 0.95; intensities from a precursor abundance, a fragment ratio and a
// run factor with noise; correlations uniform in [0.3, 1).
Table study_run(std::size_t run, std::size_t precursors, std::size_t fragments) {
  Rng rng(1000 + run);
  const double run_factor = std::exp2(Rng(77 + run).normal(0.0, 0.5));
  std::vector<std::uint32_t> p;
  std::vector<std::int32_t> f;
  std::vector<float> in, co;
  p.reserve(precursors * fragments);
  f.reserve(precursors * fragments);
  in.reserve(precursors * fragments);
  co.reserve(precursors * fragments);
  for (std::size_t i = 0; i < precursors; ++i) {
    if (rng.uniform() >= 0.9) continue;
    const double abundance = std::exp2(10.0 + 10.0 * static_cast<double>((i * 2654435761u) % 1000) / 1000.0);
    for (std::size_t k = 0; k < fragments; ++k) {
      if (rng.uniform() >= 0.95) continue;
      const double ratio = std::exp2(-static_cast<double>((i + 3 * k) % 7) / 2.0);
      p.push_back(static_cast<std::uint32_t>(i));
      f.push_back(static_cast<std::int32_t>((1 << 14) | ((k + 1) << 8) | (1 << 4)));
      in.push_back(static_cast<float>(abundance * ratio * run_factor * std::exp2(rng.normal(0.0, 0.15))));
      co.push_back(static_cast<float>(rng.uniform(0.3, 1.0)));
    }
  }
  Table t;
  t.add_column("precursor_index", std::move(p));
  t.add_column("fragment_id", std::move(f));
  t.add_column("intensity", std::move(in));
  t.add_column("correlation", std::move(co));
  return t;
}

void BM_LfqStudy(benchmark::State& state) {
  const auto runs = static_cast<std::size_t>(state.range(0));
  const auto kPrecursors = static_cast<std::size_t>(state.range(1));
  const std::size_t kGroups = kPrecursors / 10;
  constexpr std::size_t kFragments = 12;
  tbb::task_arena arena(8);
  std::vector<Table> fragment_tables(runs);
  std::vector<std::string> names(runs);
  arena.execute([&] {
    tbb::parallel_for(std::size_t{0}, runs, [&](std::size_t r) {
      fragment_tables[r] = study_run(r, kPrecursors, kFragments);
      names[r] = "run_" + std::to_string(r);
    });
  });
  Table precursors;
  {
    std::vector<std::uint32_t> p(kPrecursors);
    std::vector<std::string> pg(kPrecursors), seq(kPrecursors);
    for (std::size_t i = 0; i < kPrecursors; ++i) {
      p[i] = static_cast<std::uint32_t>(i);
      pg[i] = "P" + std::to_string(i % kGroups);
      seq[i] = "PEPTIDE" + std::to_string(i / 2);
    }
    precursors.add_column("precursor_index", std::move(p));
    precursors.add_column("pg", std::move(pg));
    precursors.add_column("modified_sequence", std::move(seq));
  }
  const double input_gib = peak_rss_gib();

  double t_accumulate = 0, t_filter = 0, t_precursor = 0, t_pg = 0;
  std::size_t precursor_rows = 0, pg_rows = 0;
  for (auto _ : state) {
    arena.execute([&] {
      using clock = std::chrono::steady_clock;
      const auto t0 = clock::now();
      FragmentMatrices m = accumulate_frag_df(precursors, names, fragment_tables);
      const auto t1 = clock::now();
      FragmentMatrices kept = filter_frag_df(m.intensity, m.correlation, 0.9, 12, "precursor_index");
      m = FragmentMatrices{};
      const auto t2 = clock::now();
      Table matrix = lfq(kept.intensity, 50, 3, true, "precursor_index", "fragment_id");
      kept = FragmentMatrices{};
      const auto t3 = clock::now();
      precursor_rows = matrix.num_rows();
      // The protein-group matrix from the precursor quantities.
      matrix.rename_column("pg", "precursor_index");
      std::vector<std::string> pg(matrix.num_rows());
      const auto key = matrix.values<std::uint32_t>("precursor_index");
      for (std::size_t i = 0; i < pg.size(); ++i) pg[i] = "P" + std::to_string(key[i] % kGroups);
      matrix.add_column("pg", std::move(pg));
      const Table groups = lfq(matrix, 50, 3, true, "pg", "precursor_index");
      const auto t4 = clock::now();
      pg_rows = groups.num_rows();
      auto sec = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
      t_accumulate = sec(t0, t1);
      t_filter = sec(t1, t2);
      t_precursor = sec(t2, t3);
      t_pg = sec(t3, t4);
    });
  }
  state.counters["input_GiB"] = input_gib;
  state.counters["peak_GiB"] = peak_rss_gib();
  state.counters["accumulate_s"] = t_accumulate;
  state.counters["filter_s"] = t_filter;
  state.counters["precursor_lfq_s"] = t_precursor;
  state.counters["pg_lfq_s"] = t_pg;
  state.counters["precursor_rows"] = static_cast<double>(precursor_rows);
  state.counters["pg_rows"] = static_cast<double>(pg_rows);
}
BENCHMARK(BM_LfqStudy)->Args({100, 50'000})->Args({100, 5'000})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace karvost::aggregation

namespace karvost::aggregation {
namespace {

// The run normaliser alone: 600,000 ion rows x 100 runs (log2 values, 15 %
// missing), on eight threads.
void BM_RunNormaliser(benchmark::State& state) {
  const std::size_t ions = static_cast<std::size_t>(state.range(0)), runs = 100;
  RowMatrix m(ions, runs);
  Rng rng(3);
  for (std::size_t i = 0; i < ions; ++i) {
    const double base = rng.uniform(10.0, 20.0);
    for (std::size_t r = 0; r < runs; ++r)
      m(i, r) = rng.uniform() < 0.15 ? kNaN : base + 0.01 * static_cast<double>(r) + 0.1 * rng.normal();
  }
  tbb::task_arena arena(8);
  for (auto _ : state) {
    RowMatrix copy = m;
    RowMatrix out = arena.execute([&] { return SelectiveProteinNormalizer(std::move(copy), 50).take_df(); });
    benchmark::DoNotOptimize(out.values.data());
  }
}
BENCHMARK(BM_RunNormaliser)->Arg(600'000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace karvost::aggregation
