/*
 * Builds three rows, one per state, and shows one of them at a time. All rows exist from the
 * start, so a change of state only switches visibility; that also starts and stops the rings,
 * whose timers follow their show and hide events.
 */
#include "gui/components/status.h"

#include <QHBoxLayout>
#include <QLabel>

#include "gui/components/progress_ring.h"
#include "gui/components/style.h"

namespace karvost::gui {

namespace {

QLabel* status_text(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setStyleSheet(QStringLiteral("color: %1; font-size: 15px;").arg(material_hex("grey600")));
  return label;
}

// The mark arrives without a parent; the new row takes it over and so deletes it with itself.
QWidget* row_of(QWidget* mark, const QString& text, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  mark->setParent(row);
  layout->addWidget(mark, 0, Qt::AlignVCenter);
  layout->addWidget(status_text(text, row), 0, Qt::AlignVCenter);
  return row;
}

}  // namespace

DIAStatus::DIAStatus(QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  auto* dot = new QLabel;
  dot->setFixedSize(6, 6);
  dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 3px;").arg(material_hex("greenAccent400")));
  ready_ = row_of(dot, QStringLiteral("Ready"), this);
  running_ = row_of(new ProgressRing(15, 2, material_color("greenAccent400")), QStringLiteral("Running..."), this);
  cancel_ = row_of(new ProgressRing(15, 2, material_color("orangeAccent400")), QStringLiteral("Cancelling..."), this);
  for (QWidget* row : {ready_, running_, cancel_}) layout->addWidget(row);
  // Only the ready row stays visible, which matches the initial value of status_.
  running_->setVisible(false);
  cancel_->setVisible(false);
}

void DIAStatus::change_status(std::string_view state) {
  QWidget* shown = nullptr;
  if (state == "ready") shown = ready_;
  else if (state == "running") shown = running_;
  else if (state == "cancel") shown = cancel_;
  // An unknown state leaves both the rows and status_ as they were, so the two keep agreeing.
  if (!shown) return;
  status_ = std::string(state);
  for (QWidget* row : {ready_, running_, cancel_}) row->setVisible(row == shown);
}

}  // namespace karvost::gui
