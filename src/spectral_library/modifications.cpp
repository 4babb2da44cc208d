/*
 * Turns modification names into lists of choices per residue and position, then combines those
 * lists into the modified forms of a peptide with their masses. Names are parsed into one map for
 * fixed and one for variable modifications, and construct_mod_table merges both into a table. For
 * a peptide, positions_of collects pointers to the table's lists, and IsoformWalk visits their
 * combinations. Both halves rely on one convention: index 0 of a list is the default and costs
 * nothing, while later entries count against the limit.
 */
#include "spectral_library/modifications.h"

#include <algorithm>
#include <climits>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/utils.h"
#include "spectral_library/digest.h"

namespace karvost::spectral_library {

namespace {

using foundation::AMINO_ACIDS;
using foundation::MASS_H2O;

// Membership tables by byte value (these tests run once per residue of
// every peptide).
constexpr std::array<bool, 256> byte_set(std::string_view letters) {
  // Starts all false. The cast to unsigned char matters because a plain char may be negative for
  // bytes from 0x80 up, which would index outside the table.
  std::array<bool, 256> set{};
  for (char c : letters) set[static_cast<unsigned char>(c)] = true;
  return set;
}
constexpr auto RESIDUE_SET = byte_set(AMINO_ACIDS);
constexpr auto EXCLUDED_SET = byte_set("BJXUZ");

bool is_residue(char c) noexcept { return RESIDUE_SET[static_cast<unsigned char>(c)]; }

// Registered choices by (residue letter, site class text).
using ChoiceMap = std::map<std::pair<char, std::string>, std::vector<ModChoice>>;

// Written in lower case because register_modification lowers the site class before comparing it.
constexpr std::array<std::string_view, 4> TERMINAL_CLASSES = {"any_n-term", "any_c-term", "protein_n-term",
                                                              "protein_c-term"};

// Parses one name and files its choice under (residue, site class). "Gln->pyro-Glu@Q^Any_N-term"
// goes under ('Q', "any_n-term"), and "Acetyl@Protein_N-term" goes under "protein_n-term" once for
// each residue.
void register_modification(const std::string& full_mod_info, const foundation::ModificationTable& table,
                           ChoiceMap& map) {
  // Exactly one table row must match. This runs before the form check, so a malformed name that is
  // not in the table is reported as not found.
  const auto rows = table.find(full_mod_info);
  if (rows.empty()) throw ValueError(fmt::format("Modification {} not found in the modification", full_mod_info));
  if (rows.size() > 1) throw ValueError(fmt::format("Multiple modifications found for {}", full_mod_info));
  const std::int32_t unimod_id = table.unimod_id.at(rows[0]);
  const double unimod_mass = table.unimod_mass.at(rows[0]);

  const std::size_t at = full_mod_info.find('@');
  if (at == std::string::npos || full_mod_info.find('@', at + 1) != std::string::npos)
    throw ValueError(fmt::format("Modification {} must have the form Name@Site", full_mod_info));
  const std::string_view site = std::string_view(full_mod_info).substr(at + 1);

  std::string residue;
  std::string site_class;
  // The three forms of a site: a lone character is a residue anywhere, text with a caret is a
  // residue at a terminus, and anything else is a terminus for any residue. Only the class part is
  // lowered, so a lower-case residue letter is refused further down.
  if (site.size() == 1) {
    residue.assign(site);
    site_class = "non-term";
  } else if (const std::size_t caret = site.find('^'); caret != std::string_view::npos) {
    residue.assign(site.substr(0, caret));
    site_class = foundation::to_lower(site.substr(caret + 1));
  } else {
    residue = "any";
    site_class = foundation::to_lower(site);
  }

  // The class is checked before the residue, so an unknown site text is reported as an unsupported
  // class and not as a bad residue.
  const bool terminal =
      std::find(TERMINAL_CLASSES.begin(), TERMINAL_CLASSES.end(), site_class) != TERMINAL_CLASSES.end();
  if (site_class != "non-term" && !terminal)
    throw ValueError(fmt::format("Modification '{}' is not supported.", site_class));
  // A residue outside the 20 would register a choice that no peptide can
  // reach (peptides with such letters are never enumerated): refuse it
  // rather than silently ignore the setting.
  const bool any = residue == "any" && terminal;
  // "any" stands for all residues only at a terminus. The site "Non-term" gives "any" with class
  // "non-term", and is refused here because "any" is not a single letter.
  if (!any && (residue.size() != 1 || !is_residue(residue[0])))
    throw ValueError(fmt::format("Modification {} sits on residue {}, which no peptide can hold; residues are {}",
                                 full_mod_info, residue, AMINO_ACIDS));

  // A residue choice replaces the bare letter, so its token repeats the letter and its mass
  // includes the residue. A row with id 35 and mass 15.99 on M (131.04) becomes "M(UniMod:35)" at
  // 147.03.
  if (site_class == "non-term") {
    const char letter = residue[0];
    map[{letter, site_class}].push_back(
        {fmt::format("{}(UniMod:{})", letter, unimod_id), unimod_mass + get_aa_mass(letter)});
    return;
  }
  // A terminal choice stands beside the residue, so it carries the modification's mass alone.
  const ModChoice choice{fmt::format(".(UniMod:{})", unimod_id), unimod_mass};
  if (any) {
    // Expanding "any" into one entry per letter lets lookup work with exact keys and no wildcard.
    for (char letter : AMINO_ACIDS) map[{letter, site_class}].push_back(choice);
  } else {
    map[{residue[0], site_class}].push_back(choice);
  }
}

// Choices keep the order of the names, which later sets the order of the isoforms. A repeated name
// is stored twice here and reduced by append_distinct or distinct.
ChoiceMap register_all(const std::vector<std::string>& names, const foundation::ModificationTable& table) {
  ChoiceMap map;
  for (const auto& name : names) register_modification(name, table, map);
  return map;
}

// Appends the choices of `from` not yet in `to`, first occurrence first.
void append_distinct(std::vector<ModChoice>& to, const std::vector<ModChoice>& from) {
  // Two choices are equal when both token and mass match exactly. A duplicate left in a list would
  // make the walk report the same isoform twice.
  for (const auto& c : from)
    if (std::find(to.begin(), to.end(), c) == to.end()) to.push_back(c);
}

// The pointer refers into the map and holds while the map lives. A list that is found has at least
// one choice, because register_modification creates a key only to push onto it.
const std::vector<ModChoice>* lookup(const ChoiceMap& map, char residue, std::string_view cls) {
  const auto it = map.find({residue, std::string(cls)});
  return it == map.end() ? nullptr : &it->second;
}

// Used for fixed lists: a fixed modification named twice must not leave a second entry, since the
// walk would treat it as a variable choice.
std::vector<ModChoice> distinct(const std::vector<ModChoice>& list) {
  std::vector<ModChoice> out;
  append_distinct(out, list);
  return out;
}

// Text form of a choice list as the warnings show it: [('M', 131.04), ...].
std::string list_text(const std::vector<ModChoice>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("('{}', {})", list[i].token, list[i].mass);
  }
  out += "]";
  return out;
}

// Tags in a choice token: every token is "R", "", "R(UniMod:n)" or
// ".(UniMod:n)", so anything longer than one character holds one tag.
std::int32_t tag_count(std::string_view token) noexcept { return token.size() > 1 ? 1 : 0; }

// Depth-first walk over one choice per position: positions in order, each
// through its list in order, so the last position varies fastest. A
// non-default choice spends one unit of allowance; a walk without allowance
// takes only defaults.
class IsoformWalk {
 public:
  // A limit of 0 or less becomes INT_MAX. One position spends at most one unit, so the allowance
  // then does not run out. The span does not own the pointers, so the caller's vector must outlive
  // the walk.
  IsoformWalk(std::span<const std::vector<ModChoice>* const> positions, int limit)
      : positions_(positions), limit_(limit <= 0 ? INT_MAX : limit) {}

  template <typename F>
  void run(F&& on_isoform) {
    text_.clear();
    walk(0, limit_, 0.0, 0, on_isoform);
  }

 private:
  template <typename F>
  void walk(std::size_t pos, int allowance, double mass, std::int32_t n_mods, F& on_isoform) {
    // All positions are chosen. The water is added once here, since the choices hold only residue
    // and modification masses. The view passed on points into text_, which the next step of the
    // walk rewrites.
    if (pos == positions_.size()) {
      on_isoform(std::string_view(text_), mass + MASS_H2O, n_mods);
      return;
    }
    const auto& choices = *positions_[pos];
    // Mass, allowance and count are passed by value and restore themselves on return. text_ is
    // shared by all levels, so each level cuts it back to this mark.
    const std::size_t mark = text_.size();
    // With no allowance left only index 0 is tried. For "MM" with one variable choice M* and limit
    // 1, the order is MM, MM*, M*M, and M*M* is never reached.
    const std::size_t n = allowance > 0 ? choices.size() : std::min<std::size_t>(1, choices.size());
    for (std::size_t c = 0; c < n; ++c) {
      text_.append(choices[c].token);
      // Index 0 is free even when it is a fixed modification, yet its tag still counts in n_mods.
      // The reported n_mods can therefore exceed the variable limit.
      walk(pos + 1, c == 0 ? allowance : allowance - 1, mass + choices[c].mass, n_mods + tag_count(choices[c].token),
           on_isoform);
      text_.resize(mark);
    }
  }

  std::span<const std::vector<ModChoice>* const> positions_;
  int limit_;
  std::string text_;
};

}  // namespace

// ---------------------------------------------------------------------------

const std::vector<ModChoice>* ModTable::find(char residue, PositionClass position) const noexcept {
  // The range test keeps the row index within the 26 rows, and present_ then rejects letters in
  // range that are not residues.
  if (residue < 'A' || residue > 'Z') return nullptr;
  const auto r = static_cast<std::size_t>(residue - 'A');
  if (!present_[r]) return nullptr;
  return &entries_[r][static_cast<std::size_t>(position)];
}

const std::vector<ModChoice>& ModTable::at(char residue, PositionClass position) const {
  const auto* e = find(residue, position);
  if (e == nullptr)
    throw KeyError(fmt::format("No modification entry for ({}, {})", residue,
                               POSITION_CLASSES[static_cast<std::size_t>(position)]));
  return *e;
}

// The residue test must come before the index is computed. Asking for one class marks the whole
// row as present, so find then returns the other classes too, even if empty; construct_mod_table
// fills all five.
std::vector<ModChoice>& ModTable::entry(char residue, PositionClass position) {
  if (!is_residue(residue))
    throw KeyError(fmt::format("No modification entry for ({}, {})", residue,
                               POSITION_CLASSES[static_cast<std::size_t>(position)]));
  const auto r = static_cast<std::size_t>(residue - 'A');
  present_[r] = true;
  return entries_[r][static_cast<std::size_t>(position)];
}

std::vector<std::string> split_modification_names(std::string_view setting) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // The loop also runs when start equals the size, which handles an empty setting or a trailing
  // separator without adding a name. "a;;b;" gives "a" and "b". Spaces are not trimmed and stay
  // part of the name.
  while (start <= setting.size()) {
    std::size_t stop = setting.find(';', start);
    if (stop == std::string_view::npos) stop = setting.size();
    if (stop > start) names.emplace_back(setting.substr(start, stop - start));
    start = stop + 1;
  }
  return names;
}

bool is_enumerable(std::string_view peptide) noexcept {
  // An empty peptide counts as not enumerable, which keeps it away from positions_of, where it
  // would throw.
  if (peptide.empty()) return false;
  for (char c : peptide)
    if (!is_residue(c)) return false;
  return true;
}

bool holds_excluded_letter(std::string_view peptide) noexcept {
  return std::any_of(peptide.begin(), peptide.end(),
                     [](char c) { return EXCLUDED_SET[static_cast<unsigned char>(c)]; });
}

// The columns are parallel, so they must be emptied together. Their capacity remains for the next
// batch.
void IsoformColumns::clear() {
  modified_sequence.clear();
  monoisotopic_mass.clear();
  n_aas.clear();
  n_mods.clear();
  peptide_row.clear();
}

// Builds all five lists for each residue in three steps: the default first, then the distinct
// variable choices, and finally a fixed modification, if there is one, in place of everything
// gathered so far.
ModTable Modifier::construct_mod_table(const std::vector<std::string>& fixed_modifications,
                                       const std::vector<std::string>& variable_modifications,
                                       const foundation::ModificationTable& table) {
  const ChoiceMap fixed = register_all(fixed_modifications, table);
  const ChoiceMap variable = register_all(variable_modifications, table);
  // Static, so that var can return a reference to an empty list that outlives the call.
  static const std::vector<ModChoice> none;
  auto var = [&](char r, std::string_view cls) -> const std::vector<ModChoice>& {
    const auto* l = lookup(variable, r, cls);
    return l ? *l : none;
  };

  ModTable mod_table;
  for (char r : AMINO_ACIDS) {
    // Any-position and any-terminus entries.
    struct Plain {
      PositionClass target;
      std::string_view source;
    };
    for (const Plain& p : {Plain{PositionClass::NonTerm, "non-term"}, Plain{PositionClass::NTerm, "any_n-term"},
                           Plain{PositionClass::CTerm, "any_c-term"}}) {
      std::vector<ModChoice>& entry = mod_table.entry(r, p.target);
      entry.clear();
      // The default inside the peptide is the bare residue with its mass. At a terminus it is an
      // empty token of mass 0, so an unmodified end adds nothing to text or mass.
      if (p.target == PositionClass::NonTerm)
        entry.push_back({std::string(1, r), get_aa_mass(r)});
      else
        entry.push_back({"", 0.0});
      append_distinct(entry, var(r, p.source));
      if (const auto* f = lookup(fixed, r, p.source)) {
        // More than one entry means variable choices are about to be dropped. The warning comes
        // before the assignment so that it can still show them; replacing only the plain default
        // is silent.
        if (entry.size() > 1)
          log::warning("Fixed modification {}^{} overrides other modifications for {}: {}", r, p.source,
                       POSITION_CLASSES[static_cast<std::size_t>(p.target)], list_text(entry));
        entry = distinct(*f);
      }
    }
    // Protein termini: the protein-terminal and any-terminal choices
    // together; a fixed protein-terminal modification wins over a fixed
    // any-terminal one.
    struct Protein {
      PositionClass target;
      std::string_view any;
      std::string_view protein;
      char side;
    };
    for (const Protein& p : {Protein{PositionClass::ProteinNTerm, "any_n-term", "protein_n-term", 'n'},
                             Protein{PositionClass::ProteinCTerm, "any_c-term", "protein_c-term", 'c'}}) {
      std::vector<ModChoice>& entry = mod_table.entry(r, p.target);
      entry.clear();
      // positions_of takes a single list per terminus, so a protein terminus must hold the
      // any-terminal choices as well. A modification registered for both classes has the same
      // token and mass, and so appears once.
      entry.push_back({"", 0.0});
      append_distinct(entry, var(r, p.protein));
      append_distinct(entry, var(r, p.any));
      // The order decides the winner: the protein class comes last, and its assignment replaces a
      // fixed any-terminal list set in the first pass.
      for (std::string_view source : {p.any, p.protein}) {
        if (const auto* f = lookup(fixed, r, source)) {
          if (entry.size() > 1)
            log::warning("Fixed modification {}^{} overrides other modifications for protein_{}-term.", r, source,
                         p.side);
          entry = distinct(*f);
        }
      }
    }
  }
  return mod_table;
}

Modifier::Modifier(const std::vector<std::string>& fixed_modifications,
                   const std::vector<std::string>& variable_modifications, int max_variable_modifications,
                   const foundation::ModificationTable& table)
    : table_(construct_mod_table(fixed_modifications, variable_modifications, table)),
      max_variable_modifications_(max_variable_modifications) {}

namespace {
// The choice lists of the positions of one peptide: N-terminus, residues,
// C-terminus. KeyError for a letter outside the 20 residues.
void positions_of(const ModTable& table, std::string_view peptide, bool protein_n_term, bool protein_c_term,
                  std::vector<const std::vector<ModChoice>*>& out) {
  // Must precede front() and back(), which are undefined on an empty string. The result has one
  // entry more than the peptide at each end, and its pointers lead into the table, which has to
  // stay unchanged while they are used.
  if (peptide.empty()) throw ValueError("Cannot enumerate the isoforms of an empty peptide");
  out.clear();
  // The terminal lists depend on the residue at that end. In a one-letter peptide the same letter
  // selects both.
  out.push_back(&table.at(peptide.front(), protein_n_term ? PositionClass::ProteinNTerm : PositionClass::NTerm));
  for (char c : peptide) out.push_back(&table.at(c, PositionClass::NonTerm));
  out.push_back(&table.at(peptide.back(), protein_c_term ? PositionClass::ProteinCTerm : PositionClass::CTerm));
}
}  // namespace

// All positions are resolved before the walk starts, so a bad letter throws before the callback
// has seen any isoform.
void Modifier::get_isoforms(std::string_view peptide, bool protein_n_term, bool protein_c_term,
                            const std::function<void(std::string_view, double)>& on_isoform) const {
  std::vector<const std::vector<ModChoice>*> positions;
  positions_of(table_, peptide, protein_n_term, protein_c_term, positions);
  IsoformWalk walk(positions, max_variable_modifications_);
  walk.run([&](std::string_view text, double mass, std::int32_t) { on_isoform(text, mass); });
}

std::vector<std::pair<std::string, double>> Modifier::get_isoforms(std::string_view peptide, bool protein_n_term,
                                                                   bool protein_c_term) const {
  std::vector<std::pair<std::string, double>> out;
  // Each text is copied into a string because the view is valid only during the callback.
  get_isoforms(peptide, protein_n_term, protein_c_term,
               [&](std::string_view text, double mass) { out.emplace_back(std::string(text), mass); });
  return out;
}

IsoformSkips Modifier::enumerate_isoforms(std::span<const std::string> peptides,
                                          std::span<const std::uint8_t> protein_n_term,
                                          std::span<const std::uint8_t> protein_c_term, IsoformColumns& out,
                                          std::int64_t first_row) const {
  // The flags are read by peptide index, so the lengths must agree. The check comes before `out`
  // is touched.
  if (protein_n_term.size() != peptides.size() || protein_c_term.size() != peptides.size())
    throw ValueError(fmt::format("enumerate_isoforms: {} peptides but {} N-terminal and {} C-terminal flags",
                                 peptides.size(), protein_n_term.size(), protein_c_term.size()));
  IsoformSkips skips;
  std::vector<const std::vector<ModChoice>*> positions;
  // Most peptides have one to three isoforms with the usual settings.
  const std::size_t guess = out.size() + 2 * peptides.size();
  out.modified_sequence.reserve(guess);
  out.monoisotopic_mass.reserve(guess);
  out.n_aas.reserve(guess);
  out.n_mods.reserve(guess);
  out.peptide_row.reserve(guess);
  for (std::size_t i = 0; i < peptides.size(); ++i) {
    const std::string& peptide = peptides[i];
    // Skipped peptides use up a row number too, so peptide_row stays equal to first_row plus the
    // input index.
    const auto row = first_row + static_cast<std::int64_t>(i);
    // Tested first, so a peptide with both X and another invalid character counts once, as
    // excluded_letter. An empty peptide passes this test and is counted below as invalid_letter.
    if (holds_excluded_letter(peptide)) {
      ++skips.excluded_letter;
      skips.rows.push_back(row);
      continue;
    }
    if (!is_enumerable(peptide)) {
      ++skips.invalid_letter;
      skips.rows.push_back(row);
      continue;
    }
    // `positions` is cleared and refilled for each peptide, which reuses its memory. The tests
    // above have already ruled out the letters and the empty input on which positions_of throws.
    positions_of(table_, peptide, protein_n_term[i] != 0, protein_c_term[i] != 0, positions);
    IsoformWalk walk(positions, max_variable_modifications_);
    const auto n_aas = static_cast<std::int32_t>(peptide.size());
    walk.run([&](std::string_view text, double mass, std::int32_t n_mods) {
      // Each isoform adds one value to every column; a push left out here would shift that column
      // against the others.
      out.modified_sequence.emplace_back(text);
      out.monoisotopic_mass.push_back(mass);
      out.n_aas.push_back(n_aas);
      out.n_mods.push_back(n_mods);
      out.peptide_row.push_back(row);
    });
  }
  return skips;
}

}  // namespace karvost::spectral_library
