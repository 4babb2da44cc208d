#pragma once
// Chemistry constants, instrument classes and shared presets.
//
// Two kinds of values live here:
// - compile-time tables (residue masses and compositions, isotope masses,
//   instrument classes, fragment vocabulary, presets): `constexpr`, usable in
//   hot loops and constant expressions, valid before `initialize()`;
// - tables read from the package data at start (the modification table and
//   the tables indexed by UniMod accession, the data paths): filled once by
//   `karvost::foundation::initialize()` and read-only afterwards. Before that
//   they are empty.
// Everything is safe to read from any thread once `initialize()` returned.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/array.h"

namespace karvost::foundation {

// ---------------------------------------------------------------------------
// Isotopes and mass constants
// ---------------------------------------------------------------------------

struct Isotope {
  double mass;
  double abundance;
};

struct ElementIsotopes {
  std::string_view element;
  std::array<Isotope, 3> isotopes;  // the first `count` entries are used
  std::size_t count;
};

// Isotopes (mass, abundance) of the elements the mass constants come from.
inline constexpr std::array<ElementIsotopes, 6> NIST_MASSES = {{
    {"H", {{{1.00782503207, 0.999885}, {2.0141017778, 0.000115}, {}}}, 2},
    {"H+", {{{1.00727646677, 1.0}, {}, {}}}, 1},
    {"C", {{{12.0, 0.9893}, {13.0033548378, 0.0107}, {}}}, 2},
    {"O", {{{15.99491461956, 0.99757}, {16.9991317, 0.00038}, {17.999161, 0.00205}}}, 3},
    {"N", {{{14.0030740048, 0.99636}, {15.0001088982, 0.00364}, {}}}, 2},
    {"S", {{{31.972071, 0.9499}, {32.97145876, 0.0075}, {33.9678669, 0.0425}}}, 3},
}};

// Isotopes of one element of NIST_MASSES; nullptr when it is not listed.
constexpr const ElementIsotopes* nist_isotopes(std::string_view element) {
  for (const auto& e : NIST_MASSES)
    if (e.element == element) return &e;
  return nullptr;
}

namespace detail {
constexpr double mono(std::string_view element) { return nist_isotopes(element)->isotopes[0].mass; }
}  // namespace detail

// Monoisotopic masses in daltons, each summed in 64-bit floating point in
// the order written.
inline constexpr double MASS_H2O = detail::mono("H") * 2 + detail::mono("O");
inline constexpr double MASS_NH3 = detail::mono("N") + detail::mono("H") * 3;
inline constexpr double MASS_PROTON = detail::mono("H+");
inline constexpr double MASS_CO = detail::mono("C") + detail::mono("O");
inline constexpr double MASS_CO2 = detail::mono("C") + detail::mono("O") * 2;
// Spacing of the isotope peaks: 13C minus 12C.
inline constexpr double DELTA_C12_C13 =
    nist_isotopes("C")->isotopes[1].mass - nist_isotopes("C")->isotopes[0].mass;

// ---------------------------------------------------------------------------
// Residues
// ---------------------------------------------------------------------------

// Residue codes: 0 an empty position, 'A'..'Z' -> 1..26, 27 a terminus.
inline constexpr std::int32_t EMPTY_CODE = 0;
inline constexpr std::int32_t TERMINUS_CODE = 27;
inline constexpr std::size_t N_RESIDUE_CODES = 28;

constexpr std::int32_t residue_code(char letter) noexcept {
  return (letter >= 'A' && letter <= 'Z') ? letter - 'A' + 1 : (letter == '.' ? TERMINUS_CODE : -1);
}

// Filler of a composition that is not known: the least 16-bit integer.
inline constexpr std::int32_t NAN_INT = std::numeric_limits<std::int16_t>::min();

// The 20 standard residues in alphabetical order.
inline constexpr std::string_view AMINO_ACIDS = "ACDEFGHIKLMNPQRSTVWY";

// Residue masses (the peptide bond's water removed) by letter, 23 letters.
inline constexpr std::array<std::pair<char, double>, 23> AA_MASS_TABLE = {{
    {'A', 71.03711378471},      {'C', 103.00918478471},     {'D', 115.02694302383001},
    {'E', 129.04259308796998},  {'F', 147.06841391298997},  {'G', 57.02146372057},
    {'H', 137.05891185845002},  {'I', 113.08406397713001},  {'J', 113.08406397713001},
    {'K', 128.09496301399997},  {'L', 113.08406397713001},  {'M', 131.04048491299},
    {'N', 114.04292744114001},  {'O', 237.14772686284996},  {'P', 97.05276384885},
    {'Q', 128.05857750527997},  {'R', 156.10111102359997},  {'S', 87.03202840427001},
    {'T', 101.04767846841},     {'U', 150.95363508471},     {'V', 99.06841391299},
    {'W', 186.07931294985997},  {'Y', 163.06332853254997},
}};

// Columns of a residue composition.
inline constexpr std::array<std::string_view, 5> COMPOSITION_ELEMENTS = {"C", "H", "N", "O", "S"};
using Composition = std::array<std::int32_t, 5>;

// Elemental compositions (C, H, N, O, S) of residues, 22 letters.
inline constexpr std::array<std::pair<char, Composition>, 22> STD_AA_COMPOSITIONS = {{
    {'A', {3, 5, 1, 1, 0}},   {'C', {3, 5, 1, 1, 1}},  {'D', {4, 5, 1, 3, 0}},
    {'E', {5, 7, 1, 3, 0}},   {'F', {9, 9, 1, 1, 0}},  {'G', {2, 3, 1, 1, 0}},
    {'H', {6, 7, 3, 1, 0}},   {'I', {6, 11, 1, 1, 0}}, {'J', {6, 11, 1, 1, 0}},
    {'K', {6, 12, 2, 1, 0}},  {'L', {6, 11, 1, 1, 0}}, {'M', {5, 9, 1, 1, 1}},
    {'N', {4, 6, 2, 2, 0}},   {'O', {12, 19, 3, 2, 0}}, {'P', {5, 7, 1, 1, 0}},
    {'Q', {5, 8, 2, 2, 0}},   {'R', {6, 12, 4, 1, 0}}, {'S', {3, 5, 1, 2, 0}},
    {'T', {4, 7, 1, 2, 0}},   {'V', {5, 9, 1, 1, 0}},  {'W', {11, 10, 2, 1, 0}},
    {'Y', {9, 9, 1, 2, 0}},
}};

namespace detail {
constexpr std::array<double, N_RESIDUE_CODES> make_aa_masses() {
  std::array<double, N_RESIDUE_CODES> m{};
  for (std::size_t i = 1; i <= 26; ++i) m[i] = std::numeric_limits<double>::quiet_NaN();
  for (const auto& [letter, mass] : AA_MASS_TABLE) m[residue_code(letter)] = mass;
  m[0] = 0.0;
  m[TERMINUS_CODE] = 0.0;
  return m;
}
constexpr std::array<Composition, N_RESIDUE_CODES> make_aa_compositions() {
  std::array<Composition, N_RESIDUE_CODES> c{};
  for (std::size_t i = 1; i <= 26; ++i) c[i] = {NAN_INT, NAN_INT, NAN_INT, NAN_INT, NAN_INT};
  for (const auto& [letter, comp] : STD_AA_COMPOSITIONS) c[residue_code(letter)] = comp;
  return c;
}
}  // namespace detail

// Residue masses by residue code: 0.0 for the empty position and the
// terminus, NaN for letters without a mass (B, X, Z).
inline constexpr std::array<double, N_RESIDUE_CODES> AA_MASSES = detail::make_aa_masses();
// Residue compositions (C, H, N, O, S) by residue code: zeros for the empty
// position and the terminus, NAN_INT for letters without one (B, U, X, Z).
inline constexpr std::array<Composition, N_RESIDUE_CODES> AA_COMPOSITIONS =
    detail::make_aa_compositions();

// ---------------------------------------------------------------------------
// Elements of the modification encoders
// ---------------------------------------------------------------------------

inline constexpr std::size_t N_ATOM_ELEMENTS = 109;
inline constexpr std::array<std::string_view, N_ATOM_ELEMENTS> ATOM_ELEMENTS = {
    "C",  "H",  "N",  "O",  "P",  "S",  "B",  "F",  "I",  "K",  "U",  "V",  "W",  "X",  "Y",
    "Ac", "Ag", "Al", "Am", "Ar", "As", "At", "Au", "Ba", "Be", "Bi", "Bk", "Br", "Ca", "Cd",
    "Ce", "Cf", "Cl", "Cm", "Co", "Cr", "Cs", "Cu", "Dy", "Er", "Es", "Eu", "Fe", "Fm", "Fr",
    "Ga", "Gd", "Ge", "He", "Hf", "Hg", "Ho", "In", "Ir", "Kr", "La", "Li", "Lr", "Lu", "Md",
    "Mg", "Mn", "Mo", "Na", "Nb", "Nd", "Ne", "Ni", "No", "Np", "Os", "Pa", "Pb", "Pd", "Pm",
    "Po", "Pr", "Pt", "Pu", "Ra", "Rb", "Re", "Rh", "Rn", "Ru", "Sb", "Sc", "Se", "Si", "Sm",
    "Sn", "Sr", "Ta", "Tb", "Tc", "Te", "Th", "Ti", "Tl", "Tm", "Xe", "Yb", "Zn", "Zr", "2H",
    "13C", "15N", "18O", "?",
};
// Position of the catch-all entry "?".
inline constexpr std::size_t ATOM_OTHER_INDEX = N_ATOM_ELEMENTS - 1;

// Position of an element text in ATOM_ELEMENTS, or nullopt.
constexpr std::optional<std::size_t> atom_index(std::string_view element) {
  for (std::size_t i = 0; i < ATOM_ELEMENTS.size(); ++i)
    if (ATOM_ELEMENTS[i] == element) return i;
  return std::nullopt;
}

// Element text -> position in ATOM_ELEMENTS (filled by initialize()).
extern const std::unordered_map<std::string_view, std::size_t>& ATOM_TO_INDEX;

// ---------------------------------------------------------------------------
// Instrument classes
// ---------------------------------------------------------------------------

// The instrument classes; the position is the instrument index of the
// fragment networks.
inline constexpr std::array<std::string_view, 5> INSTRUMENTS = {"QE", "Lumos", "timsTOF", "SciexTOF",
                                                                "ThermoTOF"};

// Instrument model words -> instrument class, in display order. Keys match
// exactly; every class maps onto itself.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 19> INSTRUMENT_MAP = {{
    {"Orbitrap Astral", "ThermoTOF"},
    {"Astral", "ThermoTOF"},
    {"Eclipse", "Lumos"},
    {"Elite", "Lumos"},
    {"Exploris", "QE"},
    {"Orbitrap Exploris 480", "QE"},
    {"Exploris 480", "QE"},
    {"Fusion", "Lumos"},
    {"Lumos", "Lumos"},
    {"OrbitrapTribrid", "Lumos"},
    {"ThermoTOF", "ThermoTOF"},
    {"timsTOF", "timsTOF"},
    {"QE", "QE"},
    {"QE+", "QE"},
    {"QEHF", "QE"},
    {"QEHFX", "QE"},
    {"SciexTOF", "SciexTOF"},
    {"ThermoTribrid", "Lumos"},
    {"Velos", "Lumos"},
}};

// The class of an instrument model word (exact key match), or nullopt.
constexpr std::optional<std::string_view> map_instrument(std::string_view model_word) {
  for (const auto& [key, cls] : INSTRUMENT_MAP)
    if (key == model_word) return cls;
  return std::nullopt;
}

// Position of an instrument class in INSTRUMENTS, or nullopt.
constexpr std::optional<std::size_t> instrument_index(std::string_view instrument_class) {
  for (std::size_t i = 0; i < INSTRUMENTS.size(); ++i)
    if (INSTRUMENTS[i] == instrument_class) return i;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Fragment vocabulary
// ---------------------------------------------------------------------------

// The position is the type or loss code inside a fragment id.
inline constexpr std::array<std::string_view, 6> FRAGMENT_TYPES = {"b", "y", "c", "z", "a", "x"};
inline constexpr std::array<std::string_view, 5> LOSS_TYPES = {"noloss", "H2O", "NH3", "CO", "CO2"};
// Mass of each loss, in the order of LOSS_TYPES.
inline constexpr std::array<double, 5> LOSS_MASSES = {0.0, MASS_H2O, MASS_NH3, MASS_CO, MASS_CO2};

// Retention-time standard peptides.
inline constexpr std::array<std::string_view, 11> STANDARD_PEPTIDES = {
    "LGGNEQVTR",     "GAGSSEPVTGLDAK", "VEATFGVDESNAK", "YILAGVENSK",
    "TPVISGGPYEYR",  "TPVITGAPYEYR",   "DGLDAASYYAPVR", "ADVTPADFSEWSK",
    "GTFIIDPGGVIR",  "GTFIIDPAAVIR",   "LFLQFGAQGSPFLK",
};

// ---------------------------------------------------------------------------
// Presets
// ---------------------------------------------------------------------------

// Added to denominators against division by zero.
inline constexpr double EPSILON = 1e-06;
// Ion-type codes of the search kernels: the character codes of "b" and "y".
inline constexpr std::uint8_t B_ION = 98;
inline constexpr std::uint8_t Y_ION = 121;

using PEAK_INTENSITY_DTYPE = float;
using PEAK_MZ_DTYPE = float;

// Data paths (filled by initialize() from data_dir()):
// PROJECT_ROOT  the folder that holds the package data folder;
// DATA_PATH     the package data folder;
// CONSTANTS_DIRECTORY  DATA_PATH / "consts" (holds "modification.tsv");
// CKPTS_PATH    DATA_PATH / "ckpts", the default checkpoint folder.
extern const std::filesystem::path& PROJECT_ROOT;
extern const std::filesystem::path& DATA_PATH;
extern const std::filesystem::path& CONSTANTS_DIRECTORY;
extern const std::filesystem::path& CKPTS_PATH;

// ---------------------------------------------------------------------------
// Array shapes of the search kernels
// ---------------------------------------------------------------------------

using Rts = SharedArray<float>;
using Mzs = SharedArray<float>;
using Ints = SharedArray<float>;
using LastIndices = SharedArray<std::int64_t>;

// One spectra map: one retention time per spectrum, the peaks of all spectra
// concatenated in spectrum order, and per spectrum the index one past its
// last peak. Destructures as (rts, mzs, ints, last_indices).
struct SpectraMapArrays {
  Rts rts;
  Mzs mzs;
  Ints ints;
  LastIndices last_indices;
};
// A run's spectra maps in the run's map order.
using SpectraMaps = std::vector<SpectraMapArrays>;

// ---------------------------------------------------------------------------
// Modification table (package data "modification.tsv")
// ---------------------------------------------------------------------------

// The rows of "modification.tsv": every column as text (an empty field stays
// an empty text), plus typed copies of the columns the system uses.
struct ModificationTable {
  std::vector<std::string> columns;            // header, in file order
  std::vector<std::vector<std::string>> rows;  // one text per column

  std::vector<std::string> mod_name;      // "Name@Site"
  std::vector<std::int32_t> unimod_id;    // UniMod accession
  std::vector<double> unimod_mass;        // monoisotopic mass change (Da)
  std::vector<std::string> composition;   // as "H(2)C(1)O(1)"

  std::size_t size() const noexcept { return rows.size(); }
  bool has_column(std::string_view name) const noexcept;
  // Text of a cell; KeyError for an unknown column, IndexError for a row.
  const std::string& cell(std::size_t row, std::string_view column) const;
  // Rows whose mod_name equals `name`, in file order.
  std::vector<std::size_t> find(std::string_view name) const;
};

// Reads a modification table (tab-separated, header line, columns
// mod_name, unimod_id, unimod_mass, composition at least). FileNotFoundError
// when missing or unreadable; ValueError for a malformed row or value.
ModificationTable read_modification_table(const std::filesystem::path& path);

// Tables indexed by UniMod accession from 0 to the largest one listed; an
// accession without a row has an empty composition, carbon count 0, mass NaN.
struct UnimodTables {
  std::vector<std::string> compositions;
  std::vector<std::int32_t> carbon_counts;
  std::vector<double> masses;
};
// Built from the first row of every accession.
UnimodTables build_unimod_tables(const ModificationTable& table);

extern const ModificationTable& MODIFICATION_TABLE;
extern const std::vector<std::string>& UNIMOD_COMPOSITIONS;
extern const std::vector<std::int32_t>& UNIMOD_CARBON_COUNTS;
extern const std::vector<double>& UNIMOD_MASSES;

// The signed count of the first carbon group "C(<n>)" in a composition
// text; 0 when there is none. Isotope symbols do not count as carbon:
// "13C(6)" is skipped, so "C(-6)13C(6)" and "13C(6)C(-6)" both give -6 (the
// change in natural-abundance carbons, which the isotope models need).
std::int32_t extract_c_count(std::string_view composition);

// Fills the tables read from package data: the data paths, MODIFICATION_TABLE
// and the UniMod tables, ATOM_TO_INDEX. Called once from initialize(); not
// thread-safe against readers. Throws FileNotFoundError when
// "modification.tsv" is missing.
void initialize_constants();

}  // namespace karvost::foundation
