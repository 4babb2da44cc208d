#pragma once
// The workflow settings tree: the runs, the output folder and eleven
// sections of typed settings with their defaults. Readers use the fields
// directly (settings.library.instrument). See settings.h for loading.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/constants.h"
#include "foundation/settings/fields.h"

namespace karvost::foundation {

// Allowed texts of the text choices.
inline constexpr std::array<std::string_view, 5> ENZYME_CHOICES = {"trypsin/p", "trypsin", "lysc", "Chymotrypsin",
                                                                   "Asp-N"};
inline constexpr std::array<std::string_view, 4> CLEAVAGE_MODE_CHOICES = {"specific", "specific-n", "specific-c",
                                                                          "semi-specific"};
inline constexpr std::array<std::string_view, 4> MS2_MODEL_TYPE_CHOICES = {"generic", "deep_cnn", "generic_mod",
                                                                           "bilstm"};
inline constexpr std::array<std::string_view, 2> RT_MODEL_TYPE_CHOICES = {"chronologer", "chronologer_mod"};
inline constexpr std::array<std::string_view, 2> DECOY_TYPE_CHOICES = {"mutation", "reverse"};
inline constexpr std::array<std::string_view, 2> GROUP_LEVEL_CHOICES = {"genes", "proteins"};
inline constexpr std::array<std::string_view, 3> INFERENCE_STRATEGY_CHOICES = {"heuristic", "library",
                                                                               "maximum_parsimony"};
inline constexpr std::array<std::string_view, 2> FIRST_CLASSIFIER_CHOICES = {"logistic", "lightgbm"};
inline constexpr std::array<std::string_view, 3> OUTPUT_FILE_FORMAT_CHOICES = {"tsv", "csv", "parquet"};
inline constexpr std::array<std::string_view, 4> OPTIMIZATION_STEP_CHOICES = {"ms2_error", "rt_error", "ms1_error",
                                                                              "mobility_error"};

// Text checks of values that later reach file names, filters or queries:
// only the forms below pass, so no settings text can carry a path
// component or a query fragment.
//   - channel lists ("0", "4,8"): integers separated by commas;
//   - model names: letters, digits, '_', '-' and '.', not starting with '.'.
std::optional<std::string> check_channel_list(std::string_view text);
std::optional<std::string> check_model_name(std::string_view text);
// The channel numbers of a checked channel list ("4,8" -> {4, 8}).
std::vector<int> parse_channel_list(std::string_view text);

struct General {
  std::optional<std::int64_t> random_seed;
  std::optional<int> n_cores;
  std::optional<int> n_threads;
  std::optional<int> n_workers;
  bool use_hardware_acceleration = true;
  bool save_mbr_library = true;
  bool run_mbr = false;
  bool log_verbose = false;

  template <typename V, typename Self>
  static void fields(V&& v, Self& s) {
    v("random_seed", s.random_seed);
    v("n_cores", s.n_cores, {.min_value = 1});
    // Zero threads or workers would leave the pool without anyone to run it.
    v("n_threads", s.n_threads, {.min_value = 1});
    v("n_workers", s.n_workers, {.min_value = 1});
    v("use_hardware_acceleration", s.use_hardware_acceleration);
    v("save_mbr_library", s.save_mbr_library);
    v("run_mbr", s.run_mbr);
    v("log_verbose", s.log_verbose);
  }
};

struct LibraryPredictBatchSize {
  int ms2 = 64;
  int rt_ccs = 512;

  template <typename V, typename Self>
  static void fields(V&& v, Self& s) {
    v("ms2", s.ms2, {.min_value = 1});
    v("rt_ccs", s.rt_ccs, {.min_value = 1});
  }
};

struct Library {
  std::optional<std::filesystem::path> library_file;
  int batch_size = 200000;
  int ahead_libraries = 10;
  bool use_original_library = false;
  std::optional<std::vector<std::filesystem::path>> fasta_files;
  bool generate = false;
  std::string enzyme = "trypsin/p";
  bool include_met_loss = true;
  std::string cleavage_mode = "specific";
  std::string fixed_modifications = "Carbamidomethyl@C";
  std::string variable_modifications = "Oxidation@M;Acetyl@Protein_N-term";
  int max_var_mod_num = 2;
  int missed_cleavages = 1;
  std::pair<int, int> precursor_length_range{7, 35};
  std::pair<int, int> precursor_charge_range{2, 4};
  std::pair<double, double> precursor_mz_range{400.0, 1200.0};
  std::pair<double, double> fragment_mz_range{200.0, 2000.0};
  double nce = 25.0;
  std::string fragment_types = "b;y";
  int max_fragment_charge = 2;
  int n_isotopes = 4;
  std::string instrument = "Lumos";
  std::string ms2_model_type = "generic";
  std::string rt_model_type = "chronologer_mod";
  std::optional<std::string> ccs_model_type;
  bool mask_modloss = true;
  LibraryPredictBatchSize predict_batch_size;
  // Reversed sequences with their own predicted fragments: their evidence in
  // a run is that of an absent target. Mutation decoys, whose fragments are
  // the target's shifted by two residue changes, match the peaks of a
  // crowded run less often than absent targets do, so that counting them
  // understates the false discoveries.
  std::string decoy_type = "reverse";

  template <typename V, typename Self>
  static void fields(V&& v, Self& s) {
    v("library_file", s.library_file);
    // The batch split divides by batch_size; the library worker builds
    // nothing ahead with ahead_libraries 0.
    v("batch_size", s.batch_size, {.min_value = 1});
    v("ahead_libraries", s.ahead_libraries, {.min_value = 1});
    v("use_original_library", s.use_original_library);
    v("fasta_files", s.fasta_files);
    v("generate", s.generate);
    v("enzyme", s.enzyme, {.choices = ENZYME_CHOICES});
    v("include_met_loss", s.include_met_loss);
    v("cleavage_mode", s.cleavage_mode, {.choices = CLEAVAGE_MODE_CHOICES});
    v("fixed_modifications", s.fixed_modifications);
    v("variable_modifications", s.variable_modifications);
    v("max_var_mod_num", s.max_var_mod_num);
    v("missed_cleavages", s.missed_cleavages);
    v("precursor_length_range", s.precursor_length_range);
    v("precursor_charge_range", s.precursor_charge_range);
    v("precursor_mz_range", s.precursor_mz_range);
    v("fragment_mz_range", s.fragment_mz_range);
    v("nce", s.nce);
    v("fragment_types", s.fragment_types);
    v("max_fragment_charge", s.max_fragment_charge);
    v("n_isotopes", s.n_isotopes);
    v("instrument", s.instrument, {.choices = INSTRUMENTS});
    v("ms2_model_type", s.ms2_model_type, {.choices = MS2_MODEL_TYPE_CHOICES});
    v("rt_model_type", s.rt_model_type, {.choices = RT_MODEL_TYPE_CHOICES});
    // The CCS model name becomes part of a checkpoint path.
    v("ccs_model_type", s.ccs_model_type, {.check = check_model_name});
    v("mask_modloss", s.mask_modloss);
    v("predict_batch_size", s.predict_batch_size);
    v("decoy_type", s.decoy_type, {.choices = DECOY_TYPE_CHOICES});
  }
};

struct Search {
  int n_extraction_chunks = 16;
  int n_fragment_isotopes = 1;
  std::string channel_filter = "0";
  bool exclude_shared_ions = true;
  bool compete_for_fragments = true;
  int n_target_candidates = 2;
  bool use_automatic_tolerances = true;
  double initial_ms1_tolerance_coefficient = 3.0;
  double initial_ms2_tolerance_coefficient = 3.0;
  double target_ms1_tolerance_coefficient = 0.5;
  double target_ms2_tolerance_coefficient = 0.5;
  double target_ms1_tolerance = 5.0;
  double target_ms2_tolerance = 10.0;
  double target_mobility_tolerance = 0.0;
  double target_rt_tolerance = 0.0;
  int quant_window = 3;
  bool quant_all = false;
  int top_k_fragments = 12;
  int initial_n_candidates = 1;
  double initial_ms1_tolerance = 30.0;
  double initial_ms2_tolerance = 30.0;
  double initial_mobility_tolerance = 0.1;
  double initial_rt_tolerance = 0.5;

  template <typename V, typename Self>
  static void fields(V&& v, Self& s) {
    v("n_extraction_chunks", s.n_extraction_chunks, {.min_value = 1});
    v("n_fragment_isotopes", s.n_fragment_isotopes);
    // Channels filter report rows; only a plain list of numbers passes.
    v("channel_filter", s.channel_filter, {.check = check_channel_list});
    v("exclude_shared_ions", s.exclude_shared_ions);
    v("compete_for_fragments", s.compete_for_fragments);
    v("n_target_candidates", s.n_target_candidates);
    v("use_automatic_tolerances", s.use_automatic_tolerances);
    v("initial_ms1_tolerance_coefficient", s.initial_ms1_tolerance_coefficient);
    v("initial_ms2_tolerance_coefficient", s.initial_ms2_tolerance_coefficient);
    v("target_ms1_tolerance_coefficient", s.target_ms1_tolerance_coefficient);
    v("target_ms2_tolerance_coefficient", s.target_ms2_tolerance_coefficient);
    v("target_ms1_tolerance", s.target_ms1_tolerance);
    v("target_ms2_tolerance", s.target_ms2_tolerance);
    v("target_mobility_tolerance", s.target_mobility_tolerance);
    v("target_rt_tolerance", s.target_rt_tolerance);
    v("quant_window", s.quant_window);
    v("quant_all", s.quant_all);
    v("top_k_fragments", s.top_k_fragments);
    v("initial_n_candidates", s.initial_n_candidates);
    v("initial_ms1_tolerance", s.initial_ms1_tolerance);
    v("initial_ms2_tolerance", s.initial_ms2_tolerance);
    v("initial_mobility_tolerance", s.initial_mobility_tolerance);
    v("initial_rt_tolerance", s.initial_rt_tolerance);
  }
};

struct Calibration {
  int batch_size = 8000;
  int optimization_lock_target = 200;
  int max_steps = 20;
  int min_steps = 2;
  int max_skips = 1;
  bool final_full_calibration = false;
  std::string norm_rt_mode = "linear";
  int max_fragments = 5000;
  double min_correlation = 0.7;

  template <typename V, typename Self>
  static void fields(V&& v, Self& s) {
    v("batch_size", s.batch_size, {.min_value = 1});
    v("optimization_lock_target", s.optimization_lock_target);
    v("max_steps", s.max_steps);
    v("min_steps", s.min_steps);
    v("max_skips", s.max_skips);
    v("final_full_calibration", s.final_full_calibration);
    v("norm_rt_mode", s.norm_rt_mode);
    v("max_fragments", s.max_fragments);
    v("min_correlation", s.min_correlation);
  }
};

struct Selection {
  double peak_len_rt = 10.0;
  double sigma_scale_rt = 0.5;
  double peak_len_mobility = 0.01;
  double sigma_scale_mobility = 1.0;
  int top_k_precursors = 3;
  int kernel_size = 30;
  double f_mobility = 1.0;
  double f_rt = 0.99;
  double center_fraction = 0.5;
  int min_size_mobility = 8;
  int min_size_rt = 3;
  int max_size_mobility = 20;
  int max_size_rt = 15;
  bool group_channels = false;
  bool join_close_candidates = false;
  double join_close_candidates_scan_threshold = 0.6;
  double join_close_candidates_cycle_threshold = 0.6;

  template <typename V, typename Self>
  static void fields(V&& v, Self& s) {
    v("peak_len_rt", s.peak_len_rt);
    v("sigma_scale_rt", s.sigma_scale_rt);
    v("peak_len_mobility", s.peak_len_mobility);
    v("sigma_scale_mobility", s.sigma_scale_mobility);
    v("top_k_precursors", s.top_k_precursors);
    v("kernel_size", s.kernel_size);
    v("f_mobility", s.f_mobility);
    v("f_rt", s.f_rt);
    v("center_fraction", s.center_fraction);
    v("min_size_mobility", s.min_size_mobility);
    v("min_size_rt", s.min_size_rt);
    v("max_size_mobility", s.max_size_mobility);
    v("max_size_rt", s.max_size_rt);
    v("group_channels", s.group_channels);
    v("join_close_candidates", s.join_close_candidates);
    v("join_close_candidates_scan_threshold", s.join_close_candidates_scan_threshold);
    v("join_close_candidates_cycle_threshold", s.join_close_candidates_cycle_threshold);
  }
};

struct Scoring {
  bool score_grouped = false;
  int top_k_isotopes = 3;
  int reference_channel = -1;

  template <typename V, typename Self>
  static void fields(V&& v, Self& s) {
    v("score_grouped", s.score_grouped);
    v("top_k_isotopes", s.top_k_isotopes);
    v("reference_channel", s.reference_channel);
  }
};

struct Multiplexing {
  bool enabled = false;
  int input_channel = 0;
  std::string target_channels = "4,8";
  int decoy_channel = 12;
  int reference_channel = 0;
  bool competitive_scoring = true;
  MultiplexMapping multiplex_mapping;

  template <typename V, typename Self>
  static void fields(V&& v, Self& s) {
    v("enabled", s.enabled);
    v("input_channel", s.input_channel);
    v("target_channels", s.target_channels, {.check = check_channel_list});
    v("decoy_channel", s.decoy_channel);
    v("reference_channel", s.reference_channel);
    v("competitive_scoring", s.competitive_scoring);
    v("multiplex_mapping", s.multiplex_mapping);
  }
};

struct TwoStepFDR {
  double first_step_fdr = 0.6;
  std::string first_classifier = "logistic";
  double second_step_fdr = 0.01;

  template <typename V, typename Self>
  static void fields(V&& v, Self& s) {
    v("first_step_fdr", s.first_step_fdr);
    v("first_classifier", s.first_classifier, {.choices = FIRST_CLASSIFIER_CHOICES});
    v("second_step_fdr", s.second_step_fdr);
  }
};

struct FDR {
  double fdr = 0.01;
  std::string group_level = "proteins";
  bool competitive_scoring = true;
  bool keep_decoys = false;
  bool channel_wise_fdr = false;
  std::string inference_strategy = "heuristic";
  bool use_two_step_fdr = false;
  TwoStepFDR two_step_fdr;

  template <typename V, typename Self>
  static void fields(V&& v, Self& s) {
    v("fdr", s.fdr);
    v("group_level", s.group_level, {.choices = GROUP_LEVEL_CHOICES});
    v("competitive_scoring", s.competitive_scoring);
    v("keep_decoys", s.keep_decoys);
    v("channel_wise_fdr", s.channel_wise_fdr);
    v("inference_strategy", s.inference_strategy, {.choices = INFERENCE_STRATEGY_CHOICES});
    v("use_two_step_fdr", s.use_two_step_fdr);
    v("two_step_fdr", s.two_step_fdr);
  }
};

struct FDRClassifier {
  double test_size = 0.001;
  int batch_size = 5000;
  double learning_rate = 0.001;
  int epochs = 10;

  template <typename V, typename Self>
  static void fields(V&& v, Self& s) {
    v("test_size", s.test_size);
    v("batch_size", s.batch_size, {.min_value = 1});
    v("learning_rate", s.learning_rate);
    v("epochs", s.epochs);
  }
};

struct Output {
  bool peptide_level_lfq = false;
  bool precursor_level_lfq = false;
  int min_k_fragments = 12;
  double min_correlation = 0.9;
  int num_samples_quadratic = 50;
  int min_nonnan = 3;
  bool normalize_lfq = true;
  std::string file_format = "tsv";

  template <typename V, typename Self>
  static void fields(V&& v, Self& s) {
    v("peptide_level_lfq", s.peptide_level_lfq);
    v("precursor_level_lfq", s.precursor_level_lfq);
    v("min_k_fragments", s.min_k_fragments);
    v("min_correlation", s.min_correlation);
    v("num_samples_quadratic", s.num_samples_quadratic);
    v("min_nonnan", s.min_nonnan);
    v("normalize_lfq", s.normalize_lfq);
    v("file_format", s.file_format, {.choices = OUTPUT_FILE_FORMAT_CHOICES});
  }
};

// One tolerance optimizer of the search. A record given in a settings file
// must list all eight keys; the defaults live in Optimization.
struct OptimizationParameter {
  double targeted_update_percentile_range = 0.95;
  double targeted_update_factor = 1.0;
  double automatic_update_percentile_range = 0.99;
  double automatic_update_factor = 1.1;
  bool try_narrower_values = false;
  double maximal_decrease = 0.2;
  bool favour_narrower_optimum = false;
  double maximum_decrease_from_maximum = 0.1;

  template <typename V, typename Self>
  static void fields(V&& v, Self& s) {
    v("targeted_update_percentile_range", s.targeted_update_percentile_range, {.required = true});
    v("targeted_update_factor", s.targeted_update_factor, {.required = true});
    v("automatic_update_percentile_range", s.automatic_update_percentile_range, {.required = true});
    v("automatic_update_factor", s.automatic_update_factor, {.required = true});
    v("try_narrower_values", s.try_narrower_values, {.required = true});
    v("maximal_decrease", s.maximal_decrease, {.required = true});
    v("favour_narrower_optimum", s.favour_narrower_optimum, {.required = true});
    v("maximum_decrease_from_maximum", s.maximum_decrease_from_maximum, {.required = true});
  }
};

struct Optimization {
  std::optional<std::vector<std::string>> order_of_optimization;
  double init_fwhm_rt = 5.0;
  double init_fwhm_mobility = 0.01;
  double init_score_cutoff = 0.0;
  OptimizationParameter ms2_error{0.95, 1.0, 0.99, 1.1, true, 0.5, false, 0.1};
  OptimizationParameter ms1_error{0.95, 1.0, 0.99, 1.1, false, 0.2, false, 0.1};
  OptimizationParameter mobility_error{0.95, 1.0, 0.99, 1.1, false, 0.2, false, 0.1};
  OptimizationParameter rt_error{0.95, 1.0, 0.99, 1.1, true, 0.2, true, 0.1};

  template <typename V, typename Self>
  static void fields(V&& v, Self& s) {
    // The search looks optimizers up by these names.
    v("order_of_optimization", s.order_of_optimization, {.choices = OPTIMIZATION_STEP_CHOICES});
    v("init_fwhm_rt", s.init_fwhm_rt);
    v("init_fwhm_mobility", s.init_fwhm_mobility);
    v("init_score_cutoff", s.init_score_cutoff);
    v("ms2_error", s.ms2_error);
    v("ms1_error", s.ms1_error);
    v("mobility_error", s.mobility_error);
    v("rt_error", s.rt_error);
  }
};

// The validated settings of one analysis. Each tree owns its sections; a
// copy is a deep copy.
struct DIAWorkflowSettings {
  std::vector<std::filesystem::path> ms_files;
  std::filesystem::path output_directory = "./dia_workflow_outputs";
  General general;
  Library library;
  Search search;
  Calibration calibration;
  Selection selection;
  Scoring scoring;
  Multiplexing multiplexing;
  FDR fdr;
  FDRClassifier fdr_classifier;
  Output output;
  Optimization optimization;

  template <typename V, typename Self>
  static void fields(V&& v, Self& s) {
    v("ms_files", s.ms_files, {.required = true});
    v("output_directory", s.output_directory);
    v("general", s.general);
    v("library", s.library);
    v("search", s.search);
    v("calibration", s.calibration);
    v("selection", s.selection);
    v("scoring", s.scoring);
    v("multiplexing", s.multiplexing);
    v("fdr", s.fdr);
    v("fdr_classifier", s.fdr_classifier);
    v("output", s.output);
    v("optimization", s.optimization);
  }

  // ---- Loading (settings.cpp) ----------------------------------------

  // Reads a YAML settings file, detects the instrument, logs the mapping at
  // DEBUG (unless `silent`) and constructs the tree (see construct()).
  static DIAWorkflowSettings from_file(const std::filesystem::path& path, bool silent = false);
  // Logs the mapping (unless `silent`) and constructs the tree; no
  // instrument detection.
  static DIAWorkflowSettings from_dict(const SettingsJson& mapping, bool silent = false);
  // Builds the tree from a mapping of root keys: environment fallback,
  // type and choice checks (every failing key in one SettingsError),
  // unknown root keys refused, run paths made absolute, then automatic
  // sizing of workers and threads.
  static DIAWorkflowSettings construct(const SettingsJson& mapping);

  // The whole tree as a mapping in declaration order (paths as texts,
  // pairs as two-element lists, none as null).
  SettingsJson to_json() const;
  // Restores a tree written by to_json() exactly: type checks only, no
  // environment, no path resolution, no sizing (for copies handed to
  // workers). Throws SettingsValidationError.
  static DIAWorkflowSettings from_json(const SettingsJson& tree);

  // Completes general.n_cores, n_threads and n_workers; see sizing.h.
  DIAWorkflowSettings& auto_set_n_workers_and_threads();

  // The independent copy for the match-between-runs pass.
  DIAWorkflowSettings to_mbr_config() const;
};

// The sections a caller that builds its own records (the desktop window)
// passes to construction; a section given here is taken whole, without
// further checks and without the environment. Sections left empty come
// from the environment or their defaults.
struct SettingsRecords {
  std::optional<std::vector<std::filesystem::path>> ms_files{};
  std::optional<std::filesystem::path> output_directory{};
  std::optional<General> general{};
  std::optional<Library> library{};
  std::optional<Search> search{};
  std::optional<Calibration> calibration{};
  std::optional<Selection> selection{};
  std::optional<Scoring> scoring{};
  std::optional<Multiplexing> multiplexing{};
  std::optional<FDR> fdr{};
  std::optional<FDRClassifier> fdr_classifier{};
  std::optional<Output> output{};
  std::optional<Optimization> optimization{};
};

// Construction from records, with the same checks and completion as
// construct() (environment fallback for what is not given, run paths made
// absolute, sizing), without instrument detection.
DIAWorkflowSettings make_settings(const SettingsRecords& records);

// The tree that a mapping holding only `ms_files` gives, before path
// resolution and sizing, as a mapping: the defaults of every section.
SettingsJson settings_defaults();

}  // namespace karvost::foundation
