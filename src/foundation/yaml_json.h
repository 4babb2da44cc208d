#pragma once
// YAML files and texts as nlohmann::ordered_json trees, the neutral form in
// which settings, checkpoint side files and report specifications travel.
//
// Reading builds plain data only (mappings, sequences, scalars): mapping key
// order is kept, and a plain (unquoted) scalar is typed the way a YAML 1.1
// loader types it, so "42" is an integer, "0.5" and "1.0e-3" are floats,
// "true"/"yes"/"on" are booleans and "~"/"null"/"" is null; exponent floats
// without a dot ("1e-3") are taken as floats too. Quoted scalars are always
// text. Explicit standard tags (!!str, !!int, !!float, !!bool, !!null, !!map,
// !!seq, ...) are honoured; any other tag is refused, so a file can never ask
// for an object to be constructed.
//
// Writing produces block-style YAML in the tree's own key order; a text that
// would read back as another type ("true", "1", "") is quoted, floats keep a
// dot or exponent so they read back as floats.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/errors.h"

namespace karvost::foundation {

// Malformed YAML (syntax error, several documents, unsupported tag, ...).
KARVOST_ERROR_KIND(YAMLError, ValueError)

// Reads a YAML file (UTF-8). An empty file gives null. A missing file throws
// FileNotFoundError "No such file or directory: '<path>'"; an unreadable one
// OSError; malformed content YAMLError naming the file.
nlohmann::ordered_json load_yaml(const std::filesystem::path& path);

// Writes `data` as block-style YAML (UTF-8), replacing the file. Throws
// OSError when the file cannot be written.
void save_yaml(const std::filesystem::path& path, const nlohmann::ordered_json& data);

// The same conversions on texts. yaml_text_to_json throws YAMLError.
nlohmann::ordered_json yaml_text_to_json(std::string_view text);
std::string json_to_yaml_text(const nlohmann::ordered_json& data);

// How a plain (unquoted) YAML scalar text is typed: the resulting JSON value
// (integer, float, boolean, null or string).
nlohmann::ordered_json resolve_plain_scalar(std::string_view text);

}  // namespace karvost::foundation
