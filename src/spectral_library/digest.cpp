/*
 * Turns an enzyme name into a compiled cleavage expression and uses it to cut protein sequences
 * into peptides. The constructor resolves mode and rule once; sites_into collects match ends,
 * removes the exceptions and adds both sequence ends, and digest_proteins appends one row per
 * product to parallel columns. Scratch buffers and match data belong to the call or the thread,
 * not to the Digester. A site counts the residues before a cut, so it is also the offset where the
 * next peptide starts.
 */
#include "spectral_library/digest.h"

// PCRE2 needs the width before its header: 8 makes the unsuffixed names the 8-bit functions, with
// offsets counted in bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "foundation/errors.h"

namespace karvost::spectral_library {

// One compiled expression. pcre2_code is read-only during matching, so one
// instance serves every thread; each thread brings its own match data.
struct Digester::Regex {
  pcre2_code* code = nullptr;
  explicit Regex(const std::string& pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &error, &offset, nullptr);
    if (code == nullptr) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(error, message, sizeof message);
      throw ValueError(fmt::format("Invalid cleavage expression '{}' at offset {}: {}", pattern, offset,
                                   reinterpret_cast<const char*>(message)));
    }
    // JIT is an optimisation only: without it the interpreter gives the same
    // matches.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  }
  ~Regex() { pcre2_code_free(code); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
};

namespace {

// Match data of the calling thread. One pair of offsets is all we read;
// when a pattern has more groups, pcre2_match returns 0 and still sets the
// whole-match offsets.
pcre2_match_data* thread_match_data() {
  struct Holder {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~Holder() { pcre2_match_data_free(data); }
  };
  // Made on a thread's first call and freed when that thread ends. If the allocation fails the
  // holder stays null, so later calls on that thread throw as well.
  thread_local Holder holder;
  if (holder.data == nullptr) throw std::bad_alloc();
  return holder.data;
}

std::string_view find_rule(std::string_view name) {
  for (const auto& [key, expr] : CLEAVAGE_RULES)
    if (key == name) return expr;
  return {};
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Sums residues only and adds nothing for the water at the ends; an empty sequence gives 0.
double compute_aa_mass(std::string_view sequence) noexcept {
  double mass = 0.0;
  for (char c : sequence) mass += get_aa_mass(c);
  return mass;
}

// Entry i of every column describes the same peptide, so a new column has to be added here, in
// reserve and in digest_many.
void PeptideColumns::clear() {
  sequence.clear();
  monoisotopic_mass.clear();
  position.clear();
  digest_type.clear();
  n_missed_cleavages.clear();
  protein_n_term.clear();
  protein_c_term.clear();
  protein_row.clear();
}

void PeptideColumns::reserve(std::size_t n) {
  sequence.reserve(n);
  monoisotopic_mass.reserve(n);
  position.reserve(n);
  digest_type.reserve(n);
  n_missed_cleavages.reserve(n);
  protein_n_term.reserve(n);
  protein_c_term.reserve(n);
  protein_row.reserve(n);
}

Digester::Digester(std::string enzyme, int missed_cleavages, std::optional<int> max_length,
                   std::optional<int> min_length, std::string mode, bool include_met_loss)
    : enzyme_(std::move(enzyme)),
      missed_cleavages_(missed_cleavages),
      max_length_(max_length),
      min_length_(min_length),
      mode_(std::move(mode)),
      include_met_loss_(include_met_loss) {
  if (std::find(DIGEST_MODES.begin(), DIGEST_MODES.end(), mode_) == DIGEST_MODES.end())
    throw ValueError(fmt::format("Unsupported mode: {}", mode_));
  // Semi-specific sets all three flags, specific-n this one and the N flag, specific-n-only just
  // the N flag; a mode named in none of these lines sets none.
  run_specific_ = mode_ == "specific" || mode_ == "semi-specific" || mode_ == "specific-n" || mode_ == "specific-c";
  run_specific_c_ = mode_ == "specific-c" || mode_ == "semi-specific" || mode_ == "specific-c-only";
  run_specific_n_ = mode_ == "specific-n" || mode_ == "semi-specific" || mode_ == "specific-n-only";

  const std::string lower = to_lower(enzyme_);
  // The name as given is tried first, then its lower-case form; the exceptions below are looked up
  // by the lower-case form alone.
  std::string_view rule = find_rule(enzyme_);
  if (rule.empty()) rule = find_rule(lower);
  if (rule.empty()) {
    std::string known;
    for (const auto& [key, expr] : CLEAVAGE_RULES) {
      if (!known.empty()) known += ", ";
      known += key;
    }
    throw ValueError(fmt::format("Unknown enzyme: '{}'. Known enzymes: {}", enzyme_, known));
  }
  // (?<=^M) matches with zero width after a leading M, so the loss of that residue becomes an
  // ordinary cut at site 1.
  cleavage_expression_ = include_met_loss_ ? fmt::format("({})|(?<=^M)", rule) : std::string(rule);
  cleavage_ = std::make_unique<Regex>(cleavage_expression_);
  for (const auto& [key, expr] : CLEAVAGE_EXCEPTION_RULES) {
    if (key == lower) {
      exception_expression_ = std::string(expr);
      exception_ = std::make_unique<Regex>(exception_expression_);
    }
  }
}

// unique_ptr needs the complete Regex to destroy it, so these are defined here and not in the
// header.
Digester::~Digester() = default;
Digester::Digester(Digester&&) noexcept = default;
Digester& Digester::operator=(Digester&&) noexcept = default;

void Digester::match_ends(const Regex& re, std::string_view sequence, std::vector<std::int64_t>& out) const {
  // Non-overlapping matches left to right, zero-width ones included: after
  // an empty match at p, search again from p but refuse another empty match
  // at p (so a non-empty match may start there, or any match further on).
  out.clear();
  pcre2_match_data* md = thread_match_data();
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(sequence.data());
  const PCRE2_SIZE n = sequence.size();
  PCRE2_SIZE start = 0;
  std::uint32_t options = 0;
  // `start <= n` lets an empty match at the very end count. To cut AKCK after K, (?<=K) matches
  // empty at 2, then the search from 2 refuses that match and finds 4; the next search finds
  // nothing and the loop ends.
  while (start <= n) {
    // The whole subject goes in with an offset, so a lookbehind still sees the residues before
    // `start`.
    const int rc = pcre2_match(re.code, subject, n, start, options, md, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      PCRE2_UCHAR message[256];
      pcre2_get_error_message(rc, message, sizeof message);
      throw RuntimeError(fmt::format("Cleavage matching failed for enzyme '{}': {}", enzyme_,
                                     reinterpret_cast<const char*>(message)));
    }
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    out.push_back(static_cast<std::int64_t>(ov[1]));
    // After a non-empty match an empty one may follow at the same end, which yields that end
    // twice; sites_into removes the repeat.
    options = ov[0] == ov[1] ? PCRE2_NOTEMPTY_ATSTART : 0;
    start = ov[1];
  }
}

void Digester::sites_into(std::string_view sequence, std::vector<std::int64_t>& sites,
                          std::vector<std::int64_t>& scratch) const {
  const auto len = static_cast<std::int64_t>(sequence.size());
  match_ends(*cleavage_, sequence, sites);
  if (exception_) {
    match_ends(*exception_, sequence, scratch);
    if (!scratch.empty()) {
      std::sort(scratch.begin(), scratch.end());
      std::erase_if(sites, [&](std::int64_t s) { return std::binary_search(scratch.begin(), scratch.end(), s); });
    }
  }
  // The ends go in after the exceptions, so those cannot remove them, and neighbouring sites then
  // bound a peptide: [2, 4] for AKCK becomes [0, 2, 4], which is AK and CK. An empty sequence
  // gives just [0].
  if (sites.empty() || sites.front() > 0) sites.insert(sites.begin(), 0);
  if (sites.back() < len) sites.push_back(len);
  // Match ends come in ascending order; one position found twice is one cut.
  sites.erase(std::unique(sites.begin(), sites.end()), sites.end());
}

std::vector<std::int64_t> Digester::cleavage_sites(std::string_view sequence) const {
  std::vector<std::int64_t> sites, scratch;
  sites_into(sequence, sites, scratch);
  return sites;
}

std::vector<DigestProduct> Digester::digest(std::string_view sequence) const {
  std::vector<DigestProduct> out;
  digest(sequence, [&](const DigestProduct& p) { out.push_back(p); });
  return out;
}

namespace {
// Appends the products of every sequence to the columns; `run` digests one
// sequence with the caller's reusable buffers.
template <typename Seq>
void digest_many(std::span<const Seq> sequences, PeptideColumns& out, std::int64_t first_row, auto&& run) {
  for (std::size_t r = 0; r < sequences.size(); ++r) {
    const std::string_view seq(sequences[r]);
    // first_row lets several calls share one numbering: with 100 the third sequence gets row 102.
    const auto row = first_row + static_cast<std::int64_t>(r);
    const auto protein_len = static_cast<std::int64_t>(seq.size());
    run(seq, [&](const DigestProduct& p) {
      out.sequence.emplace_back(p.sequence);
      out.monoisotopic_mass.push_back(p.mass);
      out.position.push_back(p.start);
      out.digest_type.push_back(p.digest_type);
      // Clamped before narrowing, so 200 is stored as 127 and does not wrap to -56.
      out.n_missed_cleavages.push_back(static_cast<std::int8_t>(std::clamp(p.missed_cleavages, -128, 127)));
      // A peptide that starts at 1, as after a cut behind the leading M, is not marked N-terminal.
      out.protein_n_term.push_back(p.start == 0 ? 1 : 0);
      out.protein_c_term.push_back(p.start + static_cast<std::int64_t>(p.sequence.size()) == protein_len ? 1 : 0);
      out.protein_row.push_back(row);
    });
  }
}
}  // namespace

void Digester::digest_proteins(std::span<const std::string> sequences, PeptideColumns& out,
                               std::int64_t first_row) const {
  // Reused for each sequence to spare allocations, and local so that concurrent calls do not share
  // them; rows already in `out` stay.
  std::vector<std::int64_t> sites, scratch;
  std::vector<double> masses;
  digest_many<std::string>(sequences, out, first_row, [&](std::string_view seq, auto&& on_product) {
    digest_with(seq, sites, scratch, masses, on_product);
  });
}

void Digester::digest_proteins(std::span<const std::string_view> sequences, PeptideColumns& out,
                               std::int64_t first_row) const {
  std::vector<std::int64_t> sites, scratch;
  std::vector<double> masses;
  digest_many<std::string_view>(sequences, out, first_row, [&](std::string_view seq, auto&& on_product) {
    digest_with(seq, sites, scratch, masses, on_product);
  });
}

}  // namespace karvost::spectral_library
