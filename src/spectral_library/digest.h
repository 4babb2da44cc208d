#pragma once
// In-silico digestion of protein sequences.
//
// A cleavage rule is a Perl-compatible regular expression (PCRE2, with
// lookbehind and lookahead); a cut is placed at the end of every match,
// non-overlapping matches scanned from left to right, zero-width matches
// included (after a zero-width match at p the scan goes on at p, allowing
// only a non-empty match there, then from p + 1). Cleavage sites are
// positions between residues, 0 to the sequence length; a site at p cuts
// between residue p - 1 and residue p. A token is the stretch between two
// consecutive sites. The same position found twice (possible with the
// methionine-loss rule added to a rule whose matches are not zero-width) is
// one site.
//
// Products come from up to three generators, run one after the other:
//   "Specific"   both ends at sites (modes specific, semi-specific,
//                specific-n, specific-c);
//   "Specific-C" starting at a site, ending inside a token (modes
//                specific-c, semi-specific, specific-c-only);
//   "Specific-N" ending at a site, starting inside a token (modes
//                specific-n, semi-specific, specific-n-only).
// Masses are monoisotopic, 64-bit: residue masses (AA_MASSES) plus one
// water; a character without a residue mass (B, X, Z, lower case, any
// non-letter) makes the mass NaN, and such peptides are still produced.
//
// Thread safety: a Digester is immutable after construction; its const
// methods (digest, cleavage_sites, digest_proteins) may run concurrently on
// any number of threads (each call uses its own match buffers). The kernels
// are pure functions.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/constants.h"

namespace karvost::spectral_library {

// Enzyme name -> cleavage expression ("\w" stands for any letter).
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 49> CLEAVAGE_RULES = {{
    {"2-iodobenzoate", R"((?<=W))"},
    {"Arg-C", R"((?<=R)(?!P))"},
    {"Asp-N", R"((?=[BD]))"},
    {"Asp-N ambic", R"((?=[DE]))"},
    {"CNBr", R"((?<=M))"},
    {"Chymotrypsin", R"((?<=[FYWL])(?!P))"},
    {"Formic acid", R"(((?<=D))|((?=D)))"},
    {"Lys-C", R"((?<=K)(?!P))"},
    {"Lys-C/P", R"((?<=K))"},
    {"PepsinA", R"((?<=[FL]))"},
    {"TrypChymo", R"((?<=[FYWLKR])(?!P))"},
    {"trypsin/p", R"((?<=[KR]))"},
    {"V8-DE", R"((?<=[BDEZ])(?!P))"},
    {"V8-E", R"((?<=[EZ])(?!P))"},
    {"glutamyl endopeptidase", R"((?<=[^E]E))"},
    {"leukocyte elastase", R"((?<=[ALIV])(?!P))"},
    {"proline endopeptidase", R"((?<=[HKR]P)(?!P))"},
    {"trypsin", R"((?<=[KR])(?!P))"},
    {"arg-c", R"(R)"},
    {"asp-n", R"(\w(?=D))"},
    {"bnps-skatole", R"(W)"},
    {"caspase 1", R"((?<=[FWYL]\w[HAT])D(?=[^PEDQKR]))"},
    {"caspase 2", R"((?<=DVA)D(?=[^PEDQKR]))"},
    {"caspase 3", R"((?<=DMQ)D(?=[^PEDQKR]))"},
    {"caspase 4", R"((?<=LEV)D(?=[^PEDQKR]))"},
    {"caspase 5", R"((?<=[LW]EH)D)"},
    {"caspase 6", R"((?<=VE[HI])D(?=[^PEDQKR]))"},
    {"caspase 7", R"((?<=DEV)D(?=[^PEDQKR]))"},
    {"caspase 8", R"((?<=[IL]ET)D(?=[^PEDQKR]))"},
    {"caspase 9", R"((?<=LEH)D)"},
    {"caspase 10", R"((?<=IEA)D)"},
    {"chymotrypsin high specificity", R"(([FY](?=[^P]))|(W(?=[^MP])))"},
    {"chymotrypsin low specificity", R"(([FLY](?=[^P]))|(W(?=[^MP]))|(M(?=[^PY]))|(H(?=[^DMPW])))"},
    {"clostripain", R"(R)"},
    {"cnbr", R"(M)"},
    {"enterokinase", R"((?<=[DE]{3})K)"},
    {"factor xa", R"((?<=[AFGILTVM][DE]G)R)"},
    {"formic acid", R"(D)"},
    {"granzyme b", R"((?<=IEP)D)"},
    {"hydroxylamine", R"(N(?=G))"},
    {"iodosobenzoic acid", R"(W)"},
    {"lysc", R"(K)"},
    {"ntcb", R"(\w(?=C))"},
    {"pepsin ph1.3", R"(((?<=[^HKR][^P])[^R](?=[FL][^P]))|((?<=[^HKR][^P])[FL](?=\w[^P])))"},
    {"pepsin ph2.0", R"(((?<=[^HKR][^P])[^R](?=[FLWY][^P]))|((?<=[^HKR][^P])[FLWY](?=\w[^P])))"},
    {"proteinase k", R"([AEFILTVWY])"},
    {"staphylococcal peptidase i", R"((?<=[^E])E)"},
    {"thermolysin", R"([^DE](?=[AFILMV][^P]))"},
    {"thrombin", R"(((?<=G)R(?=G))|((?<=[AFGILTVM][AFGILTVWA]P)R(?=[^DE][^DE])))"},
}};

// Enzyme name (lower case) -> expression whose match ends are not cut.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 1> CLEAVAGE_EXCEPTION_RULES = {{
    {"trypsin", R"(((?<=[CD])K(?=D))|((?<=C)K(?=[HY]))|((?<=C)R(?=K))|((?<=R)R(?=[HR])))"},
}};

// The digestion modes a Digester accepts.
inline constexpr std::array<std::string_view, 6> DIGEST_MODES = {
    "specific", "semi-specific", "specific-n", "specific-c", "specific-n-only", "specific-c-only"};

// How a peptide was cut. The values are those of the library's DIGEST_TYPE
// enumeration in its declared order ("Specific", "Specific-N",
// "Specific-C", "Unspecific"); digestion never produces Unspecific.
enum class DigestType : std::uint8_t { Specific = 0, SpecificN = 1, SpecificC = 2, Unspecific = 3 };
inline constexpr std::array<std::string_view, 4> DIGEST_TYPE_NAMES = {"Specific", "Specific-N", "Specific-C",
                                                                      "Unspecific"};
constexpr std::string_view digest_type_name(DigestType type) noexcept {
  return DIGEST_TYPE_NAMES[static_cast<std::size_t>(type)];
}

// Residue mass of one character: AA_MASSES for "A" to "Z", NaN for any
// other character and for letters without a mass (B, X, Z).
constexpr double get_aa_mass(char letter) noexcept {
  return (letter >= 'A' && letter <= 'Z') ? foundation::AA_MASSES[static_cast<std::size_t>(letter - 'A' + 1)]
                                          : std::numeric_limits<double>::quiet_NaN();
}
// Sum of get_aa_mass over the characters (0.0 for the empty text), in order.
double compute_aa_mass(std::string_view sequence) noexcept;

// One product of a generator kernel: [start, end) in residue positions, the
// mass with one water, the number of missed cleavages.
struct DigestSpan {
  std::int64_t start;
  std::int64_t end;
  double mass;
  std::int32_t missed_cleavages;
};

// The generator kernels over plain arrays. Each calls on_span(DigestSpan)
// per product, in the order described at its definition below (lazy:
// nothing is collected). `sites` are ascending positions with the first 0 and the last
// the sequence length; `token_masses` has sites.size() - 1 entries,
// `residue_masses` one per residue.
template <typename F>
void specific_digest(std::span<const std::int64_t> sites, std::span<const double> token_masses,
                     std::int64_t min_length, std::int64_t max_length, std::int64_t missed_cleavages,
                     F&& on_span);
template <typename F>
void specific_c_digest(std::span<const std::int64_t> sites, std::span<const double> residue_masses,
                       std::int64_t min_length, std::int64_t max_length, std::int64_t missed_cleavages,
                       F&& on_span);
template <typename F>
void specific_n_digest(std::span<const std::int64_t> sites, std::span<const double> residue_masses,
                       std::int64_t min_length, std::int64_t max_length, std::int64_t missed_cleavages,
                       F&& on_span);

// One digestion product. `sequence` is a view into the digested sequence
// (valid as long as that text is).
struct DigestProduct {
  std::string_view sequence;
  double mass;
  std::int32_t start;
  DigestType digest_type;
  std::int32_t missed_cleavages;
};

// Peptide rows of many proteins, column by column (one entry per product).
struct PeptideColumns {
  std::vector<std::string> sequence;
  std::vector<double> monoisotopic_mass;
  std::vector<std::int32_t> position;            // 0-based start in the protein
  std::vector<DigestType> digest_type;
  std::vector<std::int8_t> n_missed_cleavages;
  std::vector<std::uint8_t> protein_n_term;      // position == 0
  std::vector<std::uint8_t> protein_c_term;      // position + length == protein length
  std::vector<std::int64_t> protein_row;         // index of the protein in the input

  std::size_t size() const noexcept { return sequence.size(); }
  void clear();
  void reserve(std::size_t n);
};

class Digester {
 public:
  // Prepares the expressions. ValueError "Unsupported mode: {mode}" for a
  // mode outside DIGEST_MODES; ValueError "Unknown enzyme: '{enzyme}'.
  // Known enzymes: ..." for a name that is neither a key of CLEAVAGE_RULES
  // as given nor in lower case. A min_length or max_length left unset falls
  // back, per sequence, to 1 and the sequence length.
  explicit Digester(std::string enzyme = "trypsin", int missed_cleavages = 0,
                    std::optional<int> max_length = 30, std::optional<int> min_length = 3,
                    std::string mode = "specific", bool include_met_loss = false);
  ~Digester();
  Digester(Digester&&) noexcept;
  Digester& operator=(Digester&&) noexcept;
  Digester(const Digester&) = delete;
  Digester& operator=(const Digester&) = delete;

  const std::string& enzyme() const noexcept { return enzyme_; }
  int missed_cleavages() const noexcept { return missed_cleavages_; }
  std::optional<int> max_length() const noexcept { return max_length_; }
  std::optional<int> min_length() const noexcept { return min_length_; }
  const std::string& mode() const noexcept { return mode_; }
  bool include_met_loss() const noexcept { return include_met_loss_; }
  // The cleavage expression in use (with the methionine-loss branch when
  // asked for) and the exception expression (empty when the enzyme has none).
  const std::string& cleavage_expression() const noexcept { return cleavage_expression_; }
  const std::string& exception_expression() const noexcept { return exception_expression_; }

  // Cleavage sites of a sequence: match ends minus exception sites, with 0
  // and the length added, ascending and distinct.
  std::vector<std::int64_t> cleavage_sites(std::string_view sequence) const;

  // Calls on_product(const DigestProduct&) for every product of one
  // sequence, generators in the order above, lazily.
  template <typename F>
  void digest(std::string_view sequence, F&& on_product) const;
  // All products of one sequence, in order.
  std::vector<DigestProduct> digest(std::string_view sequence) const;

  // Digests many proteins, in order, appending their products to `out`
  // (protein_row counts from `first_row`). Products of one protein keep the
  // generator order. The caller may sort the rows afterwards.
  void digest_proteins(std::span<const std::string> sequences, PeptideColumns& out,
                       std::int64_t first_row = 0) const;
  void digest_proteins(std::span<const std::string_view> sequences, PeptideColumns& out,
                       std::int64_t first_row = 0) const;

 private:
  struct Regex;
  // Match ends of `re` over the sequence into `out` (cleared first).
  void match_ends(const Regex& re, std::string_view sequence, std::vector<std::int64_t>& out) const;
  void sites_into(std::string_view sequence, std::vector<std::int64_t>& sites,
                  std::vector<std::int64_t>& scratch) const;
  template <typename F>
  void digest_with(std::string_view sequence, std::vector<std::int64_t>& sites,
                   std::vector<std::int64_t>& scratch, std::vector<double>& masses, F&& on_product) const;

  std::string enzyme_;
  int missed_cleavages_;
  std::optional<int> max_length_;
  std::optional<int> min_length_;
  std::string mode_;
  bool include_met_loss_;
  bool run_specific_ = false;
  bool run_specific_c_ = false;
  bool run_specific_n_ = false;
  std::string cleavage_expression_;
  std::string exception_expression_;
  std::unique_ptr<Regex> cleavage_;
  std::unique_ptr<Regex> exception_;  // null when the enzyme has no exception rule
};

// ---------------------------------------------------------------------------
// Kernel and template definitions
// ---------------------------------------------------------------------------

template <typename F>
void specific_digest(std::span<const std::int64_t> sites, std::span<const double> token_masses,
                     std::int64_t min_length, std::int64_t max_length, std::int64_t missed_cleavages,
                     F&& on_span) {
  // For each left site i, extend token by token to the right; stop when the
  // missed count passes the limit (or the length the maximum: every later
  // extension of this i is longer). Order: by left site, then right site.
  const std::size_t n = sites.size();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    double mass = 0.0;
    for (std::size_t j = i + 1; j < n; ++j) {
      const std::int64_t missed = static_cast<std::int64_t>(j - i - 1);
      if (missed > missed_cleavages) break;
      mass += token_masses[j - 1];
      const std::int64_t length = sites[j] - sites[i];
      if (length > max_length) break;
      if (length >= min_length)
        on_span(DigestSpan{sites[i], sites[j], mass + foundation::MASS_H2O, static_cast<std::int32_t>(missed)});
    }
  }
}

template <typename F>
void specific_c_digest(std::span<const std::int64_t> sites, std::span<const double> residue_masses,
                       std::int64_t min_length, std::int64_t max_length, std::int64_t missed_cleavages,
                       F&& on_span) {
  // Peptides that start at site i and end strictly inside token j, j from
  // i + 1 up to i + 1 + missed_cleavages; the running mass grows residue by
  // residue, and by the token's last residue between tokens.
  const std::size_t n = sites.size();
  if (n == 0) return;
  const std::int64_t seq_end = sites[n - 1];
  for (std::size_t i = 0; i + 1 < n; ++i) {
    double mass = 0.0;
    const std::int64_t start = sites[i];
    // Signed: a negative limit visits no token.
    const std::int64_t last_j =
        std::min<std::int64_t>(static_cast<std::int64_t>(n) - 1, static_cast<std::int64_t>(i) + 1 + missed_cleavages);
    bool too_long = false;
    for (std::size_t j = i + 1; static_cast<std::int64_t>(j) <= last_j && !too_long; ++j) {
      const auto missed = static_cast<std::int32_t>(j - i - 1);
      for (std::int64_t e = sites[j - 1] + 1; e < sites[j]; ++e) {
        mass += residue_masses[static_cast<std::size_t>(e - 1)];
        const std::int64_t length = e - start;
        if (length > max_length) {
          too_long = true;
          break;
        }
        if (length >= min_length) on_span(DigestSpan{start, e, mass + foundation::MASS_H2O, missed});
      }
      if (!too_long && sites[j] != seq_end) mass += residue_masses[static_cast<std::size_t>(sites[j] - 1)];
    }
  }
}

template <typename F>
void specific_n_digest(std::span<const std::int64_t> sites, std::span<const double> residue_masses,
                       std::int64_t min_length, std::int64_t max_length, std::int64_t missed_cleavages,
                       F&& on_span) {
  // Peptides that end at site j and start strictly inside token i, i from
  // j - 1 down to j - 1 - missed_cleavages; starts run right to left.
  const std::size_t n = sites.size();
  for (std::size_t j = 1; j < n; ++j) {
    double mass = 0.0;
    const std::int64_t end = sites[j];
    // A negative limit visits no token.
    const std::int64_t lowest_i = std::max<std::int64_t>(0, static_cast<std::int64_t>(j) - 1 - missed_cleavages);
    bool too_long = false;
    for (std::int64_t i = static_cast<std::int64_t>(j) - 1; i >= lowest_i && !too_long; --i) {
      const auto missed = static_cast<std::int32_t>(static_cast<std::int64_t>(j) - i - 1);
      const auto ui = static_cast<std::size_t>(i);
      for (std::int64_t s = sites[ui + 1] - 1; s > sites[ui]; --s) {
        mass += residue_masses[static_cast<std::size_t>(s)];
        const std::int64_t length = end - s;
        if (length > max_length) {
          too_long = true;
          break;
        }
        if (length >= min_length) on_span(DigestSpan{s, end, mass + foundation::MASS_H2O, missed});
      }
      if (!too_long) mass += residue_masses[static_cast<std::size_t>(sites[ui])];
    }
  }
}

template <typename F>
void Digester::digest_with(std::string_view sequence, std::vector<std::int64_t>& sites,
                           std::vector<std::int64_t>& scratch, std::vector<double>& masses,
                           F&& on_product) const {
  sites_into(sequence, sites, scratch);
  const auto len = static_cast<std::int64_t>(sequence.size());
  const std::int64_t min_len = min_length_ ? *min_length_ : 1;
  const std::int64_t max_len = max_length_ ? *max_length_ : len;
  auto emit = [&](const DigestSpan& s, DigestType type) {
    on_product(DigestProduct{sequence.substr(static_cast<std::size_t>(s.start), static_cast<std::size_t>(s.end - s.start)),
                             s.mass, static_cast<std::int32_t>(s.start), type, s.missed_cleavages});
  };
  if (run_specific_) {
    masses.clear();
    for (std::size_t k = 0; k + 1 < sites.size(); ++k)
      masses.push_back(compute_aa_mass(sequence.substr(static_cast<std::size_t>(sites[k]),
                                                       static_cast<std::size_t>(sites[k + 1] - sites[k]))));
    specific_digest(sites, masses, min_len, max_len, missed_cleavages_,
                    [&](const DigestSpan& s) { emit(s, DigestType::Specific); });
  }
  if (run_specific_c_ || run_specific_n_) {
    masses.resize(sequence.size());
    for (std::size_t k = 0; k < sequence.size(); ++k) masses[k] = get_aa_mass(sequence[k]);
    if (run_specific_c_)
      specific_c_digest(sites, masses, min_len, max_len, missed_cleavages_,
                        [&](const DigestSpan& s) { emit(s, DigestType::SpecificC); });
    if (run_specific_n_)
      specific_n_digest(sites, masses, min_len, max_len, missed_cleavages_,
                        [&](const DigestSpan& s) { emit(s, DigestType::SpecificN); });
  }
}

template <typename F>
void Digester::digest(std::string_view sequence, F&& on_product) const {
  std::vector<std::int64_t> sites, scratch;
  std::vector<double> masses;
  digest_with(sequence, sites, scratch, masses, std::forward<F>(on_product));
}

}  // namespace karvost::spectral_library
