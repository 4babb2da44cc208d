/*
 * Keeps a run's spectra maps in lazily filled slots and searches the run through its window table.
 * Access by index or slice fills an empty slot through the virtual `fetch_item` and keeps the
 * pointer, while size and equality go through `fetch_no_cache`, which leaves the slots as they
 * were. The window search filters the table's numeric columns and answers with row labels, so it
 * fills no slot. `MemoryRun` supplies `fetch_item` and `window_table` from a second vector of
 * maps.
 */
#include "vyx/layouts/run.h"

#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "foundation/logging.h"

namespace karvost::vyx {

// ---------------------------------------------------------------------------
// WindowTable

WindowTable::WindowTable(foundation::Table table, std::vector<std::int64_t> labels,
                         std::string label_name)
    : table_(std::move(table)), label_name_(std::move(label_name)) {
  // Default labels are filled in before the count check below, so a table with rows and no given
  // labels passes it.
  if (labels.empty() && table_.num_rows() > 0) {
    labels.resize(table_.num_rows());
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<std::int64_t>(i);
  }
  labels_ = std::move(labels);
  // A table without columns has no row count to compare with, so it takes any number of labels,
  // and these then set `n_rows()`.
  if (table_.num_columns() > 0 && labels_.size() != table_.num_rows())
    throw ValueError(fmt::format("Window table labels must have {} rows, got {}", table_.num_rows(),
                                 labels_.size()));
}

// Checks before assigning, so a wrong count throws with the old labels and name still in place.
// Leaving out the name clears the old one.
void WindowTable::set_labels(std::vector<std::int64_t> labels, std::string name) {
  if (table_.num_columns() > 0 && labels.size() != table_.num_rows())
    throw ValueError(fmt::format("Window table labels must have {} rows, got {}", table_.num_rows(),
                                 labels.size()));
  labels_ = std::move(labels);
  label_name_ = std::move(name);
}

// Runs once the column is in the table. Labels whose count already fits are kept, so custom labels
// survive a further column; any other count brings back the default numbering, as when a first
// column of 3 values gives {0, 1, 2}.
void WindowTable::after_add(std::size_t rows) {
  if (labels_.size() == rows) return;
  labels_.resize(rows);
  for (std::size_t i = 0; i < rows; ++i) labels_[i] = static_cast<std::int64_t>(i);
}

namespace {
// Tells `numeric` at compile time which column storage it may cast: vectors of arithmetic elements
// pass, anything else falls to this false case.
template <typename V>
struct is_numeric_vector : std::false_type {};
template <typename T>
struct is_numeric_vector<std::vector<T>> : std::is_arithmetic<T> {};
}  // namespace

std::vector<double> WindowTable::numeric(const std::string& name) const {
  const auto& col = table_.column(name);
  auto out = std::visit(
      [&](const auto& v) -> std::vector<double> {
        using V = std::decay_t<decltype(v)>;
        // The branch must be `if constexpr`: the cast to double would not compile for a column of
        // strings.
        if constexpr (is_numeric_vector<V>::value) {
          std::vector<double> values(v.size());
          for (std::size_t i = 0; i < v.size(); ++i) values[i] = static_cast<double>(v[i]);
          return values;
        } else {
          throw TypeError("Column " + name + " is not numeric");
        }
      },
      col.data());
  // Overwrites whatever is stored under a missing entry, so that it cannot pass for a real value
  // in the searches below.
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!col.is_valid(i)) out[i] = std::numeric_limits<double>::quiet_NaN();
  return out;
}

// The label name takes no part in the comparison.
bool WindowTable::operator==(const WindowTable& other) const {
  return labels_ == other.labels_ && table_.equals(other.table_);
}

// ---------------------------------------------------------------------------
// Run

Run::Run(std::string name, std::size_t n_spectra_maps, std::optional<std::string> condition,
         std::optional<std::int64_t> replicate, RunAttrs attrs)
    : name_(std::move(name)),
      condition_(std::move(condition)),
      replicate_(replicate),
      attrs_(attrs.is_null() ? RunAttrs::object() : std::move(attrs)),
      slots_(n_spectra_maps) {}

// Null attributes become an empty JSON object, here and in the constructor above.
Run::Run(std::string name, std::vector<SpectraMapPtr> spectra_maps,
         std::optional<std::string> condition, std::optional<std::int64_t> replicate,
         RunAttrs attrs)
    : name_(std::move(name)),
      condition_(std::move(condition)),
      replicate_(replicate),
      attrs_(attrs.is_null() ? RunAttrs::object() : std::move(attrs)),
      slots_(std::move(spectra_maps)) {}

// With 5 slots, -1 becomes 4 and is accepted, while -6 becomes -1 and throws, as does 5. The size
// is made signed first so that negative values compare correctly.
std::size_t Run::normalize_index(std::int64_t index) const {
  auto n = static_cast<std::int64_t>(slots_.size());
  if (index < 0) index += n;
  if (index < 0 || index >= n) throw IndexError("Spectra map index out of range");
  return static_cast<std::size_t>(index);
}

// The slot and the caller share one map, so later calls return the same object until the slot is
// flushed. If `fetch_item` throws, the slot stays empty and the next call tries again.
SpectraMapPtr Run::operator[](std::int64_t index) {
  const auto i = normalize_index(index);
  if (!slots_[i]) slots_[i] = fetch_item(i);
  return slots_[i];
}

std::vector<SpectraMapPtr> Run::operator[](const Slice& s) {
  std::vector<SpectraMapPtr> out;
  for (auto i : s.indices(slots_.size())) {
    if (!slots_[i]) slots_[i] = fetch_item(i);
    out.push_back(slots_[i]);
  }
  return out;
}

// Repeated calls on an empty slot repeat the fetch, which is the price of leaving the slot alone.
SpectraMapPtr Run::fetch_no_cache(std::int64_t item) const {
  const auto i = normalize_index(item);
  return slots_[i] ? slots_[i] : fetch_item(i);
}

// Drops the run's own reference; a map that a caller still holds lives on.
void Run::flush(std::int64_t item) { slots_[normalize_index(item)].reset(); }

void Run::flush(std::int64_t start, std::int64_t stop) {
  for (auto i : Slice{start, stop, std::nullopt}.indices(slots_.size())) slots_[i].reset();
}

void Run::flush() {
  for (auto& s : slots_) s.reset();
}

std::size_t Run::size() const {
  if (std::any_of(slots_.begin(), slots_.end(), [](const SpectraMapPtr& p) { return !p; }))
    log::warning("Some spectra maps are not loaded. Loading them to estimate the size.");
  // Maps are fetched one at a time and this loop lets go of each after counting it, so they need
  // not all be in memory together.
  std::size_t total = 0;
  for (std::size_t i = 0; i < slots_.size(); ++i)
    total += fetch_no_cache(static_cast<std::int64_t>(i))->size();
  return total;
}

SharedArray<float> Run::rts() const {
  throw NotImplementedError(class_name() + " does not provide the retention times of the run");
}

// When both filters are given a row must pass both. Comparisons with NaN are false, so a row
// without isolation bounds drops out of a precursor search. The result may be empty.
std::vector<std::int64_t> Run::find_spectra_map_indices(std::optional<std::int64_t> level,
                                                        std::optional<double> precursor_mz) const {
  if (!level && !precursor_mz)
    throw ValueError("either level or precursor_mz must be specified");
  const auto table = window_table();
  std::vector<bool> keep(table.n_rows(), true);
  if (level) {
    auto levels = table.numeric("level");
    for (std::size_t i = 0; i < keep.size(); ++i)
      keep[i] = keep[i] && levels[i] == static_cast<double>(*level);
  }
  if (precursor_mz) {
    auto lo = table.numeric("precursor_lower_mz");
    auto hi = table.numeric("precursor_upper_mz");
    for (std::size_t i = 0; i < keep.size(); ++i)
      keep[i] = keep[i] && lo[i] <= *precursor_mz && *precursor_mz <= hi[i];
  }
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < keep.size(); ++i)
    if (keep[i]) out.push_back(table.labels()[i]);
  return out;
}

std::int64_t Run::find_spectra_map_index(std::optional<std::int64_t> level,
                                         std::optional<double> precursor_mz) const {
  auto labels = find_spectra_map_indices(level, precursor_mz);
  if (labels.empty()) throw ValueError("no spectra map found");
  // A single hit is returned without looking at its centre.
  if (labels.size() == 1) return labels.front();
  if (!precursor_mz)
    throw ValueError(fmt::format("multiple spectra maps found by level {}",
                                 level ? fmt::format("{}", *level) : std::string("None")));
  const auto table = window_table();
  auto centres = table.numeric("precursor_mz");
  const auto& all = table.labels();
  std::int64_t best = labels.front();
  double best_distance = std::numeric_limits<double>::infinity();
  // Labels need not equal row numbers, so the row is looked up first. For a precursor at 500,
  // centres 498.5 and 501 lie 1.5 and 1 away, and the second wins. A NaN centre never compares as
  // nearer, so if no centre is known the first label stands.
  for (auto label : labels) {
    auto row = static_cast<std::size_t>(std::find(all.begin(), all.end(), label) - all.begin());
    const double d = std::fabs(centres[row] - *precursor_mz);
    if (d < best_distance) {
      best_distance = d;
      best = label;
    }
  }
  return best;
}

// Compares the cheap fields first, since the maps may have to be fetched. The tolerances are
// passed to the maps alone, not to the window tables.
bool Run::equal(const Run& other, const Tolerances& tol) const {
  if (condition_ != other.condition_ || replicate_ != other.replicate_) return false;
  if (length() != other.length()) return false;
  if (!(window_table() == other.window_table())) return false;
  for (std::size_t i = 0; i < length(); ++i) {
    auto a = fetch_no_cache(static_cast<std::int64_t>(i));
    auto b = other.fetch_no_cache(static_cast<std::int64_t>(i));
    if (!a->equal(*b, tol)) return false;
  }
  return true;
}

ReprAttrs Run::repr_attrs() const {
  return {{"name", repr_value(name_)},
          {"condition", repr_value(condition_)},
          {"replicate", repr_value(replicate_)},
          {"n_spectra_maps", repr_value(slots_.size())}};
}

// ---------------------------------------------------------------------------
// MemoryRun

MemoryRun::MemoryRun(std::string name, std::vector<SpectraMapPtr> spectra_maps,
                     std::optional<std::string> condition, std::optional<std::int64_t> replicate,
                     RunAttrs attrs)
    : Run(std::move(name), spectra_maps.size(), std::move(condition), replicate, std::move(attrs)),
      maps_(std::move(spectra_maps)) {
  // The base received a count rather than the maps, so its slots start empty and `maps_` is the
  // lasting owner. The base is initialised before `maps_`, which is why the size is read before
  // the vector is moved away. The methods below dereference these pointers unchecked.
  for (const auto& m : maps_)
    if (!m) throw ValueError("A run's spectra maps must not be null");
}

// A filled slot does not lead here, so the count rises on slot misses and on uncached fetches of
// empty slots.
SpectraMapPtr MemoryRun::fetch_item(std::size_t item) const {
  ++fetch_count_;
  return maps_.at(item);
}

WindowTable MemoryRun::window_table() const { return window_table_of(maps_); }

// Equal times from different maps are kept, giving one entry per spectrum.
SharedArray<float> MemoryRun::rts() const {
  std::vector<float> all;
  for (const auto& m : maps_) {
    auto r = m->rts();
    all.insert(all.end(), r.begin(), r.end());
  }
  std::sort(all.begin(), all.end());
  return SharedArray<float>(std::move(all));
}

// The columns start out with their "missing" values, so a map lacking a field needs no special
// step.
WindowTable window_table_of(const std::vector<SpectraMapPtr>& spectra_maps) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  const std::size_t n = spectra_maps.size();
  std::vector<std::string> names(n);
  std::vector<std::int64_t> levels(n, 0);  // 0 stands for a map without a level
  std::vector<double> nce(n, nan), pmz(n, nan), plo(n, nan), phi(n, nan), lo(n, nan), hi(n, nan),
      first_rt(n, nan);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& m = *spectra_maps[i];
    // The row keeps its defaults; going on would also read `rts()[0]` of an empty array.
    if (m.length() == 0) continue;  // a map without spectra has no shared fields
    names[i] = m.name().value_or("");
    levels[i] = m.level().value_or(0);
    nce[i] = m.nce().value_or(nan);
    if (auto p = m.precursor()) {
      pmz[i] = p->mz;
      plo[i] = p->lower_mz;
      phi[i] = p->upper_mz;
    }
    lo[i] = m.lower_mz().value_or(nan);
    hi[i] = m.upper_mz().value_or(nan);
    first_rt[i] = m.rts()[0];
  }
  // The first column added gives the rows the labels 0 to n - 1, which are the map positions.
  WindowTable t;
  t.add_column("name", std::move(names))
      .add_column("level", std::move(levels))
      .add_column("nce", std::move(nce))
      .add_column("precursor_mz", std::move(pmz))
      .add_column("precursor_lower_mz", std::move(plo))
      .add_column("precursor_upper_mz", std::move(phi))
      .add_column("lower_mz", std::move(lo))
      .add_column("upper_mz", std::move(hi))
      .add_column("first_rt", std::move(first_rt));
  return t;
}

}  // namespace karvost::vyx
