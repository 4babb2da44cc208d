/*
 * Declares a widget that shows the library settings and also listens for changes to them. The
 * constructor takes the settings controller and the analytics manager, and the tab keeps a
 * reference to both. Settings changes arrive through on_settings_changed, while the accessors hand
 * out the individual controls as plain pointers.
 */
#pragma once
// The Library tab: the settings of library generation from FASTA files, and
// the Export Library switch, which follows whether FASTA files are chosen
// (the tab is the window's second settings observer).
#include <string>
#include <vector>

#include <QWidget>

#include "gui/settings_model.h"

class QCheckBox;
class QComboBox;

namespace karvost::analytics {
class AnalyticsManager;
}

namespace karvost::gui {

class ChipGroup;
class NumberEntryRow;
class RangeSlider;

const std::vector<std::string>& fixed_modification_names();
const std::vector<std::string>& variable_modification_names();

// QWidget has to stay the first base: Qt's meta-object compiler requires the QObject-derived class
// to come before other bases such as SettingsObserver.
class LibraryTab : public QWidget, public SettingsObserver {
  Q_OBJECT
 public:
  LibraryTab(SettingsController& controller, analytics::AnalyticsManager& analytics, QWidget* parent = nullptr);
  static QString tab_title() { return QStringLiteral("Library"); }
  static QIcon tab_icon();
  QWidget* create() { return this; }

  void on_settings_changed(GUISettings& settings) override;

  QComboBox* enzyme() const { return enzyme_; }
  QComboBox* cleavage_mode() const { return cleavage_; }
  ChipGroup* fixed_chips() const { return fixed_; }
  ChipGroup* variable_chips() const { return variable_; }
  NumberEntryRow* max_var_mods_entry() const { return max_var_mods_; }
  NumberEntryRow* missed_cleavages_entry() const { return missed_cleavages_; }
  RangeSlider* length_range() const { return length_; }
  RangeSlider* charge_range() const { return charge_; }
  QComboBox* fragment_types() const { return fragment_types_; }
  QCheckBox* export_library_switch() const { return export_library_; }

 private:
  NumberEntryRow* integer_entry(const QString& label, const std::string& field_id, int value);

  // Held by reference, so the controller and the analytics manager must both outlive the tab.
  SettingsController& controller_;
  analytics::AnalyticsManager& analytics_;
  // The control pointers start as null, so an accessor gives null until its control has been
  // created.
  QComboBox* enzyme_ = nullptr;
  QComboBox* cleavage_ = nullptr;
  ChipGroup* fixed_ = nullptr;
  ChipGroup* variable_ = nullptr;
  NumberEntryRow* max_var_mods_ = nullptr;
  NumberEntryRow* missed_cleavages_ = nullptr;
  RangeSlider* length_ = nullptr;
  RangeSlider* charge_ = nullptr;
  QComboBox* fragment_types_ = nullptr;
  QCheckBox* export_library_ = nullptr;
};

}  // namespace karvost::gui
