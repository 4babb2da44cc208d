// The container file: opening the search view of a stored run, and
// appending a large run.
//
// BM_OpenRunView: a container of 1 or 8 ".d" runs of 10,000 maps each (11
// isolation windows x 909 mobility scan lines, 4 spectra of 16 peaks per
// map); each iteration opens the file as the search does (read-only, SWMR),
// builds the view of its last run and takes the kernel arrays. The time
// must not grow with the number of runs.
//
// BM_AppendRun: appends one ".raw" run whose canonical maps are generated
// while it is written (40 maps of 64,000 spectra x 256 peaks), then removes
// the file. KARVOST_BENCH_CONTAINER_MB sets the peak data in MB (m/z and
// intensities, 8 bytes per peak; default 5120). Counters: MB/s of peak data
// appended, and the same without the time spent generating maps.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include "readers/vyx_dia_run.h"
#include "support/temp_dir.h"
#include "vyx/container/vyx_file.h"
#include "vyx/test_container_fixtures.h"

namespace {

using namespace karvost;
namespace fs = std::filesystem;

testing::TempDir& bench_dir() {
  static testing::TempDir dir;
  return dir;
}

// A ".d" run of `windows` x `scans` scan-line maps.
testing::TimsTestRun make_tims_run(const std::string& name, std::int64_t replicate, std::size_t windows,
                                   std::size_t scans) {
  std::vector<vyx::SpectraMapPtr> maps;
  std::vector<float> mobilities(scans);
  for (std::size_t s = 0; s < scans; ++s) mobilities[s] = 1.6f - 0.001f * static_cast<float>(s);
  for (std::size_t w = 0; w < windows; ++w) {
    for (std::size_t s = 0; s < scans; ++s) {
      testing::MapSpec spec;
      spec.level = w == 0 ? 1 : 2;
      spec.precursor_index = static_cast<std::int64_t>(w);
      spec.scan_index = static_cast<std::int64_t>(s);
      if (w > 0) spec.precursor = testing::window(400.0 + 25.0 * w, 425.0 + 25.0 * w, mobilities[s]);
      spec.name = (w == 0 ? "ms1" : "ms2 w" + std::to_string(w)) + " mobility=" + std::to_string(mobilities[s]);
      for (int c = 0; c < 4; ++c) {
        spec.rts.push_back(static_cast<float>(c) + 0.1f * static_cast<float>(w));
        std::vector<float> mz(16);
        for (std::size_t k = 0; k < mz.size(); ++k) mz[k] = 150.0f + 50.0f * static_cast<float>(k) + 0.01f * static_cast<float>(s);
        spec.mzs.push_back(std::move(mz));
      }
      maps.push_back(testing::canonical_map(spec));
    }
  }
  std::vector<double> cycle(windows * scans * 2, 0.0);
  for (std::size_t s = 0; s < scans; ++s) cycle[2 * s] = cycle[2 * s + 1] = -1.0;
  std::vector<float> frames = {0.0f};
  for (int c = 0; c < 4; ++c)
    for (std::size_t w = 0; w < windows; ++w) frames.push_back(static_cast<float>(c) + 0.1f * static_cast<float>(w));
  return testing::TimsTestRun(name, std::move(maps),
                              NDArray<double>(std::move(cycle), {1, static_cast<std::int64_t>(windows),
                                                                 static_cast<std::int64_t>(scans), 2}),
                              SharedArray<float>(std::move(frames)), SharedArray<float>(std::move(mobilities)),
                              replicate);
}

const fs::path& container_with_runs(int runs) {
  static std::map<int, fs::path> files;
  auto it = files.find(runs);
  if (it != files.end()) return it->second;
  auto path = bench_dir() / ("runs" + std::to_string(runs) + ".vyx");
  vyx::VYXExperiment out(path, "w", std::nullopt, true);
  for (int r = 0; r < runs; ++r) out.append(make_tims_run("run" + std::to_string(r), r, 11, 909));
  return files[runs] = path;
}

void BM_OpenRunView(benchmark::State& state) {
  int runs = static_cast<int>(state.range(0));
  const auto& path = container_with_runs(runs);
  std::size_t maps = 0;
  for (auto _ : state) {
    readers::VYXDIAExperiment experiment(path, "r", std::nullopt, true);
    auto run = experiment[runs - 1];
    auto spectra = run->get_kernel_arrays();
    maps = spectra.size();
    benchmark::DoNotOptimize(spectra.data());
  }
  state.counters["maps"] = static_cast<double>(maps);
  state.counters["runs_in_file"] = runs;
}
BENCHMARK(BM_OpenRunView)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

// A ".raw" run whose maps are made when the writer fetches them.
class GeneratedRun : public vyx::Run, public vyx::RawLayoutRun {
 public:
  GeneratedRun(std::size_t maps, std::size_t spectra, std::size_t peaks)
      : vyx::Run("generated", maps, std::string("A"), 0), spectra_(spectra), peaks_(peaks) {}
  vyx::SpectraMapPtr fetch_item(std::size_t item) const override {
    auto start = std::chrono::steady_clock::now();
    std::size_t n = spectra_ * peaks_;
    std::vector<float> mzs(n), ints(n), rts(spectra_);
    std::vector<std::int64_t> last(spectra_);
    for (std::size_t s = 0; s < spectra_; ++s) {
      rts[s] = static_cast<float>(s);
      float* m = mzs.data() + s * peaks_;
      float* in = ints.data() + s * peaks_;
      for (std::size_t k = 0; k < peaks_; ++k) {
        m[k] = 100.0f + static_cast<float>(k) * 3.5f + static_cast<float>(item) * 1e-3f;
        in[k] = static_cast<float>((s * 31 + k * 17) % 10007);
      }
      last[s] = static_cast<std::int64_t>((s + 1) * peaks_);
    }
    vyx::MapMeta meta;
    meta.name = "window " + std::to_string(item);
    meta.level = item == 0 ? 1 : 2;
    if (item > 0) meta.precursor = testing::window(400.0 + 10.0 * item, 410.0 + 10.0 * item);
    auto map = std::make_shared<vyx::CanonicalSpectraMap>(SharedArray<float>(std::move(mzs)),
                                                          SharedArray<float>(std::move(ints)),
                                                          SharedArray<std::int64_t>(std::move(last)),
                                                          SharedArray<float>(std::move(rts)), vyx::SpectrumArrays{}, meta);
    generation_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    return map;
  }
  vyx::WindowTable window_table() const override { return {}; }
  double generation_seconds() const { return static_cast<double>(generation_ns_) * 1e-9; }
  void reset() { generation_ns_ = 0; }

 private:
  std::size_t spectra_, peaks_;
  mutable std::atomic<std::int64_t> generation_ns_{0};
};

void BM_AppendRun(benchmark::State& state) {
  const char* mb_env = std::getenv("KARVOST_BENCH_CONTAINER_MB");
  double mb = mb_env ? std::atof(mb_env) : 5120.0;
  const std::size_t peaks = 256, maps = 40;
  auto spectra = static_cast<std::size_t>(mb * 1024.0 * 1024.0 / 8.0 / static_cast<double>(peaks * maps));
  double bytes = static_cast<double>(maps * spectra * peaks * 8);
  GeneratedRun run(maps, spectra, peaks);
  double total = 0, generation = 0;
  for (auto _ : state) {
    auto path = bench_dir() / "append.vyx";
    run.reset();
    auto start = std::chrono::steady_clock::now();
    {
      vyx::VYXExperiment out(path, "w", std::nullopt, true);
      out.append(run);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
    generation += run.generation_seconds();
    fs::remove(path);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["peak_MB"] = bytes / 1048576.0;
  state.counters["MB_per_s"] = bytes / 1048576.0 / (total / n);
  state.counters["MB_per_s_without_generation"] = bytes / 1048576.0 / ((total - generation) / n);
}
BENCHMARK(BM_AppendRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
