#pragma once
// Fragment ids: one small integer per fragment ion,
//   type << 14 | number << 8 | charge << 4 | loss
// with the type code the position in FRAGMENT_TYPES (b 0, y 1, c 2, z 3,
// a 4, x 5) and the loss code the position in LOSS_TYPES (noloss 0, H2O 1,
// NH3 2, CO 3, CO2 4). Text form: "b7^2/H2O" (type, number, "^", charge,
// "/", loss). All codec functions are pure and safe on any thread.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace karvost::foundation {

using FragmentId = std::uint32_t;

inline constexpr int FRAGMENT_TYPE_SHIFT = 14;
inline constexpr int FRAGMENT_NUMBER_SHIFT = 8;
inline constexpr int FRAGMENT_CHARGE_SHIFT = 4;
inline constexpr std::uint32_t FRAGMENT_TYPE_MASK = 7;
inline constexpr std::uint32_t FRAGMENT_NUMBER_MASK = 63;
inline constexpr std::uint32_t FRAGMENT_CHARGE_MASK = 15;
inline constexpr std::uint32_t FRAGMENT_LOSS_MASK = 15;

// The four fields of one id. Destructures as (type, number, charge, loss).
struct FragmentFields {
  std::uint32_t type;
  std::uint32_t number;
  std::uint32_t charge;
  std::uint32_t loss;
};

// The four fields of many ids, element-wise.
struct FragmentFieldArrays {
  std::vector<std::uint32_t> type;
  std::vector<std::uint32_t> number;
  std::vector<std::uint32_t> charge;
  std::vector<std::uint32_t> loss;
};

// Unpacks an id; no check.
constexpr FragmentFields parse_fragment_id(std::uint32_t id) noexcept {
  return {(id >> FRAGMENT_TYPE_SHIFT) & FRAGMENT_TYPE_MASK, (id >> FRAGMENT_NUMBER_SHIFT) & FRAGMENT_NUMBER_MASK,
          (id >> FRAGMENT_CHARGE_SHIFT) & FRAGMENT_CHARGE_MASK, id & FRAGMENT_LOSS_MASK};
}
// Unpacks whole arrays (signed ids are taken as their unsigned bits).
FragmentFieldArrays parse_fragment_id(std::span<const std::uint32_t> ids);
FragmentFieldArrays parse_fragment_id(std::span<const std::int32_t> ids);
// Unpacks into caller-provided arrays of the same length as `ids`
// (ValueError otherwise); allocates nothing.
void parse_fragment_id(std::span<const std::uint32_t> ids, std::span<std::uint32_t> type,
                       std::span<std::uint32_t> number, std::span<std::uint32_t> charge,
                       std::span<std::uint32_t> loss);

// Letter of a type code; ValueError "Invalid fragment type: {code}.
// Expected 0-5." outside 0-5.
std::string_view encoded_fragment_type_to_string(std::int64_t encoded_fragment_type);
// Name of a loss code; ValueError "Invalid loss type: {code}. Expected
// 0-4." outside 0-4.
std::string_view encoded_loss_type_to_string(std::int64_t encoded_loss_type);

// Text form of an id, e.g. "b7^2/H2O". The type code is checked first,
// then the loss code.
std::string decode_fragment_id(std::uint32_t id);

// Type code of a letter; ValueError "Invalid fragment type: {letter}.
// Expected one of ['b', 'y', 'c', 'z', 'a', 'x']." otherwise.
std::uint32_t encode_fragment_type(std::string_view fragment_type);
// Loss code of a name (exact text); ValueError "Invalid loss type: {loss}.
// Expected one of ['noloss', 'H2O', 'NH3', 'CO', 'CO2']." otherwise.
std::uint32_t encode_loss_type(std::string_view loss);

// Packs the four fields. The letter and the loss are checked as above; a
// number outside 0-63 or a charge outside 0-15 would spill into the
// neighbouring field and is a ValueError.
std::uint32_t encode_fragment_id(std::string_view fragment_type, std::int64_t fragment_number,
                                 std::int64_t charge, std::string_view loss = "noloss");

// Id of a fragment text: "b7^2/H2O", or the short forms "y7" (charge 1,
// noloss) and "b3^2" (noloss). A number or charge that is not a decimal
// integer is a ValueError, as is the empty text.
std::uint32_t encode_fragment(std::string_view fragment);

// The four parts of a full fragment text ("^" and "/" both required, once
// each) without encoding; ValueError otherwise.
struct FragmentText {
  std::string type;
  std::int64_t number;
  std::int64_t charge;
  std::string loss;
};
FragmentText parse_fragment_text(std::string_view fragment);

// ---------------------------------------------------------------------------

// The fragments of one precursor: five parallel arrays and its residue count.
class FragmentContainer {
 public:
  std::vector<float> theoretical_mzs;
  std::vector<float> mzs;
  std::vector<float> intensities;
  std::uint8_t precursor_n_aas = 0;
  std::vector<std::int32_t> fragment_ids;
  std::vector<std::uint8_t> cardinalities;

  FragmentContainer() = default;
  // ValueError when the five arrays differ in length.
  FragmentContainer(std::vector<float> theoretical_mzs, std::vector<float> mzs, std::vector<float> intensities,
                    std::uint8_t precursor_n_aas, std::vector<std::int32_t> fragment_ids,
                    std::vector<std::uint8_t> cardinalities);

  // Number of fragments.
  std::size_t size() const noexcept { return mzs.size(); }
  // "FragmentContainer(n_fragments=<n>)".
  std::string to_string() const;

  // Keeps the fragments whose cardinality is at most `max_cardinality`.
  void filter_by_cardinality(std::int64_t max_cardinality);
  // Keeps the k most intense fragments by descending intensity (equal
  // intensities in their former order); all of them when fewer than k.
  void filter_top_k(std::size_t k);
  // Keeps the masked fragments and, when any is kept, divides their
  // intensities by their sum. ValueError when the mask length differs.
  void apply_mask(std::span<const bool> mask);
  void apply_mask(const std::vector<bool>& mask);
  // A new container of fragments [start, end) (slice bounds: negative from
  // the end, clamped to the size), with the same residue count.
  FragmentContainer slice(std::int64_t start, std::int64_t end) const;

  // Per fragment, its position in the precursor: number - 1 for b ions,
  // precursor_n_aas - number - 1 for any other type (unsigned arithmetic).
  std::vector<std::uint32_t> get_positions() const;
  // Per fragment, B_ION for b ions and Y_ION for any other type.
  std::vector<std::uint32_t> get_fragment_types() const;

 private:
  void keep(const std::vector<std::size_t>& indices);
};

// Columns of a fragment table of one precursor, the input of
// create_container. `mz` and `cardinality` may be absent (has_* false).
struct FragmentColumns {
  std::vector<float> theoretical_mz;
  std::vector<float> intensity;
  std::vector<std::int64_t> precursor_n_aas;
  std::vector<std::int32_t> fragment_id;
  std::vector<float> mz;
  bool has_mz = false;
  std::vector<std::uint8_t> cardinality;
  bool has_cardinality = false;
};

// Builds a container from the columns of one precursor's fragments. A
// missing cardinality is logged as a WARNING and taken as 1; a missing mz is
// taken from theoretical_mz. The residue count is the one all rows share
// (ValueError when rows disagree or it does not fit 0-255; 0 for no rows).
FragmentContainer create_container(const FragmentColumns& table);

}  // namespace karvost::foundation
