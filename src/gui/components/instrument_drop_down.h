#pragma once
// The drop-down of instrument words shown in the run table.
#include <string_view>

class QComboBox;
class QWidget;

namespace karvost::gui {

// Options: the keys of INSTRUMENT_MAP in its order. Shows `word`, or
// "Lumos" when it is empty or not among the options (the word read is then
// the tooltip). It has no change handler: the choice is shown,
// not stored.
QComboBox* instrument_drop_down(std::string_view word, QWidget* parent = nullptr);

}  // namespace karvost::gui
