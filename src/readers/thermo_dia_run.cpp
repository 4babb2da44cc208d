#include "readers/thermo_dia_run.h"

namespace karvost::readers {

ThermoDIARun::ThermoDIARun(const std::filesystem::path& filename, std::optional<bool> centroid,
                           std::string mode)
    : vyx::ThermoRun(filename, std::nullopt, std::nullopt, std::nullopt, centroid, std::move(mode)) {
  init_geometry();
}

ThermoDIARun::ThermoDIARun(std::unique_ptr<vyx::thermo::RawFile> raw_file,
                           std::optional<bool> centroid, std::string mode)
    : vyx::ThermoRun(std::move(raw_file), std::nullopt, std::nullopt, std::nullopt, centroid,
                     std::move(mode)) {
  init_geometry();
}

void ThermoDIARun::init_geometry() {
  std::int64_t n_spectra = parser().n_spectra();
  geometry_ = flat_run_geometry(window_table(), vyx::ThermoRun::rts(), n_spectra, window_order_);
  frame_max_index_ = n_spectra - 1;
}

}  // namespace karvost::readers
