// Tokenizers and length grouping: the worked examples of both tokenizers,
// widths and truncation, the modification feature table, and grouping.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "spectro/tokenizers/tokenizer.h"

namespace karvost::spectro {
namespace {

std::vector<std::int64_t> row(const NDArray<std::int64_t>& m, std::int64_t r) {
  return {m.data() + r * m.dim(1), m.data() + (r + 1) * m.dim(1)};
}
std::vector<bool> mask_row(const NDArray<bool>& m, std::int64_t r) {
  return std::vector<bool>(m.data() + r * m.dim(1), m.data() + (r + 1) * m.dim(1));
}
// Positions of a row whose modification vector is not all zero.
std::vector<std::int64_t> modified_positions(const NDArray<float>& mod, std::int64_t r) {
  std::vector<std::int64_t> out;
  for (std::int64_t k = 0; k < mod.dim(1); ++k)
    for (std::int64_t f = 0; f < mod.dim(2); ++f)
      if (mod(r, k, f) != 0.0f) {
        out.push_back(k);
        break;
      }
  return out;
}

// One table of encodings: each case is one batch through one tokenizer;
// the expectations are on one row of it.
TEST(Tokenizers, WorkedExamples) {
  enum Kind { MODSEQ, LEGACY, CHRONO };
  struct Case {
    Kind kind;
    std::optional<std::int64_t> max_len;
    std::vector<std::string> batch;
    std::int64_t row;
    std::vector<std::int64_t> codes;            // the whole row, width included
    std::vector<std::int64_t> mod_positions{};  // MODSEQ/LEGACY only
    std::int64_t mask_true = -1;                // leading true mask positions (MODSEQ/LEGACY)
  };
  const std::vector<Case> cases = {
      {MODSEQ, {}, {"AC(UniMod:4)DEFGH"}, 0, {27, 1, 3, 4, 5, 6, 7, 8, 27}, {2}, 9},
      {LEGACY, {}, {"AC(UniMod:4)DEFGH"}, 0, {0, 1, 3, 4, 5, 6, 7, 8, 0}, {2}, 9},
      {CHRONO, 12, {"AC(UniMod:4)DEFGH"}, 0, {38, 1, 21, 3, 4, 5, 6, 7, 44, 0, 0, 0}},
      {CHRONO, {}, {"PEPTIDEK"}, 0, {38, 13, 4, 13, 17, 8, 3, 4, 9, 44}},
      {CHRONO, {}, {".(UniMod:1)PEPTIDE"}, 0, {39, 13, 4, 13, 17, 8, 3, 4, 44}},
      // A bare leading tag is N-terminal, as in the sequence notation.
      {CHRONO, {}, {"(UniMod:1)PEPTIDE"}, 0, {39, 13, 4, 13, 17, 8, 3, 4, 44}},
      {CHRONO, {}, {".(UniMod:4)PEM(UniMod:35)M(UniMod:1)"}, 0, {38, 13, 4, 22, 11, 44}},
      {CHRONO, {}, {".(UniMod:27)QS(UniMod:21)Q(UniMod:28)"}, 0, {40, 14, 25, 24, 44}},
      // A residue outside the 20 leaves its position 0; the end code follows.
      {CHRONO, {}, {"PXK"}, 0, {38, 13, 0, 9, 44}},
      // Too long for the width: the first W - 2 residues, the end code last.
      {CHRONO, 5, {"PEPTIDEK"}, 0, {38, 13, 4, 13, 44}},
      // A C-terminal dot (with its tag) is not encoded.
      {CHRONO, {}, {"PEPTIDE.(UniMod:2)"}, 0, {38, 13, 4, 13, 17, 8, 3, 4, 44}},
      // Two sequences of 7 and 9 residues: width 11, the shorter masked on 9.
      {MODSEQ, {}, {"PEPTIDE", "PEPTIDEKR"}, 0, {27, 16, 5, 16, 20, 9, 4, 5, 27, 0, 0}, {}, 9},
      {MODSEQ, {}, {"PEPTIDE", "PEPTIDEKR"}, 1, {27, 16, 5, 16, 20, 9, 4, 5, 11, 18, 27}, {}, 11},
      // A fixed length 10: width 12 (10 in legacy mode).
      {MODSEQ, 10, {"PEPTIDE"}, 0, {27, 16, 5, 16, 20, 9, 4, 5, 27, 0, 0, 0}, {}, 9},
      // 12 residues in legacy mode at length 10: the N-terminal position and
      // the first 9 residues, all masked; the cut-off modification is gone.
      {LEGACY, 10, {"ACDEFGHIKLMN(UniMod:7)"}, 0, {0, 1, 3, 4, 5, 6, 7, 8, 9, 11}, {}, 10},
      {LEGACY, 10, {"AC(UniMod:4)DEFGHIKLMN"}, 0, {0, 1, 3, 4, 5, 6, 7, 8, 9, 11}, {2}, 10},
      // A modification on the last residue kept, and a terminal one.
      {MODSEQ, {}, {".(UniMod:1)PEPTIDEK(UniMod:1)"}, 0, {27, 16, 5, 16, 20, 9, 4, 5, 11, 27}, {0, 8}, 10},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i << ": " << c.batch.at(static_cast<std::size_t>(c.row)));
    EncodedBatch enc;
    if (c.kind == CHRONO)
      enc = ChronologerTokenizer(c.max_len).encode(c.batch);
    else
      enc = ModifiedSequenceTokenizer(c.max_len, c.kind == LEGACY).encode(c.batch);
    EXPECT_EQ(enc.size(), static_cast<std::int64_t>(c.batch.size()));
    EXPECT_EQ(row(enc.aa_encodings, c.row), c.codes);
    if (c.kind == CHRONO) {
      EXPECT_FALSE(enc.mod_encodings);
      EXPECT_FALSE(enc.sequence_masks);
      continue;
    }
    ASSERT_TRUE(enc.mod_encodings && enc.sequence_masks);
    EXPECT_EQ(enc.mod_encodings->shape(), (std::vector<std::int64_t>{enc.size(), enc.width(), 109}));
    EXPECT_EQ(modified_positions(*enc.mod_encodings, c.row), c.mod_positions);
    std::vector<bool> mask(static_cast<std::size_t>(enc.width()), false);
    std::fill_n(mask.begin(), c.mask_true, true);
    EXPECT_EQ(mask_row(*enc.sequence_masks, c.row), mask);
  }
}

TEST(Tokenizers, ModificationFeatures) {
  ModifiedSequenceTokenizer tok;
  // Carbamidomethyl, H(3)C(2)N(1)O(1): C, H, N, O are the first four entries.
  const auto cam = tok.feature_row(4);
  ASSERT_EQ(cam.size(), 109u);
  EXPECT_EQ(cam[0], 2.0f);
  EXPECT_EQ(cam[1], 3.0f);
  EXPECT_EQ(cam[2], 1.0f);
  EXPECT_EQ(cam[3], 1.0f);
  // The row written at the modified position is that row.
  const auto enc = tok.encode(std::vector<std::string>{"AC(UniMod:4)DEFGH"});
  for (std::int64_t f = 0; f < 109; ++f) EXPECT_EQ((*enc.mod_encodings)(0, 2, f), cam[static_cast<std::size_t>(f)]);
  // An id between listed ones has a zero row; above the largest, none.
  std::int64_t gap = 1;
  while (std::find(foundation::MODIFICATION_TABLE.unimod_id.begin(), foundation::MODIFICATION_TABLE.unimod_id.end(),
                   gap) != foundation::MODIFICATION_TABLE.unimod_id.end())
    ++gap;
  ASSERT_LT(gap, tok.max_unimod_id());
  for (float v : tok.feature_row(gap)) EXPECT_EQ(v, 0.0f);
  EXPECT_THROW(tok.feature_row(tok.max_unimod_id() + 1), IndexError);
  // An id beyond the table has no feature row.
  const std::string beyond = "AC(UniMod:" + std::to_string(tok.max_unimod_id() + 1) + ")K";
  EXPECT_THROW(tok.encode(std::vector<std::string>{beyond}), IndexError);
  EXPECT_THROW(tok.encode(std::vector<std::string>{}), ValueError);
  EXPECT_THROW(ChronologerTokenizer().encode(std::vector<std::string>{}), ValueError);
  // With a fixed width an empty batch is fine.
  EXPECT_EQ(ModifiedSequenceTokenizer(5).encode(std::vector<std::string>{}).width(), 7);

  const auto idx = [](std::string_view e) { return *foundation::atom_index(e); };
  auto f = get_mod_feature("H(2)C(1)O(1)");
  EXPECT_EQ(f[idx("H")], 2);
  EXPECT_EQ(f[idx("C")], 1);
  EXPECT_EQ(f[idx("O")], 1);
  f = get_mod_feature("H(-2)13C(6)C(-6)Hex(1)Zz(2)H(5)");
  EXPECT_EQ(f[idx("13C")], 6);
  EXPECT_EQ(f[idx("C")], -6);
  EXPECT_EQ(f[idx("H")], 5);  // a symbol that occurs twice keeps its last count
  EXPECT_EQ(f[108], 3);       // unknown symbols add up in "?"
  EXPECT_EQ(get_mod_feature(""), std::vector<std::int32_t>(109, 0));
  for (const char* bad : {"H2", "H(x)", "H((2)", "H(2.5)", "H()"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(get_mod_feature(bad), ValueError);
  }
}

TEST(Tokenizers, GroupingByLength) {
  // Legacy and non-legacy rows of the same sequence: 9 and 11.
  const std::vector<std::string> one = {"AC(UniMod:4)DEFGH"};
  EXPECT_EQ(group_sequences_by_length(ModifiedSequenceTokenizer({}, true).encode(one).aa_encodings)[0].length, 9);
  EXPECT_EQ(group_sequences_by_length(ModifiedSequenceTokenizer().encode(one).aa_encodings)[0].length, 11);

  // Legacy lengths 9, 11, 9 -> rows {0, 2} of length 9, then {1} of 11.
  const auto enc =
      ModifiedSequenceTokenizer({}, true).encode(std::vector<std::string>{"PEPTIDE", "PEPTIDEKR", "EDITPEP"});
  const auto groups = group_sequences_by_length(enc.aa_encodings);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].rows, (std::vector<std::int64_t>{0, 2}));
  EXPECT_EQ(groups[0].length, 9);
  EXPECT_EQ(groups[1].rows, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(groups[1].length, 11);

  // A group's block: its rows and leading columns (bounded by the width).
  const auto block = enc.take(groups[0].rows, groups[0].length);
  EXPECT_EQ(block.aa_encodings.shape(), (std::vector<std::int64_t>{2, 9}));
  EXPECT_EQ(row(block.aa_encodings, 1), row(ModifiedSequenceTokenizer({}, true)
                                                .encode(std::vector<std::string>{"EDITPEP"})
                                                .aa_encodings,
                                            0));
  EXPECT_EQ(block.mod_encodings->shape(), (std::vector<std::int64_t>{2, 9, 109}));
  EXPECT_EQ(block.sequence_masks->shape(), (std::vector<std::int64_t>{2, 9}));
  const auto wide = enc.take(std::vector<std::int64_t>{1}, 50);
  EXPECT_EQ(wide.aa_encodings.shape(), (std::vector<std::int64_t>{1, 11}));
  EXPECT_THROW(enc.take(std::vector<std::int64_t>{3}, 5), IndexError);

  EXPECT_THROW(group_sequences_by_length(NDArray<std::int64_t>(std::vector<std::int64_t>{}, {0, 5})), ValueError);
}

}  // namespace
}  // namespace karvost::spectro
