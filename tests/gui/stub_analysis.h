#pragma once
// The stand-in analysis process of the GUI tests: the test binary started
// again by the run control (ANALYSIS_PROCESS_ARGUMENT) runs one of the
// behaviours below, chosen by the environment variable STUB_MODE_VARIABLE
// of the test process at the start, instead of a real analysis.
//
//   normal      logs (an INFO record, a WARNING re-emitted for a worker, a
//               DEBUG record, the settings' output folder), five heartbeats,
//               succeeds
//   fail        logs, returns failure (exit status 1)
//   crash       dies by SIGSEGV
//   obey_stop   heartbeats until the stop event, logs "stub: stopping", ends
//               without a result (as a stopped analysis does)
//   terminable  ignores the stop event, starts a grandchild (sleep), dies by
//               the terminate signal
//   stubborn    as terminable, with the terminate signal ignored by both
//   silent      no heartbeat until the file named by STUB_RESUME_VARIABLE
//               exists (at most 120 s), then succeeds
//   real        the window's real analysis body (GuiDIAWorkflow)
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gui/log_pipeline.h"
#include "gui/run_control.h"

namespace karvost::gui::testing {

inline constexpr const char* STUB_MODE_VARIABLE = "KARVOST_GUI_STUB_MODE";
inline constexpr const char* STUB_RESUME_VARIABLE = "KARVOST_GUI_STUB_RESUME";

// Sets the behaviour of the analysis processes started from now on.
void set_stub_mode(const std::string& mode);

// Every item waiting on the log queue, parsed, in order.
std::vector<LogRow> drain_log_queue(workflow::QueueHandle queue, double first_wait = 1.0);

// The grandchild process id a stub announced ("stub: grandchild {pid}").
std::optional<std::int64_t> announced_grandchild(const std::vector<LogRow>& rows);

// True once the process is gone or a zombie, waiting up to `timeout` seconds.
bool process_gone(std::int64_t pid, double timeout);

// Short waits for the watch and the ladder.
RunControlTiming quick_timing();

}  // namespace karvost::gui::testing
