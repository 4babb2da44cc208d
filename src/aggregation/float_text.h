#pragma once
// The text of a floating-point value in the reports and messages.
#include <string>

namespace karvost::aggregation {

// Shortest text that reads back as the same double, laid out with a decimal
// point ("2.0", "0.124") or, for magnitudes >= 1e16 or < 1e-4, an exponent
// ("1e+16", "1.5e-05"); "nan", "inf", "-inf".
std::string format_float(double value);
// The same with the shortest text that reads back as the same float.
std::string format_float(float value);
// The same texts appended to `out`.
void append_float(std::string& out, double value);
void append_float(std::string& out, float value);

}  // namespace karvost::aggregation
