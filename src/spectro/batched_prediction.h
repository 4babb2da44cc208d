#pragma once
// The batch handling that the tensor and the ONNX back ends share: input
// checks, tokenization, grouping of the encoded rows by length, and the
// scaling of the raw outputs. Each back end supplies only the call that runs
// its network on one encoded batch.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/array.h"
#include "spectro/predictors.h"
#include "spectro/tokenizers/tokenizer.h"
#include "spectro/utils/sparse_fragments.h"

namespace karvost::spectro {

// Number of fragment positions of each row: its residues minus one. The
// residue codes are 1..26 in both token forms (terminal codes are 0 or 27).
std::vector<std::int64_t> own_fragment_positions(const NDArray<std::int64_t>& aa);

// The fragment grid of one encoded batch, given per row its charge, its
// collision energy and its number of own fragment positions.
using FragmentGridFn = std::function<NDArray<float>(const EncodedBatch& tokens, std::span<const std::int64_t> charges,
                                                    std::span<const float> energies,
                                                    std::span<const std::int64_t> own_positions)>;

// ValueError when the charges do not match the sequences; with
// `group_by_length` every group of equal length runs as its own batch.
std::vector<SparseFragments> predict_fragments_batched(const Tokenizer& tokenizer,
                                                       const SparseFragmentConverter& converter, bool group_by_length,
                                                       std::span<const std::string> modified_sequences,
                                                       std::span<const std::int64_t> precursor_charges,
                                                       const CollisionEnergies& collision_energies,
                                                       const FragmentGridFn& predict_grid);

// The raw (unscaled) iRT value of every row of one encoded batch.
using RawValuesFn = std::function<std::vector<float>(const EncodedBatch& tokens)>;

// raw * slope + intercept per sequence. RuntimeError "The iRT {source} gave
// {k} values for {n} sequences" when a batch's values do not match its rows.
std::vector<float> predict_irt_batched(const Tokenizer& tokenizer, bool group_by_length, float slope,
                                       float intercept, std::span<const std::string> modified_sequences,
                                       std::string_view source, const RawValuesFn& predict_raw);

// The CCS value of every row of one encoded batch, given its scaled charges.
using CCSValuesFn = std::function<std::vector<float>(const EncodedBatch& tokens, std::span<const float> scaled_charges)>;

// The network reads charge * charge_factor; ValueError when the charges do
// not match the sequences.
std::vector<float> predict_ccs_batched(const Tokenizer& tokenizer, bool group_by_length, float charge_factor,
                                       std::span<const std::string> modified_sequences,
                                       std::span<const std::int64_t> precursor_charges,
                                       const CCSValuesFn& predict_encoded);

}  // namespace karvost::spectro
