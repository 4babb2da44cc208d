// Parsing modified sequences and computing precursor m/z over a
// library-sized set of sequences (one million tryptic-like peptides).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "foundation/constants.h"
#include "foundation/init.h"
#include "foundation/sequence.h"

namespace kf = karvost::foundation;

namespace {

// Sequences stored the way a library's text column holds them: one
// contiguous buffer with views into it.
struct Library {
  std::string buffer;
  std::vector<std::string_view> sequences;
  std::vector<int> charges;
};

// Tryptic-like peptides of 7-30 residues ending in K or R; every C carries
// carbamidomethyl, a third of the M oxidation, one in twenty an N-terminal
// acetyl; charges 2-4.
const Library& library() {
  static const Library lib = [] {
    Library l;
    constexpr std::size_t n = 1'000'000;
    std::mt19937_64 rng(20240611);
    std::uniform_int_distribution<int> length(7, 30), residue(0, 17), charge(2, 4), percent(0, 99);
    constexpr std::string_view body = "ACDEFGHILMNPQSTVWY";  // no K/R inside
    std::vector<std::size_t> ends;
    ends.reserve(n);
    l.charges.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      std::string s;
      if (percent(rng) < 5) s += ".(UniMod:1)";
      const int len = length(rng);
      for (int k = 0; k < len - 1; ++k) {
        const char aa = body[static_cast<std::size_t>(residue(rng))];
        s += aa;
        if (aa == 'C') s += "(UniMod:4)";
        if (aa == 'M' && percent(rng) < 33) s += "(UniMod:35)";
      }
      s += percent(rng) < 50 ? 'K' : 'R';
      l.buffer += s;
      ends.push_back(l.buffer.size());
      l.charges.push_back(charge(rng));
    }
    std::size_t start = 0;
    for (std::size_t end : ends) {
      l.sequences.emplace_back(l.buffer.data() + start, end - start);
      start = end;
    }
    return l;
  }();
  return lib;
}

void ParseAndPrecursorMz(benchmark::State& state) {
  kf::initialize();
  const Library& lib = library();
  kf::ParsedSequence parsed;  // reused: no allocation once warm
  for (auto _ : state) {
    double sum = 0.0;
    for (std::size_t i = 0; i < lib.sequences.size(); ++i) {
      kf::parse_modified_sequence(lib.sequences[i], parsed);
      sum += kf::compute_precursor_mz(parsed.codes, parsed.mod_ids, lib.charges[i]);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lib.sequences.size()));
}
BENCHMARK(ParseAndPrecursorMz)->Unit(benchmark::kMillisecond);

void PrecursorMzFromText(benchmark::State& state) {
  kf::initialize();
  const Library& lib = library();
  for (auto _ : state) {
    double sum = 0.0;
    for (std::size_t i = 0; i < lib.sequences.size(); ++i)
      sum += kf::compute_precursor_mz(lib.sequences[i], lib.charges[i]);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lib.sequences.size()));
}
BENCHMARK(PrecursorMzFromText)->Unit(benchmark::kMillisecond);

// The allocating form, for comparison.
void ParseFreshResult(benchmark::State& state) {
  kf::initialize();
  const Library& lib = library();
  for (auto _ : state) {
    std::size_t total = 0;
    for (std::string_view s : lib.sequences) total += kf::parse_modified_sequence(s).codes.size();
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lib.sequences.size()));
}
BENCHMARK(ParseFreshResult)->Unit(benchmark::kMillisecond);

}  // namespace
