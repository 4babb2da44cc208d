/*
 * Opens Thermo raw files through an installed bridge and serves their scans as spectra, grouped
 * into one map per window. The bridge lookup is shared by the whole process, guarded by a mutex,
 * and can be reset when another loader is installed. The parser reads scan headers and events once
 * at construction, derives windows and their metadata lazily from them, and requests peaks from
 * the file only when a spectrum is wanted. The run sits on top: it takes its map count and
 * attributes from the parser while it is constructed, then fetches each map by walking the
 * window's scans.
 */
#include "vyx/parsers/thermo_parser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/logging.h"

namespace karvost::vyx {

// ---------------------------------------------------------------------------
// Availability of the Thermo reader.

namespace {

// A null bridge has two meanings, told apart by `decided`: not looked up yet, or looked up and
// absent.
struct ReaderState {
  std::mutex mutex;
  bool decided = false;
  std::shared_ptr<const thermo::ThermoBridge> bridge;
};

// A function-local static is built on first use, so a loader installed during static
// initialisation elsewhere still finds a constructed mutex here.
ReaderState& reader_state() {
  static ReaderState state;
  return state;
}

// The loaded bridge, or null when the reader is disabled.
std::shared_ptr<const thermo::ThermoBridge> thermo_bridge() {
  auto& s = reader_state();
  // Held while the loader runs, so concurrent first callers wait and share one result. The mutex
  // is not recursive: a loader must not query the reader's availability or install another loader
  // from inside its own call.
  std::lock_guard lock(s.mutex);
  if (!s.decided) {
    auto bridge = thermo::thermo_bridge_loader()();  // other failures propagate
    s.bridge = std::move(bridge);
    // Set only after the loader returned. If it throws, `decided` stays false and the next caller
    // tries again, whereas a null result is remembered and not retried.
    s.decided = true;
    if (!s.bridge) log::warning("halvane is not installed; Thermo RAW parsing is disabled.");
  }
  return s.bridge;
}

}  // namespace

namespace thermo::detail {
// Callers that already hold a copy of the shared pointer keep their bridge; only the next lookup
// goes through the new loader.
void reset_thermo_reader_state() {
  auto& s = reader_state();
  std::lock_guard lock(s.mutex);
  s.decided = false;
  s.bridge.reset();
}
}  // namespace thermo::detail

bool thermo_raw_enabled() { return thermo_bridge() != nullptr; }

// ---------------------------------------------------------------------------
// RawParser

namespace {

std::unique_ptr<thermo::RawFile> open_raw(const std::filesystem::path& path) {
  auto bridge = thermo_bridge();
  if (!bridge) throw RuntimeError("halvane is required to parse Thermo RAW files");
  auto file = bridge->open(path, thermo::Device::MS, 1);
  // A null result becomes an error here, so callers can dereference what they get.
  if (!file) throw thermo::RawFileError("Raw file import failed. the bridge returned no file");
  return file;
}

}  // namespace

RawParser::RawParser(const std::filesystem::path& path, std::optional<bool> centroid)
    : RawParser(open_raw(path), centroid) {}

RawParser::RawParser(std::unique_ptr<thermo::RawFile> raw_file, std::optional<bool> centroid)
    : raw_file_(std::move(raw_file)), centroid_(centroid) {
  // Must precede load(), which dereferences the file at once.
  if (!raw_file_) throw ValueError("RawParser needs an open raw file");
  load();
}

// Fills two parallel vectors in which element i belongs to scan i + 1. The rest of the parser
// indexes both with the same position, so their lengths have to agree.
void RawParser::load() {
  std::int64_t n = raw_file_->number_of_scans();
  scan_stats_.reserve(static_cast<std::size_t>(std::max<std::int64_t>(n, 0)));
  for (std::int64_t i = 1; i <= n; ++i) scan_stats_.push_back(raw_file_->get_scan_stats_for_scan_number(i));
  // With no scans the request is skipped, because 1 to 0 is not a valid inclusive range; both
  // vectors then stay empty.
  if (n > 0) scan_events_ = raw_file_->raw_file_access().get_scan_events(1, n);
  // Also rejects a negative scan count, which the reserve above treats as 0 but which can never
  // equal a vector's size.
  if (static_cast<std::int64_t>(scan_events_.size()) != n)
    throw ValueError(fmt::format("{}: the raw file gives {} scan events for {} scans", path(),
                                 scan_events_.size(), n));
  // Events are dereferenced without further tests later on, so a null one is refused here, with
  // its scan number in the message.
  for (std::size_t i = 0; i < scan_events_.size(); ++i)
    if (!scan_events_[i])
      throw ValueError(fmt::format("{}: scan {} has no scan event", path(), i + 1));
}

std::string RawParser::name() const { return std::filesystem::path(path()).stem().string(); }

std::int64_t RawParser::n_spectra() const { return raw_file_->number_of_scans(); }

// Groups scans by exact equality of the key, without a tolerance. For scans with keys 0, 500, 600,
// 0, 500 the windows hold indices {0, 3}, {1, 4} and {2}, and the scan-to-window list becomes 0,
// 1, 2, 0, 1.
const std::vector<WindowScans>& RawParser::spectra_maps_info() const {
  if (windows_) return *windows_;
  std::vector<WindowScans> windows;
  std::vector<std::int64_t> scan_window(scan_events_.size());
  std::size_t last = 0;
  for (std::size_t i = 0; i < scan_events_.size(); ++i) {
    const auto& ev = *scan_events_[i];
    double key = static_cast<int>(ev.ms_order()) > 1 ? ev.get_mass(0) : 0.0;
    // Windows are few; look at the last one hit first, then at all.
    std::size_t w = windows.size();
    if (last < windows.size() && windows[last].precursor_mass == key) {
      w = last;
    } else {
      for (std::size_t k = 0; k < windows.size(); ++k)
        if (windows[k].precursor_mass == key) {
          w = k;
          break;
        }
    }
    // `w` still equals the window count only when neither lookup matched. A window is thus created
    // together with its first scan and is never empty, which scan_infos() relies on when it calls
    // front().
    if (w == windows.size()) windows.push_back({key, {}});
    windows[w].scan_indices.push_back(static_cast<std::int64_t>(i));
    scan_window[i] = static_cast<std::int64_t>(w);
    last = w;
  }
  // `windows_` doubles as the "already built" flag, so it is assigned last, once the
  // scan-to-window list is in place.
  scan_window_ = std::move(scan_window);
  windows_ = std::move(windows);
  return *windows_;
}

// The call is made for its side effect: `scan_window_` is empty until the windows have been built.
const std::vector<std::int64_t>& RawParser::scan_id_to_window_index() const {
  spectra_maps_info();
  return scan_window_;
}

const std::vector<WindowInfo>& RawParser::scan_infos() const {
  if (infos_) return *infos_;
  std::vector<WindowInfo> infos;
  for (const auto& w : spectra_maps_info()) {
    auto first = static_cast<std::size_t>(w.scan_indices.front());
    const auto& ev = *scan_events_[first];
    const auto& st = scan_stats_[first];
    WindowInfo info;
    info.level = static_cast<int>(ev.ms_order());
    if (info.level < 2) {
      info.nce = 0.0;
    } else {
      double centre = ev.get_mass(0);
      // The isolation width is the full width, so half goes to each side: centre 500 with width 2
      // gives 499 to 501.
      double half = ev.get_isolation_width(0) / 2.0;
      info.precursor = Precursor{centre, centre - half, centre + half};
      info.nce = ev.get_energy(0);
    }
    auto range = ev.get_mass_range(0);
    info.lower_mz = range.low;
    info.upper_mz = range.high;
    info.name = strip_lock(ev.to_string());
    // Scan headers count minutes; 1.5 becomes 90 seconds.
    info.first_rt = st.start_time * 60.0;
    infos.push_back(std::move(info));
  }
  infos_ = std::move(infos);
  return *infos_;
}

Spectrum RawParser::get_spectrum(std::int64_t scan_id) const {
  if (scan_id < 1 || scan_id > n_spectra())
    throw ValueError(fmt::format("The scan number {} is out of bounds. Valid range {} - {}.", scan_id,
                                 raw_file_->first_scan(), raw_file_->last_scan()));
  auto idx = static_cast<std::size_t>(scan_id - 1);
  const auto& stats = scan_stats_[idx];
  // An unset `centroid_` is passed on as unset, which leaves the choice of peak data to the
  // bridge.
  thermo::ScanPeaks peaks = raw_file_->get_scan_from_scan_number(scan_id, centroid_, &stats);
  if (peaks.masses.size() != peaks.intensities.size())
    throw ValueError(fmt::format("{}: scan {} has {} masses but {} intensities", path(), scan_id,
                                 peaks.masses.size(), peaks.intensities.size()));
  std::int64_t window = scan_id_to_window_index()[idx];
  const WindowInfo& info = scan_infos()[static_cast<std::size_t>(window)];

  // Narrow to 32 bits, sort, and merge masses that became equal.
  std::size_t n = peaks.masses.size();
  std::vector<float> narrow(n);
  // Distinct 64-bit masses can collapse here: 500.000001 and 500.00001 both become 500.0f. With
  // intensities 10 and 5 they end up as one peak of 15.
  for (std::size_t i = 0; i < n; ++i) narrow[i] = static_cast<float>(peaks.masses[i]);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts positions rather than values, so intensities can follow their masses. When the masses
  // are already in order, the identity permutation is used as it is.
  if (!std::is_sorted(narrow.begin(), narrow.end()))
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return narrow[a] < narrow[b]; });
  std::vector<float> mzs;
  std::vector<float> ints;
  mzs.reserve(n);
  ints.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t i = order[k];
    float intensity = static_cast<float>(peaks.intensities[i]);
    // Comparing with the last kept mass is enough, since sorting has put equal masses next to each
    // other.
    if (!mzs.empty() && mzs.back() == narrow[i]) {
      ints.back() += intensity;
    } else {
      mzs.push_back(narrow[i]);
      ints.push_back(intensity);
    }
  }
  if (mzs.size() != n)
    log::debug("Duplicated m/z values detected: {} -> {} at scan_id={} of MS{}", n, mzs.size(),
               scan_id, info.level);

  // Name, level, precursor, energy and mass limits come from the window's record, while scan
  // range, base peak, total current and cycle come from this scan's own header and are not
  // recomputed from the merged peaks.
  SpectrumAttrs attrs;
  attrs.name = info.name;
  attrs.level = info.level;
  attrs.scan_id = scan_id;
  attrs.precursor = info.precursor;
  attrs.centroided = stats.is_centroid_scan || centroid_.value_or(false);
  attrs.lower_mz = info.lower_mz;
  attrs.upper_mz = info.upper_mz;
  attrs.nce = info.nce;
  attrs.scan_mz_range = std::pair<double, double>(static_cast<float>(stats.low_mass),
                                                  static_cast<float>(stats.high_mass));
  attrs.base_mz = static_cast<float>(stats.base_peak_mass);
  attrs.base_int = static_cast<float>(stats.base_peak_intensity);
  attrs.tic = static_cast<float>(stats.tic);
  attrs.cycle_index = stats.cycle_number;
  attrs.window_index = window;
  // Rounded to 32 bits by the same expression as in ThermoRun::rts(), so a spectrum's time equals
  // its entry there exactly.
  double rt = static_cast<float>(stats.start_time * 60.0);
  return Spectrum(SharedArray<float>(std::move(mzs)), SharedArray<float>(std::move(ints)), rt,
                  std::move(attrs));
}

std::shared_ptr<const thermo::SampleInformation> RawParser::sample_information() const {
  return raw_file_->sample_information();
}
std::shared_ptr<const thermo::FileHeader> RawParser::file_header() const {
  return raw_file_->file_header();
}
std::shared_ptr<const thermo::WrappedRunHeader> RawParser::run_header() const {
  return raw_file_->run_header();
}

std::string RawParser::to_string() const { return fmt::format("RawFileParser('{}')", path()); }

// ---------------------------------------------------------------------------
// ThermoRun

namespace {

// Tests the suffix before the bridge is involved, so a wrong file type is reported even when the
// reader is disabled. The message keeps the suffix as typed.
std::unique_ptr<RawParser> open_checked(const std::filesystem::path& filename,
                                        std::optional<bool> centroid) {
  std::string suffix = filename.extension().string();
  std::string lower = suffix;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower != ".raw") throw ValueError("unsupported file format: " + suffix);
  return std::make_unique<RawParser>(filename, centroid);
}

// Takes the first window of the wanted level and reads the trailer of its first scan; later scans
// are not consulted.
double read_resolution(const RawParser& parser, std::int64_t level) {
  const auto& infos = parser.scan_infos();
  for (std::size_t w = 0; w < infos.size(); ++w) {
    if (infos[w].level != level) continue;
    std::int64_t scan_id = parser.spectra_maps_info()[w].scan_indices.front() + 1;
    thermo::LogEntry trailer = parser.raw_file().get_trailer_extra_information(scan_id);
    auto it = std::find(trailer.labels.begin(), trailer.labels.end(), ThermoRun::RESOLUTION_LABEL);
    if (it == trailer.labels.end())
      throw ValueError(fmt::format("{}: the trailer of scan {} has no '{}' entry", parser.path(),
                                   scan_id, ThermoRun::RESOLUTION_LABEL));
    auto pos = static_cast<std::size_t>(it - trailer.labels.begin());
    // A label without a value at its position yields empty text, which then fails the number test
    // below.
    std::string text = pos < trailer.values.size() ? trailer.values[pos] : std::string();
    std::string_view v = text;
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    double value = 0.0;
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    // The whole trimmed text must be consumed: " 60000 " gives 60000, while "60000 x" is refused.
    if (v.empty() || ec != std::errc() || ptr != v.data() + v.size())
      throw ValueError(fmt::format("{}: the '{}' value '{}' of scan {} is not a number",
                                   parser.path(), ThermoRun::RESOLUTION_LABEL, text, scan_id));
    return value;
  }
  throw ValueError(fmt::format("{} has no MS{} scans, so its MS{} resolution is unknown",
                               parser.path(), level, level));
}

RunAttrs thermo_attrs(const RawParser& parser, const std::string& mode) {
  // Comes first so that a bad mode is reported before any trailer is read.
  check_mode(mode);
  RunAttrs attrs = RunAttrs::object();
  attrs["instrument_model"] = parser.raw_file().raw_file_access().get_instrument_data().model;
  attrs["ms1_resolution"] = read_resolution(parser, 1);
  attrs["ms2_resolution"] = read_resolution(parser, 2);
  return attrs;
}

}  // namespace

ThermoRun::ThermoRun(const std::filesystem::path& filename, std::optional<std::string> name,
                     std::optional<std::string> condition, std::optional<std::int64_t> replicate,
                     std::optional<bool> centroid, std::string mode, TrimZeros trim_zeros)
    : ThermoRun(open_checked(filename, centroid), std::move(name), std::move(condition), replicate,
                centroid, std::move(mode), trim_zeros) {}

ThermoRun::ThermoRun(std::unique_ptr<thermo::RawFile> raw_file, std::optional<std::string> name,
                     std::optional<std::string> condition, std::optional<std::int64_t> replicate,
                     std::optional<bool> centroid, std::string mode, TrimZeros trim_zeros)
    : ThermoRun(std::make_unique<RawParser>(std::move(raw_file), centroid), std::move(name),
                std::move(condition), replicate, centroid, std::move(mode), trim_zeros) {}

// The Run base is initialised before the members, so name, window count and attributes are read
// while `parser` and `mode` are still intact; both are moved from only afterwards. Moving either
// earlier would break those reads.
ThermoRun::ThermoRun(std::unique_ptr<RawParser> parser, std::optional<std::string> name,
                     std::optional<std::string> condition, std::optional<std::int64_t> replicate,
                     std::optional<bool> centroid, std::string mode, TrimZeros trim_zeros)
    : Run(name ? *name : parser->name(), parser->scan_infos().size(), std::move(condition),
          replicate, thermo_attrs(*parser, mode)),
      centroid_(centroid),
      mode_(std::move(mode)),
      trim_threshold_(trim_threshold_of(trim_zeros)),
      parser_(std::move(parser)) {}

// Leaves `parser_` null, so a derived run has to override the methods here that go through
// parser(): fetch_item, window_table and rts.
ThermoRun::ThermoRun(BaseOnly, std::string name, std::size_t n_spectra_maps,
                     std::optional<std::string> condition, std::optional<std::int64_t> replicate,
                     RunAttrs attrs, std::optional<bool> centroid, std::string mode,
                     TrimZeros trim_zeros)
    : Run(std::move(name), n_spectra_maps, std::move(condition), replicate, std::move(attrs)),
      centroid_(centroid),
      mode_(std::move(mode)),
      trim_threshold_(trim_threshold_of(trim_zeros)) {
  check_mode(mode_);
}

const RawParser& ThermoRun::parser() const {
  if (!parser_) throw TypeError(class_name() + " has no Thermo parser");
  return *parser_;
}

// Reads every scan of the window into a flat map, then trims and converts it according to the
// run's mode. Nothing is cached here, so each call reads the peaks again.
SpectraMapPtr ThermoRun::fetch_item(std::size_t item) const {
  const auto& windows = parser().spectra_maps_info();
  if (item >= windows.size() || windows[item].scan_indices.empty())
    throw ValueError(fmt::format("no scans found for window index {}", item));
  std::vector<Spectrum> spectra;
  spectra.reserve(windows[item].scan_indices.size());
  // Stored indices are 0-based and scan numbers start at 1.
  for (auto index : windows[item].scan_indices) spectra.push_back(parser_->get_spectrum(index + 1));
  SpectraMap flat(std::move(spectra));
  log::debug("Loaded {} spectra for {}", flat.length(), item);
  return convert_spectra_map(flat, mode_, trim_threshold_);
}

WindowTable ThermoRun::window_table() const {
  if (!window_table_) window_table_ = run_window_table(parser().scan_infos());
  return *window_table_;
}

// Uses the headers read at construction, so no peaks are loaded.
SharedArray<float> ThermoRun::rts() const {
  if (!rts_) {
    const auto& stats = parser().scan_stats();
    std::vector<float> rts(stats.size());
    for (std::size_t i = 0; i < stats.size(); ++i) rts[i] = static_cast<float>(stats[i].start_time * 60.0);
    rts_ = SharedArray<float>(std::move(rts));
  }
  return *rts_;
}

ReprAttrs ThermoRun::repr_attrs() const {
  ReprAttrs attrs = Run::repr_attrs();
  attrs.emplace_back("mode", repr_value(mode_));
  return attrs;
}

}  // namespace karvost::vyx
