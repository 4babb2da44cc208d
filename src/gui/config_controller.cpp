#include "gui/config_controller.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include <fmt/format.h>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/settings/settings.h"

namespace karvost::gui {

namespace fs = std::filesystem;
using foundation::DIAWorkflowSettings;

namespace {

std::string join(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += sep;
    out += names[i];
  }
  return out;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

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

GatherResult ConfigController::gather_config() {
  const GUISettings& gui = *settings_;
  try {
    // Fresh sections on every gathering: nothing of an earlier analysis of
    // this window (a FASTA list since removed, a library file) carries over.
    foundation::General general;
    general.use_hardware_acceleration = gui.general.use_hardware_acceleration;
    general.run_mbr = gui.general.run_mbr;
    general.n_cores = gui.general.n_cores;
    // Derived afresh for this analysis from the cores, runs and free memory.
    general.n_workers.reset();
    general.n_threads.reset();

    foundation::Library library;
    library.enzyme = gui.library.enzyme;
    library.fixed_modifications = join(gui.library.fixed_modifications, ";");
    library.variable_modifications = join(gui.library.variable_modifications, ";");
    library.max_var_mod_num = gui.library.max_variable_modification_number;
    library.missed_cleavages = gui.library.missed_cleavages;
    library.precursor_length_range = gui.library.precursor_length_range;
    library.precursor_charge_range = gui.library.precursor_charge_range;
    library.fragment_types = gui.library.fragment_types;
    library.generate = gui.library.enable_library_generation;
    library.ms2_model_type = gui.library.ms2_model_type;
    library.rt_model_type = gui.library.rt_model_type;
    library.cleavage_mode = gui.library.cleavage_mode;

    foundation::Output output;
    output.file_format = lower(gui.output.file_format);
    output.peptide_level_lfq = gui.output.peptide_level_lfq;
    output.precursor_level_lfq = gui.output.precursor_level_lfq;
    output.min_correlation = gui.output.minimum_correlation / 100.0;

    foundation::FDR fdr;
    fdr.keep_decoys = gui.output.keep_decoys;
    fdr.fdr = gui.fdr.fdr / 100.0;
    fdr.competitive_scoring = gui.fdr.competitive_scoring;

    std::vector<fs::path> ms_files;
    ms_files.reserve(gui.input.ms_file_data.size());
    for (const auto& entry : gui.input.ms_file_data) ms_files.push_back(entry.path);
    if (!gui.input.selected_fasta_files.empty()) {
      library.fasta_files = gui.input.selected_fasta_files;
      library.generate = true;
    }
    library.library_file = gui.input.selected_library_file;
    const std::optional<fs::path> output_directory = gui.input.output_directory;

    if (ms_files.empty()) return {std::nullopt, std::string(CONFIG_ERROR_TEXT)};
    // The workflow settings would fall back to a folder of their own; the
    // window asks for one instead.
    if (!output_directory || output_directory->empty()) return {std::nullopt, std::string(CONFIG_ERROR_TEXT)};

    // The instrument class of the first run, as a settings file's analysis
    // gets it; the Input tab has already read the run's model word.
    try {
      library.instrument = detect_instrument_class(gui.input.ms_file_data);
    } catch (const std::exception& e) {
      log::warning("{}", std::string(e.what()));
      throw;
    }

    foundation::SettingsRecords records;
    records.ms_files = std::move(ms_files);
    records.output_directory = *output_directory;
    records.general = std::move(general);
    records.library = std::move(library);
    records.search = foundation::Search{};
    records.output = std::move(output);
    records.fdr = std::move(fdr);
    DIAWorkflowSettings settings = foundation::make_settings(records);
    log::info("Configuration gathered successfully");
    return {std::move(settings), std::nullopt};
  } catch (const std::exception&) {
    return {std::nullopt, std::string(CONFIG_ERROR_TEXT)};
  }
}

}  // namespace karvost::gui
