// Decoding a large timsTOF ".d" folder and transposing its peaks.
//
// Generates a diaPASEF acquisition (cycles of one MS1 frame and eight
// fragment frames, 900 scans per frame, TOF axis of 400,001 indices) into
// the temporary folder, then decodes every frame record on 1 and on 8
// threads and builds the TOF-major arrays of the direct reader. The folder
// is removed when the program ends.
//
// KARVOST_BENCH_BRUKER_MB sets the size of the decoded peak data in MB
// (6 bytes per peak: TOF index and intensity; default 2048).
//
// Counters: peaks per second; peak_rss_ratio = the process's peak resident
// memory (getrusage) over the decoded peak data size. The folder is
// generated first with little memory, so the peak after a decode is that
// decode's (the mapped frame data file included); the transpose's peak
// also holds the decoded arrays it reads.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "foundation/logging.h"
#include "readers/tims_dia_run.h"
#include "support/bruker_d_writer.h"
#include "vyx/parsers/bruker_reader.h"

namespace {

namespace fs = std::filesystem;
using karvost::testing::BrukerFrameSpec;
using karvost::testing::BrukerPeak;

constexpr std::int64_t kScans = 900;
constexpr std::uint32_t kTofs = 400001;

// CPU seconds of all threads of the process so far (the machine may be
// shared, so wall time alone can mislead).
double process_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double peak_rss_bytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) * 1024.0;  // ru_maxrss is in KiB on Linux
}

class GeneratedFolder {
 public:
  GeneratedFolder() {
    std::uint64_t mb = 2048;
    if (const char* v = std::getenv("KARVOST_BENCH_BRUKER_MB")) mb = std::stoull(v);
    const std::uint64_t target_peaks = (mb << 20) / 6;
    path_ = fs::temp_directory_path() / ("karvost-bench-" + std::to_string(::getpid()) + ".d");
    auto t0 = std::chrono::steady_clock::now();
    auto meta = karvost::testing::BrukerDSpec::default_meta_data();
    meta["DigitizerNumSamples"] = std::to_string(kTofs - 1);
    karvost::testing::BrukerDWriter writer(path_, meta, 1);
    for (std::int64_t g = 1; g <= 8; ++g)
      for (std::int64_t half = 0; half < 2; ++half)
        writer.add_window({g, 50 + half * 400, 50 + half * 400 + 380, 400.0 + 50.0 * static_cast<double>(g) + 400.0 * half,
                           25.0, 30.0});
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&] {  // xorshift64*
      state ^= state >> 12;
      state ^= state << 25;
      state ^= state >> 27;
      return state * 0x2545F4914F6CDD1Dull;
    };
    BrukerFrameSpec frame;
    frame.num_scans = kScans;
    for (std::int64_t f = 0; writer.peaks_written() < target_peaks; ++f) {
      frame.time = 0.1 * static_cast<double>(f + 1);
      const std::int64_t position = f % 9;  // 0: MS1, 1 to 8: window group
      frame.msms_type = position == 0 ? 0 : 9;
      frame.window_group = position == 0 ? std::nullopt : std::optional<std::int64_t>(position);
      frame.peaks.clear();
      // About 60,000 peaks per frame, ascending TOF within each scan.
      for (std::uint32_t scan = 0; scan < kScans; ++scan) {
        const std::uint32_t n = 30 + static_cast<std::uint32_t>(next() % 74);
        std::uint32_t tof = static_cast<std::uint32_t>(next() % 2000);
        for (std::uint32_t k = 0; k < n && tof < kTofs; ++k) {
          frame.peaks.push_back({scan, tof, 10 + static_cast<std::uint32_t>(next() % 4000)});
          tof += 1 + static_cast<std::uint32_t>(next() % (2 * kTofs / n));
        }
      }
      writer.add_frame(frame);
    }
    writer.finish();
    n_peaks_ = writer.peaks_written();
    generate_seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  ~GeneratedFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  std::uint64_t n_peaks() const { return n_peaks_; }
  double peak_bytes() const { return static_cast<double>(n_peaks_) * 6.0; }
  double generate_seconds() const { return generate_seconds_; }

 private:
  fs::path path_;
  std::uint64_t n_peaks_ = 0;
  double generate_seconds_ = 0.0;
};

GeneratedFolder& folder() {
  static GeneratedFolder f;
  return f;
}

void BM_BrukerDecode(benchmark::State& state) {
  auto& run = folder();
  karvost::log::remove_all_sinks();
  auto sql = karvost::vyx::read_bruker_sql(run.path());
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) {
    auto peaks = karvost::vyx::read_bruker_binary(sql.frames, run.path(), 2, static_cast<int>(state.range(0)));
    benchmark::DoNotOptimize(peaks.tof_indices.data());
  }
  state.counters["peaks_per_s"] =
      benchmark::Counter(static_cast<double>(run.n_peaks()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["cpu_s_all_threads"] = process_cpu_seconds() - cpu0;
  state.counters["peak_rss_ratio"] = peak_rss_bytes() / run.peak_bytes();
  state.counters["peak_data_GB"] = run.peak_bytes() / 1e9;
  state.counters["generate_s"] = run.generate_seconds();
}
BENCHMARK(BM_BrukerDecode)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TimsTranspose(benchmark::State& state) {
  auto& run = folder();
  karvost::log::remove_all_sinks();
  auto sql = karvost::vyx::read_bruker_sql(run.path());
  auto peaks = karvost::vyx::read_bruker_binary(sql.frames, run.path(), 2, 8);
  const double cpu0 = process_cpu_seconds();
  for (auto _ : state) {
    auto out = karvost::readers::transpose(peaks.tof_indices.span(), peaks.push_indptr.span(), kTofs,
                                           peaks.intensities.span());
    benchmark::DoNotOptimize(out.push_indices.data());
  }
  state.counters["peaks_per_s"] =
      benchmark::Counter(static_cast<double>(run.n_peaks()) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["cpu_s_all_threads"] = process_cpu_seconds() - cpu0;
  state.counters["peak_rss_ratio"] = peak_rss_bytes() / run.peak_bytes();
}
BENCHMARK(BM_TimsTranspose)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
