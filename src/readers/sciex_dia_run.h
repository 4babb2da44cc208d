#pragma once
// A SCIEX ".wiff" file opened directly as a DIA run.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "readers/load_dia_run_base.h"
#include "vyx/parsers/wiff_parser.h"

namespace karvost::readers {

class SciexDIARun : public vyx::SciexRun, public DirectDIARun {
 public:
  // The arguments of `SciexRun`. The windows are ordered by the `first_rt`
  // of the WIFF parser's window table; start and end are the retention
  // times of the parser's spectra 0 and n_spectra - 1.
  explicit SciexDIARun(const std::filesystem::path& filename,
                       std::optional<bool> centroid = std::nullopt, std::string mode = "auto");
  std::string class_name() const override { return "SciexDIARun"; }

  vyx::Run& as_run() override { return *this; }
  const vyx::Run& as_run() const override { return *this; }
  const std::string& name() const override { return vyx::Run::name(); }
  const vyx::RunAttrs& attrs() const noexcept override { return vyx::Run::attrs(); }

  const NDArray<float>& cycle() const override { return geometry_.cycle; }
  std::int64_t cycle_length() const override { return geometry_.cycle_length; }
  // The retention time of every spectrum of every map, sorted ascending
  // (reads every map once, on first use).
  SharedArray<float> rts() const override;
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
  DIAGeometry geometry_;
  std::vector<std::int64_t> window_order_;
  std::int64_t frame_max_index_ = 0;
  mutable std::optional<SharedArray<float>> all_rts_;
};

}  // namespace karvost::readers
