// The optimisation loop of PeptideCentricSearcher: which optimizers exist,
// in which groups they run, which library rows each step searches, and when
// rows are fitted.
//
// Per group the loop first searches uncalibrated until a step yields
// calibration.optimization_lock_target confident targets, then fits and
// narrows on every further such step until every optimizer of the group has
// converged. Steps with too few targets advance to the next, larger batch of
// the plan and keep accumulating rows; steps with enough targets shrink back
// to the smallest cumulative batch expected to give the lock-in count and
// start a fresh accumulation.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "peptide_search/calibration.h"
#include "peptide_search/fdr_columns.h"
#include "peptide_search/optimizers.h"
#include "peptide_search/searcher.h"

namespace karvost::peptide_search {

namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// (inputs, targets) of an optimizer from the filtered rows: precursor group
// from the precursors, fragment group from the fragments. Pairs with a
// missing value on either side are left out (a fragment without an observed
// peak has no observed m/z).
std::pair<std::vector<double>, std::vector<double>> fit_pairs(const Optimizer& optimizer, const Table& precursors,
                                                              const Table& fragments) {
  const Table& rows = optimizer.estimator_group_name() == FRAGMENT_GROUP ? fragments : precursors;
  std::pair<std::vector<double>, std::vector<double>> out;
  if (rows.num_rows() == 0) return out;
  const auto inputs = column_as_double(rows.column(optimizer.input_column()));
  const auto targets = column_as_double(rows.column(optimizer.target_column()));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (std::isnan(inputs[i]) || std::isnan(targets[i])) continue;
    out.first.push_back(inputs[i]);
    out.second.push_back(targets[i]);
  }
  return out;
}

std::int64_t distinct_elution_groups(const std::vector<Table>& features) {
  std::unordered_set<std::int64_t> groups;
  for (const auto& part : features)
    if (part.num_rows() > 0 && part.has_column("elution_group_index"))
      for (auto g : column_as_int64(part.column("elution_group_index"))) groups.insert(g);
  return static_cast<std::int64_t>(groups.size());
}

// Logs the wall time of one optimisation step when the step ends, however
// it ends.
struct StepTimer {
  int step;
  const std::string& types;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  ~StepTimer() {
    log::debug("Optimization step {} ({}): {:.3f} s", step, types,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
};

// Confident targets that a loop which never locked needs before it narrows
// the tolerances from their residuals.
constexpr std::size_t kMinPrecursorsToNarrow = 20;
// Such a narrowing keeps this many times the upper quartile of the
// absolute residuals: 3.8 standard deviations of normal residuals, and 4.5
// when a tenth of the confident targets are false ones that lie anywhere
// (an interval of the extremes would be set by those few).
constexpr double kNarrowingQuartiles = 3.3;

// The tolerance that keeps the fitted residuals of `optimizer`, robust to
// a share of false confident targets: kNarrowingQuartiles times the upper
// quartile of the absolute residuals, never below a targeted optimizer's
// target; no value when it has no fitted model or no residual.
std::optional<double> tolerance_from_residuals(const Optimizer& optimizer, std::span<const double> inputs,
                                               std::span<const double> targets) {
  if (!optimizer.is_fitted || inputs.empty()) return std::nullopt;
  const auto d = optimizer.deviation(inputs, targets);
  std::vector<double> absolute(d.residual.size());
  for (std::size_t i = 0; i < absolute.size(); ++i) absolute[i] = std::abs(d.residual[i]);
  double tolerance = kNarrowingQuartiles * percentile(absolute, 75.0);
  if (const auto* targeted = dynamic_cast<const TargetedOptimizer*>(&optimizer))
    tolerance = std::max(tolerance, targeted->target_parameter());
  if (!std::isfinite(tolerance) || tolerance <= 0.0) return std::nullopt;
  return tolerance;
}

Table concat_parts(const std::vector<Table>& parts) {
  std::vector<Table> non_empty;
  for (const auto& p : parts)
    if (p.num_columns() > 0) non_empty.push_back(p);
  if (non_empty.empty()) return Table();
  return Table::concat(non_empty);
}

}  // namespace

// ---------------------------------------------------------------------------
// Optimizers and groups
// ---------------------------------------------------------------------------

OptimizerPtr PeptideCentricSearcher::get_ms2_optimizer() const {
  if (tolerances_.target_ms2 > 0.0)
    return std::make_shared<TargetedMS2Optimizer>(config_, tolerances_.target_ms2, tolerances_.initial_ms2);
  return std::make_shared<AutomaticMS2Optimizer>(config_);
}

OptimizerPtr PeptideCentricSearcher::get_ms1_optimizer() const {
  if (tolerances_.target_ms1 > 0.0)
    return std::make_shared<TargetedMS1Optimizer>(config_, tolerances_.target_ms1, tolerances_.initial_ms1);
  return std::make_shared<AutomaticMS1Optimizer>(config_);
}

OptimizerPtr PeptideCentricSearcher::get_rt_optimizer(double gradient_length) const {
  const auto& s = config_.search;
  const double initial = s.initial_rt_tolerance > 1.0 ? s.initial_rt_tolerance : s.initial_rt_tolerance * gradient_length;
  if (s.target_rt_tolerance > 0.0) {
    const double target = s.target_rt_tolerance > 1.0 ? s.target_rt_tolerance : s.target_rt_tolerance * gradient_length;
    return std::make_shared<TargetedRTOptimizer>(config_, target, initial);
  }
  return std::make_shared<AutomaticRTOptimizer>(config_, initial);
}

OptimizerPtr PeptideCentricSearcher::get_mobility_optimizer() const {
  if (config_.search.target_mobility_tolerance > 0.0) return std::make_shared<TargetedMobilityOptimizer>(config_);
  return std::make_shared<AutomaticMobilityOptimizer>(config_);
}

std::vector<OptimizerGroup> PeptideCentricSearcher::get_ordered_optimizers() const {
  std::vector<OptimizerGroup> groups;
  const auto& order = config_.optimization.order_of_optimization;
  if (!order) {
    std::vector<OptimizerPtr> all = {get_ms2_optimizer(), get_rt_optimizer(end_rt_)};
    if (has_ms1_) all.push_back(get_ms1_optimizer());
    if (searches_mobility()) all.push_back(get_mobility_optimizer());
    OptimizerGroup targeted;
    for (const auto& o : all)
      if (!o->is_automatic()) targeted.push_back(o);
    groups.push_back(std::move(targeted));
    for (const auto& o : all)
      if (o->is_automatic()) groups.push_back({o});
    return groups;
  }
  std::unordered_set<std::string> seen;
  for (const auto& name : *order) {
    if (!seen.insert(name).second)
      throw ValueError(fmt::format("optimization.order_of_optimization lists '{}' twice", name));
    if (name == "ms2_error") {
      groups.push_back({get_ms2_optimizer()});
    } else if (name == "rt_error") {
      groups.push_back({get_rt_optimizer(end_rt_)});
    } else if (name == "ms1_error") {
      // A run without MS1 has no precursor m/z to calibrate.
      if (has_ms1_) groups.push_back({get_ms1_optimizer()});
      else log::warning("optimization.order_of_optimization lists 'ms1_error', but the run has no MS1 spectra; skipped");
    } else if (name == "mobility_error") {
      if (searches_mobility()) groups.push_back({get_mobility_optimizer()});
      else if (has_mobility_) log::warning("optimization.order_of_optimization lists 'mobility_error', but the library has no ion mobility; skipped");
      else log::warning("optimization.order_of_optimization lists 'mobility_error', but the run has no ion mobility; skipped");
    } else {
      throw ValueError(fmt::format("Unknown optimizer '{}' in optimization.order_of_optimization (expected one of "
                                   "ms2_error, rt_error, ms1_error, mobility_error)",
                                   name));
    }
  }
  return groups;
}

// ---------------------------------------------------------------------------
// Batches
// ---------------------------------------------------------------------------

BatchPlan PeptideCentricSearcher::get_batch_plan() const {
  return peptide_search::get_batch_plan(static_cast<std::int64_t>(elution_group_order_.size()),
                                        config_.calibration.batch_size);
}

std::vector<std::int64_t> PeptideCentricSearcher::get_batch_elution_groups(std::size_t batch_index,
                                                                           bool from_first) const {
  if (batch_index >= batch_plan_.size())
    throw IndexError(fmt::format("Batch {} is outside the batch plan ({} batches)", batch_index, batch_plan_.size()));
  const auto [start, stop] = batch_plan_[batch_index];
  const std::int64_t first = from_first ? 0 : start;
  return {elution_group_order_.begin() + first, elution_group_order_.begin() + stop};
}

// ---------------------------------------------------------------------------
// Filtering and fitting
// ---------------------------------------------------------------------------

std::pair<Table, Table> PeptideCentricSearcher::filter_dfs(const Table& precursors, const Table& fragments) const {
  Table filtered_precursors = precursors;
  if (precursors.num_columns() > 0) {
    const auto qval = column_as_double(precursors.column("qval"));
    const auto decoy = column_as_double(precursors.column("decoy"));
    std::vector<std::uint8_t> keep(qval.size());
    for (std::size_t i = 0; i < qval.size(); ++i) keep[i] = qval[i] < 0.01 && decoy[i] == 0.0 ? 1 : 0;
    filtered_precursors = precursors.filter(keep);
  }
  if (fragments.num_columns() == 0) return {filtered_precursors, fragments};

  std::unordered_set<std::int64_t> wanted;
  if (filtered_precursors.num_rows() > 0)
    for (auto p : column_as_int64(filtered_precursors.column("precursor_index"))) wanted.insert(p);
  const auto frag_prec = column_as_int64(fragments.column("precursor_index"));
  std::vector<std::uint8_t> keep(frag_prec.size());
  for (std::size_t i = 0; i < frag_prec.size(); ++i) keep[i] = wanted.count(frag_prec[i]) ? 1 : 0;
  Table selected = fragments.filter(keep).sort({{"correlation", false}});
  const auto correlation = column_as_double(selected.column("correlation"));
  std::size_t k = 0;
  for (double c : correlation) k += c > config_.calibration.min_correlation ? 1 : 0;
  const auto cap = static_cast<std::size_t>(std::max(0, config_.calibration.max_fragments));
  const std::size_t n = std::min({std::max<std::size_t>(k, 500), cap, selected.num_rows()});
  selected = selected.head(n);
  log::debug("Selected {} high-quality fragments for calibration", n);
  return {filtered_precursors, selected};
}

std::size_t PeptideCentricSearcher::promote_elution_groups(const Table& confident) {
  if (confident.num_rows() == 0 || !confident.has_column("elution_group_index")) return 0;
  const auto groups = column_as_int64(confident.column("elution_group_index"));
  const std::unordered_set<std::int64_t> wanted(groups.begin(), groups.end());
  const auto middle = std::stable_partition(elution_group_order_.begin(), elution_group_order_.end(),
                                            [&](std::int64_t g) { return wanted.count(g) > 0; });
  return static_cast<std::size_t>(middle - elution_group_order_.begin());
}

SearchParameters PeptideCentricSearcher::fit_estimator(const OptimizerGroup& optimizers, const Table& precursors,
                                                       const Table& fragments, const SearchParameters& previous) const {
  if (precursors.num_rows() == 0) {
    // Possible when fdr.fdr is above the filter's fixed 0.01: nothing to fit
    // and no score or widths to measure, so the previous values stay.
    log::warning("No target precursor below 1% FDR to calibrate on; keeping the previous search parameters");
    return previous;
  }
  for (const auto& optimizer : optimizers) {
    const auto [inputs, targets] = fit_pairs(*optimizer, precursors, fragments);
    optimizer->fit_estimator(inputs, targets);
  }
  SearchParameters out = previous;
  const double cutoff = percentile(column_as_double(precursors.column("score")), 0.1);
  const double fwhm_rt = percentile(column_as_double(precursors.column("cycle_fwhm")), 50.0);
  const double fwhm_mobility = percentile(column_as_double(precursors.column("mobility_fwhm")), 50.0);
  // A width that cannot be measured (all missing) keeps its previous value.
  if (std::isfinite(cutoff)) out.score_cutoff = cutoff;
  if (std::isfinite(fwhm_rt)) out.fwhm_rt = fwhm_rt;
  if (std::isfinite(fwhm_mobility)) out.fwhm_mobility = fwhm_mobility;
  return out;
}

// ---------------------------------------------------------------------------
// The loop
// ---------------------------------------------------------------------------

namespace {

// Targets of the scored precursors with a q-value below `fdr`.
std::int64_t count_confident_targets(const Table& precursors, double fdr) {
  std::int64_t available = 0;
  if (precursors.num_rows() > 0) {
    const auto qval = column_as_double(precursors.column("qval"));
    const auto decoy = column_as_double(precursors.column("decoy"));
    for (std::size_t i = 0; i < qval.size(); ++i) available += decoy[i] == 0.0 && qval[i] < fdr ? 1 : 0;
  }
  return available;
}

// "name value, ..." of every optimizer's current tolerance, in map order.
std::string current_tolerances(const OptimizerMap& optimizers) {
  std::string kept;
  for (const auto& [type, optimizer] : optimizers)
    kept += fmt::format("{}{} {:.4g}", kept.empty() ? "" : ", ", optimizer->parameter_name(),
                        optimizer->current_parameter);
  return kept;
}

// Sets every optimizer's tolerance to the one that keeps the residuals of
// its fitted model on the filtered rows, where that is narrower, and logs
// the tolerances it changed.
void narrow_from_residuals(const OptimizerMap& optimizers, const Table& precursors, const Table& fragments) {
  std::string narrowed;
  for (const auto& [type, optimizer] : optimizers) {
    const auto [inputs, targets] = fit_pairs(*optimizer, precursors, fragments);
    const auto tolerance = tolerance_from_residuals(*optimizer, inputs, targets);
    if (!tolerance || *tolerance >= optimizer->current_parameter) continue;
    narrowed += fmt::format("{}{} {:.4g} -> {:.4g}", narrowed.empty() ? "" : ", ", optimizer->parameter_name(),
                            optimizer->current_parameter, *tolerance);
    optimizer->current_parameter = *tolerance;
  }
  if (!narrowed.empty())
    log::info("Tolerances narrowed from the residuals of {} confident targets: {}", precursors.num_rows(), narrowed);
}

}  // namespace

// What the loop carries from step to step and from group to group.
struct PeptideCentricSearcher::LoopState {
  SearchParameters params;
  FDRManager manager;
  OptimizerMap optimizers{};
  std::size_t batch_index = 0;
  bool is_last_batch = false;
  bool calibrated = false;      // the current group reached the lock target
  bool calibrated_any = false;  // some group reached the lock target
  Table latest_precursors{};
  // One part per step searched since the last reset.
  std::vector<Table> acc_features{}, acc_fragments{};
  LibraryFrame batch_library{};

  // An automatic optimizer's optimum: its tolerance, the selection
  // parameters and the classifier version of that step. Returns the batch
  // of that step.
  std::int64_t adopt(AutomaticOptimizer& optimizer) {
    const OptimalParameters best = optimizer.set_optimal_parameter();
    params.score_cutoff = best.score_cutoff;
    params.fwhm_rt = best.fwhm_rt;
    params.fwhm_mobility = best.fwhm_mobility;
    manager.best_clf_index = best.fdr_clf_index;
    return best.batch_index;
  }
  void set_batch(std::int64_t index, std::size_t n_batches) {
    batch_index = static_cast<std::size_t>(std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(n_batches) - 1));
  }
};

void PeptideCentricSearcher::search_accumulated(LoopState& state, const SpectraMaps& spectra, int step,
                                                const std::string& types) const {
  auto [features, fragments] =
      execute_candidate_pipeline(spectra, state.optimizers, state.batch_library, state.params, false);
  state.acc_features.push_back(std::move(features));
  state.acc_fragments.push_back(std::move(fragments));
  const Table all_features = concat_parts(state.acc_features);
  const Table all_fragments = concat_parts(state.acc_fragments);
  state.latest_precursors = predict_fdr(all_features, all_fragments, state.manager);
  log_precursor_df(state.latest_precursors, fmt::format("Step {} ({}) optimization", step, types));
}

void PeptideCentricSearcher::step_with_too_few_targets(LoopState& state, const OptimizerGroup& group,
                                                       const std::string& types, std::int64_t available) {
  if (state.batch_index + 1 == batch_plan_.size()) {
    state.is_last_batch = true;
    state.batch_library = LibraryFrame();
    if (!state.calibrated) {
      // Every elution group of this library batch was searched and gave
      // too few confident targets to calibrate on: the searches go on
      // with the tolerances this group had.
      log::warning(
          "Calibration ({}) found {} confident targets at {:g}% FDR in all {} elution groups of this library "
          "batch, fewer than the lock target of {} (calibration.optimization_lock_target); the tolerances {} "
          "stay unless the residuals of {} or more confident targets allow narrower ones",
          types, available, config_.fdr.fdr * 100.0, elution_group_order_.size(),
          config_.calibration.optimization_lock_target, current_tolerances(state.optimizers), kMinPrecursorsToNarrow);
    }
    return;
  }
  ++state.batch_index;
  state.batch_library = get_library_df(get_batch_elution_groups(state.batch_index));
  // Calibrated with every model fitted so far, also before this group
  // has calibrated: the models of earlier groups are in use and their
  // tolerances were narrowed around calibrated values (unfitted models
  // leave the values unchanged).
  calibrate_parameters(state.batch_library, state.optimizers);
  if (state.calibrated && group.size() == 1 && group.front()->is_automatic()) {
    auto& automatic = dynamic_cast<AutomaticOptimizer&>(*group.front());
    automatic.num_consecutive_skips += 1;
    if (automatic.batch_substantially_bigger()) {
      automatic.has_converged = true;
      state.set_batch(state.adopt(automatic), batch_plan_.size());
    }
  }
}

std::size_t PeptideCentricSearcher::shrunk_batch_index(std::size_t batch_index, std::size_t promoted,
                                                       std::int64_t available) const {
  const std::int64_t lock_target = config_.calibration.optimization_lock_target;
  const double threshold = promoted >= static_cast<std::size_t>(lock_target)
                               ? static_cast<double>(promoted)
                               : static_cast<double>(batch_plan_[batch_index].second) *
                                     static_cast<double>(lock_target) / static_cast<double>(available);
  for (std::size_t i = 0; i < batch_plan_.size(); ++i)
    if (static_cast<double>(batch_plan_[i].second) >= threshold) return i;
  return batch_plan_.size() - 1;
}

void PeptideCentricSearcher::step_with_enough_targets(LoopState& state, const OptimizerGroup& group,
                                                      std::int64_t available) {
  const Table all_frag = concat_parts(state.acc_fragments);
  const auto [filtered_precursors, filtered_fragments] = filter_dfs(state.latest_precursors, all_frag);
  // Later steps search the elution groups of the confident targets
  // first, then the others in their drawn order: where few of the
  // library's precursors are in the run, the smallest batch that holds
  // the lock-in count is then the first, rather than most of the
  // library searched again at every step.
  const std::size_t promoted = promote_elution_groups(filtered_precursors);
  state.batch_index = shrunk_batch_index(state.batch_index, promoted, available);
  state.batch_library = get_library_df(get_batch_elution_groups(state.batch_index, true));
  const std::int64_t n_groups = distinct_elution_groups(state.acc_features);

  if (filtered_precursors.num_rows() == 0) {
    // Enough targets at fdr.fdr but none below the fixed 0.01 of the
    // filter: nothing can be fitted, the parameters and models stay.
    calibrate_parameters(state.batch_library, state.optimizers);
  } else {
    state.params = fit_estimator(group, filtered_precursors, filtered_fragments, state.params);
    calibrate_parameters(state.batch_library, state.optimizers);
    if (!state.calibrated) {
      state.manager.best_clf_index = state.manager.current_clf_index;
      state.calibrated = true;
      state.calibrated_any = true;
      log::debug("Sufficient precursors identified for calibration. Beginning parameter optimization...");
    } else {
      advance_calibrated_group(state, group, filtered_precursors, filtered_fragments, n_groups);
    }
  }
  state.acc_features.clear();
  state.acc_fragments.clear();
}

void PeptideCentricSearcher::advance_calibrated_group(LoopState& state, const OptimizerGroup& group,
                                                      const Table& precursors, const Table& fragments,
                                                      std::int64_t n_groups) {
  for (const auto& optimizer : group) {
    auto* automatic = dynamic_cast<AutomaticOptimizer*>(optimizer.get());
    if (automatic && !automatic->has_converged) {
      automatic->num_consecutive_skips = 0;
      automatic->n_previous_optimizations += 1;
      log::debug("{} has been optimized {} time(s)", automatic->parameter_name(),
                 automatic->n_previous_optimizations);
      const double feature = automatic->get_feature_value(precursors, n_groups);
      automatic->update_history(feature, state.params.fwhm_rt, state.params.fwhm_mobility, state.params.score_cutoff,
                                state.manager.current_clf_index, static_cast<std::int64_t>(state.batch_index));
      if (automatic->just_converged()) {
        automatic->has_converged = true;
        state.set_batch(state.adopt(*automatic), batch_plan_.size());
      }
    }
  }
  for (const auto& optimizer : group) {
    const auto [inputs, targets] = fit_pairs(*optimizer, precursors, fragments);
    optimizer->update_parameter(inputs, targets);
  }
}

void PeptideCentricSearcher::finalise_after_plan(LoopState& state, const std::vector<OptimizerGroup>& groups) {
  const auto [filtered_precursors, filtered_fragments] =
      filter_dfs(state.latest_precursors, concat_parts(state.acc_fragments));
  if (filtered_precursors.num_rows() >= 6) {
    for (const auto& group : groups) (void)fit_estimator(group, filtered_precursors, filtered_fragments, state.params);
  }
  if (!state.calibrated_any && filtered_precursors.num_rows() >= kMinPrecursorsToNarrow) {
    // The whole plan gave fewer confident targets than the lock target
    // (a library of which the run holds few precursors): the tolerances
    // would stay at their widest, the whole gradient among them, and the
    // final search would weigh every precursor against the noise of that
    // whole space. The models just fitted on the confident targets give
    // tolerances that keep their residuals with a margin.
    narrow_from_residuals(state.optimizers, filtered_precursors, filtered_fragments);
  }
  const std::int64_t n_groups = distinct_elution_groups(state.acc_features);
  for (const auto& group : groups) {
    if (group.empty() || !group.front()->is_automatic()) continue;
    auto& automatic = dynamic_cast<AutomaticOptimizer&>(*group.front());
    const double feature = automatic.get_feature_value(filtered_precursors, n_groups);
    automatic.update_history(feature, state.params.fwhm_rt, state.params.fwhm_mobility, state.params.score_cutoff,
                             state.manager.current_clf_index, static_cast<std::int64_t>(state.batch_index));
    (void)state.adopt(automatic);
  }
}

OptimizationStates PeptideCentricSearcher::optimize(const SpectraMaps& spectra) {
  const auto& cal = config_.calibration;
  const auto& opt = config_.optimization;
  LoopState state{.params = {opt.init_score_cutoff, opt.init_fwhm_mobility, opt.init_fwhm_rt},
                  .manager = create_fdr_manager()};
  const std::vector<OptimizerGroup> groups = get_ordered_optimizers();
  for (const auto& group : groups)
    for (const auto& o : group) state.optimizers.insert(std::string(o->parameter_type()), o);
  log::info("Starting search parameter optimization...");
  state.batch_library = get_library_df(get_batch_elution_groups(0));

  for (const auto& group : groups) {
    if (state.is_last_batch) break;
    state.calibrated = false;
    std::string types;
    for (const auto& o : group) types += (types.empty() ? "" : ", ") + upper(o->parameter_type());

    for (int step = 0; step < cal.max_steps; ++step) {
      const bool converged =
          std::all_of(group.begin(), group.end(), [](const OptimizerPtr& o) { return o->has_converged; });
      if (converged) {
        // The next group starts afresh on the cumulative batch reached.
        state.acc_features.clear();
        state.acc_fragments.clear();
        state.batch_library = get_library_df(get_batch_elution_groups(state.batch_index, true));
        calibrate_parameters(state.batch_library, state.optimizers);
        break;
      }
      log::info("Running optimization iteration {}", step);
      const StepTimer timer{step, types};

      search_accumulated(state, spectra, step, types);
      const std::int64_t available = count_confident_targets(state.latest_precursors, config_.fdr.fdr);
      if (available < cal.optimization_lock_target)
        step_with_too_few_targets(state, group, types, available);
      else
        step_with_enough_targets(state, group, available);
      if (state.is_last_batch) break;
      if (step + 1 == cal.max_steps)
        log::warning("Search parameter optimization reached maximum iterations ({} steps) without converging",
                     cal.max_steps);
    }
  }

  if (state.is_last_batch) finalise_after_plan(state, groups);
  log::info("Search parameter optimization complete.");
  return OptimizationStates{std::move(state.manager), state.params, std::move(state.optimizers)};
}

}  // namespace karvost::peptide_search
