#include "vyx/parsers/mzml_parser.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/logging.h"

namespace karvost::vyx {

namespace {

using mzml::MzMLFormatError;
using mzml::SpectrumRecord;

template <typename T>
const T& need(const std::optional<T>& value, const SpectrumRecord& r, const char* term,
              const char* accession) {
  if (!value)
    throw MzMLFormatError(
        fmt::format("spectrum '{}' lacks the term '{}' ({})", r.id, term, accession));
  return *value;
}

SharedArray<float> narrow(mzml::PeakArray&& a) {
  if (a.bits == 64) {
    std::vector<float> out(a.f64.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(a.f64[i]);
    return SharedArray<float>(std::move(out));
  }
  return SharedArray<float>(std::move(a.f32));
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct PeakSummary {
  double base_mz = 0.0;
  double base_int = 0.0;
  double tic = 0.0;
};

PeakSummary summarize(const mzml::PeakArray& mzs, const mzml::PeakArray& ints) {
  PeakSummary out;
  const std::size_t n = std::min(mzs.size(), ints.size());
  for (std::size_t k = 0; k < n; ++k) {
    const double v = ints[k];
    out.tic += v;
    if (k == 0 || v > out.base_int) {
      out.base_int = v;
      out.base_mz = mzs[k];
    }
  }
  return out;
}

// Adds the file's path to a message that names only the spectrum.
[[noreturn]] void rethrow_with_path(const std::filesystem::path& path, const std::exception& e) {
  std::string message = e.what();
  if (message.rfind(path.string(), 0) == 0) throw;
  throw MzMLFormatError(fmt::format("{}: {}", path.string(), message));
}

}  // namespace

// ---------------------------------------------------------------------------
// MzMLParser

MzMLParser::MzMLParser(const std::filesystem::path& mzml_file, int n_threads)
    : mzml_file_(mzml_file), n_threads_(std::max(1, n_threads)) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(mzml_file, ec))
    throw FileNotFoundError(fmt::format("{} does not exist", mzml_file.string()));
  reader_ = std::make_unique<mzml::IndexedMzMLReader>(mzml_file);
  build_tables();
}

std::int64_t MzMLParser::n_spectra() const { return static_cast<std::int64_t>(reader_->size()); }

std::vector<SpectrumRecord> MzMLParser::read_metadata() {
  // The first pass over every spectrum also proves the index: an entry that
  // does not lead to its spectrum makes the reader find the spectra by
  // reading the file, and the pass starts again.
  std::vector<SpectrumRecord> records;
  auto read_all = [&] {
    std::vector<std::size_t> positions(reader_->size());
    std::iota(positions.begin(), positions.end(), std::size_t{0});
    records.assign(positions.size(), SpectrumRecord{});
    reader_->read_many(positions, false, n_threads_,
                       [&](std::size_t slot, SpectrumRecord&& r) { records[slot] = std::move(r); });
  };
  try {
    read_all();
  } catch (const mzml::MzMLIndexError& e) {
    if (reader_->index_rebuilt()) throw;
    reader_->rebuild_index(e.what());
    read_all();
  }
  return records;
}

void MzMLParser::build_tables() {
  std::vector<SpectrumRecord> records = read_metadata();
  const std::size_t n = records.size();

  rows_.clear();
  rows_.reserve(n);
  bool has_ms1 = false;
  std::vector<std::size_t> no_scan_window;
  std::size_t no_base_peak = 0, no_tic = 0;
  std::vector<std::optional<std::string>> filters(n);
  try {
    for (std::size_t i = 0; i < n; ++i) {
      const SpectrumRecord& r = records[i];
      ScanTypeRow row;
      row.scan_id = static_cast<std::int64_t>(i) + 1;
      row.level = need(r.ms_level, r, "ms level", "MS:1000511");
      if (row.level == 2) {
        if (r.n_precursors > 1) throw ValueError("only one precursor is supported");
        if (r.n_precursors == 0)
          throw MzMLFormatError(fmt::format("MS2 spectrum '{}' has no precursor", r.id));
        double target = need(r.isolation_target_mz, r, "isolation window target m/z", "MS:1000827");
        double lower = need(r.isolation_lower_offset, r, "isolation window lower offset", "MS:1000828");
        double upper = need(r.isolation_upper_offset, r, "isolation window upper offset", "MS:1000829");
        row.precursor = Precursor{target, target - lower, target + upper};
        row.nce = need(r.collision_energy, r, "collision energy", "MS:1000045");
      } else if (row.level == 1) {
        has_ms1 = true;
      } else {
        throw ValueError(fmt::format("unsupported MS level {}", row.level));
      }
      if (!r.has_scan) throw MzMLFormatError(fmt::format("spectrum '{}' has no scan", r.id));
      if (r.filter_string) filters[i] = strip_lock(*r.filter_string);
      row.rt = need(r.scan_start_time_seconds, r, "scan start time", "MS:1000016");
      // The scan window is optional in mzML; a missing bound is taken from
      // the peaks below (NaN until then).
      row.lower_mz = r.scan_window_lower.value_or(kNaN);
      row.upper_mz = r.scan_window_upper.value_or(kNaN);
      if (!r.scan_window_lower || !r.scan_window_upper) no_scan_window.push_back(i);
      if (!r.base_peak_mz || !r.base_peak_intensity) ++no_base_peak;
      if (!r.total_ion_current) ++no_tic;
      rows_.push_back(std::move(row));
    }
  } catch (const MzMLFormatError& e) {
    rethrow_with_path(mzml_file_, e);
  }
  records.clear();
  records.shrink_to_fit();
  if (!no_scan_window.empty()) derive_scan_windows(no_scan_window);
  if (!no_scan_window.empty() || no_base_peak > 0 || no_tic > 0)
    log::debug(
        "{}: {} of {} spectra lack the scan window, {} the base peak and {} the total ion current; "
        "the missing values are taken from the peaks of each spectrum",
        mzml_file_.string(), no_scan_window.size(), n, no_base_peak, no_tic);
  group_windows(has_ms1, filters);
}

void MzMLParser::group_windows(bool has_ms1, const std::vector<std::optional<std::string>>& filters) {
  // Window numbering: MS1 first (window 0), then MS2 targets in order of
  // first occurrence; without MS1 the MS2 windows start at 0.
  std::vector<double> targets;
  std::int64_t first_ms2 = has_ms1 ? 1 : 0;
  for (auto& row : rows_) {
    if (!row.precursor) {
      row.window_index = 0;
      continue;
    }
    double t = row.precursor->mz;
    std::size_t k = 0;
    if (targets.empty() || targets.back() != t) {
      for (k = 0; k < targets.size() && targets[k] != t; ++k) {
      }
      if (k == targets.size()) targets.push_back(t);
    } else {
      k = targets.size() - 1;
    }
    row.window_index = first_ms2 + static_cast<std::int64_t>(k);
  }
  std::size_t n_windows = static_cast<std::size_t>(first_ms2) + targets.size();
  scan_ids_.assign(n_windows, {});
  windows_.assign(n_windows, WindowInfo{});
  std::vector<bool> seen(n_windows, false);
  for (const auto& row : rows_) {
    auto w = static_cast<std::size_t>(row.window_index);
    scan_ids_[w].push_back(row.scan_id);
    WindowInfo& info = windows_[w];
    if (!seen[w]) {
      seen[w] = true;
      info.level = row.level;
      info.lower_mz = row.lower_mz;
      info.upper_mz = row.upper_mz;
      info.first_rt = row.rt;
    }
    // Only a spectrum without peaks and without a scan window leaves a
    // bound missing; the window takes the first one its spectra give.
    if (std::isnan(info.lower_mz)) info.lower_mz = row.lower_mz;
    if (std::isnan(info.upper_mz)) info.upper_mz = row.upper_mz;
    if (!info.precursor && row.precursor) info.precursor = row.precursor;
    if (!info.nce && row.nce) info.nce = row.nce;
  }
  name_windows(filters);
  for (auto& row : rows_) row.name = windows_[static_cast<std::size_t>(row.window_index)].name;
}

namespace {

// A name the container can store as a group name.
bool storable_name(const std::string& name) {
  return !name.empty() && name != "." && name.find('/') == std::string::npos;
}

// The name a window takes from its isolation window: "MS1" for the MS1
// scans; "MS2 416 [400-432]" for the window that targets m/z 416 and
// isolates 400 to 432. Windows never share a target, and every number is
// written in its shortest exact form, so no two windows share such a name.
std::string isolation_name(const WindowInfo& w) {
  if (!w.precursor) return fmt::format("MS{}", w.level);
  return fmt::format("MS{} {} [{}-{}]", w.level, w.precursor->mz, w.precursor->lower_mz, w.precursor->upper_mz);
}

}  // namespace

void MzMLParser::name_windows(const std::vector<std::optional<std::string>>& filters) {
  // The filter string all spectra of a window carry, absent when one lacks
  // it or they differ.
  std::vector<std::optional<std::string>> shared(windows_.size());
  std::vector<bool> seen(windows_.size(), false);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    auto w = static_cast<std::size_t>(rows_[i].window_index);
    if (!seen[w]) {
      seen[w] = true;
      shared[w] = filters[i];
    } else if (shared[w] && filters[i] != shared[w]) {
      shared[w].reset();
    }
  }
  // A window keeps the filter string its spectra share, unless another
  // window has it too, the container cannot store it, or it reads like a
  // name made from an isolation window; any other window is named from its
  // isolation window, so every window of the run has a name of its own.
  std::unordered_map<std::string, std::size_t> uses;
  std::unordered_set<std::string> generated;
  for (std::size_t w = 0; w < windows_.size(); ++w) {
    generated.insert(isolation_name(windows_[w]));
    if (shared[w]) ++uses[*shared[w]];
  }
  std::size_t from_isolation = 0;
  for (std::size_t w = 0; w < windows_.size(); ++w) {
    const auto& f = shared[w];
    if (f && uses[*f] == 1 && storable_name(*f) && !generated.contains(*f)) {
      windows_[w].name = *f;
    } else {
      windows_[w].name = isolation_name(windows_[w]);
      ++from_isolation;
    }
  }
  if (from_isolation > 0)
    log::debug("{}: {} of {} windows are named from their isolation windows (their spectra share no filter "
               "string of their own)",
               mzml_file_.string(), from_isolation, windows_.size());
}

void MzMLParser::derive_scan_windows(const std::vector<std::size_t>& positions) {
  std::vector<std::pair<double, double>> bounds(positions.size(), {kNaN, kNaN});
  reader_->read_many(positions, true, n_threads_, [&](std::size_t slot, SpectrumRecord&& r) {
    if (r.mzs.size() == 0) return;
    double lo = r.mzs[0], hi = r.mzs[0];
    for (std::size_t k = 1; k < r.mzs.size(); ++k) {
      lo = std::min(lo, r.mzs[k]);
      hi = std::max(hi, r.mzs[k]);
    }
    bounds[slot] = {lo, hi};
  });
  for (std::size_t slot = 0; slot < positions.size(); ++slot) {
    ScanTypeRow& row = rows_[positions[slot]];
    if (std::isnan(row.lower_mz)) row.lower_mz = bounds[slot].first;
    if (std::isnan(row.upper_mz)) row.upper_mz = bounds[slot].second;
  }
}

Spectrum MzMLParser::normalize_mzml_spectrum(SpectrumRecord r, std::optional<std::int64_t> scan_id,
                                             std::optional<std::string> name) {
  SpectrumAttrs attrs;
  attrs.level = need(r.ms_level, r, "ms level", "MS:1000511");
  if (name)
    attrs.name = std::move(*name);
  else if (r.filter_string)
    attrs.name = strip_lock(*r.filter_string);
  if (r.isolation_target_mz) {
    double target = *r.isolation_target_mz;
    double lower = need(r.isolation_lower_offset, r, "isolation window lower offset", "MS:1000828");
    double upper = need(r.isolation_upper_offset, r, "isolation window upper offset", "MS:1000829");
    attrs.precursor = Precursor{target, target - lower, target + upper};
  }
  attrs.scan_id = scan_id;
  double rt = need(r.scan_start_time_seconds, r, "scan start time", "MS:1000016");
  if (!r.arrays_decoded)
    throw ValueError(fmt::format("spectrum '{}' was read without its peak arrays", r.id));
  attrs.base_mz = r.base_peak_mz;
  attrs.base_int = r.base_peak_intensity;
  attrs.tic = r.total_ion_current;
  if (!attrs.base_mz || !attrs.base_int || !attrs.tic) {
    // Terms the file leaves out (they are optional in mzML) are taken from
    // the peaks: the most intense one (the first of equals) and the sum of
    // the intensities. A spectrum without peaks gets 0.0 for all three.
    PeakSummary peaks = summarize(r.mzs, r.intensities);
    if (!attrs.base_mz) attrs.base_mz = peaks.base_mz;
    if (!attrs.base_int) attrs.base_int = peaks.base_int;
    if (!attrs.tic) attrs.tic = peaks.tic;
  }
  return Spectrum(narrow(std::move(r.mzs)), narrow(std::move(r.intensities)), rt, std::move(attrs));
}

Spectrum MzMLParser::get_spectrum(std::int64_t scan_id) const {
  std::int64_t ids[] = {scan_id};
  return std::move(get_spectra(ids).front());
}

std::vector<Spectrum> MzMLParser::get_spectra(std::span<const std::int64_t> scan_ids) const {
  std::vector<std::size_t> positions;
  positions.reserve(scan_ids.size());
  for (auto id : scan_ids) {
    if (id <= 0 || id > n_spectra())
      throw ValueError(fmt::format("scan_id must be positive, got {}", id));
    positions.push_back(static_cast<std::size_t>(id - 1));
  }
  std::vector<std::optional<Spectrum>> slots(positions.size());
  reader_->read_many(positions, true, n_threads_, [&](std::size_t slot, SpectrumRecord&& r) {
    try {
      // Every spectrum carries its window's name, as the window's map needs.
      const auto& row = rows_[positions[slot]];
      slots[slot].emplace(normalize_mzml_spectrum(std::move(r), scan_ids[slot],
                                                  windows_[static_cast<std::size_t>(row.window_index)].name));
    } catch (const MzMLFormatError& e) {
      rethrow_with_path(mzml_file_, e);
    }
  });
  std::vector<Spectrum> out;
  out.reserve(slots.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

std::vector<WindowScans> MzMLParser::spectra_maps_info() const {
  std::vector<WindowScans> out(scan_ids_.size());
  for (std::size_t w = 0; w < scan_ids_.size(); ++w) {
    out[w].precursor_mass = windows_[w].level == 1 || !windows_[w].precursor
                                ? 0.0
                                : rows_[static_cast<std::size_t>(scan_ids_[w].front() - 1)].precursor->mz;
    for (auto id : scan_ids_[w]) out[w].scan_indices.push_back(id - 1);
  }
  return out;
}

std::string MzMLParser::to_string() const {
  return fmt::format("MzMLParser(mzml_file={})", mzml_file_.string());
}

// ---------------------------------------------------------------------------
// MzMLRun

namespace {

std::unique_ptr<MzMLParser> open_mzml(const std::filesystem::path& filename,
                                      std::optional<bool> centroid, int n_threads) {
  // Spectra of an mzML file are taken as the file stores them (centroided
  // or not); there is nothing to switch.
  if (centroid) log::debug("mzML spectra are read as stored in {}", filename.string());
  return std::make_unique<MzMLParser>(filename, n_threads);
}

RunAttrs mzml_attrs(const MzMLParser& parser) {
  RunAttrs attrs = RunAttrs::object();
  const std::string& model = parser.reader().instrument_model();
  attrs["instrument_model"] = model.empty() ? std::string("Unknown") : model;
  attrs["ms1_resolution"] = std::numeric_limits<double>::quiet_NaN();
  attrs["ms2_resolution"] = std::numeric_limits<double>::quiet_NaN();
  return attrs;
}

}  // namespace

MzMLRun::MzMLRun(const std::filesystem::path& filename, std::optional<std::string> name,
                 std::optional<std::string> condition, std::optional<std::int64_t> replicate,
                 std::optional<bool> centroid, std::string mode, TrimZeros trim_zeros,
                 int n_threads)
    : MzMLRun(open_mzml(filename, centroid, n_threads), std::move(name), std::move(condition),
              replicate, centroid, std::move(mode), trim_zeros) {}

MzMLRun::MzMLRun(std::unique_ptr<MzMLParser> parser, std::optional<std::string> name,
                 std::optional<std::string> condition, std::optional<std::int64_t> replicate,
                 std::optional<bool> centroid, std::string mode, TrimZeros trim_zeros)
    : ThermoRun(BaseOnly{}, name ? *name : parser->name(), parser->windows().size(),
                std::move(condition), replicate, mzml_attrs(*parser), centroid, std::move(mode),
                trim_zeros),
      parser_(std::move(parser)) {}

SpectraMapPtr MzMLRun::fetch_item(std::size_t item) const {
  const auto& ids = parser_->scan_ids();
  if (item >= ids.size() || ids[item].empty())
    throw ValueError(fmt::format("no scans found for window index {}", item));
  SpectraMap flat(parser_->get_spectra(ids[item]));
  log::debug("Loaded {} spectra for {}", flat.length(), item);
  return convert_spectra_map(flat, mode_, trim_threshold_);
}

WindowTable MzMLRun::window_table() const {
  if (!window_table_) window_table_ = run_window_table(parser_->windows());
  return *window_table_;
}

SharedArray<float> MzMLRun::rts() const {
  if (!rts_) {
    const auto& rows = parser_->scan_type_table();
    std::vector<float> rts(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) rts[i] = static_cast<float>(rows[i].rt);
    rts_ = SharedArray<float>(std::move(rts));
  }
  return *rts_;
}

}  // namespace karvost::vyx
