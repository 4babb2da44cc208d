#pragma once
// The home panel: builds and wires every piece of the window (analytics,
// settings model and controllers, run control, status indicator,
// configuration panel with its tabs, footer buttons) and handles Run
// Process, Cancel, Clear Log, Copy All Logs and the window's close request.
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <QString>

#include <functional>
#include <memory>
#include <string>

class QPushButton;
class QTabWidget;
class QWidget;
class QMainWindow;

namespace karvost::analytics {
class AnalyticsManager;
}

namespace karvost::gui {

class SettingsModel;
class SettingsController;
class ConfigController;
class DIAStatus;
class WorkflowController;
class LogTab;
class FdrTab;
class GeneralTab;
class LibraryTab;
class InputTab;
class OutputTab;
struct AnalysisOutcome;

// The tab strip and its six tabs.
class ConfigurationPanel : public QObject {
 public:
  // Tab names in strip order (Input, General, Library, FDR, Output, Log).
  static const char* const TAB_NAMES[6];

  ConfigurationPanel(QWidget* page, ConfigController& config_controller, WorkflowController& workflow_controller,
                     analytics::AnalyticsManager& analytics, QObject* parent = nullptr);
  ~ConfigurationPanel() override;

  // The container (bordered, padding 20) holding the tab strip.
  QWidget* create();
  // Sends "tab_{name}_viewed" for index 0..5; any other index sends nothing.
  void on_tab_change(int index);
  // Selects the Log tab (the caller refreshes).
  void switch_log_tab();

  QTabWidget* tabs() const { return tabs_; }
  LogTab& log_tab() { return *log_tab_; }
  InputTab* input_tab() const;
  GeneralTab* general_tab() const;
  LibraryTab* library_tab() const;
  FdrTab* fdr_tab() const;
  OutputTab* output_tab() const;

 private:
  struct Tabs;
  QWidget* page_;
  ConfigController& config_controller_;
  WorkflowController& workflow_controller_;
  analytics::AnalyticsManager& analytics_;
  QTabWidget* tabs_ = nullptr;
  QWidget* container_ = nullptr;
  std::unique_ptr<Tabs> tab_objects_;
  std::unique_ptr<LogTab> log_tab_;
};

class HomePanel : public QObject {
 public:
  // Builds everything on `page` (the main window). `analytics` replaces the
  // panel's own analytics client (tests pass a recording one).
  explicit HomePanel(QMainWindow* page, std::unique_ptr<analytics::AnalyticsManager> analytics = {});
  ~HomePanel() override;

  // The panel's outer container (padding 10, expanding).
  QWidget* create();

  // Footer handlers.
  void on_run_process();
  void on_cancel();
  void on_clear_log();
  void on_copy_logs();
  // The window event handler: "close" sends "app_closed", removes every log
  // sink, hides and destroys the window and cancels a live analysis; other
  // events are ignored. Returns true when the window should go.
  bool on_window_event(const std::string& data);

  // Parts, for the window and tests.
  analytics::AnalyticsManager& analytics() { return *analytics_; }
  SettingsModel& settings_model() { return *settings_model_; }
  SettingsController& settings_controller() { return *settings_controller_; }
  ConfigController& config_controller() { return *config_controller_; }
  WorkflowController& workflow_controller() { return *workflow_controller_; }
  DIAStatus& status() { return *status_; }
  ConfigurationPanel& configuration_panel() { return *configuration_panel_; }
  QPushButton* run_button() const { return run_button_; }
  QPushButton* cancel_button() const { return cancel_button_; }
  QPushButton* clear_button() const { return clear_button_; }
  QPushButton* copy_button() const { return copy_button_; }
  // The state shown: "ready", "running" or "cancel".
  const std::string& state() const { return state_; }
  // The last end report shown under the buttons.
  QString last_report() const { return last_report_; }

 private:
  void set_state(const std::string& state);
  void on_completed(const AnalysisOutcome& outcome);

  QMainWindow* page_;
  std::unique_ptr<analytics::AnalyticsManager> analytics_;
  std::unique_ptr<SettingsModel> settings_model_;
  std::unique_ptr<WorkflowController> workflow_controller_;
  DIAStatus* status_ = nullptr;  // a widget of the header
  std::unique_ptr<SettingsController> settings_controller_;
  std::unique_ptr<ConfigController> config_controller_;
  std::unique_ptr<ConfigurationPanel> configuration_panel_;
  QPointer<QWidget> container_;
  QWidget* header_ = nullptr;
  QWidget* footer_ = nullptr;
  QPushButton* run_button_ = nullptr;
  QPushButton* cancel_button_ = nullptr;
  QPushButton* clear_button_ = nullptr;
  QPushButton* copy_button_ = nullptr;
  std::string state_ = "ready";
  QString last_report_;
  bool closed_ = false;
};

}  // namespace karvost::gui
