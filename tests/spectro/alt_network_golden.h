/*
 * Builds the expected parameter names and shapes of a network as entries in one Shapes map. Each
 * add function writes under a dotted prefix that the caller chooses, and the larger ones, such as
 * encoder layers and prediction heads, are put together from the small linear, norm and attention
 * ones. The names and the order of dimensions follow the PyTorch state dict, so a change to a
 * suffix here changes what a network has to match.
 */
#pragma once
// Hand-written weight layouts of the recurrent, convolutional, attention
// and ensemble networks, written out from their documented member tables so
// that a test compares a network against them (never against itself).
#include <cstdint>
#include <string>
#include <vector>

#include "network_fixtures.h"

namespace karvost::spectro::testing {

inline void add_linear(Shapes& s, const std::string& p, std::int64_t out, std::int64_t in, bool bias = true) {
  s[p + ".weight"] = {out, in};
  // Without a bias the key is left out altogether; it is not given an empty shape.
  if (bias) s[p + ".bias"] = {out};
}

inline void add_conv(Shapes& s, const std::string& p, std::int64_t out, std::int64_t in, std::int64_t k) {
  s[p + ".weight"] = {out, in, k};
  s[p + ".bias"] = {out};
}

inline void add_bn(Shapes& s, const std::string& p, std::int64_t c) {
  s[p + ".weight"] = {c};
  s[p + ".bias"] = {c};
  s[p + ".running_mean"] = {c};
  s[p + ".running_var"] = {c};
  // The batch counter is a scalar, so its shape has no dimensions.
  s[p + ".num_batches_tracked"] = {};
}

inline void add_norm(Shapes& s, const std::string& p, std::int64_t c) {
  s[p + ".weight"] = {c};
  s[p + ".bias"] = {c};
}

inline void add_embedding(Shapes& s, const std::string& p, std::int64_t rows, std::int64_t width) {
  s[p + ".weight"] = {rows, width};
}

inline void add_mha(Shapes& s, const std::string& p, std::int64_t e) {
  // Query, key and value projections are stacked in one matrix: e = 8 gives {24, 8}.
  s[p + ".in_proj_weight"] = {3 * e, e};
  s[p + ".in_proj_bias"] = {3 * e};
  add_linear(s, p + ".out_proj", e, e);
}

// Bidirectional recurrent layer: gates = 4 (LSTM) or 3 (GRU).
inline void add_rnn(Shapes& s, const std::string& p, std::int64_t in, std::int64_t hidden, std::int64_t layers,
                    std::int64_t gates) {
  for (std::int64_t l = 0; l < layers; ++l)
    for (const std::string dir : {"", "_reverse"}) {
      const auto k = std::to_string(l) + dir;
      // Later layers read both directions of the layer below joined together. An LSTM with in = 10
      // and hidden = 8 has {32, 10} in layer 0 and {32, 16} in layer 1.
      s[p + ".weight_ih_l" + k] = {gates * hidden, l == 0 ? in : 2 * hidden};
      s[p + ".weight_hh_l" + k] = {gates * hidden, hidden};
      s[p + ".bias_ih_l" + k] = {gates * hidden};
      s[p + ".bias_hh_l" + k] = {gates * hidden};
    }
}

inline void add_encoder_layers(Shapes& s, const std::string& p, std::int64_t d, std::int64_t ff, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) {
    const auto l = p + ".layers." + std::to_string(i);
    add_mha(s, l + ".self_attn", d);
    add_linear(s, l + ".linear1", ff, d);
    add_linear(s, l + ".linear2", d, ff);
    add_norm(s, l + ".norm1", d);
    add_norm(s, l + ".norm2", d);
  }
}

inline std::vector<std::string> head_keys(std::int64_t f, std::int64_t n, std::int64_t c) {
  std::vector<std::string> keys;
  for (std::int64_t i = 0; i < f; ++i)
    for (std::int64_t j = 0; j < n; ++j)
      for (std::int64_t k = 0; k < c; ++k)
        keys.push_back("frag" + std::to_string(i) + "_mod" + std::to_string(j) + "_charge" + std::to_string(k));
  return keys;
}

// FragmentPredictionHead with input_dim features (W = input_dim + 17).
inline void add_fragment_head(Shapes& s, const std::string& p, std::int64_t input_dim,
                              const std::vector<std::int64_t>& hidden, std::int64_t f, std::int64_t n, std::int64_t c,
                              std::int64_t max_precursor_charge, bool conv = true) {
  const auto w = input_dim + 17;
  // One row more than the highest charge, so the charge itself can serve as the row index.
  add_embedding(s, p + ".charge_embedding", max_precursor_charge + 1, 16);
  if (conv) add_conv(s, p + ".dim_reduction.0", w, w, 4);
  for (const auto& key : head_keys(f, n, c)) {
    // Only every third position holds weights: two hidden sizes give layers .0, .3 and .6, the
    // last with one output. With no hidden sizes, .0 maps straight from w to 1.
    std::int64_t previous = w, pos = 0;
    for (auto h : hidden) {
      add_linear(s, p + ".predictors." + key + "." + std::to_string(pos), h, previous);
      previous = h;
      pos += 3;
    }
    add_linear(s, p + ".predictors." + key + "." + std::to_string(pos), 1, previous);
  }
}

// Per-position sigmoid heads of linear layers: .0 width -> hidden, .3 hidden -> 1.
inline void add_linear_heads(Shapes& s, const std::string& p, std::int64_t width, std::int64_t hidden, std::int64_t f,
                             std::int64_t n, std::int64_t c) {
  for (const auto& key : head_keys(f, n, c)) {
    add_linear(s, p + "." + key + ".0", hidden, width);
    add_linear(s, p + "." + key + ".3", 1, hidden);
  }
}

inline Shapes with_prefix(const Shapes& s, const std::string& prefix) {
  Shapes out;
  // The prefix is joined as it is, so the caller has to include the final dot.
  for (const auto& [k, v] : s) out[prefix + k] = v;
  return out;
}

// A key already present keeps its old shape, whereas the add functions overwrite it.
inline void merge(Shapes& into, const Shapes& more) { into.insert(more.begin(), more.end()); }

}  // namespace karvost::spectro::testing
