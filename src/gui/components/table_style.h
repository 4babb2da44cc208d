#pragma once
// What the run table and the library table share: their table widget set
// up alike, and the cells they both use.
#include <QString>

class QTableWidget;
class QToolButton;
class QWidget;

namespace karvost::gui::table_style {

// A table of the given headings (size 12), no row selection, rows 40 to 50
// high, heading 45 high, spread over the full width, in an outlined
// container of the given height.
QTableWidget* make_table(QWidget* container, const QStringList& headings, int height);

// The close-icon button of a row (size 16, tooltip "Remove file").
QToolButton* remove_button(QWidget* parent = nullptr);

// A 20 x 20 progress ring (stroke 2), left-centred in its cell.
QWidget* ring_cell(QWidget* parent = nullptr);

}  // namespace karvost::gui::table_style
