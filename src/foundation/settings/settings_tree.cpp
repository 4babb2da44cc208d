/*
 * Checks settings texts, words the messages for bad or unknown keys, and turns the workflow
 * settings tree into JSON and back. One private parser decides what a channel list is, so the
 * check that reports a problem and the parser that throws can't disagree. Restoring a tree gathers
 * its problems in one issue list and throws them together once reading is done.
 */
#include "foundation/settings/settings.h"
#include "foundation/settings/settings_tree.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "foundation/logging.h"

namespace karvost::foundation {
namespace {

std::string issues_message(const std::vector<SettingsIssue>& issues) {
  std::string msg = fmt::format("Invalid settings: {} error{}", issues.size(), issues.size() == 1 ? "" : "s");
  for (const auto& issue : issues) msg += fmt::format("\n  {}: {}", issue.key, issue.reason);
  return msg;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Splits a channel list into its number texts; nullopt when any part is
// not a plain non-negative integer.
std::optional<std::vector<int>> channel_numbers(std::string_view text) {
  std::vector<int> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t comma = text.find(',', pos);
    std::string_view part = trim(text.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
    // An empty part rejects "", "4,,8" and a trailing comma as in "4,". Nine digits reach at most
    // 999999999, which fits a 32-bit int, so the conversion below can't overflow and its result
    // needs no check.
    if (part.empty() || part.size() > 9) return std::nullopt;
    for (char c : part)
      if (c < '0' || c > '9') return std::nullopt;
    int v = 0;
    std::from_chars(part.data(), part.data() + part.size(), v);
    out.push_back(v);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

}  // namespace

// The base is initialised before issues_, so the message is built while the parameter still holds
// the issues; the move takes them afterwards.
SettingsValidationError::SettingsValidationError(std::vector<SettingsIssue> issues)
    : SettingsError(issues_message(issues)), issues_(std::move(issues)) {}

namespace settings_detail {

std::string describe(const SettingsJson& value) {
  switch (value.type()) {
    case SettingsJson::value_t::null: return "none";
    case SettingsJson::value_t::boolean: return fmt::format("a boolean ({})", value.get<bool>());
    case SettingsJson::value_t::number_integer:
    case SettingsJson::value_t::number_unsigned: return fmt::format("an integer ({})", value.dump());
    case SettingsJson::value_t::number_float: return fmt::format("a number ({})", value.dump());
    case SettingsJson::value_t::string: {
      std::string text = value.get<std::string>();
      if (text.size() > 60) text = text.substr(0, 57) + "...";
      return fmt::format("text '{}'", text);
    }
    case SettingsJson::value_t::array: return fmt::format("a list of {} item{}", value.size(), value.size() == 1 ? "" : "s");
    case SettingsJson::value_t::object: return "a mapping";
    default: return "an unsupported value";
  }
}

std::string join_choices(std::span<const std::string_view> choices) {
  std::string out;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("'{}'", choices[i]);
  }
  return out;
}

namespace {

// Edits (insertions, deletions, substitutions) between two short texts.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // row[j] is about to be overwritten, but the next column needs its old value as the
      // diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

std::string nearest_name(const std::string& key, const std::vector<std::string>& known) {
  std::string best;
  std::size_t best_distance = 3;  // suggest only a near name
  for (const auto& name : known) {
    const std::size_t d = edit_distance(key, name);
    // The strict comparison allows distances up to 2 and keeps the earlier of two equally near
    // names. "n_core" finds "n_cores" at distance 1; with nothing that near the result is empty,
    // which the warning reads as no suggestion.
    if (d < best_distance) {
      best_distance = d;
      best = name;
    }
  }
  return best;
}

void warn_unknown_key(const std::string& section, const std::string& key, const std::vector<std::string>& known) {
  const std::string best = nearest_name(key, known);
  if (best.empty()) {
    log::warning("Unknown settings key '{}.{}' is ignored", section, key);
  } else {
    log::warning("Unknown settings key '{}.{}' is ignored (did you mean '{}.{}'?)", section, key, section, best);
  }
}

}  // namespace settings_detail

std::optional<std::string> check_channel_list(std::string_view text) {
  if (channel_numbers(text)) return std::nullopt;
  return fmt::format("expected channel numbers separated by commas (such as '4,8'), got '{}'", text);
}

std::optional<std::string> check_model_name(std::string_view text) {
  bool ok = !text.empty() && text.size() <= 128 && text.front() != '.';
  for (char c : text) {
    // isalnum is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast.
    ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.');
  }
  if (ok) return std::nullopt;
  return fmt::format("expected a model name of letters, digits, '_', '-' and '.', got '{}'", text);
}

std::vector<int> parse_channel_list(std::string_view text) {
  auto numbers = channel_numbers(text);
  // The check parses the same text by the same rules and so fails too; its optional holds a
  // message here.
  if (!numbers) throw SettingsError(*check_channel_list(text));
  return *numbers;
}

SettingsJson DIAWorkflowSettings::to_json() const { return record_to_json(*this); }

DIAWorkflowSettings DIAWorkflowSettings::from_json(const SettingsJson& tree) {
  std::vector<SettingsIssue> issues;
  if (tree.is_object()) {
    // Root keys are compared here, and read_record gets the same list, so one exception can carry
    // both kinds of problem.
    auto names = record_field_names<DIAWorkflowSettings>();
    for (const auto& [key, value] : tree.items()) {
      if (std::find(names.begin(), names.end(), key) == names.end()) issues.push_back({key, "unknown key"});
    }
  }
  DIAWorkflowSettings settings;
  read_record(tree, settings, "", issues);
  if (!issues.empty()) throw SettingsValidationError(std::move(issues));
  return settings;
}

DIAWorkflowSettings DIAWorkflowSettings::to_mbr_config() const {
  DIAWorkflowSettings copy = *this;
  copy.general.save_mbr_library = false;
  copy.search.n_target_candidates = 5;
  // Halved from this tree, which itself stays unchanged: 0.5 becomes 0.25, and the default 0.0
  // stays 0.0. Calling this method on its own result halves again.
  copy.search.target_rt_tolerance = search.target_rt_tolerance / 2.0;
  copy.fdr.inference_strategy = "library";
  copy.library.library_file = output_directory / "spectral_library.mbr.ddb";
  copy.library.generate = false;
  return copy;
}

SettingsJson settings_defaults() { return DIAWorkflowSettings{}.to_json(); }

}  // namespace karvost::foundation
