#include "foundation/sequence.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "foundation/constants.h"

namespace karvost::foundation {

namespace {

void append_tag(std::string& out, std::int32_t accession) {
  out.append("(UniMod:");
  out.append(fmt::format_int(accession).str());
  out.push_back(')');
}

[[noreturn]] void throw_accession_outside(std::int64_t accession) {
  throw IndexError(fmt::format("UniMod accession {} is outside the modification table (0-{})", accession,
                               static_cast<std::int64_t>(UNIMOD_MASSES.size()) - 1));
}

inline double unimod_mass(std::int64_t accession) {
  if (accession < 0 || static_cast<std::size_t>(accession) >= UNIMOD_MASSES.size())
    throw_accession_outside(accession);
  return UNIMOD_MASSES[static_cast<std::size_t>(accession)];
}

// A text without a leading "." is read as if it had one: a complete tag at
// its very start then belongs to that implied N-terminal dot. Returns the
// tag's accession (-1 without one) and the text after it.
std::pair<std::int32_t, std::string_view> split_leading_tag(std::string_view text) {
  std::size_t end = 0;
  const std::int32_t accession = detail::read_tag(text, 0, end);
  return {accession, text.substr(end)};
}

[[noreturn]] void throw_zero_charge() {
  throw ZeroDivisionError("Precursor charge 0: division by zero");
}

}  // namespace

void parse_modified_sequence(std::string_view text, ParsedSequence& out) {
  out.mod_sites.clear();
  out.mod_ids.clear();
  if (text.empty()) {
    out.codes.clear();
    return;
  }
  // At most one code per character plus the implied dots: size the buffer
  // once and write through a pointer (the hot path of library building).
  out.codes.resize(text.size() + 2);
  std::int32_t* codes = out.codes.data();
  std::int32_t n = 0;
  auto on_position = [&](char c, std::int32_t accession) {
    if (accession >= 0) {
      out.mod_sites.push_back(n);
      out.mod_ids.push_back(accession);
    }
    codes[n++] = residue_code(c);
  };
  if (text.front() != '.') {
    const auto [accession, rest] = split_leading_tag(text);
    on_position('.', accession);
    scan_modified_sequence(rest, on_position);
  } else {
    scan_modified_sequence(text, on_position);
  }
  if (codes[n - 1] != TERMINUS_CODE) codes[n++] = TERMINUS_CODE;
  out.codes.resize(static_cast<std::size_t>(n));
}

ParsedSequence parse_modified_sequence(std::string_view text) {
  ParsedSequence out;
  parse_modified_sequence(text, out);
  return out;
}

std::string get_modified_sequence(std::string_view sequence, std::span<const std::int32_t> mod_sites,
                                  std::span<const std::int32_t> mod_types) {
  if (mod_sites.size() != mod_types.size())
    throw ValueError("mod_sites and mod_types must have the same length");
  if (sequence.empty() || mod_sites.empty()) return std::string(sequence);
  const auto n = static_cast<std::int64_t>(sequence.size());
  std::string out;
  out.reserve(sequence.size() + 14 * mod_sites.size() + 2);
  if (mod_sites.front() == 0) {
    out.push_back('.');
    append_tag(out, mod_types.front());
  }
  for (std::int64_t p = 1; p <= n; ++p) {
    out.push_back(sequence[static_cast<std::size_t>(p - 1)]);
    const auto it = std::find(mod_sites.begin(), mod_sites.end(), p);
    if (it != mod_sites.end()) append_tag(out, mod_types[static_cast<std::size_t>(it - mod_sites.begin())]);
  }
  if (mod_sites.back() == n + 1) {
    out.push_back('.');
    append_tag(out, mod_types.back());
  }
  return out;
}

std::string get_stripped_sequence(std::string_view text) {
  std::string no_dots;
  no_dots.reserve(text.size());
  for (char c : text)
    if (c != '.') no_dots.push_back(c);
  std::string out;
  out.reserve(no_dots.size());
  std::size_t i = 0;
  while (i < no_dots.size()) {
    if (detail::read_tag(no_dots, i, i) >= 0) continue;
    out.push_back(no_dots[i]);
    ++i;
  }
  return out;
}

double compute_precursor_mz(std::span<const std::int32_t> codes, std::span<const std::int32_t> mod_ids,
                            int charge) {
  if (charge == 0) throw_zero_charge();
  double mass = MASS_H2O;
  for (const std::int32_t code : codes) {
    if (code < 0 || code >= static_cast<std::int32_t>(N_RESIDUE_CODES))
      throw IndexError(fmt::format("Residue code {} is outside 0-{}", code, N_RESIDUE_CODES - 1));
    mass += AA_MASSES[static_cast<std::size_t>(code)];
  }
  for (const std::int32_t id : mod_ids) mass += unimod_mass(id);
  const double z = static_cast<double>(charge);
  return (mass + z * MASS_PROTON) / z;
}

double compute_precursor_mz(std::string_view text, int charge) {
  if (charge == 0) throw_zero_charge();
  // Same sums as over the parsed arrays and in the same order (all residue
  // masses, then all modification masses), without building the arrays.
  // Terminus codes add 0.0, which changes no sum, so only the letters and
  // tags need reading. Accessions wait in a small local buffer; a text with
  // more tags than it holds is read a second time for them.
  std::int32_t leading = -1;
  if (!text.empty() && text.front() != '.') std::tie(leading, text) = split_leading_tag(text);
  constexpr std::size_t kLocal = 16;
  std::int32_t ids[kLocal];
  std::size_t n_ids = 0;
  if (leading >= 0) ids[n_ids++] = leading;
  bool overflow = false;
  double mass = MASS_H2O;
  scan_modified_sequence(text, [&](char c, std::int32_t accession) {
    mass += AA_MASSES[static_cast<std::size_t>(residue_code(c))];
    if (accession >= 0) {
      if (n_ids < kLocal)
        ids[n_ids++] = accession;
      else
        overflow = true;
    }
  });
  for (std::size_t i = 0; i < n_ids; ++i) mass += unimod_mass(ids[i]);
  if (overflow) {
    std::size_t seen = leading >= 0 ? 1 : 0;
    scan_modified_sequence(text, [&](char, std::int32_t accession) {
      if (accession >= 0 && seen++ >= kLocal) mass += unimod_mass(accession);
    });
  }
  const double z = static_cast<double>(charge);
  return (mass + z * MASS_PROTON) / z;
}

}  // namespace karvost::foundation
