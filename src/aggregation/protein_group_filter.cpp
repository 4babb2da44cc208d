/*
 * Turns scored precursor rows into the rows of the report: each row gets a protein group, each
 * group a q-value, and rows at or below the limit stay. Aggregation only joins the tables and
 * hands them on, so both entry points run the same steps. The order matters: the modification
 * texts are filled first, the groups are then set as `pg`, and the FDR step reads `pg` from a
 * narrow table. That step can reorder and drop rows, so each row's position travels with it and
 * picks the rows from the wide table at the end.
 */
#include "aggregation/protein_group_filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "aggregation/float_text.h"
#include "aggregation/protein_fdr.h"
#include "aggregation/protein_inference.h"
#include "foundation/column_values.h"
#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/table_union.h"

namespace karvost::aggregation {

using foundation::Column;
using foundation::ColumnData;
using foundation::column_as_double;
using foundation::column_as_int64;
using foundation::DType;
using foundation::Table;

Table aggregate_precursor_tables(const std::string& inference_strategy, const std::string& group_level, double fdr,
                                 const std::vector<Table>& precursor_tables, bool keep_decoys,
                                 classifiers::ClassifierMixin* classifier, const Table* evidence) {
  // Only a list without tables stops here; a list of tables that hold no rows gets through and is
  // refused after the concatenation with the other message.
  if (precursor_tables.empty()) throw ValueError("No PSMs found, can't continue");
  log::info("Aggregating {} PSM dataframes", precursor_tables.size());
  return protein_groups_passing_fdr(foundation::concat_tables(precursor_tables), inference_strategy, group_level, fdr,
                                    keep_decoys, classifier, evidence);
}

// A column the table lacks is skipped without an error. Without `qval`, for example,
// perform_protein_fdr takes `proba` as the score.
Table protein_evidence_columns(const Table& precursors) {
  Table out;
  for (const char* name : {"precursor_index", "decoy", "proba", "qval", "proteins", "genes", "sequence",
                           "modified_sequence", "channel", "run"})
    if (precursors.has_column(name)) out.add_column(name, precursors.column_ptr(name));
  return out;
}

namespace {

// mods and mod_sites as text without missing values (a missing value
// becomes empty text; numbers become their text).
Column text_without_missing(const Column& col) {
  if (col.dtype() == DType::Text && !col.has_nulls()) return col;
  if (col.is_dictionary()) {
    const foundation::DictText& d = col.dict();
    // The dictionary is copied because a text may be appended to it. With texts {"a", "b"} and row
    // codes 0, 1 and a missing value, the empty text becomes entry 2 and the codes become 0, 1, 2.
    auto texts = std::make_shared<std::vector<std::string>>(*d.dictionary);
    std::uint32_t empty = 0;
    const auto found = std::find(texts->begin(), texts->end(), std::string());
    if (found == texts->end()) {
      empty = static_cast<std::uint32_t>(texts->size());
      texts->emplace_back();
    } else {
      empty = static_cast<std::uint32_t>(found - texts->begin());
    }
    foundation::DictText out;
    out.codes = d.codes;
    // Validity is read from the old column, since the new one is built without any and would
    // otherwise show the old code's text in the missing rows.
    for (std::size_t i = 0; i < out.codes.size(); ++i)
      if (!col.is_valid(i)) out.codes[i] = empty;
    out.dictionary = std::move(texts);
    return Column(ColumnData(std::move(out)));
  }
  std::vector<std::string> text(col.size());
  for (std::size_t i = 0; i < col.size(); ++i) {
    if (!col.is_valid(i)) continue;
    text[i] = col.dtype() == DType::Text ? col.text_at(i) : col.cell_text(i);
  }
  return Column(ColumnData(std::move(text)));
}

// The rows at the positions, column by column; each column of `rows` is
// released once taken, so that the wide rows are never held twice.
Table take_releasing(Table&& rows, std::span<const std::int64_t> order) {
  Table out;
  const std::vector<std::string> names = rows.column_names();
  // The names were listed beforehand because the loop drops columns from the table it walks. Each
  // column is dropped only after its rows are taken, so at most one column exists in both forms.
  for (const auto& name : names) {
    out.add_column(name, rows.column(name).take(order));
    rows.drop_column(name);
  }
  return out;
}

}  // namespace

Table protein_groups_passing_fdr(Table rows, const std::string& inference_strategy, const std::string& group_level,
                                 double fdr, bool keep_decoys, classifiers::ClassifierMixin* classifier,
                                 const Table* evidence) {
  log::info("Inferering protein groups");

  if (rows.has_column("mods") && rows.has_column("mod_sites")) {
    // Done before inference and filtering, so every later table carries the filled texts. If
    // either column is absent, the other keeps its missing values.
    for (const char* name : {"mods", "mod_sites"}) rows.add_column(name, text_without_missing(rows.column(name)));
  }

  if (rows.empty()) {
    log::error("combined psm file is empty, can't continue");
    throw ValueError("combined psm file is empty, can't continue");
  }

  if (inference_strategy == "library") {
    // The ids are taken as the groups unchanged. A row whose id is missing therefore has no group,
    // gets a missing q-value and is dropped by the filter.
    rows.add_column("pg", rows.column_ptr(group_level));
    rows.add_column("pg_master", rows.column_ptr(group_level));
    log::debug("Inference strategy: library. Using library grouping for protein inference");
  } else if (inference_strategy == "maximum_parsimony") {
    rows = group_proteins(rows, group_level, "decoy", false);
    log::debug("Inference strategy: maximum_parsimony. Using maximum parsimony for protein inference");
  } else if (inference_strategy == "heuristic") {
    // The last argument regroups each precursor by all masters among its ids. For precursors
    // "A;B", "A" and "B", A is picked first and takes the first two, then B takes the third. The
    // first precursor has `pg` "A" under maximum parsimony, but "A;B" here, as both are masters.
    rows = group_proteins(rows, group_level, "decoy", true);
    log::debug("Inference strategy: heuristic. Using maximum parsimony with grouping for protein inference");
  } else {
    throw ValueError(fmt::format("Unknown inference strategy: {}. Valid options are 'library',  "
                                 "'maximum_parsimony' and 'heuristic'",
                                 inference_strategy));
  }

  log::info("Performing protein FDR filtering at {}%", format_float(fdr * 100.0));
  // The protein-group FDR reads a few columns: it runs on those alone, with
  // each row's position, so that the wide rows are copied once, straight
  // into their final order.
  std::vector<std::int64_t> order;
  // Filled in step with `order`: entry k of both belongs to row k of the result.
  std::vector<double> kept_q;
  std::size_t n_groups = 0, n_precursors = 0;
  bool pg_is_text = false;
  {
    const std::string position_column = "_aggregation_row_position";
    Table slim;
    // `group_level` is usually already in the list, and the second test keeps it from being added
    // twice.
    for (const std::string& name : {std::string("pg"), std::string("decoy"), std::string("precursor_index"),
                                   std::string("proba"), std::string("qval"), std::string("run"), std::string("proteins"),
                                   std::string("genes"), std::string("sequence"), std::string("modified_sequence"),
                                   group_level})
      if (rows.has_column(name) && !slim.has_column(name)) slim.add_column(name, rows.column_ptr(name));
    {
      // Positions index `rows` as it stands now, so `rows` must not be reordered or filtered until
      // the final take.
      std::vector<std::int64_t> position(rows.num_rows());
      for (std::size_t i = 0; i < position.size(); ++i) position[i] = static_cast<std::int64_t>(i);
      slim.add_column(position_column, std::move(position));
    }
    // The passing rows serve as their own evidence when no other is given
    // (an analysis without the searches' scored rows).
    const Table* scored_rows = evidence != nullptr && evidence->num_rows() > 0 ? evidence : nullptr;
    // An evidence table without rows counts as none given, so the passing rows are used instead.
    const Table scored = classifier ? perform_protein_fdr(slim, *classifier, scored_rows, group_level)
                                    : perform_protein_fdr(slim, scored_rows, group_level);
    slim = Table();

    // Rows whose group passes (a missing q-value does not), and of those the
    // targets unless decoys are kept, in the order the FDR step gives.
    const Column& q = scored.column("pg_qval");
    const auto qv = column_as_double(q);
    const auto decoy = column_as_double(scored.column("decoy"));
    const auto position = scored.values<std::int64_t>(position_column);
    // The text sets hold views into the `pg` column of `scored`, so they must not outlive it; only
    // their sizes leave this block.
    std::unordered_set<std::string_view> groups, groups_before;
    std::unordered_set<std::int64_t> precursors, precursors_before;
    const Column& pg_col = scored.column("pg");
    pg_is_text = pg_col.dtype() == DType::Text;
    const auto pidx = column_as_int64(scored.column("precursor_index"));
    for (std::size_t i = 0; i < qv.size(); ++i) {
      // Validity is tested first, so a missing q-value fails whatever number stands in its place.
      // The limit is inclusive: at 0.01, a q-value of 0.01 passes.
      const bool pass = q.is_valid(i) && qv[i] <= fdr;
      const bool target = decoy[i] == 0.0;
      if (pass && (keep_decoys || target)) {
        order.push_back(position[i]);
        kept_q.push_back(qv[i]);
      }
      // Both pairs of sets hold targets only, so `keep_decoys` does not change the logged counts.
      // A precursor found in three runs counts once, and counts as removed only when none of its
      // target rows passes.
      if (target) {
        if (pg_is_text && pg_col.is_valid(i)) groups_before.insert(pg_col.text_at(i));
        precursors_before.insert(pidx[i]);
      }
      if (pass && target) {
        if (pg_is_text && pg_col.is_valid(i)) groups.insert(pg_col.text_at(i));
        precursors.insert(pidx[i]);
      }
    }
    n_groups = groups.size();
    n_precursors = precursors.size();
    if (pg_is_text) {
      log::info("The protein-group filter at {}% removed {} of {} target precursors and {} of {} target protein groups",
                format_float(fdr * 100.0), precursors_before.size() - precursors.size(), precursors_before.size(),
                groups_before.size() - groups.size(), groups_before.size());
    } else {
      log::info("The protein-group filter at {}% removed {} of {} target precursors", format_float(fdr * 100.0),
                precursors_before.size() - precursors.size(), precursors_before.size());
    }
  }
  // Decoys follow the targets here because `order` was filled in the order of the FDR step.
  Table out = take_releasing(std::move(rows), order);
  // Every kept row passed with a valid q-value, so the column needs no missing values.
  out.add_column("pg_qval", std::move(kept_q));
  // Groups that are not text were not collected in the loop, so their number comes from the
  // finished column.
  log::info("DIA search output aggregated: {} unique protein groups and {} unique precursors identified",
            pg_is_text ? n_groups : foundation::count_distinct(out.column("pg")), n_precursors);
  return out;
}

}  // namespace karvost::aggregation
