#pragma once
// Gathering: turns the window's GUISettings into validated workflow
// settings for one analysis when the user presses Run Process.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/settings/settings_tree.h"
#include "gui/settings_model.h"

namespace karvost::gui {

// The text of every gathering failure.
inline constexpr std::string_view CONFIG_ERROR_TEXT =
    "Configuration is incorrect. \n"
    "Please check if the input file, library file, FASTA file, and output directory are correctly set.";

// The instrument class of the analysis, detected from the first run as a
// settings file's runs are: a ".d" folder gives "timsTOF"; any other run the
// class of its instrument model word (read by the Input tab, shown in the
// run table) through INSTRUMENT_MAP. A word that is empty or that the map
// lacks (mzML files say "Unknown") gives "Lumos", logged as a warning when
// not empty; the row's drop-down shows "Lumos" then too. Throws ValueError
// while the first run's details are still being read, and for an empty list.
std::string detect_instrument_class(const MsFileList& runs);

// (settings, none) on success, (none, error text) on failure.
using GatherResult = std::pair<std::optional<foundation::DIAWorkflowSettings>, std::optional<std::string>>;

class ConfigController : public SettingsObserver {
 public:
  // With a controller: registers itself as an observer and keeps the
  // controller's live settings; without one: keeps default settings of its
  // own.
  explicit ConfigController(SettingsController* controller = nullptr);
  ~ConfigController() override;
  ConfigController(const ConfigController&) = delete;
  ConfigController& operator=(const ConfigController&) = delete;

  void on_settings_changed(GUISettings& settings) override;

  // Builds fresh workflow settings sections from the kept GUISettings on
  // every call, so nothing of an earlier gathering carries over.
  GatherResult gather_config();

  SettingsController* settings_controller() const { return controller_; }
  const GUISettings& gui_settings() const { return *settings_; }

 private:
  SettingsController* controller_ = nullptr;
  GUISettings own_;
  GUISettings* settings_ = nullptr;
};

}  // namespace karvost::gui
