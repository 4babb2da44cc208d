#include "gui/components/instrument_drop_down.h"

#include <QComboBox>

#include "foundation/constants.h"
#include "gui/components/style.h"

namespace karvost::gui {

QComboBox* instrument_drop_down(std::string_view word, QWidget* parent) {
  auto* box = new QComboBox(parent);
  for (const auto& [key, cls] : foundation::INSTRUMENT_MAP)
    box->addItem(QString::fromUtf8(key.data(), static_cast<int>(key.size())));
  const QString read = QString::fromUtf8(word.data(), static_cast<int>(word.size()));
  int index = word.empty() ? -1 : box->findText(read);
  if (index < 0) {
    // Empty, or a word no instrument class is known for: the analysis runs
    // as "Lumos", and the drop-down says so; the word read stays visible.
    index = box->findText(QStringLiteral("Lumos"));
    if (!word.empty()) box->setToolTip(QStringLiteral("Read from the run: %1").arg(read));
  }
  box->setCurrentIndex(index);
  box->setFixedWidth(BASE_STYLE.DROPDOWN_WIDTH);
  box->setFrame(false);
  box->setStyleSheet(QStringLiteral("QComboBox { font-size: 12px; border: none; background: transparent;"
                                   " padding-left: 4px; }"));
  return box;
}

}  // namespace karvost::gui
