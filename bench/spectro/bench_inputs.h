#pragma once
// Inputs and timing loops shared by the predictor benchmarks, so that the
// tensor-only and the side-by-side figures time the same calls.
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "spectro/predictors.h"

namespace karvost::spectro::bench {

// Tryptic-like peptides of 7 to 30 residues ending in K or R, with
// carbamidomethylated cysteines and some oxidised methionines.
inline std::vector<std::string> peptides(std::size_t n, std::uint64_t seed) {
  static const std::string residues = "ACDEFGHIKLMNPQRSTVWY";
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> length(7, 30), letter(0, 19), coin(0, 3);
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string s;
    const int len = length(rng);
    for (int k = 0; k < len - 1; ++k) {
      char c = residues[letter(rng)];
      if (c == 'K' || c == 'R') c = 'L';
      s += c;
      if (c == 'C') s += "(UniMod:4)";
      if (c == 'M' && coin(rng) == 0) s += "(UniMod:35)";
    }
    s += coin(rng) < 2 ? 'K' : 'R';
    out.push_back(std::move(s));
  }
  return out;
}

// Charges 2, 3, 4, 2, 3, 4, ...
inline std::vector<std::int64_t> cycling_charges(std::size_t n) {
  std::vector<std::int64_t> charges(n);
  for (std::size_t i = 0; i < n; ++i) charges[i] = 2 + static_cast<std::int64_t>(i % 3);
  return charges;
}

// Calls of 64 precursors (the library's block size) at energy 25, cycling
// over 16 blocks of peptides.
inline void time_fragment_calls(benchmark::State& state, const FragmentPredictor& predictor) {
  const auto seqs = peptides(64 * 16, 7);
  const auto charges = cycling_charges(seqs.size());
  std::size_t block = 0, done = 0;
  for (auto _ : state) {
    const auto offset = (block++ % 16) * 64;
    auto out = predictor.predict(std::span(seqs).subspan(offset, 64), std::span(charges).subspan(offset, 64), 25.0);
    benchmark::DoNotOptimize(out.data());
    done += 64;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(done));
}

// Calls of 512 peptides, cycling over 4 blocks.
inline void time_irt_calls(benchmark::State& state, const iRTPredictor& predictor) {
  const auto seqs = peptides(512 * 4, 8);
  std::size_t block = 0, done = 0;
  for (auto _ : state) {
    const auto offset = (block++ % 4) * 512;
    auto out = predictor.predict(std::span(seqs).subspan(offset, 512));
    benchmark::DoNotOptimize(out.data());
    done += 512;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(done));
}

}  // namespace karvost::spectro::bench
