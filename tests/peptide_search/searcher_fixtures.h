/*
 * Builds a reproducible peptide library in memory and writes it to a library file for searches.
 * Random peptides within an m/z range become targets, each gets a decoy with two residues changed,
 * and both receive computed fragment masses and random intensities. The rows are then sorted and
 * numbered, turned column by column into a candidate table and ingested by the library store. A
 * single random generator runs through the whole construction, so adding, removing or reordering a
 * draw changes the peptides and intensities that follow.
 */
#pragma once
// Fixtures of the searcher tests: a small library of made-up tryptic
// peptides with mutation-style decoys, written as a library file with a
// candidate table, and search settings for one thread with a fixed seed.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/constants.h"
#include "foundation/fragment_id.h"
#include "foundation/random.h"
#include "foundation/settings/settings_tree.h"
#include "foundation/table.h"
#include "spectral_library/store.h"
#include "planted_run/planted_run.h"

namespace karvost::peptide_search::fixtures {

using foundation::ListData;
using foundation::Table;
using testing::LibraryPrecursor;

// 'A' maps to index 1 and 'K' to 11; index 0 is not used. Only upper-case letters are valid, as
// there is no range check.
inline double residue_mass(char r) { return foundation::AA_MASSES[static_cast<std::size_t>(r - 'A' + 1)]; }

// A residue swapped for another, as a mutation decoy does.
inline char mutate(char residue) {
  // Covers the 20 standard residues and maps none to itself, so a mutated position always differs.
  // Another letter makes `at` throw `std::out_of_range`.
  static const std::map<char, char> table = {
      {'G', 'L'}, {'A', 'L'}, {'V', 'L'}, {'L', 'V'}, {'I', 'V'}, {'F', 'L'}, {'M', 'L'}, {'P', 'L'}, {'W', 'L'},
      {'S', 'T'}, {'C', 'S'}, {'T', 'S'}, {'Y', 'S'}, {'H', 'S'}, {'K', 'L'}, {'R', 'L'}, {'Q', 'N'}, {'E', 'D'},
      {'N', 'Q'}, {'D', 'E'}};
  return table.at(residue);
}

// Singly charged b2..b(n-1) and y2..y(n-1), sorted by m/z, with their ids
// and intensities (strongest 1).
inline void fill_fragments(LibraryPrecursor& p, foundation::Rng& rng) {
  const std::string& s = p.modified_sequence;
  const std::size_t n = s.size();
  struct Frag {
    double mz;
    std::uint32_t id;
    double intensity;
  };
  std::vector<Frag> frags;
  double prefix = 0.0;
  // The first residue adds its mass but yields no fragment, so numbering starts at b2. A sequence
  // of 7 gives b2 to b6, and with y2 to y6 ten fragments in all.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    prefix += residue_mass(s[i]);
    if (i >= 1) frags.push_back({prefix + foundation::MASS_PROTON, foundation::encode_fragment_id("b", i + 1, 1, "noloss"), 0});
  }
  // Summed from the C-terminal end. A y fragment keeps the water of the intact peptide, hence the
  // extra `MASS_H2O` compared with b.
  double suffix = 0.0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    suffix += residue_mass(s[n - 1 - i]);
    if (i >= 1)
      frags.push_back({suffix + foundation::MASS_H2O + foundation::MASS_PROTON,
                       foundation::encode_fragment_id("y", i + 1, 1, "noloss"), 0});
  }
  double top = 0.0;
  // Drawn before sorting, so the values follow the order b then y. With at least one fragment the
  // maximum is 0.05 or more, which keeps the division below away from zero.
  for (auto& f : frags) top = std::max(top, f.intensity = rng.uniform(0.05, 1.0));
  std::sort(frags.begin(), frags.end(), [](const Frag& a, const Frag& b) { return a.mz < b.mz; });
  // A decoy starts as a copy of its target and still holds the target's fragments, which would
  // otherwise remain in front of its own.
  p.fragment_mzs.clear();
  p.fragment_ids.clear();
  p.fragment_intensities.clear();
  for (const auto& f : frags) {
    p.fragment_mzs.push_back(f.mz);
    p.fragment_ids.push_back(f.id);
    p.fragment_intensities.push_back(f.intensity / top);
  }
}

// The m/z range must be one that peptides of 7 to 14 residues at charge 2 or 3 can reach, because
// generation continues until `n_targets` have been accepted.
struct LibrarySpec {
  std::size_t n_targets = 400;
  double min_mz = 410.0;
  double max_mz = 1030.0;
  double min_irt = -20.0;
  double max_irt = 120.0;
  std::uint64_t seed = 7;
};

// Targets and their decoys (same elution group, precursor m/z and iRT; the
// second and second-to-last residues mutated), numbered by m/z from 1.
inline std::vector<LibraryPrecursor> make_library_rows(const LibrarySpec& spec) {
  foundation::Rng rng(spec.seed);
  const std::string residues = "ADEFGHIKLNPQSTVWY";
  std::vector<LibraryPrecursor> rows;
  // `t` advances only for an accepted peptide, so rejected ones do not reduce the number of
  // targets.
  for (std::size_t t = 0; t < spec.n_targets;) {
    const auto length = static_cast<std::size_t>(rng.uniform_int(7, 14));
    std::string seq;
    for (std::size_t i = 0; i + 1 < length; ++i) seq += residues[rng.below(residues.size())];
    seq += rng.uniform() < 0.5 ? 'K' : 'R';
    const int charge = rng.uniform() < 0.7 ? 2 : 3;
    double mass = foundation::MASS_H2O;
    for (char c : seq) mass += residue_mass(c);
    // A mass of 1800 at charge 2 gives 900 plus one proton mass, about 901.007.
    const double mz = (mass + charge * foundation::MASS_PROTON) / charge;
    if (mz < spec.min_mz || mz > spec.max_mz) continue;
    ++t;
    LibraryPrecursor target;
    target.original_index = static_cast<std::int64_t>(t);
    target.modified_sequence = seq;
    target.charge = charge;
    target.precursor_mz = mz;
    target.irt = rng.uniform(spec.min_irt, spec.max_irt);
    // Isotope intensities follow a Poisson distribution with mean mass / 1800. For a mass of 1800
    // the first four terms are in the ratio 1 : 1 : 1/2 : 1/6, which scales to 0.375, 0.375,
    // 0.1875 and 0.0625.
    const double lambda = mass / 1800.0;
    double p = std::exp(-lambda), sum = 0.0;
    for (int k = 0; k < 4; ++k) {
      target.isotope_intensities.push_back(p);
      sum += p;
      p *= lambda / (k + 1);
    }
    for (auto& v : target.isotope_intensities) v /= sum;
    fill_fragments(target, rng);
    // Copied once the shared values are set and before the target is moved away. The precursor m/z
    // stays that of the target and is not recomputed for the mutated sequence.
    LibraryPrecursor decoy = target;
    decoy.decoy = true;
    decoy.modified_sequence[1] = mutate(seq[1]);
    // With at least 7 residues the two positions are distinct, and the final K or R stays in
    // place.
    decoy.modified_sequence[seq.size() - 2] = mutate(seq[seq.size() - 2]);
    fill_fragments(decoy, rng);
    rows.push_back(std::move(target));
    rows.push_back(std::move(decoy));
  }
  // Target and decoy share m/z and index, so they end up next to each other with the target first.
  std::stable_sort(rows.begin(), rows.end(), [](const LibraryPrecursor& a, const LibraryPrecursor& b) {
    if (a.precursor_mz != b.precursor_mz) return a.precursor_mz < b.precursor_mz;
    if (a.original_index != b.original_index) return a.original_index < b.original_index;
    return a.decoy < b.decoy;
  });
  // Numbered only after sorting, so the index rises with m/z.
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].candidate_index = static_cast<std::int64_t>(i) + 1;
  return rows;
}

// The rows as a candidate table of the imported schema.
inline Table candidate_table(const std::vector<LibraryPrecursor>& rows) {
  std::vector<std::int64_t> index, original;
  std::vector<std::string> seq;
  std::vector<std::int32_t> charge, n_aas, n_mods;
  std::vector<std::uint8_t> decoy;
  std::vector<double> irt, mz;
  ListData<double> iso, frag_mzs, frag_ints;
  ListData<std::int32_t> frag_ids;
  for (const auto& r : rows) {
    index.push_back(r.candidate_index);
    seq.push_back(r.modified_sequence);
    charge.push_back(r.charge);
    decoy.push_back(r.decoy ? 1 : 0);
    irt.push_back(r.irt);
    // The string length equals the residue count only because these sequences carry no
    // modification marks, which also makes `n_mods` 0.
    n_aas.push_back(static_cast<std::int32_t>(r.modified_sequence.size()));
    n_mods.push_back(0);
    mz.push_back(r.precursor_mz);
    iso.push_back(std::span<const double>(r.isotope_intensities));
    // The ids are converted to a vector of the column's element type first, because a span cannot
    // convert its elements.
    const std::vector<std::int32_t> ids(r.fragment_ids.begin(), r.fragment_ids.end());
    frag_ids.push_back(std::span<const std::int32_t>(ids));
    frag_mzs.push_back(std::span<const double>(r.fragment_mzs));
    frag_ints.push_back(std::span<const double>(r.fragment_intensities));
    original.push_back(r.original_index);
  }
  Table t;
  t.add_column("candidate_index", std::move(index));
  t.add_column("modified_sequence", std::move(seq));
  t.add_column("precursor_charge", std::move(charge));
  t.add_column("decoy", foundation::ColumnData(std::move(decoy)));
  t.add_column("irt", std::move(irt));
  t.add_column("n_aas", std::move(n_aas));
  t.add_column("n_mods", std::move(n_mods));
  t.add_column("precursor_mz", std::move(mz));
  t.add_column("isotope_ints", std::move(iso));
  t.add_column("fragment_ids", std::move(frag_ids));
  t.add_column("fragment_mzs", std::move(frag_mzs));
  t.add_column("fragment_ints", std::move(frag_ints));
  t.add_column("original_index", std::move(original));
  return t;
}

// Expects rows already sorted and numbered by `make_library_rows`; the candidate indices are taken
// over as they are.
inline void write_library(const std::filesystem::path& file, const std::vector<LibraryPrecursor>& rows) {
  spectral_library::LibraryStore store(file);
  store.ingest_candidate_df(candidate_table(rows), true);
}

// One thread, a fixed seed, no pretrained classifier needed.
inline foundation::DIAWorkflowSettings search_settings() {
  foundation::DIAWorkflowSettings s;
  s.general.n_threads = 1;
  s.general.random_seed = 42;
  return s;
}

}  // namespace karvost::peptide_search::fixtures
