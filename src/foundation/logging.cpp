/*
 * Builds log records and hands them to a process-wide list of sinks guarded by one mutex. A
 * message passes through log_message, which stamps time, process id and extra fields, and then
 * emit, which checks level and filter for every sink in turn. Records rebuilt from JSON can enter
 * at emit directly and keep their own stamps. A capture scope works through the same list: it adds
 * a collecting sink and can raise the levels of the others while it lives.
 */
#include "foundation/logging.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <vector>

#include "foundation/errors.h"

namespace karvost::log {
namespace {

// One registered sink with its own threshold; an empty filter lets everything through.
struct Entry {
  int id;
  std::shared_ptr<Sink> sink;
  Level min_level;
  Filter filter;
};

// The shared state behind the free functions, to be touched only with the mutex held. It starts
// with a console sink at INFO, which takes id 1, so logging works before any set-up.
struct Core {
  std::mutex mutex;
  std::vector<Entry> sinks;
  int next_id = 1;
  nlohmann::ordered_json process_extra = nlohmann::ordered_json::object();
  Core() {
    sinks.push_back({next_id++, std::make_shared<ConsoleSink>(), Level::INFO, {}});
  }
};

Core& core() {
  static Core* c = new Core();  // never destroyed: logging stays usable at exit
  return *c;
}

// Local time with milliseconds. strftime has no field for fractions, so the part below a second is
// split off first and appended with three digits, 7 ms as ".007".
std::string time_text(std::chrono::system_clock::time_point t, bool with_date) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  auto ms = duration_cast<milliseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, with_date ? "%Y-%m-%d %H:%M:%S" : "%H:%M:%S", &tm);
  return fmt::format("{}.{:03d}", buf, static_cast<int>(ms));
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::SUCCESS: return "SUCCESS";
    case Level::WARNING: return "WARNING";
    case Level::ERROR: return "ERROR";
    case Level::CRITICAL: return "CRITICAL";
  }
  // Reached only by values outside the enumerators, such as a number cast to Level.
  return "INFO";
}

// Upper-cases the name and compares it with the text of each level, so "Warning" matches but short
// forms such as "warn" throw.
Level level_from_name(std::string_view name) {
  std::string up(name);
  std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
  for (Level l : {Level::DEBUG, Level::INFO, Level::SUCCESS, Level::WARNING, Level::ERROR, Level::CRITICAL})
    if (level_name(l) == up) return l;
  throw ValueError(fmt::format("Unknown log level: {}", name));
}

nlohmann::ordered_json Record::to_json() const {
  using namespace std::chrono;
  nlohmann::ordered_json j;
  j["level"] = std::string(level_name(level));
  // Microseconds since the clock's epoch as an integer; from_json reads the same unit.
  j["time"] = duration_cast<microseconds>(time.time_since_epoch()).count();
  j["message"] = message;
  j["extra"] = extra;
  j["file"] = file;
  j["line"] = line;
  j["process_id"] = process_id;
  return j;
}

// Level, time and message are required, and at() throws when one is absent. The other fields keep
// the defaults of Record when missing.
Record Record::from_json(const nlohmann::ordered_json& j) {
  Record r;
  r.level = level_from_name(j.at("level").get<std::string>());
  r.time = std::chrono::system_clock::time_point(
      std::chrono::microseconds(j.at("time").get<std::int64_t>()));
  r.message = j.at("message").get<std::string>();
  if (j.contains("extra")) r.extra = j["extra"];
  if (j.contains("file")) r.file = j["file"].get<std::string>();
  if (j.contains("line")) r.line = j["line"].get<int>();
  if (j.contains("process_id")) r.process_id = j["process_id"].get<std::int64_t>();
  return r;
}

std::string format_console(const Record& r) {
  return fmt::format("{} | {:<8} | {}", time_text(r.time, false), level_name(r.level), r.message);
}

// A worker value that is missing or not a string falls back to the plain file format, which has
// the same date and columns without the bracketed name.
std::string format_with_worker(const Record& r) {
  if (r.extra.is_object() && r.extra.contains("worker") && r.extra["worker"].is_string())
    return fmt::format("{} | {:<8} | [{}] {}", time_text(r.time, true), level_name(r.level),
                       r.extra["worker"].get<std::string>(), r.message);
  return format_file(r);
}

std::string format_file(const Record& r) {
  return fmt::format("{} | {:<8} | {}", time_text(r.time, true), level_name(r.level), r.message);
}

ConsoleSink::ConsoleSink(Formatter formatter, bool to_stdout)
    : formatter_(std::move(formatter)), to_stdout_(to_stdout) {}

void ConsoleSink::write(const Record& record) {
  std::string line = formatter_(record);
  line.push_back('\n');
  std::FILE* out = to_stdout_ ? stdout : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
}

void ConsoleSink::flush() { std::fflush(to_stdout_ ? stdout : stderr); }

// Opens in append mode, so earlier content stays. The parent check skips create_directories for a
// bare file name, whose parent path is empty.
FileSink::FileSink(const std::filesystem::path& path, Formatter formatter)
    : formatter_(std::move(formatter)) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  file_ = std::fopen(path.c_str(), "a");
  if (!file_) throw OSError(fmt::format("Cannot open log file {}", path.string()));
}

FileSink::~FileSink() {
  if (file_) std::fclose(file_);
}

void FileSink::write(const Record& record) {
  std::string line = formatter_(record);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), file_);
  // Flushed after each record, so lines already written are not lost in the stdio buffer if the
  // process dies.
  std::fflush(file_);
}

void FileSink::flush() { std::fflush(file_); }

CallbackSink::CallbackSink(std::function<void(const Record&)> callback)
    : callback_(std::move(callback)) {}

void CallbackSink::write(const Record& record) { callback_(record); }

// Ids come from a counter that only grows, so an id kept after its sink was removed can never
// address a later one.
int add_sink(std::shared_ptr<Sink> sink, Level min_level, Filter filter) {
  auto& c = core();
  std::lock_guard lock(c.mutex);
  int id = c.next_id++;
  c.sinks.push_back({id, std::move(sink), min_level, std::move(filter)});
  return id;
}

// An unknown id is ignored, as it is in set_sink_level.
void remove_sink(int id) {
  auto& c = core();
  std::lock_guard lock(c.mutex);
  std::erase_if(c.sinks, [id](const Entry& e) { return e.id == id; });
}

void remove_all_sinks() {
  auto& c = core();
  std::lock_guard lock(c.mutex);
  c.sinks.clear();
}

void set_sink_level(int id, Level min_level) {
  auto& c = core();
  std::lock_guard lock(c.mutex);
  for (auto& e : c.sinks)
    if (e.id == id) e.min_level = min_level;
}

void flush() {
  auto& c = core();
  std::lock_guard lock(c.mutex);
  for (auto& e : c.sinks) e.sink->flush();
}

// The new console gets a fresh id, so callers must use the returned one rather than an earlier id.
int reset_default_console(Level min_level) {
  remove_all_sinks();
  return add_sink(std::make_shared<ConsoleSink>(), min_level);
}

void set_process_extra(const std::string& key, nlohmann::ordered_json value) {
  auto& c = core();
  std::lock_guard lock(c.mutex);
  c.process_extra[key] = std::move(value);
}

void clear_process_extra() {
  auto& c = core();
  std::lock_guard lock(c.mutex);
  c.process_extra = nlohmann::ordered_json::object();
}

// Looks at levels only, not filters: true means a sink may take the record, while false means none
// will.
bool enabled(Level level) {
  auto& c = core();
  std::lock_guard lock(c.mutex);
  for (auto& e : c.sinks)
    if (static_cast<int>(level) >= static_cast<int>(e.min_level)) return true;
  return false;
}

// The lock is held while filters and sinks run, which keeps records in the same order in every
// sink. Filters and sinks must therefore not call back into these logging functions, because the
// mutex is not recursive.
void emit(Record record) {
  auto& c = core();
  std::lock_guard lock(c.mutex);
  for (auto& e : c.sinks) {
    if (static_cast<int>(record.level) < static_cast<int>(e.min_level)) continue;
    if (e.filter && !e.filter(record)) continue;
    try {
      e.sink->write(record);
    } catch (...) {
      // A failing sink must not take the caller down with it.
    }
  }
}

void log_message(Level level, std::string message, nlohmann::ordered_json extra) {
  Record r;
  r.level = level;
  r.time = std::chrono::system_clock::now();
  r.message = std::move(message);
  r.process_id = static_cast<std::int64_t>(::getpid());
  {
    // This block ends before emit is called, since emit locks the same mutex.
    auto& c = core();
    std::lock_guard lock(c.mutex);
    r.extra = c.process_extra;
  }
  // Fields of the call are laid over the process-wide ones, so the same key takes the call's
  // value. Anything but an object is ignored.
  if (extra.is_object())
    for (auto& [k, v] : extra.items()) r.extra[k] = v;
  emit(std::move(r));
}

// Owned jointly by the scope and its sink's callback. It has its own mutex because readers do not
// take the logging lock; during emit this one is taken second.
struct CaptureScope::State {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

// Muting comes before add_sink, so the capturing sink keeps its own level. The lock is confined to
// the if block because add_sink takes it again.
CaptureScope::CaptureScope(Level min_level, bool exclusive)
    : state_(std::make_shared<State>()), exclusive_(exclusive) {
  if (exclusive_) {
    auto& c = core();
    std::lock_guard lock(c.mutex);
    // Silence the other sinks while capturing, so tests keep a clean console.
    for (auto& e : c.sinks) {
      muted_.emplace_back(e.id, e.min_level);
      // Above CRITICAL (50), so no named level reaches it. The former level is remembered first
      // for the destructor.
      e.min_level = static_cast<Level>(1000);
    }
  }
  // The callback holds the state itself rather than the scope object.
  auto st = state_;
  sink_id_ = add_sink(std::make_shared<CallbackSink>([st](const Record& r) {
                        std::lock_guard lock(st->mutex);
                        st->records.push_back(r);
                      }),
                      min_level);
}

// Puts back the remembered levels; sinks removed in the meantime are skipped by set_sink_level.
// Without exclusive the list is empty and only the capturing sink goes.
CaptureScope::~CaptureScope() {
  remove_sink(sink_id_);
  for (auto& [id, level] : muted_) set_sink_level(id, level);
}

// Returns a copy, so the caller can walk it while other threads go on logging.
std::vector<Record> CaptureScope::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

// The level must match exactly, not merely be reached; the text is a case-sensitive substring.
bool CaptureScope::contains(Level level, std::string_view text) const {
  std::lock_guard lock(state_->mutex);
  for (auto& r : state_->records)
    if (r.level == level && r.message.find(text) != std::string::npos) return true;
  return false;
}

std::size_t CaptureScope::count(Level level) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(
      std::count_if(state_->records.begin(), state_->records.end(),
                    [level](const Record& r) { return r.level == level; }));
}

}  // namespace karvost::log
