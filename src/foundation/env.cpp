/*
 * Finds the nearest ".env" file, parses it and sets its variables in the process environment.
 * Control runs from load_environment() through read_environment() to the search, the owner and
 * permission check, and load_env_file(), which hands the text to EnvParser and applies the entries
 * with setenv. The parser moves one cursor through the text and keeps earlier entries so that
 * later values can refer to them. The results sit in one shared state object filled under a
 * once_flag, and both accessors call load_environment() before reading it.
 */
#include "foundation/env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "foundation/logging.h"

namespace karvost::foundation {
namespace {

namespace fs = std::filesystem;

// The casts matter: isalpha and isalnum are undefined for negative char values, which bytes above
// 127 can be.
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// Holds a view of the text and a reference to the lookup, so both must outlive it. An instance
// serves one parse() call, which moves the entries out.
class EnvParser {
 public:
  EnvParser(std::string_view text, const EnvLookup& lookup, std::vector<int>* bad_lines)
      : s_(text), lookup_(lookup), bad_lines_(bad_lines) {}

  std::vector<EnvEntry> parse() {
    while (pos_ < s_.size()) {
      skip_blanks();
      if (pos_ >= s_.size()) break;
      // A '\r' is consumed like an empty line, but next_char() counts only '\n', so a CRLF pair
      // raises the line number once.
      if (s_[pos_] == '\n' || s_[pos_] == '\r') {
        next_char();
        continue;
      }
      if (s_[pos_] == '#') {
        skip_line();
        continue;
      }
      const int start_line = line_;
      const std::size_t start_pos = pos_;
      if (!statement()) {
        if (bad_lines_) bad_lines_->push_back(start_line);
        // Resume after the line the statement started on.
        pos_ = start_pos;
        line_ = start_line;
        skip_line();
      }
    }
    return std::move(entries_);
  }

 private:
  void next_char() {
    if (s_[pos_] == '\n') ++line_;
    ++pos_;
  }
  void skip_blanks() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
  }
  bool at_line_end() const { return pos_ >= s_.size() || s_[pos_] == '\n' || s_[pos_] == '\r'; }
  void skip_line() {
    while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
    if (pos_ < s_.size()) next_char();
  }

  bool statement() {
    // The blank is part of the prefix, so "exported=1" still defines a variable named exported.
    if (s_.compare(pos_, 7, "export ") == 0 || s_.compare(pos_, 7, "export\t") == 0) {
      pos_ += 7;
      skip_blanks();
    }
    std::size_t name_start = pos_;
    while (pos_ < s_.size() && s_[pos_] != '=' && s_[pos_] != ' ' && s_[pos_] != '\t' && !at_line_end()) ++pos_;
    std::string name(s_.substr(name_start, pos_ - name_start));
    skip_blanks();
    if (pos_ >= s_.size() || s_[pos_] != '=') {
      // A bare name without a value sets nothing.
      if (valid_name(name) && at_line_end()) {
        skip_line();
        return true;
      }
      return false;
    }
    // skip_blanks() stops at a newline, so "NAME=" yields an empty value and does not pull in the
    // next line.
    ++pos_;
    skip_blanks();
    std::string value;
    if (pos_ < s_.size() && s_[pos_] == '\'') {
      if (!single_quoted(value)) return false;
      if (!rest_of_line_empty()) return false;
    } else if (pos_ < s_.size() && s_[pos_] == '"') {
      std::string raw;
      if (!double_quoted(raw)) return false;
      if (!rest_of_line_empty()) return false;
      value = interpolate(raw);
    } else {
      std::size_t start = pos_;
      while (!at_line_end()) {
        // A '#' inside a word belongs to the value: "a#b" stays whole, while "a #b" ends at the
        // blank and is trimmed to "a".
        if (s_[pos_] == '#' && pos_ > start && (s_[pos_ - 1] == ' ' || s_[pos_ - 1] == '\t')) break;
        ++pos_;
      }
      std::string_view raw = s_.substr(start, pos_ - start);
      while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
      value = interpolate(raw);
      skip_line();
    }
    if (!valid_name(name)) return false;
    // Stored only after interpolation, so a value sees just the entries above it, including an
    // earlier one of the same name.
    entries_.push_back({std::move(name), std::move(value)});
    return true;
  }

  bool single_quoted(std::string& out) {
    ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\\' && pos_ + 1 < s_.size() && (s_[pos_ + 1] == '\'' || s_[pos_ + 1] == '\\')) {
        out.push_back(s_[pos_ + 1]);
        pos_ += 2;
        continue;
      }
      if (c == '\'') {
        ++pos_;
        return true;
      }
      out.push_back(c);
      next_char();
    }
    return false;
  }

  bool double_quoted(std::string& out) {
    ++pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\\' && pos_ + 1 < s_.size()) {
        char e = s_[pos_ + 1];
        switch (e) {
          case 'n': out.push_back('\n'); break;
          case 't': out.push_back('\t'); break;
          case 'r': out.push_back('\r'); break;
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '\'': out.push_back('\''); break;
          // An unknown escape keeps its backslash: \d stays \d.
          default: out.push_back('\\'); out.push_back(e); break;
        }
        // The pair is skipped without next_char(), so a newline after a backslash has to be
        // counted here.
        if (e == '\n') ++line_;
        pos_ += 2;
        continue;
      }
      if (c == '"') {
        ++pos_;
        return true;
      }
      out.push_back(c);
      next_char();
    }
    return false;
  }

  // After a closing quote only blanks and a comment may follow; 'a'b makes the statement fail.
  bool rest_of_line_empty() {
    skip_blanks();
    if (pos_ < s_.size() && s_[pos_] == '#') {
      skip_line();
      return true;
    }
    if (!at_line_end()) return false;
    skip_line();
    return true;
  }

  // A value from the callback wins even when it is empty. Otherwise the search runs backwards, so
  // the latest of several equal names counts; an unknown name gives empty text.
  std::string lookup(const std::string& name) const {
    if (lookup_) {
      if (auto v = lookup_(name)) return *v;
    }
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
      if (it->name == name) return it->value;
    return {};
  }

  // Works in one pass, so inserted text is not expanded again. "${A:-b}" splits into name A and
  // fallback b, used when A is unset or empty. Without a closing brace or a valid name, the '$' is
  // copied as ordinary text.
  std::string interpolate(std::string_view raw) const {
    std::string out;
    std::size_t i = 0;
    while (i < raw.size()) {
      if (raw[i] == '$' && i + 1 < raw.size() && raw[i + 1] == '{') {
        std::size_t close = raw.find('}', i + 2);
        if (close != std::string_view::npos) {
          std::string_view inner = raw.substr(i + 2, close - i - 2);
          std::string_view name = inner;
          std::optional<std::string_view> fallback;
          if (auto sep = inner.find(":-"); sep != std::string_view::npos) {
            name = inner.substr(0, sep);
            fallback = inner.substr(sep + 2);
          }
          if (valid_name(name)) {
            std::string v = lookup(std::string(name));
            if (v.empty() && fallback) v = std::string(*fallback);
            out += v;
            i = close + 1;
            continue;
          }
        }
      }
      out.push_back(raw[i++]);
    }
    return out;
  }

  std::string_view s_;
  const EnvLookup& lookup_;
  std::vector<int>* bad_lines_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::vector<EnvEntry> entries_;
};

struct EnvState {
  std::once_flag once;
  EnvironmentValues values;
};

EnvState& state() {
  static EnvState s;
  return s;
}

// Copies the text, since a later setenv may invalidate the pointer getenv returned.
std::optional<std::string> getenv_text(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

fs::path find_env_file(const fs::path& start) {
  std::error_code ec;
  fs::path dir = fs::absolute(start, ec);
  if (ec) return {};
  while (true) {
    fs::path candidate = dir / ".env";
    // An error here counts as not found, and the walk continues with the parent.
    if (fs::is_regular_file(candidate, ec)) return candidate;
    // Tested after the candidate, so the root folder itself is still searched before the loop
    // ends.
    if (!dir.has_relative_path()) break;
    fs::path parent = dir.parent_path();
    if (parent == dir) break;
    dir = parent;
  }
  return {};
}

std::vector<EnvEntry> parse_env_text(std::string_view text, const EnvLookup& lookup, std::vector<int>* bad_lines) {
  // A UTF-8 byte order mark would otherwise become part of the first name and make it invalid.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return EnvParser(text, lookup, bad_lines).parse();
}

std::optional<std::string> env_file_distrust_reason(const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so owner and mode are those of the target file.
  if (::stat(path.c_str(), &st) != 0) return fmt::format("cannot read its status: {}", std::strerror(errno));
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return "it belongs to another user";
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "other users may write to it";
  return std::nullopt;
}

std::vector<std::string> load_env_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::vector<int> bad_lines;
  auto entries = parse_env_text(buffer.str(), getenv_text, &bad_lines);
  for (int line : bad_lines) log::warning("Could not parse line {} of {}", line, path.string());
  std::vector<std::string> set;
  for (const auto& e : entries) {
    if (e.name.rfind("LD_", 0) == 0) {
      log::warning("Ignoring {} in {}: dynamic loader variables are not taken from .env files", e.name,
                   path.string());
      continue;
    }
    // setenv with overwrite 0 also reports success for an existing variable, so this test keeps
    // such names out of the result. It also means that the first of two equal names in the file
    // wins.
    if (std::getenv(e.name.c_str())) continue;
    if (::setenv(e.name.c_str(), e.value.c_str(), 0) == 0) set.push_back(e.name);
  }
  return set;
}

EnvironmentValues read_environment(const fs::path& start) {
  EnvironmentValues values;
  values.env_file = find_env_file(start);
  if (!values.env_file.empty()) {
    if (auto reason = env_file_distrust_reason(values.env_file)) {
      log::warning("Not loading {}: {}", values.env_file.string(), *reason);
    } else {
      load_env_file(values.env_file);
    }
  }
  // Must follow the load, because the file itself may set this variable.
  if (const char* v = std::getenv("ENABLE_WORKFLOW_ENGINE")) values.workflow_engine = is_true_text(v);
  return values;
}

void load_environment() {
  auto& s = state();
  // Concurrent first callers wait here until the values are filled. If the function throws, the
  // flag stays unset and the next call tries again.
  std::call_once(s.once, [&s] {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // Without a working directory there is nowhere to search, so only the switch is read and the
    // path stays empty.
    if (ec) {
      if (const char* v = std::getenv("ENABLE_WORKFLOW_ENGINE")) s.values.workflow_engine = is_true_text(v);
      return;
    }
    s.values = read_environment(cwd);
  });
}

const fs::path& env_file_path() {
  load_environment();
  return state().values.env_file;
}

bool enable_workflow_engine() {
  load_environment();
  return state().values.workflow_engine;
}

bool is_true_text(std::string_view text) {
  // The length test comes first so that the loop can index four characters without further checks.
  if (text.size() != 4) return false;
  const char* t = "true";
  for (std::size_t i = 0; i < 4; ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != t[i]) return false;
  return true;
}

}  // namespace karvost::foundation
