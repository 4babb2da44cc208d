/*
 * Converts the optimisation result to and from a snapshot tree and keeps that tree in a file.
 * Saving builds the tree and hands it to the snapshot layer; loading reads a tree back, checks it
 * from the outside in and only then assembles the states. Both directions depend on each map key
 * being equal to its optimizer's own parameter type, because the key itself is not stored.
 * Failures found while reading a tree become SnapshotErrors prefixed with its source, while misuse
 * of the in-memory types raises ValueError or KeyError.
 */
#include "peptide_search/optimization_states.h"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "peptide_search/optimizers.h"

namespace karvost::peptide_search {

using foundation::Snapshot;
using foundation::SnapshotError;

// The score cutoff may be negative; only the two widths have a lower bound, and zero passes. The
// finiteness tests are needed beside the sign tests because NaN < 0.0 is false.
void SearchParameters::validate() const {
  if (!std::isfinite(score_cutoff)) throw ValueError(fmt::format("score_cutoff must be a finite number, got {}", score_cutoff));
  if (!std::isfinite(fwhm_mobility) || fwhm_mobility < 0.0)
    throw ValueError(fmt::format("fwhm_mobility must be a finite number >= 0, got {}", fwhm_mobility));
  if (!std::isfinite(fwhm_rt) || fwhm_rt < 0.0)
    throw ValueError(fmt::format("fwhm_rt must be a finite number >= 0, got {}", fwhm_rt));
}

// Both checks run before the append, so a refused insert leaves the map unchanged. Code that walks
// the entries relies on the null check and dereferences them without testing.
void OptimizerMap::insert(std::string type, OptimizerPtr optimizer) {
  if (!optimizer) throw ValueError(fmt::format("Optimizer '{}' is null", type));
  if (contains(type)) throw ValueError(fmt::format("Optimizer '{}' is given twice", type));
  entries_.emplace_back(std::move(type), std::move(optimizer));
}

// A linear scan keeps insertion order as the only order. The returned pointer carries no
// ownership.
Optimizer* OptimizerMap::find(std::string_view type) const noexcept {
  for (const auto& [name, optimizer] : entries_)
    if (name == type) return optimizer.get();
  return nullptr;
}

Optimizer& OptimizerMap::at(std::string_view type) const {
  Optimizer* o = find(type);
  if (!o) throw KeyError(fmt::format("Optimizer '{}' not found", type));
  return *o;
}

// Repeats the scan instead of calling find(), since a new shared_ptr made from a raw pointer would
// not share the existing reference count.
OptimizerPtr OptimizerMap::ptr(std::string_view type) const {
  for (const auto& [name, optimizer] : entries_)
    if (name == type) return optimizer;
  throw KeyError(fmt::format("Optimizer '{}' not found", type));
}

// ---------------------------------------------------------------------------

Snapshot optimization_states_to_snapshot(const OptimizationStates& states) {
  Snapshot out = Snapshot::object();
  out["kind"] = kOptimizationStatesKind;
  out["format_version"] = kOptimizationStatesVersion;
  out["search_params"] = {{"score_cutoff", states.search_params.score_cutoff},
                          {"fwhm_mobility", states.search_params.fwhm_mobility},
                          {"fwhm_rt", states.search_params.fwhm_rt}};
  Snapshot optimizers = Snapshot::array();
  for (const auto& [type, optimizer] : states.optimizers) {
    // The reader rebuilds the key from the optimizer's type. An entry keyed "rt" whose optimizer
    // reports "ms2" would come back as "ms2", so it is refused here.
    if (type != optimizer->parameter_type())
      throw ValueError(fmt::format("Optimizer map key '{}' differs from its optimizer's type '{}'", type,
                                   optimizer->parameter_type()));
    optimizers.push_back(optimizer->to_snapshot());
  }
  out["optimizers"] = std::move(optimizers);
  out["fdr_manager"] = states.fdr_manager.to_snapshot();
  return out;
}

namespace {

// Integers are accepted and widened, so a stored 3 reads as 3.0. The finiteness test is separate
// because NaN and infinity also count as numbers.
double finite_field(const Snapshot& params, const char* key, const std::string& source) {
  if (!params.contains(key)) throw SnapshotError(fmt::format("{}: field 'search_params.{}' is missing", source, key));
  const Snapshot& v = params.at(key);
  if (!v.is_number()) throw SnapshotError(fmt::format("{}: field 'search_params.{}' must be a number", source, key));
  const double d = v.get<double>();
  if (!std::isfinite(d)) throw SnapshotError(fmt::format("{}: field 'search_params.{}' is not finite", source, key));
  return d;
}

}  // namespace

OptimizationStates optimization_states_from_snapshot(const Snapshot& tree,
                                                     const foundation::DIAWorkflowSettings& settings,
                                                     const std::string& source) {
  if (!tree.is_object()) throw SnapshotError(fmt::format("{}: not an optimization state", source));
  // The order of the tests matters: get<std::string>() is reached only once the field exists and
  // is a string. dump() in the message can print a kind of any type.
  if (!tree.contains("kind") || !tree.at("kind").is_string() ||
      tree.at("kind").get<std::string>() != kOptimizationStatesKind)
    throw SnapshotError(fmt::format("{}: not an optimization state (kind {})", source,
                                    tree.contains("kind") ? tree.at("kind").dump() : "missing"));
  if (!tree.contains("format_version") || !tree.at("format_version").is_number_integer())
    throw SnapshotError(fmt::format("{}: field 'format_version' is missing", source));
  const auto version = tree.at("format_version").get<std::int64_t>();
  // The match is exact, so older and newer versions are both refused: with version 1 supported, 0
  // and 2 fail alike.
  if (version != static_cast<std::int64_t>(kOptimizationStatesVersion))
    throw SnapshotError(fmt::format("{}: optimization state format version {} is not supported (this build reads "
                                    "version {})",
                                    source, version, kOptimizationStatesVersion));
  // Checking presence up front lets the at() calls below assume the keys exist.
  for (const char* key : {"search_params", "optimizers", "fdr_manager"})
    if (!tree.contains(key)) throw SnapshotError(fmt::format("{}: field '{}' is missing", source, key));

  const Snapshot& params = tree.at("search_params");
  if (!params.is_object()) throw SnapshotError(fmt::format("{}: field 'search_params' must be a mapping", source));
  // The values are positional and must follow the declaration order of SearchParameters; swapping
  // the two widths would still compile. Braced initialisers run left to right, so the first bad
  // field in this order is the one reported.
  SearchParameters search_params{finite_field(params, "score_cutoff", source),
                                 finite_field(params, "fwhm_mobility", source),
                                 finite_field(params, "fwhm_rt", source)};
  if (search_params.fwhm_mobility < 0.0 || search_params.fwhm_rt < 0.0)
    throw SnapshotError(fmt::format("{}: field 'search_params' holds a negative width", source));

  const Snapshot& list = tree.at("optimizers");
  if (!list.is_array()) throw SnapshotError(fmt::format("{}: field 'optimizers' must be a list", source));
  OptimizerMap optimizers;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::unique_ptr<Optimizer> optimizer;
    // Whatever standard exception the optimizer reader throws is rethrown as a SnapshotError with
    // the list index, for example "optimizers[2]: ..." for the third entry.
    try {
      optimizer = optimizer_from_snapshot(list[i], settings);
    } catch (const std::exception& e) {
      throw SnapshotError(fmt::format("{}: optimizers[{}]: {}", source, i, e.what()));
    }
    const std::string type(optimizer->parameter_type());
    // Tested before insert(), whose ValueError would carry neither the source nor the index.
    if (optimizers.contains(type))
      throw SnapshotError(fmt::format("{}: optimizers[{}]: parameter type '{}' is given twice", source, i, type));
    if (!std::isfinite(optimizer->current_parameter) || optimizer->current_parameter < 0.0)
      throw SnapshotError(fmt::format("{}: optimizers[{}]: current_parameter {} is out of bounds", source, i,
                                      optimizer->current_parameter));
    // Ownership passes to the map here, so the local optimizer is null afterwards and every check
    // on it must come earlier.
    optimizers.insert(type, OptimizerPtr(std::move(optimizer)));
  }

  // The optional lets the manager be built inside the try block and still be used after it.
  std::optional<FDRManager> manager;
  try {
    manager.emplace(fdr_manager_from_snapshot(tree.at("fdr_manager")));
  } catch (const std::exception& e) {
    throw SnapshotError(fmt::format("{}: {}", source, e.what()));
  }
  // Members are given in declaration order: manager, parameters, optimizers. Nothing is returned
  // until all three parts have been read.
  return OptimizationStates{std::move(*manager), search_params, std::move(optimizers)};
}

// The whole tree is built before the file layer is called, so a key mismatch throws without
// touching an existing state file.
void save_optimization_states(const OptimizationStates& states, const std::filesystem::path& path) {
  foundation::save_pickle(optimization_states_to_snapshot(states), path);
}

OptimizationStates load_optimization_states(const std::filesystem::path& path,
                                            const foundation::DIAWorkflowSettings& settings) {
  const Snapshot tree = foundation::load_pickle(path);  // names the file in its own errors
  return optimization_states_from_snapshot(tree, settings, fmt::format("State file '{}'", path.string()));
}

}  // namespace karvost::peptide_search
