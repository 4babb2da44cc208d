#pragma once
// The scrolling column every tab lays its controls out in.
#include <QString>

class QLabel;
class QVBoxLayout;
class QWidget;

namespace karvost::gui::tab_layout {

// Fills `tab` with a scroll area whose content is a column with the given
// spacing and padding; returns the column's layout.
QVBoxLayout* scrolling_column(QWidget* tab, int spacing, int padding);

// A label of the given size (px), optionally bold.
QLabel* text(const QString& text, int size, bool bold = false, QWidget* parent = nullptr);

}  // namespace karvost::gui::tab_layout
