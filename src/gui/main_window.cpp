/*
 * Builds the window around the home panel and lets that panel decide about closing. The
 * constructor puts the panel's container into a white page, sets the sizes and centres the window
 * on the primary screen.
 */
#include "foundation/logging.h"

#include "gui/main_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QStatusBar>
#include <QVBoxLayout>

#include "analytics/analytics.h"
#include "gui/gui_launcher.h"
#include "gui/home_panel.h"

namespace karvost::gui {

KarvostGUI::KarvostGUI(QWidget* parent) : KarvostGUI(nullptr, parent) {}

KarvostGUI::KarvostGUI(std::unique_ptr<analytics::AnalyticsManager> analytics, QWidget* parent) : QMainWindow(parent) {
  setObjectName("karvost_main_window");
  setWindowTitle("Peltrane");
  // A null client is passed on as it is, which is what the constructor without one relies on.
  home_panel_ = std::make_unique<HomePanel>(this, std::move(analytics));
  QWidget* panel = home_panel_->create();

  // The page: no padding, white, one expanding row with the home panel.
  auto* page = new QWidget(this);
  page->setObjectName("page");
  page->setAutoFillBackground(true);
  QPalette pal = page->palette();
  pal.setColor(QPalette::Window, QColor("#FFFFFF"));
  page->setPalette(pal);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(panel, 1);
  setCentralWidget(page);
  // The snack bars' line is there from the start, so that a message never
  // shifts the page.
  statusBar()->setSizeGripEnabled(false);
  statusBar()->setStyleSheet("QStatusBar { background: #FFFFFF; color: #424242; }");

  setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
  resize(WIDTH, HEIGHT);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect area = screen->availableGeometry();
    // An available area of 1920 by 1040 has its centre at (959, 519), so a window of 1280 by 850
    // is placed at (319, 94).
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
  setWindowIcon(window_icon());
  log::info("MainWindow initialized");
}

// Defined here because HomePanel is incomplete in the header, and unique_ptr needs the full type
// to delete it.
KarvostGUI::~KarvostGUI() = default;

void KarvostGUI::closeEvent(QCloseEvent* event) {
  if (home_panel_ && home_panel_->on_window_event("close")) {
    event->accept();
  } else {
    event->ignore();
  }
}

}  // namespace karvost::gui
