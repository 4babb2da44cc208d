/*
 * Declares a widget whose constructor builds all its controls and connects them to the controller
 * and analytics it is given. It keeps no reference to either as a member; the connections carry
 * them. The accessors return pointers to controls that the tab owns through Qt's parent relation,
 * so callers must not delete them.
 */
#pragma once
// The Output tab: minimum fragment correlation, report file format and the
// quantification and decoy switches.
#include <QWidget>

#include "gui/settings_model.h"

class QCheckBox;
class QComboBox;

namespace karvost::analytics {
class AnalyticsManager;
}

namespace karvost::gui {

class PercentEntry;

class OutputTab : public QWidget {
  Q_OBJECT
 public:
  OutputTab(SettingsController& controller, analytics::AnalyticsManager& analytics, QWidget* parent = nullptr);
  static QString tab_title() { return QStringLiteral("Output"); }
  static QIcon tab_icon();
  QWidget* create() { return this; }

  PercentEntry* correlation_entry() const { return correlation_; }
  QComboBox* file_format() const { return file_format_; }
  QCheckBox* peptide_lfq_switch() const { return peptide_lfq_; }
  QCheckBox* precursor_lfq_switch() const { return precursor_lfq_; }
  QCheckBox* keep_decoys_switch() const { return keep_decoys_; }

 private:
  PercentEntry* correlation_ = nullptr;
  QComboBox* file_format_ = nullptr;
  QCheckBox* peptide_lfq_ = nullptr;
  QCheckBox* precursor_lfq_ = nullptr;
  QCheckBox* keep_decoys_ = nullptr;
};

}  // namespace karvost::gui
