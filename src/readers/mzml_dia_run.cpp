/*
 * Builds the parser run first, then derives the cycle geometry from that run's window table,
 * retention times and spectrum count.
 */
#include "readers/mzml_dia_run.h"

namespace karvost::readers {

MzMLDIARun::MzMLDIARun(const std::filesystem::path& filename, std::optional<bool> centroid,
                       std::string mode, int n_threads)
    : FlatDirectDIARun(filename, std::nullopt, std::nullopt, std::nullopt, centroid, std::move(mode),
                       false, n_threads) {
  init_geometry(mzml_parser().n_spectra());
}

}  // namespace karvost::readers
