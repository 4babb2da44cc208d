/*
 * Makes decoy rows in two ways. The mutation path moves the target's fragment m/z by the mass
 * change of two residues and drops rows it cannot shift; the reverse path builds a new sequence,
 * keeps the rows that have one and predicts their fragments afresh. In both, the parsed codes hold
 * residue i at index i, counted from 1, with the ends at 0 and n + 1, and modification sites use
 * the same numbering. Both finish by renaming the target's index column.
 */
#include "spectral_library/decoys.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "foundation/constants.h"
#include "foundation/fragment_id.h"
#include "foundation/sequence.h"
#include "spectral_library/library_prediction.h"

namespace karvost::spectral_library {

using foundation::ListData;
using foundation::Table;

namespace {

// Residue code -> code of its substitute (0 for residues without one).
constexpr std::array<std::int32_t, foundation::N_RESIDUE_CODES> make_mutation_codes() {
  std::array<std::int32_t, foundation::N_RESIDUE_CODES> out{};
  for (const auto& [from, to] : MUTATION_TABLE) out[foundation::residue_code(from)] = foundation::residue_code(to);
  return out;
}
constexpr auto MUTATION_CODES = make_mutation_codes();

double mutation_shift(std::int32_t code) {
  // The bounds are tested before the table is read, and a zero entry means no substitute. G to L,
  // for example, gives about 113.08 - 57.02 = +56.06.
  const bool known = code > 0 && code < static_cast<std::int32_t>(MUTATION_CODES.size()) && MUTATION_CODES[code] != 0;
  if (!known) {
    const char letter = code >= 1 && code <= 26 ? static_cast<char>('A' + code - 1) : '?';
    throw KeyError(fmt::format("No mutation for the residue '{}'", letter));
  }
  return foundation::AA_MASSES[MUTATION_CODES[code]] - foundation::AA_MASSES[code];
}

// The target's precursor_index, renamed to the target-index column and
// moved to the end; without it the rows are returned as they are.
Table move_target_index(Table rows) {
  if (!rows.has_column("precursor_index")) return rows;
  auto index = rows.column_ptr("precursor_index");
  rows.drop_column("precursor_index");
  rows.add_column(std::string(TARGET_INDEX_COLUMN), index);
  return rows;
}

}  // namespace

std::optional<std::string> ReverseDecoyGenerator::generate(std::string_view modified_sequence) const {
  const auto parsed = foundation::parse_modified_sequence(modified_sequence);
  // The size is tested before 2 is subtracted, as the unsigned result would wrap.
  if (parsed.codes.size() < 2) return std::nullopt;
  const int n = static_cast<int>(parsed.codes.size()) - 2;
  if (n < 4) return std::nullopt;
  std::string plain(static_cast<std::size_t>(n), ' ');
  for (int i = 0; i < n; ++i) plain[static_cast<std::size_t>(i)] = static_cast<char>('A' + parsed.codes[static_cast<std::size_t>(i) + 1] - 1);

  if (parsed.mod_sites.empty()) {
    std::string reversed = plain;
    // With the last residue fixed PEPTIDEK becomes EDITPEPK, otherwise KEDITPEP; AGGAK with the
    // last residue fixed gives itself and so no value.
    if (fix_c_term_)
      std::reverse(reversed.begin(), reversed.end() - 1);
    else
      std::reverse(reversed.begin(), reversed.end());
    if (reversed == plain) return std::nullopt;
    return reversed;
  }

  // Modifications in order of position (text order kept among equals).
  std::vector<std::pair<std::int32_t, std::int32_t>> mods;
  for (std::size_t i = 0; i < parsed.mod_sites.size(); ++i) mods.emplace_back(parsed.mod_sites[i], parsed.mod_ids[i]);
  std::stable_sort(mods.begin(), mods.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t lo = 0, hi = mods.size();  // the modifications not yet in a block

  // Right block: the last residue stays, with its tag and the C-terminal one.
  int right_residues = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> right_mods;
  // back() is valid because the list is not empty here. A tag at n + 1 fixes the last residue even
  // without fix_c_term_.
  if (fix_c_term_ || mods.back().first == n + 1) {
    right_residues = 1;
    // Two entries go to the block when the last but one is already at n, as when the last residue
    // and the C-terminus both carry a tag; otherwise at most one does.
    if (mods.size() >= 2 && mods[mods.size() - 2].first == n) {
      right_mods.assign(mods.end() - 2, mods.end());
      hi -= 2;
    } else if (mods.back().first == n || mods.back().first == n + 1) {
      right_mods.assign(mods.end() - 1, mods.end());
      hi -= 1;
    }
  }
  // Left block: with an N-terminal tag the first residue stays, with its own
  // tag.
  int left_residues = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> left_mods;
  // The right block may have used up the list, hence the test of lo < hi before reading.
  if (lo < hi && mods[lo].first == 0) {
    left_residues = 1;
    const std::size_t take = (hi - lo >= 2 && mods[lo + 1].first == 1) ? 2 : 1;
    left_mods.assign(mods.begin() + static_cast<std::ptrdiff_t>(lo), mods.begin() + static_cast<std::ptrdiff_t>(lo + take));
    lo += take;
  }

  // The residues between the blocks reversed; a tag at position s moves to
  // m + 2 * left + 1 - s.
  const int m = n - left_residues - right_residues;
  std::string middle = plain.substr(static_cast<std::size_t>(left_residues), static_cast<std::size_t>(m));
  std::reverse(middle.begin(), middle.end());
  const std::string reversed = plain.substr(0, static_cast<std::size_t>(left_residues)) + middle +
                               plain.substr(static_cast<std::size_t>(n - right_residues));
  std::vector<std::int32_t> sites, ids;
  for (const auto& [s, id] : left_mods) sites.push_back(s), ids.push_back(id);
  // Mirroring turns the order round, so walking back from hi keeps the sites ascending between the
  // left and right blocks.
  for (std::size_t i = hi; i > lo; --i) {
    // For PEPTIDEK with K fixed m is 7, so site 2 goes to 7 + 1 - 2 = 6, where that E now stands;
    // with the first P fixed too m is 6 and site 2 goes to 6 + 2 + 1 - 2 = 7.
    sites.push_back(m + 2 * left_residues + 1 - mods[i - 1].first);
    ids.push_back(mods[i - 1].second);
  }
  for (const auto& [s, id] : right_mods) sites.push_back(s), ids.push_back(id);

  std::string out = foundation::get_modified_sequence(reversed, sites, ids);
  // A sequence that reverses onto itself has no decoy (it would be its own
  // target); compared in the written form of the input.
  std::vector<std::int32_t> in_sites, in_ids;
  for (const auto& [s, id] : mods) in_sites.push_back(s), in_ids.push_back(id);
  if (out == foundation::get_modified_sequence(plain, in_sites, in_ids)) return std::nullopt;
  return out;
}

std::optional<std::vector<double>> get_mutated_fragment_mzs(std::string_view modified_sequence,
                                                            std::span<const std::int32_t> fragment_ids,
                                                            std::span<const double> fragment_mzs) {
  if (modified_sequence.size() <= 4) return std::nullopt;
  if (fragment_ids.size() != fragment_mzs.size())
    throw ValueError(fmt::format("fragment_ids and fragment_mzs differ in length: {} != {}", fragment_ids.size(),
                                 fragment_mzs.size()));
  const auto parsed = foundation::parse_modified_sequence(modified_sequence);
  const std::size_t n = parsed.codes.size() >= 2 ? parsed.codes.size() - 2 : 0;
  // At least 2 residues make codes[2] and codes[n - 1] real residues; with n = 8 they are the
  // second and the seventh.
  if (n < 2) return std::nullopt;
  // Shifts are differences between residues, so a modification on a replaced residue keeps its
  // mass in the result.
  const double left_shift = mutation_shift(parsed.codes[2]);
  const double right_shift = mutation_shift(parsed.codes[n - 1]);
  std::vector<double> out(fragment_mzs.begin(), fragment_mzs.end());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto f = foundation::parse_fragment_id(static_cast<std::uint32_t>(fragment_ids[i]));
    // A zero charge cannot be divided by, so the entry keeps the target's m/z. A left shift of
    // +56.06 at charge 2 moves a b ion by +28.03.
    if (f.charge == 0) continue;
    if (f.type == 0)
      out[i] += left_shift / f.charge;
    else if (f.type == 1)
      out[i] += right_shift / f.charge;
  }
  return out;
}

Table get_mutation_decoy_df(const Table& precursors) {
  const auto sequences = precursors.values<std::string>("modified_sequence");
  const auto& ids = precursors.list<std::int32_t>("fragment_ids");
  const auto& mzs = precursors.list<double>("fragment_mzs");
  // A skipped row gets no entry in `mutated`, so its length equals the number of kept rows and
  // lines up with the filtered table. A residue without a substitute throws and ends the whole
  // call.
  std::vector<std::uint8_t> keep(precursors.num_rows(), 0);
  ListData<double> mutated;
  for (std::size_t i = 0; i < precursors.num_rows(); ++i) {
    auto shifted = get_mutated_fragment_mzs(sequences[i], ids.row(i), mzs.row(i));
    if (!shifted) continue;
    keep[i] = 1;
    mutated.push_back(std::span<const double>(*shifted));
  }
  Table out = precursors.filter(keep);
  out.add_column("fragment_mzs", std::move(mutated));
  return move_target_index(std::move(out));
}

Table get_reversed_decoy_df(const Table& precursors, const spectro::FragmentPredictor& predictor,
                            const ReverseDecoyOptions& options, std::size_t* skipped) {
  const ReverseDecoyGenerator generator(options.fix_c_term);
  // The map's keys are views of these texts, so `sequences` must stay alive and unchanged while
  // the map is in use.
  const auto sequences = precursors.values<std::string>("modified_sequence");
  // Once per distinct sequence.
  std::unordered_map<std::string_view, std::optional<std::string>> reversals;
  std::vector<std::int64_t> rows;
  std::vector<std::string> reversed;
  for (std::size_t i = 0; i < sequences.size(); ++i) {
    auto it = reversals.find(sequences[i]);
    if (it == reversals.end()) it = reversals.emplace(sequences[i], generator.generate(sequences[i])).first;
    if (!it->second) continue;
    // `rows` and `reversed` grow together, so entry k of the new text belongs to row k of the
    // taken table.
    rows.push_back(static_cast<std::int64_t>(i));
    reversed.push_back(*it->second);
  }
  if (skipped) *skipped += sequences.size() - rows.size();
  Table out = precursors.take(rows);
  out.add_column("modified_sequence", std::move(reversed));
  const auto charges32 = out.values<std::int32_t>("precursor_charge");
  const std::vector<std::int64_t> charges(charges32.begin(), charges32.end());
  // Reads the sequences back from `out`, so the reversed text must already be in place; n_aas
  // still holds because reversal keeps the length.
  auto fragments = predict_fragment_lists(predictor, out.values<std::string>("modified_sequence"), charges,
                                          out.values<std::int32_t>("n_aas"), options.batch_size, options.nce,
                                          options.fragment_mz_range);
  out.add_column("fragment_ids", std::move(fragments.ids));
  out.add_column("fragment_mzs", std::move(fragments.mzs));
  out.add_column("fragment_ints", std::move(fragments.ints));
  return move_target_index(std::move(out));
}

}  // namespace karvost::spectral_library
