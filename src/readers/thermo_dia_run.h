#pragma once
// A Thermo ".raw" file opened directly as a DIA run.
#include <filesystem>
#include <optional>
#include <vector>

#include "readers/load_dia_run_base.h"
#include "vyx/parsers/thermo_parser.h"

namespace karvost::readers {

class ThermoDIARun : public vyx::ThermoRun, public DirectDIARun {
 public:
  // The arguments of `ThermoRun`; the geometry is computed from its window
  // table (no peaks are read).
  explicit ThermoDIARun(const std::filesystem::path& filename,
                        std::optional<bool> centroid = std::nullopt, std::string mode = "auto");
  // Over a raw file the bridge has opened already.
  explicit ThermoDIARun(std::unique_ptr<vyx::thermo::RawFile> raw_file,
                        std::optional<bool> centroid = std::nullopt, std::string mode = "auto");
  std::string class_name() const override { return "ThermoDIARun"; }

  vyx::Run& as_run() override { return *this; }
  const vyx::Run& as_run() const override { return *this; }
  const std::string& name() const override { return vyx::Run::name(); }
  const vyx::RunAttrs& attrs() const noexcept override { return vyx::Run::attrs(); }

  const NDArray<float>& cycle() const override { return geometry_.cycle; }
  std::int64_t cycle_length() const override { return geometry_.cycle_length; }
  SharedArray<float> rts() const override { return vyx::ThermoRun::rts(); }
  float start_rt() const override { return geometry_.start_rt; }
  float end_rt() const override { return geometry_.end_rt; }
  const SharedArray<float>& mobilities() const override { return geometry_.mobilities; }
  std::int64_t zeroth_frame() const override { return geometry_.zeroth_frame; }
  std::int64_t precursor_cycle_max_index() const override { return geometry_.precursor_cycle_max_index; }
  std::int64_t scan_max_index() const override { return geometry_.scan_max_index; }
  std::int64_t frame_max_index() const override { return frame_max_index_; }
  bool has_mobility() const override { return geometry_.has_mobility; }
  bool has_ms1() const override { return geometry_.has_ms1; }
  const NDArray<float>& mz_ranges() const override { return geometry_.mz_ranges; }
  const SharedArray<std::int64_t>& window_precursor_indices() const override {
    return geometry_.window_precursor_indices;
  }
  const SharedArray<std::int64_t>& window_indices() const override { return geometry_.window_indices; }
  const SharedArray<std::int32_t>& scan_indices() const override { return geometry_.scan_indices; }
  const std::vector<std::int64_t>& window_order() const override { return window_order_; }
  // TypeError unless every map is canonical (mode "auto" makes maps of more
  // than 4096 spectra sparse).
  vyx::SpectraMaps get_kernel_arrays() const override { return canonical_kernel_arrays(*this); }

 private:
  void init_geometry();

  DIAGeometry geometry_;
  std::vector<std::int64_t> window_order_;
  std::int64_t frame_max_index_ = 0;
};

}  // namespace karvost::readers
