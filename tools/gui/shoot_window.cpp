// karvost_gui_window_shots: runs the example analysis in the real desktop
// window, from its Run Process button to the end, and saves screenshots of
// the window before, during and after the analysis, for a person to look at.
//
//   karvost_gui_window_shots --example DIR --out DIR [--timeout SECONDS]
//                            [--cancel-after SECONDS]
//
// DIR of --example is a folder written by karvost_make_example (its
// settings.yaml names the run, the FASTA file, the charge range and the
// output folder). The window gets them the way a user gives them: the run
// and the FASTA file through the Input tab's handlers, the charge range and
// the output folder through the settings facade. Written into --out:
//   window_before.png   the Input tab with the run and the FASTA file
//   window_during.png   the Log tab while the analysis runs
//   window_after.png    the Log tab after the end report
// With --cancel-after, Cancel is pressed that long after Run Process and
// the last picture is window_cancelled.png (the end report of a stop in
// order); the exit status then says whether the window came back to Ready
// with every process of the analysis gone.
// Needs a display: run it under xvfb-run (tools/gui/run_window_shots.sh).
// Exit status 0 when the analysis ended successfully and every picture was
// written.

#include "foundation/logging.h"

#include <QApplication>
#include <QPixmap>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "cli/entry.h"
#include "gui/detail_probe.h"
#include "gui/gui_launcher.h"
#include "gui/home_panel.h"
#include "gui/log_pipeline.h"
#include "gui/main_window.h"
#include "gui/run_control.h"
#include "gui/settings_model.h"
#include "gui/tabs/input_tab.h"
#include "workflow/process.h"

namespace fs = std::filesystem;
using namespace karvost::gui;

namespace {

struct Options {
  fs::path example;
  fs::path out;
  double timeout = 1800;
  double cancel_after = -1;
};

bool save(KarvostGUI& window, const fs::path& file) {
  QApplication::processEvents();
  QPixmap shot = window.grab();
  bool ok = !shot.isNull() && shot.save(QString::fromStdString(file.string()), "PNG");
  std::fprintf(stderr, "%s %s\n", ok ? "wrote" : "could not write", file.c_str());
  return ok;
}

// Runs the event loop for `ms` milliseconds or until `done` holds.
bool spin_until(const std::function<bool()>& done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

int drive(KarvostGUI& window, const Options& opt) {
  const YAML::Node settings = YAML::LoadFile((opt.example / "settings.yaml").string());
  auto path_of = [&](const YAML::Node& n) {
    fs::path p = n.as<std::string>();
    return p.is_absolute() ? p : fs::absolute(opt.example / p);
  };
  std::vector<fs::path> runs, fasta;
  for (const auto& n : settings["ms_files"]) runs.push_back(path_of(n));
  for (const auto& n : settings["library"]["fasta_files"]) fasta.push_back(path_of(n));
  const fs::path output = opt.out / "window-analysis";

  HomePanel& panel = window.home_panel();
  InputTab* input = panel.configuration_panel().input_tab();
  input->handle_input_file(runs);
  input->handle_fasta_file(fasta);
  panel.settings_controller().update_output_directory(output);
  if (auto range = settings["library"]["precursor_charge_range"]; range && range.size() == 2) {
    panel.settings_controller().update_precursor_charge_range({range[0].as<int>(), range[1].as<int>()});
  }
  // The run's details are read in a child process; wait for its row.
  spin_until(
      [&] {
        const auto& list = panel.settings_model().settings().input.ms_file_data;
        return !list.empty() && !list.front().is_loading();
      },
      60);
  bool ok = save(window, opt.out / "window_before.png");

  panel.run_button()->click();
  // While it runs: some of the analysis's own records are in the table.
  spin_until([&] { return panel.configuration_panel().log_tab().log_handler().rows().size() >= 25; }, 120);
  spin_until([] { return false; }, 2);
  ok = save(window, opt.out / "window_during.png") && ok;

  if (opt.cancel_after >= 0) {
    spin_until([] { return false; }, opt.cancel_after);
    const auto pid = panel.workflow_controller().process_id();
    if (!panel.cancel_button()->isVisible()) {
      std::fprintf(stderr, "the analysis ended before Cancel could be pressed\n");
      window.close();
      return 1;
    }
    panel.cancel_button()->click();
    spin_until([] { return false; }, 0.5);
    ok = save(window, opt.out / "window_cancelling.png") && ok;
    const bool ended = spin_until([&] { return panel.state() == "ready"; }, opt.timeout);
    spin_until([] { return false; }, 1);
    ok = save(window, opt.out / "window_cancelled.png") && ok;
    const bool gone = pid > 0 && ::kill(-static_cast<pid_t>(pid), 0) != 0;
    std::fprintf(stderr, "end report: %s; process group %s\n", panel.last_report().toStdString().c_str(),
                 gone ? "gone" : "still there");
    window.close();
    return ok && ended && gone ? 0 : 1;
  }
  const bool ended = spin_until([&] { return panel.state() == "ready"; }, opt.timeout);
  spin_until([] { return false; }, 1);
  ok = save(window, opt.out / "window_after.png") && ok;
  std::fprintf(stderr, "end report: %s\n", panel.last_report().toStdString().c_str());
  const bool success = ended && panel.last_report().toStdString() == TERMINATED_TEXT;
  window.close();
  return ok && success ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  karvost::cli::ensure_standard_streams();
  try {
    karvost::cli::prepare_process();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "karvost_gui_window_shots: %s\n", e.what());
    return 1;
  }
  // This program is re-executed as the window's queue manager, its analysis
  // process, the analysis's pool workers and the detail reader.
  int role_exit = 0;
  if (karvost::workflow::run_worker_role_if_requested(argc, argv, role_exit)) return role_exit;
  if (run_analysis_process_if_requested(argc, argv, role_exit)) return role_exit;
  if (run_detail_probe_if_requested(argc, argv, role_exit)) return role_exit;

  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--example") opt.example = argv[i + 1];
    else if (key == "--out") opt.out = argv[i + 1];
    else if (key == "--timeout") opt.timeout = std::stod(argv[i + 1]);
    else if (key == "--cancel-after") opt.cancel_after = std::stod(argv[i + 1]);
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (opt.example.empty() || opt.out.empty()) {
    std::fprintf(stderr, "usage: karvost_gui_window_shots --example DIR --out DIR [--timeout SECONDS]\n");
    return 2;
  }
  fs::create_directories(opt.out);
  opt.example = fs::absolute(opt.example);
  opt.out = fs::absolute(opt.out);
  int status = 1;
  int rc = run_gui(false, [&](KarvostGUI& window) {
    try {
      status = drive(window, opt);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "karvost_gui_window_shots: %s\n", e.what());
      window.close();
    }
  });
  return rc != 0 ? rc : status;
}
