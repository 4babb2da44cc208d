// Feature extraction throughput on a synthetic run of 2,000 cycles x 40
// windows against 100,000 precursors (half of them planted in the run),
// generated in memory. The candidates are the peak groups that selection
// finds for them (two per precursor at most), selected once at set-up.
// Reports precursors and candidates per second on 1 and 8 threads, and the
// peak resident memory of the process (the run itself is about 0.3 GB).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>

#include "foundation/random.h"
#include "peptide_search/feature_extractor.h"
#include "peptide_search/features.h"
#include "peptide_search/selection.h"
#include "synthetic_search_run.h"

namespace karvost::peptide_search {
namespace {

// Measures feature extraction at two levels over one shared synthetic run. Construction runs
// selection once, then turns each peak group into a CandidateTuple whose spans view the run's own
// arrays, so those arrays must outlive the candidates and keep their storage. BM_ParallelExtract
// hands the tuples straight to parallel_extract, while BM_FeatureExtractor passes tables that
// TableInputs derives from the same run and peak groups. Both fetch their inputs before the timed
// loop, so set-up shows in peak memory but not in the rates.
struct FeatureBenchRun : SyntheticSearchRun {
  std::vector<CandidateTuple> candidates;
  PeakGroupTable groups;
  ExtractorParams params;

  FeatureBenchRun() {
    // Candidates from selection, as the search makes them.
    SelectionParameters sel;
    sel.rt_tolerance = 30.0f;
    sel.precursor_mz_tolerance = 15.0f;
    sel.fragment_mz_tolerance = 15.0f;
    sel.candidates_per_precursor = 2;
    const auto tuples = create_precursor_tuples(precursor_columns(), sel.candidates_per_precursor);
    const auto kernel = get_gaussian_kernel(geometry.cycle_length, 1, rts, mobilities, false, 6.0, 0.5, 0.01, 1.0, 2, 30);
    // Sized for the most groups selection may keep: 1,000 tuples at 2 candidates each give room
    // for 2,000.
    auto container = create_candidate_container(tuples.size() * sel.candidates_per_precursor);
    parallel_select(spectra, geometry, tuples, container, kernel, sel, 8);
    groups = candidates_to_df(container);

    for (std::size_t r = 0; r < groups.size(); ++r) {
      // The precursor index doubles as the row number in the run's per-precursor arrays. Any other
      // numbering would pair a peak group with the fragments of a different precursor.
      const std::size_t i = groups.precursor_index[r];
      // One precursor's fragments are the half-open range [start, stop) of the flat arrays: start
      // 12 and stop 20 give offset 12 and 8 fragments.
      const auto nf = static_cast<std::size_t>(stop[i] - start[i]);
      const auto f0 = static_cast<std::size_t>(start[i]);
      CandidateTuple c;
      // Each candidate has its own slot, equal to its position in candidates. BM_ParallelExtract
      // sizes its slots by candidates.size(), so the number is always in range.
      c.output_slot = static_cast<std::uint32_t>(r);
      c.precursor_index = groups.precursor_index[r];
      c.rank = groups.rank[r];
      c.n_aas = static_cast<std::uint8_t>(run.peptides[i].sequence.size());
      c.scan_start = groups.scan_start[r];
      c.scan_stop = groups.scan_stop[r];
      c.scan_center = groups.scan_center[r];
      c.frame_start = groups.frame_start[r];
      c.frame_stop = groups.frame_stop[r];
      c.frame_center = groups.frame_center[r];
      c.charge = static_cast<std::int8_t>(charge[i]);
      c.mz = mz[i];
      // Isotope intensities lie flat, four to a precursor: precursor 3 views elements 12 to 15.
      c.isotope_intensities = std::span<const float>(isotopes).subspan(4 * i, 4);
      c.fragment_ids = std::span<const std::int32_t>(ids).subspan(f0, nf);
      c.fragment_cardinalities = std::span<const std::uint8_t>(cardinality).subspan(f0, nf);
      c.fragment_mzs = std::span<const float>(fragment_mzs).subspan(f0, nf);
      c.theoretical_fragment_mzs = c.fragment_mzs;
      c.fragment_intensities = std::span<const float>(fragment_ints).subspan(f0, nf);
      candidates.push_back(c);
    }
    params.geometry = geometry;
    params.cycle = cycle;
    params.cycle_shape = {1, static_cast<std::int64_t>(spectra.size()), 1, 2};
  }
};

const FeatureBenchRun& bench_run() {
  // Built on the first call and then shared by both benchmarks at every thread count. A copy must
  // not replace it: the copied candidates would still view the arrays of the original.
  static const auto run = std::make_unique<FeatureBenchRun>();
  return *run;
}

// User plus system CPU time of the whole process, seconds.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Whole seconds and microseconds are summed apart: 1 s 600,000 us of user time and 2 s 700,000
  // us of system time give 3 + 1.3 = 4.3 s.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// The kernel keeps a high-water mark for the life of the process, so the value never falls: it
// includes the set-up and any benchmark that ran earlier.
double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

void BM_ParallelExtract(benchmark::State& state) {
  const auto& b = bench_run();
  const int threads = static_cast<int>(state.range(0));
  std::size_t valid = 0;
  const double cpu_before = process_cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Allocated afresh in each pass, so the allocation is part of the measured time and no valid
    // flag from an earlier pass is counted.
    FeatureSlots slots(b.candidates.size(), b.params.top_k_fragments);
    parallel_extract(b.spectra, b.candidates, b.params, slots, threads);
    valid = static_cast<std::size_t>(std::count(slots.valid.begin(), slots.valid.end(), 1));
    benchmark::DoNotOptimize(slots.features.data());
  }
  // Serves as the divisor for busy_threads: 12 s of CPU time over 2 s of wall time reports 6.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  // Process CPU time over wall time: the threads that were really busy (on
  // a loaded machine fewer than asked for).
  state.counters["busy_threads"] = (process_cpu_seconds() - cpu_before) / wall;
  const auto iterations = static_cast<double>(state.iterations());
  // kIsRate divides by the time of the whole loop, so the count of one pass is first multiplied by
  // the number of passes.
  state.counters["precursors/s"] =
      benchmark::Counter(static_cast<double>(b.precursor_index.size()) * iterations, benchmark::Counter::kIsRate);
  state.counters["candidates/s"] =
      benchmark::Counter(static_cast<double>(b.candidates.size()) * iterations, benchmark::Counter::kIsRate);
  state.counters["candidates"] = static_cast<double>(b.candidates.size());
  state.counters["extracted"] = static_cast<double>(valid);
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_ParallelExtract)->Arg(1)->Arg(8)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The same candidates through the table side: library and candidate tables
// in, feature and fragment tables out (joins and column building included).
struct TableInputs {
  Table library, candidates;
  std::vector<float> cycle;

  explicit TableInputs(const FeatureBenchRun& b) {
    const std::size_t n = b.precursor_index.size();
    foundation::ListData<float> iso, mzs, ints;
    foundation::ListData<std::int32_t> ids, card;
    std::vector<std::string> sequence;
    std::vector<std::int32_t> n_aas, group, channel(n, 0);
    std::vector<bool> decoy(n, false);
    for (std::size_t i = 0; i < n; ++i) {
      const auto f0 = static_cast<std::size_t>(b.start[i]);
      const auto nf = static_cast<std::size_t>(b.stop[i] - b.start[i]);
      iso.push_back(std::span<const float>(b.isotopes).subspan(4 * i, 4));
      mzs.push_back(std::span<const float>(b.fragment_mzs).subspan(f0, nf));
      ints.push_back(std::span<const float>(b.fragment_ints).subspan(f0, nf));
      ids.push_back(std::span<const std::int32_t>(b.ids).subspan(f0, nf));
      // Every fragment gets cardinality 1, built here as 32-bit integers because the run's own
      // array holds 8-bit ones.
      const std::vector<std::int32_t> ones(nf, 1);
      card.push_back(std::span<const std::int32_t>(ones));
      sequence.push_back(b.run.peptides[i].sequence);
      n_aas.push_back(static_cast<std::int32_t>(b.run.peptides[i].sequence.size()));
      group.push_back(static_cast<std::int32_t>(i));
    }
    library.add_column("precursor_index", std::vector<std::int64_t>(b.precursor_index));
    library.add_column("modified_sequence", std::move(sequence));
    library.add_column("charge", std::vector<std::int32_t>(b.charge));
    library.add_column("decoy", decoy);
    library.add_column("n_aas", std::move(n_aas));
    library.add_column("mz", std::vector<float>(b.mz));
    library.add_column("isotope_ints", std::move(iso));
    library.add_column("fragment_ids", ids);
    // Passed without a move because the same lists are needed again below, where
    // theoretical_fragment_mzs takes them over.
    library.add_column("fragment_mzs", mzs);
    library.add_column("fragment_ints", std::move(ints));
    library.add_column("elution_group_index", std::move(group));
    library.add_column("rt", std::vector<float>(b.rt));
    library.add_column("channel", std::move(channel));
    library.add_column("fragment_cardinality", std::move(card));
    library.add_column("theoretical_fragment_mzs", std::move(mzs));
    // Looks up elution_group_index and decoy for the peak groups by precursor_index, so the
    // library columns have to be in place first.
    candidates = merge_missing_columns(b.groups.to_table(), library, {"elution_group_index", "decoy"},
                                       {"precursor_index"});
  }
};

void BM_FeatureExtractor(benchmark::State& state) {
  const auto& b = bench_run();
  // Static, so the second thread count reuses the tables made for the first.
  static const TableInputs inputs(b);
  const int threads = static_cast<int>(state.range(0));
  foundation::Search search;
  foundation::Scoring scoring;
  FeatureExtractor extractor(search, scoring, b.geometry, b.params.cycle, b.params.cycle_shape, 15.0f, 15.0f,
                             std::nullopt, std::nullopt, threads);
  std::size_t rows = 0, fragment_rows = 0;
  for (auto _ : state) {
    // Both result tables live for one pass only, so freeing them is timed along with building
    // them.
    auto [features, fragments] = extractor.extract(b.rts, b.spectra, inputs.candidates, inputs.library);
    rows = features.num_rows();
    fragment_rows = fragments.num_rows();
  }
  state.counters["precursors/s"] = benchmark::Counter(
      static_cast<double>(b.precursor_index.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["feature_rows"] = static_cast<double>(rows);
  state.counters["fragment_rows"] = static_cast<double>(fragment_rows);
  state.counters["peak_rss_MB"] = peak_rss_mb();
}
BENCHMARK(BM_FeatureExtractor)->Arg(1)->Arg(8)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace karvost::peptide_search
