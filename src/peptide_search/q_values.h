#pragma once
// q-values from decoy probabilities, and target-decoy competition on a table.
//
//   auto q = calculate_q_values(proba, is_decoy);   // q-values in input order
//   Table best = keep_best(psms, {"elution_group_index", "channel"});
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "foundation/table.h"

namespace karvost::peptide_search {

using foundation::Table;

// Added to denominators.
inline constexpr double EPSILON = 1e-06;

// q-values of scores (decoy probabilities: low = confident target) with
// their target/decoy labels, in input order. Along ascending score, the
// false discovery rate after k rows is decoys / (targets + EPSILON); the
// q-value of a row is the smallest rate at or after it. A rate above 1 (a
// decoy before any target gives decoys / EPSILON) is capped at 1: a q-value
// is a probability. The rate is taken at distinct scores: tied rows count
// together, whatever their order. ValueError when the lengths differ.
std::vector<double> calculate_q_values(std::span<const float> scores, std::span<const std::uint8_t> decoys);
std::vector<double> calculate_q_values(std::span<const double> scores, std::span<const std::uint8_t> decoys);

// q-values from false discovery rates given in ascending score order: the
// running minimum taken from the end.
std::vector<double> fdr_to_q_values(std::span<const double> fdr_values);
// The running minimum of the values from the first one on.
std::vector<double> min_accumulate(std::span<const double> values);

// The lowest-"proba" row of every group of the group columns, in the input
// order of the survivors. Equal probabilities are decided by a hash of
// "precursor_index" (a fair coin between a target and its decoy), or keep
// the earlier row without that column. Rows with a missing
// group key belong to no group and leave the table. KeyError for a missing
// column.
Table keep_best(const Table& table,
                const std::vector<std::string>& group_columns = {"channel", "mod_seq_charge_hash"});

}  // namespace karvost::peptide_search
