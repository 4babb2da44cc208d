/*
 * Computes b and y fragment m/z values of modified sequences and turns dense predicted intensities
 * into sparse lists per precursor. get_ion_masses gives the ladders from which two routes start:
 * one computes single fragments from packed ids, the other fills a grid over type, loss, charge
 * and position. SparseFragmentConverter crops the intensities to that grid and keeps the entries
 * with positive m/z and enough intensity. The id, m/z and intensity grids must share one axis
 * order and shape, because one flat index reads them together. A fragment whose loss is impossible
 * carries m/z -1 in the grid.
 */
#include "spectro/utils/sparse_fragments.h"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "foundation/fragment_id.h"
#include "foundation/sequence.h"

namespace karvost::spectro {

namespace fd = karvost::foundation;

namespace {

// Residues that allow a loss, by loss name.
std::string_view loss_allowed_residues(std::string_view loss) {
  if (loss == "H2O") return "DEST";
  if (loss == "NH3") return "KNRQ";
  if (loss == "CO2") return "DE";
  return "";  // "CO" and anything else: no loss residue
}

double loss_mass(std::string_view loss) {
  for (std::size_t i = 0; i < fd::LOSS_TYPES.size(); ++i)
    if (fd::LOSS_TYPES[i] == loss) return fd::LOSS_MASSES[i];
  throw ValueError(fmt::format("Unknown loss type: {}", loss));
}

double unimod_mass(std::int32_t id) {
  if (id < 0 || static_cast<std::size_t>(id) >= fd::UNIMOD_MASSES.size())
    throw IndexError(fmt::format("UniMod id {} is outside the modification table (0-{})", id,
                                 static_cast<std::int64_t>(fd::UNIMOD_MASSES.size()) - 1));
  return fd::UNIMOD_MASSES[static_cast<std::size_t>(id)];
}

}  // namespace

// Follows the residue codes of the parse, where letters are 1 to 26: K gives 11. Other characters
// give -1, which get_ion_masses rejects as a code.
std::int32_t aa_to_index(char letter) { return (letter >= 'A' && letter <= 'Z') ? letter - 'A' + 1 : -1; }

// The codes hold both termini, so n residues come as n + 2 codes and give n - 1 entries per
// ladder. The sums carry no proton; callers divide by the charge and add MASS_PROTON.
IonMasses get_ion_masses(std::span<const std::int32_t> codes, std::span<const std::int32_t> mod_sites,
                         std::span<const std::int32_t> mod_ids) {
  if (mod_sites.size() != mod_ids.size()) throw ValueError("mod_sites and mod_ids must have the same length");
  const std::size_t len = codes.size();
  IonMasses out;
  // Guards the unsigned arithmetic below: with two codes n is 0 and n - 1 would wrap to a huge
  // size. Three codes pass and give empty ladders.
  if (len < 3) return out;  // fewer than two residues: no fragments
  std::vector<double> masses(len);
  for (std::size_t i = 0; i < len; ++i) {
    const std::int32_t c = codes[i];
    if (c < 0 || static_cast<std::size_t>(c) >= fd::AA_MASSES.size())
      throw IndexError(fmt::format("Residue code {} is outside 0-27", c));
    masses[i] = fd::AA_MASSES[static_cast<std::size_t>(c)];
  }
  for (std::size_t j = 0; j < mod_sites.size(); ++j) {
    const std::int32_t site = mod_sites[j];
    if (site < 0 || static_cast<std::size_t>(site) >= len)
      throw IndexError(fmt::format("Modification site {} is outside the sequence", site));
    // Added, not assigned, so several modifications on one site sum up. A modification on site 0
    // or len - 1 enters through the starting value of b or y and so shifts that whole ladder.
    masses[static_cast<std::size_t>(site)] += unimod_mass(mod_ids[j]);
  }
  const std::size_t n = len - 2;  // residues
  out.b.resize(n - 1);
  out.y.resize(n - 1);
  // Cumulative sums from either end; position 0 and n + 1 are the termini.
  double b = masses[0], y = masses[len - 1];
  // With 7 residues k runs from 1 to 6. At k = 1, b holds masses[0] + masses[1] and y holds
  // masses[8] + masses[7]; water is added on output only, so it does not pile up in y.
  for (std::size_t k = 1; k <= n - 1; ++k) {
    b += masses[k];
    y += masses[len - 1 - k];
    out.b[k - 1] = b;
    out.y[k - 1] = y + fd::MASS_H2O;
  }
  return out;
}

DenseFragmentArray<std::uint32_t> get_fragment_ids(std::int64_t n_frag_types, std::span<const std::int32_t> loss_types,
                                                   std::int64_t max_charge, std::int64_t max_fragment_number) {
  const auto n_losses = static_cast<std::int64_t>(loss_types.size());
  DenseFragmentArray<std::uint32_t> ids(n_frag_types, n_losses, max_charge, std::max<std::int64_t>(0, max_fragment_number));
  // Charge and number are stored one-based, and the loss code takes the unshifted low bits.
  // Indices t = 1, c = 1, k = 4 describe y5 at charge 2.
  for (std::int64_t t = 0; t < n_frag_types; ++t)
    for (std::int64_t l = 0; l < n_losses; ++l)
      for (std::int64_t c = 0; c < max_charge; ++c)
        for (std::int64_t k = 0; k < ids.n_positions; ++k)
          ids.at(t, l, c, k) = static_cast<std::uint32_t>(t) << fd::FRAGMENT_TYPE_SHIFT |
                               static_cast<std::uint32_t>(loss_types[static_cast<std::size_t>(l)]) |
                               static_cast<std::uint32_t>(c + 1) << fd::FRAGMENT_CHARGE_SHIFT |
                               static_cast<std::uint32_t>(k + 1) << fd::FRAGMENT_NUMBER_SHIFT;
  return ids;
}

SparseSelection get_sparse_fragment_ids_and_mzs(const DenseFragmentArray<double>& fragment_mzs,
                                                const DenseFragmentArray<float>* fragment_ints,
                                                std::optional<std::span<const std::int32_t>> loss_types) {
  const auto& m = fragment_mzs;
  if (fragment_ints) {
    if (fragment_ints->n_types != m.n_types)
      throw ValueError(fmt::format("Fragment intensities shape mismatch. Expected {}, got {}.", m.n_types,
                                   fragment_ints->n_types));
    if (fragment_ints->shape() != m.shape())
      throw ValueError(fmt::format("Fragment intensities shape mismatch. Expected [{}], got [{}].",
                                   fmt::join(m.shape(), ", "), fmt::join(fragment_ints->shape(), ", ")));
  }
  std::vector<std::int32_t> default_losses;
  std::span<const std::int32_t> losses;
  if (loss_types) {
    losses = *loss_types;
  } else {
    // Without given codes the loss planes are numbered 0, 1, 2 and so on, which fits only a grid
    // that lists its losses in LOSS_TYPES order from the first entry.
    default_losses.resize(static_cast<std::size_t>(m.n_losses));
    std::iota(default_losses.begin(), default_losses.end(), 0);
    losses = default_losses;
  }
  if (static_cast<std::int64_t>(losses.size()) != m.n_losses)
    throw ValueError(fmt::format("Loss types shape mismatch. Expected {}, got {}.", m.n_losses, losses.size()));

  const auto ids = get_fragment_ids(m.n_types, losses, m.n_charges, m.n_positions);
  std::vector<std::size_t> selected;
  // Entries at -1, the mark of an impossible loss, fall out here. Intensity plays no part, so a
  // zero intensity with a positive m/z is still selected.
  for (std::size_t i = 0; i < m.values.size(); ++i)
    if (m.values[i] > 0.0) selected.push_back(i);
  // Indices are sorted instead of values so that ids, m/z and intensities stay aligned. Entries of
  // equal m/z keep their grid order.
  std::stable_sort(selected.begin(), selected.end(),
                   [&](std::size_t a, std::size_t b) { return m.values[a] < m.values[b]; });

  SparseSelection out;
  out.fragment_ids.reserve(selected.size());
  out.mzs.reserve(selected.size());
  // emplace makes the optional hold a vector even if nothing was selected, so an empty optional
  // means that no intensities were given.
  if (fragment_ints) out.intensities.emplace().reserve(selected.size());
  for (std::size_t i : selected) {
    out.fragment_ids.push_back(ids.values[i]);
    out.mzs.push_back(m.values[i]);
    if (fragment_ints) out.intensities->push_back(fragment_ints->values[i]);
  }
  return out;
}

namespace {

bool loss_valid(const fd::ParsedSequence& parsed, std::string_view frag_type, std::int64_t k, std::string_view loss) {
  const bool n_side = frag_type == "a" || frag_type == "b" || frag_type == "c";
  const bool c_side = frag_type == "x" || frag_type == "y" || frag_type == "z";
  if (!n_side && !c_side)
    throw ValueError(fmt::format("Invalid fragment type: {}. Expected a, b, c, x, y, or z.", frag_type));
  // These three answers need no look at the residues. They match generate_mzs, which leaves noloss
  // unshifted and grants NH3 to b ions and H2O to y ions without a site.
  if (loss == "noloss") return true;
  if (loss == "NH3" && n_side) return true;
  if (loss == "H2O" && c_side) return true;
  const auto n = static_cast<std::int64_t>(parsed.codes.size()) - 2;
  // Residue positions covered by the fragment.
  const std::int64_t first = n_side ? 1 : n + 1 - k;
  // With n = 7 and k = 3 an N-side fragment covers positions 1 to 3 and a C-side fragment 5 to 7.
  const std::int64_t last = n_side ? k : n;
  const std::string_view residues = loss_allowed_residues(loss);
  // The clamp keeps p inside the residues, because is_loss_valid passes the fragment number on
  // unchecked; a k beyond n reads the whole sequence.
  for (std::int64_t p = std::max<std::int64_t>(first, 1); p <= std::min(last, n); ++p)
    for (char r : residues)
      if (aa_to_index(r) == parsed.codes[static_cast<std::size_t>(p)]) return true;
  for (std::size_t j = 0; j < parsed.mod_sites.size(); ++j)
    if (parsed.mod_ids[j] == FragmentMzGenerator::CARBAMIDOMETHYLATION_MOD_TYPE && parsed.mod_sites[j] >= first &&
        parsed.mod_sites[j] <= last)
      return true;
  return false;
}

}  // namespace

bool is_loss_valid(std::string_view modified_sequence, std::string_view frag_type, std::int64_t frag_number,
                   std::string_view loss) {
  return loss_valid(fd::parse_modified_sequence(modified_sequence), frag_type, frag_number, loss);
}

std::vector<double> compute_fragment_mzs_from_ids(std::string_view modified_sequence,
                                                  std::span<const std::uint32_t> fragment_ids) {
  std::vector<double> out;
  // Returns before parsing, so with an empty id list a malformed sequence raises nothing.
  if (fragment_ids.empty()) return out;
  const fd::ParsedSequence parsed = fd::parse_modified_sequence(modified_sequence);
  const IonMasses ladders = get_ion_masses(parsed.codes, parsed.mod_sites, parsed.mod_ids);
  const auto max_number = static_cast<std::int64_t>(ladders.b.size());
  out.reserve(fragment_ids.size());
  for (const std::uint32_t fid : fragment_ids) {
    const auto [type, number, charge, loss] = fd::parse_fragment_id(fid);
    // Must come before the ladder lookup, which indexes with number - 1 unchecked. For 7 residues
    // the valid numbers are 1 to 6.
    if (number < 1 || number > max_number)
      throw ValueError(fmt::format("Invalid fragment number: {}. Expected 1-{}.", number, max_number));
    // Only b (0) and y (1) have ladders; a higher type would otherwise read the y ladder.
    if (type > 1) throw ValueError(fmt::format("Invalid fragment type: {}. Expected 0 or 1.", type));
    const std::string_view loss_name = fd::encoded_loss_type_to_string(loss);
    if (!loss_valid(parsed, fd::encoded_fragment_type_to_string(type), number, loss_name))
      throw ValueError(fmt::format("Invalid loss in {}: {}({}). Expected 0-4.", modified_sequence,
                                   fd::decode_fragment_id(fid), fid));
    if (charge == 0) throw ValueError(fmt::format("Invalid fragment charge 0 in {}", fd::decode_fragment_id(fid)));
    const double ladder = (type == 0 ? ladders.b : ladders.y)[number - 1];
    // An ion of mass M with z protons has m/z (M + z * proton) / z, which is M / z + proton. A
    // ladder mass of 500 with a loss of 18 at charge 2 gives 241 plus one proton mass.
    out.push_back((ladder - fd::LOSS_MASSES[loss]) / static_cast<double>(charge) + fd::MASS_PROTON);
  }
  return out;
}

std::vector<double> compute_fragment_mzs(std::string_view modified_sequence, std::span<const std::string> fragments) {
  std::vector<std::uint32_t> ids;
  ids.reserve(fragments.size());
  for (const auto& f : fragments) ids.push_back(fd::encode_fragment(f));
  return compute_fragment_mzs_from_ids(modified_sequence, ids);
}

FragmentMzGenerator::FragmentMzGenerator(std::vector<std::string> loss_types, int max_charge)
    : loss_types_(std::move(loss_types)), max_charge_(max_charge) {
  if (max_charge_ < 1) throw ValueError(fmt::format("max_charge must be at least 1, got {}", max_charge_));
  // The index into LOSS_TYPES becomes the code stored in fragment ids, so loss_codes_[l] belongs
  // to loss plane l of the grid. The loop reads the member because the parameter has been moved
  // from.
  for (const auto& loss : loss_types_) {
    auto it = std::find(fd::LOSS_TYPES.begin(), fd::LOSS_TYPES.end(), loss);
    if (it == fd::LOSS_TYPES.end())
      throw ValueError(fmt::format("Invalid loss type: {}. Expected one of ['{}'].", loss,
                                   fmt::join(fd::LOSS_TYPES, "', '")));
    loss_codes_.push_back(static_cast<std::int32_t>(it - fd::LOSS_TYPES.begin()));
  }
}

std::vector<DenseFragmentArray<double>> FragmentMzGenerator::generate_mzs(
    std::span<const std::string> modified_sequences) const {
  std::vector<DenseFragmentArray<double>> out;
  out.reserve(modified_sequences.size());
  for (const auto& s : modified_sequences) out.push_back(generate_mzs(s));
  return out;
}

// Works in two passes: first each loss plane gets the plain m/z, then the planes other than noloss
// are shifted down or set to -1. A sequence with fewer than two residues gives a grid with zero
// positions.
DenseFragmentArray<double> FragmentMzGenerator::generate_mzs(std::string_view modified_sequence) const {
  const fd::ParsedSequence parsed = fd::parse_modified_sequence(modified_sequence);
  const IonMasses ladders = get_ion_masses(parsed.codes, parsed.mod_sites, parsed.mod_ids);
  const auto n_pos = static_cast<std::int64_t>(ladders.b.size());
  const auto n_losses = static_cast<std::int64_t>(loss_types_.size());
  DenseFragmentArray<double> grid(2, n_losses, max_charge_, n_pos);
  for (std::int64_t l = 0; l < n_losses; ++l)
    for (int c = 0; c < max_charge_; ++c) {
      const double z = c + 1;
      for (std::int64_t k = 0; k < n_pos; ++k) {
        grid.at(0, l, c, k) = ladders.b[static_cast<std::size_t>(k)] / z + fd::MASS_PROTON;
        grid.at(1, l, c, k) = ladders.y[static_cast<std::size_t>(k)] / z + fd::MASS_PROTON;
      }
    }
  if (n_pos == 0) return grid;

  const std::size_t len = parsed.codes.size();  // n + 2 positions, termini included
  for (std::int64_t l = 0; l < n_losses; ++l) {
    const std::string& loss = loss_types_[static_cast<std::size_t>(l)];
    if (loss == "noloss") continue;
    const double mass = loss_mass(loss);
    // Loss sites per position.
    std::vector<char> site(len, 0);
    const std::string_view residues = loss_allowed_residues(loss);
    for (std::size_t i = 0; i < len; ++i) {
      const std::int32_t code = parsed.codes[i];
      for (char r : residues)
        if (aa_to_index(r) == code) site[i] = 1;
    }
    // A carbamidomethylated residue counts as an NH3 site beside the listed residues. This decides
    // y ions only, since b ions are granted NH3 anyway.
    if (loss == "NH3")
      for (std::size_t j = 0; j < parsed.mod_sites.size(); ++j)
        if (parsed.mod_ids[j] == CARBAMIDOMETHYLATION_MOD_TYPE) site[static_cast<std::size_t>(parsed.mod_sites[j])] = 1;
    // Whether fragment k holds a site: b_k covers positions 0..k, y_k
    // positions n + 1 - k..n + 1.
    std::vector<double> b_shift(static_cast<std::size_t>(n_pos)), y_shift(static_cast<std::size_t>(n_pos));
    // Running flags: once a fragment holds a site, the longer ones of that side do too, so a step
    // looks at one new position per side. For PEPTIDE with H2O, E at position 2 makes b1
    // impossible and b2 to b6 possible.
    bool b_any = site[0] != 0, y_any = site[len - 1] != 0;
    for (std::int64_t k = 1; k <= n_pos; ++k) {
      b_any = b_any || site[static_cast<std::size_t>(k)];
      y_any = y_any || site[len - 1 - static_cast<std::size_t>(k)];
      b_shift[static_cast<std::size_t>(k - 1)] = (loss == "NH3" || b_any) ? mass : 0.0;
      y_shift[static_cast<std::size_t>(k - 1)] = (loss == "H2O" || y_any) ? mass : 0.0;
    }
    for (int c = 0; c < max_charge_; ++c) {
      const double z = c + 1;
      for (std::int64_t k = 0; k < n_pos; ++k) {
        const double bs = b_shift[static_cast<std::size_t>(k)], ys = y_shift[static_cast<std::size_t>(k)];
        double& bc = grid.at(0, l, c, k);
        double& yc = grid.at(1, l, c, k);
        // The exact comparison works because a shift is either the table mass or the literal 0.0.
        // The loss is divided by the charge like the ladder: a loss of 18 moves a charge 2 ion by
        // 9.
        bc = bs == 0.0 ? -1.0 : bc - bs / z;
        yc = ys == 0.0 ? -1.0 : yc - ys / z;
      }
    }
  }
  return grid;
}

std::string FragmentMzGenerator::to_string() const {
  return fmt::format("FragmentMzGenerator(loss_types=['{}'], max_charge={})", fmt::join(loss_types_, "', '"),
                     max_charge_);
}

SparseFragmentConverter::SparseFragmentConverter(std::vector<std::string> loss_types, int max_charge,
                                                 bool reversed_y_ion_order, float min_int)
    : mz_generator_(std::move(loss_types), max_charge), reversed_y_ion_order_(reversed_y_ion_order), min_int_(min_int) {}

std::vector<SparseFragments> SparseFragmentConverter::generate_sparse_fragments(
    std::span<const std::string> modified_sequences, const NDArray<float>& batch_frag_ints) const {
  if (batch_frag_ints.ndim() != 5)
    throw ValueError(fmt::format("Fragment intensities must have 5 axes (batch, type, loss, charge, position), got {}",
                                 batch_frag_ints.ndim()));
  if (static_cast<std::int64_t>(modified_sequences.size()) != batch_frag_ints.dim(0))
    throw ValueError("Length of modified_sequences must match first dimension of frag_ints");
  const std::int64_t T = batch_frag_ints.dim(1), L = batch_frag_ints.dim(2), C = batch_frag_ints.dim(3),
                     P = batch_frag_ints.dim(4);
  if (reversed_y_ion_order_ && T != 2)
    throw ValueError("Reversing y ion order requires exactly 2 fragment types (b and y).");

  const auto mz_grids = mz_generator_.generate_mzs(modified_sequences);
  std::vector<SparseFragments> out;
  out.reserve(modified_sequences.size());
  const float* all = batch_frag_ints.data();
  for (std::size_t i = 0; i < modified_sequences.size(); ++i) {
    const auto& mzs = mz_grids[i];
    const std::int64_t n_pos = mzs.n_positions;
    // P may exceed n_pos because the batch shares one position axis while a grid has only the
    // positions of its own peptide.
    if (T != mzs.n_types || L != mzs.n_losses || C != mzs.n_charges || P < n_pos)
      throw ValueError(fmt::format(
          "Fragment intensities of {} have shape [{}, {}, {}, {}] where [{}, {}, {}, at least {}] is needed",
          modified_sequences[i], T, L, C, P, mzs.n_types, mzs.n_losses, mzs.n_charges, n_pos));
    // Crop to the precursor's own fragment numbers, reversing its y plane
    // over those positions only.
    DenseFragmentArray<float> ints(T, L, C, n_pos);
    const float* grid = all + static_cast<std::size_t>(i) * static_cast<std::size_t>(T * L * C * P);
    for (std::int64_t t = 0; t < T; ++t)
      for (std::int64_t l = 0; l < L; ++l)
        for (std::int64_t c = 0; c < C; ++c) {
          // Row-major offset: with L = 2 and C = 2, indices t = 1, l = 0, c = 1 give row 5, which
          // starts at 5 * P.
          const float* row = grid + ((t * L + l) * C + c) * P;
          const bool reverse = reversed_y_ion_order_ && t == 1;
          // With n_pos = 4 and P = 10, a reversed k = 0 reads row[3], not row[9], which lies past
          // this peptide's fragments.
          for (std::int64_t k = 0; k < n_pos; ++k) ints.at(t, l, c, k) = row[reverse ? n_pos - 1 - k : k];
        }
    // The loss codes must be passed on: a generator set up without the first entry of LOSS_TYPES
    // would otherwise get ids numbered from 0 that name other losses.
    SparseSelection sel = get_sparse_fragment_ids_and_mzs(mzs, &ints, std::span<const std::int32_t>(mz_generator_.loss_codes()));
    SparseFragments sf;
    for (std::size_t j = 0; j < sel.fragment_ids.size(); ++j) {
      const float v = (*sel.intensities)[j];
      // An intensity equal to the limit is kept, and NaN fails the comparison and is dropped. The
      // ascending m/z order of the selection is preserved.
      if (v >= min_int_) {
        sf.fragment_ids.push_back(sel.fragment_ids[j]);
        sf.mzs.push_back(sel.mzs[j]);
        sf.intensities.push_back(v);
      }
    }
    // Pushed even when empty, so out[i] stays paired with sequence i.
    out.push_back(std::move(sf));
  }
  return out;
}

}  // namespace karvost::spectro
