/*
 * Turns a float or double into text in two passes: std::to_chars gives the shortest round-trip
 * digits in scientific form, then those digits are laid out again in decimal or exponent notation.
 * Only finite values take that path; NaN and infinities are written directly.
 */
#include "aggregation/float_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace karvost::aggregation {

namespace {

// Lays out the shortest scientific digits ("d.ddde+XX") with a decimal point
// for exponents in [-4, 16) and as an exponent otherwise, into `out` (room
// for 64 characters); gives the end. No allocation: the report writers
// call this for every float cell.
char* layout_float(const char* begin, const char* end, char* out) {
  const char* p = begin;
  if (p < end && *p == '-') {
    *out++ = '-';
    ++p;
  }
  const char* e = p;
  while (e < end && *e != 'e') ++e;
  char digits[32];
  std::size_t n_digits = 0;
  // The point is dropped, so its place rests on the exponent alone: 1.5e+03 gives digits 15 and
  // exponent 3.
  for (const char* q = p; q < e; ++q)
    if (*q != '.') digits[n_digits++] = *q;
  int exponent = 0;
  // std::from_chars rejects a leading plus, so it is skipped; a minus is parsed.
  std::from_chars(e + 1 + (e[1] == '+' ? 1 : 0), end, exponent);
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      *out++ = '0';
      *out++ = '.';
      // 1.5e-04 gets three zeros here and becomes 0.00015.
      for (int k = 0; k < -exponent - 1; ++k) *out++ = '0';
      out = std::copy(digits, digits + n_digits, out);
    } else {
      const auto int_digits = static_cast<std::size_t>(exponent) + 1;
      if (n_digits <= int_digits) {
        out = std::copy(digits, digits + n_digits, out);
        // 1.5e+03 has 2 digits for 4 integer places, so two zeros follow: 1500.0.
        out = std::fill_n(out, int_digits - n_digits, '0');
        *out++ = '.';
        *out++ = '0';
      } else {
        out = std::copy(digits, digits + int_digits, out);
        *out++ = '.';
        out = std::copy(digits + int_digits, digits + n_digits, out);
      }
    }
  } else {
    *out++ = digits[0];
    if (n_digits > 1) {
      *out++ = '.';
      out = std::copy(digits + 1, digits + n_digits, out);
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = std::abs(exponent);
    // At least two exponent digits: 1e-05, but 1e+100.
    if (magnitude < 10) *out++ = '0';
    out = std::to_chars(out, out + 8, magnitude).ptr;
  }
  return out;
}

// F stays the caller's type because the shortest digits depend on it: 0.1f widened to double would
// give 0.10000000149011612.
template <typename F>
void append_float_impl(std::string& out, F value) {
  // layout_float relies on finding an 'e', which the texts of NaN and infinity lack.
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  char sci[64];
  const auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  char text[64];
  const char* text_end = layout_float(sci, res.ptr, text);
  out.append(text, static_cast<std::size_t>(text_end - text));
}

}  // namespace

void append_float(std::string& out, double value) { append_float_impl(out, value); }
void append_float(std::string& out, float value) { append_float_impl(out, value); }

std::string format_float(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

std::string format_float(float value) {
  std::string out;
  append_float(out, value);
  return out;
}

}  // namespace karvost::aggregation
