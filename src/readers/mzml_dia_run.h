#pragma once
// An indexed mzML file opened directly as a DIA run.
#include <filesystem>
#include <optional>
#include <string>

#include "readers/load_dia_run_base.h"
#include "vyx/parsers/mzml_parser.h"

namespace karvost::readers {

class MzMLDIARun : public FlatDirectDIARun<vyx::MzMLRun> {
 public:
  // The arguments of `MzMLRun`; the geometry is computed from its window
  // table (no peaks are read). Its instrument model is always "Unknown".
  explicit MzMLDIARun(const std::filesystem::path& filename, std::optional<bool> centroid = std::nullopt,
                      std::string mode = "auto", int n_threads = 1);
  std::string class_name() const override { return "MzMLDIARun"; }
};

}  // namespace karvost::readers
