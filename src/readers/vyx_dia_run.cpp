#include "readers/vyx_dia_run.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "foundation/logging.h"
#include "readers/kernel_arrays.h"

namespace karvost::readers {

namespace {

[[noreturn]] void damaged(const std::string& run, const std::string& what) {
  throw vyx::ContainerFormatError(fmt::format("Damaged or foreign container file: run '{}': {}", run, what));
}

template <typename T>
std::vector<T> column_or_fail(const vyx::WindowTable& table, const std::string& name, const std::string& run) {
  if (!table.has_column(name)) damaged(run, fmt::format("the window table lacks '{}'", name));
  return table.column_as<T>(name);
}

// Stand-ins for the scan fields of a run without ion mobility. Such a run
// has one scan (scan_max_index 1), whose limits the search fixes without
// placing anything by the mobility axis or the scan indices, so both hold
// the same two entries for every such run, not one value per scan or map.
constexpr float kNoMobilityAxis[] = {1e-06f, 0.0f};
constexpr std::int32_t kNoMobilityScanIndices[] = {0, 1};
constexpr std::int64_t kNoMobilityScanMaxIndex = 1;
// Isolation bounds of an MS1 map (NaN in the window table) in the cycle of
// a run without ion mobility: not positive, so the precursor m/z range that
// the search takes from the cycle's positive bounds leaves them out.
constexpr float kMs1CycleBound = -1.0f;
// Retention time of the zeroth frame that ".d" runs count in front of
// their first frame (it holds no spectra).
constexpr float kZerothFrameRt = 0.0f;

// Row order of every per-map array: ascending first retention time, ties
// by window index (a stable sort of rows that are in window order).
std::vector<std::size_t> rows_by_first_rt(const std::vector<float>& first_rt) {
  std::vector<std::size_t> order(first_rt.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    float x = first_rt[a], y = first_rt[b];
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x < y;
  });
  return order;
}

// The retention times of all spectra of all maps, ascending, repeats kept.
std::vector<float> spectrum_rts(const std::vector<vyx::SpectraMapPtr>& maps) {
  std::vector<float> all;
  for (const auto& m : maps) {
    auto r = m->rts();
    all.insert(all.end(), r.begin(), r.end());
  }
  std::sort(all.begin(), all.end());
  return all;
}

// ".d" windows: each map's precursor index, window index and scan index.
void fill_tims_windows(DIAGeometry& g, const GeometrySource& src, const std::vector<std::size_t>& order) {
  const auto& table = *src.window_table;
  const auto& labels = table.labels();
  auto precursor_index = column_or_fail<std::int64_t>(table, "precursor_index", src.run);
  auto scan_index = column_or_fail<std::int64_t>(table, "scan_index", src.run);
  const std::size_t n = order.size();
  std::vector<std::int64_t> wpi(n), wi(n);
  std::vector<std::int32_t> si(n);
  for (std::size_t k = 0; k < n; ++k) {
    wpi[k] = precursor_index[order[k]];
    wi[k] = labels[order[k]];
    si[k] = static_cast<std::int32_t>(scan_index[order[k]]);
  }
  g.window_precursor_indices = SharedArray<std::int64_t>(std::move(wpi));
  g.window_indices = SharedArray<std::int64_t>(std::move(wi));
  g.scan_max_index = static_cast<std::int64_t>(*std::max_element(si.begin(), si.end())) + 1;
  g.scan_indices = SharedArray<std::int32_t>(std::move(si));
}

// ".d" scan axis: the stored 1/K0 of every scan number, or else the
// distinct window mobilities, descending.
void fill_tims_scan_axis(DIAGeometry& g, const GeometrySource& src) {
  const std::int64_t n_scans = g.cycle.dim(2);
  if (src.scan_mobilities && *src.scan_mobilities) {
    const auto& mob = **src.scan_mobilities;
    if (static_cast<std::int64_t>(mob.size()) != n_scans)
      damaged(src.run, fmt::format("'scan_mobilities' holds {} scans but the cycle {}", mob.size(), n_scans));
    if (g.scan_max_index > n_scans)
      damaged(src.run, fmt::format("scan {} lies past the cycle's {} scans", g.scan_max_index - 1, n_scans));
    g.mobilities = mob;
    return;
  }
  auto pm = column_or_fail<float>(*src.window_table, "precursor_mobility", src.run);
  std::vector<float> mob;
  for (float v : pm)
    if (!std::isnan(v)) mob.push_back(v);
  std::sort(mob.begin(), mob.end(), std::greater<>());
  mob.erase(std::unique(mob.begin(), mob.end()), mob.end());
  g.mobilities = SharedArray<float>(std::move(mob));
  g.axes_rebuilt = true;
}

// ".d" frame axis: the stored time of every frame number, or else the
// zeroth frame's time followed by the distinct spectrum times.
void fill_tims_frame_axis(DIAGeometry& g, const GeometrySource& src) {
  if (src.frame_rts && *src.frame_rts) {
    const auto& fr = **src.frame_rts;
    if (fr.empty()) damaged(src.run, "'frame_rts' is empty");
    for (std::size_t i = 1; i < fr.size(); ++i)
      if (fr[i] < fr[i - 1]) damaged(src.run, fmt::format("'frame_rts' decreases at frame {}", i));
    g.rts = fr;
    return;
  }
  std::vector<float> all = spectrum_rts(*src.maps);
  all.erase(std::unique(all.begin(), all.end()), all.end());
  all.insert(all.begin(), kZerothFrameRt);
  g.rts = SharedArray<float>(std::move(all));
  g.axes_rebuilt = true;
}

// A ".d" run: windows, the stored quadrupole cycle, and its frame and scan
// axes; frame 0 is the zeroth frame.
void fill_tims_geometry(DIAGeometry& g, const GeometrySource& src, const std::vector<std::size_t>& order) {
  fill_tims_windows(g, src, order);
  if (!src.cycle || !*src.cycle) damaged(src.run, "the quadrupole cycle 'cycle' is missing");
  const auto& cycle64 = **src.cycle;
  std::vector<float> cycle32(cycle64.flat().begin(), cycle64.flat().end());
  g.cycle = NDArray<float>(std::move(cycle32), cycle64.shape());
  g.cycle_length = g.cycle.dim(1);
  g.has_mobility = true;
  g.zeroth_frame = 1;
  fill_tims_scan_axis(g, src);
  fill_tims_frame_axis(g, src);
  g.precursor_cycle_max_index = static_cast<std::int64_t>(g.rts.size()) / g.cycle.dim(1);
}

// A run without ion mobility: maps are windows in their own order, the
// cycle is the windows' isolation bounds, and the scan fields are the
// single-scan stand-ins.
void fill_flat_geometry(DIAGeometry& g, const GeometrySource& src, const std::vector<std::size_t>& order) {
  const auto& labels = src.window_table->labels();
  const std::size_t n = order.size();
  std::vector<std::int64_t> wpi(n), wi(n);
  for (std::size_t k = 0; k < n; ++k) {
    wpi[k] = labels[order[k]];
    wi[k] = static_cast<std::int64_t>(k);
  }
  g.window_precursor_indices = SharedArray<std::int64_t>(std::move(wpi));
  g.window_indices = SharedArray<std::int64_t>(std::move(wi));
  g.scan_indices = SharedArray<std::int32_t>(
      std::vector<std::int32_t>(std::begin(kNoMobilityScanIndices), std::end(kNoMobilityScanIndices)));
  std::vector<float> cycle(g.mz_ranges.flat().begin(), g.mz_ranges.flat().end());
  for (auto& v : cycle)
    if (std::isnan(v)) v = kMs1CycleBound;
  g.cycle = NDArray<float>(std::move(cycle), {1, static_cast<std::int64_t>(n), 1, 2});
  g.has_mobility = false;
  g.zeroth_frame = 0;
  g.mobilities = SharedArray<float>(std::vector<float>(std::begin(kNoMobilityAxis), std::end(kNoMobilityAxis)));
  g.cycle_length = static_cast<std::int64_t>(n);
  g.scan_max_index = kNoMobilityScanMaxIndex;
  std::vector<float> all = spectrum_rts(*src.maps);
  const auto n_spectra = static_cast<std::int64_t>(all.size());
  g.rts = SharedArray<float>(std::move(all));
  g.precursor_cycle_max_index = n_spectra / g.cycle.dim(1);
}

}  // namespace

DIAGeometry build_dia_geometry(const GeometrySource& src) {
  const auto& table = *src.window_table;
  const auto& maps = *src.maps;
  std::size_t n = table.n_rows();
  if (n == 0 || maps.empty())
    throw ValueError(fmt::format("Run '{}' has no spectra maps and cannot be viewed", src.run));
  if (maps.size() != n)
    damaged(src.run, fmt::format("{} maps but {} window-table rows", maps.size(), n));

  DIAGeometry g;
  g.is_tims = src.is_tims;
  auto first_rt = column_or_fail<float>(table, "first_rt", src.run);
  auto lower = column_or_fail<float>(table, "precursor_lower_mz", src.run);
  auto upper = column_or_fail<float>(table, "precursor_upper_mz", src.run);
  const std::vector<std::size_t> order = rows_by_first_rt(first_rt);

  std::vector<float> ranges(2 * n);
  for (std::size_t k = 0; k < n; ++k) {
    ranges[2 * k] = lower[order[k]];
    ranges[2 * k + 1] = upper[order[k]];
  }
  g.mz_ranges = NDArray<float>(std::move(ranges), {static_cast<std::int64_t>(n), 2});
  g.has_ms1 = std::isnan(lower[order[0]]);

  if (src.is_tims)
    fill_tims_geometry(g, src, order);
  else
    fill_flat_geometry(g, src, order);
  if (g.rts.empty())
    throw ValueError(fmt::format("Run '{}' has no spectra and cannot be viewed", src.run));
  g.start_rt = g.rts.front();
  g.end_rt = g.rts.back();
  return g;
}

VYXDIARun::VYXDIARun(std::shared_ptr<vyx::ContainerFile> file, vyx::StoredRunInfo info,
                     vyx::MemoryMapPtr memory_map)
    : vyx::VYXRun(std::move(file), std::move(info), std::move(memory_map)) {
  load_all_maps();
  GeometrySource src;
  src.run = info_.name;
  src.is_tims = info_.file_format == vyx::TIMS_FILE_FORMAT;
  src.window_table = &*window_table_;
  src.maps = &slots_;
  src.cycle = &info_.cycle;
  src.frame_rts = &info_.frame_rts;
  src.scan_mobilities = &info_.scan_mobilities;
  geometry_ = build_dia_geometry(src);
  if (geometry_.axes_rebuilt)
    log::warning(
        "Run '{}' was stored without its frame times and scan mobilities; they are rebuilt from the "
        "spectra, and frames without spectra or scans outside every window may shift the frame and scan "
        "positions",
        info_.name);
}

vyx::SpectraMaps VYXDIARun::get_kernel_arrays() const { return readers::get_kernel_arrays(slots_, info_.name); }

VYXDIARunPtr VYXDIAExperiment::operator[](std::int64_t index) const {
  auto run = std::dynamic_pointer_cast<VYXDIARun>(vyx::VYXExperiment::operator[](index));
  if (!run) throw RuntimeError("A run appended in this session has no search view; open the file for reading");
  return run;
}

vyx::VYXRunPtr VYXDIAExperiment::make_run(hid_t, vyx::StoredRunInfo info) const {
  return std::make_shared<VYXDIARun>(container(), std::move(info), memory_map());
}

}  // namespace karvost::readers
