#pragma once
// The main window of the desktop GUI: size, theme, icon, the home panel as
// its only content, and the close request delivered to the home panel
// before the window goes.
#include <QMainWindow>

#include <memory>

class QCloseEvent;

namespace karvost::analytics {
class AnalyticsManager;
}

namespace karvost::gui {

class HomePanel;

class KarvostGUI : public QMainWindow {
 public:
  static constexpr int WIDTH = 1280;
  static constexpr int HEIGHT = 850;
  static constexpr int MIN_WIDTH = 800;
  static constexpr int MIN_HEIGHT = 600;

  explicit KarvostGUI(QWidget* parent = nullptr);
  // With the analytics client the home panel uses (tests pass a recording one).
  explicit KarvostGUI(std::unique_ptr<analytics::AnalyticsManager> analytics, QWidget* parent = nullptr);
  ~KarvostGUI() override;

  HomePanel& home_panel() { return *home_panel_; }

 protected:
  // The close request goes to the home panel's window-event handler first.
  void closeEvent(QCloseEvent* event) override;

 private:
  std::unique_ptr<HomePanel> home_panel_;
};

}  // namespace karvost::gui
