/*
 * Supplies what the GUI tests share: one offscreen application, a wait that keeps the event loop
 * turning, and an analytics client that records events before passing them on. It also registers
 * an environment during static initialisation; in a process started as a detail probe, that
 * environment answers and exits before any test runs. Tests that create widgets call ensure_app
 * first.
 */
#include "gui_test_app.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "gui/detail_probe.h"

namespace karvost::gui::testing {

namespace {

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

// Lets the test binary stand in for the program as the detail probe's child
// process: started with the probe role, it answers and ends before any test
// runs (the shared test main knows nothing of the role).
class DetailProbeRole : public ::testing::Environment {
 public:
  void SetUp() override {
    std::vector<std::string> args = own_command_line();
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which must stay unchanged while argv is in use.
    for (auto& a : args) argv.push_back(a.data());
    int code = 0;
    if (run_detail_probe_if_requested(static_cast<int>(argv.size()), argv.data(), code)) {
      // _Exit skips stream flushing and static destructors, so the probe's buffered output has to
      // be flushed here.
      std::fflush(nullptr);
      std::_Exit(code);
    }
  }
};

[[maybe_unused]] ::testing::Environment* const kProbeRole =
    ::testing::AddGlobalTestEnvironment(new DetailProbeRole);

}  // namespace

void ensure_app() {
  if (QCoreApplication::instance()) return;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // QApplication keeps references to argc and argv, so they must live as long as it does.
  static int argc = 1;
  static char name[] = "test_gui";
  static char* argv[] = {name, nullptr};
  static auto* app = new QApplication(argc, argv);
  (void)app;
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  QElapsedTimer timer;
  timer.start();
  // The condition is tested before the clock, so it is checked at least once even with a timeout
  // of 0.
  while (!done()) {
    if (timer.elapsed() > timeout_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

RecordingAnalytics::RecordingAnalytics() : analytics::AnalyticsManager(false) {}

void RecordingAnalytics::track_event(std::string_view event_name, const nlohmann::ordered_json& properties) {
  all.push_back({std::string(event_name), properties, no_track()});
  analytics::AnalyticsManager::track_event(event_name, properties);
}

std::vector<RecordingAnalytics::Event> RecordingAnalytics::sent() const {
  std::vector<Event> out;
  for (const auto& e : all)
    if (!e.while_no_track) out.push_back(e);
  return out;
}

std::vector<std::string> RecordingAnalytics::sent_names() const {
  std::vector<std::string> out;
  for (const auto& e : sent()) out.push_back(e.name);
  return out;
}

}  // namespace karvost::gui::testing
