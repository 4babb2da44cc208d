#include "aggregation/fragment_report.h"

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "aggregation/report_columns.h"
#include "aggregation/report_names.h"
#include "foundation/column_values.h"
#include "foundation/errors.h"
#include "foundation/fragment_id.h"
#include "foundation/table_union.h"

namespace karvost::aggregation {

using foundation::Column;
using foundation::ColumnData;
using foundation::column_as_double;
using foundation::double_at;
using foundation::DType;
using foundation::float_column;
using foundation::int64_at;
using foundation::Table;

namespace fs = std::filesystem;

namespace {

constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// A row of one of the fragment tables.
struct RowRef {
  std::uint32_t table;
  std::uint32_t row;
};

// The output column `name` at the referenced rows, at the common type of
// `types` (the column's types in every run that has it; missing where a
// table lacks it, a float64 column of missing values when no run has it).
Column gather_rows(const std::vector<const Table*>& tables, const std::string& name, const std::vector<DType>& types,
                   const std::vector<RowRef>& refs) {
  if (types.empty()) return Column::nulls(DType::Float64, refs.size());
  const DType type = foundation::common_dtype(name, types);
  const std::size_t m = refs.size();
  std::vector<const Column*> source(tables.size(), nullptr);
  for (std::size_t t = 0; t < tables.size(); ++t)
    if (tables[t]->has_column(name)) source[t] = &tables[t]->column(name);
  std::vector<std::uint8_t> valid(m, 1);
  auto fill = [&](auto& out, auto get) {
    tbb::parallel_for(std::size_t{0}, m, [&](std::size_t k) {
      const Column* c = source[refs[k].table];
      if (!c || !c->is_valid(refs[k].row)) {
        valid[k] = 0;
        return;
      }
      out[k] = get(*c, refs[k].row);
    });
  };
  ColumnData data;
  switch (type) {
    case DType::Bool:
    case DType::Int32:
    case DType::UInt32:
    case DType::Float32: {
      // One type throughout (common_dtype widens mixed ones).
      std::visit(
          [&](const auto& first) {
            using V = std::decay_t<decltype(first)>;
            if constexpr (std::is_same_v<V, std::vector<std::uint8_t>> || std::is_same_v<V, std::vector<std::int32_t>> ||
                          std::is_same_v<V, std::vector<std::uint32_t>> || std::is_same_v<V, std::vector<float>>) {
              V out(m);
              fill(out, [](const Column& c, std::size_t row) { return std::get<V>(c.data())[row]; });
              data = std::move(out);
            }
          },
          Column::nulls(type, 0).data());
      break;
    }
    case DType::Text: {
      std::vector<std::string> out(m);
      fill(out, [](const Column& c, std::size_t row) { return c.text_at(row); });
      data = std::move(out);
      break;
    }
    case DType::Int64: {
      std::vector<std::int64_t> out(m);
      fill(out, [](const Column& c, std::size_t row) { return int64_at(c, row); });
      data = std::move(out);
      break;
    }
    case DType::Float64: {
      std::vector<double> out(m);
      fill(out, [](const Column& c, std::size_t row) { return double_at(c, row); });
      data = std::move(out);
      break;
    }
    default:
      throw TypeError(fmt::format("The fragment report cannot hold the list column {}", name));
  }
  if (std::all_of(valid.begin(), valid.end(), [](std::uint8_t v) { return v != 0; })) valid.clear();
  return Column(std::move(data), std::move(valid));
}

constexpr std::array<const char*, 6> kFragmentColumnsRead = {"precursor_index", "fragment_id", "correlation",
                                                             "intensity",       "mz_observed", "filename"};

// Step 1: one run's fragment rows under the report's names; KeyError for a
// table that lacks a column the report reads.
Table renamed_fragment_table(const Table& fragments) {
  Table t = foundation::rename_columns(fragments, KARVOST_STANDARD_COLUMNS);
  for (const char* name : kFragmentColumnsRead)
    if (!t.has_column(name)) throw KeyError(fmt::format("Column not found: {}", name));
  return t;
}

// Step 2: the column names and types of every renamed run, and from them
// the report's columns in the order the steps give them: the renamed
// fragment columns (fragment_id becoming text in its place), then the
// pieces of the fragment text, the ion, its mean correlation and the two
// copies; restricted to the report column file and precursor_index.
struct FragmentSchema {
  std::vector<std::string> names;                               // first-seen order
  std::unordered_map<std::string, std::vector<DType>> types;    // per name, in run order

  void add(const Table& renamed) {
    for (std::size_t c = 0; c < renamed.num_columns(); ++c) {
      const auto& n = renamed.column_names()[c];
      auto [it, inserted] = types.try_emplace(n);
      if (inserted) names.push_back(n);
      it->second.push_back(renamed.column(c).dtype());
    }
  }
  std::vector<DType> types_of(const std::string& name) const {
    auto it = types.find(name);
    return it == types.end() ? std::vector<DType>{} : it->second;
  }
};

std::vector<std::string> fragment_report_columns(const FragmentSchema& schema, const std::optional<fs::path>& spec_path) {
  std::vector<std::string> all = schema.names;
  {
    std::unordered_set<std::string> seen(all.begin(), all.end());
    for (const char* n : {"fragment_ion_type", "number", "charge", "loss", "fragment_ion", "correlation_mean",
                          "fragment_peak_area", "fragment_mz"})
      if (seen.insert(n).second) all.push_back(n);
  }
  std::unordered_set<std::string> known;
  for (const auto& [name, spec] : load_column_specs(spec_path)) known.insert(name);
  known.insert("precursor_index");
  std::vector<std::string> columns;
  for (const auto& n : all)
    if (known.count(n) && n != "fragment_ion" && n != "fragment_ion_type") columns.push_back(n);
  return columns;
}

// The ion of a row: fragment type and number (all its charges and losses).
std::uint32_t ion_of(std::int64_t id) {
  const auto u = static_cast<std::uint32_t>(id);
  return static_cast<std::uint32_t>(((u >> 14) & 7u) * 64u + ((u >> 8) & 63u));
}

// Step 3: the mean correlation of every (precursor, ion) over all rows of
// all runs, summed run by run in run order. Precursors get dense slots
// (consecutive rows mostly share one); each slot holds its few ions with
// their sums.
class IonCorrelations {
 public:
  // Adds one renamed table's rows; gives the slot of every row (-1 without
  // a precursor).
  std::vector<std::int32_t> add(const Table& t) {
    const Column& f = t.column("fragment_id");
    const Column& c = t.column("correlation");
    std::vector<std::int32_t> slots = row_slots(t, true);
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (slots[i] < 0) continue;
      IonSum& e = find_ion(sums_[static_cast<std::size_t>(slots[i])], ion_of(int64_at(f, i)));
      const double v = double_at(c, i);
      if (!std::isnan(v)) {
        e.sum += v;
        ++e.n;
      }
    }
    return slots;
  }

  // The slots of the rows of a table whose rows were added before (-1
  // without a precursor or for a precursor never added).
  std::vector<std::int32_t> slots_of(const Table& t) const { return const_cast<IonCorrelations*>(this)->row_slots(t, false); }

  double mean(std::int32_t slot, std::int64_t fragment_id) const {
    if (slot < 0) return kMissing;
    const std::uint32_t ion = ion_of(fragment_id);
    for (const auto& e : sums_[static_cast<std::size_t>(slot)])
      if (e.ion == ion) return e.n ? e.sum / static_cast<double>(e.n) : kMissing;
    return kMissing;
  }

 private:
  struct IonSum {
    std::uint32_t ion;
    double sum;
    std::size_t n;
  };
  std::unordered_map<std::int64_t, std::uint32_t> slot_of_;
  std::vector<std::vector<IonSum>> sums_;

  static IonSum& find_ion(std::vector<IonSum>& ions, std::uint32_t ion) {
    for (auto& e : ions)
      if (e.ion == ion) return e;
    ions.push_back({ion, 0.0, 0});
    return ions.back();
  }

  // Slots per row; with `create` new precursors get a new slot (never
  // when called through slots_of).
  std::vector<std::int32_t> row_slots(const Table& t, bool create) {
    const Column& p = t.column("precursor_index");
    std::vector<std::int32_t> slots(t.num_rows(), -1);
    std::int64_t last_precursor = 0;
    std::int32_t last_slot = -1;
    bool have_last = false;
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!p.is_valid(i)) continue;
      const std::int64_t precursor = int64_at(p, i);
      if (!have_last || precursor != last_precursor) {
        last_precursor = precursor;
        have_last = true;
        auto it = slot_of_.find(precursor);
        if (it != slot_of_.end()) {
          last_slot = static_cast<std::int32_t>(it->second);
        } else if (create) {
          last_slot = static_cast<std::int32_t>(sums_.size());
          slot_of_.emplace(precursor, static_cast<std::uint32_t>(sums_.size()));
          sums_.emplace_back();
        } else {
          last_slot = -1;
        }
      }
      slots[i] = last_slot;
    }
    return slots;
  }
};

// A row kept for the report with its sort keys.
struct Keyed {
  std::int64_t precursor;
  double mean;
  RowRef ref;
};

// Step 5: the rows of one file by precursor, then descending mean
// correlation (missing last), then row order; the first MAX_N_FRAGMENTS
// rows of each precursor stay.
std::vector<Keyed> best_rows_of_file(const std::vector<RowRef>& refs, const std::vector<const Column*>& precursor_col,
                                     const std::function<double(const RowRef&)>& mean_at) {
  std::vector<Keyed> rows(refs.size());
  bool by_precursor = true;  // the rows come in ascending precursor order
  for (std::size_t k = 0; k < refs.size(); ++k) {
    const auto& r = refs[k];
    rows[k] = {int64_at(*precursor_col[r.table], r.row), mean_at(r), r};
    if (k > 0 && rows[k].precursor < rows[k - 1].precursor) by_precursor = false;
  }
  auto better = [](const Keyed& a, const Keyed& b) {
    const bool an = std::isnan(a.mean), bn = std::isnan(b.mean);
    if (an || bn) return !an && bn;
    return a.mean > b.mean;
  };
  if (!by_precursor) {
    std::stable_sort(rows.begin(), rows.end(), [&](const Keyed& a, const Keyed& b) {
      if (a.precursor != b.precursor) return a.precursor < b.precursor;
      return better(a, b);
    });
  }
  // Rows in precursor order (as a search writes them, or sorted above):
  // each precursor's rows are ordered on their own, which gives the order
  // of the stable sort over all rows. The kept rows move forward in place.
  std::size_t n_kept = 0;
  for (std::size_t begin = 0; begin < rows.size();) {
    std::size_t end = begin + 1;
    while (end < rows.size() && rows[end].precursor == rows[begin].precursor) ++end;
    if (by_precursor) {
      // Insertion sort: stable, and without a buffer for the few rows of a
      // precursor; std::stable_sort for many.
      if (end - begin <= 64) {
        for (std::size_t i = begin + 1; i < end; ++i) {
          const Keyed row = rows[i];
          std::size_t j = i;
          for (; j > begin && better(row, rows[j - 1]); --j) rows[j] = rows[j - 1];
          rows[j] = row;
        }
      } else {
        std::stable_sort(rows.begin() + static_cast<std::ptrdiff_t>(begin),
                         rows.begin() + static_cast<std::ptrdiff_t>(end), better);
      }
    }
    for (std::size_t k = begin; k < std::min(end, begin + MAX_N_FRAGMENTS); ++k) rows[n_kept++] = rows[k];
    begin = end;
  }
  rows.resize(n_kept);
  return rows;
}

// The kept rows of the report, in report order, with the file each belongs
// to (a code into the file names, -1 for none).
struct KeptRows {
  std::vector<RowRef> refs;
  std::vector<double> means;
  std::vector<std::int32_t> file;
};

// A dictionary column of the texts of the distinct fragment ids at the
// rows (ids hold 18 bits; each is decoded once). An id of an unknown type
// or loss fails the report.
Column fragment_text_column(const std::string& name, const std::vector<const Column*>& id_col,
                            const std::vector<RowRef>& refs) {
  constexpr std::uint32_t kIdMask = (1u << 18) - 1;
  std::vector<std::int32_t> slot(kIdMask + 1, -1);
  std::vector<std::string> texts;
  foundation::DictText out;
  out.codes.resize(refs.size());
  for (std::size_t k = 0; k < refs.size(); ++k) {
    const auto id = static_cast<std::uint32_t>(int64_at(*id_col[refs[k].table], refs[k].row)) & kIdMask;
    if (slot[id] < 0) {
      slot[id] = static_cast<std::int32_t>(texts.size());
      if (name == "fragment_id") texts.push_back(foundation::decode_fragment_id(id));
      else if (name == "number") texts.push_back(std::to_string((id >> 8) & 63u));
      else if (name == "charge") texts.push_back(std::to_string((id >> 4) & 15u));
      else texts.push_back(std::string(foundation::encoded_loss_type_to_string(id & 15u)));
    }
    out.codes[k] = static_cast<std::uint32_t>(slot[id]);
  }
  out.dictionary = std::make_shared<const std::vector<std::string>>(std::move(texts));
  return Column(ColumnData(std::move(out)));
}

// Step 6: the report's columns at the kept rows. `types` gives each source
// column's types over all runs.
Table fragment_report_rows(const std::vector<const Table*>& tables, const KeptRows& kept,
                           const std::vector<std::string>& file_names, const std::vector<std::string>& columns,
                           const FragmentSchema& schema) {
  const std::size_t m = kept.refs.size();
  std::vector<const Column*> id_col;
  for (const Table* t : tables) id_col.push_back(&t->column("fragment_id"));
  Table out;
  for (const auto& name : columns) {
    if (name == "fragment_id" || name == "number" || name == "charge" || name == "loss") {
      out.add_column(name, fragment_text_column(name, id_col, kept.refs));
    } else if (name == "filename") {
      foundation::DictText files;
      files.dictionary = std::make_shared<const std::vector<std::string>>(
          file_names.empty() ? std::vector<std::string>{std::string()} : file_names);
      files.codes.resize(m);
      std::vector<std::uint8_t> valid(m, 1);
      for (std::size_t k = 0; k < m; ++k) {
        if (kept.file[k] >= 0) files.codes[k] = static_cast<std::uint32_t>(kept.file[k]);
        else valid[k] = 0;
      }
      if (std::all_of(valid.begin(), valid.end(), [](std::uint8_t v) { return v != 0; })) valid.clear();
      out.add_column(name, Column(ColumnData(std::move(files)), std::move(valid)));
    } else if (name == "correlation_mean") {
      out.add_column(name, float_column(kept.means));
    } else {
      const std::string source = name == "fragment_peak_area" ? "intensity"
                                 : name == "fragment_mz"      ? "mz_observed"
                                                              : name;
      Column col = gather_rows(tables, source, schema.types_of(source), kept.refs);
      if (name == "is_decoy") {
        const auto dv = column_as_double(col);
        std::vector<std::uint8_t> flags(dv.size());
        for (std::size_t i = 0; i < dv.size(); ++i) flags[i] = dv[i] != 0.0 && !std::isnan(dv[i]) ? 1 : 0;
        col = Column(ColumnData(std::move(flags)), col.validity());
      }
      out.add_column(name, std::move(col));
    }
  }
  return out;
}

}  // namespace

Table convert_to_standard_report(const std::vector<Table>& fragment_tables, const std::optional<fs::path>& spec_path) {
  std::vector<Table> tables;
  for (const auto& t : fragment_tables)
    if (t.num_columns() > 0) tables.push_back(renamed_fragment_table(t));
  if (tables.empty()) return Table();
  std::vector<const Table*> table_ptrs;
  FragmentSchema schema;
  for (const auto& t : tables) {
    table_ptrs.push_back(&t);
    schema.add(t);
  }
  const std::vector<std::string> columns = fragment_report_columns(schema, spec_path);

  IonCorrelations ions;
  std::vector<std::vector<std::int32_t>> row_slot(tables.size());
  for (std::size_t t = 0; t < tables.size(); ++t) row_slot[t] = ions.add(tables[t]);
  std::vector<const Column*> precursor_col, id_col;
  for (const auto& t : tables) {
    precursor_col.push_back(&t.column("precursor_index"));
    id_col.push_back(&t.column("fragment_id"));
  }
  auto mean_at = [&](const RowRef& r) { return ions.mean(row_slot[r.table][r.row], int64_at(*id_col[r.table], r.row)); };

  // Step 4: files in ascending text order (rows without a file name last);
  // the rows of each file in table order.
  std::map<std::string, std::vector<RowRef>> by_file;
  std::vector<RowRef> no_file;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    const Column& col = tables[t].column("filename");
    std::vector<RowRef>* bucket = nullptr;
    const std::string* last = nullptr;
    for (std::size_t i = 0; i < col.size(); ++i) {
      if (row_slot[t][i] < 0) continue;  // no precursor: no mean to join, no row
      if (!col.is_valid(i)) {
        no_file.push_back({static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(i)});
        continue;
      }
      const std::string& file = col.text_at(i);
      if (!last || *last != file) {
        last = &file;
        bucket = &by_file[file];
      }
      bucket->push_back({static_cast<std::uint32_t>(t), static_cast<std::uint32_t>(i)});
    }
  }
  std::vector<std::string> file_names;
  std::vector<std::vector<RowRef>*> file_rows;
  for (auto& [name, refs] : by_file) {
    file_names.push_back(name);
    file_rows.push_back(&refs);
  }
  file_rows.push_back(&no_file);

  std::vector<std::vector<Keyed>> kept_of_file(file_rows.size());
  tbb::parallel_for(std::size_t{0}, file_rows.size(), [&](std::size_t fi) {
    kept_of_file[fi] = best_rows_of_file(*file_rows[fi], precursor_col, mean_at);
    std::vector<RowRef>().swap(*file_rows[fi]);
  });
  KeptRows kept;
  for (std::size_t fi = 0; fi < kept_of_file.size(); ++fi) {
    const auto code = fi < file_names.size() ? static_cast<std::int32_t>(fi) : -1;
    for (const auto& k : kept_of_file[fi]) {
      kept.refs.push_back(k.ref);
      kept.means.push_back(k.mean);
      kept.file.push_back(code);
    }
    std::vector<Keyed>().swap(kept_of_file[fi]);
  }
  return fragment_report_rows(table_ptrs, kept, file_names, columns, schema);
}

// ---- Run by run ---------------------------------------------------------------------

struct FragmentReportStream::State {
  RunTableSource fragments;
  std::vector<std::string> run_names;
  std::optional<fs::path> spec_path;
  IonCorrelations ions;
  FragmentSchema schema;
  std::vector<std::uint8_t> has_columns;  // per run: its table has any column
  std::size_t added = 0;
};

FragmentReportStream::FragmentReportStream(RunTableSource fragments, std::vector<std::string> run_names,
                                           const std::optional<fs::path>& spec_path)
    : state_(std::make_unique<State>()) {
  if (run_names.size() != fragments.count)
    throw ValueError(fmt::format("Got {} run names for {} fragment tables", run_names.size(), fragments.count));
  state_->fragments = std::move(fragments);
  state_->run_names = std::move(run_names);
  state_->spec_path = spec_path;
}

FragmentReportStream::~FragmentReportStream() = default;
FragmentReportStream::FragmentReportStream(FragmentReportStream&&) noexcept = default;
FragmentReportStream& FragmentReportStream::operator=(FragmentReportStream&&) noexcept = default;

void FragmentReportStream::add_run(const Table& fragments) {
  State& s = *state_;
  if (s.added >= s.run_names.size()) throw ValueError("Every run's fragments were added already");
  ++s.added;
  s.has_columns.push_back(fragments.num_columns() > 0 ? 1 : 0);
  if (fragments.num_columns() == 0) return;
  const Table t = renamed_fragment_table(fragments);
  s.schema.add(t);
  s.ions.add(t);
}

void FragmentReportStream::add_all_runs() {
  for (std::size_t r = state_->added; r < state_->fragments.count; ++r) add_run(state_->fragments.load(r));
}

void FragmentReportStream::parts(const std::function<void(const Table&)>& emit) const {
  const State& s = *state_;
  if (s.added != s.run_names.size()) throw ValueError("The fragment report needs every run's fragments first");
  if (std::none_of(s.has_columns.begin(), s.has_columns.end(), [](std::uint8_t h) { return h != 0; })) {
    emit(Table());
    return;
  }
  const std::vector<std::string> columns = fragment_report_columns(s.schema, s.spec_path);
  // Runs in ascending name order: the files of the report.
  std::vector<std::size_t> order;
  for (std::size_t r = 0; r < s.run_names.size(); ++r)
    if (s.has_columns[r]) order.push_back(r);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return s.run_names[a] < s.run_names[b]; });
  // One run's part: its rows with a precursor, the best of each precursor.
  auto part_of = [&](std::size_t r) {
    const Table t = renamed_fragment_table(s.fragments.load(r));
    const std::vector<std::int32_t> slots = s.ions.slots_of(t);
    const Column& files = t.column("filename");
    const Column* precursor = &t.column("precursor_index");
    const Column& ids = t.column("fragment_id");
    std::vector<RowRef> refs;
    refs.reserve(t.num_rows());
    for (std::size_t i = 0; i < t.num_rows(); ++i) {
      if (slots[i] < 0) continue;
      if (!files.is_valid(i) || files.text_at(i) != s.run_names[r])
        throw ValueError(fmt::format("Fragment rows of run {} name another file", s.run_names[r]));
      refs.push_back({0, static_cast<std::uint32_t>(i)});
    }
    const auto best = best_rows_of_file(refs, {precursor}, [&](const RowRef& ref) {
      return s.ions.mean(slots[ref.row], int64_at(ids, ref.row));
    });
    KeptRows kept;
    kept.refs.reserve(best.size());
    for (const auto& k : best) {
      kept.refs.push_back(k.ref);
      kept.means.push_back(k.mean);
      kept.file.push_back(0);
    }
    return fragment_report_rows({&t}, kept, {s.run_names[r]}, columns, s.schema);
  };
  // The next runs' parts are read and made while the caller takes the
  // current one, so that reading overlaps writing: kAhead parts are in the
  // making at once (each in a task group of its own, so that waiting for
  // one part lets this thread help with any), and kAhead + 1 parts at most
  // are held.
  constexpr std::size_t kAhead = 3;
  bool emitted = false;
  std::array<tbb::task_group, kAhead> readers;
  std::array<Table, kAhead> next;
  std::array<std::exception_ptr, kAhead> failure;
  auto prepare = [&](std::size_t k) {
    const std::size_t slot = k % kAhead;
    readers[slot].run([&, k, slot] {
      try {
        next[slot] = part_of(order[k]);
      } catch (...) {
        failure[slot] = std::current_exception();
      }
    });
  };
  auto wait_all = [&] {
    for (auto& r : readers) r.wait();
  };
  for (std::size_t k = 0; k < std::min(kAhead, order.size()); ++k) prepare(k);
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t slot = k % kAhead;
    readers[slot].wait();
    if (failure[slot]) {
      wait_all();
      std::rethrow_exception(failure[slot]);
    }
    Table part = std::move(next[slot]);
    next[slot] = Table();
    if (k + kAhead < order.size()) prepare(k + kAhead);
    try {
      if (part.num_rows() > 0 || !emitted) {
        emit(part);
        emitted = true;
      }
    } catch (...) {
      wait_all();
      throw;
    }
  }
  if (!emitted) emit(fragment_report_rows({}, KeptRows{}, {}, columns, s.schema));
}

}  // namespace karvost::aggregation
