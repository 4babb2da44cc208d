#pragma once
// The Input tab: the runs, the FASTA files or the library file, and the
// output folder. Run details and library statistics are read through a
// DetailReader (child processes in the window) so the window stays usable.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "gui/settings_model.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace karvost::analytics {
class AnalyticsManager;
}

namespace karvost::gui {

class DetailReader;
class FilePicker;
class LibraryTable;
class MSFilesTable;

// Whether a machine name (uname's machine, lower-cased) is an x86 one: it
// contains "x86" or "amd64".
bool is_x86_machine_name(const std::string& machine);
bool is_x86_machine();

// Every folder below `folder` (any depth) whose name ends in ".d", in the
// order the file system lists them (not descending into them); when none
// and the folder's own name ends in ".d", that folder alone; else nothing.
std::vector<std::filesystem::path> find_d_directories(const std::filesystem::path& folder);

class InputTab : public QWidget {
  Q_OBJECT
 public:
  // `x86` overrides the machine check (tests); by default the machine decides.
  InputTab(SettingsController& controller, analytics::AnalyticsManager& analytics, FilePicker& picker,
           DetailReader& reader, std::optional<bool> x86 = std::nullopt, QWidget* parent = nullptr);

  static QString tab_title() { return QStringLiteral("Input"); }
  static QIcon tab_icon();
  QWidget* create() { return this; }

  void handle_input_file(const std::vector<std::filesystem::path>& paths);
  void handle_fasta_file(const std::vector<std::filesystem::path>& paths);
  void handle_library_file(const std::vector<std::filesystem::path>& paths);
  // Opens the picker for a target ("input_files", ".d directory",
  // "fasta_files", "library_files", "output_directory") and handles its
  // result.
  void open_picker(const std::string& target);
  // Removes one FASTA file (its row's remove button).
  void remove_fasta_file(const std::filesystem::path& path);

  MSFilesTable* ms_files_table() const { return ms_table_; }
  LibraryTable* library_table() const { return library_table_; }
  QPushButton* input_button() const { return input_button_; }
  QPushButton* d_button() const { return d_button_; }
  QPushButton* fasta_button() const { return fasta_button_; }
  QPushButton* library_button() const { return library_button_; }
  QPushButton* output_button() const { return output_button_; }
  QLabel* output_label() const { return output_label_; }
  QWidget* fasta_list_widget() const { return fasta_list_; }
  // The file names the FASTA list shows, or its placeholder line.
  std::vector<QString> fasta_list_texts() const;

 private:
  void redraw_fasta_list();
  void set_button_states();
  void show_output_directory();

  SettingsController& controller_;
  analytics::AnalyticsManager& analytics_;
  FilePicker& picker_;
  DetailReader& reader_;
  bool x86_ = true;
  bool fasta_ever_removed_ = false;
  std::string picker_target_;

  MSFilesTable* ms_table_ = nullptr;
  LibraryTable* library_table_ = nullptr;
  QPushButton* input_button_ = nullptr;
  QPushButton* d_button_ = nullptr;
  QPushButton* fasta_button_ = nullptr;
  QPushButton* library_button_ = nullptr;
  QPushButton* output_button_ = nullptr;
  QLabel* output_label_ = nullptr;
  QWidget* fasta_list_ = nullptr;
  QVBoxLayout* fasta_rows_ = nullptr;
};

}  // namespace karvost::gui
