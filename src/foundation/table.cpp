// Columns and the row-wise operations of the table: take, filter, slice,
// concat, equality and the text form.
#include "foundation/table.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "foundation/errors.h"
#include "foundation/table_internal.h"

namespace karvost::foundation {

// These texts are also written into snapshots as the column type, so changing one makes stored
// tables with that type unreadable.
std::string_view dtype_name(DType type) {
  switch (type) {
    case DType::Bool: return "bool";
    case DType::Int32: return "int32";
    case DType::Int64: return "int64";
    case DType::UInt32: return "uint32";
    case DType::Float32: return "float32";
    case DType::Float64: return "float64";
    case DType::Text: return "text";
    case DType::ListInt32: return "list<int32>";
    case DType::ListInt64: return "list<int64>";
    case DType::ListUInt32: return "list<uint32>";
    case DType::ListFloat32: return "list<float32>";
    case DType::ListFloat64: return "list<float64>";
    case DType::ListText: return "list<text>";
  }
  return "unknown";
}

// Depends on the order of DType: the list types must stand together at the end, with ListInt32
// first. A scalar type added after it would count as a list.
bool is_list(DType type) { return type >= DType::ListInt32; }

// Bool counts as an integer here.
bool is_integer(DType type) {
  return type == DType::Bool || type == DType::Int32 || type == DType::Int64 ||
         type == DType::UInt32;
}

namespace detail {
// Must not return: text_at ends with this call and has no return statement after it.
void throw_column_type(DType have, DType want) {
  throw TypeError(fmt::format("Column holds {} values, not {}", dtype_name(have), dtype_name(want)));
}
void throw_dictionary_values() {
  throw TypeError("Column holds dictionary-encoded text: read it with text_at() or decode it first");
}
}  // namespace detail

using namespace table_internal;

// ---------------------------------------------------------------------------
// Column

Column::Column() : data_(std::vector<std::int64_t>{}) {}

// Takes the data over and checks it, so the other methods can index by offset or code without
// testing again. An empty validity means that all rows are present; otherwise it has one entry per
// row, where 0 marks a missing one.
Column::Column(ColumnData data, std::vector<std::uint8_t> validity)
    : data_(std::move(data)), validity_(std::move(validity)) {
  std::visit(
      [](const auto& d) {
        using D = std::decay_t<decltype(d)>;
        // Row i spans offsets[i] to offsets[i + 1]: {0, 2, 2, 5} describes three rows of 2, 0 and
        // 3 values. A column of no rows still needs the single offset 0.
        if constexpr (is_list_data_v<D>) {
          if (d.offsets.empty() || d.offsets.front() != 0)
            throw ValueError("List column offsets must start with 0");
          for (std::size_t i = 1; i < d.offsets.size(); ++i)
            if (d.offsets[i] < d.offsets[i - 1])
              throw ValueError("List column offsets must not decrease");
          if (static_cast<std::size_t>(d.offsets.back()) != d.values.size())
            throw ValueError("List column offsets do not end at the number of values");
        } else if constexpr (std::is_same_v<D, DictText>) {
          if (!d.dictionary) throw ValueError("A dictionary column needs a dictionary");
          const std::size_t entries = d.dictionary->size();
          // This applies to missing rows too: their code must name an entry although the text does
          // not count.
          for (std::uint32_t code : d.codes)
            if (code >= entries)
              throw ValueError(fmt::format("Dictionary code {} for a dictionary of {} texts", code, entries));
        }
      },
      data_);
  // Follows the visit, so size() is asked of data whose offsets have already been checked.
  if (!validity_.empty() && validity_.size() != size())
    throw ValueError(fmt::format("Validity of {} entries for a column of {} rows",
                                 validity_.size(), size()));
}

std::size_t Column::size() const noexcept {
  return std::visit([](const auto& d) -> std::size_t { return d.size(); }, data_);
}

// Looks at the entries, not at whether a validity vector exists: a column with a validity of all
// ones has no nulls. Each call scans the vector.
bool Column::has_nulls() const noexcept { return null_count() > 0; }

std::size_t Column::null_count() const noexcept {
  if (validity_.empty()) return 0;
  return static_cast<std::size_t>(std::count(validity_.begin(), validity_.end(), 0));
}

namespace {

// Row -1 is allowed and asks for a missing row. For n = 3 the rows -1, 0 and 2 pass, while -2 and
// 3 throw; the first offender is named.
void check_rows(std::span<const std::int64_t> rows, std::size_t n) {
  const auto bad = std::find_if(rows.begin(), rows.end(), [n](std::int64_t r) {
    return r < -1 || r >= static_cast<std::int64_t>(n);
  });
  if (bad != rows.end())
    throw IndexError(fmt::format("Row {} out of range for {} rows", *bad, n));
}

template <typename T>
std::vector<T> take_scalar(const std::vector<T>& src, std::span<const std::int64_t> rows) {
  // Sized in advance so that each chunk writes to its own positions and the chunks need no lock.
  // Rows may repeat and come in any order.
  std::vector<T> out(rows.size());
  parallel_chunks(rows.size(), [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::int64_t r = rows[i];
      // The placeholder merely fills the slot; take_unchecked marks the row as missing in the
      // validity.
      out[i] = r < 0 ? missing_value<T>() : src[static_cast<std::size_t>(r)];
    }
  });
  return out;
}

template <typename T>
ListData<T> take_list(const ListData<T>& src, std::span<const std::int64_t> rows) {
  ListData<T> out;
  out.offsets.resize(rows.size() + 1);
  out.offsets[0] = 0;
  // The offsets are built serially because each depends on the one before; after that the place of
  // each row is known and the values can be copied in parallel. With source offsets {0, 2, 5} and
  // rows {1, -1, 0} the lengths are 3, 0 and 2, so the result is {0, 3, 3, 5}.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::int64_t r = rows[i];
    const std::int64_t len = r < 0 ? 0 : src.offsets[r + 1] - src.offsets[r];
    out.offsets[i + 1] = out.offsets[i] + len;
  }
  out.values.resize(static_cast<std::size_t>(out.offsets.back()));
  parallel_chunks(rows.size(), [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::int64_t r = rows[i];
      // A missing row has no values, and a negative r must not be used as an index into the source
      // offsets.
      if (r < 0) continue;
      std::copy(src.values.begin() + src.offsets[r], src.values.begin() + src.offsets[r + 1],
                out.values.begin() + out.offsets[i]);
    }
  });
  return out;
}

// Codes at the rows, the dictionary shared; a missing row (-1) takes code
// 0, for which a dictionary without texts gains the empty text.
DictText take_dict(const DictText& src, std::span<const std::int64_t> rows) {
  DictText out;
  out.dictionary = src.dictionary;
  out.codes.resize(rows.size());
  parallel_chunks(rows.size(), [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const std::int64_t r = rows[i];
      out.codes[i] = r < 0 ? 0 : src.codes[static_cast<std::size_t>(r)];
    }
  });
  // With an empty dictionary the rows can only be -1, and all of them took code 0. The Column
  // constructor would reject that code if the dictionary stayed empty.
  if (out.dictionary->empty() && !rows.empty())
    out.dictionary = std::make_shared<const std::vector<std::string>>(1, std::string());
  return out;
}

}  // namespace

// Does not check the rows: callers must pass values from -1 to size() - 1. take checks them first,
// while filter and slice build rows that are in range by construction.
Column table_internal::take_unchecked(const Column& column, std::span<const std::int64_t> rows) {
  ColumnData data = std::visit(
      [&](const auto& d) -> ColumnData {
        using D = std::decay_t<decltype(d)>;
        if constexpr (is_list_data_v<D>)
          return take_list(d, rows);
        else if constexpr (std::is_same_v<D, DictText>)
          return take_dict(d, rows);
        else
          return take_scalar(d, rows);
      },
      column.data());
  const bool any_missing =
      std::find(rows.begin(), rows.end(), std::int64_t{-1}) != rows.end();
  std::vector<std::uint8_t> validity;
  // The result gets a validity only if a row is missing or the source has one, so a column without
  // nulls stays without the extra vector.
  if (any_missing || !column.validity().empty()) {
    validity.resize(rows.size());
    const auto& src = column.validity();
    parallel_chunks(rows.size(), [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) {
        const std::int64_t r = rows[i];
        // Three cases: a -1 row is missing, a source without validity gives 1, and otherwise the
        // source entry is carried over.
        validity[i] = r < 0 ? 0 : (src.empty() ? 1 : src[static_cast<std::size_t>(r)]);
      }
    });
  }
  return Column(std::move(data), std::move(validity));
}

Column Column::take(std::span<const std::int64_t> rows) const {
  check_rows(rows, size());
  return take_unchecked(*this, rows);
}

std::vector<std::int64_t> table_internal::mask_to_rows(std::span<const std::uint8_t> mask) {
  std::vector<std::int64_t> rows;
  // Counting first means one allocation of the right size. Any non-zero byte selects its row: {1,
  // 0, 2} gives the rows 0 and 2.
  rows.reserve(static_cast<std::size_t>(std::count_if(mask.begin(), mask.end(), [](std::uint8_t m) { return m != 0; })));
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i]) rows.push_back(static_cast<std::int64_t>(i));
  return rows;
}

Column Column::filter(std::span<const std::uint8_t> mask) const {
  // Equal lengths are what keep the rows from the mask inside the column, which is why the
  // unchecked take can follow.
  if (mask.size() != size())
    throw ValueError(fmt::format("Mask of {} entries for {} rows", mask.size(), size()));
  const auto rows = mask_to_rows(mask);
  return take_unchecked(*this, rows);
}

Column Column::slice(std::size_t start, std::size_t stop) const {
  // The order matters: stop is cut to the size first and then start to stop, so the difference
  // below cannot wrap. For five rows, slice(7, 9) becomes 5 to 5 and slice(3, 1) becomes 1 to 1,
  // both empty.
  stop = std::min(stop, size());
  start = std::min(start, stop);
  std::vector<std::int64_t> rows(stop - start);
  // The rows are copied through an index list; the result is not a view of this column.
  std::iota(rows.begin(), rows.end(), static_cast<std::int64_t>(start));
  return take_unchecked(*this, rows);
}

namespace {

// Text parts (plain or dictionary) as one dictionary column. Texts are
// looked up through views into the parts, which outlive the call; a
// dictionary shared by several parts is mapped once.
DictText concat_as_dict(std::span<const Column* const> parts) {
  DictText out;
  std::size_t total = 0;
  for (const Column* p : parts) total += p->size();
  out.codes.reserve(total);
  // Needs at least one part: concat returns early for none, and dictionary_encoded passes exactly
  // one.
  const DictText* first = parts.front()->is_dictionary() ? &parts.front()->dict() : nullptr;
  const bool one_dictionary =
      first && std::all_of(parts.begin(), parts.end(), [&](const Column* p) {
        return p->is_dictionary() && p->dict().dictionary == first->dictionary;
      });
  // Dictionaries are compared by address, not by content. When all parts share one, their codes
  // already mean the same and are simply joined, with no text looked up.
  if (one_dictionary) {
    out.dictionary = first->dictionary;
    for (const Column* p : parts) out.codes.insert(out.codes.end(), p->dict().codes.begin(), p->dict().codes.end());
    return out;
  }
  std::vector<std::string> merged;
  // The keys must not view the strings in merged, as those move when that vector grows.
  std::unordered_map<std::string_view, std::uint32_t> code_of;
  auto code_for = [&](const std::string& text) {
    // The next free code is the current length of merged, so codes follow first appearance: "b",
    // "a", "b" gives the codes 0, 1, 0 and the dictionary {"b", "a"}.
    auto [it, inserted] = code_of.try_emplace(text, static_cast<std::uint32_t>(merged.size()));
    if (inserted) merged.push_back(text);
    return it->second;
  };
  std::unordered_map<const std::vector<std::string>*, std::vector<std::uint32_t>> remaps;
  for (const Column* p : parts) {
    if (p->is_dictionary()) {
      const DictText& d = p->dict();
      // Each distinct dictionary is translated once, on first sight, into a table from old code to
      // new. If merged holds {"y"}, the dictionary {"x", "y"} gives {1, 0}. Its unused texts are
      // merged as well.
      auto [it, inserted] = remaps.try_emplace(d.dictionary.get());
      if (inserted) {
        it->second.reserve(d.dictionary->size());
        for (const auto& text : *d.dictionary) it->second.push_back(code_for(text));
      }
      const auto& remap = it->second;
      for (std::uint32_t c : d.codes) out.codes.push_back(remap[c]);
    } else {
      for (const auto& text : std::get<std::vector<std::string>>(p->data())) out.codes.push_back(code_for(text));
    }
  }
  // Codes are 32 bits wide. The test can wait until after the loop, because the throw discards any
  // codes that wrapped.
  if (merged.size() > std::numeric_limits<std::uint32_t>::max())
    throw ValueError("A dictionary column cannot hold more than 2^32 distinct texts");
  out.dictionary = std::make_shared<const std::vector<std::string>>(std::move(merged));
  return out;
}

}  // namespace

Column Column::concat(std::span<const Column* const> parts) {
  // No parts give the default column, an int64 column without rows.
  if (parts.empty()) return Column();
  const DType type = parts.front()->dtype();
  bool any_nulls = false;
  bool any_dictionary = false;
  for (const Column* p : parts) {
    // The types must match exactly, with no widening from int32 to int64 for example. Plain and
    // dictionary-encoded text may be mixed, and concat_as_dict handles both.
    if (p->dtype() != type)
      throw TypeError(fmt::format("Cannot concatenate {} and {} columns", dtype_name(type),
                                  dtype_name(p->dtype())));
    // Asks whether a validity vector exists, not whether it marks a missing row, so the result may
    // carry a validity of all ones.
    any_nulls = any_nulls || !p->validity().empty();
    any_dictionary = any_dictionary || p->is_dictionary();
  }
  // One dictionary part is enough to make the whole result dictionary-encoded. Otherwise the first
  // part merely selects the type D, and std::get<D> fits all parts because their types were
  // compared above.
  ColumnData data = any_dictionary ? ColumnData(concat_as_dict(parts)) : std::visit(
      [&](const auto& first) -> ColumnData {
        using D = std::decay_t<decltype(first)>;
        D out;
        if constexpr (std::is_same_v<D, DictText>) {
          // Not reached: dictionary parts go through concat_as_dict.
        } else if constexpr (is_list_data_v<D>) {
          for (const Column* p : parts) {
            const auto& d = std::get<D>(p->data());
            // Offsets of a later part are shifted by the end of what is already there, and its
            // leading 0 is skipped. Joining {0, 2, 3} and {0, 1, 4} has base 3 and gives {0, 2, 3,
            // 4, 7}. This relies on a new ListData starting with the offset 0.
            const std::int64_t base = out.offsets.back();
            for (std::size_t i = 1; i < d.offsets.size(); ++i)
              out.offsets.push_back(base + d.offsets[i]);
            out.values.insert(out.values.end(), d.values.begin(), d.values.end());
          }
        } else {
          std::size_t total = 0;
          for (const Column* p : parts) total += p->size();
          out.reserve(total);
          for (const Column* p : parts) {
            const auto& d = std::get<D>(p->data());
            out.insert(out.end(), d.begin(), d.end());
          }
        }
        return out;
      },
      parts.front()->data());
  std::vector<std::uint8_t> validity;
  if (any_nulls) {
    for (const Column* p : parts) {
      // A part without validity must still add one entry per row, or the entries of later parts
      // would shift to the wrong rows.
      if (p->validity().empty())
        validity.insert(validity.end(), p->size(), 1);
      else
        validity.insert(validity.end(), p->validity().begin(), p->validity().end());
    }
  }
  return Column(std::move(data), std::move(validity));
}

// Builds real data behind the missing rows, since the constructor demands it: lists get rows + 1
// zero offsets, so each row is empty, and other types get their placeholder value.
Column Column::nulls(DType type, std::size_t rows) {
  ColumnData data = make_empty(type);
  std::visit(
      [&](auto& d) {
        using D = std::decay_t<decltype(d)>;
        if constexpr (is_list_data_v<D>)
          d.offsets.assign(rows + 1, 0);
        else if constexpr (std::is_same_v<D, DictText>)
          ;  // not reached: make_empty gives the plain types
        else
          d.assign(rows, missing_value<typename D::value_type>());
      },
      data);
  return Column(std::move(data), std::vector<std::uint8_t>(rows, 0));
}

namespace {
// Bool columns store their values as uint8 bytes, so that type prints as a truth value and not as
// a number.
template <typename T>
std::string value_text(const T& v) {
  if constexpr (std::is_same_v<T, std::uint8_t>)
    return v ? "true" : "false";
  else
    return fmt::format("{}", v);
}
}  // namespace

std::string Column::cell_text(std::size_t row) const {
  if (row >= size()) throw IndexError(fmt::format("Row {} out of range for {} rows", row, size()));
  // Tested before the data is read, as a missing row holds just a placeholder that would look like
  // a real value. An empty list prints as "[]", which keeps it apart from "null".
  if (!is_valid(row)) return "null";
  return std::visit(
      [&](const auto& d) -> std::string {
        using D = std::decay_t<decltype(d)>;
        if constexpr (is_list_data_v<D>) {
          std::string s = "[";
          const auto items = d.row(row);
          for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) s += ", ";
            s += value_text(items[i]);
          }
          return s + "]";
        } else {
          return value_text(d[row]);
        }
      },
      data_);
}

namespace {
// NaN counts as equal to NaN, unlike with ==, so a column that holds NaN still equals its own
// copy.
template <typename T>
bool same_value(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>)
    return a == b || (std::isnan(a) && std::isnan(b));
  else
    return a == b;
}
}  // namespace

// Compares what the rows mean, not how they are stored. A validity of all ones equals an absent
// one, and the values behind missing rows are ignored.
bool Column::equals(const Column& other) const {
  if (dtype() != other.dtype() || size() != other.size()) return false;
  const std::size_t n = size();
  for (std::size_t i = 0; i < n; ++i)
    if (is_valid(i) != other.is_valid(i)) return false;
  // If either side is encoded the rows are compared as texts, because the same text may have
  // different codes in two dictionaries.
  if (is_dictionary() || other.is_dictionary()) {
    for (std::size_t i = 0; i < n; ++i)
      if (is_valid(i) && text_at(i) != other.text_at(i)) return false;
    return true;
  }
  return std::visit(
      [&](const auto& a) -> bool {
        using D = std::decay_t<decltype(a)>;
        // The alternatives match at this point: the types are equal and neither side is a
        // dictionary.
        const auto& b = std::get<D>(other.data_);
        for (std::size_t i = 0; i < n; ++i) {
          if (!is_valid(i)) continue;
          if constexpr (std::is_same_v<D, DictText>) {
            // Not reached: dictionary columns compare by text above.
          } else if constexpr (is_list_data_v<D>) {
            const auto ra = a.row(i);
            const auto rb = b.row(i);
            // Compared first, so that the loop below stays inside both rows.
            if (ra.size() != rb.size()) return false;
            for (std::size_t k = 0; k < ra.size(); ++k)
              if (!same_value(ra[k], rb[k])) return false;
          } else {
            if (!same_value(a[i], b[i])) return false;
          }
        }
        return true;
      },
      data_);
}

// A plain text column throws as well; call is_dictionary() first or convert with
// dictionary_encoded().
const DictText& Column::dict() const {
  const auto* d = std::get_if<DictText>(&data_);
  if (!d) throw TypeError(fmt::format("Column holds {} values, not dictionary-encoded text", dtype_name(dtype())));
  return *d;
}

// Reads both forms of text. The validity is not consulted, so for a missing row it returns
// whatever text is stored there; callers must test is_valid themselves, as equals does.
const std::string& Column::text_at(std::size_t row) const {
  if (const auto* d = std::get_if<DictText>(&data_)) return (*d)[row];
  if (const auto* v = std::get_if<std::vector<std::string>>(&data_)) return (*v)[row];
  detail::throw_column_type(dtype(), DType::Text);
}

Column Column::dictionary_encoded() const {
  const auto* v = std::get_if<std::vector<std::string>>(&data_);
  // A column that is not text, or is already encoded, comes back as a copy.
  if (!v) return *this;
  const Column* self = this;
  // Encoding is a concatenation of one part. The texts stored behind missing rows also enter the
  // dictionary, and the validity is carried over unchanged.
  return Column(ColumnData(concat_as_dict(std::span<const Column* const>(&self, 1))), validity_);
}

// The inverse of dictionary_encoded: each row gets its own copy of its text. Columns in other
// forms come back as a copy.
Column Column::decoded() const {
  const auto* d = std::get_if<DictText>(&data_);
  if (!d) return *this;
  std::vector<std::string> text(d->size());
  parallel_chunks(text.size(), [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) text[i] = (*d)[i];
  });
  return Column(ColumnData(std::move(text)), validity_);
}

// ---------------------------------------------------------------------------
// Table

std::ptrdiff_t Table::find(std::string_view name) const noexcept {
  // A linear search from the front; callers test for a negative result before they use it as an
  // index.
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

bool Table::has_column(std::string_view name) const noexcept { return find(name) >= 0; }

// The pointer returned by column_ptr is gone after this line, but the table still holds its own.
// The reference therefore lasts until the column is replaced or dropped, unless someone else
// shares it.
const Column& Table::column(std::string_view name) const { return *column_ptr(name); }

// The caller shares ownership, so the column outlives its removal from the table.
std::shared_ptr<const Column> Table::column_ptr(std::string_view name) const {
  const auto i = find(name);
  if (i < 0) throw KeyError(fmt::format("Column not found: {}", name));
  return columns_[static_cast<std::size_t>(i)];
}

Table& Table::add_column(std::string name, Column column) {
  return add_column(std::move(name), std::make_shared<const Column>(std::move(column)));
}

Table& Table::add_column(std::string name, std::shared_ptr<const Column> column) {
  if (!column) throw ValueError("Cannot add an empty column pointer");
  const auto i = find(name);
  // The row count is free when the table is empty or its single column is being replaced. With
  // just "a" of 3 rows, a new "a" of 5 rows is accepted, while a "b" of 5 rows throws.
  const bool only = names_.empty() || (names_.size() == 1 && i == 0);
  if (!only && column->size() != num_rows_)
    throw ValueError(fmt::format("Column '{}' has {} rows, the table {}", name, column->size(),
                                 num_rows_));
  num_rows_ = column->size();
  // A known name replaces the column at its old position, and a new one goes to the end. names_
  // and columns_ must stay parallel, as the same index is used for both.
  if (i >= 0) {
    columns_[static_cast<std::size_t>(i)] = std::move(column);
  } else {
    names_.push_back(std::move(name));
    columns_.push_back(std::move(column));
  }
  return *this;
}

Table& Table::add_column(std::string name, const std::vector<bool>& values) {
  // vector<bool> packs its values into bits, so they are spread out to one byte each, the form in
  // which Bool columns are stored.
  std::vector<std::uint8_t> v(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) v[i] = values[i] ? 1 : 0;
  return add_column(std::move(name), std::move(v));
}

Table& Table::drop_column(std::string_view name) {
  const auto i = find(name);
  if (i < 0) throw KeyError(fmt::format("Column not found: {}", name));
  names_.erase(names_.begin() + i);
  columns_.erase(columns_.begin() + i);
  // Without columns the count must return to 0, or the emptied table would not equal a new one.
  if (names_.empty()) num_rows_ = 0;
  return *this;
}

Table& Table::rename_column(std::string_view from, std::string to) {
  const auto i = find(from);
  if (i < 0) throw KeyError(fmt::format("Column not found: {}", from));
  // Renaming a column to its own name is allowed and changes nothing; taking the name of another
  // column would break the uniqueness that find depends on.
  if (from != to && has_column(to))
    throw ValueError(fmt::format("Column already exists: {}", to));
  names_[static_cast<std::size_t>(i)] = std::move(to);
  return *this;
}

// The result has the columns in the order of names and shares them with this table, so no rows are
// copied. An unknown name throws the KeyError of column_ptr.
Table Table::select(const std::vector<std::string>& names) const {
  Table out;
  for (const auto& n : names) {
    // Without this test add_column would quietly replace the first entry and return fewer columns
    // than were asked for.
    if (out.has_column(n)) throw ValueError(fmt::format("Column selected twice: {}", n));
    out.add_column(n, column_ptr(n));
  }
  return out;
}

Table table_internal::take_rows_unchecked(const Table& table, std::span<const std::int64_t> rows) {
  Table out;
  const auto& names = table.column_names();
  // Each task fills its own slot. The columns are added afterwards in a plain loop, which keeps
  // their order and leaves the table to one thread.
  std::vector<Column> cols(names.size());
  // Columns are independent: gather them side by side.
  tbb::parallel_for(std::size_t{0}, names.size(),
                    [&](std::size_t c) { cols[c] = take_unchecked(table.column(c), rows); });
  for (std::size_t c = 0; c < names.size(); ++c) out.add_column(names[c], std::move(cols[c]));
  return out;
}

Table Table::take(std::span<const std::int64_t> rows) const {
  // All columns have num_rows_ rows, so one check here serves for all of them.
  check_rows(rows, num_rows_);
  return take_rows_unchecked(*this, rows);
}

Table Table::filter(std::span<const std::uint8_t> mask) const {
  if (mask.size() != num_rows_)
    throw ValueError(fmt::format("Mask of {} entries for {} rows", mask.size(), num_rows_));
  const auto rows = mask_to_rows(mask);
  return take_rows_unchecked(*this, rows);
}

Table Table::filter(const std::vector<bool>& mask) const {
  // Widened to bytes for the overload above, which also checks the length.
  std::vector<std::uint8_t> m(mask.size());
  for (std::size_t i = 0; i < mask.size(); ++i) m[i] = mask[i] ? 1 : 0;
  return filter(m);
}

Table Table::slice(std::size_t start, std::size_t stop) const {
  // Clamped as in Column::slice: stop first, then start, so bounds that are too large or reversed
  // give a table with the same columns and no rows.
  stop = std::min(stop, num_rows_);
  start = std::min(start, stop);
  std::vector<std::int64_t> rows(stop - start);
  std::iota(rows.begin(), rows.end(), static_cast<std::int64_t>(start));
  return take_rows_unchecked(*this, rows);
}

Table Table::concat(const std::vector<Table>& tables) {
  // Tables without columns are passed over throughout, so an empty Table can serve as the starting
  // value when pieces are collected. If all are like that, the result is an empty table.
  const Table* first = nullptr;
  for (const auto& t : tables)
    if (t.num_columns() > 0) {
      first = &t;
      break;
    }
  if (!first) return Table();
  for (const auto& t : tables) {
    if (t.num_columns() == 0) continue;
    // Names must agree in order as well, because the columns are joined by position below. Types
    // are left to Column::concat, which throws on a mismatch.
    if (t.names_ != first->names_)
      throw ValueError("Cannot concatenate tables with different columns");
  }
  Table out;
  for (std::size_t c = 0; c < first->num_columns(); ++c) {
    std::vector<const Column*> parts;
    // Holds at least the column of first, so Column::concat does not fall back to its default
    // int64 column.
    for (const auto& t : tables)
      if (t.num_columns() > 0) parts.push_back(t.columns_[c].get());
    out.add_column(first->names_[c], Column::concat(parts));
  }
  return out;
}

bool Table::equals(const Table& other) const {
  // The order of the columns counts: the same columns in another order are not equal. Matching
  // names also ensure that the index below is valid for both tables.
  if (names_ != other.names_ || num_rows_ != other.num_rows_) return false;
  for (std::size_t c = 0; c < columns_.size(); ++c)
    if (!columns_[c]->equals(*other.columns_[c])) return false;
  return true;
}

// Gives the size, a heading such as "a [int64] | b [text]" and then up to max_rows rows. With 10
// rows and max_rows = 3 the last line is "... 7 more rows".
std::string Table::to_string(std::size_t max_rows) const {
  std::string s = fmt::format("Table({} rows x {} columns)\n", num_rows_, names_.size());
  for (std::size_t c = 0; c < names_.size(); ++c)
    s += fmt::format("{}{} [{}]", c ? " | " : "", names_[c], dtype_name(columns_[c]->dtype()));
  s += "\n";
  const std::size_t shown = std::min(max_rows, num_rows_);
  for (std::size_t r = 0; r < shown; ++r) {
    for (std::size_t c = 0; c < names_.size(); ++c)
      s += fmt::format("{}{}", c ? " | " : "", columns_[c]->cell_text(r));
    s += "\n";
  }
  if (shown < num_rows_) s += fmt::format("... {} more rows\n", num_rows_ - shown);
  return s;
}

}  // namespace karvost::foundation
