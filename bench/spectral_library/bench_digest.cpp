// Throughput of digestion and isoform enumeration with the default library
// settings (trypsin/p, 1 missed cleavage, lengths 7-35, Met loss; fixed
// Carbamidomethyl@C, variable Oxidation@M and Acetyl@Protein_N-term, at most
// 2), over random proteins with a UniProt-like length distribution
// (log-normal, median about 420 residues).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "foundation/init.h"
#include "spectral_library/digest.h"
#include "spectral_library/modifications.h"

namespace {

using namespace karvost::spectral_library;

// Residue frequencies of vertebrate proteomes (percent), in AMINO_ACIDS order.
constexpr double FREQUENCIES[20] = {7.0, 2.3, 4.7, 7.1, 3.7, 6.6, 2.6, 4.4, 5.7, 10.0,
                                    2.1, 3.6, 6.3, 4.8, 5.7, 8.3, 5.4, 6.0, 1.2, 2.7};

// Grows one static cache of random proteins that the benchmarks below digest and enumerate. The
// cache never shrinks and is returned whole, so it can hold more than n proteins after a larger
// request; callers therefore count with prots.size() and not with the number they asked for.
// Generation happens before their timed loops.
const std::vector<std::string>& proteins(std::size_t n) {
  static std::vector<std::string> cache;
  if (cache.size() < n) {
    std::mt19937_64 rng(20240611);
    // The distribution normalises its weights, so the percentages, which add up to 100.2, need no
    // rescaling.
    std::discrete_distribution<int> residue(std::begin(FREQUENCIES), std::end(FREQUENCIES));
    std::lognormal_distribution<double> length(std::log(420.0), 0.65);
    while (cache.size() < n) {
      // Clamping comes before the cast, which drops the fraction: a draw of 30.2 becomes 50
      // residues, 419.8 becomes 419 and 7200 becomes 5000. The lower bound also guarantees that
      // s[0] exists.
      const auto len = static_cast<std::size_t>(std::clamp(length(rng), 50.0, 5000.0));
      std::string s(len, 'A');
      // Each protein starts with methionine, which gives the Met-loss option something to act on;
      // the loop starts at 1 to keep it.
      s[0] = 'M';
      for (std::size_t i = 1; i < len; ++i) s[i] = karvost::foundation::AMINO_ACIDS[residue(rng)];
      cache.push_back(std::move(s));
    }
  }
  return cache;
}

// The length limits are passed with the maximum first: 35, then 7. Swapping them would still
// compile.
const Digester& default_digester() {
  static const Digester d("trypsin/p", 1, 35, 7, "specific", true);
  return d;
}

const Modifier& default_modifier() {
  karvost::foundation::initialize();
  static const Modifier m({"Carbamidomethyl@C"}, {"Oxidation@M", "Acetyl@Protein_N-term"}, 2);
  return m;
}

void BM_Digest(benchmark::State& state) {
  const auto& prots = proteins(2000);
  const auto& d = default_digester();
  PeptideColumns cols;
  std::size_t peptides = 0;
  for (auto _ : state) {
    // Emptied before each pass so that cols.size() counts the peptides of this pass alone.
    cols.clear();
    d.digest_proteins(prots, cols);
    peptides += cols.size();
    benchmark::DoNotOptimize(cols.sequence.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * prots.size()));
  // kIsRate divides the total over all iterations by the measured time, so the count must
  // accumulate: 10 passes of 300,000 peptides in 2 s give 1.5 million per second.
  state.counters["peptides/s"] = benchmark::Counter(static_cast<double>(peptides), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Digest)->Unit(benchmark::kMillisecond);

void BM_Isoforms(benchmark::State& state) {
  const auto& prots = proteins(2000);
  PeptideColumns peps;
  // Digestion runs once, outside the timed loop, so only isoform enumeration is measured, and the
  // items processed are peptides rather than proteins.
  default_digester().digest_proteins(prots, peps);
  std::vector<std::uint8_t> n_term(peps.size());
  // A peptide counts as N-terminal when the digester flags it or when it starts at position 1, so
  // either condition alone sets the byte to 1.
  for (std::size_t i = 0; i < peps.size(); ++i) n_term[i] = peps.protein_n_term[i] || peps.position[i] == 1;
  const auto& m = default_modifier();
  IsoformColumns out;
  std::size_t isoforms = 0;
  for (auto _ : state) {
    out.clear();
    m.enumerate_isoforms(peps.sequence, n_term, peps.protein_c_term, out);
    isoforms += out.size();
    benchmark::DoNotOptimize(out.modified_sequence.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * peps.size()));
  state.counters["isoforms/s"] = benchmark::Counter(static_cast<double>(isoforms), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Isoforms)->Unit(benchmark::kMillisecond);

// Digestion and enumeration of 20,000 proteins (a human-proteome-sized
// input) in blocks of 256 proteins on N threads, each block into its own
// columns, as a chunked base build would.
void BM_DigestAndIsoformsProteome(benchmark::State& state) {
  const auto& prots = proteins(20000);
  const auto& d = default_digester();
  const auto& m = default_modifier();
  const std::size_t block = 256;
  // Rounds up so that a partial block is kept: 20,000 proteins make 79 blocks, the last holding
  // 20,000 - 78 * 256 = 32.
  const std::size_t n_blocks = (prots.size() + block - 1) / block;
  tbb::task_arena arena(static_cast<int>(state.range(0)));
  std::size_t peptides = 0, isoforms = 0;
  for (auto _ : state) {
    // One slot per block, sized before the tasks start, lets each task write its own element
    // without locking. The slots are rebuilt in every iteration, so their allocation is part of
    // the measured time.
    std::vector<PeptideColumns> peps(n_blocks);
    std::vector<IsoformColumns> isos(n_blocks);
    arena.execute([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n_blocks, 1), [&](const auto& r) {
        for (std::size_t b = r.begin(); b != r.end(); ++b) {
          const std::size_t first = b * block;
          const std::size_t count = std::min(block, prots.size() - first);
          d.digest_proteins(std::span<const std::string>(prots).subspan(first, count), peps[b],
                            static_cast<std::int64_t>(first));
          std::vector<std::uint8_t> n_term(peps[b].size());
          for (std::size_t i = 0; i < n_term.size(); ++i)
            n_term[i] = peps[b].protein_n_term[i] || peps[b].position[i] == 1;
          m.enumerate_isoforms(peps[b].sequence, n_term, peps[b].protein_c_term, isos[b]);
        }
      });
    });
    // Totals are summed after the parallel loop has joined, so plain counters suffice.
    for (std::size_t b = 0; b < n_blocks; ++b) {
      peptides += peps[b].size();
      isoforms += isos[b].size();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * prots.size()));
  state.counters["peptides/s"] = benchmark::Counter(static_cast<double>(peptides), benchmark::Counter::kIsRate);
  state.counters["isoforms/s"] = benchmark::Counter(static_cast<double>(isoforms), benchmark::Counter::kIsRate);
}
// Wall time is used because the default CPU time covers only the calling thread and would miss
// work done by the other threads of the arena.
BENCHMARK(BM_DigestAndIsoformsProteome)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
