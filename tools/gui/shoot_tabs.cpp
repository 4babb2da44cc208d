// Builds each configuration tab on a settings model with some values filled
// in, shows it in a real window and writes one PNG per tab (and one of the
// shared components), so that the look can be checked by eye:
//
//   xvfb-run -a karvost_gui_tab_shots [OUTPUT_FOLDER]
//
// The folder defaults to "gui-shots" in the build folder.
#include "foundation/logging.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QThread>
#include <QVBoxLayout>

#include "analytics/analytics.h"
#include "foundation/init.h"
#include "gui/components/badge.h"
#include "gui/components/error_dialog.h"
#include "gui/components/ms_files_table.h"
#include "gui/components/status.h"
#include "gui/detail_probe.h"
#include "gui/file_picker.h"
#include "gui/settings_model.h"
#include "gui/tabs/fdr_tab.h"
#include "gui/tabs/general_tab.h"
#include "gui/tabs/input_tab.h"
#include "gui/tabs/library_tab.h"
#include "gui/tabs/output_tab.h"

namespace fs = std::filesystem;
namespace gui = karvost::gui;

namespace {

// Answers with fixed details; runs it does not know stay "Loading...".
class ShotReader : public gui::DetailReader {
 public:
  // Keyed by the full path, which has to equal the path a read is asked for. main adds entries
  // before it hands any file to the input tab, because an entry added after a read would come too
  // late for it.
  std::map<fs::path, gui::MsFileEntry> runs;
  // A known run is answered inside the call, before read_run returns, so no thread or child
  // process takes part. For an unknown path the callback is dropped without being called, which is
  // what holds that row in its loading state for the picture.
  void read_run(const fs::path& path, RunCallback done) override {
    auto it = runs.find(path);
    if (it != runs.end()) done(it->second, {});
  }
  // The path is ignored, so one fixed answer serves whatever library file is asked for.
  void read_library(const fs::path&, LibraryCallback done) override {
    gui::LibraryFileInfo info;
    info.type = ".ddb";
    info.candidates = 1234567;
    info.file_size_mb = 245.3;
    done(info, {});
  }
};

// Replaces dialogs that would wait for a person. File requests are answered with nullopt, meaning
// no choice was made, and folder requests with a fixed path that need not exist on the machine.
struct NoPicker : gui::FilePicker {
  std::optional<std::vector<fs::path>> pick_files(const std::string&, const std::vector<std::string>&, bool) override {
    return std::nullopt;
  }
  std::optional<fs::path> pick_directory(const std::string&) override { return fs::path("/data/results/hela"); }
};

// main never calls QApplication::exec(), so this loop is what delivers pending layout, paint and
// timer events. It runs for at least `ms` milliseconds and may overshoot by about one pass.
void settle(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) {
    // The 20 ms is an upper limit, not a wait: processEvents returns as soon as the queue is
    // empty. The short sleep after it keeps the loop from using a full core.
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
}

// The size is set before showing so that the first layout already has it, and events are run
// before the grab so that the picture is not taken half laid out. The widget is hidden afterwards
// but not deleted, so the caller keeps ownership and can shoot it again, as main does with the
// input tab.
bool shoot(QWidget* w, const fs::path& file, QSize size = {1000, 720}) {
  w->resize(size);
  w->show();
  settle(400);
  // grab() renders the widget itself, without the window frame, and save() takes the image format
  // from the file's suffix. A failed write gives false, not an exception.
  const bool ok = w->grab().save(QString::fromStdString(file.string()));
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", file.string().c_str());
  w->hide();
  return ok;
}

gui::MsFileEntry entry(const std::string& path, const std::string& condition, const std::string& replicate,
                       const std::string& instrument, const std::string& error = {}) {
  gui::MsFileEntry e;
  e.path = path;
  e.condition = condition;
  e.replicate = replicate;
  e.instrument = instrument;
  e.error = error;
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  karvost::foundation::initialize();
  QApplication app(argc, argv);
  const fs::path out = argc > 1 ? fs::path(argv[1]) : fs::path(KARVOST_SHOTS_DIR);
  fs::create_directories(out);

  gui::SettingsModel model;
  gui::SettingsController controller(model);
  karvost::analytics::AnalyticsManager analytics(true);
  // Each failed picture adds one and the rest are still taken, so a single run reports every
  // failure.
  int failures = 0;

  // Library tab first, as the window's observer of the FASTA list.
  gui::LibraryTab library(controller, analytics);
  controller.add_observer(&library);

  // Declared before the input tab, as is the picker, because locals are destroyed in reverse order
  // and the tab is given references to both.
  ShotReader reader;
  reader.runs["/data/runs/HeLa_DIA_01.raw"] = entry("/data/runs/HeLa_DIA_01.raw", "control", "1", "Exploris");
  reader.runs["/data/runs/HeLa_DIA_02.raw"] = entry("/data/runs/HeLa_DIA_02.raw", "treated", "2", "Astral");
  reader.runs["/data/runs/damaged.mzML"] =
      entry("/data/runs/damaged.mzML", "", "", "",
            "Error processing file content or data: /data/runs/damaged.mzML, Details: not an mzML file");
  NoPicker picker;
  gui::InputTab input(controller, analytics, picker, reader, true);
  // The last path has no entry in reader.runs, so its row stays unanswered. The third has one with
  // an error text, which gives the picture a failed row as well.
  input.handle_input_file({"/data/runs/HeLa_DIA_01.raw", "/data/runs/HeLa_DIA_02.raw", "/data/runs/damaged.mzML",
                           "/data/runs/still_reading.mzML"});
  input.handle_fasta_file({"/data/fasta/human_reviewed.fasta", "/data/fasta/contaminants.fasta"});
  input.open_picker("output_directory");
  // The last rows: the unreadable run and the one still being read.
  input.ms_files_table()->table()->scrollToBottom();
  failures += !shoot(&input, out / "tab_input.png", {1000, 900});

  // The library file alternative (FASTA files removed first).
  for (const auto& f : std::vector<fs::path>(model.settings().input.selected_fasta_files)) input.remove_fasta_file(f);
  input.handle_library_file({"/data/libraries/hela_predicted.ddb"});
  failures += !shoot(&input, out / "tab_input_library.png", {1000, 900});

  controller.update_run_mbr(true);
  gui::GeneralTab general(controller, analytics);
  failures += !shoot(&general, out / "tab_general.png");

  // The FASTA list was emptied for the library file picture, so one file is put back before the
  // library tab is shown.
  controller.update_selected_fasta_files({"/data/fasta/human_reviewed.fasta"});
  failures += !shoot(&library, out / "tab_library.png", {1000, 1000});

  gui::FdrTab fdr(controller, analytics);
  failures += !shoot(&fdr, out / "tab_fdr.png", {1000, 300});

  gui::OutputTab output(controller, analytics);
  failures += !shoot(&output, out / "tab_output.png", {1000, 400});

  // The shared pieces: status rows and every badge.
  QWidget sheet;
  // Given the sheet as parent, the layout installs itself there. The status rows and badges are
  // children of the sheet too, so they are freed with it and need no delete.
  auto* column = new QVBoxLayout(&sheet);
  for (const char* state : {"ready", "running", "cancel"}) {
    auto* status = new gui::DIAStatus(&sheet);
    status->change_status(state);
    column->addWidget(status);
  }
  auto* badges = new QHBoxLayout;
  for (const char* level : {"DEBUG", "INFO", "SUCCESS", "WARNING", "ERROR", "CRITICAL"})
    badges->addWidget(gui::badge(level, &sheet));
  badges->addStretch(1);
  column->addLayout(badges);
  column->addStretch(1);
  failures += !shoot(&sheet, out / "components.png", {700, 200});

  // Created without a parent, so nothing else frees it and main deletes it below. shoot() uses
  // show(), whereas exec() would block until someone closed the dialog.
  QDialog* dialog = gui::make_error_dialog(nullptr, "Configuration Error",
                                           "Configuration is incorrect. \nPlease check if the input file, library "
                                           "file, FASTA file, and output directory are correctly set.");
  failures += !shoot(dialog, out / "error_dialog.png", {520, 300});
  delete dialog;

  // The library tab is destroyed before the controller, being declared later, so it is taken off
  // the observer list while both still exist.
  controller.remove_observer(&library);
  return failures == 0 ? 0 : 1;
}
