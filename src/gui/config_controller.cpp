#include "gui/config_controller.h"

#include <exception>

#include <fmt/format.h>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/settings/settings.h"
#include "foundation/utils.h"

namespace karvost::gui {

namespace fs = std::filesystem;
using foundation::DIAWorkflowSettings;

namespace {

// The run's own name, also for a folder given with a trailing separator.
fs::path run_name(const fs::path& path) {
  fs::path p = path;
  if (p.filename().empty() && p.has_parent_path()) p = p.parent_path();
  return p.filename();
}

}  // namespace

std::string detect_instrument_class(const MsFileList& runs) {
  if (runs.empty()) throw ValueError("No MS files were given, so no instrument can be detected");
  const MsFileEntry& first = runs.front();
  if (run_name(first.path).extension() == ".d") return "timsTOF";
  if (first.is_loading())
    throw ValueError(fmt::format("The details of {} are still being read; the instrument is not known yet",
                                 first.path.string()));
  if (auto cls = foundation::map_instrument(first.instrument)) return std::string(*cls);
  // A model that could not be read (or that no class is known for, as the
  // "Unknown" of mzML files) runs as "Lumos", which its row's drop-down
  // shows too.
  if (!first.instrument.empty())
    log::warning("The instrument '{}' of {} is not one the analysis knows; using Lumos", first.instrument,
                 first.path.string());
  return "Lumos";
}

ConfigController::ConfigController(SettingsController* controller) : controller_(controller) {
  if (controller_) {
    controller_->add_observer(this);
    settings_ = &controller_->get_settings();
  } else {
    settings_ = &own_;
  }
}

ConfigController::~ConfigController() {
  if (controller_) controller_->remove_observer(this);
}

void ConfigController::on_settings_changed(GUISettings& settings) { settings_ = &settings; }

namespace {

using foundation::SettingsJson;

// The value of one field as its settings field takes it.
SettingsJson gathered_value(const FieldBinding& b, const GUISettings& gui) {
  SettingsJson v = b.value(gui);
  switch (b.gathered) {
    case Gathered::AsIs:
    case Gathered::RunPaths:
    case Gathered::Not:
      return v;
    case Gathered::NoneIfEmpty:
      return v.empty() ? SettingsJson(nullptr) : v;
    case Gathered::Percent:
      return fraction_of(v.get<double>());
    case Gathered::JoinedNames:
      return joined_names(v.get<std::vector<std::string>>());
    case Gathered::LowerCase:
      return foundation::to_lower(v.get<std::string>());
  }
  return v;
}

// The gathered fields as a settings mapping: root keys, and one mapping per
// section of the keys the window sets.
SettingsJson gathered_mapping(const GUISettings& gui) {
  SettingsJson mapping = SettingsJson::object();
  for (const FieldBinding& b : field_bindings()) {
    if (b.gathered == Gathered::Not) continue;
    const std::string key(b.settings_key);
    const auto dot = key.find('.');
    SettingsJson value = gathered_value(b, gui);
    if (dot == std::string::npos) {
      mapping[key] = std::move(value);
    } else {
      mapping[key.substr(0, dot)][key.substr(dot + 1)] = std::move(value);
    }
  }
  // FASTA files mean a library to generate, whatever the switch says.
  if (!gui.input.selected_fasta_files.empty()) mapping["library"]["generate"] = true;
  return mapping;
}

// One section from its defaults with the gathered keys read over them,
// through the section's own checks.
template <typename Section>
Section gathered_section(const SettingsJson& mapping, const std::string& name,
                         std::vector<foundation::SettingsIssue>& issues) {
  Section section;
  if (auto it = mapping.find(name); it != mapping.end()) foundation::read_record(*it, section, name, issues);
  return section;
}

}  // namespace

GatherResult ConfigController::gather_config() {
  const GUISettings& gui = *settings_;
  try {
    const SettingsJson mapping = gathered_mapping(gui);
    if (mapping.at("ms_files").empty()) return {std::nullopt, std::string(CONFIG_ERROR_TEXT)};
    // The workflow settings would fall back to a folder of their own; the
    // window asks for one instead.
    const SettingsJson& output_directory = mapping.at("output_directory");
    if (!output_directory.is_string() || output_directory.get<std::string>().empty())
      return {std::nullopt, std::string(CONFIG_ERROR_TEXT)};

    // Fresh sections from the tree's defaults on every gathering: nothing
    // of an earlier analysis of this window (a FASTA list since removed, a
    // library file) carries over, and general.n_workers and n_threads stay
    // open, so that they are derived afresh for this analysis.
    std::vector<foundation::SettingsIssue> issues;
    foundation::SettingsRecords records;
    records.general = gathered_section<foundation::General>(mapping, "general", issues);
    records.library = gathered_section<foundation::Library>(mapping, "library", issues);
    records.output = gathered_section<foundation::Output>(mapping, "output", issues);
    records.fdr = gathered_section<foundation::FDR>(mapping, "fdr", issues);
    records.search = foundation::Search{};
    if (!issues.empty()) throw foundation::SettingsValidationError(std::move(issues));
    std::vector<fs::path> ms_files;
    for (const auto& path : mapping.at("ms_files")) ms_files.emplace_back(path.get<std::string>());
    records.ms_files = std::move(ms_files);
    records.output_directory = fs::path(output_directory.get<std::string>());

    // The instrument class of the first run, as a settings file's analysis
    // gets it; the Input tab has already read the run's model word.
    try {
      records.library->instrument = detect_instrument_class(gui.input.ms_file_data);
    } catch (const std::exception& e) {
      log::warning("{}", std::string(e.what()));
      throw;
    }

    DIAWorkflowSettings settings = foundation::make_settings(records);
    log::info("Configuration gathered successfully");
    return {std::move(settings), std::nullopt};
  } catch (const std::exception&) {
    return {std::nullopt, std::string(CONFIG_ERROR_TEXT)};
  }
}

}  // namespace karvost::gui
