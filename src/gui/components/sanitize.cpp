/*
 * Checks typed text before it is taken as a number: strips it, tests every character, and answers
 * nullopt instead of throwing.
 */
#include "gui/components/sanitize.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace karvost::gui {

namespace {

std::string_view strip(std::string_view text) {
  // isspace is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the cast.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::string> sanitize_digit(std::string_view text) {
  std::string_view s = strip(text);
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
  return std::string(s);
}

std::optional<double> sanitize_float_value(std::string_view text) {
  std::string_view s = strip(text);
  if (s.empty()) return std::nullopt;
  int points = 0, digits = 0;
  for (char c : s) {
    if (c == '.') ++points;
    else if (is_digit(c)) ++digits;
    else return std::nullopt;
  }
  // A lone "." has no digit and is refused here, as is "1.2.3" with its two points.
  if (points > 1 || digits == 0) return std::nullopt;
  // from_chars takes "5." and ".5" as the text is written.
  std::string padded(s);
  if (padded.front() == '.') padded.insert(padded.begin(), '0');
  double value = 0.0;
  auto [end, ec] = std::from_chars(padded.data(), padded.data() + padded.size(), value);
  // Refuses text that was not read to its end, and digits too many for a double.
  if (ec != std::errc() || end != padded.data() + padded.size()) return std::nullopt;
  if (value < 0.0 || value > 100.0) return std::nullopt;
  return value;
}

}  // namespace karvost::gui
