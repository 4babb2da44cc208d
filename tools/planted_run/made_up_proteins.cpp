/*
 * Makes random proteins for FASTA files from one seed. make_proteins numbers them, draws a length
 * for each and grows the sequence through append_residues and draw_residue. One Rng feeds lengths,
 * isoform sources and residues in turn, so adding or moving a draw changes the proteins that
 * follow for the same seed.
 */
#include "planted_run/made_up_proteins.h"

#include <fmt/format.h>

namespace karvost::testing {

namespace {

// Residue frequencies (per cent) close to those of the human proteome.
struct Residue {
  char letter;
  double percent;
};
// The entries sum to 99.9, not 100, so draw_residue adds them up rather than assuming a total.
constexpr Residue kResidues[] = {
    {'A', 7.0}, {'R', 5.6}, {'N', 3.6}, {'D', 4.7}, {'C', 2.3}, {'Q', 4.7}, {'E', 7.1},
    {'G', 6.6}, {'H', 2.6}, {'I', 4.3}, {'L', 10.0}, {'K', 5.7}, {'M', 2.1}, {'F', 3.7},
    {'P', 6.3}, {'S', 8.3}, {'T', 5.4}, {'W', 1.2}, {'Y', 2.7}, {'V', 6.0},
};

}  // namespace

char draw_residue(foundation::Rng& rng) {
  double total = 0.0;
  for (const auto& r : kResidues) total += r.percent;
  double u = rng.uniform(0.0, total);
  // u shrinks by each entry passed: 10.0 is past A (7.0), leaving 3.0, which is below 5.6 and
  // gives R.
  for (const auto& r : kResidues) {
    if (u < r.percent) return r.letter;
    u -= r.percent;
  }
  return 'L';
}

void append_residues(std::string& sequence, std::size_t length, foundation::Rng& rng) {
  while (sequence.size() < length) sequence += draw_residue(rng);
}

std::string made_up_header(std::string_view prefix, int digits, std::size_t number, std::string_view isoform_of) {
  const std::string accession = fmt::format("{}{:0{}d}", prefix, number, digits);
  if (isoform_of.empty())
    return fmt::format(">sp|{}|{}_HUMAN Example protein {} OS=Homo sapiens OX=9606 GN=EXM{}", accession, accession,
                       number, number);
  return fmt::format(">sp|{}|{}_HUMAN Example protein {}, isoform of {} OS=Homo sapiens OX=9606 GN=EXM{}", accession,
                     accession, number, isoform_of, number);
}

std::vector<MadeUpProtein> make_proteins(int n_proteins, std::uint64_t seed, std::string_view prefix, int digits,
                                         std::size_t first_number) {
  foundation::Rng rng(seed);
  std::vector<MadeUpProtein> out;
  const int n_isoforms = std::max(1, n_proteins / 10);
  for (int i = 1; i <= n_proteins; ++i) {
    MadeUpProtein p;
    const std::size_t number = first_number + static_cast<std::size_t>(i - 1);
    p.accession = fmt::format("{}{:0{}d}", prefix, number, digits);
    const auto length = static_cast<std::size_t>(rng.uniform_int(200, 650));
    p.sequence = "M";
    const bool isoform = i > n_proteins - n_isoforms && i > 1;
    if (isoform) {
      // The bound equals i - n_isoforms, so no isoform is copied from another: with 36 proteins, i
      // = 34 draws from the first 31.
      const MadeUpProtein& source =
          out[static_cast<std::size_t>(rng.below(static_cast<std::uint64_t>(i - 1 - (n_isoforms - 1))))];
      const std::size_t shared = source.sequence.size() * 3 / 5;
      p.sequence = source.sequence.substr(0, shared);
      p.header = made_up_header(prefix, digits, number, source.accession);
    } else {
      p.header = made_up_header(prefix, digits, number);
    }
    // An isoform whose shared part already exceeds the drawn length gets nothing added, e.g. 390
    // residues from a 650-residue source against a drawn 200.
    append_residues(p.sequence, length, rng);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace karvost::testing
