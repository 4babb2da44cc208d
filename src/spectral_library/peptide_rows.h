#pragma once
// The rows of the base library's tables, computed from tables of source
// rows: proteins from FASTA records, peptides from digested proteins, and
// the ungrouped isoform rows of modified peptides (grouped and numbered by
// the swap into the library file, see store.h).
//
// Inside one call the proteins (or peptides) are spread over the threads of
// the current oneTBB arena, each thread filling its own slice, and the
// slices are joined in input order, so the result does not depend on the
// thread count.
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "foundation/table.h"
#include "spectral_library/digest.h"
#include "spectral_library/fasta.h"
#include "spectral_library/modifications.h"

namespace karvost::spectral_library {

using foundation::Table;

// The protein rows (PROTEIN_TABLE_COLUMNS of store.h) of FASTA records, in
// ascending accession order (stable for equal accessions).
Table protein_rows(std::vector<FastaRecord> records);

// The peptide rows (PEPTIDE_TABLE_COLUMNS) of proteins with the columns
// protein_accession and sequence.
Table digest_protein_rows(const Digester& digester, const Table& proteins);

// The peptides that the modified_peptide table leaves out because they hold
// a character other than the 20 residues (B, J, O, U, X, Z, "*", ...), over
// all chunks of one build, so that one message can tell them all.
struct LeftOutPeptides {
  // Peptide rows (a peptide of two proteins counts twice).
  std::size_t peptides = 0;
  // Accessions of the proteins they come from, in order of first appearance.
  std::vector<std::string> proteins;
  std::unordered_set<std::string> seen_proteins;

  void add(const std::string& accession);
};

// The ungrouped isoform rows (MODIFIED_PEPTIDE_TABLE_COLUMNS) of peptide rows
// with their peptide_index; peptides holding characters other than the 20
// residues are left out and added to `left_out`.
Table modify_peptide_rows(const Modifier& modifier, const Table& peptides, LeftOutPeptides& left_out);

}  // namespace karvost::spectral_library
