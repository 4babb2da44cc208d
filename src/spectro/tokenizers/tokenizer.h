#pragma once
// Tokenizers: batches of modified sequences -> the padded token matrices
// that the networks read, and grouping of encoded rows by length. No tensor
// library here; `to_tensor` (spectro/common/torch_checkpoint.h) moves the
// matrices onto a device.
//
// For N sequences and width W:
//   aa_encodings    int64   N x W        residue codes, 0 on pad positions
//   mod_encodings   float32 N x W x 109  atom counts of the modification at
//                                        each position (ATOM_ELEMENTS order)
//   sequence_masks  bool    N x W        true on every encoded position
// ChronologerTokenizer gives aa_encodings only.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/array.h"

namespace karvost::spectro {

inline constexpr std::int64_t N_MOD_FEATURES = 109;

struct EncodedBatch {
  NDArray<std::int64_t> aa_encodings;
  std::optional<NDArray<float>> mod_encodings;
  std::optional<NDArray<bool>> sequence_masks;

  std::int64_t size() const { return aa_encodings.ndim() ? aa_encodings.dim(0) : 0; }
  std::int64_t width() const { return aa_encodings.ndim() ? aa_encodings.dim(1) : 0; }

  // The given rows (in the order given) and only the leading `columns`
  // columns of every matrix; a bound beyond the width stops at the width.
  // IndexError for a row outside the batch.
  EncodedBatch take(std::span<const std::int64_t> rows, std::int64_t columns) const;
};

// A tokenizer held by a predictor back end.
class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  // Encodes a batch of modified sequences, each with at least one residue.
  virtual EncodedBatch encode(std::span<const std::string> modified_sequences) const = 0;
};

// Atom counts of a composition text such as "H(2)C(1)O(1)", one per entry of
// ATOM_ELEMENTS: a known symbol sets its entry (the last count wins when it
// occurs twice), any other symbol adds its count to the catch-all entry
// "?". The empty text gives zeros. A piece without "(" or with a count that
// is not an integer is a ValueError.
std::vector<std::int32_t> get_mod_feature(std::string_view composition);

// Residue codes of the sequence parse (27 at both termini, letters 1-26),
// with the atom-count vector of every modification. `legacy` writes 0 in
// place of both terminal codes (the mask stays true there).
class ModifiedSequenceTokenizer : public Tokenizer {
 public:
  explicit ModifiedSequenceTokenizer(std::optional<std::int64_t> max_seq_length = std::nullopt, bool legacy = false);

  // Width: the longest parsed code array of the call when no fixed length
  // is set (an empty batch is then a ValueError), else max_seq_length + 2
  // (max_seq_length itself in legacy mode). Longer sequences lose their last
  // positions and the modifications on them. A UniMod id beyond the
  // modification table is an IndexError.
  EncodedBatch encode(std::span<const std::string> modified_sequences) const override;

  std::optional<std::int64_t> max_seq_length() const noexcept { return max_seq_length_; }
  bool legacy() const noexcept { return legacy_; }

  // The feature table: N_MOD_FEATURES atom counts per UniMod id from 0 to
  // the largest id of the modification table, from the first composition
  // listed for the id; ids the table lacks have zero rows, ids above the
  // largest none. Stored compactly (the table's ids are sparse and reach
  // far), built once per process and shared by every tokenizer.
  std::int64_t max_unimod_id() const noexcept;
  // The row of an id; IndexError for an id outside 0..max_unimod_id().
  std::span<const float> feature_row(std::int64_t unimod_id) const;

  struct FeatureTable;

 private:
  std::optional<std::int64_t> max_seq_length_;
  bool legacy_;
  std::shared_ptr<const FeatureTable> features_;
};

// The fixed vocabulary of the "chronologer" iRT network: plain residues
// 1-20, modified residues 21-37, N-terminal states 38-43, end code 44.
class ChronologerTokenizer : public Tokenizer {
 public:
  static constexpr std::int64_t NO_MOD_N_TERM = 38;
  static constexpr std::int64_t EOS_INDEX = 44;

  explicit ChronologerTokenizer(std::optional<std::int64_t> max_seq_length = std::nullopt);

  // Width: max_seq_length, or the largest residue count + 2 of the call
  // (an empty batch is then a ValueError). A sequence of more than W - 2
  // residues keeps its first W - 2, with the end code at position W - 1.
  // A C-terminal "." (with or without a tag) is not encoded: the end code
  // follows the last residue.
  EncodedBatch encode(std::span<const std::string> modified_sequences) const override;

  std::optional<std::int64_t> max_seq_length() const noexcept { return max_seq_length_; }

  // Vocabulary lookups: the code of a plain residue (0 when the letter is
  // not one of the 20), of a modified residue "C(UniMod:4)" (0 when it is not
  // listed) and of an N-terminal tag by its UniMod id (NO_MOD_N_TERM when
  // absent or not listed).
  static std::int64_t aa_code(char letter);
  static std::int64_t mod_code(char letter, std::int32_t unimod_id);
  static std::int64_t n_term_code(std::int32_t unimod_id);

 private:
  std::optional<std::int64_t> max_seq_length_;
};

// A group of encoded rows of equal length.
struct LengthGroup {
  std::vector<std::int64_t> rows;  // ascending row order
  std::int64_t length = 0;
};

// Groups the rows of a token matrix by length = (codes > 0) + 2, shortest
// group first, rows of a group in ascending order. A matrix without rows is
// a ValueError.
std::vector<LengthGroup> group_sequences_by_length(const NDArray<std::int64_t>& aa_encodings);

}  // namespace karvost::spectro
