/*
 * Declares a fixed-size widget that animates itself while shown.
 */
#pragma once
// An indeterminate progress ring: a rotating arc.
#include <QColor>
#include <QWidget>

class QTimer;

namespace karvost::gui {

class ProgressRing : public QWidget {
  Q_OBJECT
 public:
  ProgressRing(int size, int stroke, QColor color, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int size_;
  int stroke_;
  QColor color_;
  // Turn in degrees, stepped by 30 and wrapped at 360, so it stays within 0 to 330; painted
  // negated, which makes it run clockwise.
  int angle_ = 0;
  QTimer* timer_ = nullptr;
};

}  // namespace karvost::gui
