/*
 * Shows the run list as an editable table and writes edits straight back into that list. The table
 * holds a pointer to the caller's list, and update() rebuilds all rows from it. Typing in a row
 * goes through edit_entry and its remove button through remove_entry; both find the entry by path,
 * change the shared list and pass it to the settings controller. Whoever changes the list from
 * outside must call update() to see it here.
 */
#include "gui/components/ms_files_table.h"

#include <algorithm>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QTableWidget>
#include <QToolButton>

#include "analytics/analytics.h"
#include "gui/components/instrument_drop_down.h"
#include "gui/components/style.h"
#include "gui/components/table_style.h"

namespace karvost::gui {

namespace fs = std::filesystem;

namespace {

// A path ending in a separator has an empty file name, so the step to the parent recovers it:
// "data/run1/" becomes "data/run1" and shows as "run1".
QString file_name_of(const fs::path& path) {
  fs::path p = path;
  if (p.filename().empty() && p.has_parent_path()) p = p.parent_path();
  return QString::fromStdString(p.filename().string());
}

QLineEdit* text_cell(const std::string& text, QWidget* parent) {
  auto* field = new QLineEdit(QString::fromStdString(text), parent);
  field->setFrame(false);
  field->setStyleSheet(QStringLiteral("QLineEdit { font-size: 12px; background: transparent; }"));
  return field;
}

}  // namespace

MSFilesTable::MSFilesTable(SettingsController& controller, analytics::AnalyticsManager& analytics, QWidget* parent)
    : QWidget(parent), controller_(controller), analytics_(analytics) {
  table_ = table_style::make_table(
      this, {QStringLiteral("File Name"), QStringLiteral("Condition"), QStringLiteral("Replicate"),
             QStringLiteral("Instrument"), QStringLiteral("Exclude")},
      200);
  // list_ still points at the member empty_, so this first build shows the placeholder row.
  update();
}

// The list must outlive the table or be replaced by another call, as only its address is kept.
void MSFilesTable::set_ms_file_list(MsFileList& list) {
  list_ = &list;
  update();
}

void MSFilesTable::update() {
  table_->clearContents();
  table_->setRowCount(0);
  if (list_->empty()) {
    table_->setRowCount(1);
    auto* item = new QTableWidgetItem(QStringLiteral("Input files will appear here..."));
    QFont f = item->font();
    f.setItalic(true);
    item->setFont(f);
    item->setForeground(material_color("grey600"));
    table_->setItem(0, FILE_COLUMN, item);
    for (int c = 1; c < table_->columnCount(); ++c) table_->setItem(0, c, new QTableWidgetItem());
    QWidget::update();
    return;
  }
  table_->setRowCount(static_cast<int>(list_->size()));
  for (int row = 0; row < static_cast<int>(list_->size()); ++row) {
    const MsFileEntry& entry = (*list_)[static_cast<std::size_t>(row)];
    // A copy, because the handlers below capture it and must stay valid after entries are erased
    // or moved.
    const fs::path path = entry.path;
    auto* name = new QTableWidgetItem(file_name_of(path));
    QFont f = name->font();
    f.setPointSizeF(10);
    name->setFont(f);
    name->setToolTip(QString::fromStdString(path.string()));
    if (!entry.error.empty()) {
      // The run could not be read: its name in red, the reason on hover.
      name->setForeground(material_color("red400"));
      name->setToolTip(QString::fromStdString(path.string() + "\n" + entry.error));
    }
    table_->setItem(row, FILE_COLUMN, name);
    if (entry.is_loading()) {
      // A loading row gets no text fields, so its condition and replicate can't be edited until a
      // rebuild finds it loaded.
      for (int c : {CONDITION_COLUMN, REPLICATE_COLUMN, INSTRUMENT_COLUMN}) table_->setCellWidget(row, c, table_style::ring_cell());
    } else {
      auto* condition = text_cell(entry.condition, table_);
      // Connected after the field has received its text, so filling the table doesn't count as an
      // edit.
      connect(condition, &QLineEdit::textChanged, this,
              [this, path](const QString& text) { edit_entry(path, true, text); });
      table_->setCellWidget(row, CONDITION_COLUMN, condition);
      auto* replicate = text_cell(entry.replicate, table_);
      connect(replicate, &QLineEdit::textChanged, this,
              [this, path](const QString& text) { edit_entry(path, false, text); });
      table_->setCellWidget(row, REPLICATE_COLUMN, replicate);
      table_->setCellWidget(row, INSTRUMENT_COLUMN, instrument_drop_down(entry.instrument));
    }
    auto* remove = table_style::remove_button();
    connect(remove, &QToolButton::clicked, this, [this, path] { remove_entry(path); });
    table_->setCellWidget(row, EXCLUDE_COLUMN, remove);
  }
  QWidget::update();
}

// Runs on every change of the text, so typing "abc" sends three events and three updates to the
// controller. The table isn't rebuilt here, since that would replace the field the user is typing
// in. If the path has left the list, nothing is stored.
void MSFilesTable::edit_entry(const fs::path& path, bool condition, const QString& text) {
  analytics_.track_event(condition ? "ms_file_condition_edited" : "ms_file_replicate_edited");
  auto it = std::find_if(list_->begin(), list_->end(), [&](const MsFileEntry& e) { return e.path == path; });
  if (it == list_->end()) return;
  (condition ? it->condition : it->replicate) = text.toStdString();
  controller_.update_ms_file_data(*list_);
}

// If the path is no longer in the list, nothing is erased, but the controller and the table are
// still brought up to date. The rebuild comes last because it discards the row whose button
// started this call.
void MSFilesTable::remove_entry(const fs::path& path) {
  analytics_.track_event("file_ms_removed");
  auto it = std::find_if(list_->begin(), list_->end(), [&](const MsFileEntry& e) { return e.path == path; });
  if (it != list_->end()) list_->erase(it);
  controller_.update_ms_file_data(*list_);
  update();
}

}  // namespace karvost::gui
