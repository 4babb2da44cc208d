// Parsing and converting a large indexed mzML file.
//
// Generates a DIA acquisition (one MS1 scan and 40 windows per cycle, zlib
// compressed 32-bit arrays) into the temporary folder, then opens it as an
// mzML run and converts every window into a canonical map, on 1 and on 8
// threads. The file is removed when the program ends.
//
// KARVOST_BENCH_MZML_MB sets the file size in MB (default 2048);
// KARVOST_BENCH_MZML_FILE names an existing file to read instead (kept).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "foundation/logging.h"
#include "run_writers/mzml_writer.h"
#include "vyx/layouts/canonical_spectra_map.h"
#include "vyx/parsers/mzml_parser.h"

namespace {

namespace fs = std::filesystem;

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

class GeneratedFile {
 public:
  GeneratedFile() {
    if (const char* given = std::getenv("KARVOST_BENCH_MZML_FILE")) {
      path_ = given;
      keep_ = true;
      size_ = fs::file_size(path_);
      n_spectra_ = karvost::vyx::mzml::IndexedMzMLReader(path_).size();
      return;
    }
    std::uint64_t mb = 2048;
    if (const char* v = std::getenv("KARVOST_BENCH_MZML_MB")) mb = std::stoull(v);
    path_ = fs::temp_directory_path() / ("karvost-bench-" + std::to_string(::getpid()) + ".mzML");
    std::uint64_t target = mb << 20;
    auto t0 = std::chrono::steady_clock::now();
    karvost::testing::MzmlWriter writer(path_, {.zlib = true, .zlib_level = 1, .mz_64bit = false,
                                                .int_64bit = false});
    karvost::testing::DiaFixture dia{.n_cycles = 1, .n_windows = 40, .first_mz = 400.0,
                                     .window_width = 15.0, .peaks = 1500, .scan_interval = 0.05};
    for (std::uint64_t cycle = 0; writer.bytes_written() < target; ++cycle) {
      dia.start_rt = 60.0 + static_cast<double>(cycle) * 41 * dia.scan_interval;
      dia.seed = cycle + 1;
      karvost::testing::for_each_dia_spectrum(dia, [&](const auto& s) { writer.add(s); });
    }
    writer.finish();
    n_spectra_ = writer.n_spectra();
    size_ = fs::file_size(path_);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::fprintf(stderr, "generated %s: %.1f MB, %zu spectra in %.1f s (peak RSS %.0f MB)\n",
                 path_.c_str(), size_ / 1048576.0, n_spectra_, secs, peak_rss_mb());
  }
  ~GeneratedFile() {
    std::error_code ec;
    if (!keep_) fs::remove(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::uintmax_t size() const { return size_; }
  std::size_t n_spectra() const { return n_spectra_; }

 private:
  fs::path path_;
  std::uintmax_t size_ = 0;
  std::size_t n_spectra_ = 0;
  bool keep_ = false;
};

const GeneratedFile& generated() {
  static GeneratedFile file;  // removed at exit
  return file;
}

void BM_MzmlParseAndConvert(benchmark::State& state) {
  const auto& file = generated();
  karvost::log::remove_all_sinks();  // keep the warning-free run quiet
  int threads = static_cast<int>(state.range(0));
  std::size_t peaks = 0;
  for (auto _ : state) {
    karvost::vyx::MzMLRun run(file.path(), std::nullopt, "A", 0, std::nullopt, "canonical", false,
                              threads);
    for (std::size_t w = 0; w < run.length(); ++w) {
      auto map = run.fetch_no_cache(static_cast<std::int64_t>(w));
      peaks += dynamic_cast<const karvost::vyx::CanonicalSpectraMap&>(*map).mzs().size();
    }
  }
  benchmark::DoNotOptimize(peaks);
  double n = static_cast<double>(state.iterations());
  state.counters["MB/s"] = benchmark::Counter(n * file.size() / 1048576.0, benchmark::Counter::kIsRate);
  state.counters["spectra/s"] =
      benchmark::Counter(n * static_cast<double>(file.n_spectra()), benchmark::Counter::kIsRate);
  state.counters["peak_rss_MB"] = peak_rss_mb();
  state.counters["file_MB"] = file.size() / 1048576.0;
}
BENCHMARK(BM_MzmlParseAndConvert)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
