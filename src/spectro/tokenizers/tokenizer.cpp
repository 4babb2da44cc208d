/*
 * Encodes modified sequences into padded token matrices in two vocabularies, cuts rows and columns
 * out of such a batch, and groups its rows by length. Both encoders parse the whole batch before
 * they allocate, because the width without a fixed length depends on the longest sequence.
 * ModifiedSequenceTokenizer also writes the atom counts of the modifications, read from one shared
 * table that get_mod_feature fills from the modification table. group_sequences_by_length gives
 * row lists with a length, which fit the arguments of EncodedBatch::take.
 */
#include "spectro/tokenizers/tokenizer.h"

#include <algorithm>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "foundation/sequence.h"

namespace karvost::spectro {

namespace fd = karvost::foundation;

namespace {

// A boolean matrix over its own storage (std::vector<bool> has none).
NDArray<bool> bool_array(std::shared_ptr<bool[]> data, std::size_t n, std::vector<std::int64_t> shape) {
  // Read before the move: afterwards data is empty and data.get() would be null. The aliasing
  // shared_ptr keeps the buffer's owner, and with it the array delete.
  const bool* p = data.get();
  return NDArray<bool>(SharedArray<bool>(std::shared_ptr<const void>(std::move(data), p), p, n), std::move(shape));
}

std::shared_ptr<bool[]> bool_buffer(std::size_t n) {
  std::shared_ptr<bool[]> b(new bool[std::max<std::size_t>(n, 1)]);
  std::fill(b.get(), b.get() + n, false);
  return b;
}

}  // namespace

// The whole row list is checked before anything is copied. A row listed twice is copied twice, a
// negative column bound gives zero columns, and the optional matrices are present in the result
// just when the batch has them.
EncodedBatch EncodedBatch::take(std::span<const std::int64_t> rows, std::int64_t columns) const {
  const std::int64_t n = size(), w = width();
  const std::int64_t cols = std::clamp<std::int64_t>(columns, 0, w);
  for (auto r : rows)
    if (r < 0 || r >= n) throw IndexError(fmt::format("Row {} is outside a batch of {} sequences", r, n));
  const auto m = static_cast<std::int64_t>(rows.size());
  EncodedBatch out;
  {
    std::vector<std::int64_t> aa(static_cast<std::size_t>(m * cols));
    // The source is stepped by the full width w and the target by cols. With w = 10 and cols = 6,
    // row 2 is read from offset 20 and its first 6 codes land at i * 6.
    for (std::int64_t i = 0; i < m; ++i)
      std::copy_n(aa_encodings.data() + rows[i] * w, cols, aa.data() + i * cols);
    out.aa_encodings = NDArray<std::int64_t>(std::move(aa), {m, cols});
  }
  if (mod_encodings) {
    std::vector<float> mod(static_cast<std::size_t>(m * cols * N_MOD_FEATURES));
    for (std::int64_t i = 0; i < m; ++i)
      std::copy_n(mod_encodings->data() + rows[i] * w * N_MOD_FEATURES, cols * N_MOD_FEATURES,
                  mod.data() + i * cols * N_MOD_FEATURES);
    out.mod_encodings = NDArray<float>(std::move(mod), {m, cols, N_MOD_FEATURES});
  }
  if (sequence_masks) {
    const auto total = static_cast<std::size_t>(m * cols);
    auto mask = bool_buffer(total);
    for (std::int64_t i = 0; i < m; ++i)
      std::copy_n(sequence_masks->data() + rows[i] * w, cols, mask.get() + i * cols);
    out.sequence_masks = bool_array(std::move(mask), total, {m, cols});
  }
  return out;
}

std::vector<std::int32_t> get_mod_feature(std::string_view composition) {
  std::vector<std::int32_t> feature(fd::N_ATOM_ELEMENTS, 0);
  // Closing brackets at the end are dropped so that splitting at ')' leaves no empty last piece:
  // H(2)C(1) loses its final bracket and splits into "H(2" and "C(1".
  std::string_view text = composition;
  while (!text.empty() && text.back() == ')') text.remove_suffix(1);
  if (text.empty()) return feature;
  auto bad = [&](std::string_view piece, const char* why) {
    return ValueError(fmt::format("Invalid modification composition '{}': piece '{}' {}", composition, piece, why));
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(')', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    const std::size_t open = piece.find('(');
    if (open == std::string_view::npos) throw bad(piece, "has no '('");
    if (piece.find('(', open + 1) != std::string_view::npos) throw bad(piece, "has more than one '('");
    const std::string_view symbol = piece.substr(0, open);
    std::string_view count_text = piece.substr(open + 1);
    // from_chars accepts a minus sign but no plus sign, so a leading '+' is taken off by hand.
    if (!count_text.empty() && count_text.front() == '+') count_text.remove_prefix(1);
    std::int32_t count = 0;
    const auto [ptr, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
    // The ptr test rejects trailing characters such as "2x", and ec reports text without digits
    // and counts beyond 32 bits.
    if (count_text.empty() || ec != std::errc() || ptr != count_text.data() + count_text.size())
      throw bad(piece, "has a count that is not an integer");
    if (const auto idx = fd::atom_index(symbol))
      feature[*idx] = count;
    else
      feature[fd::ATOM_OTHER_INDEX] += count;
    start = end + 1;
  }
  return feature;
}

// A full matrix would spend N_MOD_FEATURES floats on each unused id, so ids map to packed rows and
// ids without a composition share zeros.
struct ModifiedSequenceTokenizer::FeatureTable {
  std::vector<std::int32_t> row_of;  // UniMod id -> row in `rows`, -1 for a zero row
  std::vector<float> rows;           // N_MOD_FEATURES per row
  std::vector<float> zeros = std::vector<float>(N_MOD_FEATURES, 0.0f);
};

namespace {

// The feature table of the modification table, built on first use. The
// modification table is read-only once the program has started.
std::shared_ptr<const ModifiedSequenceTokenizer::FeatureTable> shared_feature_table() {
  // A function-local static is initialised once even when several threads arrive together; an
  // initialisation that throws is tried again on the next call.
  static const std::shared_ptr<const ModifiedSequenceTokenizer::FeatureTable> table = [] {
    auto t = std::make_shared<ModifiedSequenceTokenizer::FeatureTable>();
    const auto& mods = fd::MODIFICATION_TABLE;
    std::int64_t max_id = -1;
    for (auto id : mods.unimod_id) max_id = std::max<std::int64_t>(max_id, id);
    t->row_of.assign(static_cast<std::size_t>(max_id + 1), -1);
    for (std::size_t r = 0; r < mods.unimod_id.size(); ++r) {
      auto& slot = t->row_of[static_cast<std::size_t>(mods.unimod_id[r])];
      if (slot >= 0) continue;  // the first composition of an id counts
      const auto feature = get_mod_feature(mods.composition[r]);
      // The row number is taken before the insert, while rows.size() still marks where the new row
      // starts. The division holds only if a feature vector has exactly N_MOD_FEATURES entries.
      slot = static_cast<std::int32_t>(t->rows.size() / N_MOD_FEATURES);
      t->rows.insert(t->rows.end(), feature.begin(), feature.end());
    }
    return t;
  }();
  return table;
}

}  // namespace

ModifiedSequenceTokenizer::ModifiedSequenceTokenizer(std::optional<std::int64_t> max_seq_length, bool legacy)
    : max_seq_length_(max_seq_length), legacy_(legacy), features_(shared_feature_table()) {}

std::int64_t ModifiedSequenceTokenizer::max_unimod_id() const noexcept {
  return static_cast<std::int64_t>(features_->row_of.size()) - 1;
}

std::span<const float> ModifiedSequenceTokenizer::feature_row(std::int64_t unimod_id) const {
  if (unimod_id < 0 || unimod_id > max_unimod_id())
    throw IndexError(fmt::format("UniMod id {} is outside the modification table (0-{})", unimod_id, max_unimod_id()));
  const std::int32_t r = features_->row_of[static_cast<std::size_t>(unimod_id)];
  if (r < 0) return features_->zeros;
  return std::span<const float>(features_->rows.data() + static_cast<std::size_t>(r) * N_MOD_FEATURES,
                                N_MOD_FEATURES);
}

EncodedBatch ModifiedSequenceTokenizer::encode(std::span<const std::string> modified_sequences) const {
  const auto n = static_cast<std::int64_t>(modified_sequences.size());
  std::vector<fd::ParsedSequence> parsed(modified_sequences.size());
  for (std::size_t i = 0; i < parsed.size(); ++i) fd::parse_modified_sequence(modified_sequences[i], parsed[i]);

  std::int64_t width = 0;
  if (max_seq_length_) {
    // Parsed codes include both termini, hence the + 2: a limit of 30 gives 32 columns, which hold
    // 30 residues. In legacy mode the same limit gives 30 columns, which hold 28 residues and both
    // termini.
    width = legacy_ ? *max_seq_length_ : *max_seq_length_ + 2;
  } else {
    if (parsed.empty()) throw ValueError("Cannot encode an empty batch without a fixed sequence length");
    for (const auto& p : parsed) width = std::max<std::int64_t>(width, static_cast<std::int64_t>(p.codes.size()));
  }
  // A negative fixed length would otherwise turn into a huge unsigned size in the allocations
  // below.
  width = std::max<std::int64_t>(width, 0);

  std::vector<std::int64_t> aa(static_cast<std::size_t>(n * width), 0);
  std::vector<float> mod(static_cast<std::size_t>(n * width * N_MOD_FEATURES), 0.0f);
  const auto total = static_cast<std::size_t>(n * width);
  auto mask = bool_buffer(total);
  for (std::int64_t i = 0; i < n; ++i) {
    const auto& p = parsed[static_cast<std::size_t>(i)];
    const std::int64_t len = std::min<std::int64_t>(static_cast<std::int64_t>(p.codes.size()), width);
    for (std::int64_t k = 0; k < len; ++k) {
      std::int64_t code = p.codes[static_cast<std::size_t>(k)];
      if (legacy_ && code == fd::TERMINUS_CODE) code = 0;
      aa[static_cast<std::size_t>(i * width + k)] = code;
      mask[static_cast<std::size_t>(i * width + k)] = true;
    }
    for (std::size_t j = 0; j < p.mod_sites.size(); ++j) {
      const std::int64_t site = p.mod_sites[j];
      if (site >= len) continue;  // cut off with its residue
      // The lookup comes after the cut, so an out-of-range id on a dropped position raises
      // nothing. The row is copied, not added, so of two modifications on one site the later one
      // stays.
      const auto feature = feature_row(p.mod_ids[j]);
      std::copy(feature.begin(), feature.end(), mod.data() + (i * width + site) * N_MOD_FEATURES);
    }
  }
  EncodedBatch out;
  out.aa_encodings = NDArray<std::int64_t>(std::move(aa), {n, width});
  out.mod_encodings = NDArray<float>(std::move(mod), {n, width, N_MOD_FEATURES});
  out.sequence_masks = bool_array(std::move(mask), total, {n, width});
  return out;
}

ChronologerTokenizer::ChronologerTokenizer(std::optional<std::int64_t> max_seq_length)
    : max_seq_length_(max_seq_length) {}

std::int64_t ChronologerTokenizer::aa_code(char letter) {
  constexpr std::string_view kAA = "ACDEFGHIKLMNPQRSTVWY";
  // The position is shifted by one because 0 is the pad code: A gives 1 and Y gives 20.
  const auto pos = kAA.find(letter);
  return pos == std::string_view::npos ? 0 : static_cast<std::int64_t>(pos) + 1;
}

std::int64_t ChronologerTokenizer::mod_code(char letter, std::int32_t unimod_id) {
  struct Entry {
    char letter;
    std::int32_t id;
    std::int64_t code;
  };
  static constexpr Entry kMod[] = {
      {'C', 4, 21},   {'M', 35, 22},  {'C', 385, 23}, {'E', 27, 24},  {'Q', 28, 24},   {'S', 21, 25},
      {'T', 21, 26},  {'Y', 21, 27},  {'K', 1, 28},   {'K', 125, 29}, {'K', 121, 30},  {'K', 34, 31},
      {'K', 36, 32},  {'K', 37, 33},  {'R', 34, 34},  {'R', 36, 35},  {'K', 739, 36},  {'K', 737, 37},
  };
  for (const auto& e : kMod)
    if (e.letter == letter && e.id == unimod_id) return e.code;
  return 0;
}

std::int64_t ChronologerTokenizer::n_term_code(std::int32_t unimod_id) {
  switch (unimod_id) {
    case 1: return 39;
    case 27:
    case 28: return 40;
    case 385: return 41;
    case 737: return 42;
    case 739: return 43;
    default: return NO_MOD_N_TERM;
  }
}

// Worked row for "PEPTIDE" without a fixed length: 7 residues give width 9, and the codes are 38,
// 13, 4, 13, 17, 8, 3, 4, 44. The leading "." takes column 0, so element k goes to column k.
EncodedBatch ChronologerTokenizer::encode(std::span<const std::string> modified_sequences) const {
  struct Element {
    char c;
    std::int32_t id;
  };
  std::vector<std::vector<Element>> elements(modified_sequences.size());
  std::int64_t longest = 0;
  for (std::size_t i = 0; i < modified_sequences.size(); ++i) {
    // A leading "." is put in front first, so a bare leading tag lands on it.
    const std::string& given = modified_sequences[i];
    const std::string text = (!given.empty() && given.front() == '.') ? given : "." + given;
    auto& el = elements[i];
    fd::scan_modified_sequence(text, [&](char c, std::int32_t id) { el.push_back({c, id}); });
    std::int64_t residues = 0;
    for (const auto& e : el) residues += e.c != '.';
    longest = std::max(longest, residues + 2);
  }
  std::int64_t width = 0;
  if (max_seq_length_) {
    width = *max_seq_length_;
  } else {
    if (modified_sequences.empty()) throw ValueError("Cannot encode an empty batch without a fixed sequence length");
    width = longest;
  }
  width = std::max<std::int64_t>(width, 0);
  const auto n = static_cast<std::int64_t>(modified_sequences.size());
  std::vector<std::int64_t> aa(static_cast<std::size_t>(n * width), 0);
  for (std::int64_t i = 0; i < n; ++i) {
    std::int64_t* row = aa.data() + i * width;
    const auto& el = elements[static_cast<std::size_t>(i)];
    std::int64_t last = -1;
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(el.size()) && k < width; ++k) {
      const Element& e = el[static_cast<std::size_t>(k)];
      if (e.c == '.') {
        if (k > 0) break;  // C-terminus: the end code follows the residues
        row[0] = e.id >= 0 ? n_term_code(e.id) : NO_MOD_N_TERM;
      } else if (const std::int64_t plain = aa_code(e.c); plain > 0) {
        // An unlisted modification falls back to the plain code: M with id 35 gives 22, M with an
        // id not listed for it gives 11.
        const std::int64_t modified = e.id >= 0 ? mod_code(e.c, e.id) : 0;
        row[k] = modified > 0 ? modified : plain;
      }
      // Reached for a letter outside the vocabulary too: its column keeps 0 and the end code still
      // goes behind it.
      last = k;
      // Keeps the last column free for the end code. With width 5 the loop stops after k = 3, so
      // three residues are kept and the end code goes to column 4.
      if (k >= width - 2) break;
    }
    // With width 1 the N-terminal code fills the row and the end code is left out; with width 0
    // nothing is written.
    if (last + 1 < width) row[last + 1] = EOS_INDEX;
  }
  EncodedBatch out;
  out.aa_encodings = NDArray<std::int64_t>(std::move(aa), {n, width});
  return out;
}

std::vector<LengthGroup> group_sequences_by_length(const NDArray<std::int64_t>& aa_encodings) {
  if (aa_encodings.ndim() != 2 || aa_encodings.dim(0) == 0)
    throw ValueError("group_sequences_by_length needs a token matrix with at least one row");
  const std::int64_t n = aa_encodings.dim(0), w = aa_encodings.dim(1);
  std::vector<std::int64_t> lengths(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t* row = aa_encodings.data() + i * w;
    // In a legacy row the termini have code 0 and are not counted, so 7 residues give 7 + 2 = 9,
    // the number of encoded positions.
    lengths[static_cast<std::size_t>(i)] = std::count_if(row, row + w, [](std::int64_t c) { return c > 0; }) + 2;
  }
  std::vector<std::int64_t> order(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) order[static_cast<std::size_t>(i)] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
    return lengths[static_cast<std::size_t>(a)] < lengths[static_cast<std::size_t>(b)];
  });
  std::vector<LengthGroup> groups;
  for (std::int64_t r : order) {
    const std::int64_t len = lengths[static_cast<std::size_t>(r)];
    // Equal lengths are adjacent after the sort, so comparing with the last group is enough.
    // Lengths 9, 7, 9 give group 7 with row 1, then group 9 with rows 0 and 2.
    if (groups.empty() || groups.back().length != len) groups.push_back({{}, len});
    groups.back().rows.push_back(r);
  }
  return groups;
}

}  // namespace karvost::spectro
