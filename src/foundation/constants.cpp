/*
 * Loads the tables that come from the package data and publishes them through read-only
 * references. initialize_constants derives the paths first, because the modification table is read
 * from one of them. The parsed rows then feed build_unimod_tables, which turns them into arrays
 * indexed by accession and takes the carbon counts from extract_c_count. Malformed input stops the
 * load with an exception that names the file and, for a bad row, the line. The globals are
 * rewritten in place without a lock, so they have to be filled before other threads read them.
 */
#include "foundation/constants.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/paths.h"

namespace karvost::foundation {

namespace {

// Storage of the tables filled at start. Namespace-scope objects with
// constant initialisation (empty containers), so the public references below
// are bound before any dynamic initialisation runs.
std::filesystem::path g_project_root;
std::filesystem::path g_data_path;
std::filesystem::path g_constants_directory;
std::filesystem::path g_ckpts_path;
ModificationTable g_modification_table;
UnimodTables g_unimod;
std::unordered_map<std::string_view, std::size_t> g_atom_to_index;

// Succeeds only when the whole text is one number: "12" passes, while "12x" and "" fail.
// std::from_chars does not accept a leading '+', so it is stepped over here.
bool parse_int(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  const char* first = text.data();
  if (*first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Works like parse_int. std::from_chars ignores the locale, so '.' is the decimal point on every
// machine.
bool parse_double(std::string_view text, double& out) {
  if (text.empty()) return false;
  const char* first = text.data();
  if (*first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

// Empty fields are kept: "a\t\tb" gives three texts and an empty line gives one empty text. The
// result thus has one more entry than the line has tabs, which the field count check in
// read_modification_table relies on.
std::vector<std::string> split_tabs(std::string_view line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = line.find('\t', start);
    out.emplace_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return out;
}

}  // namespace

// These references stay bound to the same objects when initialize_constants assigns new contents.
// References or iterators to single elements do not survive such an assignment.
const std::filesystem::path& PROJECT_ROOT = g_project_root;
const std::filesystem::path& DATA_PATH = g_data_path;
const std::filesystem::path& CONSTANTS_DIRECTORY = g_constants_directory;
const std::filesystem::path& CKPTS_PATH = g_ckpts_path;
const ModificationTable& MODIFICATION_TABLE = g_modification_table;
const std::vector<std::string>& UNIMOD_COMPOSITIONS = g_unimod.compositions;
const std::vector<std::int32_t>& UNIMOD_CARBON_COUNTS = g_unimod.carbon_counts;
const std::vector<double>& UNIMOD_MASSES = g_unimod.masses;
const std::unordered_map<std::string_view, std::size_t>& ATOM_TO_INDEX = g_atom_to_index;

bool ModificationTable::has_column(std::string_view name) const noexcept {
  return std::find(columns.begin(), columns.end(), name) != columns.end();
}

const std::string& ModificationTable::cell(std::size_t row, std::string_view column) const {
  const auto it = std::find(columns.begin(), columns.end(), column);
  if (it == columns.end()) throw KeyError(fmt::format("'{}'", column));
  if (row >= rows.size())
    throw IndexError(fmt::format("row {} out of range (table has {} rows)", row, rows.size()));
  // The column offset is valid in any row built by read_modification_table, which rejects rows
  // whose field count differs from the header.
  return rows[row][static_cast<std::size_t>(it - columns.begin())];
}

// Scans all rows, since a name may occur more than once. The result is empty when nothing matches.
std::vector<std::size_t> ModificationTable::find(std::string_view name) const {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < mod_name.size(); ++i)
    if (mod_name[i] == name) out.push_back(i);
  return out;
}

ModificationTable read_modification_table(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileNotFoundError(fmt::format("Modification table not found or unreadable: {}", path.string()));
  std::stringstream buffer;
  // For an empty file this sets the fail bit of the buffer, not of the input. The text stays empty
  // and the line count check at the end reports the case.
  buffer << in.rdbuf();
  if (in.bad()) throw OSError(fmt::format("Could not read modification table {}", path.string()));
  const std::string text = buffer.str();

  ModificationTable table;
  std::size_t line_no = 0;
  std::size_t pos = 0;
  std::array<std::ptrdiff_t, 4> used{-1, -1, -1, -1};
  // The order fixes the meaning of the positions in `used`: 0 name, 1 accession, 2 mass, 3
  // composition. The header may list the columns in a different order and hold further ones.
  constexpr std::array<std::string_view, 4> used_names = {"mod_name", "unimod_id", "unimod_mass",
                                                          "composition"};
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    // For a last line without a newline this lands beyond the text and ends the loop.
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line_no == 1) {
      table.columns = split_tabs(line);
      for (std::size_t k = 0; k < used_names.size(); ++k) {
        const auto it = std::find(table.columns.begin(), table.columns.end(), used_names[k]);
        if (it == table.columns.end())
          throw ValueError(fmt::format("Modification table {} has no column '{}'", path.string(), used_names[k]));
        used[k] = it - table.columns.begin();
      }
      continue;
    }
    // Blank lines are skipped but still counted, so the line numbers in the errors match the file.
    if (line.empty()) continue;
    std::vector<std::string> fields = split_tabs(line);
    if (fields.size() != table.columns.size())
      throw ValueError(fmt::format("Modification table {} line {}: expected {} fields, found {}", path.string(),
                                   line_no, table.columns.size(), fields.size()));
    std::int64_t id = 0;
    const std::string& id_text = fields[static_cast<std::size_t>(used[1])];
    // Accessions later serve as vector indices, so negative values are refused here. Zero is
    // allowed.
    if (!parse_int(id_text, id) || id < 0 || id > std::numeric_limits<std::int32_t>::max())
      throw ValueError(fmt::format("Modification table {} line {}: invalid unimod_id '{}'", path.string(), line_no,
                                   id_text));
    double mass = 0.0;
    const std::string& mass_text = fields[static_cast<std::size_t>(used[2])];
    if (!parse_double(mass_text, mass))
      throw ValueError(fmt::format("Modification table {} line {}: invalid unimod_mass '{}'", path.string(),
                                   line_no, mass_text));
    table.mod_name.push_back(fields[static_cast<std::size_t>(used[0])]);
    table.unimod_id.push_back(static_cast<std::int32_t>(id));
    table.unimod_mass.push_back(mass);
    table.composition.push_back(fields[static_cast<std::size_t>(used[3])]);
    // The move comes last because the typed columns above copy from `fields`. Each pass adds one
    // entry to all five vectors, which keeps them aligned by row.
    table.rows.push_back(std::move(fields));
  }
  if (line_no == 0) throw ValueError(fmt::format("Modification table {} is empty", path.string()));
  return table;
}

UnimodTables build_unimod_tables(const ModificationTable& table) {
  UnimodTables out;
  if (table.unimod_id.empty()) return out;
  const std::int32_t largest = *std::max_element(table.unimod_id.begin(), table.unimod_id.end());
  // Accessions 1 and 4 give n = 5, with positions 0, 2 and 3 left at their fillers. Memory follows
  // the largest accession, not the number of rows.
  const std::size_t n = static_cast<std::size_t>(largest) + 1;
  out.compositions.assign(n, std::string());
  out.carbon_counts.assign(n, 0);
  out.masses.assign(n, std::numeric_limits<double>::quiet_NaN());
  std::vector<bool> seen(n, false);
  for (std::size_t i = 0; i < table.unimod_id.size(); ++i) {
    const auto id = static_cast<std::size_t>(table.unimod_id[i]);
    if (seen[id]) continue;
    seen[id] = true;
    out.compositions[id] = table.composition[i];
    out.masses[id] = table.unimod_mass[i];
    out.carbon_counts[id] = extract_c_count(table.composition[i]);
  }
  return out;
}

// In "13C(6)C(-6)" the first 'C' follows a digit and is skipped, and the second one gives -6.
// "Cl(2)" does not match, because the 'C' has to be followed directly by '('.
std::int32_t extract_c_count(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != 'C' || i + 1 >= text.size() || text[i + 1] != '(') continue;
    // "13C(" is an isotope symbol, not natural carbon.
    if (i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9') continue;
    std::size_t j = i + 2;
    const bool negative = j < text.size() && text[j] == '-';
    if (negative) ++j;
    const std::size_t digits = j;
    std::int64_t value = 0;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
      value = value * 10 + (text[j] - '0');
      // Checking after every digit keeps the 64-bit value far from overflow, however long the
      // digit run is.
      if (value > std::numeric_limits<std::int32_t>::max())
        throw ValueError(fmt::format("Carbon count out of range in composition '{}'", text));
      ++j;
    }
    // A group without digits or without its closing bracket is passed over, and the search goes on
    // behind it.
    if (j == digits || j >= text.size() || text[j] != ')') continue;
    return static_cast<std::int32_t>(negative ? -value : value);
  }
  return 0;
}

void initialize_constants() {
  const std::filesystem::path data = data_dir();
  g_data_path = std::filesystem::absolute(data).lexically_normal();
  g_project_root = g_data_path.parent_path();
  g_constants_directory = g_data_path / "consts";
  g_ckpts_path = g_data_path / "ckpts";

  // The keys are views of the string literals in ATOM_ELEMENTS, which live as long as the program.
  g_atom_to_index.clear();
  for (std::size_t i = 0; i < ATOM_ELEMENTS.size(); ++i) g_atom_to_index.emplace(ATOM_ELEMENTS[i], i);

  // The table is assigned only after the read succeeded. If it throws, the paths and the atom
  // index are already set, but both modification tables keep their former contents.
  g_modification_table = read_modification_table(g_constants_directory / "modification.tsv");
  g_unimod = build_unimod_tables(g_modification_table);
}

}  // namespace karvost::foundation
