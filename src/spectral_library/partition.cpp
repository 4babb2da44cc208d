/*
 * Cuts each dimension into sorted bins and gives every combination of bins a text key. The
 * Partition constructor builds the bins and fills two maps from key to bins and from key to
 * neighbouring keys; the other methods then only read them. get_key goes from values to a key by
 * finding one bin per dimension, and its text must match the keys built in the constructor for the
 * maps to find it.
 */
#include "spectral_library/partition.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "foundation/errors.h"

namespace karvost::spectral_library {

namespace {

double as_double(const BinBound& b) {
  return std::visit([](auto v) { return static_cast<double>(v); }, b);
}

// A bound printed as given: integers plainly, floats with a decimal point
// ("2.0", "2.5"), an infinite float as "inf".
std::string bound_text(const BinBound& b) {
  // The type of the bound shows in the key: integer 1 prints as "1" and float 1.0 as "1.0", so the
  // two give different keys for the same range.
  if (const auto* i = std::get_if<std::int64_t>(&b)) return std::to_string(*i);
  const double d = std::get<double>(b);
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Whole floats below 1e16 in size get one decimal; larger ones use the default format.
  if (d == std::floor(d) && std::fabs(d) < 1e16) return fmt::format("{:.1f}", d);
  return fmt::format("{}", d);
}

std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += fmt::format("{}'{}'", i ? ", " : "", items[i]);
  return out + "]";
}

}  // namespace

PartitionBin PartitionBin::from_tuple(BinBound min_val, BinBound max_val) {
  const double lo = as_double(min_val), hi = as_double(max_val);
  // NaN must be caught first, since it compares false with everything and would pass the range
  // test below. Equal bounds are allowed and make a bin for a single value.
  if (std::isnan(lo) || std::isnan(hi)) throw TypeError("Bin values must be numeric (int or float).");
  if (lo > hi)
    throw ValueError(fmt::format("Bin min_val ({}) must be less than or equal to max_val ({}).",
                                 bound_text(min_val), bound_text(max_val)));
  return PartitionBin(lo, hi, "(" + bound_text(min_val) + "-" + bound_text(max_val) + ")");
}

// Both ends belong to the bin, and NaN lies in none. Bins with integer bounds leave gaps for
// fractions: 15.5 is in neither (1-15) nor (16-40).
bool PartitionBin::contains(double value) const noexcept {
  if (std::isinf(max_) && max_ > 0) return min_ <= value;
  return min_ <= value && value <= max_;
}

// The key breaks ties between bins with equal numbers but different text, such as "(1-15)" and
// "(1.0-15)". Bounds are never NaN after from_tuple, so two bins can always be ordered.
std::partial_ordering PartitionBin::operator<=>(const PartitionBin& other) const {
  if (auto c = min_ <=> other.min_; c != 0) return c;
  if (auto c = max_ <=> other.max_; c != 0) return c;
  return key_ <=> other.key_;
}

// With bins (0-2) and (2-4), the value 2 goes to whichever comes first; in a Partition that is the
// lower one, because its bins are sorted. The pointer refers into the caller's span.
const PartitionBin* find_bin(double value, std::span<const PartitionBin> bins) {
  for (const auto& b : bins)
    if (b.contains(value)) return &b;
  return nullptr;
}

// This order is also the order of the parts in a key, so changing it changes every default key.
const std::vector<std::string> DEFAULT_PARTITION_DIMENSIONS = {"n_aas", "n_mods", "n_missed_cleavages"};

const ConfigBins& default_config_bins() {
  // Built on the first call and shared afterwards, so the returned reference stays valid.
  static const ConfigBins bins = [] {
    const double inf = std::numeric_limits<double>::infinity();
    using P = std::pair<BinBound, BinBound>;
    const std::vector<P> small = {P{std::int64_t{0}, std::int64_t{1}}, P{std::int64_t{2}, std::int64_t{3}},
                                  P{std::int64_t{4}, inf}};
    return ConfigBins{
        {"n_aas", {P{std::int64_t{1}, std::int64_t{15}}, P{std::int64_t{16}, std::int64_t{40}}, P{std::int64_t{41}, inf}}},
        {"n_mods", small},
        {"n_missed_cleavages", small},
    };
  }();
  return bins;
}

Partition::Partition(const ConfigBins& config_bins, std::vector<std::string> dimensions)
    : dimensions_(std::move(dimensions)) {
  // Sets make the comparison independent of order; the order of dimensions_ alone determines the
  // key layout.
  std::set<std::string> keys, dims(dimensions_.begin(), dimensions_.end());
  for (const auto& [k, v] : config_bins) keys.insert(k);
  if (keys != dims)
    throw ValueError(fmt::format("config_bins keys {} do not match the dimensions {}",
                                 quoted_list({keys.begin(), keys.end()}), quoted_list({dims.begin(), dims.end()})));
  for (const auto& dim : dimensions_) {
    auto it = config_bins.find(dim);
    if (it == config_bins.end()) throw ValueError(fmt::format("Missing dimension '{}' in config_bins.", dim));
    std::vector<PartitionBin> bins;
    for (const auto& [lo, hi] : it->second) bins.push_back(PartitionBin::from_tuple(lo, hi));
    // Sorting is what makes index + 1 mean the next higher bin when the neighbours are built
    // below.
    std::sort(bins.begin(), bins.end(), [](const PartitionBin& a, const PartitionBin& b) { return a < b; });
    bins_.push_back(std::move(bins));
  }
  // Every combination of one bin per dimension, the first dimension varying
  // slowest; positions[d] is the bin index of dimension d.
  const std::size_t n = dimensions_.size();
  // Must produce the same text as get_key, or keys computed from values would not be found in the
  // maps.
  auto key_of = [&](const std::vector<std::size_t>& pos) {
    std::string key;
    for (std::size_t d = 0; d < n; ++d)
      key += (d ? ";" : "") + dimensions_[d] + "=" + bins_[d][pos[d]].key();
    return key;
  };
  // Without dimensions the counting loop below would never reach its return, and with an empty bin
  // list it would read a bin that does not exist. In both cases the maps stay empty.
  if (n == 0) return;
  for (const auto& b : bins_)
    if (b.empty()) return;
  std::vector<std::size_t> pos(n, 0);
  // Counts through pos like an odometer. The default bins give 3 x 3 x 3 = 27 keys.
  for (;;) {
    const std::string key = key_of(pos);
    std::vector<PartitionBin> combo;
    for (std::size_t d = 0; d < n; ++d) combo.push_back(bins_[d][pos[d]]);
    key_bins_.emplace(key, std::move(combo));
    std::vector<std::string> next;
    // Raises one dimension at a time and skips those already at their top bin. The lowest default
    // key has three neighbours, the highest none.
    for (std::size_t d = 0; d < n; ++d) {
      if (pos[d] + 1 < bins_[d].size()) {
        auto up = pos;
        ++up[d];
        next.push_back(key_of(up));
      }
    }
    adjacent_.emplace(key, std::move(next));
    // The last dimension advances first, and a full one resets and carries to the left: (0,0,2)
    // becomes (0,1,0). A carry out of dimension 0, as from (2,2,2), ends the constructor.
    std::size_t d = n;
    while (d > 0) {
      --d;
      if (++pos[d] < bins_[d].size()) break;
      pos[d] = 0;
      if (d == 0) return;
    }
  }
}

const std::vector<PartitionBin>& Partition::dimension_bins(const std::string& dimension) const {
  for (std::size_t d = 0; d < dimensions_.size(); ++d)
    if (dimensions_[d] == dimension) return bins_[d];
  throw KeyError(fmt::format("Unknown partition dimension '{}'", dimension));
}

std::string Partition::get_key(std::span<const double> values) const {
  if (values.size() != dimensions_.size())
    throw ValueError(fmt::format("Expected {} partition values, got {}", dimensions_.size(), values.size()));
  std::string key;
  for (std::size_t d = 0; d < dimensions_.size(); ++d) {
    // Default bins turn the values 12, 1, 0 into
    // "n_aas=(1-15);n_mods=(0-1);n_missed_cleavages=(0-1)".
    const PartitionBin* bin = find_bin(values[d], bins_[d]);
    if (!bin) {
      std::vector<std::string> names;
      for (const auto& b : bins_[d]) names.push_back(b.key());
      throw ValueError(
          fmt::format("Value {} does not fall into any defined bins: {}", values[d], quoted_list(names)));
    }
    if (d) key += ';';
    key += dimensions_[d] + "=" + bin->key();
  }
  return key;
}

// Puts the named values in dimension order for the other overload. Names that are not dimensions
// are ignored.
std::string Partition::get_key(const std::map<std::string, double>& values) const {
  std::vector<double> ordered;
  for (const auto& dim : dimensions_) {
    auto it = values.find(dim);
    if (it == values.end()) throw KeyError(fmt::format("No value for the partition dimension '{}'", dim));
    ordered.push_back(it->second);
  }
  return get_key(ordered);
}

std::vector<std::string> Partition::get_all_keys() const {
  std::vector<std::string> keys;
  // Text order can differ from numeric order: "(10-12)" comes before "(2-9)".
  for (const auto& [k, v] : key_bins_) keys.push_back(k);  // std::map: ascending
  return keys;
}

// The key must match exactly, including how its bounds were printed. The reference points into the
// Partition and lives as long as it does.
const std::vector<PartitionBin>& Partition::get_bins(const std::string& key) const {
  auto it = key_bins_.find(key);
  if (it == key_bins_.end()) throw KeyError(fmt::format("Unknown partition key '{}'", key));
  return it->second;
}

// Neighbours lead upwards only. A key with every dimension in its top bin returns an empty list,
// while an unknown key throws.
const std::vector<std::string>& Partition::get_adjacent_partitions(const std::string& key) const {
  auto it = adjacent_.find(key);
  if (it == adjacent_.end()) throw KeyError(fmt::format("Unknown partition key '{}'", key));
  return it->second;
}

}  // namespace karvost::spectral_library
