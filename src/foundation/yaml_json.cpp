/*
 * Converts between YAML text and ordered_json trees, in both directions. Reading goes from the
 * file's bytes through parse_text, which checks the encoding and lets yaml-cpp build a node graph,
 * to Converter, which expands that graph into a plain tree under size and depth limits. Writing
 * walks the tree with emit and hands the finished text to the file. Both directions share
 * resolve_plain_scalar: it types unquoted scalars on reading and decides on writing which texts
 * need quotes, so a change to its rules changes both sides together.
 */
#include "foundation/yaml_json.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

namespace karvost::foundation {
namespace {

using nlohmann::ordered_json;

// Nesting and size limits of a converted document. Aliases share nodes in
// the YAML graph but are expanded in the tree, so a small file could
// otherwise ask for an exponentially large tree.
constexpr int kMaxDepth = 512;
// The message thrown in Converter::convert spells this number out, so the two have to be changed
// together.
constexpr std::size_t kMaxNodes = 2'000'000;

// yaml-cpp reports "!!int" in its long form, this prefix followed by "int"; convert cuts the
// prefix off and works with the short name.
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits of `s` in the given base with '_' separators allowed (at least one
// digit). Returns the digits without separators, or nullopt.
std::optional<std::string> digits_with_separators(std::string_view s, int base) {
  // Separators are dropped wherever they stand: "1_000" gives "1000" and "1__0" gives "10".
  std::string out;
  for (char c : s) {
    if (c == '_') continue;
    bool ok = false;
    if (base == 2) ok = c == '0' || c == '1';
    else if (base == 8) ok = c >= '0' && c <= '7';
    else if (base == 10) ok = is_digit(c);
    else ok = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return std::nullopt;
    out.push_back(c);
  }
  // A text of separators alone, such as "_", is no number.
  if (out.empty()) return std::nullopt;
  return out;
}

// Integer value of unsigned digits with a sign; falls back to an unsigned
// 64-bit value and then to a float when the number does not fit.
ordered_json integer_value(bool negative, const std::string& digits, int base) {
  // The sign is kept apart from the digits so that the full unsigned range is available for the
  // magnitude.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    if (!negative) {
      if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(magnitude);
      // Above the signed maximum the value stays exact as an unsigned integer: 9223372036854775808
      // ends up here.
      return magnitude;
    }
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return -static_cast<std::int64_t>(magnitude);
    // The magnitude of the smallest signed value, 2^63, has no positive signed counterpart, so it
    // cannot be cast and negated like the others and is returned as a constant.
    if (magnitude == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
      return std::numeric_limits<std::int64_t>::min();
  }
  // Too large for 64 bits: keep the magnitude as a float.
  double value = 0.0;
  // Each digit multiplies what came before by the base: "18446744073709551616", one more than 64
  // bits hold, becomes about 1.8446744073709552e19. Letters count from 10 in either case.
  for (char c : digits) {
    int d = is_digit(c) ? c - '0' : (c >= 'a' ? c - 'a' + 10 : c - 'A' + 10);
    value = value * base + d;
  }
  return negative ? -value : value;
}

// Returns nullopt when the text is not an integer, which lets the caller try the next type. The
// sign is taken off first; then the prefixes, the leading zero and the colon form are tested
// before plain decimal, since each of them would otherwise be read in the wrong base or refused.
std::optional<ordered_json> resolve_int(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  auto with_base = [&](std::string_view digits, int base) -> std::optional<ordered_json> {
    auto d = digits_with_separators(digits, base);
    if (!d) return std::nullopt;
    return integer_value(negative, *d, base);
  };
  // The length test demands something after the prefix. A bare "0b" or "0x" goes on to the octal
  // branch, where the letter is refused, and so ends as text.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'b')) return with_base(body.substr(2), 2);
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x')) return with_base(body.substr(2), 16);
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'o')) return with_base(body.substr(2), 8);
  if (body == "0") return ordered_json(std::int64_t{0});
  // A leading zero commits the text to base 8, so "08" is no integer; resolve_float refuses it as
  // well and it stays text.
  if (body[0] == '0') return with_base(body.substr(1), 8);  // "017" is octal
  // Keeps out texts such as "_1", which digits_with_separators would accept.
  if (!is_digit(body[0])) return std::nullopt;
  // Sexagesimal integers ("1:30" is 90) are part of the same typing rules.
  if (body.find(':') != std::string_view::npos) {
    std::int64_t total = 0;
    std::size_t pos = 0;
    bool first = true;
    // The bound includes body.size() so that the empty part after a trailing colon is still
    // examined: "1:" is refused instead of being read as 1.
    while (pos <= body.size()) {
      std::size_t next = body.find(':', pos);
      std::string_view part = body.substr(pos, next == std::string_view::npos ? next : next - pos);
      auto d = digits_with_separators(part, 10);
      if (!d) return std::nullopt;
      std::int64_t v = 0;
      auto [e, ec] = std::from_chars(d->data(), d->data() + d->size(), v);
      if (ec != std::errc()) return std::nullopt;
      // The first part may be any size, later ones have at most two characters and stay below 60:
      // "90:00" is 5400, while "1:60" remains text.
      if (!first && (part.size() > 2 || v > 59)) return std::nullopt;
      // Checked before multiplying, with enough room left that total * 60 + v cannot overflow. A
      // larger number is left as text.
      if (total > std::numeric_limits<std::int64_t>::max() / 60 - 60) return std::nullopt;
      total = total * 60 + v;
      first = false;
      if (next == std::string_view::npos) break;
      pos = next + 1;
    }
    return ordered_json(negative ? -total : total);
  }
  return with_base(body, 10);
}

// Copies the number without sign and separators into `clean` while checking its form, then parses
// the copy and puts the sign back. "-1_0.5" is parsed as "10.5" and returned as -10.5.
std::optional<ordered_json> resolve_float(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool negative = false;
  if (body[0] == '+' || body[0] == '-') {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return ordered_json(negative ? -std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::infinity());
  // Compares the whole text rather than the part after the sign, so "-.nan" is not a number and
  // stays text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN")
    return ordered_json(std::numeric_limits<double>::quiet_NaN());
  // mantissa: digits[.digits] or .digits ; exponent: e[+-]digits
  std::string clean;
  std::size_t i = 0;
  bool int_digits = false, frac_digits = false, dot = false, exponent = false;
  if (i < body.size() && is_digit(body[i])) {
    while (i < body.size() && (is_digit(body[i]) || body[i] == '_')) {
      if (body[i] != '_') clean.push_back(body[i]);
      ++i;
    }
    int_digits = true;
  }
  if (i < body.size() && body[i] == '.') {
    dot = true;
    clean.push_back('.');
    ++i;
    while (i < body.size() && (is_digit(body[i]) || body[i] == '_')) {
      if (body[i] != '_') {
        clean.push_back(body[i]);
        frac_digits = true;
      }
      ++i;
    }
  }
  // At least one digit is needed beside the dot: "." and ".e5" are text.
  if (!int_digits && !frac_digits) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    exponent = true;
    clean.push_back('e');
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) clean.push_back(body[i++]);
    std::size_t start = i;
    while (i < body.size() && is_digit(body[i])) clean.push_back(body[i++]);
    // An exponent mark without digits, as in "1e" or "1e+", makes the whole text a string.
    if (i == start) return std::nullopt;
  }
  // Anything left over means this is no float, so "1.2.3" stays text.
  if (i != body.size()) return std::nullopt;
  if (!dot && !exponent) return std::nullopt;  // an integer, not a float
  if (clean.front() == '.') clean.insert(clean.begin(), '0');
  double value = 0.0;
  auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), value);
  // from_chars leaves `value` untouched when the number is out of range. strtod supplies a result
  // instead: infinity for "1e999", a value at or next to zero for "1e-999".
  if (ec == std::errc::result_out_of_range) {
    value = std::strtod(clean.c_str(), nullptr);
  } else if (ec != std::errc() || end != clean.data() + clean.size()) {
    return std::nullopt;
  }
  return ordered_json(negative ? -value : value);
}

// Three outcomes: true, false, or nullopt for a text that is no boolean, so callers test for a
// value before using it. The spellings are matched exactly; "yEs" and "y" stay text.
std::optional<bool> resolve_bool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"yes", "Yes", "YES", "true", "True", "TRUE",
                                               "on",  "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"no",    "No",    "NO",  "false", "False",
                                                "FALSE", "off",   "Off", "OFF"};
  for (auto t : kTrue)
    if (s == t) return true;
  for (auto f : kFalse)
    if (s == f) return false;
  return std::nullopt;
}

bool is_null_text(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

std::string too_deep_text() {
  return fmt::format("the settings nest too deeply (at most {} levels of mappings and lists are read)", kMaxDepth);
}

// yaml-cpp counts lines and columns from 0, people from 1. A null mark gives an empty string,
// which leaves the message without a position.
std::string location(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return fmt::format(" at line {}, column {}", mark.line + 1, mark.column + 1);
}

// Converts a yaml-cpp node graph into a JSON tree.
class Converter {
 public:
  // Recurses through the node graph, and a node reached through several aliases is converted and
  // counted at each visit. The limits are checked before anything is built, then the tag, then the
  // value by node type.
  ordered_json convert(const YAML::Node& node, int depth = 0) {
    if (++nodes_ > kMaxNodes)
      throw YAMLError("YAML document too large (more than 2000000 nodes after alias expansion)");
    // The root has depth 0. The limit bounds the recursion, also for a list that contains an alias
    // to itself.
    if (depth > kMaxDepth)
      throw YAMLError(too_deep_text());
    const std::string& tag = node.Tag();
    // `core` is the short name of a standard tag and stays empty for an untagged or quoted node.
    // Tags outside the standard prefix end the conversion here.
    std::string core;
    if (tag.rfind(kCoreTagPrefix, 0) == 0) core = tag.substr(kCoreTagPrefix.size());
    else if (!(tag.empty() || tag == "?" || tag == "!"))
      throw YAMLError(fmt::format("Unsupported YAML tag '{}'{}", tag, location(node.Mark())));

    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        // "!!str" with nothing after it is the empty text, whereas "!!int" with nothing after it
        // is an error.
        if (core == "str") return std::string();
        if (!core.empty() && core != "null")
          throw YAMLError(fmt::format("Cannot read an empty value as !!{}{}", core, location(node.Mark())));
        return nullptr;
      case YAML::NodeType::Scalar:
        return scalar(node, tag, core);
      case YAML::NodeType::Sequence: {
        if (!core.empty() && core != "seq")
          throw YAMLError(fmt::format("Cannot read a sequence as !!{}{}", core, location(node.Mark())));
        ordered_json out = ordered_json::array();
        for (const auto& item : node) out.push_back(convert(item, depth + 1));
        return out;
      }
      case YAML::NodeType::Map: {
        if (!core.empty() && core != "map")
          throw YAMLError(fmt::format("Cannot read a mapping as !!{}{}", core, location(node.Mark())));
        return mapping(node, depth);
      }
    }
    return nullptr;
  }

 private:
  ordered_json scalar(const YAML::Node& node, const std::string& tag, const std::string& core) {
    const std::string& text = node.Scalar();
    // Always throws; the return type is there so that the call can stand in a conditional
    // expression beside a JSON value.
    auto fail = [&]() -> ordered_json {
      throw YAMLError(fmt::format("Cannot read '{}' as !!{}{}", text, core, location(node.Mark())));
    };
    if (core.empty()) {
      // "!" marks a quoted scalar, which is always text.
      if (tag == "!") return text;
      return resolve_plain_scalar(text);
    }
    // Binary and timestamp values are handed on as written: nothing is decoded or parsed as a
    // date.
    if (core == "str" || core == "binary" || core == "timestamp") return text;
    if (core == "null") return is_null_text(text) ? ordered_json(nullptr) : fail();
    if (core == "bool") {
      auto b = resolve_bool(text);
      return b ? ordered_json(*b) : fail();
    }
    if (core == "int") {
      auto v = resolve_int(text);
      return v ? *v : fail();
    }
    if (core == "float") {
      if (auto v = resolve_float(text)) return *v;
      // resolve_float refuses a text without dot or exponent, so "!!float 3" gets its value from
      // the integer rules and becomes 3.0.
      if (auto v = resolve_int(text)) return v->get<double>();
      return fail();
    }
    // Reached by standard tags that do not fit a scalar, such as "!!seq" before a plain word.
    throw YAMLError(fmt::format("Unsupported YAML tag '{}'{}", tag, location(node.Mark())));
  }

  // JSON keys are text, so keys are not typed: the key 0x10 stays "0x10" and yes stays "yes".
  std::string key_text(const YAML::Node& key) {
    if (key.IsNull()) return "null";
    if (!key.IsScalar())
      throw YAMLError(fmt::format("Mapping keys must be scalars{}", location(key.Mark())));
    return key.Scalar();
  }

  // A quoted "<<" carries the tag "!" and is an ordinary key.
  static bool is_merge_key(const YAML::Node& key) {
    return key.IsScalar() && key.Scalar() == "<<" && key.Tag() != "!";
  }

  // Adds only the keys not yet present, so with several sources the earlier one wins. The source
  // goes through convert and therefore counts against both limits.
  void merge_into(ordered_json& merged, const YAML::Node& source, int depth) {
    ordered_json value = convert(source, depth + 1);
    if (!value.is_object())
      throw YAMLError(fmt::format("A merge key needs a mapping{}", location(source.Mark())));
    for (auto& [k, v] : value.items())
      if (!merged.contains(k)) merged[k] = v;
  }

  // Own and merged keys are collected apart, because the own keys must win wherever the merge key
  // stands. With {a: 1, b: 2} merged into {b: 3, c: 4} the result is {a: 1, b: 3, c: 4}: b keeps
  // its merged place and takes the own value.
  ordered_json mapping(const YAML::Node& node, int depth) {
    ordered_json own = ordered_json::object();
    ordered_json merged = ordered_json::object();
    bool has_merge = false;
    for (const auto& kv : node) {
      if (is_merge_key(kv.first)) {
        has_merge = true;
        if (kv.second.IsSequence()) {
          for (const auto& item : kv.second) merge_into(merged, item, depth);
        } else {
          merge_into(merged, kv.second, depth);
        }
        continue;
      }
      // A key given twice keeps its first place and takes the last value.
      own[key_text(kv.first)] = convert(kv.second, depth + 1);
    }
    if (!has_merge) return own;
    // Merged keys come first; the mapping's own keys override them.
    for (auto& [k, v] : own.items()) merged[k] = v;
    return merged;
  }

  // Counts over the whole conversion and is never reset, so each document needs a Converter of its
  // own.
  std::size_t nodes_ = 0;
};

// Decodes each sequence to check the code point as well as the byte pattern. The bytes C3 A9 give
// 3, then 3 * 64 + 0x29 = 0xE9, which is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    // The last continuation byte sits at i + n and must lie inside the text; this refuses a
    // sequence cut off at the end.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses code points written with more bytes than they need (C0 80 for 0), those past the
    // Unicode range, and surrogates.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// `where` is empty for a text and " in '<path>'" for a file; it is placed straight after "Invalid
// YAML" in the messages.
ordered_json parse_text(std::string_view text, const std::string& where) {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  if (!valid_utf8(text)) throw YAMLError(fmt::format("Invalid YAML{}: the text is not valid UTF-8", where));
  std::vector<YAML::Node> docs;
  try {
    // LoadAll rather than Load, so that further documents are noticed and refused below instead of
    // being dropped silently.
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::DeepRecursion& e) {
    // The parser's own guard against a stack overflow.
    throw YAMLError(fmt::format("Invalid YAML{}{}: {}", where, location(e.mark), too_deep_text()));
  } catch (const YAML::Exception& e) {
    throw YAMLError(fmt::format("Invalid YAML{}{}: {}", where, location(e.mark), e.msg));
  }
  if (docs.empty()) return nullptr;
  if (docs.size() > 1)
    throw YAMLError(fmt::format("Invalid YAML{}: expected a single document, found {}", where, docs.size()));
  try {
    return Converter().convert(docs.front());
  } catch (const YAMLError& e) {
    // Without a file name the converter's message is complete as it is; otherwise it is thrown
    // again with the file named.
    if (where.empty()) throw;
    throw YAMLError(fmt::format("Invalid YAML{}: {}", where, e.what()));
  }
}

// Text of a float that reads back as the same float.
std::string float_text(double v) {
  // These spellings are the ones resolve_float recognises.
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  std::string s = fmt::format("{}", v);
  // A whole number prints without a dot, and "3" would read back as an integer, so it becomes
  // "3.0".
  if (s.find_first_of(".eEn") == std::string::npos) return s + ".0";
  if (s.find('.') == std::string::npos) {
    // "1e-05" -> "1.0e-05", the form every YAML 1.1 reader takes as a float.
    auto e = s.find_first_of("eE");
    s.insert(e, ".0");
  }
  return s;
}

// True for a text that would come back as something else if written plain, such as "1", "no" or
// "", and for "<<", which as a key would be taken for a merge. Quotes needed for syntax reasons
// are left to the emitter.
bool needs_quotes(const std::string& s) {
  if (s == "<<") return true;
  return !resolve_plain_scalar(s).is_string();
}

void emit_string(YAML::Emitter& out, const std::string& s) {
  if (needs_quotes(s)) out << YAML::DoubleQuoted << s;
  else out << s;
}

void emit(YAML::Emitter& out, const ordered_json& j) {
  switch (j.type()) {
    case ordered_json::value_t::null:
      out << YAML::Null;
      break;
    case ordered_json::value_t::boolean:
      out << j.get<bool>();
      break;
    case ordered_json::value_t::number_integer:
      out << j.get<std::int64_t>();
      break;
    case ordered_json::value_t::number_unsigned:
      out << j.get<std::uint64_t>();
      break;
    case ordered_json::value_t::number_float:
      // Bypasses emit_string on purpose: that would see a text resolving to a float and quote it,
      // and it would read back as a string.
      out << float_text(j.get<double>());
      break;
    case ordered_json::value_t::string:
      emit_string(out, j.get_ref<const std::string&>());
      break;
    case ordered_json::value_t::array:
      if (j.empty()) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        break;
      }
      out << YAML::BeginSeq;
      for (const auto& item : j) emit(out, item);
      out << YAML::EndSeq;
      break;
    case ordered_json::value_t::object:
      if (j.empty()) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        break;
      }
      out << YAML::BeginMap;
      for (const auto& [k, v] : j.items()) {
        out << YAML::Key;
        // Keys follow the same quoting rule as values, so a key "true" is quoted.
        emit_string(out, k);
        out << YAML::Value;
        emit(out, v);
      }
      out << YAML::EndMap;
      break;
    case ordered_json::value_t::binary:
    case ordered_json::value_t::discarded:
      throw TypeError("Binary values cannot be written as YAML");
  }
}

std::string os_error_text(int err, const std::filesystem::path& path) {
  return fmt::format("{}: '{}'", std::strerror(err), path.string());
}

[[noreturn]] void throw_os_error(int err, const std::filesystem::path& path) {
  std::string msg = os_error_text(err, path);
  if (err == ENOENT) throw FileNotFoundError(msg);
  if (err == EACCES || err == EPERM) throw PermissionError(msg);
  throw OSError(msg);
}

}  // namespace

// The first matching type wins and whatever no rule accepts is text. The typed results come from
// the helpers above, each of which reports a mismatch with nullopt.
ordered_json resolve_plain_scalar(std::string_view text) {
  if (is_null_text(text)) return nullptr;
  if (auto b = resolve_bool(text)) return *b;
  if (auto i = resolve_int(text)) return *i;
  if (auto f = resolve_float(text)) return *f;
  return std::string(text);
}

ordered_json yaml_text_to_json(std::string_view text) { return parse_text(text, {}); }

std::string json_to_yaml_text(const ordered_json& data) {
  YAML::Emitter out;
  out.SetIndent(2);
  out.SetNullFormat(YAML::LowerNull);
  out.SetBoolFormat(YAML::TrueFalseBool);
  // The two boolean settings are independent: the first picks the words true and false, the second
  // their lower case.
  out.SetBoolFormat(YAML::LowerCase);
  emit(out, data);
  // The emitter records an error instead of throwing, so it is asked once after the whole tree is
  // written.
  if (!out.good()) throw ValueError(fmt::format("Cannot write YAML: {}", out.GetLastError()));
  std::string text = out.c_str();
  text.push_back('\n');
  return text;
}

ordered_json load_yaml(const std::filesystem::path& path) {
  std::error_code ec;
  // Tested first because on Linux opening a directory for reading succeeds and only the read
  // fails. With the error code overload a missing path does not throw here and is reported by
  // fopen below.
  if (std::filesystem::is_directory(path, ec)) throw_os_error(EISDIR, path);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw_os_error(errno, path);
  std::string content;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, n);
  // errno is saved before fclose, which may change it.
  int read_error = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (read_error) throw_os_error(read_error, path);
  return parse_text(content, fmt::format(" in '{}'", path.string()));
}

void save_yaml(const std::filesystem::path& path, const ordered_json& data) {
  // The text is built before the file is opened, so a tree that cannot be written as YAML leaves
  // an existing file untouched.
  const std::string text = json_to_yaml_text(data);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw_os_error(errno, path);
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  int err = ok ? 0 : errno;
  // Buffered bytes may reach the disk only on closing, so a full disk can show up here. An earlier
  // write error keeps its own code.
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) throw_os_error(err ? err : EIO, path);
}

}  // namespace karvost::foundation
