#pragma once
// A Thermo ".raw" file opened directly as a DIA run.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "readers/load_dia_run_base.h"
#include "vyx/parsers/thermo_parser.h"

namespace karvost::readers {

class ThermoDIARun : public FlatDirectDIARun<vyx::ThermoRun> {
 public:
  // The arguments of `ThermoRun`; the geometry is computed from its window
  // table (no peaks are read).
  explicit ThermoDIARun(const std::filesystem::path& filename,
                        std::optional<bool> centroid = std::nullopt, std::string mode = "auto");
  // Over a raw file the bridge has opened already.
  explicit ThermoDIARun(std::unique_ptr<vyx::thermo::RawFile> raw_file,
                        std::optional<bool> centroid = std::nullopt, std::string mode = "auto");
  std::string class_name() const override { return "ThermoDIARun"; }
};

}  // namespace karvost::readers
