#pragma once
// The modified-sequence notation.
//
// Residues are upper-case letters; a modification is a tag "(UniMod:<n>)"
// right behind the residue it sits on; a "." before the first residue or
// after the last stands for a terminus and may carry a terminal tag:
//   ".(UniMod:1)PEPTIDE", "AC(UniMod:4)DK", "PEPTIDE.(UniMod:2)".
// Modification sites number the positions of the encoded peptide: 0 the
// N-terminus, 1..n the residues, n + 1 the C-terminus.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors.h"

namespace karvost {
KARVOST_ERROR_KIND(ZeroDivisionError, Error)
}  // namespace karvost

namespace karvost::foundation {

// Pattern of one position: a residue letter or ".", optionally followed by a
// tag whose accession is captured (ECMAScript / PCRE syntax).
inline constexpr std::string_view MOD_SEQ_PARSE_PATTERN = R"(([A-Z.])(?:\(UniMod:(\d+)\))?)";
// Pattern of one tag alone.
inline constexpr std::string_view UNIMOD_PATTERN = R"(\(UniMod:(\d+)\))";

// Result of parsing a modified sequence. Destructures as
// (codes, mod_sites, mod_ids).
struct ParsedSequence {
  // Residue codes: 27 first, one code per residue, 27 last (n + 2 codes).
  std::vector<std::int32_t> codes;
  // Modification sites in text order (positions in `codes`).
  std::vector<std::int32_t> mod_sites;
  // UniMod accessions aligned with `mod_sites`.
  std::vector<std::int32_t> mod_ids;
};

// Scans `text` the way MOD_SEQ_PARSE_PATTERN matches it, left to right:
// every character out of A-Z or "." is one position, optionally followed by
// a tag; other characters are skipped. Calls `on_position(char, accession)`
// per position, the accession -1 when the position carries no tag. An
// accession too large for 32 bits is a ValueError. No allocation.
template <typename F>
void scan_modified_sequence(std::string_view text, F&& on_position);

// Parses a modified sequence into residue codes, sites and accessions. A "."
// is put in front when the text does not start with one (so a bare leading
// tag is N-terminal); the empty text gives empty results.
ParsedSequence parse_modified_sequence(std::string_view modified_sequence);
// Same, into a reusable result (its buffers keep their capacity).
void parse_modified_sequence(std::string_view modified_sequence, ParsedSequence& out);

// Writes a plain sequence with modifications at `mod_sites` (ascending)
// carrying the accessions `mod_types`. Lists of unequal length fail with
// ValueError "mod_sites and mod_types must have the same length". Dots are
// written only for terminal modifications; a residue carries at most one
// tag (the first listed for its site).
std::string get_modified_sequence(std::string_view sequence, std::span<const std::int32_t> mod_sites,
                                  std::span<const std::int32_t> mod_types);

// The residue letters alone: every "." removed, then every tag.
std::string get_stripped_sequence(std::string_view modified_sequence);

// Precursor m/z of a modified sequence at a charge: (MASS_H2O + residue
// masses in order + modification masses in order + charge * MASS_PROTON) /
// charge in 64-bit arithmetic. Charge 0 is a ZeroDivisionError; an
// accession outside UNIMOD_MASSES an IndexError; a letter or accession
// without a mass gives NaN. Allocates nothing.
double compute_precursor_mz(std::string_view modified_sequence, int charge);
// The same sum over parsed codes and accessions (safe inside parallel loops;
// codes outside 0-27 and accessions outside UNIMOD_MASSES are IndexErrors).
double compute_precursor_mz(std::span<const std::int32_t> codes, std::span<const std::int32_t> mod_ids,
                            int charge);

// ---------------------------------------------------------------------------

namespace detail {
// Reads a complete tag "(UniMod:<digits>)" starting at `pos`. Returns its
// accession and sets `end` just past it, or returns -1 (and leaves `end`)
// when no complete tag starts there. An accession too large for 32 bits is
// a ValueError.
inline std::int32_t read_tag(std::string_view text, std::size_t pos, std::size_t& end) {
  constexpr std::string_view open = "(UniMod:";
  // Cheap first-character test: this runs once per residue.
  if (pos >= text.size() || text[pos] != '(' || text.substr(pos, open.size()) != open) return -1;
  const std::size_t first_digit = pos + open.size();
  std::size_t j = first_digit;
  std::int64_t value = 0;
  bool too_large = false;
  while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
    if (!too_large) {
      value = value * 10 + (text[j] - '0');
      too_large = value > 0x7fffffff;
    }
    ++j;
  }
  if (j == first_digit || j >= text.size() || text[j] != ')') return -1;
  if (too_large) throw ValueError(std::string("UniMod accession out of range in ").append(text));
  end = j + 1;
  return static_cast<std::int32_t>(value);
}
}  // namespace detail

template <typename F>
void scan_modified_sequence(std::string_view text, F&& on_position) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i++];
    if (!((c >= 'A' && c <= 'Z') || c == '.')) continue;
    const std::int32_t accession = detail::read_tag(text, i, i);
    on_position(c, accession);
  }
}

}  // namespace karvost::foundation
