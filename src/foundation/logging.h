#pragma once
// The logging facility of the whole system.
//
// A record has a level, a time, a message (already formatted) and extra
// fields (for instance the worker name). Records go to every registered sink
// whose minimum level they reach. Sinks format records themselves; the
// console, file and callback sinks cover the console, the log files, the
// worker log queue and the desktop window.
//
// Messages use brace placeholders: log::info("Run {} has {} spectra", name, n).
// Text from outside is data, never a format string: log::info("{}", text).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace karvost::log {

enum class Level : int {
  DEBUG = 10,
  INFO = 20,
  SUCCESS = 25,
  WARNING = 30,
  ERROR = 40,
  CRITICAL = 50,
};

// "DEBUG", "INFO", ... and back (case-insensitive; throws ValueError).
std::string_view level_name(Level level);
Level level_from_name(std::string_view name);

struct Record {
  Level level = Level::INFO;
  std::chrono::system_clock::time_point time{};
  std::string message;
  // Per-record extra fields, e.g. {"worker": "search-1"}.
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
  // Where the record came from (source file and line), optional.
  std::string file;
  int line = 0;
  // Process that emitted it.
  std::int64_t process_id = 0;

  // Serialised form for queues and the desktop window; from_json is the
  // inverse (time is kept to the microsecond).
  nlohmann::ordered_json to_json() const;
  static Record from_json(const nlohmann::ordered_json& j);
};

// Formats a record as one line of text (without the trailing newline).
using Formatter = std::function<std::string(const Record&)>;

// "{time:HH:MM:SS.mmm} | {level:<8} | {message}", the console format.
std::string format_console(const Record& r);
// Like the console format, with "[{worker}] " before the message when the
// record carries a "worker" extra field; the format of "all.log".
std::string format_with_worker(const Record& r);
// "YYYY-MM-DD HH:MM:SS.mmm | LEVEL    | message", used by log files.
std::string format_file(const Record& r);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

// Writes formatted lines to standard error (default) or standard output.
class ConsoleSink : public Sink {
 public:
  explicit ConsoleSink(Formatter formatter = format_console, bool to_stdout = false);
  void write(const Record& record) override;
  void flush() override;

 private:
  Formatter formatter_;
  bool to_stdout_;
};

// Appends formatted lines to a file (created with its parent folder).
class FileSink : public Sink {
 public:
  explicit FileSink(const std::filesystem::path& path, Formatter formatter = format_file);
  ~FileSink() override;
  void write(const Record& record) override;
  void flush() override;

 private:
  std::FILE* file_ = nullptr;
  Formatter formatter_;
};

// Hands each record to a callback (queues, the desktop window, tests).
class CallbackSink : public Sink {
 public:
  explicit CallbackSink(std::function<void(const Record&)> callback);
  void write(const Record& record) override;

 private:
  std::function<void(const Record&)> callback_;
};

// Optional extra filter of a sink, applied after the level check.
using Filter = std::function<bool(const Record&)>;

// Registers a sink; returns its id for remove_sink.
int add_sink(std::shared_ptr<Sink> sink, Level min_level = Level::DEBUG, Filter filter = {});
void remove_sink(int id);
// Removes every sink (the default console sink included).
void remove_all_sinks();
void set_sink_level(int id, Level min_level);
void flush();

// Restores the state at start-up: one console sink on standard error at INFO
// (the default console format). Returns the sink id.
int reset_default_console(Level min_level = Level::INFO);

// Extra fields added to every record of this process (e.g. the worker name).
void set_process_extra(const std::string& key, nlohmann::ordered_json value);
void clear_process_extra();

// Emits a record already built (for instance one re-emitted from a queue).
void emit(Record record);
// Emits a message at a level, with optional extra fields.
void log_message(Level level, std::string message,
                 nlohmann::ordered_json extra = nlohmann::ordered_json::object());

// True when some sink would take a record at this level; lets callers skip
// expensive formatting.
bool enabled(Level level);

template <typename... Args>
void log(Level level, fmt::format_string<Args...> fmt_text, Args&&... args) {
  if (!enabled(level)) return;
  log_message(level, fmt::format(fmt_text, std::forward<Args>(args)...));
}

template <typename... Args>
void debug(fmt::format_string<Args...> f, Args&&... a) { log(Level::DEBUG, f, std::forward<Args>(a)...); }
template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... a) { log(Level::INFO, f, std::forward<Args>(a)...); }
template <typename... Args>
void success(fmt::format_string<Args...> f, Args&&... a) { log(Level::SUCCESS, f, std::forward<Args>(a)...); }
template <typename... Args>
void warning(fmt::format_string<Args...> f, Args&&... a) { log(Level::WARNING, f, std::forward<Args>(a)...); }
template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... a) { log(Level::ERROR, f, std::forward<Args>(a)...); }
template <typename... Args>
void critical(fmt::format_string<Args...> f, Args&&... a) { log(Level::CRITICAL, f, std::forward<Args>(a)...); }

// Collects the records emitted while it lives (tests and warning checks).
class CaptureScope {
 public:
  explicit CaptureScope(Level min_level = Level::DEBUG, bool exclusive = true);
  ~CaptureScope();
  CaptureScope(const CaptureScope&) = delete;
  CaptureScope& operator=(const CaptureScope&) = delete;

  std::vector<Record> records() const;
  // True when some record at `level` contains `text`.
  bool contains(Level level, std::string_view text) const;
  std::size_t count(Level level) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  int sink_id_ = -1;
  bool exclusive_;
  std::vector<std::pair<int, Level>> muted_;
};

}  // namespace karvost::log
