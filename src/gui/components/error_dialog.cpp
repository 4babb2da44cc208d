/*
 * Builds the modal error box and opens it over a page. show_error_dialog has make_error_dialog
 * assemble the widgets, then sets the modality and opens the result without waiting for an answer.
 * error_message_height fixes the height of the message area, so a short error gives a small box
 * and a long one scrolls. The dialog owns its widgets and frees itself on closing, so a caller
 * must not use the returned pointer after that.
 */
#include "gui/components/error_dialog.h"

#include <algorithm>

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include "gui/components/style.h"

namespace karvost::gui {

// Only line breaks count, so wrapped text can need more room than this and is then reached by
// scrolling. An empty message counts as one line and gives 60, three lines give 20 * 3 + 40 = 100,
// and from 13 lines on the result stays at 300.
int error_message_height(const std::string& message) {
  // Lines as the text shows them: one more than its line breaks.
  const int lines = 1 + static_cast<int>(std::count(message.begin(), message.end(), '\n'));
  return std::min(300, 20 * lines + 40);
}

QDialog* make_error_dialog(QWidget* page, const std::string& title, const std::string& message) {
  auto* dialog = new QDialog(page);
  dialog->setObjectName(QStringLiteral("errorDialog"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setModal(true);
  dialog->setWindowTitle(QString::fromStdString(title));
  // The object name in the selector keeps this background and the round corners off the child
  // widgets.
  dialog->setStyleSheet(QStringLiteral("QDialog#errorDialog { background: white; border-radius: 12px; }"));

  auto* outer = new QVBoxLayout(dialog);
  outer->setContentsMargins(20, 20, 20, 10);
  outer->setSpacing(0);

  auto* head = new QHBoxLayout;
  head->setSpacing(15);
  auto* icon = new QLabel(dialog);
  icon->setObjectName(QStringLiteral("errorIcon"));
  icon->setFixedSize(40, 40);
  icon->setAlignment(Qt::AlignCenter);
  icon->setText(QStringLiteral("!"));
  icon->setStyleSheet(QStringLiteral("QLabel { background: %1; color: white; border-radius: 20px;"
                                     " font-size: 26px; font-weight: bold; }")
                          .arg(material_hex("red400")));
  auto* title_label = new QLabel(QString::fromStdString(title), dialog);
  title_label->setObjectName(QStringLiteral("errorTitle"));
  title_label->setStyleSheet(
      QStringLiteral("QLabel { color: %1; font-size: 20px; font-weight: bold; }").arg(material_hex("red700")));
  head->addWidget(icon);
  head->addWidget(title_label, 1);
  outer->addLayout(head);
  outer->addSpacing(15);

  auto* frame = new QWidget(dialog);
  frame->setObjectName(QStringLiteral("errorMessageFrame"));
  frame->setAttribute(Qt::WA_StyledBackground);
  frame->setStyleSheet(QStringLiteral("QWidget#errorMessageFrame { background: %1; border-radius: 8px; }")
                           .arg(material_hex("grey100")));
  auto* frame_layout = new QVBoxLayout(frame);
  frame_layout->setContentsMargins(15, 15, 15, 15);
  auto* scroll = new QScrollArea(frame);
  scroll->setObjectName(QStringLiteral("errorMessageArea"));
  scroll->setFrameShape(QFrame::NoFrame);
  // Lets the label follow the width of the viewport, so that its word wrap fits the visible area.
  scroll->setWidgetResizable(true);
  scroll->setFixedHeight(error_message_height(message));
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  // Needs no parent here: setWidget below passes ownership to the scroll area.
  auto* text = new QLabel(QString::fromStdString(message));
  text->setObjectName(QStringLiteral("errorMessage"));
  text->setTextInteractionFlags(Qt::TextSelectableByMouse);
  text->setWordWrap(true);
  text->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  text->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 14px; }").arg(material_hex("grey800")));
  scroll->setWidget(text);
  frame_layout->addWidget(scroll);
  outer->addWidget(frame);

  auto* actions = new QHBoxLayout;
  actions->setContentsMargins(0, 20, 0, 0);
  actions->addStretch(1);
  auto* ok = new QPushButton(QStringLiteral("OK"), dialog);
  ok->setObjectName(QStringLiteral("errorOk"));
  ok->setFixedSize(100, 40);
  ok->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 4px; }")
                        .arg(material_hex("red400")));
  // accept() closes the dialog, which with WA_DeleteOnClose also deletes it.
  QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
  actions->addWidget(ok);
  outer->addLayout(actions);
  dialog->setMinimumWidth(460);
  return dialog;
}

QDialog* show_error_dialog(QWidget* page, const std::string& title, const std::string& message) {
  QDialog* dialog = make_error_dialog(page, title, message);
  // setModal(true) asked for application-wide blocking; with a page this narrows it to the page's
  // window. Qt applies a change of modality only to a hidden window, so this comes before open().
  dialog->setWindowModality(page ? Qt::WindowModal : Qt::ApplicationModal);
  dialog->open();
  return dialog;
}

}  // namespace karvost::gui
