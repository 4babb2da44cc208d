// The main window and its home panel: what is built and in which order,
// the usage events of the footer, a configuration error, an analysis run
// from the Run Process button to its end, Cancel, and closing the window
// during an analysis.
#include "foundation/logging.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/version.h"
#include "gui/components/status.h"
#include "gui/config_controller.h"
#include "gui/home_panel.h"
#include "gui/log_pipeline.h"
#include "gui/main_window.h"
#include "gui/run_control.h"
#include "gui/settings_model.h"
#include "gui_test_app.h"
#include "stub_analysis.h"
#include "support/temp_dir.h"

namespace {

using namespace karvost;
using namespace karvost::gui;
using karvost::gui::testing::ensure_app;
using karvost::gui::testing::RecordingAnalytics;
using karvost::gui::testing::wait_until;

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_app();
    auto recording = std::make_unique<RecordingAnalytics>();
    analytics = recording.get();
    window = std::make_unique<KarvostGUI>(std::move(recording));
    window->show();
  }
  void TearDown() override {
    window.reset();
    log::remove_all_sinks();
    log::reset_default_console();
  }
  HomePanel& panel() { return window->home_panel(); }
  std::vector<std::string> events() const { return analytics->sent_names(); }
  // A run file and an output folder chosen, so that gathering succeeds.
  void choose_run_and_output() {
    const auto run = dir / "sample_01.mzML";
    std::ofstream(run) << "";
    MsFileEntry entry;
    entry.path = run;
    panel().settings_controller().update_ms_file_data({entry});
    panel().settings_controller().update_output_directory(dir / "out");
  }
  bool log_table_has(const std::string& message) {
    for (const auto& r : panel().configuration_panel().log_tab().log_handler().rows())
      if (r.message == message) return true;
    return false;
  }
  karvost::testing::TempDir dir;
  RecordingAnalytics* analytics = nullptr;
  std::unique_ptr<KarvostGUI> window;
};

TEST_F(Window, IsBuiltInItsOrderAndSize) {
  EXPECT_EQ(window->width(), KarvostGUI::WIDTH);
  EXPECT_EQ(window->height(), KarvostGUI::HEIGHT);
  EXPECT_EQ(window->minimumWidth(), KarvostGUI::MIN_WIDTH);
  EXPECT_EQ(window->minimumHeight(), KarvostGUI::MIN_HEIGHT);
  EXPECT_EQ(window->windowTitle().toStdString(), "Peltrane");
  EXPECT_FALSE(window->windowIcon().isNull());

  ASSERT_FALSE(analytics->sent().empty());
  EXPECT_EQ(analytics->sent().front().name, "app_opened");
  EXPECT_EQ(analytics->sent().front().properties.value("version", ""), std::string(foundation::APP_VERSION));

  QTabWidget* tabs = panel().configuration_panel().tabs();
  std::vector<std::string> titles;
  for (int i = 0; i < tabs->count(); ++i) titles.push_back(tabs->tabText(i).toStdString());
  EXPECT_EQ(titles, (std::vector<std::string>{"Input", "General", "Library", "FDR", "Output", "Log"}));
  EXPECT_EQ(tabs->currentIndex(), 0);

  // Footer buttons, left to right, and the idle state.
  std::vector<QPushButton*> buttons = {panel().run_button(), panel().cancel_button(), panel().clear_button(),
                                       panel().copy_button()};
  const std::vector<std::string> texts = {"Run Process", "Cancel", "Clear Log", "Copy All Logs"};
  QApplication::processEvents();
  for (std::size_t i = 0; i < buttons.size(); ++i) EXPECT_EQ(buttons[i]->text().toStdString(), texts[i]);
  // The shown ones stand left to right in that order.
  EXPECT_LT(panel().run_button()->x(), panel().clear_button()->x());
  EXPECT_LT(panel().clear_button()->x(), panel().copy_button()->x());
  EXPECT_TRUE(panel().run_button()->isVisible());
  EXPECT_FALSE(panel().cancel_button()->isVisible());
  EXPECT_EQ(panel().status().status(), "ready");
}

TEST_F(Window, TabChangesAndLogButtonsSendTheirEvents) {
  auto& config = panel().configuration_panel();
  config.tabs()->setCurrentIndex(3);
  config.on_tab_change(6);  // no tab there: nothing
  panel().clear_button()->click();
  panel().copy_button()->click();
  const std::vector<std::string> expected = {"app_opened", "tab_fdr_viewed", "log_clear_clicked", "log_copy_clicked"};
  auto names = events();
  // The General tab may send nothing at start; only these, in this order.
  EXPECT_EQ(names, expected);
}

// Run Process without a run: the error dialog with the gathering's text,
// the two events, and the panel back at Ready; nothing starts.
TEST_F(Window, ConfigurationErrorIsShownAndNothingStarts) {
  panel().run_button()->click();
  EXPECT_EQ(panel().state(), "ready");
  EXPECT_TRUE(panel().run_button()->isVisible());
  EXPECT_FALSE(panel().cancel_button()->isVisible());
  EXPECT_EQ(panel().status().status(), "ready");
  EXPECT_EQ(panel().workflow_controller().process_id(), -1);
  auto sent = analytics->sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[sent.size() - 2].name, "workflow_run_clicked");
  EXPECT_EQ(sent.back().name, "workflow_configuration_error");
  EXPECT_EQ(sent.back().properties.value("error_message", ""), std::string(CONFIG_ERROR_TEXT));

  QDialog* dialog = nullptr;
  ASSERT_TRUE(wait_until([&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) dialog = d;
    if (!dialog)
      for (auto* d : window->findChildren<QDialog*>())
        if (d->isVisible()) dialog = d;
    return dialog != nullptr;
  }, 3000));
  QStringList texts;
  for (auto* label : dialog->findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains("Configuration Error")) << texts.join(" | ").toStdString();
  EXPECT_TRUE(texts.contains(QString::fromUtf8(CONFIG_ERROR_TEXT.data(), CONFIG_ERROR_TEXT.size())))
      << texts.join(" | ").toStdString();
  dialog->close();
}

// An analysis from Run Process to its end: the Log tab comes forward, the
// panel runs, the process's records fill the table, and the completion
// brings the panel back to Ready.
TEST_F(Window, RunProcessRunsTheAnalysisToItsEnd) {
  choose_run_and_output();
  karvost::gui::testing::set_stub_mode("normal");
  panel().run_button()->click();
  EXPECT_EQ(panel().configuration_panel().tabs()->currentIndex(), 5);
  EXPECT_EQ(panel().state(), "running");
  EXPECT_FALSE(panel().run_button()->isVisible());
  EXPECT_TRUE(panel().cancel_button()->isVisible());
  ASSERT_TRUE(wait_until([&] { return panel().state() == "ready"; }, 30000));
  EXPECT_TRUE(panel().run_button()->isVisible());
  EXPECT_FALSE(panel().cancel_button()->isVisible());
  EXPECT_EQ(panel().last_report().toStdString(), TERMINATED_TEXT);
  ASSERT_TRUE(wait_until([&] { return log_table_has(TERMINATED_TEXT); }, 5000));
  EXPECT_TRUE(log_table_has("Configuration gathered successfully"));
  EXPECT_TRUE(log_table_has("stub: started in mode normal"));
  auto names = events();
  EXPECT_EQ(std::count(names.begin(), names.end(), "workflow_run_completed"), 1);
}

// Cancel: "cancel" shown until the completion handler runs; the warning once.
TEST_F(Window, CancelStopsTheAnalysisAndReturnsToReady) {
  choose_run_and_output();
  karvost::gui::testing::set_stub_mode("obey_stop");
  panel().run_button()->click();
  ASSERT_EQ(panel().state(), "running");
  panel().cancel_button()->click();
  EXPECT_EQ(panel().status().status(), "cancel");
  EXPECT_FALSE(panel().run_button()->isVisible());
  ASSERT_TRUE(wait_until([&] { return panel().state() == "ready"; }, 30000));
  EXPECT_EQ(panel().status().status(), "ready");
  ASSERT_TRUE(wait_until([&] { return log_table_has("stub: stopping"); }, 5000));
  std::size_t warnings = 0;
  for (const auto& r : panel().configuration_panel().log_tab().log_handler().rows())
    warnings += r.message == CANCELLED_TEXT;
  EXPECT_EQ(warnings, 1u);
  auto names = events();
  EXPECT_NE(std::find(names.begin(), names.end(), "workflow_cancel_clicked"), names.end());
}

// Closing the window during an analysis: "app_closed", the window goes at
// once, the analysis gets its stop event and ends before the window is gone.
TEST_F(Window, ClosingDuringAnAnalysisStopsItFirst) {
  choose_run_and_output();
  karvost::gui::testing::set_stub_mode("obey_stop");
  panel().run_button()->click();
  auto& controller = panel().workflow_controller();
  const auto pid = controller.process_id();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(window->close());
  EXPECT_FALSE(window->isVisible());
  EXPECT_EQ(events().back(), "app_closed");
  EXPECT_TRUE(controller.stop_requested());
  window.reset();  // waits for the watch
  EXPECT_TRUE(karvost::gui::testing::process_gone(pid, 1.0));
}

}  // namespace
