#pragma once
// The peptide-centric search of one run against one library file.
//
//   PeptideCentricSearcher searcher(*run, LibraryStore(batch_file, true), settings);
//   const auto spectra = run->get_kernel_arrays();
//   OptimizationStates states = searcher.optimize(spectra);       // first batch of a run
//   save_optimization_states(states, state_file);
//   auto [precursors, fragments] = searcher.get_final_prec_frag_dfs(spectra, states);
//
// Set-up copies the run's geometry, finds the run's precursor m/z window in
// its cycle, reads the elution groups (original_index) of the library inside
// that window, draws their random search order from the searcher's own
// generator (seeded from general.random_seed and the task: run and library
// file; a fresh seed when there is no general.random_seed) and derives the MS1/MS2 tolerances from the
// run's resolutions. The optimisation loop (optimization_loop.cpp) searches
// growing random batches of elution groups until the calibration and the
// tolerances settle; the final search then scores every elution group of the
// window in chunks, fits the classifier once and cuts at fdr.fdr.
//
// A searcher belongs to one task and one thread; selection, extraction and
// the classifier run their own parallel loops with general.n_threads.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/array.h"
#include "foundation/constants.h"
#include "foundation/duckdb.h"
#include "foundation/settings/settings_tree.h"
#include "foundation/table.h"
#include "peptide_search/calibration.h"  // percentile
#include "peptide_search/dense_xic.h"
#include "peptide_search/fdr_manager.h"
#include "peptide_search/optimization_states.h"
#include "readers/dia_run.h"
#include "spectral_library/store.h"

namespace karvost::peptide_search {

// The seed of a search task: general.random_seed mixed with the task's
// identity (run name, library file name), so that every run and library
// batch draws its own numbers and the same task draws the same ones in any
// process. Without a random seed, a fresh seed from the system.
std::uint64_t task_seed(const std::optional<std::int64_t>& random_seed, std::string_view run_name,
                        std::string_view library_name);

using foundation::SpectraMaps;
using foundation::Table;

// The final search's score cut-off: `score_cutoff`, or, where it would keep
// fewer decoy precursors than `min_decoys` or than half the target
// precursors it keeps (each precursor counted by its best candidate), a
// cut-off just below the score of the decoy precursor that makes them as
// many as the larger of min_decoys and those targets (or below every decoy
// where there are fewer). With few of the library's
// precursors in the run, a cut-off from the confident targets' scores removes
// nearly every decoy: the FDR classifier would have too few to learn from,
// and a fit on far fewer decoys than targets can rank half the present
// targets below the decoys it learnt. Where the candidates hold fewer than
// min_decoys decoy precursors in all, no cut-off makes the classifier
// trainable, and the cut-off stays. It applies to targets and decoys alike,
// so counting decoys among the rows it keeps stays sound. Reads score, decoy
// and precursor_index.
double cutoff_keeping_decoys(const Table& candidates, double score_cutoff, std::size_t min_decoys);

// The library rows of one batch or chunk as the search uses them (see
// get_library_df for the columns). Calibration overwrites rt, mz, mobility
// and fragment_mzs; the theoretical_ columns keep the library values.
using LibraryFrame = foundation::Table;

// Optimizers updated together in one stage of the optimisation loop.
using OptimizerGroup = std::vector<OptimizerPtr>;

// (start, stop) positions into the elution-group order.
using BatchPlan = std::vector<std::pair<std::int64_t, std::int64_t>>;

// The four tolerances of set-up, in ppm. A target above 0 makes the
// optimizer of that type a targeted one.
struct MsTolerances {
  double initial_ms1 = 0.0;
  double target_ms1 = 0.0;
  double initial_ms2 = 0.0;
  double target_ms2 = 0.0;
};

// The tolerances one candidate pipeline call searches with.
struct PipelineTolerances {
  double precursor_mz = 0.0;  // ppm
  double fragment_mz = 0.0;   // ppm
  double rt = 0.0;            // seconds
  double mobility = 0.0;      // 1/K0
};

// (initial, target) ppm: each 1 / resolution x 1e6 x its coefficient; for
// 60000 and the defaults 50.0 and 8.33. ValueError for a resolution <= 0.
std::pair<double, double> get_ms_tolerance(double resolution, double initial_coefficient = 3.0,
                                           double target_coefficient = 0.5);

// The tolerances from the settings and the run attributes "ms1_resolution"
// and "ms2_resolution" (absent, not a number, or <= 0: not used).
MsTolerances ms_tolerances(const foundation::DIAWorkflowSettings& config, const vyx::RunAttrs& attrs);

// The plan for n elution groups and batch size B: (0, min(B, n)), then
// batches of 2B, 4B, ... new groups, the last one ending at n.
BatchPlan get_batch_plan(std::int64_t n, std::int64_t batch_size);

// Sorted values cut into `n_chunks` consecutive parts of near-equal size (the
// first n mod chunks one longer), empty parts dropped, each as (first, last).
std::vector<std::pair<std::int64_t, std::int64_t>> split_chunks(std::span<const std::int64_t> sorted_values,
                                                                std::int64_t n_chunks);

class PeptideCentricSearcher {
 public:
  // ValueError "Run has no precursor m/z window" when no cycle bound is
  // above 0. The store is opened read-only by the caller; the searcher keeps
  // a copy of it (a path and a flag) and of the run's geometry arrays.
  PeptideCentricSearcher(const readers::DIARun& run, spectral_library::LibraryStore store,
                         foundation::DIAWorkflowSettings config);

  // ---- the optimisation loop (optimization_loop.cpp) ----------------------
  OptimizationStates optimize(const SpectraMaps& spectra);
  std::vector<OptimizerGroup> get_ordered_optimizers() const;
  OptimizerPtr get_ms2_optimizer() const;
  OptimizerPtr get_rt_optimizer(double gradient_length) const;
  OptimizerPtr get_ms1_optimizer() const;
  OptimizerPtr get_mobility_optimizer() const;
  BatchPlan get_batch_plan() const;
  // original_index values of batch `batch_index` (from_first: of batches 0
  // to batch_index). IndexError for a batch outside the plan.
  std::vector<std::int64_t> get_batch_elution_groups(std::size_t batch_index, bool from_first = false) const;
  // Targets with qval < 0.01, and their fragments by correlation (highest
  // first), at least 500 when that many exist and at most
  // calibration.max_fragments.
  std::pair<Table, Table> filter_dfs(const Table& precursors, const Table& fragments) const;
  // Fits every optimizer of the group on the filtered rows and returns the
  // new selection parameters (score_cutoff = 0.1th percentile of score,
  // fwhm_rt / fwhm_mobility = medians of cycle_fwhm / mobility_fwhm). With
  // no filtered precursor at all nothing is fitted and `previous` is
  // returned unchanged.
  SearchParameters fit_estimator(const OptimizerGroup& optimizers, const Table& precursors, const Table& fragments,
                                 const SearchParameters& previous) const;
  // Moves the elution groups of the given precursor rows to the front of
  // the loop's search order (each part keeps its order); returns how many
  // groups are in front.
  std::size_t promote_elution_groups(const Table& confident);

  // ---- the final search ----------------------------------------------------
  // Uses the states' optimizers and parameters unchanged; adds one classifier
  // version to the states' manager. Returns the precursors at or under
  // `kept_q` (fdr.fdr when unset) and their fragments; `scored`, when
  // given, receives every precursor row the FDR step kept (one per elution
  // group and channel, passing or not), the evidence of the protein-group
  // FDR.
  std::pair<Table, Table> get_final_prec_frag_dfs(const SpectraMaps& spectra, OptimizationStates& states,
                                                  Table* scored = nullptr, std::optional<double> kept_q = {});

  // ---- shared pieces -------------------------------------------------------
  // The candidate rows of the selected elution groups inside mz_limits, in
  // precursor_index order, with the columns renamed and appended as the
  // search needs them (elution_group_index, rt, theoretical_rt, mz, charge,
  // precursor_index, mobility, theoretical_mobility, channel,
  // theoretical_mz, proteins, [frag_indices], fragment_cardinality,
  // theoretical_fragment_mzs); rows without fragments dropped.
  LibraryFrame get_library_df(const spectral_library::OriginalIndexSelection& elution_groups = {});
  // Replaces rt, mz, mobility and fragment_mzs by the optimizers'
  // predictions from the theoretical_ columns, in map order.
  LibraryFrame& calibrate_parameters(LibraryFrame& frame, const OptimizerMap& optimizers) const;
  // Selection, optional score cut-off (score strictly above; lowered by
  // cutoff_keeping_decoys with cutoff_min_decoys, the cut-off applied written
  // to applied_cutoff when given), features.
  // KeyError naming the optimizer when "ms2" or "rt" (or "ms1" on a run with
  // MS1, "mobility" on a run with mobility) is missing.
  std::pair<Table, Table> execute_candidate_pipeline(const SpectraMaps& spectra, const OptimizerMap& optimizers,
                                                     const LibraryFrame& frame, const SearchParameters& params,
                                                     bool apply_cutoff = false, std::size_t cutoff_min_decoys = 0,
                                                     double* applied_cutoff = nullptr) const;
  Table predict_fdr(const Table& features, const Table& fragments, FDRManager& manager) const;
  FDRManager create_fdr_manager() const;
  // Library values rescaled to [0, 1] and mapped linearly onto [lower,
  // upper] (defaults start_rt + initial_rt_tolerance / 2 and end_rt -
  // initial_rt_tolerance / 2). Values that are all equal map to the middle
  // of [lower, upper]. ValueError "tic mode is not implemented yet" and
  // "Unknown norm_rt_mode {mode}".
  std::vector<double> norm_to_rt(std::span<const double> values,
                                 std::optional<double> active_gradient_start = std::nullopt,
                                 std::optional<double> active_gradient_stop = std::nullopt,
                                 std::optional<std::string> mode = std::nullopt) const;
  void log_precursor_df(const Table& table, std::string_view stage_label = "") const;

  // original_index -> run retention time (the target's irt where a target
  // and its decoy differ), computed on first use.
  const std::unordered_map<std::int64_t, float>& rt_table();
  const std::unordered_map<std::string, std::string>& protein_accessions();

  // ---- set-up results ------------------------------------------------------
  std::pair<double, double> mz_limits() const noexcept { return mz_limits_; }
  const std::vector<std::int64_t>& original_indices() const noexcept { return original_indices_; }
  const std::vector<std::int64_t>& elution_group_order() const noexcept { return elution_group_order_; }
  std::uint64_t task_seed() const noexcept { return task_seed_; }
  const BatchPlan& batch_plan() const noexcept { return batch_plan_; }
  const MsTolerances& tolerances() const noexcept { return tolerances_; }
  const foundation::DIAWorkflowSettings& config() const noexcept { return config_; }
  const spectral_library::LibraryStore& library_store() const noexcept { return library_store_; }
  bool has_ms1() const noexcept { return has_ms1_; }
  bool has_mobility() const noexcept { return has_mobility_; }
  // Whether mobility narrows the search: the run has ion mobility and the
  // library gives its precursors a mobility. A library without one (no CCS
  // model, an import without a mobility column) is searched over the run's
  // whole mobility axis, with no mobility optimizer.
  bool searches_mobility() const noexcept { return has_mobility_ && library_has_mobility_; }
  float start_rt() const noexcept { return start_rt_; }
  float end_rt() const noexcept { return end_rt_; }
  RunGeometry geometry() const;
  const NDArray<float>& cycle() const noexcept { return cycle_; }
  int n_threads() const noexcept;

 private:
  // The steps of optimize. LoopState (optimization_loop.cpp) is what the
  // loop carries from step to step and from group to group.
  struct LoopState;
  // Searches the batch, adds the rows to the accumulated ones and scores
  // them all with a new classifier version.
  void search_accumulated(LoopState& state, const SpectraMaps& spectra, int step, const std::string& types) const;
  // Fewer confident targets than the lock target: the next, larger batch,
  // or at the end of the plan the loop stops.
  void step_with_too_few_targets(LoopState& state, const OptimizerGroup& group, const std::string& types,
                                 std::int64_t available);
  // Enough confident targets: filter, promote their elution groups, shrink
  // the batch, fit, calibrate and (once calibrated) advance the optimizers.
  void step_with_enough_targets(LoopState& state, const OptimizerGroup& group, std::int64_t available);
  // The smallest cumulative batch expected to give the lock-in count.
  std::size_t shrunk_batch_index(std::size_t batch_index, std::size_t promoted, std::int64_t available) const;
  // Records each unconverged automatic optimizer's step, adopts the optimum
  // of those that converged, and updates every optimizer's tolerance.
  void advance_calibrated_group(LoopState& state, const OptimizerGroup& group, const Table& precursors,
                                const Table& fragments, std::int64_t n_groups);
  // The plan ran out: fits on what the last steps found, narrows a loop
  // that never locked from the residuals, and adopts the optima.
  void finalise_after_plan(LoopState& state, const std::vector<OptimizerGroup>& groups);

  LibraryFrame build_library_df(const spectral_library::OriginalIndexSelection& elution_groups);
  // The frames of the last few lists of elution groups read.
  static constexpr std::size_t kKeptLibraryFrames = 2;
  std::vector<std::pair<std::vector<std::int64_t>, LibraryFrame>> library_frames_;

  // The m/z index of the spectra that selection reads (plain runs), built on
  // the first selection and kept for every later one over the same spectra:
  // the spectra do not change between the steps of a search.
  const SpectrumIndex& spectrum_index(const SpectraMaps& spectra) const;
  mutable std::optional<SpectrumIndex> spectrum_index_;
  mutable const SpectraMaps* indexed_spectra_ = nullptr;
  mutable const float* indexed_first_mzs_ = nullptr;

  // The steps of execute_candidate_pipeline.
  Table select_candidates(const SpectraMaps& spectra, const LibraryFrame& frame, const SearchParameters& params,
                          const PipelineTolerances& tolerances) const;
  std::pair<Table, Table> extract_features(const SpectraMaps& spectra, const Table& candidates,
                                           const LibraryFrame& frame, const PipelineTolerances& tolerances) const;

  // The run geometry, owned here.
  NDArray<float> cycle_;
  float start_rt_ = 0.0f;
  float end_rt_ = 0.0f;
  bool has_ms1_ = false;
  bool has_mobility_ = false;
  NDArray<float> mz_ranges_;
  SharedArray<std::int64_t> window_precursor_indices_;
  SharedArray<std::int64_t> window_indices_;
  std::int64_t scan_max_index_ = 0;
  SharedArray<std::int32_t> scan_indices_;
  SharedArray<float> rts_;
  SharedArray<float> mobilities_;
  std::int64_t zeroth_frame_ = 0;
  std::int64_t cycle_length_ = 0;
  bool library_has_mobility_ = true;

  spectral_library::LibraryStore library_store_;
  foundation::DIAWorkflowSettings config_;
  std::pair<double, double> mz_limits_{0.0, 0.0};
  std::vector<std::int64_t> original_indices_;
  std::vector<std::int64_t> elution_group_order_;
  // The seed of this task's randomness: the search order, and the FDR
  // manager's folds and fits.
  std::uint64_t task_seed_ = 0;
  MsTolerances tolerances_;
  BatchPlan batch_plan_;
  std::optional<std::unordered_map<std::int64_t, float>> rt_table_;
  std::optional<std::unordered_map<std::string, std::string>> protein_accessions_;
  // Held open for the searcher's life (read-only stores only), so that the
  // library file's database stays in the process's instance cache and every
  // read of a batch or chunk does not open the file again.
  std::shared_ptr<foundation::Connection> library_connection_;
};

}  // namespace karvost::peptide_search
