#pragma once
// The window's in-memory settings: one GUISettings object, owned by one
// SettingsModel for the life of the window, changed only through the
// model's "update_<field>" setters, each of which announces the change to
// every registered observer. The tabs reach the model through the
// SettingsController facade.
//
// Sharing: the model hands out its live GUISettings, never a copy. The run
// list and the FASTA list are changed in place by their callers (the Input
// tab, the run table), which then call the setter with that same list; the
// setter therefore stores nothing new in that case, but still notifies.
// Setters neither validate nor compare with the old value: every call
// notifies every observer once, in registration order, synchronously.
//
// All of this lives on the GUI thread; there is no lock.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/errors.h"

namespace karvost::gui {

// An operation name the settings facade lacks.
KARVOST_ERROR_KIND(AttributeError, Error)

// The text the condition, replicate and instrument of a run hold while its
// details are being read.
inline constexpr std::string_view LOADING_TEXT = "Loading...";

// One row of the window's run list.
struct MsFileEntry {
  std::filesystem::path path;
  std::string condition;
  // As read from the run (an integer replicate is kept as its decimal text).
  std::string replicate;
  // An instrument model word ("Exploris", "Lumos", ...), or empty.
  std::string instrument;
  // Why the run's details could not be read; empty when they could. Shown by
  // the run table, never gathered.
  std::string error;

  // A new entry whose details are still to be read.
  static MsFileEntry loading(std::filesystem::path path);
  bool is_loading() const { return condition == LOADING_TEXT; }
  bool operator==(const MsFileEntry&) const = default;
};
using MsFileList = std::vector<MsFileEntry>;

// The statistics of a library file, as the library table shows them.
// `type` is ".ddb", ".txt" or ".tsv" (with `candidates` and `file_size_mb`,
// the size in units of 1,048,576 bytes), "loading", "error" (with `error`)
// or "unknown".
struct LibraryFileInfo {
  std::string type;
  std::int64_t candidates = 0;
  double file_size_mb = 0.0;
  std::string error;
  bool operator==(const LibraryFileInfo&) const = default;
};
using PathList = std::vector<std::filesystem::path>;

// The number of logical CPUs of the machine, 1 when it cannot be told;
// taken once, when the program loads.
int machine_logical_cpus();

struct InputSettings {
  MsFileList ms_file_data;
  PathList selected_fasta_files;
  std::optional<std::filesystem::path> selected_library_file;
  std::optional<std::filesystem::path> output_directory;
};

struct GeneralSettings {
  bool run_mbr = false;
  bool use_hardware_acceleration = false;
  bool log_verbose = false;
  bool no_track = false;
  int n_cores = machine_logical_cpus();
};

struct FDRSettings {
  double fdr = 1.0;  // percent
  bool competitive_scoring = true;
};

struct LibrarySettings {
  std::string enzyme = "trypsin/p";
  std::vector<std::string> fixed_modifications{"Carbamidomethyl@C"};
  std::vector<std::string> variable_modifications{"Oxidation@M", "Acetyl@Protein_N-term"};
  int max_variable_modification_number = 2;
  int missed_cleavages = 1;
  std::pair<int, int> precursor_length_range{7, 35};
  std::pair<int, int> precursor_charge_range{2, 4};
  std::string fragment_types = "b;y";
  bool enable_library_generation = false;
  std::string ms2_model_type = "generic";
  std::string rt_model_type = "chronologer_mod";
  std::string cleavage_mode = "specific";
};

// Shown by no tab and not gathered; kept so the model holds every section.
struct SearchSettings {
  double target_ms1_tolerance = 5.0;
  double target_ms2_tolerance = 10.0;
  double target_mobility_tolerance = 0.0;
  double quant_window = 3.0;
  double channel_filter = 0.0;
  int number_of_candidates = 2;
  bool exclude_shared_ions = true;
  bool compete_for_fragments = true;
};

struct OutputSettings {
  std::string file_format = "tsv";
  bool peptide_level_lfq = false;
  bool precursor_level_lfq = false;
  double minimum_correlation = 90.0;  // percent
  bool keep_decoys = false;
};

struct GUISettings {
  InputSettings input;
  GeneralSettings general;
  FDRSettings fdr;
  LibrarySettings library;
  SearchSettings search;
  OutputSettings output;
};

class SettingsObserver {
 public:
  virtual ~SettingsObserver() = default;
  virtual void on_settings_changed(GUISettings& settings) = 0;
};

class SettingsModel {
 public:
  SettingsModel() = default;
  SettingsModel(const SettingsModel&) = delete;
  SettingsModel& operator=(const SettingsModel&) = delete;

  // The same observer may be added twice (it is then called twice).
  void add_observer(SettingsObserver* observer);
  // Removes the first registration of the observer; nothing when absent.
  void remove_observer(SettingsObserver* observer);

  GUISettings& settings() { return settings_; }
  const GUISettings& settings() const { return settings_; }

  void update_ms_file_data(const MsFileList& value);
  void update_selected_fasta_files(const PathList& value);
  void update_selected_library_file(const std::optional<std::filesystem::path>& value);
  void update_output_directory(const std::optional<std::filesystem::path>& value);
  void update_run_mbr(bool value);
  void update_use_hardware_acceleration(bool value);
  void update_log_verbose(bool value);
  void update_no_track(bool value);
  void update_n_cores(int value);
  void update_fdr(double value);
  void update_competitive_scoring(bool value);
  void update_enzyme(const std::string& value);
  void update_cleavage_mode(const std::string& value);
  void update_fixed_modifications(const std::vector<std::string>& value);
  void update_variable_modifications(const std::vector<std::string>& value);
  void update_max_variable_modification_number(int value);
  void update_missed_cleavages(int value);
  void update_precursor_length_range(std::pair<int, int> value);
  void update_precursor_charge_range(std::pair<int, int> value);
  void update_fragment_types(const std::string& value);
  void update_enable_library_generation(bool value);
  void update_ms2_model_type(const std::string& value);
  void update_rt_model_type(const std::string& value);
  void update_file_format(const std::string& value);
  void update_peptide_level_lfq(bool value);
  void update_precursor_level_lfq(bool value);
  void update_minimum_correlation(double value);
  void update_keep_decoys(bool value);

  // The names of the 28 setters, in the order above.
  static const std::vector<std::string>& setter_names();

 private:
  void notify();

  GUISettings settings_;
  std::vector<SettingsObserver*> observers_;
};

// The facade the tabs and tables receive: the live settings, the observer
// list and the model's setters.
class SettingsController {
 public:
  explicit SettingsController(SettingsModel& model) : model_(model) {}

  GUISettings& get_settings() { return model_.settings(); }
  void add_observer(SettingsObserver* observer) { model_.add_observer(observer); }
  void remove_observer(SettingsObserver* observer) { model_.remove_observer(observer); }
  SettingsModel& model() { return model_; }

  // Calls the model setter of that name with a value given as JSON (paths
  // and texts as strings, pairs as two-element arrays, none as null). A name
  // the model lacks throws AttributeError "'SettingsController' has no
  // attribute '<name>'"; a value of the wrong type throws TypeError.
  void call(std::string_view name, const nlohmann::json& value);
  static bool has_setter(std::string_view name);

  // Typed forwarders.
  void update_ms_file_data(const MsFileList& v) { model_.update_ms_file_data(v); }
  void update_selected_fasta_files(const PathList& v) { model_.update_selected_fasta_files(v); }
  void update_selected_library_file(const std::optional<std::filesystem::path>& v) {
    model_.update_selected_library_file(v);
  }
  void update_output_directory(const std::optional<std::filesystem::path>& v) { model_.update_output_directory(v); }
  void update_run_mbr(bool v) { model_.update_run_mbr(v); }
  void update_use_hardware_acceleration(bool v) { model_.update_use_hardware_acceleration(v); }
  void update_log_verbose(bool v) { model_.update_log_verbose(v); }
  void update_no_track(bool v) { model_.update_no_track(v); }
  void update_n_cores(int v) { model_.update_n_cores(v); }
  void update_fdr(double v) { model_.update_fdr(v); }
  void update_competitive_scoring(bool v) { model_.update_competitive_scoring(v); }
  void update_enzyme(const std::string& v) { model_.update_enzyme(v); }
  void update_cleavage_mode(const std::string& v) { model_.update_cleavage_mode(v); }
  void update_fixed_modifications(const std::vector<std::string>& v) { model_.update_fixed_modifications(v); }
  void update_variable_modifications(const std::vector<std::string>& v) { model_.update_variable_modifications(v); }
  void update_max_variable_modification_number(int v) { model_.update_max_variable_modification_number(v); }
  void update_missed_cleavages(int v) { model_.update_missed_cleavages(v); }
  void update_precursor_length_range(std::pair<int, int> v) { model_.update_precursor_length_range(v); }
  void update_precursor_charge_range(std::pair<int, int> v) { model_.update_precursor_charge_range(v); }
  void update_fragment_types(const std::string& v) { model_.update_fragment_types(v); }
  void update_enable_library_generation(bool v) { model_.update_enable_library_generation(v); }
  void update_ms2_model_type(const std::string& v) { model_.update_ms2_model_type(v); }
  void update_rt_model_type(const std::string& v) { model_.update_rt_model_type(v); }
  void update_file_format(const std::string& v) { model_.update_file_format(v); }
  void update_peptide_level_lfq(bool v) { model_.update_peptide_level_lfq(v); }
  void update_precursor_level_lfq(bool v) { model_.update_precursor_level_lfq(v); }
  void update_minimum_correlation(double v) { model_.update_minimum_correlation(v); }
  void update_keep_decoys(bool v) { model_.update_keep_decoys(v); }

 private:
  SettingsModel& model_;
};

}  // namespace karvost::gui
