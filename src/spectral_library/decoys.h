#pragma once
// Decoys of a generated library, made from its precursor table:
// - "mutation" (the default): the second and the second-to-last residue
//   are substituted (MUTATION_TABLE), which moves every b ion by the left
//   and every y ion by the right mass shift; nothing is predicted, every
//   other value is the target's;
// - "reverse": the sequence is reversed (the C-terminal residue kept in
//   place with fix_c_term; terminal tags keep their residues) and the
//   decoy's fragments are predicted again.
//
// Every decoy carries its own target's precursor_index as its decoy_index,
// so a target and its decoy share one elution group (original_index) in the
// candidate table even when some targets have no decoy (a sequence without
// a distinct reversal).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/table.h"
#include "spectro/predictors.h"

namespace karvost::spectral_library {

// Residue -> substitute of the mutation decoys.
inline constexpr std::array<std::pair<char, char>, 20> MUTATION_TABLE = {{
    {'G', 'L'}, {'A', 'L'}, {'V', 'L'}, {'L', 'V'}, {'I', 'V'}, {'F', 'L'}, {'M', 'L'},
    {'P', 'L'}, {'W', 'L'}, {'S', 'T'}, {'C', 'S'}, {'T', 'S'}, {'Y', 'S'}, {'H', 'S'},
    {'K', 'L'}, {'R', 'L'}, {'Q', 'N'}, {'E', 'D'}, {'N', 'Q'}, {'D', 'E'},
}};

// The column of a decoy chunk (and of the temporary decoy table) that holds
// the target's precursor_index; the swap makes it the decoy_index.
inline constexpr std::string_view TARGET_INDEX_COLUMN = "target_precursor_index";

class ReverseDecoyGenerator {
 public:
  explicit ReverseDecoyGenerator(bool fix_c_term = true) : fix_c_term_(fix_c_term) {}
  bool fix_c_term() const noexcept { return fix_c_term_; }

  // The reversed modified sequence, or no value for fewer than 4 residues
  // and for a sequence that reverses onto itself (its decoy would be the
  // target).
  std::optional<std::string> generate(std::string_view modified_sequence) const;

 private:
  bool fix_c_term_ = true;
};

// Fragment m/z of the mutation decoy, in input order: b ions (type 0) move
// by (substitute - residue) mass of the second residue / charge, y ions
// (type 1) by that of the second-to-last residue; other types stay. No value
// when the text has 4 characters or fewer. KeyError for a residue without a
// substitute.
std::optional<std::vector<double>> get_mutated_fragment_mzs(std::string_view modified_sequence,
                                                            std::span<const std::int32_t> fragment_ids,
                                                            std::span<const double> fragment_mzs);

// Options of the reverse decoys (ignored by the mutation decoys).
struct ReverseDecoyOptions {
  std::string ms2_model_type = "generic";
  int batch_size = 64;
  double nce = 27.0;
  std::string instrument = "Lumos";
  bool fix_c_term = true;
  std::string device = "cpu";
  // None keeps fragments of every m/z.
  std::optional<std::pair<double, double>> fragment_mz_range;
};

// Decoy rows of precursor rows: every column but precursor_index, which
// becomes TARGET_INDEX_COLUMN when present. Mutation decoys drop the rows
// without mutated fragments; reverse decoys those without a distinct
// reversal (counted into `skipped` when given) and predict the reversed
// sequences' fragments.
foundation::Table get_mutation_decoy_df(const foundation::Table& precursors);
foundation::Table get_reversed_decoy_df(const foundation::Table& precursors,
                                        const spectro::FragmentPredictor& predictor,
                                        const ReverseDecoyOptions& options, std::size_t* skipped = nullptr);

}  // namespace karvost::spectral_library
