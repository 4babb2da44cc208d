#pragma once
// The table side of feature extraction: candidate rows and library rows in,
// a feature table (one row per extracted candidate) and a fragment table
// (one row per matched fragment) out.
//
//   FeatureExtractor extractor(settings.search, settings.scoring, geometry,
//                              run.cycle().flat(), {1, positions, scans, 2},
//                              ms1_ppm, ms2_ppm, {}, {}, n_threads);
//   auto [features, fragments] = extractor.extract(rts, spectra, candidates, library);
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "foundation/settings/settings_tree.h"
#include "foundation/table.h"
#include "peptide_search/dense_xic.h"
#include "peptide_search/features.h"

namespace karvost::peptide_search {

using foundation::Table;

class FeatureExtractor {
 public:
  // `geometry` gives has_ms1, has_mobility, the window table and the
  // mobility axis (its rts are taken from extract()); `cycle` is the run's
  // (1, positions per cycle, scans, 2) cycle array, whose second axis
  // length is the cycle length. The extractor keeps views: the arrays must
  // outlive it. Unset overrides take search.top_k_fragments and
  // search.exclude_shared_ions.
  FeatureExtractor(const foundation::Search& search, const foundation::Scoring& scoring, RunGeometry geometry,
                   std::span<const float> cycle, std::array<std::int64_t, 4> cycle_shape,
                   float precursor_mz_tolerance = 15.0f, float fragment_mz_tolerance = 15.0f,
                   std::optional<int> top_k_fragments = std::nullopt,
                   std::optional<bool> exclude_shared_ions = std::nullopt, int n_threads = 1);

  // (FeatureTable, FragmentTable). ValueError from merge_missing_columns
  // when the library rows lack a column the candidates need; "No MS1
  // spectra" never arises (a run without MS1 scores without its precursor
  // block).
  std::pair<Table, Table> extract(std::span<const float> rts, const SpectraMaps& spectra,
                                  const Table& candidates, const Table& library) const;

  const ExtractorParams& params() const noexcept { return params_; }

 private:
  ExtractorParams params_;
  bool score_grouped_ = false;
  int n_threads_ = 1;
};

// The candidate rows joined with what the kernel needs from the library,
// sorted into score groups, as kernel records. The records are views of
// `storage`, which must outlive them.
struct CandidateRecords {
  Table table;  // the sorted candidate rows, one per record
  std::vector<CandidateTuple> tuples;
  struct Storage;
  std::shared_ptr<Storage> storage;
};
CandidateRecords create_candidates(const Table& candidates, const Table& library, bool score_grouped);

// The feature table of the valid slots: the 58 feature columns, precursor_index
// and rank, then the candidate table's and the library's other columns
// (list columns of fragments and isotopes left out), delta_rt, n_K, n_R, n_P.
Table collect_candidates(const Table& candidates, const Table& library, const FeatureSlots& slots);

// The fragment rows of the valid slots with a theoretical m/z above 0, named
// by FRAGMENT_COLUMNS, with elution_group_index and decoy of the library.
// mass_error is missing (NaN, and null in the column's validity) for a
// fragment without an observed m/z.
Table collect_fragments(const Table& library, const FeatureSlots& slots);

// The columns of `second` that `table` lacks, joined on `on` (left join),
// leaving out the names in `exclude`; the table's own columns keep their
// order and the new ones follow in `second`'s order.
Table supplement_missing_columns(const Table& table, const Table& second, const std::vector<std::string>& on,
                                 const std::vector<std::string>& exclude = {});

// The wanted columns that `left` lacks, joined from `right` on `on`; `left`
// unchanged when it has them all. ValueErrors, checked in this order:
// "Columns [...] must be present in right_df", "Parameter on must be
// specified", "Columns [...] must be present in left_df", the same for
// right_df, "Parameter how must be one of left, right, inner, outer". Only
// left and inner joins are built (NotImplementedError for right and outer).
Table merge_missing_columns(const Table& left, const Table& right, const std::vector<std::string>& wanted,
                            const std::vector<std::string>& on, const std::string& how = "left");

// Sorted by (elution_group_index, decoy, rank) (rank 0 without a rank
// column), with a uint32 column score_group_index: with group_channels a
// new group starts at every change of the three keys, otherwise every row is
// its own group.
Table calculate_score_groups(const Table& table, bool group_channels = false);
std::vector<std::uint32_t> channel_score_groups(std::span<const std::int64_t> elution_group_index,
                                                std::span<const std::int64_t> decoy,
                                                std::span<const std::int64_t> rank);

// Names of the library's per-fragment and per-isotope list columns, which
// the result tables leave out.
extern const std::array<std::string, 6> LIBRARY_LIST_COLUMNS;

}  // namespace karvost::peptide_search
