#pragma once
// What the settings need of the machine (logical CPUs, memory), the default
// console log format and the start-up banner.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/logging.h"

namespace karvost::foundation {

struct DIAWorkflowSettings;

// Logical CPUs online; nullopt when the system cannot tell.
std::optional<int> logical_cpu_count();

struct MemoryInfo {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};
// Parses the text of /proc/meminfo: "MemTotal" and "MemAvailable" (kB);
// without "MemAvailable", free plus buffers plus page cache. nullopt when
// "MemTotal" is missing.
std::optional<MemoryInfo> parse_meminfo(std::string_view text);
// The machine's memory, read from /proc/meminfo; nullopt when unreadable.
std::optional<MemoryInfo> read_memory_info();

// Console line of the default log format: "YYYY-MM-DD HH:MM:SS | LEVEL | message",
// the time in green and level and message in the level's colour when
// `colour` is on.
std::string format_default_console(const log::Record& record, bool colour);

// Replaces every sink by one standard-error sink at INFO with the default
// format (coloured when standard error is a terminal). Returns the sink id.
int configure_default_logger();

// The banner line: "Peltrane version: <APP_VERSION> | C++ runtime: ... |
// System: <system release version> | Machine: <architecture>".
std::string system_banner();

// The compiler and C++ runtime the program was built with, e.g. "GCC
// 12.2.0, libstdc++ 12".
std::string runtime_text();

// Logs the banner and "NVIDIA GPU available: {}" with the GPU count, both at
// INFO. The settings argument is accepted and not used.
void display_system_info(const DIAWorkflowSettings* settings = nullptr);

}  // namespace karvost::foundation
