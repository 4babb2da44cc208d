// One library batch built from a base library with the shipped default
// networks on the CPU: the seconds and precursors per second of each stage
// (iRT, isotope envelopes, fragments, decoys, candidate table, file write)
// on 1 and on 8 threads, and the peak resident memory.
//
// The base library comes from a generated proteome of 2,000 proteins
// (KARVOST_BENCH_BATCH_PROTEINS to change; 2,000 give about the default
// batch of 200,000 modified peptides), and the whole of it is one batch.
// The 1-thread run uses KARVOST_BENCH_BATCH_PROTEINS_1T proteins (default
// 200), since it is several times slower. Stage times come from the
// build's own DEBUG lines.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <numeric>

#include "foundation/init.h"
#include "foundation/logging.h"
#include "foundation/settings/settings_tree.h"
#include "generated_fasta.h"
#include "spectral_library/base_library.h"
#include "spectral_library/batches.h"

namespace {

namespace fs = std::filesystem;
using namespace karvost::spectral_library;
using karvost::bench::GeneratedFasta;

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_LibraryBatch(benchmark::State& state) {
  karvost::foundation::initialize();
  const int threads = static_cast<int>(state.range(0));
  const bool one = threads == 1;
  GeneratedFasta fasta(one ? "KARVOST_BENCH_BATCH_PROTEINS_1T" : "KARVOST_BENCH_BATCH_PROTEINS", one ? 200 : 2000,
                       "batch" + std::to_string(threads));
  karvost::foundation::DIAWorkflowSettings settings;
  settings.general.n_threads = threads;
  settings.library.instrument = "Lumos";
  const fs::path base = fasta.dir() / std::string(BASE_LIBRARY_FILE_NAME);
  const std::int64_t modified = create_base_library(base, {fasta.path()}, settings);

  std::map<std::string, double> seconds;
  std::int64_t precursors = 0;
  for (auto _ : state) {
    karvost::log::CaptureScope capture(karvost::log::Level::DEBUG);
    const auto t0 = std::chrono::steady_clock::now();
    auto batches = generate_library_batches(base, 1, fasta.dir() / "batches", settings);
    const auto file = batches.build(0);
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(total);
    for (const auto& r : capture.records()) {
      double irt = 0, iso = 0, ccs = 0, frag = 0, prec = 0, dec = 0, cand = 0, write = 0;
      long long id = 0, n = 0, m = 0;
      if (std::sscanf(r.message.c_str(),
                      "Chunk %lld: %lld modified peptides, %lld precursors; iRT %lf s, isotopes %lf s, CCS %lf s, "
                      "fragments %lf s",
                      &id, &n, &m, &irt, &iso, &ccs, &frag) == 7) {
        seconds["irt"] += irt;
        seconds["isotopes"] += iso;
        seconds["fragments"] += frag;
        precursors += m;
      } else if (std::sscanf(r.message.c_str(),
                             "Batch %lld: precursors %lf s, decoys %lf s, candidate table %lf s, file write %lf s",
                             &id, &prec, &dec, &cand, &write) == 5) {
        seconds["precursor_stage"] += prec;
        seconds["decoys"] += dec;
        seconds["candidates"] += cand;
        seconds["write"] += write;
      }
    }
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["modified_peptides"] = static_cast<double>(modified);
  state.counters["precursors"] = static_cast<double>(precursors) / iters;
  for (const auto& [stage, s] : seconds) {
    state.counters[stage + "_s"] = s / iters;
    if (s > 0) state.counters[stage + "_prec_per_s"] = static_cast<double>(precursors) / s;
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
}

}  // namespace

BENCHMARK(BM_LibraryBatch)->Arg(1)->Arg(8)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);
