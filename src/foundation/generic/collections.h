#pragma once
// Sequence and mapping helpers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/errors.h"
#include "foundation/generic/types.h"

namespace karvost::foundation::generic {

// The lists concatenated into one, in order.
template <typename T>
std::vector<T> flatten_list(const std::vector<std::vector<T>>& lists) {
  std::vector<T> out;
  for (const auto& l : lists) out.insert(out.end(), l.begin(), l.end());
  return out;
}

// The distinct items in order of first appearance (T needs operator<).
template <typename T>
std::vector<T> unique(std::span<const T> items) {
  std::set<T> seen;
  std::vector<T> out;
  for (const auto& x : items)
    if (seen.insert(x).second) out.push_back(x);
  return out;
}
template <typename T>
std::vector<T> unique(const std::vector<T>& items) {
  return unique(std::span<const T>(items));
}

// Consecutive groups of up to n items; each group is a view into `items`
// (nothing is copied). Empty for empty input; ValueError for n == 0.
template <typename T>
std::vector<std::span<const T>> iter_grouper(std::size_t n, std::span<const T> items) {
  if (n == 0) throw ValueError("group size must be positive");
  std::vector<std::span<const T>> out;
  for (std::size_t i = 0; i < items.size(); i += n) out.push_back(items.subspan(i, std::min(n, items.size() - i)));
  return out;
}
template <typename T>
std::vector<std::span<const T>> iter_grouper(std::size_t n, const std::vector<T>& items) {
  return iter_grouper(n, std::span<const T>(items));
}

// Lists of `size` items in order, the last one shorter; ValueError for 0.
template <typename T>
std::vector<std::vector<T>> batched(const std::vector<T>& items, std::size_t size) {
  if (size == 0) throw ValueError("batch size must be positive");
  std::vector<std::vector<T>> out;
  for (std::size_t i = 0; i < items.size(); i += size)
    out.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(i),
                     items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), i + size)));
  return out;
}

// Rows turned into columns, cut to the shortest row.
template <typename T>
std::vector<std::vector<T>> transpose(const std::vector<std::vector<T>>& rows) {
  if (rows.empty()) return {};
  std::size_t width = rows.front().size();
  for (const auto& r : rows) width = std::min(width, r.size());
  std::vector<std::vector<T>> out(width);
  for (std::size_t c = 0; c < width; ++c)
    for (const auto& r : rows) out[c].push_back(r[c]);
  return out;
}

// The first item meeting `pred`; when none does, `fallback` if it is given
// and meets `pred`, else StopIteration.
template <typename T, typename Pred>
T first(std::span<const T> items, Pred pred, std::optional<T> fallback = std::nullopt) {
  for (const auto& x : items)
    if (pred(x)) return x;
  if (fallback && pred(*fallback)) return *fallback;
  throw StopIteration("no item meets the condition");
}
template <typename T>
T first(std::span<const T> items, std::optional<T> fallback = std::nullopt) {
  return first(items, [](const T&) { return true; }, std::move(fallback));
}
template <typename T, typename Pred>
T first(const std::vector<T>& items, Pred pred, std::optional<T> fallback = std::nullopt) {
  return first(std::span<const T>(items), pred, std::move(fallback));
}

// Calls a function again and again: endlessly, or `times` times.
//   RepeatFunc next_id(make_id);          // endless
//   while (auto id = next_id.next()) ...  // std::optional of the result
template <typename F>
class RepeatFunc {
 public:
  using result_type = std::invoke_result_t<F&>;
  explicit RepeatFunc(F fn, std::optional<std::size_t> times = std::nullopt)
      : fn_(std::move(fn)), left_(times) {}
  std::optional<result_type> next() {
    if (left_) {
      if (*left_ == 0) return std::nullopt;
      --*left_;
    }
    return fn_();
  }

 private:
  F fn_;
  std::optional<std::size_t> left_;
};
// The results of `times` calls.
template <typename F>
auto repeat_func(F fn, std::size_t times) {
  std::vector<std::invoke_result_t<F&>> out;
  out.reserve(times);
  for (std::size_t i = 0; i < times; ++i) out.push_back(fn());
  return out;
}

// n ones when n <= m; else m parts, the first n % m of them n / m + 1 and
// the rest n / m (10 and 3 give 4, 3, 3). ValueError for m <= 0 or n < 0.
std::vector<std::int64_t> split_int(std::int64_t n, std::int64_t m);

// Keys replaced through a renaming table, order kept.
nlohmann::ordered_json keymap(const nlohmann::ordered_json& mapping,
                              const std::map<std::string, std::string>& renaming);

// A nested mapping flattened, keys joined by `sep`. depth -1 flattens every
// level; depth d joins keys of at most d levels (1 keeps the mapping). Any
// other depth of 0 or less: ValueError "depth must be greater than 0".
nlohmann::ordered_json flatten_dict(const nlohmann::ordered_json& mapping, const std::string& sep = ".",
                                    int depth = -1);

// (entries whose key is listed, the others), each in input order.
std::pair<nlohmann::ordered_json, nlohmann::ordered_json> split_kwargs(
    const nlohmann::ordered_json& mapping, const std::vector<std::string>& keys);

// Node kinds for walk_and_apply; Number matches integers and floats.
enum class Kind { Null, Boolean, Integer, Float, Number, String, Object, Array };
using Transform = std::function<nlohmann::ordered_json(const nlohmann::ordered_json&)>;

// Applies the first table entry whose kind the data has; else walks
// mappings (same keys) and lists element by element; else applies
// `fallback` when given, or returns the data unchanged.
nlohmann::ordered_json walk_and_apply(const nlohmann::ordered_json& data,
                                      const std::vector<std::pair<Kind, Transform>>& table,
                                      const Transform& fallback = {});

}  // namespace karvost::foundation::generic
