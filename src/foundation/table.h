#pragma once
// A small columnar table: named, typed columns of equal length.
//
// The result tables of a search, the library tables and the report tables all
// pass through this one type. Columns are immutable once built and shared
// between tables (select, rename and adding a column copy no data); every
// operation returns a new table. Hot kernels read columns as plain spans:
//
//   auto mz = table.values<double>("mz");          // std::span<const double>
//   auto& frags = table.list<std::uint32_t>("ids"); // offsets + values
//
// Column element types (the C++ type stored per row):
//   Bool     std::uint8_t (0 or 1)      Int32   std::int32_t
//   Int64    std::int64_t               UInt32  std::uint32_t
//   Float32  float                      Float64 double
//   Text     std::string, stored plainly or dictionary-encoded (DictText:
//            per row a code into one shared list of texts; see below)
//   List*    ListData<T> of one of the above except Bool: per row a run of
//            values, stored as offsets (rows + 1 of them, first 0) and values.
//
// Dictionary-encoded text: a text column whose values repeat (run names,
// file names, fragment ids, sequences, protein groups) can hold each
// distinct text once and a 32-bit code per row. Its dtype() is Text; take,
// filter, slice, sort, grouping, group_by, joins (as a carried column) and
// concat work on the codes and keep the encoding; equals compares the texts,
// so a dictionary column equals the plain column of the same values. Read
// the text of a row with text_at() (either storage); values<std::string>()
// is only for plain columns. decoded() gives the plain column for code that
// needs std::string values.
//
// Missing values: a column may carry a validity vector (1 = present). An
// empty validity vector means every value is present. Left joins and
// parquet files with nulls produce missing values; a missing value's stored
// element is the type's zero (NaN for floats), so kernels that ignore the
// validity read a harmless value.
//
// Operations that pay for it run in parallel on oneTBB's current arena (the
// radix sort of the index permutation, hash join build and probe, take);
// run them inside a tbb::task_arena to bound the threads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace karvost::foundation {

enum class DType : std::uint8_t {
  Bool,
  Int32,
  Int64,
  UInt32,
  Float32,
  Float64,
  Text,
  ListInt32,
  ListInt64,
  ListUInt32,
  ListFloat32,
  ListFloat64,
  ListText,
};

// "bool", "int32", "int64", "uint32", "float32", "float64", "text",
// "list<int32>", ... (used in error messages and the text form).
std::string_view dtype_name(DType type);
bool is_list(DType type);
// Bool, Int32, Int64 and UInt32: the types that can be join keys.
bool is_integer(DType type);

// Per row a run of values: row i is values[offsets[i] .. offsets[i + 1]).
template <typename T>
struct ListData {
  std::vector<std::int64_t> offsets{0};
  std::vector<T> values;

  std::size_t size() const noexcept { return offsets.size() - 1; }
  std::span<const T> row(std::size_t i) const noexcept {
    return {values.data() + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])};
  }
  void push_back(std::span<const T> items) {
    values.insert(values.end(), items.begin(), items.end());
    offsets.push_back(static_cast<std::int64_t>(values.size()));
  }
  void push_back(std::initializer_list<T> items) {
    push_back(std::span<const T>(items.begin(), items.size()));
  }
  bool operator==(const ListData&) const = default;
};

// Text held once per distinct value: row i is (*dictionary)[codes[i]].
// Every code is below the dictionary's size (a missing row holds a valid
// code too, so reading it is harmless); the dictionary is shared by the
// columns taken from one another and never changes.
struct DictText {
  using value_type = std::string;
  std::vector<std::uint32_t> codes;
  std::shared_ptr<const std::vector<std::string>> dictionary =
      std::make_shared<const std::vector<std::string>>();

  std::size_t size() const noexcept { return codes.size(); }
  const std::string& operator[](std::size_t i) const noexcept { return (*dictionary)[codes[i]]; }
};

// The alternatives up to ListText are in the order of DType, so index() is
// the DType; the last one, DictText, is a second storage of Text.
using ColumnData = std::variant<std::vector<std::uint8_t>, std::vector<std::int32_t>,
                                std::vector<std::int64_t>, std::vector<std::uint32_t>,
                                std::vector<float>, std::vector<double>,
                                std::vector<std::string>, ListData<std::int32_t>,
                                ListData<std::int64_t>, ListData<std::uint32_t>,
                                ListData<float>, ListData<double>, ListData<std::string>, DictText>;
inline constexpr std::size_t kDictTextIndex = 13;

// The DType whose scalar element type is T (compile error for other types).
template <typename T>
constexpr DType scalar_dtype();
// The DType of a list column with elements of type T.
template <typename T>
constexpr DType list_dtype();

class Column {
 public:
  Column();  // an empty Int64 column
  // Throws ValueError when a non-empty validity vector has the wrong length
  // or list offsets are malformed.
  explicit Column(ColumnData data, std::vector<std::uint8_t> validity = {});

  DType dtype() const noexcept {
    return data_.index() == kDictTextIndex ? DType::Text : static_cast<DType>(data_.index());
  }
  std::size_t size() const noexcept;
  const ColumnData& data() const noexcept { return data_; }

  // A text column stored as codes into a dictionary.
  bool is_dictionary() const noexcept { return data_.index() == kDictTextIndex; }
  // The codes and dictionary; TypeError for any other column.
  const DictText& dict() const;
  // The text of one row of a text column of either storage (the stored
  // element, "" for a missing value of a plain column); TypeError for any
  // other column.
  const std::string& text_at(std::size_t row) const;
  // The column with every text held once: a plain text column becomes a
  // dictionary column (dictionary in order of first appearance); any other
  // column, a dictionary one included, is returned as it is.
  Column dictionary_encoded() const;
  // The column with a dictionary column's texts written out per row; any
  // other column is returned as it is.
  Column decoded() const;

  // Values of a scalar column; TypeError when T does not match the column.
  template <typename T>
  std::span<const T> values() const;
  // A list column; TypeError when T does not match the column.
  template <typename T>
  const ListData<T>& list() const;

  // Validity: empty when every value is present.
  const std::vector<std::uint8_t>& validity() const noexcept { return validity_; }
  bool has_nulls() const noexcept;
  std::size_t null_count() const noexcept;
  bool is_valid(std::size_t row) const noexcept {
    return validity_.empty() || validity_[row] != 0;
  }

  // Rows at the given positions, in that order; a position of -1 gives a
  // missing value. IndexError for a position out of range.
  Column take(std::span<const std::int64_t> rows) const;
  // Rows whose mask entry is non-zero; ValueError when the lengths differ.
  Column filter(std::span<const std::uint8_t> mask) const;
  Column slice(std::size_t start, std::size_t stop) const;
  // Columns of one type one after another; TypeError on mixed types. Text
  // parts of which any is a dictionary column give a dictionary column
  // (one dictionary for all parts, in order of first appearance; parts that
  // share one dictionary keep it).
  static Column concat(std::span<const Column* const> parts);
  // A column of `rows` missing values of the given type.
  static Column nulls(DType type, std::size_t rows);

  // Text form of one cell ("null" for a missing value, lists as "[1, 2]").
  std::string cell_text(std::size_t row) const;

  // Equal types, lengths, validity and values (NaN equals NaN); text
  // compares by value whatever the storage.
  bool equals(const Column& other) const;

 private:
  ColumnData data_;
  std::vector<std::uint8_t> validity_;
};

struct SortKey {
  std::string column;
  bool ascending = true;
};

enum class JoinKind { Inner, Left };

struct JoinOptions {
  JoinKind how = JoinKind::Inner;
  // Added to non-key columns present on both sides.
  std::string left_suffix = "_x";
  std::string right_suffix = "_y";
};

enum class Agg {
  Size,   // rows in the group (int64)
  Count,  // present values in the group (int64)
  Sum,    // int64 for integer columns, float64 for floats
  Mean,   // float64
  Min,    // the column's type
  Max,    // the column's type
  First,  // first present value (the column's type, any scalar type)
  Last,   // last present value
};

struct Aggregation {
  std::string column;  // ignored for Size
  Agg agg = Agg::Sum;
  std::string output;  // output column name; the input name when empty
};

// Groups of rows with equal keys, for kernels that aggregate themselves.
struct Grouping {
  std::vector<std::int64_t> group_of_row;  // per input row, its group number or -1
  std::vector<std::int64_t> rows;          // input rows ordered by group, stable
  std::vector<std::int64_t> offsets;       // group g is rows[offsets[g] .. offsets[g+1])
  std::size_t group_count() const noexcept { return offsets.empty() ? 0 : offsets.size() - 1; }
};

class Table {
 public:
  Table() = default;

  std::size_t num_rows() const noexcept { return num_rows_; }
  std::size_t num_columns() const noexcept { return names_.size(); }
  bool empty() const noexcept { return num_rows_ == 0; }
  const std::vector<std::string>& column_names() const noexcept { return names_; }
  bool has_column(std::string_view name) const noexcept;
  // KeyError "Column not found: {name}" for an unknown name.
  const Column& column(std::string_view name) const;
  const Column& column(std::size_t index) const { return *columns_.at(index); }
  std::shared_ptr<const Column> column_ptr(std::string_view name) const;
  DType dtype(std::string_view name) const { return column(name).dtype(); }

  template <typename T>
  std::span<const T> values(std::string_view name) const {
    return column(name).values<T>();
  }
  template <typename T>
  const ListData<T>& list(std::string_view name) const {
    return column(name).list<T>();
  }

  // Adds a column at the end, or replaces the column of that name in place.
  // ValueError when its length differs from the table's rows (a table
  // without columns takes the length of its first column).
  Table& add_column(std::string name, Column column);
  Table& add_column(std::string name, std::shared_ptr<const Column> column);
  Table& add_column(std::string name, ColumnData data) {
    return add_column(std::move(name), Column(std::move(data)));
  }
  template <typename T>
  Table& add_column(std::string name, std::vector<T> values) {
    return add_column(std::move(name), Column(ColumnData(std::move(values))));
  }
  template <typename T>
  Table& add_column(std::string name, ListData<T> values) {
    return add_column(std::move(name), Column(ColumnData(std::move(values))));
  }
  Table& add_column(std::string name, const std::vector<bool>& values);
  // KeyError for an unknown name.
  Table& drop_column(std::string_view name);
  Table& rename_column(std::string_view from, std::string to);

  // The named columns in the given order (KeyError for an unknown name).
  Table select(const std::vector<std::string>& names) const;
  Table filter(std::span<const std::uint8_t> mask) const;
  Table filter(const std::vector<bool>& mask) const;
  // Rows at the given positions in that order (-1 gives a row of nulls).
  Table take(std::span<const std::int64_t> rows) const;
  Table slice(std::size_t start, std::size_t stop) const;
  Table head(std::size_t n) const { return slice(0, n); }

  // Stable sort by several keys, each ascending or descending. Missing
  // values and NaN go last in either direction. Sorting by a list column is
  // a TypeError.
  std::vector<std::int64_t> sort_indices(const std::vector<SortKey>& keys) const;
  Table sort(const std::vector<SortKey>& keys) const;

  // Rows of the tables one after another. The tables must have the same
  // column names in the same order and the same types (ValueError /
  // TypeError); tables without columns are skipped.
  static Table concat(const std::vector<Table>& tables);

  // Same names in order, same types, same values (NaN equals NaN).
  bool equals(const Table& other) const;
  // A readable text of the first rows (for logs and test failures).
  std::string to_string(std::size_t max_rows = 20) const;

 private:
  std::vector<std::string> names_;
  std::vector<std::shared_ptr<const Column>> columns_;
  std::size_t num_rows_ = 0;

  std::ptrdiff_t find(std::string_view name) const noexcept;
};

// Hash join on integer key columns (Bool, Int32, Int64, UInt32; keys of the
// two sides may differ in integer width). The result has the key columns
// (from the left), the left's other columns, then the right's other columns.
// Rows come in left order, and for one left row its matches in right order;
// a left join keeps unmatched left rows with missing right values. A missing
// key never matches.
Table join(const Table& left, const Table& right, const std::vector<std::string>& on,
           const JoinOptions& options = {});
// Join with differently named keys on the two sides; the result keeps the
// left key names and drops the right key columns.
Table join(const Table& left, const Table& right, const std::vector<std::string>& left_on,
           const std::vector<std::string>& right_on, const JoinOptions& options = {});

// Groups rows with equal keys (scalar key columns of any type). A row with a
// missing or NaN key belongs to no group (its group number is -1). With
// sort_keys groups are numbered in ascending key order, otherwise in order
// of first appearance; within a group rows keep their table order.
Grouping group_rows(const Table& table, const std::vector<std::string>& keys,
                    bool sort_keys = true);
// One row per group: the key columns, then one column per aggregation.
// Aggregations skip missing values and NaN; a group without any present
// value gets a missing value (Sum, Count and Size give 0).
Table group_by(const Table& table, const std::vector<std::string>& keys,
               const std::vector<Aggregation>& aggregations, bool sort_keys = true);

// ---------------------------------------------------------------------------

namespace detail {
template <typename T, typename... Ts>
constexpr int index_of() {
  int i = 0;
  bool found = false;
  ((found = found || std::is_same_v<T, Ts>, i += found ? 0 : 1), ...);
  return found ? i : -1;
}
template <typename T, typename V>
struct variant_index;
template <typename T, typename... Ts>
struct variant_index<T, std::variant<Ts...>> {
  static constexpr int value = index_of<T, Ts...>();
};
[[noreturn]] void throw_column_type(DType have, DType want);
[[noreturn]] void throw_dictionary_values();
}  // namespace detail

template <typename T>
constexpr DType scalar_dtype() {
  constexpr int i = detail::variant_index<std::vector<T>, ColumnData>::value;
  static_assert(i >= 0, "not a column element type");
  return static_cast<DType>(i);
}

template <typename T>
constexpr DType list_dtype() {
  constexpr int i = detail::variant_index<ListData<T>, ColumnData>::value;
  static_assert(i >= 0, "not a list element type");
  return static_cast<DType>(i);
}

template <typename T>
std::span<const T> Column::values() const {
  const auto* v = std::get_if<std::vector<T>>(&data_);
  if (!v) {
    if constexpr (std::is_same_v<T, std::string>)
      if (is_dictionary()) detail::throw_dictionary_values();
    detail::throw_column_type(dtype(), scalar_dtype<T>());
  }
  return {v->data(), v->size()};
}

template <typename T>
const ListData<T>& Column::list() const {
  const auto* v = std::get_if<ListData<T>>(&data_);
  if (!v) detail::throw_column_type(dtype(), list_dtype<T>());
  return *v;
}

}  // namespace karvost::foundation
