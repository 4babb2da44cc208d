/*
 * Builds the widgets that tables in the window have in common: the outlined table itself, a row's
 * remove button and a cell with a progress ring. The functions only create and style; filling rows
 * and connecting signals is left to the caller, and Qt parents own what is returned.
 */
#include "gui/components/table_style.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QTableWidget>
#include <QToolButton>

#include "gui/components/progress_ring.h"
#include "gui/components/style.h"

namespace karvost::gui::table_style {

// The container should come without a layout, as one is installed here. Its height includes the
// margins and the heading: 200 leaves 180 for the table and 135 for rows, which holds three of the
// default 44.
QTableWidget* make_table(QWidget* container, const QStringList& headings, int height) {
  // The style sheet selects by this name, so the border is drawn around the container only and not
  // around each widget inside it.
  container->setObjectName(QStringLiteral("tableContainer"));
  // A plain QWidget needs this attribute to paint the border of its style sheet.
  container->setAttribute(Qt::WA_StyledBackground);
  container->setStyleSheet(QStringLiteral("QWidget#tableContainer { border: %1px solid %2; border-radius: %3px; }")
                               .arg(BASE_STYLE.BORDER_WIDTH)
                               .arg(material_hex(BASE_STYLE.BORDER_COLOR))
                               .arg(BASE_STYLE.BORDER_RADIUS));
  container->setFixedHeight(height);
  auto* layout = new QHBoxLayout(container);
  layout->setContentsMargins(10, 10, 10, 10);

  auto* table = new QTableWidget(0, static_cast<int>(headings.size()), container);
  table->setHorizontalHeaderLabels(headings);
  table->setSelectionMode(QAbstractItemView::NoSelection);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setFocusPolicy(Qt::NoFocus);
  table->setShowGrid(false);
  table->setFrameShape(QFrame::NoFrame);
  table->verticalHeader()->setVisible(false);
  table->verticalHeader()->setMinimumSectionSize(40);
  table->verticalHeader()->setMaximumSectionSize(50);
  table->verticalHeader()->setDefaultSectionSize(44);
  auto* header = table->horizontalHeader();
  header->setFixedHeight(45);
  header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  header->setStyleSheet(QStringLiteral("QHeaderView::section { font-size: 12px; font-weight: bold;"
                                       " background: white; border: none; border-bottom: 1px solid %1;"
                                       " padding-left: 10px; }")
                            .arg(material_hex("grey300")));
  header->setSectionResizeMode(QHeaderView::ResizeToContents);
  // Must follow the call for all sections, which would otherwise set the first column back to its
  // contents' width. The first column takes the width the others leave.
  header->setSectionResizeMode(0, QHeaderView::Stretch);
  table->setStyleSheet(QStringLiteral("QTableWidget { background: white; }"
                                      " QTableWidget::item { padding-left: 10px; padding-right: 10px; }"));
  layout->addWidget(table);
  return table;
}

QToolButton* remove_button(QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setIcon(material_icon("CLOSE"));
  button->setIconSize(QSize(16, 16));
  button->setToolTip(QStringLiteral("Remove file"));
  button->setAutoRaise(true);
  return button;
}

QWidget* ring_cell(QWidget* parent) {
  auto* cell = new QWidget(parent);
  auto* layout = new QHBoxLayout(cell);
  layout->setContentsMargins(10, 0, 0, 0);
  layout->addWidget(new ProgressRing(20, 2, material_color("blue500"), cell), 0, Qt::AlignLeft | Qt::AlignVCenter);
  // Takes the remaining width, so the ring stays at the left edge.
  layout->addStretch(1);
  return cell;
}

}  // namespace karvost::gui::table_style
