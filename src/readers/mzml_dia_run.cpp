#include "readers/mzml_dia_run.h"

namespace karvost::readers {

MzMLDIARun::MzMLDIARun(const std::filesystem::path& filename, std::optional<bool> centroid,
                       std::string mode, int n_threads)
    : vyx::MzMLRun(filename, std::nullopt, std::nullopt, std::nullopt, centroid, std::move(mode),
                   false, n_threads) {
  init_geometry();
}

void MzMLDIARun::init_geometry() {
  std::int64_t n_spectra = mzml_parser().n_spectra();
  geometry_ = flat_run_geometry(window_table(), vyx::MzMLRun::rts(), n_spectra, window_order_);
  frame_max_index_ = n_spectra - 1;
}

}  // namespace karvost::readers
