#pragma once
// The modal error dialog.
#include <string>

class QDialog;
class QWidget;

namespace karvost::gui {

// Height of the message area for a message: the smaller of 300 and 20 per
// line plus 40.
int error_message_height(const std::string& message);

// Builds the dialog (not shown): the red error icon and `title`, the
// message as selectable text in a scrolling area, and an "OK" button that
// closes it. The dialog deletes itself when closed.
QDialog* make_error_dialog(QWidget* page, const std::string& title, const std::string& message);

// Builds the dialog and opens it window-modal over `page`; returns at once.
QDialog* show_error_dialog(QWidget* page, const std::string& title, const std::string& message);

}  // namespace karvost::gui
