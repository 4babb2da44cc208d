#pragma once
// What the optimisation of one run hands to its final searches: the FDR
// classifier versions, the selection parameters and the four optimizers
// (calibration models and tolerances), and the state file that keeps them
// between the batches of a run.
//
//   OptimizationStates states = searcher.optimize(spectra);
//   save_optimization_states(states, run_folder / "optimization_states.snap");
//   ...
//   OptimizationStates again = load_optimization_states(path, settings);
//   double rt_tolerance = again.optimizers.at("rt").current_parameter;
//
// State file layout. The file is a foundation snapshot file (magic, snapshot
// format version, lengths, FNV-1a checksum, zstd-compressed CBOR payload;
// see foundation/snapshot.h), whose tree is:
//
//   {
//     "kind":           "karvost.optimization_states"
//     "format_version": 1                       (kOptimizationStatesVersion)
//     "search_params":  {"score_cutoff": f64, "fwhm_mobility": f64, "fwhm_rt": f64}
//     "optimizers":     [ <optimizer snapshot>, ... ]   in map order
//     "fdr_manager":    <FDRManager::to_snapshot()>
//   }
//
// An optimizer snapshot is what `Optimizer::to_snapshot()` writes (its
// class, parameter type, tolerance, flags, counters, the fitted model, the
// targeted or automatic fields); the list position is the map order, and the
// map key is the snapshot's parameter type. The manager's snapshot holds the
// feature columns, the base classifier's settings, every stored classifier
// version per column hash (state dict, thread count, device, seed) and the
// current and best version indices.
//
// Reading trusts nothing: another kind, a format version other than this
// build's, a missing or mistyped field, a non-finite or negative tolerance or
// width, a duplicate parameter type, a version index outside the store, are
// each a foundation SnapshotError whose message names the file and the field.
// The snapshot layer already refuses truncated, foreign or damaged files the
// same way. A failed read builds nothing: the caller starts from the settings.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/settings/settings_tree.h"
#include "foundation/snapshot.h"
#include "peptide_search/fdr_manager.h"

namespace karvost::peptide_search {

class Optimizer;  // peptide_search/optimizers.h
using OptimizerPtr = std::shared_ptr<Optimizer>;

// The selection parameters fixed by optimisation.
struct SearchParameters {
  double score_cutoff = 0.0;   // selection score below which the final search drops a candidate
  double fwhm_mobility = 0.0;  // width of the mobility Gaussian of the selection kernel, 1/K0
  double fwhm_rt = 0.0;        // width of the RT Gaussian of the selection kernel, seconds

  // ValueError naming the field when a value is not finite (all three are
  // required numbers; the widths must also be >= 0).
  void validate() const;
  bool operator==(const SearchParameters&) const = default;
};

// Parameter type ("ms2", "rt", "ms1", "mobility") -> optimizer, in insertion
// order (the order of the optimizer groups). The optimizers are shared with
// the groups that the optimisation loop updates.
class OptimizerMap {
 public:
  using Entry = std::pair<std::string, OptimizerPtr>;

  // ValueError when the type is already present or the pointer is null.
  void insert(std::string type, OptimizerPtr optimizer);
  bool contains(std::string_view type) const noexcept { return find(type) != nullptr; }
  // Null when absent.
  Optimizer* find(std::string_view type) const noexcept;
  // KeyError "Optimizer '{type}' not found" when absent.
  Optimizer& at(std::string_view type) const;
  OptimizerPtr ptr(std::string_view type) const;

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const Entry& front() const { return entries_.front(); }
  std::vector<Entry>::const_iterator begin() const noexcept { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const noexcept { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

struct OptimizationStates {
  FDRManager fdr_manager;
  SearchParameters search_params;
  OptimizerMap optimizers;
};

inline constexpr std::uint32_t kOptimizationStatesVersion = 1;
inline constexpr std::string_view kOptimizationStatesKind = "karvost.optimization_states";

// The tree of the state file (layout above).
foundation::Snapshot optimization_states_to_snapshot(const OptimizationStates& states);
// Rebuilds the states; `settings` gives the optimizers their configuration
// sections. SnapshotError (message prefixed with `source`, the file name)
// for anything out of bounds.
OptimizationStates optimization_states_from_snapshot(const foundation::Snapshot& tree,
                                                     const foundation::DIAWorkflowSettings& settings,
                                                     const std::string& source = "optimization states");

// Writes the state file (replacing it atomically).
void save_optimization_states(const OptimizationStates& states, const std::filesystem::path& path);
// Reads the state file. FileNotFoundError for a missing file; SnapshotError
// naming the file for a truncated, damaged, foreign or future-version file
// or out-of-bounds content.
OptimizationStates load_optimization_states(const std::filesystem::path& path,
                                            const foundation::DIAWorkflowSettings& settings);

}  // namespace karvost::peptide_search
