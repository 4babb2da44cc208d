// The whole report step of one analysis: `build` over R runs x P precursors
// x 12 fragments on eight threads (protein inference and protein FDR, the
// statistics, the precursor and protein-group matrices, precursor
// normalisation, the fragment and precursor reports), and the writing of the
// report files.
//
// The inputs look like a search's: every precursor table has the 58 feature
// columns and the other columns of the search (about 90 in all), 1 % decoys,
// ten precursors per protein with every seventh precursor shared by two
// proteins; every precursor has 12 fragments per run.
//
// BM_BuildReportsFromFiles does the same from per-run parquet files, as the
// aggregation task does: the tables are read when a step needs them and the
// fragment report is written run by run.
//
// Arguments: runs, precursors per run. The study sizes (100 runs x 50,000
// precursors in memory; 50 and 100 runs from files) are registered only with
// KARVOST_BENCH_FULL=1 (the in-memory inputs alone take several GB); the
// smaller sizes show the growth in runs. Peak memory is the process's
// high-water mark, inputs included: run each size on its own
// (--benchmark_filter) to read it.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "aggregation/report.h"
#include "aggregation/write_results.h"
#include "foundation/random.h"
#include "foundation/table.h"
#include "foundation/utils.h"
#include "peptide_search/features.h"
#include "support/temp_dir.h"

namespace karvost::aggregation {
namespace {

using foundation::Rng;
using foundation::Table;

// CPU seconds (user + system, all threads) of the process so far: less
// sensitive than wall time to other work on a shared machine.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec); };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// With KARVOST_BENCH_REPORTS_TO=<folder>, the report files a benchmark
// wrote are copied there (to compare the bytes of two builds).
void keep_reports(const std::filesystem::path& folder, const std::string& label) {
  const char* to = std::getenv("KARVOST_BENCH_REPORTS_TO");
  if (!to || !*to) return;
  const std::filesystem::path target = std::filesystem::path(to) / label;
  std::filesystem::create_directories(target);
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".csv")
      std::filesystem::copy_file(entry.path(), target / entry.path().filename(),
                                 std::filesystem::copy_options::overwrite_existing);
}

double peak_rss_gib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / (1024.0 * 1024.0);
}

constexpr std::size_t kFragments = 12;

Table precursor_run(std::size_t run, std::size_t precursors) {
  Rng rng(500 + run);
  const std::size_t n = precursors;
  Table t;
  auto floats = [&](double lo, double hi) {
    std::vector<float> v(n);
    for (auto& x : v) x = static_cast<float>(rng.uniform(lo, hi));
    return v;
  };
  for (const auto& name : peptide_search::FEATURE_COLUMNS) t.add_column(name, floats(0.0, 1.0));
  for (const auto& name : peptide_search::ADDITIONAL_FEATURES) t.add_column(name, floats(0.0, 1.0));
  std::vector<std::uint32_t> index(n);
  std::vector<float> decoy(n), proba(n), rt(n), mz(n);
  std::vector<std::string> seq(n), proteins(n);
  for (std::size_t i = 0; i < n; ++i) {
    index[i] = static_cast<std::uint32_t>(i);
    const bool is_decoy = i % 100 == 99;
    decoy[i] = is_decoy ? 1.0f : 0.0f;
    proba[i] = static_cast<float>(is_decoy ? rng.uniform(0.3, 1.0) : rng.uniform(0.0, 0.3));
    rt[i] = static_cast<float>(60.0 + 3600.0 * static_cast<double>(i) / static_cast<double>(n));
    mz[i] = static_cast<float>(400.0 + static_cast<double>(i % 800));
    seq[i] = "PEPTIDE" + std::to_string(i) + "K";
    const std::size_t protein = i / 10;
    proteins[i] = (is_decoy ? "rev_P" : "P") + std::to_string(protein);
    if (i % 7 == 0) proteins[i] += ";P" + std::to_string(protein + 1);
  }
  t.add_column("precursor_index", std::move(index));
  t.add_column("rank", std::vector<std::int32_t>(n, 0));
  t.add_column("score", floats(0.0, 10.0));
  for (const char* name : {"scan_center", "scan_start", "scan_stop", "frame_center", "frame_start", "frame_stop"})
    t.add_column(name, std::vector<std::uint32_t>(n, 7));
  t.add_column("elution_group_index", std::vector<std::int64_t>(n, 0));
  t.add_column("decoy", std::move(decoy));
  t.add_column("modified_sequence", std::move(seq));
  t.add_column("charge", std::vector<std::int32_t>(n, 2));
  t.add_column("irt", floats(0.0, 100.0));
  t.add_column("n_aas", std::vector<std::int32_t>(n, 10));
  t.add_column("n_mods", std::vector<std::int32_t>(n, 0));
  t.add_column("mz", mz);
  t.add_column("original_index", std::vector<std::int64_t>(n, 0));
  t.add_column("mobility", std::vector<float>(n, 0.0f));
  t.add_column("rt", rt);
  t.add_column("theoretical_rt", rt);
  t.add_column("theoretical_mobility", std::vector<float>(n, 0.0f));
  t.add_column("channel", std::vector<std::int32_t>(n, 0));
  t.add_column("theoretical_mz", std::move(mz));
  t.add_column("proteins", std::move(proteins));
  t.add_column("delta_rt", floats(-5.0, 5.0));
  for (const char* name : {"n_K", "n_R", "n_P"}) t.add_column(name, std::vector<std::int32_t>(n, 1));
  t.add_column("proba", std::move(proba));
  t.add_column("qval", floats(0.0, 0.01));
  t.add_column("valid", std::vector<bool>(n, true));
  return t;
}

Table fragment_run(std::size_t run, std::size_t precursors) {
  Rng rng(900 + run);
  const double run_factor = std::exp2(Rng(77 + run).normal(0.0, 0.3));
  const std::size_t n = precursors * kFragments;
  std::vector<std::uint32_t> index(n);
  std::vector<float> theo(n), obs(n), height(n), intensity(n), error(n), corr(n), decoy(n);
  std::vector<std::int32_t> ids(n);
  std::vector<std::int64_t> group(n, 0);
  for (std::size_t i = 0; i < precursors; ++i) {
    const double abundance = std::exp2(10.0 + 10.0 * static_cast<double>((i * 2654435761u) % 1000) / 1000.0);
    for (std::size_t k = 0; k < kFragments; ++k) {
      const std::size_t r = i * kFragments + k;
      index[r] = static_cast<std::uint32_t>(i);
      theo[r] = static_cast<float>(200.0 + 50.0 * static_cast<double>(k));
      obs[r] = theo[r] + 0.001f;
      const double ratio = std::exp2(-static_cast<double>((i + 3 * k) % 7) / 2.0);
      intensity[r] = static_cast<float>(abundance * ratio * run_factor * std::exp2(rng.normal(0.0, 0.15)));
      height[r] = intensity[r] / 3;
      error[r] = static_cast<float>(rng.normal(0.0, 2.0));
      corr[r] = static_cast<float>(rng.uniform(0.3, 1.0));
      // y and b ions 1..6 at charge 1.
      ids[r] = static_cast<std::int32_t>(((k % 2) << 14) | ((k / 2 + 1) << 8) | (1 << 4));
      decoy[r] = i % 100 == 99 ? 1.0f : 0.0f;
    }
  }
  Table t;
  t.add_column("precursor_index", std::move(index));
  t.add_column("theoretical_mz", theo);
  t.add_column("mz", std::move(theo));
  t.add_column("mz_observed", std::move(obs));
  t.add_column("height", std::move(height));
  t.add_column("intensity", std::move(intensity));
  t.add_column("mass_error", std::move(error));
  t.add_column("correlation", std::move(corr));
  t.add_column("fragment_id", std::move(ids));
  t.add_column("elution_group_index", std::move(group));
  t.add_column("decoy", std::move(decoy));
  return t;
}

void BM_BuildReports(benchmark::State& state) {
  const auto runs = static_cast<std::size_t>(state.range(0));
  const auto precursors = static_cast<std::size_t>(state.range(1));
  tbb::task_arena arena(8);
  std::vector<Table> precursor_tables(runs), fragment_tables(runs);
  std::vector<std::string> names(runs);
  std::vector<OptimizerParameters> optimizers(runs, {{"rt", 20.0}, {"ms1", 5.0}, {"ms2", 10.0}});
  arena.execute([&] {
    tbb::parallel_for(std::size_t{0}, runs, [&](std::size_t r) {
      precursor_tables[r] = precursor_run(r, precursors);
      fragment_tables[r] = fragment_run(r, precursors);
      names[r] = "run_" + std::to_string(r);
    });
  });
  foundation::DIAWorkflowSettings settings;
  settings.general.save_mbr_library = false;
  testing::TempDir dir;
  const double input_peak = peak_rss_gib();
  double build_seconds = 0, write_seconds = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    ReportTables r = arena.execute(
        [&] { return build(settings, dir.path(), precursor_tables, fragment_tables, names, optimizers); });
    const auto t1 = std::chrono::steady_clock::now();
    std::vector<NamedTable> named;
    for (const char* name : {"peptide.matrix", "precursor.matrix", "pg.matrix"}) {
      auto it = r.matrices.find(name);
      named.emplace_back(name, it == r.matrices.end() ? std::nullopt : std::optional<Table>(it->second));
    }
    named.emplace_back("precursors", rename_to_standard_columns(r.precursors));
    named.emplace_back("fragments", r.fragments);
    named.emplace_back("stats", r.stats);
    arena.execute([&] { write_results(dir.path(), named); });
    const auto t2 = std::chrono::steady_clock::now();
    build_seconds = std::chrono::duration<double>(t1 - t0).count();
    write_seconds = std::chrono::duration<double>(t2 - t1).count();
    rows = r.precursors.num_rows();
  }
  state.counters["build_s"] = build_seconds;
  state.counters["write_s"] = write_seconds;
  state.counters["report_rows"] = static_cast<double>(rows);
  state.counters["input_peak_GiB"] = input_peak;
  state.counters["peak_GiB"] = peak_rss_gib();
}
BENCHMARK(BM_BuildReports)
    ->Args({2, 50000})
    ->Args({5, 50000})
    ->Args({10, 50000})
    ->Args({20, 50000})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// The fragment report alone (the largest table): R runs x 50,000
// precursors x 12 fragments.
void BM_FragmentReport(benchmark::State& state) {
  const auto runs = static_cast<std::size_t>(state.range(0));
  tbb::task_arena arena(8);
  std::vector<Table> tables(runs);
  arena.execute([&] {
    tbb::parallel_for(std::size_t{0}, runs, [&](std::size_t r) {
      tables[r] = fragment_run(r, 50000);
      tables[r].add_column("run", std::vector<std::string>(tables[r].num_rows(), "run_" + std::to_string(r)));
    });
  });
  const double input_peak = peak_rss_gib();
  std::size_t rows = 0;
  for (auto _ : state) {
    const Table report = arena.execute([&] { return convert_to_standard_report(tables); });
    rows = report.num_rows();
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["input_peak_GiB"] = input_peak;
  state.counters["peak_GiB"] = peak_rss_gib();
}
BENCHMARK(BM_FragmentReport)->Arg(10)->Unit(benchmark::kSecond)->Iterations(1);

// The report step as the aggregation task runs it: every run's precursor
// and fragment tables are written to parquet files first (not timed), then
// build_from_sources reads them as its steps need them and the report files
// are written, the fragment report run by run. Peak memory is the
// process's high-water mark (the setup holds one run at a time).
void BM_BuildReportsFromFiles(benchmark::State& state) {
  const auto runs = static_cast<std::size_t>(state.range(0));
  const auto precursors = static_cast<std::size_t>(state.range(1));
  tbb::task_arena arena(8);
  testing::TempDir dir;
  std::vector<std::filesystem::path> precursor_files(runs), fragment_files(runs);
  std::vector<std::string> names(runs);
  std::vector<OptimizerParameters> optimizers(runs, {{"rt", 20.0}, {"ms1", 5.0}, {"ms2", 10.0}});
  arena.execute([&] {
    tbb::parallel_for(std::size_t{0}, runs, [&](std::size_t r) {
      names[r] = "run_" + std::to_string(r);
      precursor_files[r] = dir / (names[r] + "_precursors.parquet");
      fragment_files[r] = dir / (names[r] + "_fragments.parquet");
      foundation::write_parquet(precursor_run(r, precursors), precursor_files[r]);
      foundation::write_parquet(fragment_run(r, precursors), fragment_files[r]);
    });
  });
  auto source = [](const std::vector<std::filesystem::path>& files) {
    std::vector<std::vector<std::filesystem::path>> per_run;
    for (const auto& f : files) per_run.push_back({f});
    return parquet_source(std::move(per_run));
  };
  foundation::DIAWorkflowSettings settings;
  settings.general.save_mbr_library = false;
  const std::filesystem::path out = dir / "out";
  const double input_peak = peak_rss_gib();
  double build_seconds = 0, write_seconds = 0, tables_seconds = 0, fragment_bytes = 0;
  double build_cpu = 0, write_cpu = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_seconds();
    ReportTables r = arena.execute([&] {
      return build_from_sources(settings, out, source(precursor_files), source(fragment_files), names, optimizers);
    });
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = cpu_seconds();
    std::vector<NamedTable> named;
    for (const char* name : {"peptide.matrix", "precursor.matrix", "pg.matrix"}) {
      auto it = r.matrices.find(name);
      named.emplace_back(name, it == r.matrices.end() ? std::nullopt : std::optional<Table>(it->second));
    }
    named.emplace_back("precursors", rename_to_standard_columns(r.precursors));
    std::chrono::steady_clock::time_point t_tables;
    arena.execute([&] {
      write_results(out, named);
      t_tables = std::chrono::steady_clock::now();
      write_result_parts(out, "fragments", [&](const auto& emit) { r.fragment_stream->parts(emit); });
      write_results(out, {{"stats", r.stats}});
    });
    const auto t2 = std::chrono::steady_clock::now();
    build_cpu = c1 - c0;
    write_cpu = cpu_seconds() - c1;
    build_seconds = std::chrono::duration<double>(t1 - t0).count();
    write_seconds = std::chrono::duration<double>(t2 - t1).count();
    tables_seconds = std::chrono::duration<double>(t_tables - t1).count();
    fragment_bytes = static_cast<double>(std::filesystem::file_size(out / "fragments.csv"));
    rows = r.precursors.num_rows();
  }
  keep_reports(out, "from_files_" + std::to_string(runs) + "_" + std::to_string(precursors));
  state.counters["build_s"] = build_seconds;
  state.counters["write_s"] = write_seconds;
  // Of write_s: the matrices and the precursor report; the rest is the
  // fragment report (read again run by run) and the statistics.
  state.counters["write_tables_s"] = tables_seconds;
  state.counters["build_cpu_s"] = build_cpu;
  state.counters["write_cpu_s"] = write_cpu;
  state.counters["fragments_csv_GiB"] = fragment_bytes / (1024.0 * 1024.0 * 1024.0);
  state.counters["report_rows"] = static_cast<double>(rows);
  state.counters["input_peak_GiB"] = input_peak;
  state.counters["peak_GiB"] = peak_rss_gib();
}
BENCHMARK(BM_BuildReportsFromFiles)
    ->Args({3, 2000})
    ->Args({10, 50000})
    ->Args({20, 50000})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// The fragment report alone as the aggregation task writes it: R runs'
// fragment tables (50,000 precursors x 12 fragments) in parquet files
// (written first, not timed), each added to the stream, then the report
// file written run by run (the part of write_s of BM_BuildReportsFromFiles
// that grows with the runs).
void BM_FragmentReportFromFiles(benchmark::State& state) {
  const auto runs = static_cast<std::size_t>(state.range(0));
  tbb::task_arena arena(8);
  testing::TempDir dir;
  std::vector<std::vector<std::filesystem::path>> files(runs);
  std::vector<std::string> names(runs);
  arena.execute([&] {
    tbb::parallel_for(std::size_t{0}, runs, [&](std::size_t r) {
      names[r] = "run_" + std::to_string(r);
      files[r] = {dir / (names[r] + "_fragments.parquet")};
      foundation::write_parquet(fragment_run(r, 50000), files[r].front());
    });
  });
  const RunTableSource parquet = parquet_source(files);
  const RunTableSource with_run{runs, [&](std::size_t r) {
                                  Table t = parquet.load(r);
                                  // The run's name held once, as the aggregation adds it.
                                  foundation::DictText run;
                                  run.codes.assign(t.num_rows(), 0);
                                  run.dictionary = std::make_shared<const std::vector<std::string>>(1, names[r]);
                                  t.add_column("run", foundation::Column(foundation::ColumnData(std::move(run))));
                                  return t;
                                },
                                {}};
  double add_seconds = 0, write_seconds = 0, write_cpu = 0, bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    FragmentReportStream stream(with_run, names);
    arena.execute([&] { stream.add_all_runs(); });
    const auto t1 = std::chrono::steady_clock::now();
    const double c1 = cpu_seconds();
    arena.execute([&] {
      write_result_parts(dir / "out", "fragments", [&](const auto& emit) { stream.parts(emit); });
    });
    const auto t2 = std::chrono::steady_clock::now();
    write_cpu = cpu_seconds() - c1;
    add_seconds = std::chrono::duration<double>(t1 - t0).count();
    write_seconds = std::chrono::duration<double>(t2 - t1).count();
    bytes = static_cast<double>(std::filesystem::file_size(dir / "out" / "fragments.csv"));
  }
  keep_reports(dir / "out", "fragments_" + std::to_string(runs));
  state.counters["add_s"] = add_seconds;
  state.counters["write_s"] = write_seconds;
  state.counters["write_cpu_s"] = write_cpu;
  state.counters["fragments_csv_GiB"] = bytes / (1024.0 * 1024.0 * 1024.0);
  state.counters["peak_GiB"] = peak_rss_gib();
}
BENCHMARK(BM_FragmentReportFromFiles)->Arg(3)->Arg(10)->Unit(benchmark::kSecond)->Iterations(1);

// One run's fragment table (50,000 precursors x 12 fragments) read back
// from its parquet file, as the report reads every run twice; the reports
// of a study of R runs spend about 2 R times this reading.
void BM_ReadFragmentRun(benchmark::State& state) {
  testing::TempDir dir;
  const std::filesystem::path file = dir / "fragments.parquet";
  foundation::write_parquet(fragment_run(0, 50000), file);
  std::size_t rows = 0;
  for (auto _ : state) {
    const Table t = foundation::read_parquet(file);
    rows = t.num_rows();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ReadFragmentRun)->Unit(benchmark::kMillisecond)->Iterations(3);

const bool kFullRegistered = [] {
  if (const char* full = std::getenv("KARVOST_BENCH_FULL"); full && std::string(full) == "1") {
    BENCHMARK(BM_BuildReports)->Args({100, 50000})->Unit(benchmark::kSecond)->Iterations(1);
    BENCHMARK(BM_BuildReportsFromFiles)
        ->Args({50, 50000})
        ->Args({100, 50000})
        ->Unit(benchmark::kSecond)
        ->Iterations(1);
  }
  return true;
}();

}  // namespace
}  // namespace karvost::aggregation
