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
#include "foundation/settings/settings_tree.h"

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

// ---- Where the window's fields come from --------------------------------
//
// The window keeps the choices of the workflow settings tree
// (foundation::DIAWorkflowSettings) in its own sections below. Each field
// names the settings field it stands for (field_bindings()), starts from
// that field's default in the window's own unit (a percentage for a
// fraction, a list for a ";"-separated text), and is gathered back into it
// through the tree's own field checks (types, text choices, least values),
// so that the window analyses with exactly what the same choices give in a
// settings file.

// The defaults of the settings tree, from which the window's fields start.
const foundation::DIAWorkflowSettings& tree_defaults();

// The fields that start from a value of the window's own instead of the
// tree's default; every other field starts from the tree's.
//
//   field                              window             tree
//   general.use_hardware_acceleration  false              true
//     The switch starts off; the General tab offers it only when a GPU is
//     counted.
//   general.n_cores                    the machine's CPUs none
//     The core slider needs a number; the tree completes none with the
//     same count when the settings are built.
//   general.no_track                   false              (no field)
//     The window's analytics switch; the analysis process gets it apart
//     from the settings.
//   input.output_directory             none               "./dia_workflow_outputs"
//     The window asks for a folder instead of writing into the folder it
//     was started in.
struct WindowOnlyDefaults {
  static constexpr bool use_hardware_acceleration = false;
  static int n_cores() { return machine_logical_cpus(); }
  static constexpr bool no_track = false;
  static std::optional<std::filesystem::path> output_directory() { return std::nullopt; }
};

// A fraction of the settings as the window's percentage (0.01 -> 1.0), and back.
double percent_of(double fraction);
double fraction_of(double percent);
// A ";"-separated list of names as a list ("a;b" -> {"a", "b"}; "" -> {}), and back.
std::vector<std::string> names_of(std::string_view joined);
std::string joined_names(const std::vector<std::string>& names);

struct InputSettings {
  // The runs: their paths are the settings' ms_files.
  MsFileList ms_file_data;
  // library.fasta_files (none while empty); choosing any also turns
  // library.generate on.
  PathList selected_fasta_files;
  std::optional<std::filesystem::path> selected_library_file = tree_defaults().library.library_file;
  std::optional<std::filesystem::path> output_directory = WindowOnlyDefaults::output_directory();
};

struct GeneralSettings {
  bool run_mbr = tree_defaults().general.run_mbr;
  bool use_hardware_acceleration = WindowOnlyDefaults::use_hardware_acceleration;
  // Not gathered: it sets the level of the records the analysis process
  // sends to the window.
  bool log_verbose = tree_defaults().general.log_verbose;
  bool no_track = WindowOnlyDefaults::no_track;
  int n_cores = WindowOnlyDefaults::n_cores();
};

struct FDRSettings {
  double fdr = percent_of(tree_defaults().fdr.fdr);
  bool competitive_scoring = tree_defaults().fdr.competitive_scoring;
};

struct LibrarySettings {
  std::string enzyme = tree_defaults().library.enzyme;
  std::vector<std::string> fixed_modifications = names_of(tree_defaults().library.fixed_modifications);
  std::vector<std::string> variable_modifications = names_of(tree_defaults().library.variable_modifications);
  int max_variable_modification_number = tree_defaults().library.max_var_mod_num;
  int missed_cleavages = tree_defaults().library.missed_cleavages;
  std::pair<int, int> precursor_length_range = tree_defaults().library.precursor_length_range;
  std::pair<int, int> precursor_charge_range = tree_defaults().library.precursor_charge_range;
  std::string fragment_types = tree_defaults().library.fragment_types;
  bool enable_library_generation = tree_defaults().library.generate;
  std::string ms2_model_type = tree_defaults().library.ms2_model_type;
  std::string rt_model_type = tree_defaults().library.rt_model_type;
  std::string cleavage_mode = tree_defaults().library.cleavage_mode;
};

struct OutputSettings {
  std::string file_format = tree_defaults().output.file_format;
  bool peptide_level_lfq = tree_defaults().output.peptide_level_lfq;
  bool precursor_level_lfq = tree_defaults().output.precursor_level_lfq;
  double minimum_correlation = percent_of(tree_defaults().output.min_correlation);
  // Shown on the Output tab; it is the FDR section's keep_decoys.
  bool keep_decoys = tree_defaults().fdr.keep_decoys;
};

// The search parameters have no field here: no tab shows them, and every
// analysis of the window runs with the tree's.
struct GUISettings {
  InputSettings input;
  GeneralSettings general;
  FDRSettings fdr;
  LibrarySettings library;
  OutputSettings output;
};

// How a field of the window reaches its settings field when settings are
// gathered.
enum class Gathered {
  AsIs,          // the value itself
  RunPaths,      // the "path" of every run, in list order
  NoneIfEmpty,   // a list, or none when it is empty
  Percent,       // divided by 100
  JoinedNames,   // the names joined by ";" in list order
  LowerCase,     // the text lower-cased
  Not,           // not gathered
};

struct FieldBinding {
  // The window's field, "section.field" of GUISettings.
  std::string_view field;
  // The settings field it stands for, "section.key" (or a root key) of
  // the workflow settings; empty when the tree has none.
  std::string_view settings_key;
  Gathered gathered;
  // The value to gather, in the window's own form (paths and texts as
  // texts, pairs as two-element lists, none as null).
  nlohmann::ordered_json (*value)(const GUISettings&);
};

// Every field of GUISettings with its settings field, in the order of the
// model's setters.
const std::vector<FieldBinding>& field_bindings();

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
