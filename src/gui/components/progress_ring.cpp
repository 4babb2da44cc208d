/*
 * Paints a 270 degree arc that a timer turns by 30 degrees every 50 ms, so twelve ticks, or 600
 * ms, make one full turn. The timer runs only between a show and a hide event.
 */
#include "gui/components/progress_ring.h"

#include <QPainter>
#include <QTimer>

namespace karvost::gui {

ProgressRing::ProgressRing(int size, int stroke, QColor color, QWidget* parent)
    : QWidget(parent), size_(size), stroke_(stroke), color_(std::move(color)), timer_(new QTimer(this)) {
  setFixedSize(size_, size_);
  timer_->setInterval(50);
  connect(timer_, &QTimer::timeout, this, [this] {
    angle_ = (angle_ + 30) % 360;
    QWidget::update();
  });
}

void ProgressRing::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(color_, stroke_);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  // Half the pen's width lies outside the arc's path, so the rectangle shrinks to keep the stroke
  // inside the widget: size 15 and stroke 2 give an inset of 1.5 and a 12 x 12 rectangle.
  const double inset = stroke_ / 2.0 + 0.5;
  QRectF r(inset, inset, size_ - 2 * inset, size_ - 2 * inset);
  // Qt angles are in 1/16 degree, counter-clockwise from three o'clock.
  p.drawArc(r, -angle_ * 16, 270 * 16);
}

void ProgressRing::showEvent(QShowEvent* event) {
  timer_->start();
  QWidget::showEvent(event);
}

void ProgressRing::hideEvent(QHideEvent* event) {
  timer_->stop();
  QWidget::hideEvent(event);
}

}  // namespace karvost::gui
