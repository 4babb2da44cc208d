/*
 * Shows Qt's modal file and folder dialogs and turns their answers into std::filesystem paths.
 * Both methods block until the user closes the dialog. Qt reports a cancel as an empty answer,
 * which becomes nullopt here, so a returned list holds at least one path.
 */
#include "gui/file_picker.h"

#include <QFileDialog>
#include <QStringList>

namespace karvost::gui {

std::optional<std::vector<std::filesystem::path>> QtFilePicker::pick_files(const std::string& title,
                                                                           const std::vector<std::string>& extensions,
                                                                           bool several) {
  QStringList patterns;
  // The suffixes "raw" and "mzML" give the filter "Files (*.raw *.mzML)".
  for (const auto& ext : extensions) patterns << QStringLiteral("*.%1").arg(QString::fromStdString(ext));
  const QString filter = QStringLiteral("Files (%1)").arg(patterns.join(' '));
  QStringList chosen;
  if (several) {
    chosen = QFileDialog::getOpenFileNames(parent_, QString::fromStdString(title), QString(), filter);
  } else {
    const QString one = QFileDialog::getOpenFileName(parent_, QString::fromStdString(title), QString(), filter);
    // An empty name is left out, so a cancelled single-file dialog also leaves the list empty for
    // the test below.
    if (!one.isEmpty()) chosen << one;
  }
  if (chosen.isEmpty()) return std::nullopt;
  std::vector<std::filesystem::path> out;
  for (const QString& f : chosen) out.emplace_back(f.toStdString());
  return out;
}

std::optional<std::filesystem::path> QtFilePicker::pick_directory(const std::string& title) {
  const QString dir = QFileDialog::getExistingDirectory(parent_, QString::fromStdString(title));
  if (dir.isEmpty()) return std::nullopt;
  return std::filesystem::path(dir.toStdString());
}

}  // namespace karvost::gui
