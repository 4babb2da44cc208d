// The base library of a human-proteome-sized FASTA.
//
// Generates 20,000 random proteins (KARVOST_BENCH_PROTEINS to change) whose
// lengths follow a log-normal close to UniProt's human reviewed entries
// (median about 420 residues, mean about 560, long tail, clamped to 50 to
// 35,000), with residue frequencies of vertebrate proteins, into a
// temporary folder, then builds protein, peptide and modified_peptide with
// the default library settings on 1 and on 8 threads.
//
// Per run: the wall time of each build step (manual time = the whole
// build), proteins / peptides / modified peptides per second of their
// step, the file size, and the process's peak resident memory so far
// (getrusage; the 1-thread run comes first, so the 8-thread figure is the
// larger of the two). Kernel-only runs (digestion and isoform enumeration
// in memory, no database) show how much of each step is DuckDB.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "foundation/logging.h"
#include "spectral_library/base_library.h"
#include "spectral_library/digest.h"
#include "spectral_library/fasta.h"
#include "spectral_library/modifications.h"
#include "generated_fasta.h"

namespace {

namespace fs = std::filesystem;
using namespace karvost::spectral_library;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

using karvost::bench::GeneratedFasta;

const GeneratedFasta& fasta() {
  static GeneratedFasta f("KARVOST_BENCH_PROTEINS", 20000, "library");
  return f;
}

void BM_BaseLibrary(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  // KARVOST_BENCH_LOG=1 keeps a DEBUG console log: its times show each
  // chunk and swap.
  karvost::log::remove_all_sinks();
  if (std::getenv("KARVOST_BENCH_LOG")) karvost::log::reset_default_console(karvost::log::Level::DEBUG);
  const auto& f = fasta();
  const karvost::foundation::DIAWorkflowSettings settings;
  const auto& lib = settings.library;
  for (auto _ : state) {
    const fs::path file = f.dir() / ("base_" + std::to_string(threads) + ".ddb");
    fs::remove(file);
    tbb::task_arena arena(threads);
    double t_protein = 0, t_peptide = 0, t_modified = 0;
    std::int64_t peptides = 0, modified = 0;
    arena.execute([&] {
      const LibraryStore store(file);
      auto t0 = Clock::now();
      build_protein_table(store, {f.path()}, true);
      t_protein = seconds_since(t0);
      t0 = Clock::now();
      build_peptide_table(store, lib.enzyme, lib.missed_cleavages, lib.precursor_length_range, lib.cleavage_mode,
                          lib.include_met_loss, 4, true);
      t_peptide = seconds_since(t0);
      t0 = Clock::now();
      build_modified_peptide_table(store, split_modification_names(lib.fixed_modifications),
                                   split_modification_names(lib.variable_modifications), lib.max_var_mod_num, 16,
                                   true);
      t_modified = seconds_since(t0);
      peptides = store.get_count("peptide");
      modified = store.get_count("modified_peptide");
    });
    state.SetIterationTime(t_protein + t_peptide + t_modified);
    state.counters["protein_s"] = t_protein;
    state.counters["peptide_s"] = t_peptide;
    state.counters["modified_s"] = t_modified;
    state.counters["proteins_per_s"] = static_cast<double>(f.proteins()) / t_protein;
    state.counters["peptides_per_s"] = static_cast<double>(peptides) / t_peptide;
    state.counters["modified_per_s"] = static_cast<double>(modified) / t_modified;
    state.counters["peptides"] = static_cast<double>(peptides);
    state.counters["modified_peptides"] = static_cast<double>(modified);
    state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
    state.counters["peak_rss_MB"] = peak_rss_mb();
  }
}
BENCHMARK(BM_BaseLibrary)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Digestion and isoform enumeration alone, all proteins in memory.
void BM_KernelsOnly(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const auto& f = fasta();
  const karvost::foundation::DIAWorkflowSettings settings;
  const auto& lib = settings.library;
  std::vector<std::string> sequences;
  for (auto& r : read_fasta(std::vector<fs::path>{f.path()})) sequences.push_back(std::move(r.sequence));
  const Digester digester(lib.enzyme, lib.missed_cleavages, lib.precursor_length_range.second,
                          lib.precursor_length_range.first, lib.cleavage_mode, lib.include_met_loss);
  const Modifier modifier(split_modification_names(lib.fixed_modifications),
                          split_modification_names(lib.variable_modifications), lib.max_var_mod_num);
  tbb::task_arena arena(threads);
  for (auto _ : state) {
    double t_digest = 0, t_modify = 0;
    std::size_t peptides = 0, isoforms = 0;
    arena.execute([&] {
      const std::size_t slices = static_cast<std::size_t>(threads) * 4;
      std::vector<PeptideColumns> parts(slices);
      auto t0 = Clock::now();
      tbb::parallel_for(std::size_t{0}, slices, [&](std::size_t s) {
        const std::size_t lo = sequences.size() * s / slices, hi = sequences.size() * (s + 1) / slices;
        digester.digest_proteins(std::span(sequences).subspan(lo, hi - lo), parts[s]);
      });
      t_digest = seconds_since(t0);
      std::vector<IsoformColumns> iso(slices);
      t0 = Clock::now();
      tbb::parallel_for(std::size_t{0}, slices, [&](std::size_t s) {
        std::vector<std::uint8_t> n_term(parts[s].size());
        for (std::size_t i = 0; i < n_term.size(); ++i)
          n_term[i] = parts[s].protein_n_term[i] || parts[s].position[i] == 1;
        modifier.enumerate_isoforms(parts[s].sequence, n_term, parts[s].protein_c_term, iso[s]);
      });
      t_modify = seconds_since(t0);
      for (std::size_t s = 0; s < slices; ++s) {
        peptides += parts[s].size();
        isoforms += iso[s].size();
      }
    });
    state.SetIterationTime(t_digest + t_modify);
    state.counters["digest_s"] = t_digest;
    state.counters["modify_s"] = t_modify;
    state.counters["peptides_per_s"] = static_cast<double>(peptides) / t_digest;
    state.counters["isoforms_per_s"] = static_cast<double>(isoforms) / t_modify;
    state.counters["isoform_rows"] = static_cast<double>(isoforms);
  }
}
BENCHMARK(BM_KernelsOnly)->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
