#pragma once
// The header's status indicator: "Ready", "Running..." or "Cancelling...".
#include <string>
#include <string_view>

#include <QWidget>

class QLabel;

namespace karvost::gui {

class DIAStatus : public QWidget {
  Q_OBJECT
 public:
  explicit DIAStatus(QWidget* parent = nullptr);

  // "ready", "running" or "cancel" makes that state's row the only visible
  // one; any other value changes nothing.
  void change_status(std::string_view state);
  const std::string& status() const { return status_; }
  // The container the header shows (the widget itself).
  QWidget* container() { return this; }

  QWidget* ready_row() const { return ready_; }
  QWidget* running_row() const { return running_; }
  QWidget* cancel_row() const { return cancel_; }

 private:
  QWidget* ready_ = nullptr;
  QWidget* running_ = nullptr;
  QWidget* cancel_ = nullptr;
  std::string status_ = "ready";
};

}  // namespace karvost::gui
