#pragma once
// A run is searched once per library batch, each search scoring its rows
// with classifiers of its own and letting them compete for their fragments
// among themselves. Which of a run's precursors pass is decided over all of
// its batches together: rows of different batches compete for their
// fragments too (a peptide and its missed-cleavage neighbour, which share
// most of their fragments and elute together, fall into different batches
// as often as not), and the q-values are taken over the run's surviving
// rows (a batch of a large library holds few of the precursors that are
// present, and q-values of one batch alone jump from 0 to above the FDR at
// its first decoy).
//
//   RunTableSource passing = passing_precursor_source(parquet_source(precursor_files),
//                                                     parquet_source(fragment_files), options);
//   RunTableSource fragments = passing_fragment_source(parquet_source(fragment_files), passing);
//
// Each batch's classifier puts its decoy probabilities on a scale of its
// own, so over several batches a row is ranked by how many decoys of its
// own batch are expected at or above it: a cut there keeps from every
// batch the rows above as many of its own decoys, and their sum estimates
// the run's false targets. Above a batch's tenth best decoy the number is
// read off an exponential tail fitted to its best decoys, not counted, so
// that the cut does not fall wherever a batch's single best decoy lies.
#include <cstdint>

#include "aggregation/run_tables.h"
#include "foundation/table.h"

namespace karvost::aggregation {

// The q-value, in its batch, up to which a search keeps its precursor rows
// and their fragments for the run's decision. The FDR step competes for
// fragments only among rows below it, so rows beyond it are not fit to be
// reported at any FDR.
inline constexpr double kBatchRowsQ = 0.1;

// Precursor indices number the candidates of one library batch from 1, so
// that two batches hold the same numbers for different precursors. A
// search's rows of batch b carry b * kBatchPrecursorStride + that number:
// unique over a run's batches, and the same for one precursor in every
// run, since every run searches the same batches.
inline constexpr std::int64_t kBatchPrecursorStride = 10'000'000'000;

// The library batch of a precursor index numbered so.
std::int64_t batch_of_precursor(std::int64_t precursor_index);

// The rows whose q-value over all of them (from "proba", low = target-like,
// and "decoy"; within each "channel" when channel_wise) is at most `fdr`,
// in their order, with that q-value as "qval". Rows of several library
// batches (by precursor_index) are ranked by the decoys of their own batch
// expected at or above them instead of by "proba". Rows of a single search give
// back the search's own q-values for every row at or under `fdr`. KeyError
// without proba or decoy.
foundation::Table keep_passing_rows(const foundation::Table& rows, double fdr, bool channel_wise);

// The fragment competition between the rows of a run's different batches
// (FragmentCompetition::compete_across_groups, the batch from
// precursor_index) where the rows have their isolation window
// ("window_index": the searches competed for fragments) and come from more
// than one batch; otherwise the rows as they are.
foundation::Table compete_across_batches(const foundation::Table& rows, const foundation::Table& fragments);

struct RunDecision {
  double fdr = 0.01;
  bool channel_wise = false;
  // The fragment competition across batches (search.compete_for_fragments).
  bool compete_for_fragments = true;
};

// A source whose run r is the passing rows of run r of `precursor_batches`
// (a run's batch tables one after another): compete_across_batches with
// the run's fragments from `fragment_batches`, then keep_passing_rows. A
// selection reads the columns that these need as well and gives only the
// selected ones; the window column of the competition is never given.
RunTableSource passing_precursor_source(RunTableSource precursor_batches, RunTableSource fragment_batches,
                                        RunDecision decision);

// A source whose run r holds the fragment rows of `fragments` whose
// precursor_index is that of a row of run r of `passing` (all rows of a
// table without that column). Each run's passing precursors are read once.
RunTableSource passing_fragment_source(RunTableSource fragments, RunTableSource passing);

}  // namespace karvost::aggregation
