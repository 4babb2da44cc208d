#pragma once
// Made-up proteins for the FASTA files of planted runs: residues drawn with
// frequencies close to those of the human proteome, so that their tryptic
// peptides have the lengths, masses and charges of real ones.
//
//   auto proteins = make_proteins(36, seed);                  // EXMP0001 ...
//   write_fasta(folder / "example.fasta", proteins);
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors.h"
#include "foundation/random.h"

namespace karvost::testing {

// One residue drawn with the human proteome's residue frequencies.
char draw_residue(foundation::Rng& rng);

// Residues drawn one by one until the sequence is `length` long.
void append_residues(std::string& sequence, std::size_t length, foundation::Rng& rng);

struct MadeUpProtein {
  std::string accession;
  std::string header;  // the FASTA header line, with its ">"
  std::string sequence;
};

// The header of made-up protein `number` ("EXMP0007"-like accession of
// `prefix` and the number in `digits` digits), described alike for every
// protein so that nothing in the FASTA tells one kind of protein from
// another; `isoform_of` names the protein an isoform repeats.
std::string made_up_header(std::string_view prefix, int digits, std::size_t number, std::string_view isoform_of = {});

// n_proteins made-up proteins of 200 to 650 residues, starting with M,
// numbered from first_number ("EXMP0001" with the defaults). The last
// tenth (at least one) are isoforms: they repeat the first three fifths of
// an earlier protein, so that some peptides are shared between two
// proteins.
std::vector<MadeUpProtein> make_proteins(int n_proteins, std::uint64_t seed, std::string_view prefix = "EXMP",
                                         int digits = 4, std::size_t first_number = 1);

// Writes the proteins (anything with `header` and `sequence`) as a FASTA
// file, 60 residues a line. OSError when the file cannot be written.
template <typename Proteins>
void write_fasta(const std::filesystem::path& path, const Proteins& proteins) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& p : proteins) {
    out << p.header << '\n';
    for (std::size_t i = 0; i < p.sequence.size(); i += 60) out << p.sequence.substr(i, 60) << '\n';
  }
  if (!out.flush()) throw OSError("cannot write " + path.string());
}

}  // namespace karvost::testing
