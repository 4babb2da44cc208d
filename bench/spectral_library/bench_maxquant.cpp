// Import of a generated 500,000-row msms.txt into a library file: rows per
// second and the process's peak resident memory (mutation decoys, 4
// isotopes). The table is written once per process into a temporary folder.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>
#include <string>

#include <fmt/format.h>

#include "spectral_library/maxquant.h"
#include "spectral_library/store.h"

namespace {

namespace fs = std::filesystem;
using namespace karvost::spectral_library;

// Writes a synthetic tab-separated PSM table from a fixed seed and times its import into a library
// store. Table and store share one per-process folder, created on first use and deleted at normal
// exit. The table is complete before the timed loop begins, so only the import counts towards the
// rate, while the peak memory covers the whole process.
constexpr char RESIDUES[] = "ACDEFGHIKLMNPQRSTVWY";

// The generated table and the library (several hundred megabytes) live in
// a folder of this process, removed when the process ends.
struct BenchFolder {
  // The process id keeps benchmarks running at the same time out of each other's folder.
  fs::path path = fs::temp_directory_path() / fmt::format("karvost_bench_maxquant_{}", ::getpid());
  BenchFolder() { fs::create_directories(path); }
  ~BenchFolder() {
    // With an error code, a failed removal is ignored instead of throwing from the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

fs::path bench_folder() {
  static const BenchFolder folder;
  return folder.path;
}

// A table of `rows` PSMs over rows / 4 peptides (lengths 7-25, tryptic
// ends, some oxidised methionines and N-terminal acetyls), 12 fragment
// matches per row, 2% reverse rows.
fs::path generated_table(std::size_t rows) {
  const fs::path path = bench_folder() / fmt::format("msms_{}.txt", rows);
  if (fs::exists(path)) return path;
  std::mt19937_64 rng(20261215);
  std::uniform_int_distribution<int> residue(0, 19), length(7, 25), charge(2, 4), coin(0, 99);
  std::uniform_real_distribution<double> rt(5.0, 120.0), intensity(1e3, 1e6);
  // The extra peptide keeps the list non-empty for fewer than 4 rows; otherwise size() - 1 below
  // would wrap around.
  std::vector<std::string> peptides(rows / 4 + 1);
  for (auto& p : peptides) {
    const int n = length(rng);
    for (int i = 0; i < n - 1; ++i) p.push_back(RESIDUES[residue(rng)]);
    p.push_back(coin(rng) < 50 ? 'K' : 'R');
  }
  std::ofstream out(path, std::ios::binary);
  out << "Raw file\tScan number\tSequence\tLength\tMissed cleavages\tModifications\tModified sequence\tProteins\t"
         "Charge\tm/z\tMass\tRetention time\tScore\tReverse\tMatches\tIntensities\tMasses\n";
  std::uniform_int_distribution<std::size_t> pick(0, peptides.size() - 1);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::string& seq = peptides[pick(rng)];
    // Modifications are written inline between underscores: AMCDEFK, acetylated and oxidised,
    // becomes _(Acetyl (Protein N-term))AM(Oxidation (M))CDEFK_.
    std::string mod = "_";
    bool acetyl = coin(rng) < 10;
    bool oxidised = false;
    if (acetyl) mod += "(Acetyl (Protein N-term))";
    for (char c : seq) {
      mod.push_back(c);
      if (c == 'M' && coin(rng) < 30) {
        mod += "(Oxidation (M))";
        oxidised = true;
      }
    }
    mod += "_";
    const int z = charge(rng);
    // The mass depends on length alone: 10 residues give 1118, and charge 2 then gives an m/z of
    // 560.00728.
    const double mass = 110.0 * seq.size() + 18.0;
    std::string matches, ints, masses;
    for (int k = 0; k < 12; ++k) {
      // Numbers cycle from 1 to length - 1, so a 7-residue peptide gets 1 to 6 and then starts
      // again at 1. The minimum length of 7 keeps the divisor above zero.
      const int number = 1 + k % (static_cast<int>(seq.size()) - 1);
      // Even k gives y and odd k gives b; k = 4 and 9 are doubly charged, and k = 6 loses ammonia.
      // A 10-residue peptide thus has y5(2+) at k = 4 and y7-NH3 at k = 6.
      const std::string label = fmt::format("{}{}{}{}", k % 2 ? 'b' : 'y', number, k % 5 == 4 ? "(2+)" : "",
                                            k % 7 == 6 ? "-NH3" : "");
      matches += (k ? ";" : "") + label;
      ints += fmt::format("{}{:.1f}", k ? ";" : "", intensity(rng));
      masses += fmt::format("{}{:.5f}", k ? ";" : "", 110.0 * number + 19.0);
    }
    // The fields must stay in the order of the 17 header columns, and the three semicolon lists
    // must stay parallel.
    out << "run1\t" << r << '\t' << seq << '\t' << seq.size() << "\t0\t"
        << (acetyl || oxidised ? "Modified" : "Unmodified") << '\t' << mod << "\tP" << r % 5000 << '\t' << z << '\t'
        << fmt::format("{:.5f}", (mass + z * 1.00727646688) / z) << '\t' << fmt::format("{:.5f}", mass) << '\t'
        << fmt::format("{:.3f}", rt(rng)) << "\t100\t" << (coin(rng) < 2 ? "+" : "") << '\t' << matches << '\t'
        << ints << '\t' << masses << '\n';
  }
  return path;
}

long peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

void BM_MaxQuantImport(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const fs::path table = generated_table(rows);
  const LibraryStore store(bench_folder() / "converted_library.ddb");
  for (auto _ : state) ingest_library_store(table, 4, "mutation", store, true);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
  // This counter type multiplies by the iteration count itself, so it takes the rows of one
  // import, unlike SetItemsProcessed above.
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(peak_rss_mib());
}
BENCHMARK(BM_MaxQuantImport)->Arg(500000)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
