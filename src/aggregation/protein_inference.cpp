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

namespace {

void require_grouping_columns(const Table& rows, std::string_view column, std::string_view decoy_column) {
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
}

// The id column as text; a text column without missing values is read as
// it is, any other is converted (and replaces the column in the result).
class IdTexts {
 public:
  explicit IdTexts(const Column& column)
      : column_(column), plain_(column.dtype() == foundation::DType::Text && !column.has_nulls()) {
    if (!plain_) converted_ = as_text(column);
  }
  const std::string& operator[](std::size_t row) const { return plain_ ? column_.text_at(row) : converted_[row]; }
  bool converted() const noexcept { return !plain_; }
  std::vector<std::string> take_converted() { return std::move(converted_); }

 private:
  const Column& column_;
  bool plain_;
  std::vector<std::string> converted_;
};

// The precursors of the rows: each one's first row, in row order, and
// where each row's precursor stands among them.
struct Precursors {
  const Column& valid;                 // the precursor_index column (missing values: no precursor)
  std::vector<std::int64_t> index;     // per row
  std::vector<std::size_t> firsts;     // first row of every precursor
  std::unordered_map<std::int64_t, std::size_t> slot;  // precursor -> position in firsts

  std::size_t size() const noexcept { return firsts.size(); }
  // Position in `firsts` of row r's precursor (r must have one).
  std::size_t slot_of_row(std::size_t r) const { return slot.at(index[r]); }
};

Precursors precursors_of(const Table& rows) {
  Precursors p{rows.column("precursor_index"), peptide_search::column_as_int64(rows.column("precursor_index")), {},
               {}};
  for (std::size_t r = 0; r < rows.num_rows(); ++r) {
    if (!p.valid.is_valid(r)) continue;
    if (p.slot.try_emplace(p.index[r], p.firsts.size()).second) p.firsts.push_back(r);
  }
  return p;
}

// Per precursor (position in `firsts`): master and group; none without
// `has_group`.
struct PrecursorGroups {
  std::vector<std::string> master;
  std::vector<std::string> pg;
  std::vector<std::uint8_t> has_group;
};

// Parsimony over all precursors together when the decoy column holds a
// single value, else over the targets and over the decoys apart (other
// decoy values get no group).
PrecursorGroups infer_groups(const Precursors& precursors, const IdTexts& ids, const std::vector<double>& decoy,
                             bool parsimony_groups) {
  const std::size_t n = precursors.size();
  PrecursorGroups g{std::vector<std::string>(n), std::vector<std::string>(n), std::vector<std::uint8_t>(n, 0)};
  auto run_inference = [&](auto&& selected) {
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < n; ++i) {
      if (selected(decoy[precursors.firsts[i]])) which.push_back(i);
    }
    std::vector<std::int64_t> idx(which.size());
    std::vector<std::string> texts(which.size());
    for (std::size_t j = 0; j < which.size(); ++j) {
      const std::size_t row = precursors.firsts[which[j]];
      idx[j] = precursors.index[row];
      texts[j] = ids[row];
    }
    InferenceResult result = infer_proteins(idx, texts, parsimony_groups);
    for (std::size_t j = 0; j < which.size(); ++j) {
      g.master[which[j]] = std::move(result.masters[j]);
      g.pg[which[j]] = std::move(result.groups[j]);
      g.has_group[which[j]] = 1;
    }
  };
  std::unordered_set<double> decoy_values;
  for (double d : decoy) {
    if (!std::isnan(d)) decoy_values.insert(d);
  }
  if (decoy_values.size() <= 1) {
    run_inference([](double) { return true; });
  } else {
    run_inference([](double d) { return d == 0.0; });
    run_inference([](double d) { return d == 1.0; });
  }
  return g;
}

// Every master (first id of a group) is allowed; a precursor's group
// becomes the allowed ids among its own, sorted.
void group_by_masters(PrecursorGroups& g, const Precursors& precursors, const IdTexts& ids) {
  std::unordered_set<std::string> allowed;
  for (std::size_t i = 0; i < precursors.size(); ++i) {
    if (g.has_group[i]) allowed.emplace(split_ids(g.pg[i]).front());
  }
  for (std::size_t i = 0; i < precursors.size(); ++i) {
    if (!g.has_group[i]) continue;
    std::vector<std::string_view> own;
    for (std::string_view id : split_ids(ids[precursors.firsts[i]])) {
      if (allowed.count(std::string(id))) own.push_back(id);
    }
    std::sort(own.begin(), own.end());
    own.erase(std::unique(own.begin(), own.end()), own.end());
    g.pg[i] = join_ids(own);
  }
}

// The rows' validity of a group column: empty when every row has a group.
std::vector<std::uint8_t> rows_with_group(const Precursors& precursors, const PrecursorGroups& g,
                                          std::size_t n_rows) {
  std::vector<std::uint8_t> valid(n_rows, 0);
  for (std::size_t r = 0; r < n_rows; ++r)
    valid[r] = precursors.valid.is_valid(r) && g.has_group[precursors.slot_of_row(r)] ? 1 : 0;
  if (std::all_of(valid.begin(), valid.end(), [](std::uint8_t v) { return v != 0; })) valid.clear();
  return valid;
}

// Ids held once per distinct text give groups held so too: a code per row
// into the distinct texts of the precursors' values.
foundation::DictText dictionary_column(const std::vector<std::string>& per_precursor, const Precursors& precursors,
                                       const PrecursorGroups& g, std::size_t n_rows) {
  std::vector<std::string> texts;
  std::unordered_map<std::string_view, std::uint32_t> code_of;
  std::vector<std::uint32_t> code(per_precursor.size(), 0);
  for (std::size_t i = 0; i < per_precursor.size(); ++i) {
    if (!g.has_group[i]) continue;
    auto [it, inserted] = code_of.try_emplace(per_precursor[i], static_cast<std::uint32_t>(texts.size()));
    if (inserted) texts.push_back(per_precursor[i]);
    code[i] = it->second;
  }
  if (texts.empty()) texts.emplace_back();
  foundation::DictText d;
  d.codes.assign(n_rows, 0);
  for (std::size_t r = 0; r < n_rows; ++r)
    if (precursors.valid.is_valid(r)) d.codes[r] = code[precursors.slot_of_row(r)];
  d.dictionary = std::make_shared<const std::vector<std::string>>(std::move(texts));
  return d;
}

// One text per row: its precursor's value, empty where it has none.
std::vector<std::string> text_column(const std::vector<std::string>& per_precursor, const Precursors& precursors,
                                     const PrecursorGroups& g, std::size_t n_rows) {
  std::vector<std::string> out(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    if (!precursors.valid.is_valid(r)) continue;
    const std::size_t i = precursors.slot_of_row(r);
    if (g.has_group[i]) out[r] = per_precursor[i];
  }
  return out;
}

}  // namespace

Table group_proteins(const Table& rows, std::string_view column, std::string_view decoy_column,
                     bool group, bool parsimony_groups) {
  require_grouping_columns(rows, column, decoy_column);
  const Column& id_column = rows.column(column);
  IdTexts ids(id_column);
  const Precursors precursors = precursors_of(rows);
  const auto decoy = peptide_search::column_as_double(rows.column(decoy_column));

  PrecursorGroups groups = infer_groups(precursors, ids, decoy, parsimony_groups);
  if (group) group_by_masters(groups, precursors, ids);

  const std::size_t n_rows = rows.num_rows();
  std::vector<std::uint8_t> valid = rows_with_group(precursors, groups, n_rows);
  Table out = rows;
  if (ids.converted()) out.add_column(std::string(column), Column(ColumnData(ids.take_converted())));
  auto column_of = [&](const std::vector<std::string>& per_precursor) {
    return id_column.is_dictionary() ? ColumnData(dictionary_column(per_precursor, precursors, groups, n_rows))
                                     : ColumnData(text_column(per_precursor, precursors, groups, n_rows));
  };
  out.add_column("pg_master", Column(column_of(groups.master), valid));
  out.add_column("pg", Column(column_of(groups.pg), std::move(valid)));
  return out;
}

}  // namespace karvost::aggregation
