#pragma once
// The records of peak-group selection: one fixed-layout tuple per library
// precursor in, a structure of arrays with one slot range per precursor
// out, and the ranked table of the slots that hold a candidate.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "foundation/table.h"

namespace karvost::peptide_search {

// One library precursor as the selection kernels read it. The arrays are
// views of the caller's library columns, which must outlive the tuple.
struct PrecursorTuple {
  std::int64_t precursor_index = 0;
  std::uint32_t candidate_start = 0;  // first slot of this precursor
  std::int8_t charge = 0;
  float rt = 0.0f;        // seconds, run scale
  float mobility = 0.0f;  // 1/K0, 0 without ion mobility
  float mz = 0.0f;
  std::span<const float> isotope_intensities;
  std::span<const std::int32_t> fragment_ids;
  std::span<const std::uint8_t> fragment_cardinalities;
  std::span<const float> fragment_mzs;
};

// The library rows the tuples are built from, as plain columns (one entry
// per precursor unless noted). Fragments of precursor i are
// [fragment_start[i], fragment_stop[i]) of the flat fragment arrays;
// isotope intensities are a row-major (precursors x n_isotopes) matrix.
struct PrecursorColumns {
  std::span<const std::int64_t> precursor_index;
  std::span<const std::int32_t> charge;
  std::span<const float> rt;
  std::span<const float> mobility;  // empty: 0 for every precursor
  std::span<const float> mz;
  std::span<const float> isotope_intensities;
  std::size_t n_isotopes = 0;
  std::span<const std::int64_t> fragment_start;
  std::span<const std::int64_t> fragment_stop;
  std::span<const std::int32_t> fragment_ids;
  std::span<const std::uint8_t> fragment_cardinality;
  std::span<const float> fragment_mzs;
};

// Tuples in ascending precursor_index order; precursor r of that order owns
// the slots [r x candidates_per_precursor, (r + 1) x candidates_per_precursor).
// ValueError when the column lengths disagree or a fragment range lies
// outside the fragment arrays.
std::vector<PrecursorTuple> create_precursor_tuples(const PrecursorColumns& columns,
                                                    std::size_t candidates_per_precursor);

// Nine parallel arrays, slot = candidate start + rank; a score of 0 marks an
// empty slot. Scans and frames are absolute, stops exclusive.
struct CandidateContainer {
  std::vector<std::uint32_t> precursor_index;
  std::vector<std::uint8_t> rank;
  std::vector<float> score;
  std::vector<std::uint32_t> scan_center;
  std::vector<std::uint32_t> scan_start;
  std::vector<std::uint32_t> scan_stop;
  std::vector<std::uint32_t> frame_center;
  std::vector<std::uint32_t> frame_start;
  std::vector<std::uint32_t> frame_stop;

  std::size_t size() const noexcept { return score.size(); }
};

// All arrays zero.
CandidateContainer create_candidate_container(std::size_t n_slots);

// The ranked candidates: the slots with a score above the minimum, in slot
// order (precursors by ascending precursor_index, then rank).
struct PeakGroupTable {
  std::vector<std::uint32_t> precursor_index;
  std::vector<std::uint8_t> rank;
  std::vector<float> score;
  std::vector<std::uint32_t> scan_center;
  std::vector<std::uint32_t> scan_start;
  std::vector<std::uint32_t> scan_stop;
  std::vector<std::uint32_t> frame_center;
  std::vector<std::uint32_t> frame_start;
  std::vector<std::uint32_t> frame_stop;

  std::size_t size() const noexcept { return score.size(); }
  bool empty() const noexcept { return score.empty(); }

  // "precursor_index", "rank", "score", "scan_center", "scan_start",
  // "scan_stop", "frame_center", "frame_start", "frame_stop".
  static const std::vector<std::string>& column_names();
  // As a table with every column, also when empty. The table has no 8-bit
  // integer column type, so rank becomes int32.
  foundation::Table to_table() const;
};

PeakGroupTable candidates_to_df(const CandidateContainer& container, float min_score = 0.0f);

}  // namespace karvost::peptide_search
