#pragma once
// The library table: one row showing the chosen library file and its
// statistics, or that none is chosen.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <QWidget>

#include "gui/settings_model.h"

class QTableWidget;

namespace karvost::analytics {
class AnalyticsManager;
}

namespace karvost::gui {

// "1,234,567".
std::string group_thousands(std::int64_t value);

class LibraryTable : public QWidget {
  Q_OBJECT
 public:
  static constexpr int FILE_COLUMN = 0;
  static constexpr int CANDIDATES_COLUMN = 1;
  static constexpr int SIZE_COLUMN = 2;
  static constexpr int REMOVE_COLUMN = 3;

  LibraryTable(SettingsController& controller, analytics::AnalyticsManager& analytics, QWidget* parent = nullptr);

  // Keeps the file and its info and rebuilds.
  void set_library(std::optional<std::filesystem::path> file, std::optional<LibraryFileInfo> info = std::nullopt);
  const std::optional<std::filesystem::path>& get_library_file() const { return file_; }
  const std::optional<LibraryFileInfo>& get_library_info() const { return info_; }
  // Rebuilds the row.
  void update();
  // The remove button: sends "file_library_removed", clears the file and its
  // info, stores none in the model, rebuilds and calls the removal hook.
  void remove_library();
  // Called after remove_library (the Input tab sets its button states).
  void set_on_removed(std::function<void()> hook) { on_removed_ = std::move(hook); }

  QWidget* container() { return this; }
  QTableWidget* table() const { return table_; }

 private:
  SettingsController& controller_;
  analytics::AnalyticsManager& analytics_;
  std::optional<std::filesystem::path> file_;
  std::optional<LibraryFileInfo> info_;
  std::function<void()> on_removed_;
  QTableWidget* table_ = nullptr;
};

}  // namespace karvost::gui
