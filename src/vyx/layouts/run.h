#pragma once
// Runs and experiments.
//
// A `Run` is one acquisition seen as an ordered list of spectra maps with
// its name, condition, replicate and attributes. Maps are produced on demand
// by the run kind's `fetch_item` and kept once produced (a slot is empty or
// loaded), so a run over a large file holds only the maps that were asked
// for. The slots take no lock: one run object is used by one thread at a
// time (readers on other threads or processes open their own runs).
//
// An `Experiment` is an ordered collection of runs that all carry a
// condition and a replicate.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/errors.h"
#include "foundation/table.h"
#include "vyx/layouts/spectra_map.h"
#include "vyx/layouts/utils.h"

namespace karvost::vyx {

// Run attributes (instrument model, MS1/MS2 resolution, ...): a JSON object.
using RunAttrs = nlohmann::ordered_json;

// The window table: one row per spectra map in map order, the row label
// being the map's position in the run. The columns live in a columnar
// `foundation::Table` (float columns use NaN for missing values); the row
// labels and their name ride beside it. Column sets differ by run kind (see
// each kind); the generic operations read `level`, `precursor_mz`,
// `precursor_lower_mz` and `precursor_upper_mz`.
class WindowTable {
 public:
  WindowTable() = default;
  // Labels default to 0, 1, 2, ...
  explicit WindowTable(foundation::Table table, std::vector<std::int64_t> labels = {},
                       std::string label_name = {});

  std::size_t n_rows() const noexcept { return labels_.size(); }
  std::size_t n_columns() const noexcept { return table_.num_columns(); }
  const std::vector<std::string>& column_names() const noexcept { return table_.column_names(); }
  // Row labels (default 0, 1, 2, ...) and their name (e.g. "window_index").
  const std::vector<std::int64_t>& labels() const noexcept { return labels_; }
  const std::string& label_name() const noexcept { return label_name_; }
  // ValueError when the count differs from the rows of a table with columns.
  void set_labels(std::vector<std::int64_t> labels, std::string name = {});

  // Adds a column (or replaces the one of that name); all columns have the
  // same length (ValueError otherwise). The first column added sets the row
  // count and default labels. Booleans are stored as 0/1 bytes.
  template <typename T>
  WindowTable& add_column(std::string name, std::vector<T> values) {
    const std::size_t rows = values.size();
    table_.add_column(std::move(name), std::move(values));
    after_add(rows);
    return *this;
  }
  bool has_column(const std::string& name) const { return table_.has_column(name); }
  // KeyError "Column not found: {name}" when missing.
  const foundation::Column& column(const std::string& name) const { return table_.column(name); }
  // The values of a column of element type T; TypeError for another type.
  template <typename T>
  const std::vector<T>& column_as(const std::string& name) const {
    const auto* v = std::get_if<std::vector<T>>(&table_.column(name).data());
    if (!v) throw TypeError("Column " + name + " has another type");
    return *v;
  }
  // Any numeric column read as doubles (NaN stays NaN; missing values NaN).
  std::vector<double> numeric(const std::string& name) const;

  // The columns as a table (for joins, sorting, DuckDB and parquet).
  const foundation::Table& table() const noexcept { return table_; }

  // Same columns in the same order, types and values; NaN and missing
  // values in the same places count as equal; labels equal.
  bool operator==(const WindowTable& other) const;

 private:
  void after_add(std::size_t rows);

  foundation::Table table_;
  std::vector<std::int64_t> labels_;
  std::string label_name_;
};

class Run {
 public:
  // `n_spectra_maps` empty slots; kinds fill them through `fetch_item`.
  Run(std::string name, std::size_t n_spectra_maps, std::optional<std::string> condition = std::nullopt,
      std::optional<std::int64_t> replicate = std::nullopt, RunAttrs attrs = RunAttrs::object());
  // Slots given directly (a null pointer is an empty slot).
  Run(std::string name, std::vector<SpectraMapPtr> spectra_maps,
      std::optional<std::string> condition = std::nullopt,
      std::optional<std::int64_t> replicate = std::nullopt, RunAttrs attrs = RunAttrs::object());
  virtual ~Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  virtual std::string class_name() const { return "Run"; }

  const std::string& name() const noexcept { return name_; }
  const std::optional<std::string>& condition() const noexcept { return condition_; }
  const std::optional<std::int64_t>& replicate() const noexcept { return replicate_; }
  const RunAttrs& attrs() const noexcept { return attrs_; }

  // Number of map slots, loaded or not.
  std::size_t length() const noexcept { return slots_.size(); }
  // Loads (and keeps) an empty slot; negative indices count from the end.
  // IndexError when out of range.
  SpectraMapPtr operator[](std::int64_t index);
  std::vector<SpectraMapPtr> operator[](const Slice& s);
  bool is_loaded(std::size_t index) const { return slots_.at(index) != nullptr; }

  // Iteration loads every slot in order.
  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = SpectraMapPtr;
    using difference_type = std::ptrdiff_t;
    Iterator(Run* run, std::size_t pos) : run_(run), pos_(pos) {}
    SpectraMapPtr operator*() const { return (*run_)[static_cast<std::int64_t>(pos_)]; }
    Iterator& operator++() { ++pos_; return *this; }
    bool operator==(const Iterator& o) const { return pos_ == o.pos_; }
    bool operator!=(const Iterator& o) const { return pos_ != o.pos_; }
   private:
    Run* run_;
    std::size_t pos_;
  };
  Iterator begin() { return Iterator(this, 0); }
  Iterator end() { return Iterator(this, slots_.size()); }

  // The slot's map when loaded, else `fetch_item` without keeping it.
  SpectraMapPtr fetch_no_cache(std::int64_t item) const;
  // Empties one slot, the slots [start, stop), or every slot.
  void flush(std::int64_t item);
  void flush(std::int64_t start, std::int64_t stop);
  void flush();

  // Produces map `item` (0 <= item < length()) from the kind's source.
  virtual SpectraMapPtr fetch_item(std::size_t item) const = 0;
  // Sum of every map's size; empty slots are loaded for the count and stay
  // empty (after the warning "Some spectra maps are not loaded. Loading them
  // to estimate the size.").
  std::size_t size() const;
  virtual WindowTable window_table() const = 0;
  // All retention times of the run; the base has none (NotImplementedError).
  virtual SharedArray<float> rts() const;

  // Labels of the window-table rows with the given level and/or whose
  // isolation window holds precursor_mz (bounds inclusive).
  // ValueError "either level or precursor_mz must be specified".
  std::vector<std::int64_t> find_spectra_map_indices(std::optional<std::int64_t> level,
                                                     std::optional<double> precursor_mz) const;
  // One label; ValueError "no spectra map found" or
  // "multiple spectra maps found by level {level}"; among several windows
  // the one whose centre is nearest precursor_mz (first on a tie).
  std::int64_t find_spectra_map_index(std::optional<std::int64_t> level,
                                      std::optional<double> precursor_mz) const;

  // Equal conditions, replicates, lengths, window tables and maps (names
  // take no part).
  virtual bool equal(const Run& other, const Tolerances& tol = {}) const;
  bool operator==(const Run& other) const { return equal(other); }
  virtual ReprAttrs repr_attrs() const;
  std::string to_string() const { return format_repr(class_name(), repr_attrs()); }

 protected:
  std::size_t normalize_index(std::int64_t index) const;

  std::string name_;
  std::optional<std::string> condition_{};
  std::optional<std::int64_t> replicate_{};
  RunAttrs attrs_;
  std::vector<SpectraMapPtr> slots_;
};

using RunPtr = std::shared_ptr<Run>;

// A run over maps held in memory (tests, tools, parsers that build every
// map up front). Its maps survive `flush`; its window table has the columns
// name, level, nce, precursor_mz, precursor_lower_mz, precursor_upper_mz,
// lower_mz, upper_mz, first_rt (float64; NaN where a map lacks the value).
class MemoryRun : public Run {
 public:
  MemoryRun(std::string name, std::vector<SpectraMapPtr> spectra_maps,
            std::optional<std::string> condition = std::nullopt,
            std::optional<std::int64_t> replicate = std::nullopt,
            RunAttrs attrs = RunAttrs::object());
  std::string class_name() const override { return "MemoryRun"; }
  SpectraMapPtr fetch_item(std::size_t item) const override;
  WindowTable window_table() const override;
  // The sorted concatenation of every map's rts.
  SharedArray<float> rts() const override;
  // How often `fetch_item` ran (lets tests see what was loaded).
  std::size_t fetch_count() const noexcept { return fetch_count_; }

 private:
  std::vector<SpectraMapPtr> maps_;
  mutable std::size_t fetch_count_ = 0;
};

// The window table of a list of maps with the columns of `MemoryRun`.
WindowTable window_table_of(const std::vector<SpectraMapPtr>& spectra_maps);

// An ordered collection of runs of one kind. The sequence is shared, not
// copied: the experiment and whoever passed it see the same runs.
template <typename RunT = Run>
class Experiment {
 public:
  using RunPointer = std::shared_ptr<RunT>;
  using Runs = std::vector<RunPointer>;

  // Validates ("All elements in runs must be instances of Run" for a null
  // run, "All runs must have a condition", "All runs must have a replicate").
  Experiment(std::string name, std::shared_ptr<Runs> runs)
      : name_(std::move(name)), runs_(runs ? std::move(runs) : std::make_shared<Runs>()) {
    validate();
  }
  Experiment(std::string name, Runs runs = {})
      : Experiment(std::move(name), std::make_shared<Runs>(std::move(runs))) {}
  virtual ~Experiment() = default;

  virtual std::string class_name() const { return "Experiment"; }
  const std::string& name() const noexcept { return name_; }
  const std::shared_ptr<Runs>& runs() const noexcept { return runs_; }
  // Distinct conditions and replicates of the runs, sorted.
  const std::vector<std::string>& conditions() const noexcept { return conditions_; }
  const std::vector<std::int64_t>& replicates() const noexcept { return replicates_; }

  std::size_t length() const noexcept { return runs_->size(); }
  // Negative indices count from the end; IndexError when out of range.
  RunPointer operator[](std::int64_t index) const {
    auto n = static_cast<std::int64_t>(runs_->size());
    if (index < 0) index += n;
    if (index < 0 || index >= n) throw IndexError("Run index out of range");
    return (*runs_)[static_cast<std::size_t>(index)];
  }
  std::vector<RunPointer> operator[](const Slice& s) const {
    std::vector<RunPointer> out;
    for (auto i : s.indices(runs_->size())) out.push_back((*runs_)[i]);
    return out;
  }
  auto begin() const { return runs_->begin(); }
  auto end() const { return runs_->end(); }

  // Adds the run, then validates again; on a validation failure the run
  // stays in the sequence.
  virtual void append(RunPointer run) {
    runs_->push_back(std::move(run));
    validate();
  }
  void extend(const Runs& runs) {
    for (const auto& r : runs) append(r);
  }

  template <typename OtherRun>
  bool equal(const Experiment<OtherRun>& other, const Tolerances& tol = {}) const {
    if (conditions_ != other.conditions() || replicates_ != other.replicates()) return false;
    if (length() != other.length()) return false;
    for (std::size_t i = 0; i < length(); ++i)
      if (!(*runs_)[i]->equal(*(*other.runs())[i], tol)) return false;
    return true;
  }
  template <typename OtherRun>
  bool operator==(const Experiment<OtherRun>& other) const { return equal(other); }

  virtual ReprAttrs repr_attrs() const {
    return {{"name", repr_value(name_)},
            {"n_runs", repr_value(length())},
            {"conditions", repr_value(conditions_)},
            {"replicates", repr_value(replicates_)}};
  }
  std::string to_string() const { return format_repr(class_name(), repr_attrs()); }

 protected:
  void validate() {
    for (const auto& r : *runs_)
      if (!r) throw ValueError("All elements in runs must be instances of Run");
    for (const auto& r : *runs_)
      if (!r->condition()) throw ValueError("All runs must have a condition");
    for (const auto& r : *runs_)
      if (!r->replicate()) throw ValueError("All runs must have a replicate");
    std::vector<std::string> conditions;
    std::vector<std::int64_t> replicates;
    for (const auto& r : *runs_) {
      conditions.push_back(*r->condition());
      replicates.push_back(*r->replicate());
    }
    std::sort(conditions.begin(), conditions.end());
    conditions.erase(std::unique(conditions.begin(), conditions.end()), conditions.end());
    std::sort(replicates.begin(), replicates.end());
    replicates.erase(std::unique(replicates.begin(), replicates.end()), replicates.end());
    conditions_ = std::move(conditions);
    replicates_ = std::move(replicates);
  }

  std::string name_;
  std::shared_ptr<Runs> runs_;
  std::vector<std::string> conditions_;
  std::vector<std::int64_t> replicates_;
};

}  // namespace karvost::vyx
