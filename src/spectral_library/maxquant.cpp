#include "spectral_library/maxquant.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <numeric>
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

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '"')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '"')) s.remove_suffix(1);
  return s;
}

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

double parse_double(std::string_view text, std::string_view source, std::size_t line, std::string_view column) {
  const std::string_view t = trim(text);
  double v = 0.0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) bad_value(source, line, column, text, "the non-numeric value");
  return v;
}

std::int64_t parse_int(std::string_view text, std::string_view source, std::size_t line, std::string_view column) {
  const std::string_view t = trim(text);
  std::int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) bad_value(source, line, column, text, "the non-integer value");
  return v;
}

bool is_integer_text(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const std::unordered_set<std::string_view> KNOWN_LOSSES = {"noloss", "H2O", "NH3", "CO", "CO2"};

}  // namespace

// ---------------------------------------------------------------------------
// Modified sequences

const std::unordered_map<std::string, std::int32_t>& MaxQuantReader::mod_map() {
  if (!mods_loaded_) {
    const auto table = foundation::read_modification_table(foundation::CONSTANTS_DIRECTORY / "modification.tsv");
    for (std::size_t i = 0; i < table.size(); ++i) mod_map_.emplace(table.mod_name[i], table.unimod_id[i]);
    mods_loaded_ = true;
  }
  return mod_map_;
}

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
  if (const auto open = group.find(" ("); open != std::string_view::npos && group.back() == ')') {
    name = group.substr(0, open);
    site = std::string(group.substr(open + 2, group.size() - open - 3));
  }
  std::string mod_name(name);
  if (const auto a = NAME_ALIASES.find(name); a != NAME_ALIASES.end()) mod_name = a->second;

  std::vector<std::string> sites;
  const bool terminal_site = site.find("term") != std::string::npos;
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
  if (n_terminal && !terminal_site) {
    sites.push_back("Protein_N-term");
    sites.push_back("Any_N-term");
  }
  for (const auto& s : sites)
    if (auto id = lookup(mod_name + "@" + s)) return id;
  return std::nullopt;
}

std::string MaxQuantReader::convert_maxquant_modified_seqeunce(std::string_view maxquant_sequence) {
  std::string_view s = maxquant_sequence;
  while (!s.empty() && s.front() == '_') s.remove_prefix(1);
  while (!s.empty() && s.back() == '_') s.remove_suffix(1);
  std::string out;
  out.reserve(s.size() + 16);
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
      current_row_unknown_mod_ = true;
    i = j + 1;
  }
  return fixed_c57_ ? attach_c57(out) : out;
}

std::string MaxQuantReader::attach_c57(std::string_view modified_sequence) {
  std::string out;
  out.reserve(modified_sequence.size() + 16);
  int depth = 0;
  for (std::size_t i = 0; i < modified_sequence.size(); ++i) {
    const char c = modified_sequence[i];
    if (c == '(') ++depth;
    if (c == ')') --depth;
    out.push_back(c);
    if (c == 'C' && depth == 0 && (i + 1 >= modified_sequence.size() || modified_sequence[i + 1] != '('))
      out += "(UniMod:4)";
  }
  return out;
}

ParsedFragment MaxQuantReader::parse_fragment(std::string_view label) {
  ParsedFragment f;
  std::string rest(trim(label));
  if (const auto open = rest.find('('); open != std::string::npos) {
    const auto plus = rest.find('+', open);
    if (plus == std::string::npos) throw ValueError(fmt::format("Invalid fragment label: '{}'", label));
    const std::string charge = rest.substr(open + 1, plus - open - 1);
    if (!is_integer_text(charge)) throw ValueError(fmt::format("Invalid fragment charge in '{}'", label));
    f.charge = std::stoll(charge);
    rest = replace_all(rest, "(" + charge + "+)", "");
  }
  std::string ion = rest;
  if (const auto dash = rest.find('-'); dash != std::string::npos) {
    ion = rest.substr(0, dash);
    f.loss = rest.substr(dash + 1);
  }
  if (ion.empty()) throw ValueError(fmt::format("Invalid fragment label: '{}'", label));
  f.type = ion.substr(0, 1);
  // A marker after the number ("y3*", "b4°") stands for a loss of its own;
  // it is kept as the loss text so that the reader can skip the fragment.
  std::string number = ion.substr(1);
  std::size_t digits = 0;
  while (digits < number.size() && number[digits] >= '0' && number[digits] <= '9') ++digits;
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
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileNotFoundError(fmt::format("Cannot open the MaxQuant table {}", path.string()));
  // One read into a buffer of the file's size (no stream copies of a
  // table that may hold hundreds of megabytes).
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  std::string text(ec ? 0 : static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return load_text(text, path.filename().string());
}

Table MaxQuantReader::load_text(std::string_view text, std::string_view source) {
  counts_ = {};
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::size_t pos = 0;
  std::size_t line_no = 0;
  auto next_line = [&](std::string_view& line) {
    if (pos >= text.size()) return false;
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    ++line_no;
    return true;
  };
  std::string_view header_line;
  while (next_line(header_line) && header_line.empty()) {
  }
  if (header_line.empty()) throw ValueError(fmt::format("The MaxQuant table {} is empty", source));

  const auto header = split(header_line, '\t');
  std::unordered_map<std::string, std::size_t> index;  // output name -> field, first one kept
  for (std::size_t i = 0; i < header.size(); ++i) {
    const std::string_view h = trim(header[i]);
    std::string name(h);
    for (const auto& c : COLUMNS)
      if (c.input == h) name = std::string(c.name);
    index.emplace(name, i);
  }
  std::vector<std::string> missing;
  for (auto r : REQUIRED) {
    if (index.count(std::string(r))) continue;
    std::string input(r);
    for (const auto& c : COLUMNS)
      if (c.name == r) input = std::string(c.input);
    missing.push_back("\"" + input + "\"");
  }
  if (!missing.empty())
    throw KeyError(fmt::format("The MaxQuant table {} lacks the required column(s) {}", source,
                               fmt::join(missing, ", ")));
  auto field_of = [&](std::string_view name) { return index.at(std::string(name)); };
  const bool with_ccs = index.count("ccs") && index.count("mobility");

  std::vector<std::string> mod_seq, proteins, sequence, modifications;
  std::vector<double> mass, mz, irt, ccs, mobility;
  std::vector<std::int32_t> n_aas, nmc, charge, n_mods;
  std::vector<std::uint8_t> decoy;
  ListData<std::int32_t> frag_ids;
  ListData<double> frag_mzs, frag_ints;

  const std::size_t f_mod = field_of("modified_sequence"), f_prot = field_of("protein_accession"),
                    f_mass = field_of("monoisotopic_mass"), f_len = field_of("n_aas"), f_seq = field_of("sequence"),
                    f_nmc = field_of("n_missed_cleavages"), f_mz = field_of("precursor_mz"),
                    f_charge = field_of("precursor_charge"), f_rt = field_of("irt"), f_rev = field_of("decoy"),
                    f_match = field_of("fragment_ids"), f_masses = field_of("fragment_mzs"),
                    f_ints = field_of("fragment_ints"), f_mods = field_of("Modifications");
  const std::size_t f_ccs = with_ccs ? field_of("ccs") : 0, f_mob = with_ccs ? field_of("mobility") : 0;

  std::size_t last_field = std::max({f_mod, f_prot, f_mass, f_len, f_seq, f_nmc, f_mz, f_charge, f_rt, f_rev,
                                     f_match, f_masses, f_ints, f_mods, f_ccs, f_mob});
  std::string_view line;
  std::vector<std::int32_t> ids_row;
  std::vector<double> mzs_row, ints_row;
  while (next_line(line)) {
    if (line.empty()) continue;
    const auto f = split(line, '\t');
    if (f.size() <= last_field)
      throw ValueError(fmt::format("{} line {}: {} fields where the header has {}", source, line_no, f.size(),
                                   header.size()));
    ++counts_.rows_read;
    const bool is_decoy = trim(f[f_rev]) == "+";
    if (is_decoy && !keep_decoy_) {
      ++counts_.decoy_rows_dropped;
      continue;
    }
    // Fragments: the three lists must pair up.
    const std::string_view matches = trim(f[f_match]);
    ids_row.clear();
    mzs_row.clear();
    ints_row.clear();
    if (!matches.empty()) {
      const auto labels = split(matches, ';');
      const auto masses = split(trim(f[f_masses]), ';');
      const auto ints = split(trim(f[f_ints]), ';');
      if (masses.size() != labels.size() || ints.size() != labels.size())
        throw ValueError(fmt::format("{} line {}: {} fragment matches but {} masses and {} intensities", source,
                                     line_no, labels.size(), masses.size(), ints.size()));
      for (std::size_t k = 0; k < labels.size(); ++k) {
        ParsedFragment p;
        try {
          p = parse_fragment(labels[k]);
        } catch (const ValueError& e) {
          throw ValueError(fmt::format("{} line {}: {}", source, line_no, e.what()));
        }
        const double fmz = parse_double(masses[k], source, line_no, "Masses");
        const double fint = parse_double(ints[k], source, line_no, "Intensities");
        if (!KNOWN_LOSSES.count(p.loss)) {
          ++counts_.fragments_unknown_loss;
          continue;
        }
        if (p.number < 0 || p.number > 63 || p.charge < 0 || p.charge > 15) {
          ++counts_.fragments_out_of_range;
          continue;
        }
        std::uint32_t id = 0;
        try {
          id = foundation::encode_fragment_id(p.type, p.number, p.charge, p.loss);
        } catch (const ValueError& e) {
          throw ValueError(fmt::format("{} line {}: {}", source, line_no, e.what()));
        }
        ids_row.push_back(static_cast<std::int32_t>(id));
        mzs_row.push_back(fmz);
        ints_row.push_back(fint);
      }
    }
    current_row_unknown_mod_ = false;
    std::string converted = convert_maxquant_modified_seqeunce(trim(f[f_mod]));
    if (current_row_unknown_mod_) ++counts_.rows_with_unknown_modifications;
    std::int32_t mods = 0;
    for (std::size_t p = converted.find("UniMod:"); p != std::string::npos; p = converted.find("UniMod:", p + 1))
      ++mods;
    mod_seq.push_back(std::move(converted));
    n_mods.push_back(mods);
    proteins.emplace_back(trim(f[f_prot]));
    sequence.emplace_back(trim(f[f_seq]));
    modifications.emplace_back(trim(f[f_mods]));
    mass.push_back(parse_double(f[f_mass], source, line_no, "Mass"));
    mz.push_back(parse_double(f[f_mz], source, line_no, "m/z"));
    irt.push_back(parse_double(f[f_rt], source, line_no, "Retention time"));
    n_aas.push_back(static_cast<std::int32_t>(parse_int(f[f_len], source, line_no, "Length")));
    nmc.push_back(static_cast<std::int32_t>(parse_int(f[f_nmc], source, line_no, "Missed cleavages")));
    const auto z = parse_int(f[f_charge], source, line_no, "Charge");
    if (z < 1 || z > 127) bad_value(source, line_no, "Charge", f[f_charge], "the out-of-range charge");
    charge.push_back(static_cast<std::int32_t>(z));
    decoy.push_back(is_decoy ? 1 : 0);
    if (with_ccs) {
      ccs.push_back(parse_double(f[f_ccs], source, line_no, "CCS"));
      mobility.push_back(parse_double(f[f_mob], source, line_no, header[f_mob]));
    }
    frag_ids.push_back(std::span<const std::int32_t>(ids_row));
    frag_mzs.push_back(std::span<const double>(mzs_row));
    frag_ints.push_back(std::span<const double>(ints_row));
  }
  const std::size_t n = mod_seq.size();
  std::vector<std::int64_t> numbers(n);
  std::iota(numbers.begin(), numbers.end(), 0);
  Table t;
  t.add_column("modified_sequence", std::move(mod_seq));
  t.add_column("protein_accession", std::move(proteins));
  t.add_column("monoisotopic_mass", std::move(mass));
  t.add_column("n_aas", std::move(n_aas));
  t.add_column("sequence", std::move(sequence));
  t.add_column("n_missed_cleavages", std::move(nmc));
  t.add_column("precursor_mz", std::move(mz));
  t.add_column("precursor_charge", std::move(charge));
  t.add_column("irt", std::move(irt));
  t.add_column("decoy", std::move(decoy));
  t.add_column("fragment_ids", std::move(frag_ids));
  t.add_column("fragment_mzs", std::move(frag_mzs));
  t.add_column("fragment_ints", std::move(frag_ints));
  t.add_column("Modifications", std::move(modifications));
  t.add_column("n_mods", std::move(n_mods));
  if (with_ccs) {
    t.add_column("ccs", std::move(ccs));
    t.add_column("mobility", std::move(mobility));
  }
  t.add_column("row_number", std::move(numbers));
  return t;
}

// ---------------------------------------------------------------------------
// The conversion

fs::path partial_library_path(const fs::path& final_path) {
  fs::path p = final_path;
  p.replace_filename(final_path.stem().string() + ".partial" + final_path.extension().string());
  return p;
}

namespace {

void remove_with_wal(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(fs::path(path.string() + ".wal"), ec);
}

struct TupleHash {
  std::size_t operator()(const std::string& s) const noexcept { return std::hash<std::string>()(s); }
};

// A key text of several fields (fields never hold a tab: they come from a
// tab-separated file).
template <typename... Parts>
std::string key_of(const Parts&... parts) {
  std::string k;
  ((k += fmt::format("{}", parts), k.push_back('\t')), ...);
  return k;
}

// Rows without fragment labels carry nothing to search for: they are
// dropped, and counted in `counts`.
Table drop_rows_without_fragments(const Table& rows, MaxQuantImportCounts& counts) {
  const auto& ids = rows.list<std::int32_t>("fragment_ids");
  std::vector<std::uint8_t> keep(rows.num_rows());
  for (std::size_t i = 0; i < rows.num_rows(); ++i) keep[i] = ids.row(i).empty() ? 0 : 1;
  counts.rows_without_fragments = static_cast<std::size_t>(std::count(keep.begin(), keep.end(), 0));
  return rows.filter(keep);
}

// One log line for each kind of row or fragment the import dropped or
// skipped.
void log_import_counts(const MaxQuantImportCounts& counts) {
  if (counts.decoy_rows_dropped) log::info("Dropped {} MaxQuant decoy rows", counts.decoy_rows_dropped);
  if (counts.rows_without_fragments)
    log::warning("Skipped {} MaxQuant rows without fragment matches", counts.rows_without_fragments);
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
  Table peptides;
  std::vector<std::int64_t> row_peptide;
};

// Peptides: index by (sequence, proteins, missed cleavages), rows by
// distinct (sequence, proteins, mass, missed cleavages).
PeptideRows build_peptide_rows(const PsmColumns& psm) {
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
    const auto [it, added] =
        group_index.emplace(key_of(seq[i], prot[i], nmc[i]), static_cast<std::int64_t>(group_index.size()));
    row_peptide[i] = it->second;
    if (!seen_peptide.insert(key_of(seq[i], prot[i], mass[i], nmc[i])).second) continue;
    p_seq.push_back(seq[i]);
    p_index.push_back(it->second);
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
  const std::size_t n = psm.n;
  const auto& seq = psm.seq;
  const auto& mass = psm.mass;
  const auto& nmc = psm.nmc;
  const auto& modseq = psm.modseq;
  const auto& n_aas = psm.n_aas;
  const auto& n_mods = psm.n_mods;
  const auto& mods = psm.mods;
  std::unordered_map<std::string, std::vector<std::int64_t>> indices_of_sequence;
  for (std::size_t i = 0; i < n; ++i) indices_of_sequence[modseq[i]].push_back(row_peptide[i]);
  std::unordered_set<std::string, TupleHash> seen_mod;
  std::vector<std::string> m_seq;
  std::vector<double> m_mass;
  std::vector<std::int32_t> m_naas, m_nmods, m_nmc;
  ListData<std::int64_t> m_indices;
  for (std::size_t i = 0; i < n; ++i) {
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
  const std::size_t n = psm.n;
  const auto& mass = psm.mass;
  const auto& charge = psm.charge;
  const auto& modseq = psm.modseq;
  std::vector<std::string> cand_columns = {"modified_sequence", "precursor_charge", "decoy", "irt", "n_aas", "n_mods"};
  Table targets = rows.select(cand_columns);
  std::vector<double> mz(n);
  for (std::size_t i = 0; i < n; ++i) mz[i] = (mass[i] + charge[i] * foundation::MASS_PROTON) / charge[i];
  targets.add_column("precursor_mz", std::move(mz));
  const auto env = precursor_isotope_envelopes(modseq, n_isotopes);
  ListData<double> iso;
  for (std::size_t i = 0; i < n; ++i)
    iso.push_back(std::span<const double>(env.intensities.data() + i * env.n_isotopes, env.n_isotopes));
  targets.add_column("isotope_ints", std::move(iso));
  targets.add_column("fragment_ids", rows.column_ptr("fragment_ids"));
  targets.add_column("fragment_mzs", rows.column_ptr("fragment_mzs"));
  targets.add_column("fragment_ints", rows.column_ptr("fragment_ints"));
  std::vector<std::int64_t> original(n);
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
  Table decoys;
  if (decoy_type == "reverse") {
    ReverseDecoyOptions opts;
    opts.nce = 25.0;
    if (reverse_options) opts = *reverse_options;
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
  decoys = decoys.select(targets.column_names());
  decoys.add_column("decoy", std::vector<std::uint8_t>(decoys.num_rows(), 1));
  return decoys;
}

// Targets and decoys in one candidate table: ordered by the target they
// come from, numbered, in the store's column order.
Table build_candidates(const Table& targets, const Table& decoys, bool with_ccs) {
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
  const fs::path final_path = store.db_path();
  const fs::path partial = partial_library_path(final_path);
  remove_with_wal(partial);
  if (!overwrite && fs::exists(final_path)) fs::copy_file(final_path, partial);
  try {
    const LibraryStore out(partial);
    out.ingest_peptide_df(peptides, overwrite);
    out.ingest_modified_peptide_df(modified, overwrite);
    out.ingest_candidate_df(candidates, overwrite);
  } catch (...) {
    remove_with_wal(partial);
    throw;
  }
  remove_with_wal(final_path);
  fs::rename(partial, final_path);
  const fs::path wal(partial.string() + ".wal");
  if (fs::exists(wal)) fs::rename(wal, fs::path(final_path.string() + ".wal"));
}

}  // namespace

MaxQuantImportCounts ingest_library_store(const fs::path& maxquant_path, int n_isotopes, const std::string& decoy_type,
                                          const LibraryStore& store, bool overwrite,
                                          std::optional<ReverseDecoyOptions> reverse_options) {
  MaxQuantReader reader;
  Table rows = reader.load_df(maxquant_path);
  MaxQuantImportCounts counts = reader.counts();
  rows = drop_rows_without_fragments(rows, counts);
  log_import_counts(counts);
  if (rows.empty())
    throw ValueError(fmt::format("The MaxQuant table {} has no target rows with fragment matches",
                                 maxquant_path.string()));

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
