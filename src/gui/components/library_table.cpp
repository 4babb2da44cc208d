/*
 * Shows the chosen library file as a single table row that is thrown away and rebuilt on each
 * change. set_library and remove_library change the stored file and info, then call update(),
 * which picks what to show from those two alone: no file, loading, an error, the statistics or an
 * unknown format. Removal also clears the file in the settings controller and then tells the owner
 * through a hook.
 */
#include "gui/components/library_table.h"

#include <QTableWidget>
#include <QToolButton>

#include <fmt/format.h>

#include "analytics/analytics.h"
#include "gui/components/style.h"
#include "gui/components/table_style.h"

namespace karvost::gui {

// The sign is put back at the end so that it doesn't count as a digit: -1234 becomes "-1,234". A
// comma goes in wherever the digits left are a multiple of three, so 1234567 gets one before its
// second digit (6 left) and one before its fifth (3 left).
std::string group_thousands(std::int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  std::string out;
  const int n = static_cast<int>(digits.size());
  for (int i = 0; i < n; ++i) {
    if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[static_cast<std::size_t>(i)]);
  }
  return value < 0 ? "-" + out : out;
}

LibraryTable::LibraryTable(SettingsController& controller, analytics::AnalyticsManager& analytics, QWidget* parent)
    : QWidget(parent), controller_(controller), analytics_(analytics) {
  table_ = table_style::make_table(this,
                                   {QStringLiteral("File Name"), QStringLiteral("Candidates"),
                                    QStringLiteral("File Size"), QStringLiteral("Remove")},
                                   120);
  update();
}

void LibraryTable::set_library(std::optional<std::filesystem::path> file, std::optional<LibraryFileInfo> info) {
  file_ = std::move(file);
  info_ = std::move(info);
  update();
}

// Hides QWidget::update(), so a repaint has to be asked for by its qualified name, as done below.
void LibraryTable::update() {
  table_->clearContents();
  // Going through zero rows also drops the old cell widgets, such as the rings and the remove
  // button.
  table_->setRowCount(0);
  table_->setRowCount(1);
  auto text_item = [](const QString& text, bool italic, const char* colour = nullptr) {
    auto* item = new QTableWidgetItem(text);
    QFont f = item->font();
    f.setItalic(italic);
    item->setFont(f);
    if (colour) item->setForeground(material_color(colour));
    return item;
  };
  // Gives every cell an item first, so the branches below fill in only what they need and the font
  // step can rely on item(0, c).
  for (int c = 0; c < table_->columnCount(); ++c) table_->setItem(0, c, new QTableWidgetItem());
  if (!file_) {
    table_->setItem(0, FILE_COLUMN, text_item(QStringLiteral("No library file selected"), true, "grey600"));
    QWidget::update();
    return;
  }
  const QString name = QString::fromStdString(file_->filename().string());
  // A file without info counts as loading. The later branches may therefore use info_ without a
  // test, since another type can only come from it.
  const std::string type = info_ ? info_->type : std::string("loading");
  if (type == "loading") {
    table_->setItem(0, FILE_COLUMN, text_item(QStringLiteral("Loading..."), true));
    table_->setCellWidget(0, CANDIDATES_COLUMN, table_style::ring_cell());
    table_->setCellWidget(0, SIZE_COLUMN, table_style::ring_cell());
  } else if (type == "error") {
    const std::string reason = info_->error.empty() ? std::string("Unknown error") : info_->error;
    auto* item = text_item(name + QStringLiteral(" - Error: ") + QString::fromStdString(reason), false, "red400");
    item->setToolTip(QString::fromStdString(reason));
    table_->setItem(0, FILE_COLUMN, item);
  } else if (type == ".ddb" || type == ".txt" || type == ".tsv") {
    table_->setItem(0, FILE_COLUMN, text_item(name, false));
    table_->setItem(0, CANDIDATES_COLUMN, text_item(QString::fromStdString(group_thousands(info_->candidates)), false));
    table_->setItem(0, SIZE_COLUMN,
                    text_item(QString::fromStdString(fmt::format("{:.1f} MB", info_->file_size_mb)), false));
  } else {
    table_->setItem(0, FILE_COLUMN, text_item(name + QStringLiteral(" - Unknown format"), true));
  }
  for (int c : {FILE_COLUMN}) {
    // Starts from the item's own font so that the italics set above survive the new size.
    QFont f = table_->item(0, c)->font();
    f.setPointSizeF(10);
    table_->item(0, c)->setFont(f);
  }
  auto* remove = table_style::remove_button();
  connect(remove, &QToolButton::clicked, this, [this] { remove_library(); });
  table_->setCellWidget(0, REMOVE_COLUMN, remove);
  QWidget::update();
}

// Both members are cleared before the controller and the hook run, so either of them would find no
// library here.
void LibraryTable::remove_library() {
  analytics_.track_event("file_library_removed");
  file_.reset();
  info_.reset();
  controller_.update_selected_library_file(std::nullopt);
  update();
  if (on_removed_) on_removed_();
}

}  // namespace karvost::gui
