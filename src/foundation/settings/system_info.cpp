/*
 * Describes the machine and the build for the log and sets up the console logger. The facts come
 * from compiler macros, uname, sysconf and /proc/meminfo; where the system gives no answer, the
 * result is an empty optional or the word "unknown". Parsing of the memory text is kept apart from
 * reading the file, so it works on any text passed in.
 */
#include "foundation/settings/system_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "foundation/utils.h"
#include "foundation/version.h"

namespace karvost::foundation {
namespace {

std::string_view level_colour(log::Level level) {
  switch (level) {
    case log::Level::DEBUG: return "\x1b[34m\x1b[1m";
    case log::Level::INFO: return "\x1b[1m";
    case log::Level::SUCCESS: return "\x1b[32m\x1b[1m";
    case log::Level::WARNING: return "\x1b[33m\x1b[1m";
    case log::Level::ERROR: return "\x1b[31m\x1b[1m";
    case log::Level::CRITICAL: return "\x1b[41m\x1b[1m";
  }
  return "";
}

constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

// Clang is tested first because it defines __GNUC__ as well. _GLIBCXX_RELEASE comes from the
// library headers, so it is tested apart from the compiler.
std::string runtime_text() {
#if defined(__clang__)
  std::string compiler = fmt::format("Clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  std::string compiler = fmt::format("GCC {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  std::string compiler = "unknown compiler";
#endif
#if defined(_GLIBCXX_RELEASE)
  return fmt::format("{}, libstdc++ {}", compiler, _GLIBCXX_RELEASE);
#else
  return compiler;
#endif
}

std::optional<int> logical_cpu_count() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 on failure, so the caller gets no count instead of a negative one.
  if (n < 1) return std::nullopt;
  return static_cast<int>(n);
}

std::optional<MemoryInfo> parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total, available, free_kb, buffers, cached;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    unsigned long long kb = 0;
    if (std::sscanf(line.c_str() + colon + 1, "%llu", &kb) != 1) continue;
    // Names are compared whole, so "SwapCached" is not counted as "Cached".
    if (name == "MemTotal") total = kb;
    else if (name == "MemAvailable") available = kb;
    else if (name == "MemFree") free_kb = kb;
    else if (name == "Buffers") buffers = kb;
    else if (name == "Cached") cached = kb;
  }
  if (!total) return std::nullopt;
  MemoryInfo info;
  info.total_bytes = *total * 1024;
  // Without MemAvailable the estimate is free plus buffers plus cached, a missing one counting as
  // 0: 1000, 200 and 300 kB give 1500 kB, or 1536000 bytes.
  std::uint64_t avail_kb =
      available ? *available : free_kb.value_or(0) + buffers.value_or(0) + cached.value_or(0);
  info.available_bytes = avail_kb * 1024;
  return info;
}

std::optional<MemoryInfo> read_memory_info() {
  std::ifstream in("/proc/meminfo");
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  return parse_meminfo(buffer.str());
}

std::string format_default_console(const log::Record& record, bool colour) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(record.time);
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  // localtime_r fills the caller's own tm, so threads that format at the same time don't share a
  // buffer.
  localtime_r(&tt, &tm);
  char time_buf[32];
  std::strftime(time_buf, sizeof time_buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string_view level = log::level_name(record.level);
  if (!colour) return fmt::format("{} | {} | {}", time_buf, level, record.message);
  std::string_view lc = level_colour(record.level);
  return fmt::format("{}{}{} | {}{}{} | {}{}{}", kGreen, time_buf, kReset, lc, level, kReset, lc, record.message,
                     kReset);
}

int configure_default_logger() {
  // Old sinks go first so that a repeated call doesn't print lines twice. Sinks added before this
  // call are lost, so add others afterwards.
  log::remove_all_sinks();
  const bool colour = ::isatty(STDERR_FILENO) == 1;
  // Colour is captured by value because the formatter outlives this function.
  auto formatter = [colour](const log::Record& r) { return format_default_console(r, colour); };
  return log::add_sink(std::make_shared<log::ConsoleSink>(formatter), log::Level::INFO);
}

std::string system_banner() {
  std::string system = "unknown";
  std::string machine = "unknown";
  struct utsname u {};
  if (::uname(&u) == 0) {
    system = fmt::format("{} {} {}", u.sysname, u.release, u.version);
    machine = u.machine;
  }
  return fmt::format("Peltrane version: {} | C++ runtime: {} | System: {} | Machine: {}", APP_VERSION,
                     runtime_text(), system, machine);
}

void display_system_info(const DIAWorkflowSettings* /*settings*/) {
  // The banner is passed as an argument so that braces in the system's text aren't read as
  // placeholders.
  log::info("{}", system_banner());
  log::info("NVIDIA GPU available: {}", get_nvidia_gpu_count());
}

}  // namespace karvost::foundation
