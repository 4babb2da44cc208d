#pragma once
// The run table: one row per entry of the window's run list, which it keeps
// by reference (the very list the model and the Input tab hold). Condition
// and replicate are edited in place; the instrument drop-down only shows;
// each row has a remove button.
#include <QWidget>

#include "gui/settings_model.h"

class QTableWidget;

namespace karvost::analytics {
class AnalyticsManager;
}

namespace karvost::gui {

class MSFilesTable : public QWidget {
  Q_OBJECT
 public:
  static constexpr int FILE_COLUMN = 0;
  static constexpr int CONDITION_COLUMN = 1;
  static constexpr int REPLICATE_COLUMN = 2;
  static constexpr int INSTRUMENT_COLUMN = 3;
  static constexpr int EXCLUDE_COLUMN = 4;

  MSFilesTable(SettingsController& controller, analytics::AnalyticsManager& analytics, QWidget* parent = nullptr);

  // Keeps the given list object (not a copy) and rebuilds.
  void set_ms_file_list(MsFileList& list);
  MsFileList& get_ms_file_list() { return *list_; }
  // Rebuilds every row from the list.
  void update();
  QWidget* container() { return this; }
  QTableWidget* table() const { return table_; }

 private:
  void remove_entry(const std::filesystem::path& path);
  void edit_entry(const std::filesystem::path& path, bool condition, const QString& text);

  SettingsController& controller_;
  analytics::AnalyticsManager& analytics_;
  MsFileList empty_;
  MsFileList* list_ = &empty_;
  QTableWidget* table_ = nullptr;
};

}  // namespace karvost::gui
