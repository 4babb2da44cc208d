#pragma once
// The search-facing view of a run stored in the container file.
//
//   readers::VYXDIAExperiment experiment(path, "r", std::nullopt, /*swmr=*/true);
//   auto run = experiment[run_index];   // this run's view only, built now
//   auto spectra = run->get_kernel_arrays();
//
// A view is complete once built: every map is fetched (as views of the
// container's memory map, no peak data copied), the window table read and
// the cycle geometry computed. Only the runs asked for are built.
//
// Frame and scan axes of ".d" runs: the search indexes `rts` by frame number
// (frame limits are cycle numbers times the cycle length plus the zeroth
// frame) and `mobilities` by scan number (the scan of a map, `scan_indices`,
// is compared with scan limits derived from `mobilities`). The view
// therefore takes both from the axes the writer stored with the run
// (`frame_rts`: the time of every frame, also of frames that hold no
// spectrum and of frames that share a time; `scan_mobilities`: the 1/K0 of
// every scan, also of scans outside every isolation window). A list of the
// distinct spectrum times or of the distinct window mobilities would shift
// every later frame or scan as soon as one frame holds no spectrum, two
// frames share a time, or the windows do not start at scan 0. A file
// written without those axes is read with the distinct-value lists and a
// warning that its frame and scan positions may be shifted.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "readers/dia_run.h"
#include "vyx/container/vyx_file.h"

namespace karvost::readers {

// The cycle geometry of a run (all fields of the `DIARun` protocol besides
// name, attributes and kernel arrays).
struct DIAGeometry {
  bool is_tims = false;
  NDArray<float> mz_ranges;                       // n x 2
  SharedArray<std::int64_t> window_precursor_indices;
  SharedArray<std::int64_t> window_indices;
  SharedArray<std::int32_t> scan_indices;
  NDArray<float> cycle;                           // 4-D
  bool has_mobility = false;
  std::int64_t zeroth_frame = 0;
  SharedArray<float> mobilities;
  std::int64_t cycle_length = 0;
  std::int64_t scan_max_index = 0;
  SharedArray<float> rts;
  std::int64_t precursor_cycle_max_index = 0;
  bool has_ms1 = false;
  float start_rt = 0.0f;
  float end_rt = 0.0f;
  // True when the frame or scan axis had to be rebuilt from the maps
  // because the file lacks the stored axes.
  bool axes_rebuilt = false;
};

// What the geometry is computed from.
struct GeometrySource {
  std::string run;                                      // for messages
  bool is_tims = false;
  const vyx::WindowTable* window_table = nullptr;       // the stored run's table
  const std::vector<vyx::SpectraMapPtr>* maps = nullptr;  // every map, in map order
  const std::optional<NDArray<double>>* cycle = nullptr;            // ".d"
  const std::optional<SharedArray<float>>* frame_rts = nullptr;     // ".d", may be absent
  const std::optional<SharedArray<float>>* scan_mobilities = nullptr;  // ".d", may be absent
};

// ValueError "Run '{run}' has no spectra maps and cannot be viewed" for a
// run without maps; ContainerFormatError for a ".d" run without `cycle` or
// with axes that do not fit its cycle.
DIAGeometry build_dia_geometry(const GeometrySource& source);

class VYXDIARun : public vyx::VYXRun, public DIARun {
 public:
  // Builds the complete view; the container file must allow reading.
  VYXDIARun(std::shared_ptr<vyx::ContainerFile> file, vyx::StoredRunInfo info,
            vyx::MemoryMapPtr memory_map);
  std::string class_name() const override { return "VYXDIARun"; }

  const std::string& name() const override { return vyx::Run::name(); }
  const vyx::RunAttrs& attrs() const noexcept override { return vyx::Run::attrs(); }
  bool is_tims() const noexcept { return geometry_.is_tims; }
  const DIAGeometry& geometry() const noexcept { return geometry_; }

  const NDArray<float>& cycle() const override { return geometry_.cycle; }
  std::int64_t cycle_length() const override { return geometry_.cycle_length; }
  SharedArray<float> rts() const override { return geometry_.rts; }
  float start_rt() const override { return geometry_.start_rt; }
  float end_rt() const override { return geometry_.end_rt; }
  const SharedArray<float>& mobilities() const override { return geometry_.mobilities; }
  std::int64_t zeroth_frame() const override { return geometry_.zeroth_frame; }
  std::int64_t precursor_cycle_max_index() const override { return geometry_.precursor_cycle_max_index; }
  std::int64_t scan_max_index() const override { return geometry_.scan_max_index; }
  bool has_mobility() const override { return geometry_.has_mobility; }
  bool has_ms1() const override { return geometry_.has_ms1; }
  const NDArray<float>& mz_ranges() const override { return geometry_.mz_ranges; }
  const SharedArray<std::int64_t>& window_precursor_indices() const override {
    return geometry_.window_precursor_indices;
  }
  const SharedArray<std::int64_t>& window_indices() const override { return geometry_.window_indices; }
  const SharedArray<std::int32_t>& scan_indices() const override { return geometry_.scan_indices; }

  // The stored maps' arrays in window-index order (views of the file).
  // TypeError when a map is not in the canonical layout.
  vyx::SpectraMaps get_kernel_arrays() const override;

 private:
  DIAGeometry geometry_;
};

using VYXDIARunPtr = std::shared_ptr<VYXDIARun>;

// The container file opened so that its runs are search views.
class VYXDIAExperiment : public vyx::VYXExperiment {
 public:
  explicit VYXDIAExperiment(const std::filesystem::path& filename, std::string_view mode = "r",
                            std::optional<std::string> name = std::nullopt, bool swmr = false)
      : vyx::VYXExperiment(filename, mode, std::move(name), swmr) {}
  std::string class_name() const override { return "VYXDIAExperiment"; }

  // The view of run `index`, built on first use (only this run).
  VYXDIARunPtr operator[](std::int64_t index) const;
  VYXDIARunPtr run(std::int64_t index) const { return (*this)[index]; }

 protected:
  vyx::VYXRunPtr make_run(hid_t file, vyx::StoredRunInfo info) const override;
};

}  // namespace karvost::readers
