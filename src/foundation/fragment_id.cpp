/*
 * Packs fragment ions into integer ids, converts ids to and from text, and filters the parallel
 * arrays that describe one precursor's fragments. Text is split and its numbers parsed before
 * encode_fragment_id() checks the fields and joins their bits; decoding splits the bits unchecked
 * and then tests the type and loss codes against the name tables. The container's filters each
 * build a list of row indices and pass it to keep(), which rewrites all five arrays alike, so
 * index i means the same fragment in each. create_container() validates a table's columns before
 * handing them to the constructor.
 */
#include "foundation/fragment_id.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <numeric>

#include <fmt/format.h>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "foundation/logging.h"

namespace karvost::foundation {

namespace {

// Python-style list of quoted names: ['b', 'y', ...].
template <std::size_t N>
std::string quoted_list(const std::array<std::string_view, N>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < N; ++i) {
    if (i) out += ", ";
    out += '\'';
    out += names[i];
    out += '\'';
  }
  out += ']';
  return out;
}

// A decimal integer with an optional sign; ValueError otherwise.
std::int64_t parse_decimal(std::string_view part, std::string_view fragment) {
  std::int64_t value = 0;
  const char* first = part.data();
  const char* last = part.data() + part.size();
  // from_chars accepts a leading minus but not a plus, so the plus is stepped over by hand.
  if (first != last && *first == '+') ++first;
  const auto [ptr, ec] = std::from_chars(first, last, value);
  // The whole text must be used up, so "7x" fails, as does " 7", because from_chars skips no
  // blanks. The error code covers missing digits and values beyond 64 bits.
  if (part.empty() || ec != std::errc() || ptr != last)
    throw ValueError(fmt::format("Invalid integer '{}' in fragment '{}'", part, fragment));
  return value;
}

}  // namespace

void parse_fragment_id(std::span<const std::uint32_t> ids, std::span<std::uint32_t> type,
                       std::span<std::uint32_t> number, std::span<std::uint32_t> charge,
                       std::span<std::uint32_t> loss) {
  const std::size_t n = ids.size();
  // Checked before the loop, so a mismatch throws with the outputs still untouched.
  if (type.size() != n || number.size() != n || charge.size() != n || loss.size() != n)
    throw ValueError("parse_fragment_id: output arrays must have the length of the ids");
  for (std::size_t i = 0; i < n; ++i) {
    const FragmentFields f = parse_fragment_id(ids[i]);
    type[i] = f.type;
    number[i] = f.number;
    charge[i] = f.charge;
    loss[i] = f.loss;
  }
}

FragmentFieldArrays parse_fragment_id(std::span<const std::uint32_t> ids) {
  FragmentFieldArrays out;
  out.type.resize(ids.size());
  out.number.resize(ids.size());
  out.charge.resize(ids.size());
  out.loss.resize(ids.size());
  parse_fragment_id(ids, out.type, out.number, out.charge, out.loss);
  return out;
}

// The signed and unsigned forms of one integer type may alias each other, so the input is viewed
// in place and not copied.
FragmentFieldArrays parse_fragment_id(std::span<const std::int32_t> ids) {
  // Same bits, read as unsigned.
  return parse_fragment_id(
      std::span<const std::uint32_t>(reinterpret_cast<const std::uint32_t*>(ids.data()), ids.size()));
}

std::string_view encoded_fragment_type_to_string(std::int64_t code) {
  // The signed parameter lets a negative code be caught here, before the cast to size_t would turn
  // it into a huge index.
  if (code < 0 || code >= static_cast<std::int64_t>(FRAGMENT_TYPES.size()))
    throw ValueError(fmt::format("Invalid fragment type: {}. Expected 0-5.", code));
  return FRAGMENT_TYPES[static_cast<std::size_t>(code)];
}

std::string_view encoded_loss_type_to_string(std::int64_t code) {
  if (code < 0 || code >= static_cast<std::int64_t>(LOSS_TYPES.size()))
    throw ValueError(fmt::format("Invalid loss type: {}. Expected 0-4.", code));
  return LOSS_TYPES[static_cast<std::size_t>(code)];
}

// The bit fields are wider than the tables: type can hold 6 and 7, loss 5 to 15, and such ids
// throw. For example, 1825 is 7 * 256 + 2 * 16 + 1 with type 0, which gives "b7^2/H2O".
std::string decode_fragment_id(std::uint32_t id) {
  const FragmentFields f = parse_fragment_id(id);
  const std::string_view type = encoded_fragment_type_to_string(f.type);
  const std::string_view loss = encoded_loss_type_to_string(f.loss);
  std::string out;
  // Enough for the longest text, such as "b63^15/noloss" with 13 characters, so the appends do not
  // reallocate.
  out.reserve(16);
  out.append(type);
  out.append(fmt::format_int(f.number).c_str());
  out.push_back('^');
  out.append(fmt::format_int(f.charge).c_str());
  out.push_back('/');
  out.append(loss);
  return out;
}

// The code is the position in the table, so reordering FRAGMENT_TYPES would change the meaning of
// existing ids. The same holds for LOSS_TYPES below.
std::uint32_t encode_fragment_type(std::string_view fragment_type) {
  for (std::size_t i = 0; i < FRAGMENT_TYPES.size(); ++i)
    if (FRAGMENT_TYPES[i] == fragment_type) return static_cast<std::uint32_t>(i);
  throw ValueError(
      fmt::format("Invalid fragment type: {}. Expected one of {}.", fragment_type, quoted_list(FRAGMENT_TYPES)));
}

std::uint32_t encode_loss_type(std::string_view loss) {
  for (std::size_t i = 0; i < LOSS_TYPES.size(); ++i)
    if (LOSS_TYPES[i] == loss) return static_cast<std::uint32_t>(i);
  throw ValueError(fmt::format("Invalid loss type: {}. Expected one of {}.", loss, quoted_list(LOSS_TYPES)));
}

std::uint32_t encode_fragment_id(std::string_view fragment_type, std::int64_t fragment_number,
                                 std::int64_t charge, std::string_view loss) {
  // The order of the checks decides which error is reported when several fields are wrong: type,
  // loss, number, then charge.
  const std::uint32_t type = encode_fragment_type(fragment_type);
  const std::uint32_t loss_code = encode_loss_type(loss);
  // A number of 64 shifted by 8 is 16384, which is the lowest type bit, so a b ion would turn into
  // a y ion.
  if (fragment_number < 0 || fragment_number > static_cast<std::int64_t>(FRAGMENT_NUMBER_MASK))
    throw ValueError(fmt::format("Invalid fragment number: {}. Expected 0-63.", fragment_number));
  if (charge < 0 || charge > static_cast<std::int64_t>(FRAGMENT_CHARGE_MASK))
    throw ValueError(fmt::format("Invalid fragment charge: {}. Expected 0-15.", charge));
  // Shifts bind tighter than the bitwise or, so no parentheses are needed. "y7^2/H2O" packs as
  // 16384 + 1792 + 32 + 1 = 18209.
  return type << FRAGMENT_TYPE_SHIFT | static_cast<std::uint32_t>(fragment_number) << FRAGMENT_NUMBER_SHIFT |
         static_cast<std::uint32_t>(charge) << FRAGMENT_CHARGE_SHIFT | loss_code;
}

// The type is the first character alone. For "b7^2/H2O" the rest is "7^2/H2O"; the caret splits
// off number 7, and the slash divides "2/H2O" into charge 2 and loss H2O.
std::uint32_t encode_fragment(std::string_view fragment) {
  if (fragment.empty()) throw ValueError("Empty fragment text");
  const std::string_view type = fragment.substr(0, 1);
  const std::string_view rest = fragment.substr(1);
  const std::size_t caret = rest.find('^');
  // A loss needs a charge before it: "y7/H2O" has no caret, so "7/H2O" goes to parse_decimal() and
  // is refused.
  if (caret == std::string_view::npos) return encode_fragment_id(type, parse_decimal(rest, fragment), 1, "noloss");
  const std::int64_t number = parse_decimal(rest.substr(0, caret), fragment);
  const std::string_view after = rest.substr(caret + 1);
  const std::size_t slash = after.find('/');
  if (slash == std::string_view::npos) return encode_fragment_id(type, number, parse_decimal(after, fragment), "noloss");
  // Surplus separators are caught further on: a second slash ends up in the loss name and a second
  // caret in a number or loss, none of which then pass.
  return encode_fragment_id(type, number, parse_decimal(after.substr(0, slash), fragment), after.substr(slash + 1));
}

// Checks the form only. The type letter, loss name and ranges are left alone, so "q99^20/abc"
// comes back as its four parts.
FragmentText parse_fragment_text(std::string_view fragment) {
  if (fragment.empty()) throw ValueError("Empty fragment text");
  const std::string_view rest = fragment.substr(1);
  const std::size_t caret = rest.find('^');
  if (caret == std::string_view::npos || rest.find('^', caret + 1) != std::string_view::npos)
    throw ValueError(fmt::format("Fragment '{}' must have the form <type><number>^<charge>/<loss>", fragment));
  const std::string_view after = rest.substr(caret + 1);
  const std::size_t slash = after.find('/');
  if (slash == std::string_view::npos || after.find('/', slash + 1) != std::string_view::npos)
    throw ValueError(fmt::format("Fragment '{}' must have the form <type><number>^<charge>/<loss>", fragment));
  // Braced initializers run left to right, so a bad number is reported before a bad charge.
  return FragmentText{std::string(fragment.substr(0, 1)), parse_decimal(rest.substr(0, caret), fragment),
                      parse_decimal(after.substr(0, slash), fragment), std::string(after.substr(slash + 1))};
}

// ---------------------------------------------------------------------------

FragmentContainer::FragmentContainer(std::vector<float> theoretical_mzs_, std::vector<float> mzs_,
                                     std::vector<float> intensities_, std::uint8_t precursor_n_aas_,
                                     std::vector<std::int32_t> fragment_ids_,
                                     std::vector<std::uint8_t> cardinalities_)
    : theoretical_mzs(std::move(theoretical_mzs_)),
      mzs(std::move(mzs_)),
      intensities(std::move(intensities_)),
      precursor_n_aas(precursor_n_aas_),
      fragment_ids(std::move(fragment_ids_)),
      cardinalities(std::move(cardinalities_)) {
  // The sizes are read from the members because the parameters have already been moved from. The
  // arrays are public, so code that edits them directly must keep the lengths equal itself.
  const std::size_t n = mzs.size();
  if (theoretical_mzs.size() != n || intensities.size() != n || fragment_ids.size() != n ||
      cardinalities.size() != n)
    throw ValueError(fmt::format(
        "FragmentContainer arrays must have equal lengths (theoretical_mzs {}, mzs {}, intensities {}, "
        "fragment_ids {}, cardinalities {})",
        theoretical_mzs.size(), n, intensities.size(), fragment_ids.size(), cardinalities.size()));
}

std::string FragmentContainer::to_string() const { return fmt::format("FragmentContainer(n_fragments={})", size()); }

// Rows come out in the order of the indices, which filter_top_k() relies on to reorder them. Each
// index must be below size(), as nothing checks it here.
void FragmentContainer::keep(const std::vector<std::size_t>& indices) {
  auto take = [&](auto& v) {
    // Built in a new vector, since writing in place could overwrite values that a later index
    // still has to read.
    std::remove_reference_t<decltype(v)> out;
    out.reserve(indices.size());
    for (std::size_t i : indices) out.push_back(v[i]);
    v = std::move(out);
  };
  take(theoretical_mzs);
  take(mzs);
  take(intensities);
  take(fragment_ids);
  take(cardinalities);
}

void FragmentContainer::filter_by_cardinality(std::int64_t max_cardinality) {
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < size(); ++i)
    if (static_cast<std::int64_t>(cardinalities[i]) <= max_cardinality) indices.push_back(i);
  keep(indices);
}

// Sorts indices, not the arrays: intensities {1, 5, 5, 2} give the order 1, 2, 3, 0, and k = 2
// keeps rows 1 and 2. Intensities must not be NaN, which would break the ordering the sort
// requires.
void FragmentContainer::filter_top_k(std::size_t k) {
  std::vector<std::size_t> indices(size());
  std::iota(indices.begin(), indices.end(), std::size_t{0});
  std::stable_sort(indices.begin(), indices.end(),
                   [&](std::size_t a, std::size_t b) { return intensities[a] > intensities[b]; });
  // Only ever shrinks; growing the list would add zeros, and so copies of row 0.
  if (indices.size() > k) indices.resize(k);
  keep(indices);
}

void FragmentContainer::apply_mask(std::span<const bool> mask) {
  if (mask.size() != size())
    throw ValueError(fmt::format("Mask length {} does not match the {} fragments", mask.size(), size()));
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i]) indices.push_back(i);
  keep(indices);
  // Normalizing uses the kept rows alone, so kept intensities 2 and 6 become 0.25 and 0.75. Their
  // sum must not be zero for the results to be finite.
  if (!intensities.empty()) {
    float total = 0.0f;
    for (float v : intensities) total += v;
    for (float& v : intensities) v /= total;
  }
}

// A vector<bool> packs its values as bits and cannot back a span of bool, so the mask is first
// copied into a plain array.
void FragmentContainer::apply_mask(const std::vector<bool>& mask) {
  std::unique_ptr<bool[]> copy(new bool[mask.size()]);
  for (std::size_t i = 0; i < mask.size(); ++i) copy[i] = mask[i];
  apply_mask(std::span<const bool>(copy.get(), mask.size()));
}

// With 5 fragments, slice(-2, 5) covers rows 3 and 4, and slice(-9, 2) starts at 0 because -4 is
// clamped.
FragmentContainer FragmentContainer::slice(std::int64_t start, std::int64_t end) const {
  const auto n = static_cast<std::int64_t>(size());
  auto clamp = [n](std::int64_t i) {
    if (i < 0) i += n;
    return std::clamp<std::int64_t>(i, 0, n);
  };
  const auto s = static_cast<std::size_t>(clamp(start));
  // Raising the end to at least the start makes reversed bounds such as (4, 2) an empty slice and
  // keeps the iterator ranges below valid.
  const auto e = static_cast<std::size_t>(std::max(clamp(end), clamp(start)));
  auto part = [&](const auto& v) { return std::remove_cvref_t<decltype(v)>(v.begin() + s, v.begin() + e); };
  return FragmentContainer(part(theoretical_mzs), part(mzs), part(intensities), precursor_n_aas, part(fragment_ids),
                           part(cardinalities));
}

std::vector<std::uint32_t> FragmentContainer::get_positions() const {
  std::vector<std::uint32_t> out(size());
  for (std::size_t i = 0; i < size(); ++i) {
    const FragmentFields f = parse_fragment_id(static_cast<std::uint32_t>(fragment_ids[i]));
    // Type 0 is b. With 10 residues, b7 lies at 7 - 1 = 6 and y3 at 10 - 3 - 1 = 6. A number too
    // large for the precursor, or b0, wraps to a value near 2^32.
    out[i] = f.type == 0 ? f.number - 1u : static_cast<std::uint32_t>(precursor_n_aas) - f.number - 1u;
  }
  return out;
}

std::vector<std::uint32_t> FragmentContainer::get_fragment_types() const {
  std::vector<std::uint32_t> out(size());
  // Uses the same split as get_positions(): type 0 against all other codes.
  for (std::size_t i = 0; i < size(); ++i)
    out[i] = parse_fragment_id(static_cast<std::uint32_t>(fragment_ids[i])).type == 0 ? B_ION : Y_ION;
  return out;
}

FragmentContainer create_container(const FragmentColumns& table) {
  const std::size_t n = table.theoretical_mz.size();
  // The optional columns are measured only when their flag is set, so contents left in an absent
  // column are ignored.
  if (table.intensity.size() != n || table.precursor_n_aas.size() != n || table.fragment_id.size() != n ||
      (table.has_mz && table.mz.size() != n) || (table.has_cardinality && table.cardinality.size() != n))
    throw ValueError("Fragment table columns must have equal lengths");
  // front() is undefined on an empty vector, so a table without rows takes 0 here.
  std::int64_t n_aas = n ? table.precursor_n_aas.front() : 0;
  for (std::int64_t v : table.precursor_n_aas)
    if (v != n_aas) throw ValueError("Fragment table holds more than one precursor (precursor_n_aas differ)");
  // Tested before the narrowing cast below, which would turn 256 into 0.
  if (n_aas < 0 || n_aas > 255) throw ValueError(fmt::format("precursor_n_aas {} does not fit 0-255", n_aas));
  std::vector<std::uint8_t> cardinality;
  if (table.has_cardinality) {
    cardinality = table.cardinality;
  } else {
    log::warning("Fragment cardinality column not found in fragment dataframe. Setting cardinality to 1.");
    cardinality.assign(n, 1);
  }
  return FragmentContainer(table.theoretical_mz, table.has_mz ? table.mz : table.theoretical_mz, table.intensity,
                           static_cast<std::uint8_t>(n_aas), table.fragment_id, std::move(cardinality));
}

}  // namespace karvost::foundation
