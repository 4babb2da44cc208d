#pragma once
// The file and folder dialogs of the Input tab behind one interface, so that
// tests can stand in for the dialog.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace karvost::gui {

class FilePicker {
 public:
  virtual ~FilePicker() = default;
  // Files of the given suffixes (without the dot, e.g. "raw", "mzML"); one
  // file unless `several`. nullopt when the dialog was cancelled.
  virtual std::optional<std::vector<std::filesystem::path>> pick_files(const std::string& title,
                                                                       const std::vector<std::string>& extensions,
                                                                       bool several) = 0;
  // One folder; nullopt when the dialog was cancelled.
  virtual std::optional<std::filesystem::path> pick_directory(const std::string& title) = 0;
};

// The real dialogs (QFileDialog), opened over `parent`.
class QtFilePicker : public FilePicker {
 public:
  explicit QtFilePicker(QWidget* parent = nullptr) : parent_(parent) {}
  void set_parent(QWidget* parent) { parent_ = parent; }
  std::optional<std::vector<std::filesystem::path>> pick_files(const std::string& title,
                                                               const std::vector<std::string>& extensions,
                                                               bool several) override;
  std::optional<std::filesystem::path> pick_directory(const std::string& title) override;

 private:
  QWidget* parent_ = nullptr;
};

}  // namespace karvost::gui
