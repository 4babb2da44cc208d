/*
 * Reads SCIEX `.wiff` samples through a .NET bridge and turns them into spectra, spectra maps and
 * window tables. One mutex-guarded state remembers whether the bridge is usable, and a parser
 * takes its own share of the bridge from there. A run owns one parser and uses its item index as
 * the parser's window index: a fetch goes from the run to the flat map, then to single spectra,
 * then to the copying of .NET arrays. Experiments, window rows and retention times are cached in
 * mutable members on first use, so const methods can still call the bridge and throw its errors.
 */
#include "vyx/parsers/wiff_parser.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>

#include <fmt/format.h>

#include "foundation/logging.h"

namespace karvost::vyx {

// ---------------------------------------------------------------------------
// Availability of the WIFF reader.

namespace {

// `bridge` is null both before the first question and after a negative answer; `decided` tells the
// two apart, so a disabled reader is not probed again.
struct ReaderState {
  std::mutex mutex;
  bool decided = false;
  std::shared_ptr<const sciex::SciexBridge> bridge;
};

ReaderState& reader_state() {
  // A function-local static is constructed once, on the first call, even when several threads
  // arrive together.
  static ReaderState state;
  return state;
}

// The loaded bridge with its assemblies ready, or null when the reader is
// disabled (one warning says why).
std::shared_ptr<const sciex::SciexBridge> sciex_bridge() {
  auto& s = reader_state();
  std::lock_guard lock(s.mutex);
  if (!s.decided) {
    // The lock is held during loading, so simultaneous first callers wait for one decision and one
    // warning. If the loader throws, `decided` is still false and the next call tries again.
    auto bridge = sciex::sciex_bridge_loader()();  // other failures propagate
    if (!bridge) {
      log::warning("halvane is not installed; Sciex WIFF parsing is disabled.");
    } else if (bridge->runtime_major_version() != 4) {
      log::warning("halvane with .NET Framework 4.x is required; Sciex WIFF parsing is disabled.");
      // Dropping the bridge makes null the single sign of a disabled reader, whichever check
      // failed. The assemblies are tried only after the runtime version has passed.
      bridge.reset();
    } else if (auto problem = bridge->load_assemblies()) {
      log::warning("halvane could not load the SCIEX assemblies ({}); Sciex WIFF parsing is disabled.",
                   *problem);
      bridge.reset();
    }
    s.bridge = std::move(bridge);
    s.decided = true;
  }
  // The caller gets its own share, copied under the lock, so a parser's bridge outlives a later
  // reset of this state.
  return s.bridge;
}

const char* const kDisabledError = "halvane with .NET Framework 4.x is required to parse Sciex WIFF files";

}  // namespace

namespace sciex::detail {
// Makes the next query run the loader again. Parsers already open are unaffected, since they hold
// their own share of the bridge.
void reset_sciex_reader_state() {
  auto& s = reader_state();
  std::lock_guard lock(s.mutex);
  s.decided = false;
  s.bridge.reset();
}
}  // namespace sciex::detail

// The first call does the full loading work and can throw what the loader throws; later calls only
// read the stored answer.
bool sciex_wiff_enabled() { return sciex_bridge() != nullptr; }

// ---------------------------------------------------------------------------
// .NET arrays

namespace {

// Copies the block into a buffer of the source type, then converts each element. 64-bit integers
// beyond 2^53 are rounded to the nearest double.
template <typename T>
void widen(const void* data, std::size_t n, std::vector<double>& out) {
  std::vector<T> raw(n);
  if (n > 0) std::memcpy(raw.data(), data, n * sizeof(T));
  out.assign(raw.begin(), raw.end());
}

}  // namespace

std::vector<double> load_dotnet_array(const sciex::NetArray* system_array) {
  std::vector<double> out;
  if (!system_array) return out;
  using sciex::NetElementType;
  const NetElementType type = system_array->element_type();
  // Non-numeric types are refused here, before anything is pinned.
  switch (type) {
    case NetElementType::Boolean:
    case NetElementType::Char:
    case NetElementType::Other:
      throw TypeError(fmt::format("Cannot load a .NET array of {} as numbers", system_array->element_type_name()));
    default:
      break;
  }
  // The copy happens while the array is pinned; the pin is released by the
  // array view whether or not the copy succeeds.
  system_array->read_pinned([&](const void* data, std::size_t n) {
    // An empty array may have no address, so null is an error only when there are elements to
    // copy. The `n > 0` guards on memcpy exist because it must not be given a null pointer, even
    // for zero bytes.
    if (n > 0 && !data) throw ValueError("A pinned .NET array gave no address");
    switch (type) {
      case NetElementType::Double:
        // Doubles need no conversion, so they are copied straight into the result without the
        // temporary buffer `widen` uses.
        out.resize(n);
        if (n > 0) std::memcpy(out.data(), data, n * sizeof(double));
        break;
      case NetElementType::Single: widen<float>(data, n, out); break;
      case NetElementType::SByte: widen<std::int8_t>(data, n, out); break;
      case NetElementType::Byte: widen<std::uint8_t>(data, n, out); break;
      case NetElementType::Int16: widen<std::int16_t>(data, n, out); break;
      case NetElementType::UInt16: widen<std::uint16_t>(data, n, out); break;
      case NetElementType::Int32: widen<std::int32_t>(data, n, out); break;
      case NetElementType::UInt32: widen<std::uint32_t>(data, n, out); break;
      case NetElementType::Int64: widen<std::int64_t>(data, n, out); break;
      case NetElementType::UInt64: widen<std::uint64_t>(data, n, out); break;
      default: break;
    }
  });
  return out;
}

// ---------------------------------------------------------------------------
// WiffParser

WiffParser::WiffParser(const std::filesystem::path& filename, std::optional<bool> centroid,
                       std::int64_t sample_index)
    : filename_(filename), centroid_(centroid), sample_index_(sample_index) {
  bridge_ = sciex_bridge();
  if (!bridge_) throw RuntimeError(kDisabledError);
  // An unset centroid passes like false; only an explicit true is refused. This happens before the
  // provider exists, so there is nothing to close yet.
  if (centroid_.value_or(false)) throw NotImplementedError("Centroid mode is not supported for `.wiff` files yet.");
  provider_ = bridge_->create_data_provider();
  if (!provider_) throw RuntimeError("The SCIEX bridge gave no data provider");
  // From here on a provider is open, so every failure has to pass through the handler that closes
  // it.
  try {
    batch_ = bridge_->create_batch(filename_.string(), *provider_);
    if (!batch_) throw RuntimeError(fmt::format("The SCIEX bridge opened no batch on {}", filename_.string()));
    auto names = batch_->get_sample_names();
    if (names.size() > 1)
      log::debug("There are multiple samples in `.wiff` file. use {}th sample", sample_index_ + 1);
    auto sample = batch_->get_sample(sample_index_);
    if (!sample) throw RuntimeError(fmt::format("No sample {} in {}", sample_index_, filename_.string()));
    ms_sample_ = sample->mass_spectrometer_sample();
    if (!ms_sample_)
      throw RuntimeError(fmt::format("Sample {} of {} has no mass spectrometer data", sample_index_,
                                     filename_.string()));
    n_windows_ = ms_sample_->experiment_count();
    // Experiment 0 is opened right away because its scan count serves as the cycle count for all
    // experiments.
    auto first = ms_sample_->get_ms_experiment(0);
    if (!first) throw RuntimeError(fmt::format("No experiment 0 in {}", filename_.string()));
    n_cycles_ = first->details().number_of_scans();
    // The clamp keeps a negative count from turning into a huge unsigned size. The slots start
    // null and are filled by `experiment`, except slot 0, which takes the one already opened.
    experiments_.resize(static_cast<std::size_t>(std::max<std::int64_t>(n_windows_, 0)));
    if (!experiments_.empty()) experiments_[0] = std::move(first);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the provider must be
    // closed explicitly.
    close();
    throw;
  }
}

WiffParser::~WiffParser() {
  try {
    // An exception leaving a destructor would end the process, so a failed close is only logged.
    close();
  } catch (const std::exception& e) {
    log::warning("Closing the SCIEX data provider of {} failed: {}", filename_.string(), e.what());
  }
}

void WiffParser::close() {
  if (closed_ || !provider_) return;
  // Set before the call, so a close that throws is not attempted a second time by the destructor.
  closed_ = true;
  provider_->close();
}

std::string WiffParser::name() const { return filename_.stem().string(); }

std::string WiffParser::to_string() const { return "WiffParser('" + filename_.filename().string() + "')"; }

const sciex::MSExperiment& WiffParser::experiment(std::int64_t window_index) const {
  if (window_index < 0 || window_index >= n_windows_)
    throw IndexError(fmt::format("window index {} out of range 0 - {}", window_index, n_windows_ - 1));
  // The vector is never resized after construction and a filled slot is never replaced, so the
  // returned reference stays valid as long as the parser.
  auto& slot = experiments_[static_cast<std::size_t>(window_index)];
  if (!slot) {
    slot = ms_sample_->get_ms_experiment(window_index);
    if (!slot) throw RuntimeError(fmt::format("No experiment {} in {}", window_index, filename_.string()));
  }
  return *slot;
}

double WiffParser::rt_minutes(std::int64_t window_index, std::int64_t cycle) const {
  return experiment(window_index).get_rt_from_experiment_cycle(cycle);
}

const std::vector<WiffWindow>& WiffParser::windows() const {
  if (!windows_) {
    // Rows are collected locally and stored only when complete; if an experiment fails midway,
    // nothing is cached and the next call starts over.
    std::vector<WiffWindow> rows;
    rows.reserve(static_cast<std::size_t>(std::max<std::int64_t>(n_windows_, 0)));
    for (std::int64_t i = 0; i < n_windows_; ++i) {
      const auto& exp = experiment(i);
      const auto& details = exp.details();
      // The level, parent mass and collision energy of cycle 0 stand for the whole window.
      auto info = exp.get_mass_spectrum_info(0);
      WiffWindow w;
      w.name = details.name();
      w.level = info.ms_level;
      w.first_rt = static_cast<float>(exp.get_rt_from_experiment_cycle(0) * 60.0);
      if (w.level == 2) {
        double width = bridge_->get_isolation_window(details);
        // A missing or non-positive width falls back to 3.0. With a centre of 500 the bounds
        // become 498.5 and 501.5. The precursor's own m/z comes from the spectrum info, not from
        // this centre.
        if (width <= 0.0) width = 3.0;
        double centre = bridge_->get_center_mz(details);
        w.precursor = Precursor{info.parent_mz, centre - width / 2.0, centre + width / 2.0};
        w.nce = info.collision_energy;
      }
      rows.push_back(std::move(w));
    }
    windows_ = std::move(rows);
  }
  return *windows_;
}

WindowTable WiffParser::window_table() const {
  const auto& rows = windows();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<std::string> name;
  std::vector<std::int64_t> level;
  std::vector<double> nce;
  std::vector<float> pmz, plo, phi, first_rt;
  for (const auto& w : rows) {
    name.push_back(w.name);
    level.push_back(w.level);
    nce.push_back(w.nce);
    // Every row adds one value to every column, with NaN where there is no precursor, so the
    // columns keep equal lengths.
    pmz.push_back(w.precursor ? static_cast<float>(w.precursor->mz) : nan);
    plo.push_back(w.precursor ? static_cast<float>(w.precursor->lower_mz) : nan);
    phi.push_back(w.precursor ? static_cast<float>(w.precursor->upper_mz) : nan);
    first_rt.push_back(w.first_rt);
  }
  WindowTable t;
  t.add_column("name", std::move(name));
  t.add_column("level", std::move(level));
  t.add_column("nce", std::move(nce));
  t.add_column("precursor_mz", std::move(pmz));
  t.add_column("precursor_lower_mz", std::move(plo));
  t.add_column("precursor_upper_mz", std::move(phi));
  t.add_column("first_rt", std::move(first_rt));
  return t;
}

Spectrum WiffParser::get_spectrum(std::int64_t scan_id) const {
  // Testing the window count first also protects the modulo and division below from a zero
  // divisor.
  if (n_windows_ <= 0 || scan_id < 0 || scan_id >= n_spectra())
    throw IndexError(fmt::format("scan id {} out of range 0 - {}", scan_id, n_spectra() - 1));
  // Inverts the scan id formula: with 5 windows, scan id 13 is window 3 of cycle 2.
  const std::int64_t window_index = scan_id % n_windows_;
  const std::int64_t cycle = scan_id / n_windows_;
  const auto& window = windows()[static_cast<std::size_t>(window_index)];
  const auto& exp = experiment(window_index);
  auto spectrum = exp.get_mass_spectrum(cycle);
  if (!spectrum)
    throw RuntimeError(fmt::format("No spectrum for cycle {} of experiment {}", cycle, window_index));
  const double minutes = exp.get_rt_from_experiment_cycle(cycle);
  // An absent array loads as empty, so a spectrum with only one of its two arrays fails the size
  // comparison below, while one with neither gives an empty spectrum.
  const std::vector<double> masses = load_dotnet_array(spectrum->get_actual_x_values().get());
  const std::vector<double> intensities = load_dotnet_array(spectrum->get_actual_y_values().get());
  if (masses.size() != intensities.size())
    throw ValueError(fmt::format("Scan id {} has {} m/z values but {} intensities", scan_id, masses.size(),
                                 intensities.size()));

  // Narrow, sort by mass and merge equal masses (intensities summed).
  const std::size_t n = masses.size();
  // Masses are narrowed before sorting because equality is judged on the stored 32-bit values.
  // Near 500 these lie about 0.00003 apart, so 500.0 and 500.00001 become one peak, and
  // intensities 10 and 5 add up to 15.
  std::vector<float> narrow(n);
  for (std::size_t i = 0; i < n; ++i) narrow[i] = static_cast<float>(masses[i]);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorting indices keeps each intensity paired with its mass. The stable sort leaves equal masses
  // in source order, which fixes the order in which their intensities are summed.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return narrow[a] < narrow[b]; });
  std::vector<float> mzs, ints;
  mzs.reserve(n);
  ints.reserve(n);
  for (std::size_t k : order) {
    const float intensity = static_cast<float>(intensities[k]);
    if (!mzs.empty() && mzs.back() == narrow[k]) {
      ints.back() += intensity;
    } else {
      mzs.push_back(narrow[k]);
      ints.push_back(intensity);
    }
  }
  if (mzs.size() < n) log::debug("Duplicated m/z values detected: {} -> {} at scan_id={}", n, mzs.size(), scan_id);

  SpectrumAttrs attrs;
  attrs.name = window.name;
  attrs.level = window.level;
  attrs.scan_id = scan_id;
  attrs.precursor = window.precursor;
  attrs.nce = window.nce;
  attrs.cycle_index = cycle;
  attrs.window_index = window_index;
  // An empty spectrum keeps the range unset, as there is no minimum or maximum to dereference.
  // Otherwise the ends are rounded to 32 bits to agree with the stored masses.
  if (n > 0) {
    auto [lo, hi] = std::minmax_element(masses.begin(), masses.end());
    attrs.scan_mz_range = std::pair<double, double>(static_cast<float>(*lo), static_cast<float>(*hi));
  }
  // The time is converted to seconds and rounded to 32 bits before being widened again, so it
  // equals the value in the map's time array and, for cycle 0, the window's `first_rt`.
  return Spectrum(SharedArray<float>(std::move(mzs)), SharedArray<float>(std::move(ints)),
                  static_cast<double>(static_cast<float>(minutes * 60.0)), std::move(attrs));
}

SpectraMap WiffParser::get_spectra_map(std::int64_t window_index) const {
  // Without this check a bad index could still form valid scan ids of another window: with 5
  // windows, index 5 would read window 0 from cycle 1 on.
  if (window_index < 0 || window_index >= n_windows_)
    throw IndexError(fmt::format("window index {} out of range 0 - {}", window_index, n_windows_ - 1));
  std::vector<Spectrum> spectra;
  std::vector<std::int32_t> scan_ids;
  std::vector<float> rts;
  // Stops before the last cycle. With 4 cycles and 5 windows, window 2 yields scan ids 2, 7 and
  // 12; with one cycle or none the map is empty.
  for (std::int64_t cycle = 0; cycle + 1 < n_cycles_; ++cycle) {
    const std::int64_t id = window_index + cycle * n_windows_;
    spectra.push_back(get_spectrum(id));
    scan_ids.push_back(static_cast<std::int32_t>(id));
    rts.push_back(static_cast<float>(spectra.back().rt()));
  }
  return SpectraMap(std::move(spectra), SharedArray<std::int32_t>(std::move(scan_ids)),
                    SharedArray<float>(std::move(rts)));
}

// ---------------------------------------------------------------------------
// SciexRun

namespace {

std::unique_ptr<WiffParser> open_checked(const std::filesystem::path& filename, std::optional<bool> centroid) {
  if (!sciex_wiff_enabled()) throw RuntimeError(kDisabledError);
  std::string suffix = filename.extension().string();
  std::string lowered = suffix;
  // `tolower` is undefined for negative values, hence the unsigned char parameter. The original
  // spelling is kept for the error message.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered != ".wiff") throw ValueError("unsupported file format: " + suffix);
  return std::make_unique<WiffParser>(filename, centroid);
}

}  // namespace

SciexRun::SciexRun(const std::filesystem::path& filename, std::optional<std::string> name,
                   std::optional<std::string> condition, std::optional<std::int64_t> replicate,
                   std::optional<bool> centroid, std::string mode, TrimZeros trim_zeros)
    : SciexRun(open_checked(filename, centroid), std::move(name), std::move(condition), replicate, centroid,
               std::move(mode), trim_zeros) {}

// The base class is initialised before the members, so the name and window count are read while
// `parser` still owns the object; the move into `parser_` comes afterwards. Counting the windows
// builds the window rows, so an unreadable experiment already fails here.
SciexRun::SciexRun(std::unique_ptr<WiffParser> parser, std::optional<std::string> name,
                   std::optional<std::string> condition, std::optional<std::int64_t> replicate,
                   std::optional<bool> centroid, std::string mode, TrimZeros trim_zeros)
    : Run(name ? *name : parser->name(), parser->windows().size(), std::move(condition), replicate),
      parser_(std::move(parser)),
      centroid_(centroid),
      mode_(std::move(mode)),
      trim_threshold_(trim_threshold_of(trim_zeros)) {
  // If the mode is rejected, this class's destructor does not run, but the already built `parser_`
  // is destroyed and closes the provider itself.
  check_mode(mode_);
}

SciexRun::~SciexRun() {
  try {
    // Closing here lets a failure be logged under the run's name; the parser's own destructor then
    // finds itself closed and does nothing.
    if (parser_) parser_->close();
  } catch (const std::exception& e) {
    log::warning("Closing the SCIEX data provider of {} failed: {}", name(), e.what());
  }
}

SpectraMapPtr SciexRun::fetch_item(std::size_t item) const {
  // This call rejects an item outside the window range before the log line below looks it up.
  SpectraMap flat = parser_->get_spectra_map(static_cast<std::int64_t>(item));
  log::debug("Loaded {} spectra for {}", flat.length(), parser_->windows().at(item).name);
  return convert_spectra_map(flat, mode_, trim_threshold_);
}

WindowTable SciexRun::window_table() const {
  if (!window_table_) {
    // Only the columns named below are carried over, so `name` and `first_rt` are left out. The
    // result is cached once complete.
    WindowTable full = parser_->window_table();
    WindowTable cut;
    cut.add_column("level", full.column_as<std::int64_t>("level"));
    cut.add_column("nce", full.column_as<double>("nce"));
    for (const char* c : {"precursor_mz", "precursor_lower_mz", "precursor_upper_mz"})
      cut.add_column(c, full.column_as<float>(c));
    window_table_ = std::move(cut);
  }
  return *window_table_;
}

SharedArray<float> SciexRun::rts() const {
  if (!rts_) {
    std::vector<float> values;
    // Covers every cycle, including the last one that the spectra maps leave out: 5 windows and 4
    // cycles give 20 times, while each map holds 3 spectra. Equal times are kept, and no peak data
    // is loaded.
    for (std::int64_t w = 0; w < parser_->n_windows(); ++w)
      for (std::int64_t c = 0; c < parser_->n_cycles(); ++c)
        values.push_back(static_cast<float>(parser_->rt_minutes(w, c) * 60.0));
    std::sort(values.begin(), values.end());
    rts_ = SharedArray<float>(std::move(values));
  }
  return *rts_;
}

ReprAttrs SciexRun::repr_attrs() const {
  ReprAttrs attrs = Run::repr_attrs();
  attrs.emplace_back("mode", repr_value(mode_));
  return attrs;
}

}  // namespace karvost::vyx
