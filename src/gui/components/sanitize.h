#pragma once
// Checks of typed numbers.
#include <optional>
#include <string>
#include <string_view>

namespace karvost::gui {

// Surrounding white space removed; the rest when it is non-empty and all
// decimal digits, else nullopt ("007" stays "007").
std::optional<std::string> sanitize_digit(std::string_view text);

// Surrounding white space removed; a number from 0 to 100 (both included)
// written with decimal digits and at most one "." (at least one digit), else
// nullopt. No sign, no exponent.
std::optional<double> sanitize_float_value(std::string_view text);

}  // namespace karvost::gui
