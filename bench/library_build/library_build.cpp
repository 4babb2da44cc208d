// One batch library built from a FASTA with the shipped default networks on
// the CPU, timed step by step, and a comparison of two built batch files.
//
//   karvost_bench_library_build build <fasta> <out_dir> <threads> [seed]
//     Builds (or reuses) <out_dir>/base_library.ddb, then the whole base
//     library as one batch into <out_dir>/batches, with the settings of a
//     realistic analysis (instrument Lumos, charges 2 to 4, the default
//     decoys and predictors; seed 42 unless given). Prints the build's
//     DEBUG lines with their offset from the start, then the seconds of the
//     base library and of the batch.
//
//   karvost_bench_library_build compare <a.ddb> <b.ddb> [rows]
//     Compares the candidate tables of two batch files row by row (the
//     first `rows` rows, all when absent): the sequences, charges and
//     fragment ids must be equal; prints the largest absolute and relative
//     differences of irt, fragment_mzs and fragment_ints. Exits 1 when a
//     row or a list length differs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "foundation/init.h"
#include "foundation/logging.h"
#include "foundation/settings/settings_tree.h"
#include "spectral_library/base_library.h"
#include "spectral_library/batches.h"
#include "spectral_library/store.h"

namespace {

namespace fs = std::filesystem;
using namespace karvost::spectral_library;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int build(const fs::path& fasta, const fs::path& out, int threads, std::int64_t seed) {
  karvost::foundation::DIAWorkflowSettings settings;
  settings.general.n_threads = threads;
  settings.general.random_seed = seed;
  settings.library.instrument = "Lumos";
  settings.library.precursor_charge_range = {2, 4};
  fs::create_directories(out);
  const fs::path base = out / std::string(BASE_LIBRARY_FILE_NAME);

  const auto start = Clock::now();
  auto t0 = start;
  if (!fs::exists(base)) create_base_library(base, {fasta}, settings);
  const double base_seconds = seconds_since(t0);

  t0 = Clock::now();
  const int sink = karvost::log::add_sink(
      std::make_shared<karvost::log::CallbackSink>([t0](const karvost::log::Record& r) {
        const double at = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("%9.3f  %s\n", at, r.message.c_str());
      }),
      karvost::log::Level::DEBUG);
  auto batches = generate_library_batches(base, 1, out / "batches", settings);
  const auto file = batches.build(0);
  karvost::log::remove_sink(sink);
  const double batch_seconds = seconds_since(t0);
  std::printf("base library %.3f s, batch library %.3f s (%d threads): %s\n", base_seconds, batch_seconds, threads,
              file.string().c_str());
  return 0;
}

struct Worst {
  double abs = 0, rel = 0;
  void add(double a, double b) {
    const double d = std::abs(a - b);
    abs = std::max(abs, d);
    const double scale = std::max(std::abs(a), std::abs(b));
    if (scale > 0) rel = std::max(rel, d / scale);
  }
};

int compare(const fs::path& a_path, const fs::path& b_path, std::int64_t rows) {
  const LibraryStore a(a_path, /*read_only=*/true), b(b_path, /*read_only=*/true);
  const std::string sql = fmt::format(
      "SELECT candidate_index, modified_sequence, CAST(precursor_charge AS BIGINT) AS precursor_charge, decoy, "
      "CAST(irt AS DOUBLE) AS irt, fragment_ids, fragment_mzs, fragment_ints FROM candidate ORDER BY candidate_index{}",
      rows > 0 ? fmt::format(" LIMIT {}", rows) : std::string());
  const auto ta = a.fetch_df(sql), tb = b.fetch_df(sql);
  if (ta.num_rows() != tb.num_rows()) {
    std::printf("row counts differ: %zu != %zu\n", ta.num_rows(), tb.num_rows());
    return 1;
  }
  const auto sa = ta.values<std::string>("modified_sequence"), sb = tb.values<std::string>("modified_sequence");
  const auto ca = ta.values<std::int64_t>("precursor_charge"), cb = tb.values<std::int64_t>("precursor_charge");
  const auto ia = ta.values<double>("irt"), ib = tb.values<double>("irt");
  const auto& ida = ta.list<std::int32_t>("fragment_ids");
  const auto& idb = tb.list<std::int32_t>("fragment_ids");
  const auto& ma = ta.list<double>("fragment_mzs");
  const auto& mb = tb.list<double>("fragment_mzs");
  const auto& na = ta.list<double>("fragment_ints");
  const auto& nb = tb.list<double>("fragment_ints");
  Worst irt, mz, intensity;
  std::size_t identical_rows = 0;
  for (std::size_t i = 0; i < ta.num_rows(); ++i) {
    if (sa[i] != sb[i] || ca[i] != cb[i]) {
      std::printf("row %zu differs: %s/%lld against %s/%lld\n", i, sa[i].c_str(), static_cast<long long>(ca[i]),
                  sb[i].c_str(), static_cast<long long>(cb[i]));
      return 1;
    }
    const auto ra = ida.row(i), rb = idb.row(i);
    if (!std::equal(ra.begin(), ra.end(), rb.begin(), rb.end())) {
      std::printf("fragment ids of row %zu (%s) differ: %zu against %zu\n", i, sa[i].c_str(), ra.size(), rb.size());
      return 1;
    }
    irt.add(ia[i], ib[i]);
    bool same = ia[i] == ib[i];
    const auto xa = ma.row(i), xb = mb.row(i), ya = na.row(i), yb = nb.row(i);
    for (std::size_t j = 0; j < xa.size(); ++j) {
      mz.add(xa[j], xb[j]);
      intensity.add(ya[j], yb[j]);
      same = same && xa[j] == xb[j] && ya[j] == yb[j];
    }
    identical_rows += same;
  }
  std::printf("%zu rows, %zu identical; max |diff| (relative): irt %.3g (%.3g), fragment_mzs %.3g (%.3g), "
              "fragment_ints %.3g (%.3g)\n",
              ta.num_rows(), identical_rows, irt.abs, irt.rel, mz.abs, mz.rel, intensity.abs, intensity.rel);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The allocator set up as in a library worker, whose build this times.
  karvost::foundation::keep_large_allocations_on_the_heap();
  karvost::foundation::initialize();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "build" && (argc == 5 || argc == 6))
    return build(argv[2], argv[3], std::atoi(argv[4]), argc == 6 ? std::atoll(argv[5]) : 42);
  if (mode == "compare" && (argc == 4 || argc == 5)) return compare(argv[2], argv[3], argc == 5 ? std::atoll(argv[4]) : 0);
  std::fprintf(stderr,
               "usage: %s build <fasta> <out_dir> <threads> [seed]\n"
               "       %s compare <a.ddb> <b.ddb> [rows]\n",
               argv[0], argv[0]);
  return 2;
}
