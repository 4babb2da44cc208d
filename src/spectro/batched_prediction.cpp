/*
 * Runs fragment, iRT and CCS prediction over a list of sequences, leaving the network call itself
 * to a callback. The sequences are tokenized once as a whole. The encoded batch then goes to the
 * callback either in one call or, with group_by_length, one group of equal length at a time.
 * Groups carry the row numbers of the full batch, so per-row inputs are gathered by those numbers
 * and results are written back through them, which keeps the output in input order. Scaling sits
 * outside the callback: iRT values are scaled after it, charges for CCS before it.
 */
#include "spectro/batched_prediction.h"

#include <algorithm>

#include <fmt/format.h>

#include "foundation/errors.h"

namespace karvost::spectro {

// Counts codes by value instead of looking for an end marker, so terminal codes and zeros add
// nothing wherever they stand. A row 0, 5, 12, 3, 27 has three residues and gives 2.
std::vector<std::int64_t> own_fragment_positions(const NDArray<std::int64_t>& aa) {
  const auto n = aa.dim(0), w = aa.dim(1);
  std::vector<std::int64_t> out(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t* row = aa.data() + i * w;
    const auto residues = std::count_if(row, row + w, [](std::int64_t c) { return c >= 1 && c <= 26; });
    // A row without residues would give -1; the clamp makes it 0.
    out[static_cast<std::size_t>(i)] = std::max<std::int64_t>(0, residues - 1);
  }
  return out;
}

std::vector<SparseFragments> predict_fragments_batched(const Tokenizer& tokenizer,
                                                       const SparseFragmentConverter& converter, bool group_by_length,
                                                       std::span<const std::string> modified_sequences,
                                                       std::span<const std::int64_t> precursor_charges,
                                                       const CollisionEnergies& collision_energies,
                                                       const FragmentGridFn& predict_grid) {
  const auto n = modified_sequences.size();
  if (precursor_charges.size() != n)
    throw ValueError(fmt::format("Expected {} precursor charges, got {}", n, precursor_charges.size()));
  // Expansion comes before the empty return, so it also runs for a call without sequences.
  const auto energies = collision_energies.expand(n);
  if (n == 0) return {};
  const auto tokens = tokenizer.encode(modified_sequences);
  // Counted on the full batch, so both paths below hand the callback the same number for a given
  // row.
  const auto own = own_fragment_positions(tokens.aa_encodings);
  if (!group_by_length)
    return converter.generate_sparse_fragments(modified_sequences,
                                               predict_grid(tokens, precursor_charges, energies, own));

  // Sized up front because groups fill it by row number, not in sequence.
  std::vector<SparseFragments> out(n);
  for (const auto& group : group_sequences_by_length(tokens.aa_encodings)) {
    const auto m = group.rows.size();
    std::vector<std::string> seqs(m);
    std::vector<std::int64_t> charges(m), positions(m);
    std::vector<float> group_energies(m);
    for (std::size_t i = 0; i < m; ++i) {
      // Every per-row input must be gathered through the same r; otherwise a sequence would be
      // predicted with another row's charge or energy.
      const auto r = static_cast<std::size_t>(group.rows[i]);
      seqs[i] = modified_sequences[r];
      charges[i] = precursor_charges[r];
      group_energies[i] = energies[r];
      positions[i] = own[r];
    }
    auto grid = predict_grid(tokens.take(group.rows, group.length), charges, group_energies, positions);
    auto fragments = converter.generate_sparse_fragments(seqs, grid);
    // Entry i of the group belongs to input row group.rows[i]: with rows {1, 4}, the second result
    // lands in out[4].
    for (std::size_t i = 0; i < m; ++i) out[static_cast<std::size_t>(group.rows[i])] = std::move(fragments[i]);
  }
  return out;
}

std::vector<float> predict_irt_batched(const Tokenizer& tokenizer, bool group_by_length, float slope,
                                       float intercept, std::span<const std::string> modified_sequences,
                                       std::string_view source, const RawValuesFn& predict_raw) {
  const auto n = modified_sequences.size();
  if (n == 0) return {};
  const auto tokens = tokenizer.encode(modified_sequences);
  std::vector<float> raw;
  if (!group_by_length) {
    raw = predict_raw(tokens);
  } else {
    // Groups write by row number, so all n slots must exist before the first one runs.
    raw.assign(n, 0.0f);
    for (const auto& group : group_sequences_by_length(tokens.aa_encodings)) {
      const auto values = predict_raw(tokens.take(group.rows, group.length));
      // A short answer would leave rows unset, a long one write past them.
      if (values.size() != group.rows.size())
        throw RuntimeError(fmt::format("The iRT {} gave {} values for {} sequences", source, values.size(),
                                       group.rows.size()));
      for (std::size_t i = 0; i < group.rows.size(); ++i) raw[static_cast<std::size_t>(group.rows[i])] = values[i];
    }
  }
  // This is the length check for the single-call path; after the grouped path raw has n values by
  // construction.
  if (raw.size() != n)
    throw RuntimeError(fmt::format("The iRT {} gave {} values for {} sequences", source, raw.size(), n));
  // Applied once, after both paths have joined, so the callback must return unscaled values. With
  // slope 2 and intercept 10, a raw 0.5 becomes 11.
  for (auto& v : raw) v = v * slope + intercept;
  return raw;
}

std::vector<float> predict_ccs_batched(const Tokenizer& tokenizer, bool group_by_length, float charge_factor,
                                       std::span<const std::string> modified_sequences,
                                       std::span<const std::int64_t> precursor_charges,
                                       const CCSValuesFn& predict_encoded) {
  const auto n = modified_sequences.size();
  if (precursor_charges.size() != n)
    throw ValueError(fmt::format("Expected {} precursor charges, got {}", n, precursor_charges.size()));
  if (n == 0) return {};
  const auto tokens = tokenizer.encode(modified_sequences);
  std::vector<float> scaled(n);
  // Charges are scaled before the split, so both paths feed the network the same numbers: charge 3
  // with factor 0.1 enters as 0.3. The values that come back are returned unscaled.
  for (std::size_t i = 0; i < n; ++i) scaled[i] = static_cast<float>(precursor_charges[i]) * charge_factor;
  if (!group_by_length) return predict_encoded(tokens, scaled);

  std::vector<float> out(n, 0.0f);
  for (const auto& group : group_sequences_by_length(tokens.aa_encodings)) {
    std::vector<float> group_charges;
    group_charges.reserve(group.rows.size());
    // Pushed in group.rows order, to line up with the rows that take selects.
    for (auto r : group.rows) group_charges.push_back(scaled[static_cast<std::size_t>(r)]);
    const auto values = predict_encoded(tokens.take(group.rows, group.length), group_charges);
    for (std::size_t i = 0; i < group.rows.size(); ++i) out[static_cast<std::size_t>(group.rows[i])] = values[i];
  }
  return out;
}

}  // namespace karvost::spectro
