#pragma once
// The Thermo raw-file bridge that the run parsers see
// (karvost::vyx::thermo::ThermoBridge and its RawFile, RawFileAccess and
// ScanEvent), implemented over the record wrappers of this library and the
// .NET raw-file library they call.
//
// The vyx layer holds the bridge only through a loader; `install_vendor_bridges`
// installs `load_thermo_bridge` there. Nothing starts before a ".raw" run is
// opened: the first call of the loader starts the .NET runtime and loads the
// vendor assemblies, once per process.
#include <filesystem>
#include <memory>

#include "vyx/parsers/thermo_bridge.h"

namespace karvost::halvane {

class RawFile;

// The bridge over the vendor library. Its `open` builds a `halvane::RawFile`
// (file-not-found error for a path that is not a file, RawFileError for a
// file the vendor library cannot open or opens with errors).
class ThermoBridgeImpl final : public vyx::thermo::ThermoBridge {
 public:
  std::unique_ptr<vyx::thermo::RawFile> open(const std::filesystem::path& path,
                                             vyx::thermo::Device device = vyx::thermo::Device::MS,
                                             int instrument_index = 1) const override;
};

// Wraps an open raw file of this library in the vyx-level interface.
std::unique_ptr<vyx::thermo::RawFile> to_vyx_raw_file(std::unique_ptr<RawFile> raw_file);

// The loader: runs the runtime start-up on its first call and returns the
// bridge, or null (one warning logged by the start-up) when the runtime or
// the vendor assemblies are missing. Later calls give the same answer.
std::shared_ptr<const vyx::thermo::ThermoBridge> load_thermo_bridge();

}  // namespace karvost::halvane
