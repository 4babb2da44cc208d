/*
 * Builds the main window's content, a header, the configuration tabs and a footer of buttons, and
 * connects the buttons to the analysis. HomePanel owns the settings model, the controllers and the
 * tab panel, which refer to one another, so both the order of construction and the order of
 * teardown matter. A run gathers the settings from the tabs, switches to the log tab and starts
 * the analysis; the result arrives on another thread and is posted back to the GUI thread. state_
 * decides whether Run or Cancel is offered, and closed_ stops late results from touching a closed
 * window.
 */
#include "foundation/logging.h"

#include "gui/home_panel.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QMetaObject>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <fmt/format.h>

#include "analytics/analytics.h"
#include "foundation/version.h"
#include "gui/components/error_dialog.h"
#include "gui/components/status.h"
#include "gui/components/style.h"
#include "gui/config_controller.h"
#include "gui/detail_probe.h"
#include "gui/file_picker.h"
#include "gui/gui_launcher.h"
#include "gui/log_pipeline.h"
#include "gui/run_control.h"
#include "gui/settings_model.h"
#include "gui/tabs/fdr_tab.h"
#include "gui/tabs/general_tab.h"
#include "gui/tabs/input_tab.h"
#include "gui/tabs/library_tab.h"
#include "gui/tabs/output_tab.h"

namespace karvost::gui {

using OJson = nlohmann::ordered_json;

// ---- Configuration panel ----------------------------------------------------------

const char* const ConfigurationPanel::TAB_NAMES[6] = {"input", "general", "library", "fdr", "output", "log"};

// The picker and reader live in this struct and end with it, while the tabs are plain pointers
// that it does not delete. The input tab is given references to both, so it must not start a read
// or open a dialog once this struct is gone.
struct ConfigurationPanel::Tabs {
  QtFilePicker picker;
  ProcessDetailReader reader;
  FdrTab* fdr = nullptr;
  GeneralTab* general = nullptr;
  LibraryTab* library = nullptr;
  InputTab* input = nullptr;
  OutputTab* output = nullptr;
  explicit Tabs(QWidget* page) : picker(page) {}
};

ConfigurationPanel::ConfigurationPanel(QWidget* page, ConfigController& config_controller,
                                       WorkflowController& workflow_controller, analytics::AnalyticsManager& analytics,
                                       QObject* parent)
    : QObject(parent),
      page_(page),
      config_controller_(config_controller),
      workflow_controller_(workflow_controller),
      analytics_(analytics),
      tab_objects_(std::make_unique<Tabs>(page)) {
  // The config controller must already have its settings controller, as every tab is built on it.
  SettingsController& settings = *config_controller_.settings_controller();
  // Built in this order; shown in the order of TAB_NAMES.
  auto& t = *tab_objects_;
  t.fdr = new FdrTab(settings, analytics_);
  t.general = new GeneralTab(settings, analytics_);
  t.library = new LibraryTab(settings, analytics_);
  t.input = new InputTab(settings, analytics_, t.picker, t.reader);
  t.output = new OutputTab(settings, analytics_);
  log_tab_ = std::make_unique<LogTab>(page_, workflow_controller_);
  // The observer is registered as a plain pointer, so the destructor has to take it out again
  // while the tab still exists.
  settings.add_observer(t.library);

  tabs_ = new QTabWidget;
  tabs_->setObjectName("configuration_tabs");
  tabs_->setDocumentMode(true);
  // The order must match TAB_NAMES, because on_tab_change turns the index into a name, and the log
  // tab must stay last, because switch_log_tab selects the last one.
  tabs_->addTab(t.input->create(), InputTab::tab_icon(), InputTab::tab_title());
  tabs_->addTab(t.general->create(), GeneralTab::tab_icon(), GeneralTab::tab_title());
  tabs_->addTab(t.library->create(), LibraryTab::tab_icon(), LibraryTab::tab_title());
  tabs_->addTab(t.fdr->create(), FdrTab::tab_icon(), FdrTab::tab_title());
  tabs_->addTab(t.output->create(), OutputTab::tab_icon(), OutputTab::tab_title());
  tabs_->addTab(log_tab_->create(), material_icon("EDIT_NOTE"), LogTab::tab_title());
  tabs_->setCurrentIndex(0);
  tabs_->setMinimumHeight(300);
  tabs_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // Connected only after the tabs are in place: adding the first tab already changes the current
  // index, and that would be counted as a tab the user viewed.
  QObject::connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) { on_tab_change(index); });
}

ConfigurationPanel::~ConfigurationPanel() {
  // Both sides of the registration are still alive here, since HomePanel destroys this panel
  // before the widgets and the settings controller.
  if (tab_objects_ && tab_objects_->library && config_controller_.settings_controller()) {
    config_controller_.settings_controller()->remove_observer(tab_objects_->library);
  }
  // The listener and the window's log sink end before the table goes.
  log_tab_.reset();
}

InputTab* ConfigurationPanel::input_tab() const { return tab_objects_->input; }
GeneralTab* ConfigurationPanel::general_tab() const { return tab_objects_->general; }
LibraryTab* ConfigurationPanel::library_tab() const { return tab_objects_->library; }
FdrTab* ConfigurationPanel::fdr_tab() const { return tab_objects_->fdr; }
OutputTab* ConfigurationPanel::output_tab() const { return tab_objects_->output; }

QWidget* ConfigurationPanel::create() {
  // A second call returns the same frame. Building another would move the one tab widget out of
  // the first.
  if (container_) return container_;
  auto* frame = new QFrame;
  frame->setObjectName("configuration_panel");
  // The selector names this one object, so frames nested inside the tabs do not get the border as
  // well.
  frame->setStyleSheet(QStringLiteral("QFrame#configuration_panel { border: %1px solid %2; border-radius: %3px; }")
                           .arg(BASE_STYLE.BORDER_WIDTH)
                           .arg(material_hex(BASE_STYLE.BORDER_COLOR))
                           .arg(BASE_STYLE.BORDER_RADIUS));
  auto* column = new QVBoxLayout(frame);
  column->setContentsMargins(20, 20, 20, 20);
  column->addWidget(tabs_, 1);
  container_ = frame;
  return container_;
}

void ConfigurationPanel::on_tab_change(int index) {
  // Qt reports -1 when no tab is current, and 5 is the last index of TAB_NAMES. Index 2, for
  // example, sends "tab_library_viewed".
  if (index < 0 || index > 5) return;
  analytics_.track_event(fmt::format("tab_{}_viewed", TAB_NAMES[index]));
}

void ConfigurationPanel::switch_log_tab() {
  // With six tabs this selects index 5. If another tab was current, the change also passes through
  // on_tab_change and is tracked like a click.
  if (tabs_) tabs_->setCurrentIndex(tabs_->count() - 1);
}

// ---- Home panel ---------------------------------------------------------------------

namespace {

// The size is in pixels, not points. A null colour leaves the label in the palette's text colour.
QLabel* text_label(const QString& text, int size, const char* colour, int weight = QFont::Normal) {
  auto* label = new QLabel(text);
  QFont f = label->font();
  f.setPixelSize(size);
  f.setWeight(static_cast<QFont::Weight>(weight));
  label->setFont(f);
  if (colour) label->setStyleSheet(QStringLiteral("color: %1;").arg(material_hex(colour)));
  return label;
}

// The icon in the button's text colour, for the dark buttons (the style's
// icons are drawn for light backgrounds).
QIcon tinted(const QIcon& icon, const QColor& colour) {
  if (icon.isNull()) return icon;
  QPixmap pm = icon.pixmap(32, 32);
  QPainter p(&pm);
  // SourceIn keeps the transparency of the pixels already there and replaces their colour, so
  // filling the whole rectangle recolours just the icon's shape.
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(pm.rect(), colour);
  // Painting must end before the pixmap is handed to the icon.
  p.end();
  return QIcon(pm);
}

// The text doubles as the object name, so a new caption also changes the name by which the button
// can be found. A width of 0 leaves the button at its natural width.
QPushButton* footer_button(const QString& text, const char* icon, int width, const char* fg, const char* bg) {
  // The text is compared exactly, so a caller has to write white as "#FFFFFF" to get the
  // recoloured icon; the same holds for the background test below, which gives a white button a
  // grey border and other buttons a border in their own colour.
  const bool light_text = QString(fg) == "#FFFFFF";
  auto* b = new QPushButton(light_text ? tinted(material_icon(icon), QColor(fg)) : material_icon(icon), text);
  b->setObjectName(text);
  if (width > 0) b->setFixedWidth(width);
  b->setMinimumHeight(40);
  b->setCursor(Qt::PointingHandCursor);
  b->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: 1px solid %3;"
                                  " border-radius: 20px; padding: 0 16px; }"
                                  "QPushButton:hover { border-color: #9E9E9E; }")
                       .arg(fg, bg, QString(bg) == "#FFFFFF" ? "#E0E0E0" : bg));
  return b;
}

}  // namespace

HomePanel::HomePanel(QMainWindow* page, std::unique_ptr<analytics::AnalyticsManager> analytics)
    : QObject(nullptr), page_(page), analytics_(std::move(analytics)) {
  // 1. Usage events of the window, tracking on.
  if (!analytics_) analytics_ = std::make_unique<analytics::AnalyticsManager>(false);
  analytics_->track_event("app_opened", OJson{{"version", std::string(foundation::APP_VERSION)}});
  // 2. The close request reaches on_window_event (KarvostGUI::closeEvent).

  // 3. Header.
  auto* logo = new QLabel;
  logo->setObjectName("logo");
  logo->setPixmap(logo_pixmap("logo.png", 80));
  logo->setFixedSize(80, 80);
  auto* title = text_label("Peltrane", 30, nullptr, QFont::Bold);
  title->setObjectName("title");
  // The length is passed along with the data, so the version text need not end in a null
  // character.
  auto* version = text_label(QString("Version : %1").arg(QString::fromUtf8(foundation::APP_VERSION.data(),
                                                                          foundation::APP_VERSION.size())),
                             15, "grey400");
  version->setObjectName("version");
  auto* subtitle = text_label(
      "Configure your settings in the tabs, then press the 'Run Process' button below to begin the analysis.", 15,
      "grey600");
  subtitle->setObjectName("subtitle");
  subtitle->setWordWrap(true);

  // 4. Settings, run control, status, controllers, configuration panel.
  settings_model_ = std::make_unique<SettingsModel>();
  workflow_controller_ = std::make_unique<WorkflowController>(*settings_model_);
  status_ = new DIAStatus;
  settings_controller_ = std::make_unique<SettingsController>(*settings_model_);
  config_controller_ = std::make_unique<ConfigController>(settings_controller_.get());
  configuration_panel_ =
      std::make_unique<ConfigurationPanel>(page_, *config_controller_, *workflow_controller_, *analytics_);
  QWidget* config_container = configuration_panel_->create();

  // 5. Footer buttons.
  run_button_ = footer_button("Run Process", "PLAY_ARROW_OUTLINED", 150, "#FFFFFF", "#000000");
  cancel_button_ = footer_button("Cancel", "CANCEL", 0, "#FFFFFF", "#D4183D");
  clear_button_ = footer_button("Clear Log", "DELETE", 120, "#000000", "#FFFFFF");
  copy_button_ = footer_button("Copy All Logs", "COPY_ALL", 150, "#000000", "#FFFFFF");
  // Run and Cancel take turns: the window starts idle with Run showing, and set_state swaps the
  // two.
  cancel_button_->setVisible(false);
  // Passing this as the context ends the connection when the panel is destroyed, so a late click
  // cannot reach a dead object.
  QObject::connect(run_button_, &QPushButton::clicked, this, [this] { on_run_process(); });
  QObject::connect(cancel_button_, &QPushButton::clicked, this, [this] { on_cancel(); });
  QObject::connect(clear_button_, &QPushButton::clicked, this, [this] { on_clear_log(); });
  QObject::connect(copy_button_, &QPushButton::clicked, this, [this] { on_copy_logs(); });

  // 6. Layout.
  header_ = new QWidget;
  auto* header = new QVBoxLayout(header_);
  header->setContentsMargins(0, 0, 0, 0);
  header->setSpacing(0);
  auto* top = new QHBoxLayout;
  top->setSpacing(10);
  top->addWidget(logo);
  top->addWidget(title);
  top->addStretch(1);
  top->addWidget(version);
  header->addLayout(top);
  header->addSpacing(10);
  auto* second = new QHBoxLayout;
  second->addWidget(subtitle, 1);
  second->addWidget(status_->container());
  header->addLayout(second);
  header->addSpacing(5);

  footer_ = new QWidget;
  auto* footer = new QVBoxLayout(footer_);
  footer->setContentsMargins(0, 0, 0, 0);
  footer->setSpacing(0);
  footer->addSpacing(5);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(10);
  for (QPushButton* b : {run_button_, cancel_button_, clear_button_, copy_button_}) buttons->addWidget(b);
  buttons->addStretch(1);
  footer->addLayout(buttons);

  container_ = new QWidget;
  container_->setObjectName("home_panel");
  auto* column = new QVBoxLayout(container_);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(0);
  column->addWidget(header_);
  // The stretch of 1 gives the tabs the extra height when the window grows, while header and
  // footer keep theirs.
  column->addWidget(config_container, 1);
  column->addWidget(footer_);
}

HomePanel::~HomePanel() {
  // A running analysis is asked to stop and its watch ends before any
  // control it reports to goes.
  if (workflow_controller_) workflow_controller_->shutdown();
  // The panel's readers and pickers go while the tabs that use them still
  // live (a reader's last answers may still reach its tab), then the
  // widgets, then the controllers the widgets hold.
  configuration_panel_.reset();
  // The pointer is null if a parent has already deleted the widget, and deleting null does
  // nothing.
  delete container_.data();
  // The config controller holds a pointer to the settings controller and therefore goes first.
  config_controller_.reset();
  settings_controller_.reset();
}

// The widget was built in the constructor, so repeated calls return the same one.
QWidget* HomePanel::create() { return container_; }

// Every state but "ready" counts as busy and shows Cancel in place of Run. It touches widgets and
// so must be called on the GUI thread.
void HomePanel::set_state(const std::string& state) {
  state_ = state;
  const bool idle = state == "ready";
  run_button_->setVisible(idle);
  cancel_button_->setVisible(!idle);
  status_->change_status(state);
}

void HomePanel::on_run_process() {
  analytics_->track_event("workflow_run_clicked");
  set_state("running");
  // The log tab becomes the sink before the settings are gathered, so INFO messages from that step
  // can be seen there too.
  configuration_panel_->log_tab().install_as_process_sink(log::Level::INFO);

  auto [settings, error] = config_controller_->gather_config();
  if (!settings) {
    const std::string text = error.value_or("");
    analytics_->track_event("workflow_configuration_error",
                            OJson{{"error_message", text.empty() ? std::string("Unknown error") : text}});
    // The buttons return to idle before the dialog opens, and the user stays on the current tab to
    // correct the entry.
    set_state("ready");
    show_error_dialog(page_, "Configuration Error",
                      text.empty() ? std::string("Invalid configuration. Please check all tabs.") : text);
    return;
  }
  // The log is brought to the front only now that the settings are valid, and the previous run's
  // report is dropped so that it cannot pass for this one's.
  configuration_panel_->switch_log_tab();
  last_report_.clear();
  // The settings are moved into the run and must not be used afterwards. The callback holds this,
  // which is why the destructor calls shutdown before anything else.
  workflow_controller_->start_analysis(std::move(*settings),
                                       [this](const AnalysisOutcome& outcome) { on_completed(outcome); });
}

void HomePanel::on_completed(const AnalysisOutcome& outcome) {
  // Runs on the monitor thread; the event and the controls are handled on
  // the toolkit's thread, where every other usage event is sent.
  QString report = QString::fromStdString(outcome.text);
  // With this as the context, Qt drops the posted call if the panel is destroyed before its turn
  // comes.
  QMetaObject::invokeMethod(
      this,
      [this, report] {
        analytics_->track_event("workflow_run_completed");
        // A run that ends after the window was closed is still counted, but its controls and
        // messages are left alone.
        if (closed_) return;
        set_state("ready");
        last_report_ = report;
        show_snack_bar(page_, report);
        if (auto* table = configuration_panel_->log_tab().log_handler().table()) table->scrollToBottom();
      },
      Qt::QueuedConnection);
}

void HomePanel::on_cancel() {
  // Idle: nothing to cancel, and the indicator must not stay at "cancel".
  if (state_ == "ready") return;
  analytics_->track_event("workflow_cancel_clicked");
  // Only the state and the indicator change here. Cancel stays visible until on_completed brings
  // back "ready", and a further press passes the test above and asks again.
  state_ = "cancel";
  status_->change_status("cancel");
  workflow_controller_->cancel();
}

void HomePanel::on_clear_log() {
  analytics_->track_event("log_clear_clicked");
  configuration_panel_->log_tab().clear_log();
}

void HomePanel::on_copy_logs() {
  analytics_->track_event("log_copy_clicked");
  configuration_panel_->log_tab()._copy_all_logs();
}

// Answers true for "close" and false for any other event. A second close returns true without
// tracking or cancelling again.
bool HomePanel::on_window_event(const std::string& data) {
  if (data != "close") return false;
  if (closed_) return true;
  closed_ = true;
  analytics_->track_event("app_closed");
  // The sinks go before the analysis is cancelled, so messages it logs while stopping no longer
  // reach them.
  log::remove_all_sinks();
  if (page_) page_->hide();
  // Its stop event ends the analysis in order; the window's destruction
  // then waits for the watch.
  if (workflow_controller_->is_running()) workflow_controller_->cancel();
  return true;
}

}  // namespace karvost::gui
