/*
 * Joins measured spectra with the peptides identified for them and derives what a library or an
 * annotation needs from each pair. read_measured_spectra loads the whole MGF file into a map keyed
 * by title, then walks the peptide table and looks each row up there, so the table decides the
 * order and content of the result. The other functions work on one such spectrum, or on a sequence
 * string, and keep no state between calls. Malformed input ends in a ValueError that names the
 * file and line or the spectrum.
 */
#include "planted_run/measured_spectra.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>

#include <fmt/format.h>

#include "foundation/constants.h"
#include "foundation/errors.h"

namespace karvost::testing {

namespace fs = std::filesystem;

fs::path measured_spectra_folder() { return fs::path(KARVOST_MEASURED_SPECTRA_DIR); }

namespace {

// The number must fill the whole text: from_chars stops at the first character it cannot use, so
// "12.5x" leaves `at` short of `end` and is refused, as is empty text.
double parse_double(const std::string& text, const fs::path& path, std::size_t line) {
  double v = 0.0;
  const char* end = text.data() + text.size();
  const auto [at, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || at != end)
    throw ValueError(fmt::format("{}:{}: '{}' is not a number", path.string(), line, text));
  return v;
}

// Also reads modification positions, so a minus sign has to pass: "-1" gives -1. A lone "+" is
// refused, since nothing is left once the sign is dropped.
int parse_int(const std::string& text, const fs::path& path, std::size_t line) {
  std::string digits = text;
  // MGF charges may carry a sign after the digits ("2+").
  if (!digits.empty() && digits.back() == '+') digits.pop_back();
  int v = 0;
  const char* end = digits.data() + digits.size();
  const auto [at, ec] = std::from_chars(digits.data(), end, v);
  if (ec != std::errc() || at != end || digits.empty())
    throw ValueError(fmt::format("{}:{}: '{}' is not an integer", path.string(), line, text));
  return v;
}

struct MgfBlock {
  // 0 stands for a block without a CHARGE line; read_measured_spectra then skips its charge
  // comparison.
  int charge = 0;
  double pepmass = 0.0;
  std::vector<double> mzs, ints;
};

// A two-state reader: outside a block it accepts blank lines and BEGIN IONS, inside it collects
// keys and peaks until END IONS. Peaks stay in file order here; read_measured_spectra sorts them.
std::map<std::string, MgfBlock> read_mgf(const fs::path& path) {
  std::ifstream in(path);
  if (!in) throw OSError("cannot read " + path.string());
  std::map<std::string, MgfBlock> out;
  std::string line, title;
  MgfBlock block;
  bool inside = false;
  std::size_t n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line == "BEGIN IONS") {
      if (inside) throw ValueError(fmt::format("{}:{}: BEGIN IONS inside a spectrum", path.string(), n));
      inside = true;
      title.clear();
      // Needed for each block, since END IONS moves the previous contents out and a missing CHARGE
      // or PEPMASS must not inherit an old value.
      block = MgfBlock{};
      continue;
    }
    if (!inside) throw ValueError(fmt::format("{}:{}: text outside a spectrum", path.string(), n));
    if (line == "END IONS") {
      if (title.empty()) throw ValueError(fmt::format("{}:{}: a spectrum without TITLE", path.string(), n));
      // A title that occurs twice keeps the later spectrum.
      out[title] = std::move(block);
      inside = false;
      continue;
    }
    const auto eq = line.find('=');
    // A line that starts with a digit is taken as a peak even if it contains "=".
    if (eq != std::string::npos && !(line[0] >= '0' && line[0] <= '9')) {
      const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      // Keys other than these three are skipped. PEPMASS is cut at the first space because an
      // intensity may follow the mass: "500.25 1200" gives 500.25.
      if (key == "TITLE") title = value;
      else if (key == "CHARGE") block.charge = parse_int(value, path, n);
      else if (key == "PEPMASS") block.pepmass = parse_double(value.substr(0, value.find(' ')), path, n);
      continue;
    }
    std::istringstream pair(line);
    std::string mz, intensity;
    if (!(pair >> mz >> intensity)) throw ValueError(fmt::format("{}:{}: not an m/z and intensity pair", path.string(), n));
    block.mzs.push_back(parse_double(mz, path, n));
    block.ints.push_back(parse_double(intensity, path, n));
  }
  if (inside) throw ValueError(fmt::format("{}: the last spectrum has no END IONS", path.string()));
  return out;
}

// The inverse of modifications_text: "0|Acetyl|3|Oxidation" becomes {0, Acetyl} and {3,
// Oxidation}.
std::vector<MeasuredModification> parse_modifications(const std::string& text, const fs::path& path, std::size_t line) {
  std::vector<MeasuredModification> out;
  if (text == "-") return out;
  std::vector<std::string> parts;
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, '|')) parts.push_back(part);
  if (parts.size() % 2 != 0)
    throw ValueError(fmt::format("{}:{}: modifications '{}' are not position and name pairs", path.string(), line, text));
  for (std::size_t i = 0; i < parts.size(); i += 2)
    out.push_back({parse_int(parts[i], path, line), parts[i + 1]});
  return out;
}

}  // namespace

std::vector<MeasuredSpectrum> read_measured_spectra(const fs::path& mgf, const fs::path& peprec) {
  auto blocks = read_mgf(mgf);
  std::ifstream in(peprec);
  if (!in) throw OSError("cannot read " + peprec.string());
  std::vector<MeasuredSpectrum> out;
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (n == 1 || line.empty()) continue;  // the header
    std::istringstream fields(line);
    std::string spec_id, mods, peptide, charge;
    if (!(fields >> spec_id >> mods >> peptide >> charge))
      throw ValueError(fmt::format("{}:{}: expected spec_id, modifications, peptide and charge", peprec.string(), n));
    // The block is read but not taken out of the map, so two rows may name the same spectrum.
    const auto it = blocks.find(spec_id);
    if (it == blocks.end())
      throw ValueError(fmt::format("{}:{}: no spectrum '{}' in {}", peprec.string(), n, spec_id, mgf.string()));
    MeasuredSpectrum s;
    s.spec_id = spec_id;
    s.peptide = peptide;
    s.modifications = parse_modifications(mods, peprec, n);
    s.charge = parse_int(charge, peprec, n);
    if (it->second.charge != 0 && it->second.charge != s.charge)
      throw ValueError(fmt::format("{}:{}: charge {} of '{}' differs from the spectrum's {}", peprec.string(), n,
                                   s.charge, spec_id, it->second.charge));
    s.precursor_mz = it->second.pepmass;
    // Sorts indices instead of the m/z values so that each intensity stays with its peak; peaks of
    // equal m/z keep their file order.
    std::vector<std::size_t> order(it->second.mzs.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return it->second.mzs[a] < it->second.mzs[b]; });
    for (std::size_t k : order) {
      s.mzs.push_back(it->second.mzs[k]);
      s.intensities.push_back(it->second.ints[k]);
    }
    out.push_back(std::move(s));
  }
  return out;
}

LibraryForm library_form(const MeasuredSpectrum& spectrum, int max_variable_modifications) {
  const std::string& p = spectrum.peptide;
  std::vector<bool> cam(p.size(), false), oxidised(p.size(), false);
  int n_variable = 0;
  for (const auto& m : spectrum.modifications) {
    // Terminal positions (0, -1) and positions past the end leave residue at '\0', which matches
    // neither case below, so such a modification means there is no library form.
    const bool on_residue = m.position >= 1 && static_cast<std::size_t>(m.position) <= p.size();
    const char residue = on_residue ? p[static_cast<std::size_t>(m.position - 1)] : '\0';
    if (m.name == "Carbamidomethyl" && residue == 'C') {
      cam[static_cast<std::size_t>(m.position - 1)] = true;
    } else if (m.name == "Oxidation" && residue == 'M') {
      oxidised[static_cast<std::size_t>(m.position - 1)] = true;
      ++n_variable;
    } else {
      return {std::nullopt, fmt::format("modification {} at {}", m.name, m.position)};
    }
  }
  if (n_variable > max_variable_modifications)
    return {std::nullopt, fmt::format("{} variable modifications", n_variable)};
  std::string out;
  for (std::size_t i = 0; i < p.size(); ++i) {
    out += p[i];
    if (p[i] == 'C') {
      // Carbamidomethyl is fixed in the library, so a bare C rules the peptide out, while a bare M
      // is an ordinary unmodified form.
      if (!cam[i]) return {std::nullopt, "C without Carbamidomethyl"};
      out += "(UniMod:4)";
    } else if (oxidised[i]) {
      out += "(UniMod:35)";
    }
  }
  return {out, ""};
}

// Puts each modification's mass on its residue or terminus, then runs a prefix sum along the
// peptide: the b ion is the prefix, the y ion the rest plus water. A peptide of n residues gives
// 4(n - 1) ions, so 7 residues give 24, and a single residue gives none.
std::vector<double> fragment_ions(const MeasuredSpectrum& spectrum) {
  static const std::map<std::string, double> kDelta = {
      {"Carbamidomethyl", 57.021464}, {"Oxidation", 15.994915}, {"Deamidation", 0.984016},
      {"Acetyl", 42.010565},          {"Carbamyl", 43.005814}};
  const std::string& p = spectrum.peptide;
  const std::size_t n = p.size();
  std::vector<double> residue(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto it = std::find_if(foundation::AA_MASS_TABLE.begin(), foundation::AA_MASS_TABLE.end(),
                                 [&](const auto& entry) { return entry.first == p[i]; });
    if (it == foundation::AA_MASS_TABLE.end())
      throw ValueError(fmt::format("{}: no residue mass for '{}'", spectrum.spec_id, p[i]));
    residue[i] = it->second;
  }
  double n_term = 0.0, c_term = 0.0;
  for (const auto& m : spectrum.modifications) {
    double delta = 0.0;
    if (m.name == "Pyro_glu") {
      // The N-terminal residue's cyclisation: Q loses ammonia, E water.
      const std::size_t at = m.position > 0 ? static_cast<std::size_t>(m.position - 1) : 0;
      delta = at < n && p[at] == 'E' ? -18.010565 : -17.026549;
    } else if (const auto it = kDelta.find(m.name); it != kDelta.end()) {
      delta = it->second;
    } else {
      throw ValueError(fmt::format("{}: no mass for the modification {}", spectrum.spec_id, m.name));
    }
    // The N-terminal mass starts the prefix and so is in every b ion, but cancels out of the y
    // ions; the C-terminal mass enters through the total and so reaches the y ions alone.
    if (m.position == 0) n_term += delta;
    else if (m.position < 0 || static_cast<std::size_t>(m.position) > n) c_term += delta;
    else residue[static_cast<std::size_t>(m.position - 1)] += delta;
  }
  const double total = std::accumulate(residue.begin(), residue.end(), n_term + c_term);
  std::vector<double> ions;
  double prefix = n_term;
  for (std::size_t k = 1; k < n; ++k) {
    prefix += residue[k - 1];
    const double b = prefix, y = total - prefix + foundation::MASS_H2O;
    for (int z = 1; z <= 2; ++z) {
      // A neutral fragment of mass 200 appears near 201.007 at charge 1 and 101.007 at charge 2.
      ions.push_back((b + z * foundation::MASS_PROTON) / z);
      ions.push_back((y + z * foundation::MASS_PROTON) / z);
    }
  }
  std::sort(ions.begin(), ions.end());
  return ions;
}

std::string modifications_text(const MeasuredSpectrum& spectrum) {
  if (spectrum.modifications.empty()) return "-";
  std::string out;
  for (const auto& m : spectrum.modifications) {
    if (!out.empty()) out += '|';
    out += fmt::format("{}|{}", m.position, m.name);
  }
  return out;
}

std::string isomer_key(std::string_view modified_sequence, int charge) {
  std::vector<std::string> mods;
  std::string residues;
  std::size_t i = 0;
  while (i < modified_sequence.size()) {
    const char c = modified_sequence[i];
    if (c == '(' || c == '[') {
      const char close = c == '(' ? ')' : ']';
      const auto end = modified_sequence.find(close, i);
      // A bracket that is never closed takes the rest of the sequence as its modification, so the
      // loop still ends.
      const auto stop = end == std::string_view::npos ? modified_sequence.size() : end + 1;
      mods.emplace_back(modified_sequence.substr(i, stop - i));
      i = stop;
      continue;
    }
    // Other characters, such as "_", are dropped and do not affect the key.
    if (c >= 'A' && c <= 'Z') residues += c;
    ++i;
  }
  // Sorting removes the order in which the modifications occurred, so isomers with two different
  // modifications swapped still get the same key.
  std::sort(mods.begin(), mods.end());
  std::string key = fmt::format("{}/{}", residues, charge);
  for (const auto& m : mods) key += m;
  return key;
}

}  // namespace karvost::testing
