#pragma once
// Opening an MS file directly, without converting it, as a DIA run chosen by
// its suffix (compared in lower case):
//
//   ".d"              the Bruker timsTOF reader (centroid false, whatever asked)
//   ".hdf"            NotImplementedError "The HDF file was converted from the
//                     tims file, so it was removed as there was no need to
//                     implement it."
//   ".raw"            ThermoDIARun (path, centroid)
//   ".wiff"           SciexDIARun (path, centroid)
//   ".mzml", ".mzxml" MzMLDIARun (path)
//   anything else     ValueError "Unknown file extension {file_extension} for
//                     file at {dia_data_path}"
//
// A reader is set up only when a file of its kind is opened, so a missing
// vendor library affects only its own kind. The readers' own errors reach
// the caller unchanged.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "readers/load_dia_run_base.h"

namespace karvost::readers {

using DirectDIARunPtr = std::shared_ptr<DirectDIARun>;

DirectDIARunPtr load_dia_run(const std::filesystem::path& dia_data_path, bool centroid = true);

// Replaces the opener of Bruker ".d" folders (path, centroid), by default
// `TimsDIARun`; an empty function restores the default.
using TimsDIARunOpener = std::function<DirectDIARunPtr(const std::filesystem::path&, bool centroid)>;
void set_tims_dia_run_opener(TimsDIARunOpener opener);

// Library parameters derived from a run: precursor and fragment m/z ranges
// (smallest and largest `lower_mz` of the level-1 and of the level-2
// windows), the largest NCE of the level-2 windows and the instrument class
// of the run's model word. ValueError for a model word that
// INSTRUMENT_MAP lacks.
struct LibraryParams {
  std::pair<double, double> precursor_mz_range;
  std::pair<double, double> fragment_mz_range;
  double nce = 0.0;
  std::string instrument;
};
LibraryParams get_library_params(const std::filesystem::path& ms_file);

// Lets loading a settings file detect the instrument of its first run by
// opening it with `load_dia_run` (centroid true) and reading its attribute
// "instrument_model". Call once at start (main, tests).
void install_instrument_detection();

}  // namespace karvost::readers
