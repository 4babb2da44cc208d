/*
 * Both constructors build the parser run first, then size the cycle geometry by its spectrum
 * count.
 */
#include "readers/thermo_dia_run.h"

namespace karvost::readers {

ThermoDIARun::ThermoDIARun(const std::filesystem::path& filename, std::optional<bool> centroid,
                           std::string mode)
    : FlatDirectDIARun(filename, std::nullopt, std::nullopt, std::nullopt, centroid, std::move(mode)) {
  init_geometry(parser().n_spectra());
}

// The raw file is taken by value and moved into the parser run, so the caller gives up ownership.
ThermoDIARun::ThermoDIARun(std::unique_ptr<vyx::thermo::RawFile> raw_file,
                           std::optional<bool> centroid, std::string mode)
    : FlatDirectDIARun(std::move(raw_file), std::nullopt, std::nullopt, std::nullopt, centroid,
                       std::move(mode)) {
  init_geometry(parser().n_spectra());
}

}  // namespace karvost::readers
