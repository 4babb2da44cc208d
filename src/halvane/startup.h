#pragma once
// The Thermo bridge's runtime start-up: the .NET runtime (CoreCLR tried
// first, then Mono), the assembly folder chosen by the runtime's version,
// the framework references and the vendor assemblies, once per process.
//
// The vendor assemblies lie in the folder "dll" beside the program, one
// subfolder per runtime generation ("net8", "net5", "net4"): in a build
// tree <build>/dll, in an installed tree <prefix>/lib/karvost/dll;
// KARVOST_DLL_DIR, when set, names another folder "dll".
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "halvane/dotnet_host.h"

namespace karvost::halvane {

// "net8" for version 8 or more, "net5" for 5 to 7, "net4" below 5.
std::string net_version_for(int dotnet_version);

// The folder "dll" (DLL_BASE_PATH), absolute; it need not exist.
std::filesystem::path dll_base_path();
// DLL_BASE_PATH joined with the net version, absolute, with forward slashes.
std::string dll_path_for(const std::filesystem::path& dll_base, std::string_view net_version);

// The framework assemblies referenced before the vendor ones, in order:
// "System", "System.Core", "System.Data", "System.Configuration",
// "System.Xml", "mscorlib".
const std::vector<std::string>& framework_assemblies();

// One vendor assembly of the Thermo bridge.
struct VendorAssembly {
  std::string file;         // "ThermoFisher.CommonCore.Data.dll"
  bool loaded_below_5;      // false for the one loaded only on runtime 5 or more
};
// The vendor table, in load order.
const std::vector<VendorAssembly>& thermo_vendor_assemblies();
// File names loaded on a runtime of this major version, in order.
std::vector<std::string> thermo_assembly_files(int dotnet_version);

// Loads the vendor assemblies from `dll_path` into the host: on runtime 5 or
// more each is loaded and referenced by the name it reports before the next
// one; below 5 each is referenced by its path. FileNotFoundError naming the
// first missing file; ImportError for one that is no loadable assembly.
void load_thermo_assemblies(DotNetHost& host, const std::string& dll_path, int dotnet_version);

// The process-wide bridge state, set once by the start-up.
struct BridgeState {
  int dotnet_version = 0;          // DOTNET_VERSION
  std::string net_version;         // NET_VERSION
  std::filesystem::path dll_base;  // DLL_BASE_PATH
  std::string dll_path;            // DLL_PATH
};

// Runs the start-up once per process: starts the runtime (DotNetHost::start),
// sets the bridge state, references the framework assemblies, loads the
// vendor assemblies from DLL_PATH and binds the vendor namespaces of
// ThermoFisher::bound_namespaces() (each must hold at least one class in the
// loaded assemblies, else ImportError). Later calls return the same state, or rethrow the first failure
// (the bridge then stays unusable in this process).
const BridgeState& thermo_startup();

// Whether the Thermo bridge can be used in this process, starting it on the
// first call. Missing assemblies (a vendor file, or a framework assembly the
// runtime lacks) are no error here: they log one WARNING (once per process)
// naming what is missing, and give false, so that only the Thermo reader is
// disabled. Any other failure
// (an assembly that is there but cannot be loaded, a runtime that does not
// start) propagates.
bool thermo_available();

}  // namespace karvost::halvane
