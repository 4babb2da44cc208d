#pragma once
// Protein inference: every precursor gets a protein group.
//
// Parsimony assigns each precursor to one protein, greedily: the protein
// that explains the most still-unexplained precursors is picked first (ties:
// the protein seen first), its precursors are taken away from every other
// protein, and so on until every precursor has its protein.
//
//   auto r = infer_proteins(precursor_idx, id_texts);   // r.masters[i], r.groups[i]
//   Table grouped = group_proteins(rows, "proteins", "decoy", /*group=*/true);
//
// `group_proteins` works on the precursor rows of all runs (one row per run
// and precursor) and appends `pg_master` (the protein parsimony chose) and
// `pg` (the protein group text, ids joined by ";").
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/table.h"

namespace karvost::aggregation {

using foundation::Table;

struct InferenceResult {
  // Per input precursor, in input order.
  std::vector<std::string> masters;  // the id parsimony assigned it to
  std::vector<std::string> groups;   // the master, then the ids that joined it, joined by ";"
};

// Greedy parsimony over precursors (each listed once) and their id texts
// (ids joined by ";"). With `parsimony_groups`, an id whose precursors are
// all taken by one pick joins that pick's group; without it, the group is
// the master alone. ValueError when the two inputs differ in length.
InferenceResult infer_proteins(std::span<const std::int64_t> precursor_idx,
                               std::span<const std::string> ids, bool parsimony_groups = false);

// The precursor rows with the id column turned into text (a missing value
// is the text "nan") and `pg_master`, `pg` appended, row order unchanged.
// Each precursor is taken once (its first row). Targets and decoys are
// inferred apart unless the decoy column holds a single value; precursors
// whose decoy value is neither 0 nor 1 then get no group (missing values).
// With `group`, a precursor's `pg` becomes every master among its own ids,
// sorted and joined by ";"; `pg_master` stays.
// ValueError "Selected column must be 'genes' or 'proteins'" for any other
// id column; KeyError for a missing column.
Table group_proteins(const Table& rows, std::string_view column = "proteins",
                     std::string_view decoy_column = "decoy", bool group = true,
                     bool parsimony_groups = false);

}  // namespace karvost::aggregation
