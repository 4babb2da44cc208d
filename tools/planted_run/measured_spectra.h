#pragma once
// Measured fragment spectra of identified peptides (an MGF file and its
// peptide table), and the modified sequences a generated library gives
// them.
//
//   auto spectra = read_measured_spectra(measured_spectra_folder() / "massivekb_a.mgf",
//                                        measured_spectra_folder() / "massivekb_a.peprec");
//   auto form = library_form(spectra[0]);  // "C(UniMod:4)"-style sequence, or why there is none
//
// The MGF file holds one BEGIN IONS ... END IONS block a spectrum (TITLE,
// CHARGE, PEPMASS, then m/z and intensity pairs); the peptide table is
// space-separated with a header: spec_id (= TITLE), modifications ("-" or
// "pos|Name|pos|Name...", 1-based residue positions, 0 the N-terminus),
// peptide, charge.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace karvost::testing {

// The project's copy of the measured spectra (with their licence notice).
std::filesystem::path measured_spectra_folder();

struct MeasuredModification {
  int position = 0;  // 1-based residue, 0 the N-terminus, -1 the C-terminus
  std::string name;
};

struct MeasuredSpectrum {
  std::string spec_id;
  std::string peptide;  // the residues
  std::vector<MeasuredModification> modifications;
  int charge = 2;
  double precursor_mz = 0.0;  // PEPMASS
  std::vector<double> mzs;    // every peak, ascending m/z
  std::vector<double> intensities;
};

// The spectra of the peptide table in its order, each with its peaks from
// the MGF file (sorted by m/z). OSError for a file that cannot be read;
// ValueError for a malformed line, a table row without a spectrum, or a
// charge of the table that differs from the spectrum's.
std::vector<MeasuredSpectrum> read_measured_spectra(const std::filesystem::path& mgf,
                                                    const std::filesystem::path& peprec);

// The modified sequence of a measured peptide in a library generated with
// fixed Carbamidomethyl@C and variable Oxidation@M ("AC(UniMod:4)M(UniMod:35)K"),
// or, in `reason`, why the library has no such precursor: another
// modification, a C without carbamidomethyl, more variable modifications
// than max_variable_modifications.
struct LibraryForm {
  std::optional<std::string> modified_sequence;
  std::string reason;  // empty when there is a modified sequence
};
LibraryForm library_form(const MeasuredSpectrum& spectrum, int max_variable_modifications = 2);

// The singly and doubly charged b and y ions of a spectrum's own peptide
// (b1 to b(n-1), y1 to y(n-1)), ascending, with the masses of its
// modifications as the peptide table names them (Carbamidomethyl,
// Oxidation, Deamidation, Acetyl, Carbamyl, Pyro_glu). ValueError for a
// residue or a modification without a mass here.
std::vector<double> fragment_ions(const MeasuredSpectrum& spectrum);

// The modifications of a spectrum as the peptide table writes them ("-"
// for none).
std::string modifications_text(const MeasuredSpectrum& spectrum);

// What positional isomers share: the residues, the charge and the
// modifications of a modified sequence, wherever they sit
// ("PEPM(UniMod:35)MK", 2 -> "PEPMMK/2(UniMod:35)").
std::string isomer_key(std::string_view modified_sequence, int charge);

}  // namespace karvost::testing
