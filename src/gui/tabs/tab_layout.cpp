/*
 * Provides the shared page frame and label style of the tabs. The tab gets a margin-free outer
 * layout holding a scroll area, and callers add their controls to the inner column that is
 * returned.
 */
#include "gui/tabs/tab_layout.h"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace karvost::gui::tab_layout {

QVBoxLayout* scrolling_column(QWidget* tab, int spacing, int padding) {
  auto* outer = new QVBoxLayout(tab);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(tab);
  // Lets the content follow the width of the viewport instead of staying at its own size hint.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget(scroll);
  content->setObjectName(QStringLiteral("tabContent"));
  // The object-name selector keeps the white background off the child controls.
  content->setStyleSheet(QStringLiteral("QWidget#tabContent { background: white; }"));
  auto* column = new QVBoxLayout(content);
  column->setSpacing(spacing);
  column->setContentsMargins(padding, padding, padding, padding);
  scroll->setWidget(content);
  outer->addWidget(scroll);
  return column;
}

QLabel* text(const QString& value, int size, bool bold, QWidget* parent) {
  auto* label = new QLabel(value, parent);
  label->setStyleSheet(QStringLiteral("font-size: %1px;%2").arg(size).arg(bold ? " font-weight: bold;" : ""));
  return label;
}

}  // namespace karvost::gui::tab_layout
