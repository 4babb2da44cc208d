#pragma once
// Entrapment: proteins added to a FASTA whose peptides are absent from the
// run, so that an analysis's false discoveries can be counted.
//
// `shuffled_entrapment` makes `ratio` entrapment sequences of a protein by
// shuffling its residues within each tryptic stretch. The reported
// precursors and protein groups of an analysis that fall on entrapment
// proteins (N_E) against those that fall on the original ones (N_T) then
// give two estimates of the false-discovery proportion (FDP) of the
// reported original targets, with r the entrapment-to-original size ratio:
//
//   lower bound  N_E / (N_T + N_E)
//   combined     (1 + 1/r) N_E / (N_T + N_E)
//
// The lower bound counts only the entrapment hits; the combined estimate
// adds the false original-target hits expected alongside them (N_E / r).
//
//   auto truth = read_entrapment_truth(example / "truth.tsv", example / "truth_proteins.tsv");
//   EntrapmentCheck check = check_entrapment(example / "output" / "precursors.csv", truth);
//   fmt::print("{}\n", format_entrapment_check(check));
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/random.h"

namespace karvost::testing {

// `ratio` shuffles of `sequence`: the residues of each tryptic stretch (up
// to and including a K or R, or to the end) are shuffled with the stretch's
// last residue and the protein's first residue kept in place; a P that
// lands right after a K or R (where it would block that cleavage) is
// swapped away when the stretch allows. So the shuffle keeps the length,
// the composition and the mass of every tryptic peptide. A stretch that
// comes out as one of `avoid` (or as itself) is shuffled again, a few
// times at most.
// ValueError for a ratio below 1.
std::vector<std::string> shuffled_entrapment(const std::string& sequence, int ratio, foundation::Rng& rng,
                                             const std::set<std::string>& avoid = {});

// The tryptic stretches of a sequence (each up to and including a K or R).
std::vector<std::string> tryptic_stretches(const std::string& sequence);

// The residues of a modified sequence: "M(UniMod:35)PEPC(UniMod:4)K" gives
// "MPEPCK" (bracketed and parenthesised modifications and "_" dropped).
std::string stripped_sequence(const std::string& modified_sequence);

struct PrecursorTruth {
  bool in_windows = false;
  bool planted = false;
  bool entrapment = false;
};

// What an analysis of a planted run is measured against: the truth of
// every target precursor (by modified sequence and charge) and the
// accessions of the original and the entrapment proteins.
struct EntrapmentTruth {
  std::map<std::pair<std::string, int>, PrecursorTruth> precursors;
  std::set<std::string> original_proteins;
  std::set<std::string> entrapment_proteins;
  std::size_t n_planted = 0;
  // Entrapment over original target precursors inside the windows, and
  // entrapment over original proteins.
  double precursor_ratio = 0.0;
  double protein_ratio = 0.0;
};

// Reads the truth tables karvost_make_example writes: truth.tsv (columns
// modified_sequence, precursor_charge, in_windows, planted, entrapment) and
// truth_proteins.tsv (accession, entrapment). OSError for a missing file,
// ValueError for a missing column or a truth without entrapment.
EntrapmentTruth read_entrapment_truth(const std::filesystem::path& truth_tsv,
                                      const std::filesystem::path& proteins_tsv);

struct FdpEstimate {
  std::size_t n_original = 0;    // N_T
  std::size_t n_entrapment = 0;  // N_E
  double ratio = 0.0;            // r
  double lower_bound() const;
  double combined() const;
};

struct EntrapmentCheck {
  FdpEstimate precursors;
  FdpEstimate protein_groups;
  std::size_t n_reported = 0;  // target precursors reported
  std::size_t n_unknown = 0;   // reported targets the truth does not list
  std::size_t n_planted = 0;
  std::size_t n_planted_found = 0;
  double recall() const;
};

// Measures a precursor report (precursors.csv: modified_sequence,
// precursor_charge, is_decoy, protein_group) against the truth: the
// distinct target precursors and their protein groups (";"-separated
// accessions; a group is entrapment when all its proteins are). OSError for
// a missing report, ValueError for a missing column.
EntrapmentCheck check_entrapment(const std::filesystem::path& precursors_csv, const EntrapmentTruth& truth);

// One line per level: counts, both estimates in per cent, the recall.
std::string format_entrapment_check(const EntrapmentCheck& check);

}  // namespace karvost::testing
