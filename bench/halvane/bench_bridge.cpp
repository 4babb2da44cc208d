// Reading Thermo raw files through the .NET bridge (the stand-in vendor
// assemblies over the embedded runtime).
//
// A synthetic DIA run (cycles of one MS1 and 24 MS2 scans, 300 peaks per
// scan) is written once into the temporary folder. BM_BridgeScans reads
// every scan's statistics and peaks the way the Thermo parser does, on 1
// and on 8 threads, each thread over its own raw file object;
// BM_BridgeCall times one property read of a held vendor object (the
// per-call overhead of the bridge).
//
// KARVOST_BENCH_RAW_SCANS sets the number of scans (default 2500).
//
// The runtime runs with MONO_THREADS_SUSPEND=preemptive (unless set
// otherwise): with the runtime's default, a thread attached to it that waits
// in native code (here: for the next round) stalls its garbage collector.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "halvane/raw_file.h"
#include "halvane/startup.h"
#include "run_writers/thermo_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace hv = karvost::halvane;

int scan_count() {
  const char* env = std::getenv("KARVOST_BENCH_RAW_SCANS");
  int n = env ? std::atoi(env) : 2500;
  return n > 0 ? n : 2500;
}

// The fixture, written on first use and removed at exit.
const fs::path& fixture_path() {
  struct Fixture {
    fs::path dir;
    fs::path file;
    Fixture() {
      dir = fs::temp_directory_path() / ("karvost-bench-raw-" + std::to_string(::getpid()));
      fs::create_directories(dir);
      file = dir / "bench.raw";
      karvost::testing::DiaFixture dia;
      dia.n_windows = 24;
      dia.n_cycles = (scan_count() + 24) / 25;
      dia.peaks = 300;
      karvost::testing::write_thermo_fixture(file, karvost::testing::make_thermo_dia_run(dia));
    }
    ~Fixture() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  };
  static Fixture fixture;
  return fixture.file;
}

// Reads every scan of one raw file object: its statistics, then its peaks
// with those statistics. Returns the number of peaks read.
std::int64_t read_all_scans(hv::RawFile& raw) {
  std::int64_t peaks = 0;
  const std::int64_t n = raw.number_of_scans();
  for (std::int64_t s = 1; s <= n; ++s) {
    hv::ScanStatistics stats = raw.get_scan_stats_for_scan_number(s);
    benchmark::DoNotOptimize(stats.start_time());
    hv::ScanArrays arrays = raw.get_scan_from_scan_number(s, std::nullopt, &stats);
    peaks += static_cast<std::int64_t>(arrays.masses.size());
    benchmark::DoNotOptimize(arrays.masses.data());
  }
  return peaks;
}

// Worker threads that stay for the life of the process, each with its own
// raw file object, reading all their scans once per round. The threads never
// end before the process: a thread that has called into the runtime must not
// end while the runtime runs: today the runtime aborts when such a thread
// exits ("may have been prematurely finalized").
class ReaderPool {
 public:
  explicit ReaderPool(int n) : peaks_(static_cast<std::size_t>(n), 0), scans_(static_cast<std::size_t>(n), 0) {
    for (int t = 0; t < n; ++t) std::thread([this, t] { run(t); }).detach();
    round();  // opened and warmed up before anything is timed
  }
  // One round: every thread reads all its scans. Returns (scans, peaks).
  std::pair<std::int64_t, std::int64_t> round() {
    std::unique_lock lock(mutex_);
    ++round_;
    done_ = 0;
    wake_.notify_all();
    finished_.wait(lock, [&] { return done_ == peaks_.size(); });
    std::int64_t scans = 0, peaks = 0;
    for (std::size_t t = 0; t < peaks_.size(); ++t) {
      scans += scans_[t];
      peaks += peaks_[t];
    }
    return {scans, peaks};
  }

 private:
  void run(int t) {
    hv::RawFile raw(fixture_path());
    std::int64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return round_ != seen; });
        seen = round_;
      }
      std::int64_t peaks = read_all_scans(raw);
      std::lock_guard lock(mutex_);
      peaks_[static_cast<std::size_t>(t)] = peaks;
      scans_[static_cast<std::size_t>(t)] = raw.number_of_scans();
      if (++done_ == peaks_.size()) finished_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::int64_t round_ = 0;
  std::size_t done_ = 0;
  std::vector<std::int64_t> peaks_, scans_;
};

// state.range(0) threads, each reading all scans of its own raw file
// object; the time is the wall time until the last one is done.
void BM_BridgeScans(benchmark::State& state) {
  static std::map<int, ReaderPool*> pools;
  const int n_threads = static_cast<int>(state.range(0));
  ReaderPool*& pool = pools[n_threads];
  if (!pool) pool = new ReaderPool(n_threads);  // never freed: its threads stay
  std::int64_t scans = 0;
  std::int64_t peaks = 0;
  for (auto _ : state) {
    auto [s, p] = pool->round();
    scans += s;
    peaks += p;
  }
  state.counters["scans_per_s"] = benchmark::Counter(static_cast<double>(scans), benchmark::Counter::kIsRate);
  state.counters["peaks_per_s"] = benchmark::Counter(static_cast<double>(peaks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BridgeScans)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same reading on the thread that started the runtime.
void BM_BridgeScansStartThread(benchmark::State& state) {
  hv::RawFile raw(fixture_path());
  std::int64_t scans = 0;
  for (auto _ : state) {
    read_all_scans(raw);
    scans += raw.number_of_scans();
  }
  state.counters["scans_per_s"] = benchmark::Counter(static_cast<double>(scans), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BridgeScansStartThread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BridgeCall(benchmark::State& state) {
  hv::RawFile raw(fixture_path());
  hv::ScanStatistics stats = raw.get_scan_stats_for_scan_number(1);
  for (auto _ : state) benchmark::DoNotOptimize(stats.tic());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BridgeCall)->Unit(benchmark::kNanosecond);

}  // namespace

int main(int argc, char** argv) {
  // Threads that wait in our code while attached to the runtime must be
  // suspendable by its collector at any point (see ReaderPool).
  ::setenv("MONO_THREADS_SUSPEND", "preemptive", 0);
  hv::thermo_startup();  // on the main thread, before any worker
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
