#pragma once
// Fragment competition: within one isolation window, a precursor whose
// fragments are explained by a better precursor eluting at the same time is
// removed.
//
//   FragmentCompetition competition;                  // 3 s, 15 ppm
//   Table survivors = competition.run_competition(psms, fragments, cycle);
//
// The PSM rows need precursor_index, proba, rt_observed and mz_observed; the
// fragment rows precursor_index and mz_observed, the rows of one precursor
// kept together. The cycle is the run's (1, positions, scans, 2) array of
// isolation bounds.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/array.h"
#include "foundation/table.h"

namespace karvost::peptide_search {

using foundation::Table;

// Threads of the competition's pool.
inline constexpr int MAX_THREADS = 10;

class FragmentCompetition {
 public:
  explicit FragmentCompetition(double rt_tol_seconds = 3.0, double mass_tol_ppm = 15.0)
      : rt_tol_seconds_(rt_tol_seconds), mass_tol_ppm_(mass_tol_ppm) {}

  double rt_tol_seconds() const noexcept { return rt_tol_seconds_; }
  double mass_tol_ppm() const noexcept { return mass_tol_ppm_; }

  // The rows that no better row of their window outcompetes, sorted by
  // (window, proba), with the column "valid" (all true). Rows whose
  // precursor has no fragment row leave the result.
  Table run_competition(const Table& psm, const Table& fragments, const NDArray<float>& cycle) const;

  // The competition between rows of different groups (the library batches
  // of one run, whose rows each competed among themselves in their own
  // search): within a window a row removes the rows of other groups within
  // the retention-time tolerance that share at least 3 fragments with it,
  // and the worse rows whose fragments it explains (explains_fragments).
  // The decoy probabilities of different searches are not on one scale, so
  // the rows are taken by their q-value and, among equal ones, by the
  // better candidate score. Needs window_index, precursor_index,
  // rt_observed, qval, score and `group_column` in the rows, precursor_index
  // and mz_observed in the fragment rows (the rows of one precursor kept
  // together). The survivors come sorted by (window, qval, score
  // descending); a row without fragment rows outcompetes nothing.
  Table compete_across_groups(const Table& psm, const Table& fragments, const std::string& group_column) const;

  // Adds "_frag_start_index" and "_frag_stop_index": the range of each
  // row's precursor in the fragment rows (inner join on precursor_index).
  // A table that has both already is returned unchanged with a warning.
  Table add_frag_start_stop_index(const Table& psm, const Table& fragments) const;
  // Adds "window_index": the first cycle position whose isolation range
  // [lowest lower bound, highest upper bound) holds mz_observed, else 0. A
  // table that has the column already is returned unchanged with a warning.
  Table add_window_index(const Table& psm, const NDArray<float>& cycle) const;
  // Per window present in rows sorted by window: "window_index",
  // "start_index" and "stop_index" (row range), windows ascending.
  Table get_thread_plan_df(const Table& psm) const;

 private:
  double rt_tol_seconds_;
  double mass_tol_ppm_;
};

// Competition among the modified forms of one peptide: rows of the same
// peptide backbone (the modified sequence without its modifications), charge,
// label (target or decoy) and channel but of different modified sequences,
// whose apexes lie within max(rt_tol_seconds, half the narrower base width)
// of each other, explain one elution peak; where the form with the lower
// candidate score has no precursor signal of its own (an isotope intensity
// correlation below 0.5), it leaves. Other oxidation states of the form that
// is present share most of its fragments but not its precursor m/z, and
// where its peak spreads beyond the fragment competition's few seconds, or
// its isotopes reach into the next isolation window, the fragment
// competition does not meet them; the decoy probability, trained on decoys
// that are unlike any of the forms, saturates for all of them. Forms that
// each have their own precursor signal (present side by side, or positional
// isomers of one m/z) are left to the fragment competition. Rows keep their
// order. Needs modified_sequence, charge, decoy, rt_observed and score;
// base_width_rt, isotope_intensity_correlation (else no signal) and channel
// where present. A table without the needed columns is returned as it is.
Table compete_modified_forms(const Table& psm, double rt_tol_seconds = 3.0);

// The per-window kernel: for plan row `item`, rows starts[item] ..
// stops[item]-1 (best proba first). Every row still flagged clears the flag
// of every other flagged row of the window within rt_tol_seconds that shares
// at least 3 fragment m/z pairs within mass_tol_ppm with it, and of every
// worse (later) row whose fragments it explains (explains_fragments); with
// `groups` (a group per row), only rows of different groups compete. Reads
// and writes only the flags of its own rows.
void compete_for_fragments(std::size_t item, std::span<const std::int64_t> starts,
                           std::span<const std::int64_t> stops, std::span<const float> rt,
                           std::span<std::uint8_t> flags, std::span<const std::int64_t> fragment_starts,
                           std::span<const std::int64_t> fragment_stops, std::span<const float> fragment_mz,
                           double rt_tol_seconds = 3.0, double mass_tol_ppm = 15.0,
                           std::span<const std::int64_t> groups = {});

// Whether the fragments of `better` explain those of `worse`: at least 3
// m/z pairs within mass_tol_ppm (get_fragment_overlap), or, for a row with
// fewer than 3 fragments with signal (an observed m/z above 0), every one of
// them. A precursor with one or two fragments, all of them a better
// co-eluting precursor's, has no evidence of its own.
bool explains_fragments(std::span<const float> better, std::span<const float> worse, double mass_tol_ppm);

// Pairs (x in a, y in b) with |x - y| / x * 1e6 < mass_tol_ppm, over the
// whole cross product.
std::size_t get_fragment_overlap(std::span<const float> a, std::span<const float> b, double mass_tol_ppm = 10.0);

// Runs kernel(item) for items 0 .. n_items-1 on a pool of n_threads threads
// (MAX_THREADS when unset) created for the call: thread t takes items t,
// t + n, t + 2n, ... The call returns when every thread has finished; the
// first exception a thread raised is then rethrown.
void pjit(std::size_t n_items, const std::function<void(std::size_t)>& kernel,
          std::optional<int> n_threads = std::nullopt);

}  // namespace karvost::peptide_search
