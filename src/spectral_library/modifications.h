#pragma once
// Fixed and variable modifications, and the modified forms (isoforms) of a
// peptide.
//
// Modification names have the form Name@Site and must equal one mod_name of
// the modification table ("modification.tsv"): "Carbamidomethyl@C" (on a
// residue anywhere), "Gln->pyro-Glu@Q^Any_N-term" (on a terminus, only with
// that residue there), "Acetyl@Protein_N-term" (on a terminus, any residue).
//
// The ModTable holds, for each of the 20 residues of AMINO_ACIDS and each
// position class, the ordered list of choices (token, mass). The first
// choice of a list is its default; the others are variable modifications.
// A fixed modification replaces the default (and every variable choice) of
// its residue or terminus.
//
// Construction errors (ValueError, exact texts):
//   "Modification {name} not found in the modification"
//   "Multiple modifications found for {name}"
//   "Modification '{site class}' is not supported."
//   "Modification {name} must have the form Name@Site"   (no or several "@")
//   "Modification {name} sits on residue {letter}, which no peptide can hold;
//    residues are ACDEFGHIKLMNPQRSTVWY"                    (e.g. "Oxidation@U")
//
// Thread safety: a Modifier (and its ModTable) is immutable after
// construction; get_isoforms and enumerate_isoforms may run concurrently on
// any number of threads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/constants.h"

namespace karvost::spectral_library {

// One choice at one position: the text it adds to the modified sequence and
// its mass in Da.
struct ModChoice {
  std::string token;
  double mass = 0.0;
  bool operator==(const ModChoice&) const = default;
};

enum class PositionClass : std::uint8_t { NonTerm = 0, NTerm, CTerm, ProteinNTerm, ProteinCTerm };
inline constexpr std::array<std::string_view, 5> POSITION_CLASSES = {"non-term", "n-term", "c-term",
                                                                     "protein_n-term", "protein_c-term"};

// (residue, position class) -> ordered choices, 100 entries.
class ModTable {
 public:
  // The choices of one entry. KeyError "No modification entry for
  // ({residue}, {class})" for a residue outside AMINO_ACIDS.
  const std::vector<ModChoice>& at(char residue, PositionClass position) const;
  // The same without a check; nullptr for a residue outside AMINO_ACIDS.
  const std::vector<ModChoice>* find(char residue, PositionClass position) const noexcept;
  std::vector<ModChoice>& entry(char residue, PositionClass position);  // for construction
  static constexpr std::size_t size() noexcept { return 100; }

 private:
  // Row = letter - 'A' (26 rows, only the 20 residues filled), column = class.
  std::array<std::array<std::vector<ModChoice>, 5>, 26> entries_{};
  std::array<bool, 26> present_{};
};

// The names of a modification setting: split at ";", empty parts dropped.
std::vector<std::string> split_modification_names(std::string_view setting);

// True when every letter of the peptide is one of the 20 residues, so that
// get_isoforms can enumerate it.
bool is_enumerable(std::string_view peptide) noexcept;
// True when the peptide holds any of B, J, X, U, Z (the ambiguous and rare
// letters the base library leaves out before enumerating).
bool holds_excluded_letter(std::string_view peptide) noexcept;

// Isoforms of many peptides, column by column.
struct IsoformColumns {
  std::vector<std::string> modified_sequence;
  std::vector<double> monoisotopic_mass;  // with one water
  std::vector<std::int32_t> n_aas;        // residues
  std::vector<std::int32_t> n_mods;       // occurrences of "UniMod" in the sequence
  std::vector<std::int64_t> peptide_row;  // index of the peptide in the input

  std::size_t size() const noexcept { return modified_sequence.size(); }
  void clear();
};

// What enumerate_isoforms left out.
struct IsoformSkips {
  std::size_t excluded_letter = 0;  // held B, J, X, U or Z
  std::size_t invalid_letter = 0;   // held another character outside the 20 residues
  std::vector<std::int64_t> rows;   // the peptides left out, numbered as peptide_row
};

class Modifier {
 public:
  // Builds the table from the names (each list may be empty). The limit is
  // the number of variable modifications per isoform; 0 or less means no
  // limit. `table` is the modification table to look names up in.
  Modifier(const std::vector<std::string>& fixed_modifications = {},
           const std::vector<std::string>& variable_modifications = {}, int max_variable_modifications = 0,
           const foundation::ModificationTable& table = foundation::MODIFICATION_TABLE);

  // The class operation that builds a ModTable; logs WARNING "Fixed
  // modification {}^{} overrides other modifications for ..." when a fixed
  // modification replaces variable choices.
  static ModTable construct_mod_table(const std::vector<std::string>& fixed_modifications,
                                      const std::vector<std::string>& variable_modifications,
                                      const foundation::ModificationTable& table = foundation::MODIFICATION_TABLE);

  const ModTable& mod_table() const noexcept { return table_; }
  int max_variable_modifications() const noexcept { return max_variable_modifications_; }

  // Calls on_isoform(modified_sequence, mass) for every isoform of the
  // peptide (upper-case letters of AMINO_ACIDS), in the order of all
  // combinations with the last position varying fastest, combinations over
  // the limit left out. The text passed is valid only during the call.
  // KeyError when a letter is not one of the 20 residues.
  void get_isoforms(std::string_view peptide, bool protein_n_term, bool protein_c_term,
                    const std::function<void(std::string_view, double)>& on_isoform) const;
  // The same, collected.
  std::vector<std::pair<std::string, double>> get_isoforms(std::string_view peptide, bool protein_n_term,
                                                           bool protein_c_term) const;

  // Enumerates many peptides in order, appending every isoform to `out`
  // (peptide_row counts from `first_row`). The flags are the ones
  // get_isoforms takes; the base build sets protein_n_term also for a
  // peptide at position 1, which the loss of the first methionine leaves
  // protein N-terminal. Peptides holding B, J, X, U or Z
  // and peptides with any other character outside the 20 residues are
  // skipped and counted, never fatal.
  IsoformSkips enumerate_isoforms(std::span<const std::string> peptides,
                                  std::span<const std::uint8_t> protein_n_term,
                                  std::span<const std::uint8_t> protein_c_term, IsoformColumns& out,
                                  std::int64_t first_row = 0) const;

 private:
  ModTable table_;
  int max_variable_modifications_;
};

}  // namespace karvost::spectral_library
