#include "aggregation/protein_inference.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "peptide_search/fdr_columns.h"

namespace karvost::aggregation {

using foundation::Column;
using foundation::ColumnData;

namespace {

// The ids of one id text, split at every ";" (empty pieces included).
std::vector<std::string_view> split_ids(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t semi = text.find(';', start);
    out.push_back(text.substr(start, semi == std::string_view::npos ? semi : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  return out;
}

std::string join_ids(const std::vector<std::string_view>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ';';
    out += ids[i];
  }
  return out;
}

// A column as texts, a missing value as "nan".
std::vector<std::string> as_text(const Column& column) {
  std::vector<std::string> out(column.size());
  if (column.dtype() == foundation::DType::Text) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = column.is_valid(i) ? column.text_at(i) : "nan";
    return out;
  }
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = column.is_valid(i) ? column.cell_text(i) : "nan";
  return out;
}

}  // namespace

InferenceResult infer_proteins(std::span<const std::int64_t> precursor_idx,
                               std::span<const std::string> ids, bool parsimony_groups) {
  if (precursor_idx.size() != ids.size()) {
    throw ValueError(fmt::format("infer_proteins: {} precursors but {} id texts", precursor_idx.size(),
                                 ids.size()));
  }
  const std::size_t n = precursor_idx.size();

  // Inverted index: ids in order of first appearance, each with the
  // precursors (input positions, ascending, each once) that list it.
  std::unordered_map<std::string_view, std::size_t> id_number;
  std::vector<std::string_view> id_names;
  std::vector<std::vector<std::size_t>> members;
  std::vector<std::vector<std::size_t>> ids_of(n);  // per precursor, the ids it lists
  for (std::size_t p = 0; p < n; ++p) {
    for (std::string_view id : split_ids(ids[p])) {
      auto [it, inserted] = id_number.try_emplace(id, id_names.size());
      if (inserted) {
        id_names.push_back(id);
        members.emplace_back();
      }
      auto& m = members[it->second];
      if (m.empty() || m.back() != p) {
        m.push_back(p);
        ids_of[p].push_back(it->second);
      }
    }
  }

  // Ids ordered by (remaining precursors descending, first appearance): the
  // first entry is always the next pick. Picking takes the chosen id's
  // precursors away from every other id, which only touches the ids those
  // precursors list.
  const std::size_t n_ids = id_names.size();
  std::vector<std::size_t> remaining(n_ids);
  std::set<std::pair<std::size_t, std::size_t>> order;  // (n - remaining, id)
  for (std::size_t k = 0; k < n_ids; ++k) {
    remaining[k] = members[k].size();
    order.emplace(n - remaining[k], k);
  }
  std::vector<std::uint8_t> picked(n_ids, 0);
  std::vector<std::int64_t> master_of(n, -1);
  std::vector<std::string> group_of(n);
  std::size_t assigned = 0;
  std::vector<std::size_t> picked_set, emptied;

  for (std::size_t step = 0; step < n_ids && !order.empty(); ++step) {
    const std::size_t k = order.begin()->second;
    order.erase(order.begin());
    picked[k] = 1;
    if (remaining[k] == 0) break;

    picked_set.clear();
    for (std::size_t p : members[k]) {
      if (master_of[p] < 0) picked_set.push_back(p);
    }
    emptied.clear();
    for (std::size_t p : picked_set) {
      master_of[p] = static_cast<std::int64_t>(k);
      ++assigned;
      for (std::size_t j : ids_of[p]) {
        if (j == k || picked[j]) continue;
        order.erase({n - remaining[j], j});
        --remaining[j];
        order.emplace(n - remaining[j], j);
        if (remaining[j] == 0) emptied.push_back(j);
      }
    }
    remaining[k] = 0;

    std::string group(id_names[k]);
    if (parsimony_groups) {
      std::sort(emptied.begin(), emptied.end());  // map order is first appearance
      for (std::size_t j : emptied) {
        group += ';';
        group += id_names[j];
      }
    }
    for (std::size_t p : picked_set) group_of[p] = group;
  }

  if (assigned != n) {
    throw ValueError(fmt::format(
        "Not all precursors were found in the output of the grouping function. {} precursors were "
        "found, but {} were expected.",
        assigned, n));
  }
  InferenceResult result;
  result.masters.reserve(n);
  for (std::size_t p = 0; p < n; ++p) result.masters.emplace_back(id_names[master_of[p]]);
  result.groups = std::move(group_of);
  return result;
}

Table group_proteins(const Table& rows, std::string_view column, std::string_view decoy_column,
                     bool group, bool parsimony_groups) {
  if (column != "genes" && column != "proteins") {
    throw ValueError("Selected column must be 'genes' or 'proteins'");
  }
  std::vector<std::string> missing;
  for (std::string_view name : {column, std::string_view("precursor_index"), decoy_column}) {
    if (!rows.has_column(name)) missing.emplace_back(name);
  }
  if (!missing.empty()) {
    std::string names;
    for (const auto& name : missing) names += (names.empty() ? "'" : ", '") + name + "'";
    throw KeyError(fmt::format("Missing required columns: {{{}}}", names));
  }

  Table out = rows;
  // The id column as text; a text column without missing values is used
  // as it is.
  const Column& id_column = rows.column(column);
  const bool plain_text = id_column.dtype() == foundation::DType::Text && !id_column.has_nulls();
  std::vector<std::string> converted;
  if (!plain_text) converted = as_text(id_column);
  auto id_text = [&](std::size_t r) -> const std::string& { return plain_text ? id_column.text_at(r) : converted[r]; };
  const auto precursor = peptide_search::column_as_int64(rows.column("precursor_index"));
  const auto decoy = peptide_search::column_as_double(rows.column(decoy_column));
  const std::size_t n_rows = rows.num_rows();
  const auto& precursor_valid = rows.column("precursor_index");

  // The first row of every precursor, in row order.
  std::unordered_map<std::int64_t, std::size_t> first_row;
  std::vector<std::size_t> firsts;
  for (std::size_t r = 0; r < n_rows; ++r) {
    if (!precursor_valid.is_valid(r)) continue;
    if (first_row.try_emplace(precursor[r], r).second) firsts.push_back(r);
  }

  std::unordered_set<double> decoy_values;
  for (std::size_t r = 0; r < n_rows; ++r) {
    if (!std::isnan(decoy[r])) decoy_values.insert(decoy[r]);
  }

  // Per precursor (position in `firsts`): master and group; empty = none.
  std::vector<std::string> master(firsts.size()), pg(firsts.size());
  std::vector<std::uint8_t> has_group(firsts.size(), 0);
  auto run_inference = [&](auto&& selected) {
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < firsts.size(); ++i) {
      if (selected(decoy[firsts[i]])) which.push_back(i);
    }
    std::vector<std::int64_t> idx(which.size());
    std::vector<std::string> texts(which.size());
    for (std::size_t j = 0; j < which.size(); ++j) {
      idx[j] = precursor[firsts[which[j]]];
      texts[j] = id_text(firsts[which[j]]);
    }
    InferenceResult result = infer_proteins(idx, texts, parsimony_groups);
    for (std::size_t j = 0; j < which.size(); ++j) {
      master[which[j]] = std::move(result.masters[j]);
      pg[which[j]] = std::move(result.groups[j]);
      has_group[which[j]] = 1;
    }
  };
  if (decoy_values.size() <= 1) {
    run_inference([](double) { return true; });
  } else {
    run_inference([](double d) { return d == 0.0; });
    run_inference([](double d) { return d == 1.0; });
  }

  if (group) {
    // Every master (first id of a group) is allowed; a precursor's group is
    // the allowed ids among its own, sorted.
    std::unordered_set<std::string> allowed;
    for (std::size_t i = 0; i < firsts.size(); ++i) {
      if (has_group[i]) allowed.emplace(split_ids(pg[i]).front());
    }
    for (std::size_t i = 0; i < firsts.size(); ++i) {
      if (!has_group[i]) continue;
      std::vector<std::string_view> own;
      for (std::string_view id : split_ids(id_text(firsts[i]))) {
        if (allowed.count(std::string(id))) own.push_back(id);
      }
      std::sort(own.begin(), own.end());
      own.erase(std::unique(own.begin(), own.end()), own.end());
      pg[i] = join_ids(own);
    }
  }

  std::unordered_map<std::int64_t, std::size_t> slot;  // precursor -> position in firsts
  for (std::size_t i = 0; i < firsts.size(); ++i) slot.emplace(precursor[firsts[i]], i);
  if (id_column.is_dictionary()) {
    // Ids held once per distinct text give groups held so too: a code per
    // row into the distinct masters and groups.
    auto encode = [&](const std::vector<std::string>& per_precursor) {
      std::vector<std::string> texts;
      std::unordered_map<std::string_view, std::uint32_t> code_of;
      std::vector<std::uint32_t> code(per_precursor.size(), 0);
      for (std::size_t i = 0; i < per_precursor.size(); ++i) {
        if (!has_group[i]) continue;
        auto [it, inserted] = code_of.try_emplace(per_precursor[i], static_cast<std::uint32_t>(texts.size()));
        if (inserted) texts.push_back(per_precursor[i]);
        code[i] = it->second;
      }
      if (texts.empty()) texts.emplace_back();
      foundation::DictText d;
      d.codes.assign(n_rows, 0);
      for (std::size_t r = 0; r < n_rows; ++r)
        if (precursor_valid.is_valid(r)) d.codes[r] = code[slot.at(precursor[r])];
      d.dictionary = std::make_shared<const std::vector<std::string>>(std::move(texts));
      return d;
    };
    std::vector<std::uint8_t> valid(n_rows, 0);
    for (std::size_t r = 0; r < n_rows; ++r)
      valid[r] = precursor_valid.is_valid(r) && has_group[slot.at(precursor[r])] ? 1 : 0;
    if (std::all_of(valid.begin(), valid.end(), [](std::uint8_t v) { return v != 0; })) valid.clear();
    if (!plain_text) out.add_column(std::string(column), Column(ColumnData(std::move(converted))));
    out.add_column("pg_master", Column(ColumnData(encode(master)), valid));
    out.add_column("pg", Column(ColumnData(encode(pg)), std::move(valid)));
    return out;
  }
  std::vector<std::string> master_col(n_rows), pg_col(n_rows);
  std::vector<std::uint8_t> valid(n_rows, 0);
  bool any_missing = false;
  for (std::size_t r = 0; r < n_rows; ++r) {
    if (precursor_valid.is_valid(r)) {
      const std::size_t i = slot.at(precursor[r]);
      if (has_group[i]) {
        master_col[r] = master[i];
        pg_col[r] = pg[i];
        valid[r] = 1;
        continue;
      }
    }
    any_missing = true;
  }
  if (!any_missing) valid.clear();
  if (!plain_text) out.add_column(std::string(column), Column(ColumnData(std::move(converted))));
  out.add_column("pg_master", Column(ColumnData(std::move(master_col)), valid));
  out.add_column("pg", Column(ColumnData(std::move(pg_col)), std::move(valid)));
  return out;
}

}  // namespace karvost::aggregation
