/*
 * Turns a MaxQuant msms.txt table into the three tables of a spectral library: peptides, modified
 * peptides, and candidates made of targets and decoys. The reader goes through the text line by
 * line with a layout taken from the header, rewrites modified sequences and fragment labels, and
 * collects typed columns while counting what it leaves out. ingest_library_store then drops
 * unusable rows and sorts the rest by precursor m/z before it makes an index, because the table
 * builders all refer to rows by their position in that order. Decoys are derived from the finished
 * targets and merged with them. The result is built in a partial file that takes the final name
 * once all three tables are in.
 */
#include "spectral_library/maxquant.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <numeric>
#include <ranges>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "foundation/fragment_id.h"
#include "foundation/logging.h"
#include "spectral_library/isotopes.h"
#include "spectral_library/predictor_setup.h"

namespace karvost::spectral_library {

namespace fs = std::filesystem;
using foundation::Column;
using foundation::ListData;
using foundation::Table;

// Headings are compared exactly, including case. Several headings lead to "mobility"; a file with
// both "Mobility" and "1/K0" uses whichever stands further left, since layout_of walks the header
// from left to right.
const std::vector<MaxQuantColumn> COLUMNS = {
    {"Modified sequence", "modified_sequence"},
    {"Proteins", "protein_accession"},
    {"Mass", "monoisotopic_mass"},
    {"Length", "n_aas"},
    {"Sequence", "sequence"},
    {"Missed cleavages", "n_missed_cleavages"},
    {"m/z", "precursor_mz"},
    {"Charge", "precursor_charge"},
    {"Retention time", "irt"},
    {"Reverse", "decoy"},
    {"Matches", "fragment_ids"},
    {"Masses", "fragment_mzs"},
    {"Intensities", "fragment_ints"},
    {"CCS", "ccs"},
    {"Mobility", "mobility"},
    {"IonMobility", "mobility"},
    {"K0", "mobility"},
    {"1/K0", "mobility"},
};

namespace {

// Names of the required columns after renaming, in COLUMNS order, then the
// one column kept under its own name.
const std::vector<std::string_view> REQUIRED = {
    "modified_sequence", "protein_accession", "monoisotopic_mass", "n_aas",       "sequence",
    "n_missed_cleavages", "precursor_mz",     "precursor_charge",  "irt",         "decoy",
    "fragment_ids",       "fragment_mzs",     "fragment_ints",     "Modifications"};

// How msms.txt abbreviates or words some modification names differently
// from the modification table.
const std::unordered_map<std::string_view, std::string_view> NAME_ALIASES = {
    {"Deamidation", "Deamidated"}, {"ac", "Acetyl"}, {"ox", "Oxidation"},
    {"ph", "Phospho"},             {"de", "Deamidated"}, {"cam", "Carbamidomethyl"},
};

// The blanks and double quotes that MaxQuant (or a spreadsheet that saved
// the table) may put around a value.
constexpr std::string_view PADDING = " \"";

// The values of one line (separated by tabs) or of one list in a field
// (separated by ";"), each without its padding. An empty text holds no
// value.
std::vector<std::string_view> values_of(std::string_view text, char separator) {
  // The values are views into `text`, which must outlive them. Separators side by side or at the
  // end still produce an empty value, so "a;;b" gives three values and the positions after the gap
  // do not shift.
  std::vector<std::string_view> values;
  for (const auto part : std::views::split(text, separator)) {
    const std::string_view value(part.begin(), part.end());
    const std::size_t first = value.find_first_not_of(PADDING);
    // Trims the ends only: a quoted "Oxidation (M)" loses its quotes but keeps the inner blank,
    // which resolve_modification needs to find the site. A value of nothing but padding becomes
    // empty and keeps its place in the list.
    values.push_back(first == std::string_view::npos
                         ? std::string_view()
                         : value.substr(first, value.find_last_not_of(PADDING) - first + 1));
  }
  return values;
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, because an empty text is found at every position and
// the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// A reading error that names the file, line and column.
[[noreturn]] void bad_value(std::string_view source, std::size_t line, std::string_view column,
                            std::string_view value, std::string_view what) {
  throw ValueError(fmt::format("{} line {}: column \"{}\" has {} '{}'", source, line, column, what, value));
}

// The whole text must be a number: "12abc" stops at the "a" and is refused, and so is a value too
// large for a double. from_chars ignores the locale, so the decimal mark is a point. It also reads
// "NaN" and "inf", which is how a row without a usable retention time gets past this step and is
// dropped later.
double parse_double(std::string_view t, std::string_view source, std::size_t line, std::string_view column) {
  double v = 0.0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) bad_value(source, line, column, t, "the non-numeric value");
  return v;
}

// As with parse_double the whole text must be used up, so "3.0" is refused at the point. A minus
// sign is accepted; callers that need a narrower range check it themselves, as read_row does for
// the charge.
std::int64_t parse_int(std::string_view t, std::string_view source, std::size_t line, std::string_view column) {
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) bad_value(source, line, column, t, "the non-integer value");
  return v;
}

// Accepts plain digits without sign or blank. parse_fragment tests with it before std::stoll,
// which by itself would accept "5x" as 5.
bool is_integer_text(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The losses that are passed on to the fragment id encoder. fragments_of skips and counts a
// fragment with any other loss text, including the markers that parse_fragment turns into a loss.
const std::unordered_set<std::string_view> KNOWN_LOSSES = {"noloss", "H2O", "NH3", "CO", "CO2"};

}  // namespace

// ---------------------------------------------------------------------------
// Modified sequences

const std::unordered_map<std::string, std::int32_t>& MaxQuantReader::mod_map() {
  // The table is read at the first lookup, so a reader that meets no modification group does not
  // need the file. The flag is set after the loop; if reading throws, the next call tries again.
  // When a name occurs twice, emplace keeps the id of its first row.
  if (!mods_loaded_) {
    const auto table = foundation::read_modification_table(foundation::CONSTANTS_DIRECTORY / "modification.tsv");
    for (std::size_t i = 0; i < table.size(); ++i) mod_map_.emplace(table.mod_name[i], table.unimod_id[i]);
    mods_loaded_ = true;
  }
  return mod_map_;
}

// Tries keys of the form name@site until the table knows one, and returns nothing when none fits.
// The written form comes first, then the unabbreviated name with the site named in the group, then
// with the residue, then with the N-terminus. For "Phospho (STY)" behind an S the keys are
// "Phospho@STY" and "Phospho@S"; for "ox" behind an M they are "ox" and "Oxidation@M".
std::optional<std::int32_t> MaxQuantReader::resolve_modification(std::string_view group, char residue,
                                                                 bool n_terminal) {
  const auto& map = mod_map();
  auto lookup = [&](const std::string& key) -> std::optional<std::int32_t> {
    const auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
  };
  // The written form itself, with " (" as "@" (a table name given as is).
  std::string direct = replace_all(replace_all(std::string(group), " (", "@"), ")", "");
  if (auto id = lookup(direct)) return id;

  std::string_view name = group;
  std::string site;
  // Splits "Oxidation (M)" into name and site: the blank is at 9 and the length is 13, so the site
  // starts at 11 and has 13 - 9 - 3 = 1 character, the 3 being " (" and ")". For an empty group
  // find fails first, so back() is not called on an empty text.
  if (const auto open = group.find(" ("); open != std::string_view::npos && group.back() == ')') {
    name = group.substr(0, open);
    site = std::string(group.substr(open + 2, group.size() - open - 3));
  }
  std::string mod_name(name);
  if (const auto a = NAME_ALIASES.find(name); a != NAME_ALIASES.end()) mod_name = a->second;

  std::vector<std::string> sites;
  const bool terminal_site = site.find("term") != std::string::npos;
  // A terminal site is tried from narrow to broad. "Protein N-term" gives "Protein_N-term" and
  // then "Any_N-term"; a site with "term" but without "N-term" is taken as C-terminal. The same
  // key may be listed twice, which costs one more lookup and changes nothing.
  if (terminal_site) {
    sites.push_back(replace_all(site, " ", "_"));
    if (site.find("N-term") != std::string::npos) {
      if (site.find("Protein") != std::string::npos) sites.push_back("Protein_N-term");
      sites.push_back("Any_N-term");
    } else {
      if (site.find("Protein") != std::string::npos) sites.push_back("Protein_C-term");
      sites.push_back("Any_C-term");
    }
  }
  // A residue site ("M", or "STY" meaning any of them): the residue the tag
  // is written after.
  if (residue != 0) sites.push_back(std::string(1, residue));
  // Serves short tags at the front of a sequence that name no site: "ac" before the first residue
  // is looked up as "Acetyl@Protein_N-term" and then as "Acetyl@Any_N-term".
  if (n_terminal && !terminal_site) {
    sites.push_back("Protein_N-term");
    sites.push_back("Any_N-term");
  }
  // The order of `sites` decides: the first key the table knows wins, even if a later one would
  // match as well.
  for (const auto& s : sites)
    if (auto id = lookup(mod_name + "@" + s)) return id;
  return std::nullopt;
}

// Gives the text alone. A caller that must know whether a modification was left out needs
// convert_sequence, which also returns that flag.
std::string MaxQuantReader::convert_maxquant_modified_seqeunce(std::string_view maxquant_sequence) {
  return convert_sequence(maxquant_sequence).text;
}

// Copies the sequence and replaces each parenthesised group by the UniMod tag that
// resolve_modification finds. With the ids 1 for the acetyl and 35 for the oxidation entry,
// "_(ac)M(ox)PEK_" becomes "(UniMod:1)M(UniMod:35)PEK". An unknown group disappears from the text
// and sets the flag, so the tags in the text are those that were resolved.
ConvertedSequence MaxQuantReader::convert_sequence(std::string_view maxquant_sequence) {
  ConvertedSequence converted;
  std::string_view s = maxquant_sequence;
  while (!s.empty() && s.front() == '_') s.remove_prefix(1);
  while (!s.empty() && s.back() == '_') s.remove_suffix(1);
  std::string out;
  out.reserve(s.size() + 16);
  // Both are updated by capital letters outside groups. Until the first one is seen, a group
  // counts as N-terminal and has no residue to belong to.
  char last_residue = 0;
  bool seen_residue = false;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c != '(') {
      out.push_back(c);
      if (c >= 'A' && c <= 'Z') {
        last_residue = c;
        seen_residue = true;
      }
      ++i;
      continue;
    }
    // A group with at most one inner pair of parentheses.
    int depth = 0;
    // Counting the depth finds the parenthesis that closes the group: in "(Oxidation (M))" the
    // first ")" brings the depth from 2 to 1 and the second to 0, where j stays. Stopping at the
    // first ")" would cut the site off and leave a stray ")" in the sequence.
    std::size_t j = i;
    for (; j < s.size(); ++j) {
      if (s[j] == '(') ++depth;
      if (s[j] == ')' && --depth == 0) break;
    }
    if (j >= s.size()) {  // unbalanced: keep the rest as it stands
      out.append(s.substr(i));
      break;
    }
    const std::string_view group = s.substr(i + 1, j - i - 1);
    const auto id = resolve_modification(group, seen_residue ? last_residue : 0, !seen_residue);
    if (id)
      out += fmt::format("(UniMod:{})", *id);
    else
      converted.unknown_modification = true;
    // Continues behind the closing parenthesis, so the letters inside the group are not taken for
    // residues.
    i = j + 1;
  }
  // The fixed tag is added last, when the groups are already tags, so that a cysteine which
  // carries a tag is recognised by the "(" behind it and does not get a second one.
  converted.text = fixed_c57_ ? attach_c57(out) : std::move(out);
  return converted;
}

// Writes the fixed modification behind each bare cysteine: "ACDC(UniMod:4)K" becomes
// "AC(UniMod:4)DC(UniMod:4)K". Running it again on its own result changes nothing.
std::string MaxQuantReader::attach_c57(std::string_view modified_sequence) {
  std::string out;
  out.reserve(modified_sequence.size() + 16);
  int depth = 0;
  for (std::size_t i = 0; i < modified_sequence.size(); ++i) {
    const char c = modified_sequence[i];
    if (c == '(') ++depth;
    if (c == ')') --depth;
    out.push_back(c);
    // The depth test keeps a capital C inside a tag's text from being taken for a residue. The
    // length test comes before the look at the next character, so a cysteine at the end of the
    // sequence is tagged without reading past it.
    if (c == 'C' && depth == 0 && (i + 1 >= modified_sequence.size() || modified_sequence[i + 1] != '('))
      out += "(UniMod:4)";
  }
  return out;
}

// Takes a label apart from the outside in: first the charge in parentheses, then the loss behind
// the dash, then the type letter and the number. "b7-H2O(2+)" loses "(2+)", splits into "b7" and
// "H2O", and gives type b, number 7, charge 2. Without a charge group or a dash the charge and the
// loss keep the defaults of ParsedFragment.
ParsedFragment MaxQuantReader::parse_fragment(std::string_view label) {
  ParsedFragment f;
  std::string rest(label);
  if (const auto open = rest.find('('); open != std::string::npos) {
    const auto plus = rest.find('+', open);
    if (plus == std::string::npos) throw ValueError(fmt::format("Invalid fragment label: '{}'", label));
    const std::string charge = rest.substr(open + 1, plus - open - 1);
    if (!is_integer_text(charge)) throw ValueError(fmt::format("Invalid fragment charge in '{}'", label));
    f.charge = std::stoll(charge);
    // The charge group is cut out before the dash is looked for; otherwise it would remain part of
    // the loss text in a label such as "b7-H2O(2+)", and the loss would not be recognised.
    rest = replace_all(rest, "(" + charge + "+)", "");
  }
  std::string ion = rest;
  // Splits at the first dash, so a loss that contains further dashes stays in one piece.
  if (const auto dash = rest.find('-'); dash != std::string::npos) {
    ion = rest.substr(0, dash);
    f.loss = rest.substr(dash + 1);
  }
  // Reached with an empty label, as from the middle of "y1;;y3", or with a loss that has no ion
  // before it. It must come before the substr(1) below, which throws another type of error on an
  // empty text.
  if (ion.empty()) throw ValueError(fmt::format("Invalid fragment label: '{}'", label));
  f.type = ion.substr(0, 1);
  // A marker after the number ("y3*", "b4°") stands for a loss of its own;
  // it is kept as the loss text so that the reader can skip the fragment.
  std::string number = ion.substr(1);
  std::size_t digits = 0;
  while (digits < number.size() && number[digits] >= '0' && number[digits] <= '9') ++digits;
  // For "y3*" the digits end after the 3, so the loss becomes "*" and the number "3"; "y3*-H2O"
  // gives the loss "*-H2O". Without a leading digit the text is left whole and the test below
  // refuses it.
  if (digits > 0 && digits < number.size()) {
    f.loss = number.substr(digits) + (f.loss == "noloss" ? "" : "-" + f.loss);
    number.resize(digits);
  }
  if (!is_integer_text(number)) throw ValueError(fmt::format("Invalid fragment number in '{}'", label));
  f.number = std::stoll(number);
  return f;
}

// ---------------------------------------------------------------------------
// Reading

Table MaxQuantReader::load_df(const fs::path& path) {
  // Binary mode keeps the bytes as they are in the file, so the count read agrees with the file
  // size on every platform; TextLines takes care of "\r\n".
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileNotFoundError(fmt::format("Cannot open the MaxQuant table {}", path.string()));
  // One read into a buffer of the file's size (no stream copies of a
  // table that may hold hundreds of megabytes).
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // If the size cannot be determined the buffer is empty, and load_text then reports an empty
  // table.
  std::string text(ec ? 0 : static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Cuts the buffer to the bytes that were really read, so a short read leaves no zero bytes to be
  // parsed as a last line.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return load_text(text, path.filename().string());
}

namespace {

// The lines of a text, numbered from 1, without their line ends ("\n" or
// "\r\n").
class TextLines {
 public:
  // Holds a view and hands out views, so the text must live as long as the lines are used.
  explicit TextLines(std::string_view text) : text_(text) {}

  // Blank lines are handed out and counted too, which keeps number() equal to the line an editor
  // shows. A line end at the very end of the text opens no further line: "a\nb\n" gives "a" and
  // "b", and then false because pos_ has reached the size.
  bool next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    std::size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    line = text_.substr(pos_, end - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = end + 1;
    ++number_;
    return true;
  }
  std::size_t number() const noexcept { return number_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t number_ = 0;
};

// Where the columns the import reads stand in a line of the table.
struct TableLayout {
  std::size_t header_fields = 0;
  std::size_t modified_sequence = 0, proteins = 0, mass = 0, length = 0, sequence = 0, missed_cleavages = 0,
              mz = 0, charge = 0, retention_time = 0, reverse = 0, matches = 0, masses = 0, intensities = 0,
              modifications = 0;
  // CCS and a mobility column, read only when both are there.
  bool with_ccs = false;
  // These stay 0 when the columns are absent, so they cannot raise last_field.
  std::size_t ccs = 0, mobility = 0;
  std::string mobility_name;
  // The last field a row must have.
  std::size_t last_field = 0;
};

// The layout from the header: columns renamed by COLUMNS (the first of
// several taking one name kept). KeyError naming every required column
// that is missing.
TableLayout layout_of(const std::vector<std::string_view>& header, std::string_view source) {
  std::unordered_map<std::string, std::size_t> index;  // output name -> field, first one kept
  for (std::size_t i = 0; i < header.size(); ++i) {
    // A heading that COLUMNS does not list keeps its own text. A table whose headings already are
    // the output names, such as "irt", is therefore accepted as well.
    std::string name(header[i]);
    for (const auto& c : COLUMNS)
      if (c.input == header[i]) name = std::string(c.name);
    index.emplace(name, i);
  }
  std::vector<std::string> missing;
  for (auto r : REQUIRED) {
    if (index.count(std::string(r))) continue;
    // Goes back from the output name to the heading the user knows from the file, so a missing
    // "irt" is reported as "Retention time". "Modifications" has no entry in COLUMNS and is
    // reported as it is.
    std::string input(r);
    for (const auto& c : COLUMNS)
      if (c.name == r) input = std::string(c.input);
    missing.push_back("\"" + input + "\"");
  }
  if (!missing.empty())
    throw KeyError(fmt::format("The MaxQuant table {} lacks the required column(s) {}", source,
                               fmt::join(missing, ", ")));
  // The lookups of required names cannot fail here, since a missing one has already raised the
  // KeyError.
  auto field = [&](std::string_view name) { return index.at(std::string(name)); };
  TableLayout layout;
  layout.header_fields = header.size();
  layout.modified_sequence = field("modified_sequence");
  layout.proteins = field("protein_accession");
  layout.mass = field("monoisotopic_mass");
  layout.length = field("n_aas");
  layout.sequence = field("sequence");
  layout.missed_cleavages = field("n_missed_cleavages");
  layout.mz = field("precursor_mz");
  layout.charge = field("precursor_charge");
  layout.retention_time = field("irt");
  layout.reverse = field("decoy");
  layout.matches = field("fragment_ids");
  layout.masses = field("fragment_mzs");
  layout.intensities = field("fragment_ints");
  layout.modifications = field("Modifications");
  layout.with_ccs = index.count("ccs") && index.count("mobility");
  if (layout.with_ccs) {
    layout.ccs = field("ccs");
    layout.mobility = field("mobility");
    // Several headings can supply the mobility, so the one found is kept for the error messages
    // about its values.
    layout.mobility_name = std::string(header[layout.mobility]);
  }
  // The largest field index that read_row uses. load_text compares each line with it, so a line
  // may lack trailing fields the import does not read, but not one that is read.
  layout.last_field = std::max({layout.modified_sequence, layout.proteins, layout.mass, layout.length,
                                layout.sequence, layout.missed_cleavages, layout.mz, layout.charge,
                                layout.retention_time, layout.reverse, layout.matches, layout.masses,
                                layout.intensities, layout.modifications, layout.ccs, layout.mobility});
  return layout;
}

// Where a value was read, for the errors that name it.
struct Place {
  std::string_view source;
  std::size_t line = 0;
};

// The fragments of one row that a fragment id can hold, in the file's
// order; the others are counted. The three lists must pair up.
struct RowFragments {
  std::vector<std::int32_t> ids;
  std::vector<double> mzs, ints;
};

// Goes through labels, masses and intensities in step and keeps the fragments whose loss, number
// and charge can be encoded. An empty match field gives no fragments without a look at the other
// two lists. The returned lists are equally long, because a fragment is added to all three or to
// none.
RowFragments fragments_of(std::string_view matches, std::string_view masses_field, std::string_view ints_field,
                          const Place& at, MaxQuantImportCounts& counts) {
  RowFragments out;
  if (matches.empty()) return out;
  const auto labels = values_of(matches, ';');
  const auto masses = values_of(masses_field, ';');
  const auto ints = values_of(ints_field, ';');
  if (masses.size() != labels.size() || ints.size() != labels.size())
    throw ValueError(fmt::format("{} line {}: {} fragment matches but {} masses and {} intensities", at.source,
                                 at.line, labels.size(), masses.size(), ints.size()));
  for (std::size_t k = 0; k < labels.size(); ++k) {
    ParsedFragment p;
    // parse_fragment knows only the label, so its error is raised again with the file and line in
    // front.
    try {
      p = MaxQuantReader::parse_fragment(labels[k]);
    } catch (const ValueError& e) {
      throw ValueError(fmt::format("{} line {}: {}", at.source, at.line, e.what()));
    }
    // Both numbers are parsed before the fragment can be skipped, so an unreadable mass or
    // intensity is an error even for a fragment that would not be kept.
    const double mz = parse_double(masses[k], at.source, at.line, "Masses");
    const double intensity = parse_double(ints[k], at.source, at.line, "Intensities");
    if (!KNOWN_LOSSES.count(p.loss)) {
      ++counts.fragments_unknown_loss;
      continue;
    }
    // Tested before the encoder is called, so a label such as "y64" is counted and skipped instead
    // of ending the import.
    if (p.number < 0 || p.number > 63 || p.charge < 0 || p.charge > 15) {
      ++counts.fragments_out_of_range;
      continue;
    }
    std::uint32_t id = 0;
    try {
      id = foundation::encode_fragment_id(p.type, p.number, p.charge, p.loss);
    } catch (const ValueError& e) {
      throw ValueError(fmt::format("{} line {}: {}", at.source, at.line, e.what()));
    }
    out.ids.push_back(static_cast<std::int32_t>(id));
    out.mzs.push_back(mz);
    out.ints.push_back(intensity);
  }
  return out;
}

// Counts the tags of the converted text. The fixed cysteine tags are therefore included, and
// groups left out as unknown are not.
std::int32_t count_tags(std::string_view modified_sequence) {
  std::int32_t n = 0;
  for (std::size_t p = modified_sequence.find("UniMod:"); p != std::string_view::npos;
       p = modified_sequence.find("UniMod:", p + 1))
    ++n;
  return n;
}

// The converted rows, column by column, in file order.
struct PsmRows {
  // Position i in these columns belongs to the same row, so read_row must add exactly one element
  // to each, and to ccs and mobility when the layout has them.
  std::vector<std::string> modified_sequence, proteins, sequence, modifications;
  std::vector<double> mass, mz, irt, ccs, mobility;
  std::vector<std::int32_t> n_aas, missed_cleavages, charge, n_mods;
  std::vector<std::uint8_t> decoy;
  ListData<std::int32_t> fragment_ids;
  ListData<double> fragment_mzs, fragment_ints;

  // Callable on an rvalue because it moves the columns out and leaves the object empty. The row
  // numbers are sized first, while modified_sequence still holds its rows.
  Table table(bool with_ccs) && {
    std::vector<std::int64_t> numbers(modified_sequence.size());
    std::iota(numbers.begin(), numbers.end(), 0);
    Table t;
    t.add_column("modified_sequence", std::move(modified_sequence));
    t.add_column("protein_accession", std::move(proteins));
    t.add_column("monoisotopic_mass", std::move(mass));
    t.add_column("n_aas", std::move(n_aas));
    t.add_column("sequence", std::move(sequence));
    t.add_column("n_missed_cleavages", std::move(missed_cleavages));
    t.add_column("precursor_mz", std::move(mz));
    t.add_column("precursor_charge", std::move(charge));
    t.add_column("irt", std::move(irt));
    t.add_column("decoy", std::move(decoy));
    t.add_column("fragment_ids", std::move(fragment_ids));
    t.add_column("fragment_mzs", std::move(fragment_mzs));
    t.add_column("fragment_ints", std::move(fragment_ints));
    t.add_column("Modifications", std::move(modifications));
    t.add_column("n_mods", std::move(n_mods));
    if (with_ccs) {
      t.add_column("ccs", std::move(ccs));
      t.add_column("mobility", std::move(mobility));
    }
    t.add_column("row_number", std::move(numbers));
    return t;
  }
};

// One line of the table into `rows`: a decoy row is only counted unless
// the reader keeps decoys; what was skipped or could not be mapped is
// counted in `counts`.
void read_row(MaxQuantReader& reader, const std::vector<std::string_view>& f, const TableLayout& layout,
              const Place& at, MaxQuantImportCounts& counts, PsmRows& rows) {
  // Counts the line before anything is skipped, so rows_read includes dropped decoys. A dropped
  // decoy returns before its values are parsed, and a bad number in it raises no error. If parsing
  // throws further down, the columns are left uneven, which does no harm because the exception
  // leaves load_text and discards them.
  ++counts.rows_read;
  const bool is_decoy = f[layout.reverse] == "+";
  if (is_decoy && !reader.keep_decoy()) {
    ++counts.decoy_rows_dropped;
    return;
  }
  const RowFragments fragments = fragments_of(f[layout.matches], f[layout.masses], f[layout.intensities], at, counts);
  ConvertedSequence converted = reader.convert_sequence(f[layout.modified_sequence]);
  if (converted.unknown_modification) ++counts.rows_with_unknown_modifications;
  // The tags must be counted before the text is moved away in the next line.
  rows.n_mods.push_back(count_tags(converted.text));
  rows.modified_sequence.push_back(std::move(converted.text));
  rows.proteins.emplace_back(f[layout.proteins]);
  rows.sequence.emplace_back(f[layout.sequence]);
  rows.modifications.emplace_back(f[layout.modifications]);
  rows.mass.push_back(parse_double(f[layout.mass], at.source, at.line, "Mass"));
  rows.mz.push_back(parse_double(f[layout.mz], at.source, at.line, "m/z"));
  rows.irt.push_back(parse_double(f[layout.retention_time], at.source, at.line, "Retention time"));
  rows.n_aas.push_back(static_cast<std::int32_t>(parse_int(f[layout.length], at.source, at.line, "Length")));
  rows.missed_cleavages.push_back(
      static_cast<std::int32_t>(parse_int(f[layout.missed_cleavages], at.source, at.line, "Missed cleavages")));
  const auto z = parse_int(f[layout.charge], at.source, at.line, "Charge");
  // Besides refusing odd input this keeps 0 out of the charge column, by which
  // build_target_candidates divides.
  if (z < 1 || z > 127) bad_value(at.source, at.line, "Charge", f[layout.charge], "the out-of-range charge");
  rows.charge.push_back(static_cast<std::int32_t>(z));
  rows.decoy.push_back(is_decoy ? 1 : 0);
  if (layout.with_ccs) {
    rows.ccs.push_back(parse_double(f[layout.ccs], at.source, at.line, "CCS"));
    rows.mobility.push_back(parse_double(f[layout.mobility], at.source, at.line, layout.mobility_name));
  }
  // A row without usable fragments still adds an empty list, to keep the columns in step;
  // ingest_library_store removes such rows afterwards.
  rows.fragment_ids.push_back(std::span<const std::int32_t>(fragments.ids));
  rows.fragment_mzs.push_back(std::span<const double>(fragments.mzs));
  rows.fragment_ints.push_back(std::span<const double>(fragments.ints));
}

}  // namespace

// Parses a whole table held in memory. The counts start from zero on each call, so counts()
// describes the latest table. The result owns its values, and `text` need not outlive the call.
Table MaxQuantReader::load_text(std::string_view text, std::string_view source) {
  counts_ = {};
  // Removes a UTF-8 byte order mark, which would otherwise stick to the first heading and make
  // that column count as missing.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  TextLines lines(text);
  std::string_view header_line;
  // Skips blank lines before the header. If there is nothing else, the loop ends with header_line
  // empty, and the test below reports it.
  while (lines.next(header_line) && header_line.empty()) {
  }
  if (header_line.empty()) throw ValueError(fmt::format("The MaxQuant table {} is empty", source));
  const TableLayout layout = layout_of(values_of(header_line, '\t'), source);
  PsmRows rows;
  std::string_view line;
  while (lines.next(line)) {
    if (line.empty()) continue;
    const auto fields = values_of(line, '\t');
    // Protects the unchecked field accesses in read_row: last_field is an index, so a line needs
    // at least last_field + 1 fields.
    if (fields.size() <= layout.last_field)
      throw ValueError(fmt::format("{} line {}: {} fields where the header has {}", source, lines.number(),
                                   fields.size(), layout.header_fields));
    read_row(*this, fields, layout, Place{source, lines.number()}, counts_, rows);
  }
  return std::move(rows).table(layout.with_ccs);
}

// ---------------------------------------------------------------------------
// The conversion

fs::path partial_library_path(const fs::path& final_path) {
  // "lib.db" becomes "lib.partial.db" in the same directory, so the later rename stays within one
  // file system and does not have to copy the data.
  fs::path p = final_path;
  p.replace_filename(final_path.stem().string() + ".partial" + final_path.extension().string());
  return p;
}

namespace {

// The error code is ignored, so files that do not exist are no error. The ".wal" file goes
// together with its database, because a leftover one would otherwise stand beside a new file of
// the same name.
void remove_with_wal(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(fs::path(path.string() + ".wal"), ec);
}

// Hashes the joined key text. Map and set still compare the full text, so two keys with equal
// hashes stay apart.
struct TupleHash {
  std::size_t operator()(const std::string& s) const noexcept { return std::hash<std::string>()(s); }
};

// A key text of several fields (fields never hold a tab: they come from a
// tab-separated file).
template <typename... Parts>
std::string key_of(const Parts&... parts) {
  // Each field is closed by a tab, which keeps ("a", "bc") and ("ab", "c") apart as "a\tbc\t" and
  // "ab\tc\t". fmt writes a double with the digits needed to read it back exactly, so masses that
  // differ in the last bit give different keys.
  std::string k;
  ((k += fmt::format("{}", parts), k.push_back('\t')), ...);
  return k;
}

// Rows without fragment labels carry nothing to search for: they are
// dropped, and counted in `counts`.
Table drop_rows_without_fragments(const Table& rows, MaxQuantImportCounts& counts) {
  // Looks at the encoded ids and not at the labels, so a row whose fragments were all skipped for
  // their loss or range is dropped here as well.
  const auto& ids = rows.list<std::int32_t>("fragment_ids");
  std::vector<std::uint8_t> keep(rows.num_rows());
  for (std::size_t i = 0; i < rows.num_rows(); ++i) keep[i] = ids.row(i).empty() ? 0 : 1;
  counts.rows_without_fragments = static_cast<std::size_t>(std::count(keep.begin(), keep.end(), 0));
  return rows.filter(keep);
}

// A row whose retention time is not a finite number (MaxQuant writes
// "NaN" for some matches) can never fall in a retention-time window: it
// would stay in the library unsearched. Such rows are dropped, and counted
// in `counts`.
Table drop_rows_without_retention_time(const Table& rows, MaxQuantImportCounts& counts) {
  const auto irt = rows.values<double>("irt");
  std::vector<std::uint8_t> keep(rows.num_rows());
  for (std::size_t i = 0; i < rows.num_rows(); ++i) keep[i] = std::isfinite(irt[i]) ? 1 : 0;
  counts.rows_without_retention_time = static_cast<std::size_t>(std::count(keep.begin(), keep.end(), 0));
  // The count covers rows that still have fragments, since those without were removed before; a
  // row with both defects is counted once, there.
  return counts.rows_without_retention_time ? rows.filter(keep) : rows;
}

// One log line for each kind of row or fragment the import dropped or
// skipped.
void log_import_counts(const MaxQuantImportCounts& counts) {
  // A count of zero writes no line.
  if (counts.decoy_rows_dropped) log::info("Dropped {} MaxQuant decoy rows", counts.decoy_rows_dropped);
  if (counts.rows_without_fragments)
    log::warning("Skipped {} MaxQuant rows without fragment matches", counts.rows_without_fragments);
  if (counts.rows_without_retention_time)
    log::warning("Skipped {} MaxQuant rows whose retention time is not a finite number (such as NaN): they could "
                 "never be found in a run",
                 counts.rows_without_retention_time);
  if (counts.fragments_unknown_loss)
    log::warning("Skipped {} fragments with a neutral loss other than H2O, NH3, CO or CO2",
                 counts.fragments_unknown_loss);
  if (counts.fragments_out_of_range)
    log::warning("Skipped {} fragments with a number above 63 or a charge above 15", counts.fragments_out_of_range);
  if (counts.rows_with_unknown_modifications)
    log::warning(
        "{} MaxQuant rows name a modification the modification table does not know; it is left out of their "
        "sequences while their precursor m/z still comes from the file's mass",
        counts.rows_with_unknown_modifications);
}

// The columns of the PSM rows (sorted by precursor m/z) that the library
// tables are built from; they view `rows`, which must outlive them.
struct PsmColumns {
  // The element types must be those under which PsmRows::table stored the columns. The spans point
  // into `rows`, so ingest_library_store neither sorts nor replaces that table once this object
  // exists.
  explicit PsmColumns(const Table& rows)
      : n(rows.num_rows()),
        seq(rows.values<std::string>("sequence")),
        prot(rows.values<std::string>("protein_accession")),
        mass(rows.values<double>("monoisotopic_mass")),
        nmc(rows.values<std::int32_t>("n_missed_cleavages")),
        modseq(rows.values<std::string>("modified_sequence")),
        n_aas(rows.values<std::int32_t>("n_aas")),
        n_mods(rows.values<std::int32_t>("n_mods")),
        mods(rows.values<std::string>("Modifications")),
        charge(rows.values<std::int32_t>("precursor_charge")) {}

  std::size_t n;
  std::span<const std::string> seq;
  std::span<const std::string> prot;
  std::span<const double> mass;
  std::span<const std::int32_t> nmc;
  std::span<const std::string> modseq;
  std::span<const std::int32_t> n_aas;
  std::span<const std::int32_t> n_mods;
  std::span<const std::string> mods;
  std::span<const std::int32_t> charge;
};

// The peptide table, and the peptide index of every PSM row.
struct PeptideRows {
  // A peptide_index can occur in several rows of this table, because rows that differ only in mass
  // share one index.
  Table peptides;
  std::vector<std::int64_t> row_peptide;
};

// Peptides: index by (sequence, proteins, missed cleavages), rows by
// distinct (sequence, proteins, mass, missed cleavages).
PeptideRows build_peptide_rows(const PsmColumns& psm) {
  // Makes one pass with two keys, one without and one with the mass. Two PSM rows with the same
  // sequence, proteins and missed cleavages but masses 500.2 and 516.2 both get index 0 and yield
  // two peptide rows; a third row equal to the first adds none.
  const std::size_t n = psm.n;
  const auto& seq = psm.seq;
  const auto& prot = psm.prot;
  const auto& mass = psm.mass;
  const auto& nmc = psm.nmc;
  std::unordered_map<std::string, std::int64_t, TupleHash> group_index;
  std::unordered_set<std::string, TupleHash> seen_peptide;
  std::vector<std::int64_t> row_peptide(n);
  std::vector<std::string> p_seq, p_prot, p_digest;
  std::vector<std::int64_t> p_index;
  std::vector<std::int32_t> p_pos, p_nmc;
  std::vector<std::uint8_t> p_nterm, p_cterm;
  std::vector<double> p_mass;
  for (std::size_t i = 0; i < n; ++i) {
    // The size is taken before the insertion, so a new key gets the next free number and an old
    // one keeps its own. The indices run from 0 without gaps in order of first appearance.
    const auto [it, added] =
        group_index.emplace(key_of(seq[i], prot[i], nmc[i]), static_cast<std::int64_t>(group_index.size()));
    // Must come before the duplicate test below: a repeated PSM row adds no peptide but still
    // needs its index for build_modified_peptides.
    row_peptide[i] = it->second;
    if (!seen_peptide.insert(key_of(seq[i], prot[i], mass[i], nmc[i])).second) continue;
    p_seq.push_back(seq[i]);
    p_index.push_back(it->second);
    // Digest type, position and the two terminus flags are not read from the table, so each
    // peptide gets the same fixed values for them.
    p_digest.emplace_back("Unknown");
    p_prot.push_back(prot[i]);
    p_pos.push_back(0);
    p_nterm.push_back(0);
    p_cterm.push_back(0);
    p_mass.push_back(mass[i]);
    p_nmc.push_back(nmc[i]);
  }
  Table peptides;
  peptides.add_column("sequence", std::move(p_seq));
  peptides.add_column("peptide_index", std::move(p_index));
  peptides.add_column("digest_type", std::move(p_digest));
  peptides.add_column("protein_accession", std::move(p_prot));
  peptides.add_column("position", std::move(p_pos));
  peptides.add_column("protein_n_term", std::move(p_nterm));
  peptides.add_column("protein_c_term", std::move(p_cterm));
  peptides.add_column("monoisotopic_mass", std::move(p_mass));
  peptides.add_column("n_missed_cleavages", std::move(p_nmc));
  return {std::move(peptides), std::move(row_peptide)};
}

// Modified peptides: distinct combinations; peptide_indices holds one
// element per PSM row of the modified sequence.
Table build_modified_peptides(const PsmColumns& psm, std::span<const std::int64_t> row_peptide) {
  // Needs two passes, because a modified peptide is written at its first row but its index list
  // must also contain the peptides of later rows.
  const std::size_t n = psm.n;
  const auto& seq = psm.seq;
  const auto& mass = psm.mass;
  const auto& nmc = psm.nmc;
  const auto& modseq = psm.modseq;
  const auto& n_aas = psm.n_aas;
  const auto& n_mods = psm.n_mods;
  const auto& mods = psm.mods;
  std::unordered_map<std::string, std::vector<std::int64_t>> indices_of_sequence;
  // Repeats are kept: three PSM rows of one modified sequence that all belong to peptide 4 give
  // the list 4, 4, 4.
  for (std::size_t i = 0; i < n; ++i) indices_of_sequence[modseq[i]].push_back(row_peptide[i]);
  std::unordered_set<std::string, TupleHash> seen_mod;
  std::vector<std::string> m_seq;
  std::vector<double> m_mass;
  std::vector<std::int32_t> m_naas, m_nmods, m_nmc;
  ListData<std::int64_t> m_indices;
  for (std::size_t i = 0; i < n; ++i) {
    // The key holds more than the modified sequence, so one sequence with two masses gives two
    // rows, each with the full index list of that sequence.
    if (!seen_mod.insert(key_of(modseq[i], seq[i], n_aas[i], n_mods[i], mods[i], mass[i], nmc[i])).second) continue;
    m_seq.push_back(modseq[i]);
    m_mass.push_back(mass[i]);
    m_naas.push_back(n_aas[i]);
    m_nmods.push_back(n_mods[i]);
    m_indices.push_back(std::span<const std::int64_t>(indices_of_sequence[modseq[i]]));
    m_nmc.push_back(nmc[i]);
  }
  Table modified;
  modified.add_column("modified_sequence", std::move(m_seq));
  modified.add_column("monoisotopic_mass", std::move(m_mass));
  modified.add_column("n_aas", std::move(m_naas));
  modified.add_column("n_mods", std::move(m_nmods));
  modified.add_column("peptide_indices", std::move(m_indices));
  modified.add_column("n_missed_cleavages", std::move(m_nmc));
  return modified;
}

// Target candidates: one per PSM row, m/z from the mass, envelope from the
// sequence.
Table build_target_candidates(const Table& rows, const PsmColumns& psm, int n_isotopes, bool with_ccs) {
  // Takes over the rows one to one and in their order, duplicates included, and replaces the
  // file's precursor m/z by a computed one.
  const std::size_t n = psm.n;
  const auto& mass = psm.mass;
  const auto& charge = psm.charge;
  const auto& modseq = psm.modseq;
  std::vector<std::string> cand_columns = {"modified_sequence", "precursor_charge", "decoy", "irt", "n_aas", "n_mods"};
  Table targets = rows.select(cand_columns);
  std::vector<double> mz(n);
  // Charge times the proton mass is added to the neutral mass and the sum divided by the charge:
  // with a proton of about 1.00728, a mass of 1000 at charge 2 gives about 501.00728. The rows
  // stay in the order of the file's m/z, by which they were sorted before.
  for (std::size_t i = 0; i < n; ++i) mz[i] = (mass[i] + charge[i] * foundation::MASS_PROTON) / charge[i];
  targets.add_column("precursor_mz", std::move(mz));
  const auto env = precursor_isotope_envelopes(modseq, n_isotopes);
  ListData<double> iso;
  // The envelopes lie one after the other in a flat array; with 4 isotopes, row 2 takes the
  // elements 8 to 11. The width comes from the result, not from the argument, so the slices fit
  // what was returned.
  for (std::size_t i = 0; i < n; ++i)
    iso.push_back(std::span<const double>(env.intensities.data() + i * env.n_isotopes, env.n_isotopes));
  targets.add_column("isotope_ints", std::move(iso));
  targets.add_column("fragment_ids", rows.column_ptr("fragment_ids"));
  targets.add_column("fragment_mzs", rows.column_ptr("fragment_mzs"));
  targets.add_column("fragment_ints", rows.column_ptr("fragment_ints"));
  std::vector<std::int64_t> original(n);
  // The target's position in the sorted rows. build_candidates sorts by this column, so a decoy
  // must carry the number of its target.
  std::iota(original.begin(), original.end(), 0);
  targets.add_column("original_index", std::move(original));
  if (with_ccs) {
    targets.add_column("ccs", rows.column_ptr("ccs"));
    targets.add_column("mobility", rows.column_ptr("mobility"));
  }
  return targets;
}

// The decoys of the targets, in the targets' columns with decoy set: type
// "reverse" predicts the reversed decoys' fragments with the reverse
// options; any other type makes mutation decoys.
Table build_decoy_candidates(const Table& targets, const std::string& decoy_type,
                             const std::optional<ReverseDecoyOptions>& reverse_options) {
  // Models are set up in the "reverse" branch only; mutation decoys are made from the targets
  // alone.
  Table decoys;
  if (decoy_type == "reverse") {
    ReverseDecoyOptions opts;
    opts.nce = 25.0;
    // The caller's options replace the whole set, including the collision energy of 25 set above,
    // which applies only when no options are given.
    if (reverse_options) opts = *reverse_options;
    // Set after the caller's options are taken over, so a fragment m/z range given there is not
    // applied to these decoys.
    opts.fragment_mz_range = std::nullopt;
    ModelChoice choice;
    choice.device = opts.device;
    choice.ms2_model_type = opts.ms2_model_type;
    choice.instrument = opts.instrument;
    auto predictors = make_predictors(choice);
    decoys = get_reversed_decoy_df(targets, *predictors.fragment, opts);
  } else {
    decoys = get_mutation_decoy_df(targets);
  }
  // Brings the decoys to the same columns in the same order as the targets, for the concatenation
  // in build_candidates.
  decoys = decoys.select(targets.column_names());
  decoys.add_column("decoy", std::vector<std::uint8_t>(decoys.num_rows(), 1));
  return decoys;
}

// Targets and decoys in one candidate table: ordered by the target they
// come from, numbered, in the store's column order.
Table build_candidates(const Table& targets, const Table& decoys, bool with_ccs) {
  // Sorting by the target's number puts each target and the decoys made from it next to one
  // another. The candidate index is given afterwards, so it follows the final order.
  Table candidates = Table::concat({targets, decoys}).sort({{"original_index"}});
  std::vector<std::int64_t> cand_index(candidates.num_rows());
  std::iota(cand_index.begin(), cand_index.end(), 0);
  candidates.add_column("candidate_index", std::move(cand_index));
  std::vector<std::string> order = {"candidate_index", "modified_sequence", "precursor_charge", "decoy",
                                    "irt",            "n_aas",             "n_mods",           "precursor_mz",
                                    "isotope_ints",   "fragment_ids",      "fragment_mzs",     "fragment_ints",
                                    "original_index"};
  if (with_ccs) {
    order.push_back("ccs");
    order.push_back("mobility");
  }
  return candidates.select(order);
}

// Writes the three tables into the store's file. Built under the partial
// name; the final name only ever holds a whole library.
void write_library_store(const LibraryStore& store, const Table& peptides, const Table& modified,
                         const Table& candidates, bool overwrite) {
  // Removes what an interrupted run may have left under the partial name, then fills that file and
  // moves it into place. Without `overwrite` an existing library is copied first, so the new rows
  // are ingested into the copy while the original stays as it is.
  const fs::path final_path = store.db_path();
  const fs::path partial = partial_library_path(final_path);
  remove_with_wal(partial);
  if (!overwrite && fs::exists(final_path)) fs::copy_file(final_path, partial);
  try {
    // The store is local to the try block, so it is destroyed before the file is renamed below.
    const LibraryStore out(partial);
    out.ingest_peptide_df(peptides, overwrite);
    out.ingest_modified_peptide_df(modified, overwrite);
    out.ingest_candidate_df(candidates, overwrite);
  } catch (...) {
    // A failed import removes its partial file and passes the error on; the library under the
    // final name has not been touched at this point.
    remove_with_wal(partial);
    throw;
  }
  // Also removes the old library's ".wal", which does not belong to the file that now takes the
  // name.
  remove_with_wal(final_path);
  fs::rename(partial, final_path);
  // If the partial file still has a ".wal", it must follow under the matching name, or the
  // database would be separated from it.
  const fs::path wal(partial.string() + ".wal");
  if (fs::exists(wal)) fs::rename(wal, fs::path(final_path.string() + ".wal"));
}

}  // namespace

// Runs the whole conversion and returns the counts of what was read and left out. An error in
// parsing, in decoy making or in building a table is raised before the store's file is touched,
// because writing is the last step.
MaxQuantImportCounts ingest_library_store(const fs::path& maxquant_path, int n_isotopes, const std::string& decoy_type,
                                          const LibraryStore& store, bool overwrite,
                                          std::optional<ReverseDecoyOptions> reverse_options) {
  MaxQuantReader reader;
  Table rows = reader.load_df(maxquant_path);
  // Starts from the reader's counts; the two drop steps below add theirs to this copy.
  MaxQuantImportCounts counts = reader.counts();
  rows = drop_rows_without_fragments(rows, counts);
  rows = drop_rows_without_retention_time(rows, counts);
  // Logged before the test for an empty table, so that the reasons are in the log when the import
  // stops there.
  log_import_counts(counts);
  if (rows.empty())
    throw ValueError(fmt::format("The MaxQuant table {} has no target rows with fragment matches",
                                 maxquant_path.string()));

  // Must stand before PsmColumns is made, both because its spans view this table and because the
  // peptide indices and original_index follow this order.
  rows = rows.sort({{"precursor_mz"}});
  const PsmColumns psm(rows);
  const PeptideRows peptides = build_peptide_rows(psm);
  const Table modified = build_modified_peptides(psm, peptides.row_peptide);
  const bool with_ccs = rows.has_column("ccs") && rows.has_column("mobility");
  const Table targets = build_target_candidates(rows, psm, n_isotopes, with_ccs);
  const Table candidates = build_candidates(targets, build_decoy_candidates(targets, decoy_type, reverse_options),
                                            with_ccs);
  write_library_store(store, peptides.peptides, modified, candidates, overwrite);
  log::info("Converted {} MaxQuant rows into {} peptides, {} modified peptides and {} candidates in {}", psm.n,
            peptides.peptides.num_rows(), modified.num_rows(), candidates.num_rows(), store.db_path().string());
  return counts;
}

}  // namespace karvost::spectral_library
