// The rows of the protein, peptide and modified_peptide tables: FASTA
// records sorted by accession, the peptides of digested proteins and the
// modified forms of peptides, each computed from a table of source rows.
#include "spectral_library/peptide_rows.h"

#include <algorithm>
#include <numeric>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>


namespace karvost::spectral_library {

using foundation::ColumnData;

namespace {

// Splits [0, n) into about as many slices as the arena has threads (a few
// per thread, so uneven proteins balance out); slice s is
// [bounds[s], bounds[s + 1]).
std::vector<std::size_t> slice_bounds(std::size_t n) {
  // The thread count is that of the arena the caller runs in, not of the machine, so limiting the
  // arena also limits the slicing.
  const std::size_t threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  // The lower bound of 1 gives empty input a single empty slice, so callers can rely on
  // bounds.size() - 1 being at least 1. The upper bound keeps the slices from outnumbering the
  // rows: 8 threads give 32 slices for 100 rows but only 3 for 3 rows.
  const std::size_t slices = std::clamp<std::size_t>(threads == 1 ? 1 : threads * 4, 1, std::max<std::size_t>(n, 1));
  std::vector<std::size_t> bounds(slices + 1);
  // Multiplying before dividing spreads the remainder over the slices and makes the last bound
  // exactly n: 10 rows in 4 slices give 0, 2, 5, 7, 10.
  for (std::size_t s = 0; s <= slices; ++s) bounds[s] = n * s / slices;
  return bounds;
}

// Offsets of each slice's rows in the joined output.
std::vector<std::size_t> prefix_sizes(const std::vector<std::size_t>& sizes) {
  // The extra leading zero is the first slice's start, and the last entry is the total row count:
  // sizes 3, 0, 2 give 0, 3, 3, 5.
  std::vector<std::size_t> starts(sizes.size() + 1, 0);
  std::partial_sum(sizes.begin(), sizes.end(), starts.begin() + 1);
  return starts;
}

template <typename T>
void move_into(std::vector<T>& from, std::vector<T>& to, std::size_t at) {
  // Assigns over existing elements and does not grow `to`, which must already hold at +
  // from.size() elements. Calls for different slices therefore write disjoint ranges and may run
  // at the same time. `from` keeps its length, though its strings are left in a moved-from state.
  std::move(from.begin(), from.end(), to.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

Table protein_rows(std::vector<FastaRecord> records) {
  std::vector<std::size_t> order(records.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts row numbers and leaves the records in place until they are moved out below. Accessions
  // P2, P1, P1 give the order 1, 2, 0; duplicates are kept as separate rows.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return records[a].accession < records[b].accession; });
  std::vector<std::string> accession, name, sequence, gene, annotation, fasta_name;
  for (auto* v : {&accession, &name, &sequence, &gene, &annotation, &fasta_name}) v->reserve(records.size());
  for (std::size_t i : order) {
    // Each index occurs once in `order`, so no record is moved from twice.
    auto& r = records[i];
    accession.push_back(std::move(r.accession));
    name.push_back(std::move(r.protein_name));
    sequence.push_back(std::move(r.sequence));
    gene.push_back(std::move(r.gene_name));
    annotation.push_back(std::move(r.description));
    fasta_name.push_back(std::move(r.file_name));
  }
  Table proteins;
  proteins.add_column("protein_accession", std::move(accession));
  proteins.add_column("protein_name", std::move(name));
  proteins.add_column("sequence", std::move(sequence));
  proteins.add_column("gene_org", std::move(gene));
  proteins.add_column("annotation", std::move(annotation));
  proteins.add_column("fasta_name", std::move(fasta_name));
  return proteins;
}

// Works in two parallel passes with a serial step between them: each slice is digested into its
// own part, the part sizes give every slice its place in the output, and the parts are then moved
// there.
Table digest_protein_rows(const Digester& digester, const Table& proteins) {
  const auto accessions = proteins.values<std::string>("protein_accession");
  const auto sequences = proteins.values<std::string>("sequence");
  const auto bounds = slice_bounds(proteins.num_rows());
  const std::size_t slices = bounds.size() - 1;
  std::vector<PeptideColumns> parts(slices);
  tbb::parallel_for(std::size_t{0}, slices, [&](std::size_t s) {
    // The slice's first row goes along as an offset because the join below uses protein_row to
    // index the accessions of the whole table, not those of the slice.
    digester.digest_proteins(sequences.subspan(bounds[s], bounds[s + 1] - bounds[s]), parts[s],
                             static_cast<std::int64_t>(bounds[s]));
  });
  std::vector<std::size_t> sizes(slices);
  for (std::size_t s = 0; s < slices; ++s) sizes[s] = parts[s].size();
  const auto starts = prefix_sizes(sizes);
  const std::size_t n = starts.back();

  // The columns get their full length before the second pass, so the threads only assign to
  // elements and no vector is reallocated under them.
  std::vector<std::string> sequence(n), digest_type(n), accession(n);
  std::vector<std::int32_t> position(n), missed(n);
  // Flags take a byte each. A std::vector<bool> packs neighbouring flags into shared storage, so
  // threads writing on either side of a slice border would race.
  std::vector<std::uint8_t> n_term(n), c_term(n);
  std::vector<double> mass(n);
  tbb::parallel_for(std::size_t{0}, slices, [&](std::size_t s) {
    auto& p = parts[s];
    const std::size_t at = starts[s];
    move_into(p.sequence, sequence, at);
    move_into(p.monoisotopic_mass, mass, at);
    move_into(p.position, position, at);
    move_into(p.protein_n_term, n_term, at);
    move_into(p.protein_c_term, c_term, at);
    // These columns need a conversion or a lookup, so they are filled row by row. One protein's
    // accession is copied to each of its peptides.
    for (std::size_t i = 0; i < p.size(); ++i) {
      digest_type[at + i] = std::string(digest_type_name(p.digest_type[i]));
      accession[at + i] = accessions[static_cast<std::size_t>(p.protein_row[i])];
      missed[at + i] = p.n_missed_cleavages[i];
    }
    // Releases the slice's buffers once they are joined, instead of holding every part until the
    // function returns.
    p = PeptideColumns{};
  });
  Table out;
  out.add_column("sequence", std::move(sequence));
  out.add_column("digest_type", std::move(digest_type));
  out.add_column("protein_accession", std::move(accession));
  out.add_column("position", std::move(position));
  out.add_column("protein_n_term", ColumnData(std::move(n_term)));
  out.add_column("protein_c_term", ColumnData(std::move(c_term)));
  out.add_column("monoisotopic_mass", std::move(mass));
  out.add_column("n_missed_cleavages", std::move(missed));
  return out;
}

void LeftOutPeptides::add(const std::string& accession) {
  ++peptides;
  // insert reports true only for an accession not seen before, so the vector keeps
  // first-appearance order while the set answers the lookup. Adding A, B, A leaves peptides at 3
  // and proteins as A, B.
  if (seen_proteins.insert(accession).second) proteins.push_back(accession);
}

// Follows the same digest, measure and join pattern as digest_protein_rows. `left_out` is added to
// and not cleared, so one record can collect over several calls; it is touched only between the
// parallel passes and needs no lock.
Table modify_peptide_rows(const Modifier& modifier, const Table& peptides, LeftOutPeptides& left_out) {
  const std::size_t rows = peptides.num_rows();
  const auto sequences = peptides.values<std::string>("sequence");
  const auto positions = peptides.values<std::int32_t>("position");
  const auto n_term_flags = peptides.values<std::uint8_t>("protein_n_term");
  const auto c_term = peptides.values<std::uint8_t>("protein_c_term");
  const auto peptide_index = peptides.values<std::int64_t>("peptide_index");
  const auto digest_types = peptides.values<std::string>("digest_type");
  const auto accessions = peptides.values<std::string>("protein_accession");
  const auto missed = peptides.values<std::int32_t>("n_missed_cleavages");

  // A peptide left behind by the loss of the first methionine (position 1)
  // counts as protein N-terminal.
  std::vector<std::uint8_t> n_term(rows);
  for (std::size_t i = 0; i < rows; ++i) n_term[i] = (n_term_flags[i] != 0 || positions[i] == 1) ? 1 : 0;

  const auto bounds = slice_bounds(rows);
  const std::size_t slices = bounds.size() - 1;
  std::vector<IsoformColumns> parts(slices);
  // Each slice reports its skipped rows into its own element, which keeps the threads away from
  // the shared `left_out`.
  std::vector<IsoformSkips> skips(slices);
  tbb::parallel_for(std::size_t{0}, slices, [&](std::size_t s) {
    const std::size_t lo = bounds[s], len = bounds[s + 1] - bounds[s];
    // With `lo` as offset, both the skipped rows and peptide_row count from the start of the whole
    // table, as the lookups below expect.
    skips[s] = modifier.enumerate_isoforms(sequences.subspan(lo, len), std::span(n_term).subspan(lo, len),
                                           c_term.subspan(lo, len), parts[s], static_cast<std::int64_t>(lo));
  });
  std::vector<std::size_t> sizes(slices);
  for (std::size_t s = 0; s < slices; ++s) {
    // Runs serially over the slices in input order, so the order of the reported proteins does not
    // hang on which thread finished first.
    for (const auto row : skips[s].rows) left_out.add(accessions[static_cast<std::size_t>(row)]);
    sizes[s] = parts[s].size();
  }

  const auto starts = prefix_sizes(sizes);
  const std::size_t n = starts.back();
  std::vector<std::string> modified_sequence(n), digest_type(n), accession(n);
  std::vector<double> mass(n);
  std::vector<std::int32_t> n_aas(n), n_mods(n), n_missed(n);
  std::vector<std::int64_t> index(n);
  tbb::parallel_for(std::size_t{0}, slices, [&](std::size_t s) {
    auto& p = parts[s];
    const std::size_t at = starts[s];
    move_into(p.modified_sequence, modified_sequence, at);
    move_into(p.monoisotopic_mass, mass, at);
    move_into(p.n_aas, n_aas, at);
    move_into(p.n_mods, n_mods, at);
    // A peptide can yield several isoforms or none, so the output row number differs from the
    // peptide's row. Each isoform copies the values of its source peptide through `row`.
    for (std::size_t i = 0; i < p.size(); ++i) {
      const auto row = static_cast<std::size_t>(p.peptide_row[i]);
      index[at + i] = peptide_index[row];
      digest_type[at + i] = digest_types[row];
      accession[at + i] = accessions[row];
      n_missed[at + i] = missed[row];
    }
    p = IsoformColumns{};
  });
  Table out;
  out.add_column("modified_sequence", std::move(modified_sequence));
  out.add_column("monoisotopic_mass", std::move(mass));
  out.add_column("n_aas", std::move(n_aas));
  out.add_column("n_mods", std::move(n_mods));
  out.add_column("peptide_index", std::move(index));
  out.add_column("digest_type", std::move(digest_type));
  out.add_column("protein_accession", std::move(accession));
  out.add_column("n_missed_cleavages", std::move(n_missed));
  return out;
}


}  // namespace karvost::spectral_library
