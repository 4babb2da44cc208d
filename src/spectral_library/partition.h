#pragma once
// The partition scheme whose keys label every precursor: each dimension
// (n_aas, n_mods, n_missed_cleavages) is cut into bins, and a key names one
// bin per dimension, e.g. "n_aas=(1-15);n_mods=(0-1);n_missed_cleavages=(0-1)".
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace karvost::spectral_library {

// A bin bound as given: an integer or a float (printed as given in keys).
using BinBound = std::variant<std::int64_t, double>;

// An immutable bin [min_val, max_val] (max_val may be infinite), ordered by
// min_val, then max_val, then key.
class PartitionBin {
 public:
  // "Bin values must be numeric (int or float)." for NaN; "Bin min_val ({})
  // must be less than or equal to max_val ({})." when min exceeds max.
  static PartitionBin from_tuple(BinBound min_val, BinBound max_val);

  double min_val() const noexcept { return min_; }
  double max_val() const noexcept { return max_; }
  // "(" min "-" max ")", "inf" for an infinite maximum: "(41-inf)".
  const std::string& key() const noexcept { return key_; }
  bool contains(double value) const noexcept;

  std::partial_ordering operator<=>(const PartitionBin& other) const;
  bool operator==(const PartitionBin& other) const = default;

 private:
  PartitionBin(double min_val, double max_val, std::string key)
      : min_(min_val), max_(max_val), key_(std::move(key)) {}
  double min_ = 0.0;
  double max_ = 0.0;
  std::string key_;
};

// The first bin (in the given order) holding the value, or nullptr.
const PartitionBin* find_bin(double value, std::span<const PartitionBin> bins);

using ConfigBins = std::map<std::string, std::vector<std::pair<BinBound, BinBound>>>;

extern const std::vector<std::string> DEFAULT_PARTITION_DIMENSIONS;
// n_aas (1, 15), (16, 40), (41, inf); n_mods and n_missed_cleavages
// (0, 1), (2, 3), (4, inf).
const ConfigBins& default_config_bins();

class Partition {
 public:
  // The bins' dimension names must equal the dimensions ("config_bins keys
  // ... do not match the dimensions ..." otherwise).
  explicit Partition(const ConfigBins& config_bins = default_config_bins(),
                     std::vector<std::string> dimensions = DEFAULT_PARTITION_DIMENSIONS);

  const std::vector<std::string>& dimensions() const noexcept { return dimensions_; }
  // The sorted bins of one dimension (KeyError for an unknown dimension).
  const std::vector<PartitionBin>& dimension_bins(const std::string& dimension) const;

  // The key of one value per dimension (by name, or in dimension order);
  // "Value {} does not fall into any defined bins: [...]" when a value lies
  // outside every bin of its dimension.
  std::string get_key(const std::map<std::string, double>& values) const;
  std::string get_key(std::span<const double> values_in_dimension_order) const;
  // Every key in ascending text order.
  std::vector<std::string> get_all_keys() const;
  // The bins of a key, one per dimension (KeyError for an unknown key).
  const std::vector<PartitionBin>& get_bins(const std::string& key) const;
  // For each dimension in order, the key in which that dimension takes its
  // next higher bin, when there is one.
  const std::vector<std::string>& get_adjacent_partitions(const std::string& key) const;

 private:
  std::vector<std::string> dimensions_;
  std::vector<std::vector<PartitionBin>> bins_;  // per dimension, sorted
  std::map<std::string, std::vector<PartitionBin>> key_bins_;
  std::map<std::string, std::vector<std::string>> adjacent_;
};

}  // namespace karvost::spectral_library
