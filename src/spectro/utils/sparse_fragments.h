#pragma once
// Fragment m/z grids and the conversion of predicted intensity grids into
// sparse, m/z-sorted fragment lists. No tensor library here.
//
// A dense fragment grid has four axes: fragment type (b 0, y 1), loss (an
// index into the predictor's loss types, a leading part of LOSS_TYPES),
// fragment charge - 1 and fragment number - 1. Its m/z form holds -1.0 in
// cells whose neutral loss is impossible for the sequence; its intensity
// form comes from a network, behind a batch axis.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/array.h"

namespace karvost::spectro {

// One precursor's predicted fragments: fragment ids (type << 14 | number << 8
// | charge << 4 | loss), theoretical m/z and relative intensities in
// [min_int, 1], b and y ions only, in ascending m/z.
struct SparseFragments {
  std::vector<std::uint32_t> fragment_ids;
  std::vector<double> mzs;
  std::vector<float> intensities;

  std::size_t size() const noexcept { return fragment_ids.size(); }
  bool empty() const noexcept { return fragment_ids.empty(); }
};

// A row-major grid of shape (types, losses, charges, positions).
template <typename T>
struct DenseFragmentArray {
  std::int64_t n_types = 0, n_losses = 0, n_charges = 0, n_positions = 0;
  std::vector<T> values;

  DenseFragmentArray() = default;
  DenseFragmentArray(std::int64_t t, std::int64_t l, std::int64_t c, std::int64_t p, T fill = T{})
      : n_types(t), n_losses(l), n_charges(c), n_positions(p), values(static_cast<std::size_t>(t * l * c * p), fill) {}

  std::size_t index(std::int64_t t, std::int64_t l, std::int64_t c, std::int64_t k) const noexcept {
    return static_cast<std::size_t>(((t * n_losses + l) * n_charges + c) * n_positions + k);
  }
  T& at(std::int64_t t, std::int64_t l, std::int64_t c, std::int64_t k) noexcept { return values[index(t, l, c, k)]; }
  const T& at(std::int64_t t, std::int64_t l, std::int64_t c, std::int64_t k) const noexcept {
    return values[index(t, l, c, k)];
  }
  std::vector<std::int64_t> shape() const { return {n_types, n_losses, n_charges, n_positions}; }
};

// Residue letter -> residue code (A = 1 ... Z = 26); -1 for anything else.
std::int32_t aa_to_index(char letter);

// The neutral b and y mass ladders of a parsed sequence (codes with the
// terminal 27 at both ends, modification sites and UniMod ids), n - 1
// values each for n residues: b_k is the N-terminal modification plus the
// first k residues, y_k the C-terminal modification plus the last k
// residues plus water. An id outside the modification tables is an
// IndexError.
struct IonMasses {
  std::vector<double> b;
  std::vector<double> y;
};
IonMasses get_ion_masses(std::span<const std::int32_t> codes, std::span<const std::int32_t> mod_sites,
                         std::span<const std::int32_t> mod_ids);

// The fragment-id grid of shape (n_frag_types, losses, max_charge,
// max_fragment_number): cell (t, l, c, k) = t << 14 | (k + 1) << 8 |
// (c + 1) << 4 | loss_types[l].
DenseFragmentArray<std::uint32_t> get_fragment_ids(std::int64_t n_frag_types, std::span<const std::int32_t> loss_types,
                                                   std::int64_t max_charge, std::int64_t max_fragment_number);

// The cells of an m/z grid whose m/z is above 0, sorted by ascending m/z,
// with their ids and (when given) intensities of a grid of the same shape.
// `loss_types` are the loss codes of the loss axis (0, 1, 2, ... when
// absent). Shape disagreements are ValueErrors.
struct SparseSelection {
  std::vector<std::uint32_t> fragment_ids;
  std::vector<double> mzs;
  std::optional<std::vector<float>> intensities;
};
SparseSelection get_sparse_fragment_ids_and_mzs(const DenseFragmentArray<double>& fragment_mzs,
                                                const DenseFragmentArray<float>* fragment_ints = nullptr,
                                                std::optional<std::span<const std::int32_t>> loss_types = std::nullopt);

// m/z of named fragments of one sequence (developer utilities):
// (ladder mass - loss mass) / charge + proton mass per fragment id. A number
// outside 1..n-1, a type other than b or y, a loss code above 4 or a loss
// that `is_loss_valid` refuses is a ValueError naming it.
std::vector<double> compute_fragment_mzs_from_ids(std::string_view modified_sequence,
                                                  std::span<const std::uint32_t> fragment_ids);
// The same for fragment texts such as "b5^2/H2O" or "y7".
std::vector<double> compute_fragment_mzs(std::string_view modified_sequence, std::span<const std::string> fragments);
// Whether fragment `frag_type``frag_number` of the sequence can carry
// `loss`: "noloss" always; "NH3" always on a, b, c; "H2O" always on x, y, z;
// otherwise only with a loss residue, or a carbamidomethylated site (UniMod
// 4), among residues 1..k (a, b, c) or n..n+1-k (x, y, z). Another type
// letter is a ValueError.
bool is_loss_valid(std::string_view modified_sequence, std::string_view frag_type, std::int64_t frag_number,
                   std::string_view loss);

// Theoretical m/z of every b and y cell of a sequence, for the loss types
// and fragment charges 1..max_charge; impossible losses hold -1.0.
class FragmentMzGenerator {
 public:
  // UniMod id whose sites also allow an NH3 loss.
  static constexpr std::int32_t CARBAMIDOMETHYLATION_MOD_TYPE = 4;

  // Each loss must be one of LOSS_TYPES (ValueError otherwise); max_charge
  // must be at least 1.
  explicit FragmentMzGenerator(std::vector<std::string> loss_types = {"noloss", "H2O", "NH3"}, int max_charge = 2);

  const std::vector<std::string>& loss_types() const noexcept { return loss_types_; }
  int max_charge() const noexcept { return max_charge_; }
  // Loss codes (positions in LOSS_TYPES) of the loss axis.
  const std::vector<std::int32_t>& loss_codes() const noexcept { return loss_codes_; }

  // One m/z grid per sequence, shape 2 x losses x max_charge x (n - 1).
  std::vector<DenseFragmentArray<double>> generate_mzs(std::span<const std::string> modified_sequences) const;
  DenseFragmentArray<double> generate_mzs(std::string_view modified_sequence) const;

  // "FragmentMzGenerator(loss_types=['noloss', 'H2O', 'NH3'], max_charge=2)"
  std::string to_string() const;

 private:
  std::vector<std::string> loss_types_;
  std::vector<std::int32_t> loss_codes_;
  int max_charge_;
};

// Turns scaled intensity grids (N x 2 x losses x charges x positions, at
// least n - 1 positions per precursor) into one SparseFragments per
// precursor: the possible fragments of the precursor's own n - 1 fragment
// numbers whose intensity reaches `min_int`, sorted by m/z.
class SparseFragmentConverter {
 public:
  SparseFragmentConverter(std::vector<std::string> loss_types, int max_charge, bool reversed_y_ion_order = false,
                          float min_int = 0.01f);

  const FragmentMzGenerator& mz_generator() const noexcept { return mz_generator_; }
  bool reversed_y_ion_order() const noexcept { return reversed_y_ion_order_; }
  float min_int() const noexcept { return min_int_; }

  // With `reversed_y_ion_order`, the y plane of each precursor runs from its
  // highest fragment number down (the order of the complementary b ions)
  // and is reversed over that precursor's own n - 1 positions, so shorter
  // precursors of a padded batch are reversed correctly too.
  std::vector<SparseFragments> generate_sparse_fragments(std::span<const std::string> modified_sequences,
                                                         const NDArray<float>& batch_frag_ints) const;

 private:
  FragmentMzGenerator mz_generator_;
  bool reversed_y_ion_order_;
  float min_int_;
};

}  // namespace karvost::spectro
