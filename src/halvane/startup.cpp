/*
 * Finds the folder of vendor assemblies that suits the running .NET version and loads them into
 * the shared host, one time per process. The path depends on the runtime's major version, so the
 * host must be started before the folder is chosen, and framework references go in before the
 * vendor files. Result, failure and warning flag sit in one mutex-guarded state, so later callers
 * get the first outcome without a second attempt.
 */
#include "halvane/startup.h"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <mutex>

#include "foundation/logging.h"
#include "foundation/paths.h"
#include "halvane/net_wrapper.h"

namespace karvost::halvane {

std::string net_version_for(int dotnet_version) {
  // The highest bound is tested first, so 9 gives "net8", 6 falls through to "net5" and 4 to
  // "net4".
  if (dotnet_version >= 8) return "net8";
  if (dotnet_version >= 5) return "net5";
  return "net4";
}

std::filesystem::path dll_base_path() {
  namespace fs = std::filesystem;
  // An empty variable counts as unset. A relative value is resolved against the current directory,
  // and the folder's existence is not checked here.
  if (const char* env = std::getenv("KARVOST_DLL_DIR"); env && *env) {
    return fs::absolute(fs::path(env)).lexically_normal();
  }
  const fs::path exe = foundation::executable_dir();
  // Build tree: <build>/bin/karvost and <build>/dll; installed tree:
  // <prefix>/bin/karvost and <prefix>/lib/karvost/dll.
  const fs::path candidates[] = {exe / ".." / "dll", exe / ".." / "lib" / "karvost" / "dll"};
  for (const fs::path& c : candidates) {
    // With the error code overload, a candidate that cannot be examined is passed over instead of
    // throwing.
    std::error_code ec;
    if (fs::is_directory(c, ec)) return fs::absolute(c).lexically_normal();
  }
  return fs::absolute(candidates[0]).lexically_normal();
}

std::string dll_path_for(const std::filesystem::path& dll_base, std::string_view net_version) {
  namespace fs = std::filesystem;
  return fs::absolute(dll_base / std::string(net_version)).lexically_normal().generic_string();
}

const std::vector<std::string>& framework_assemblies() {
  static const std::vector<std::string> names = {"System",       "System.Core", "System.Data",
                                                 "System.Configuration", "System.Xml",  "mscorlib"};
  return names;
}

const std::vector<VendorAssembly>& thermo_vendor_assemblies() {
  static const std::vector<VendorAssembly> table = {
      {"ThermoFisher.CommonCore.Data.dll", true},
      {"ThermoFisher.CommonCore.RawFileReader.dll", true},
      {"ThermoFisher.CommonCore.MassPrecisionEstimator.dll", true},
      {"ThermoFisher.CommonCore.BackgroundSubtraction.dll", true},
      {"OpenMcdf.dll", true},
      {"OpenMcdf.Extensions.dll", false},
  };
  return table;
}

std::vector<std::string> thermo_assembly_files(int dotnet_version) {
  std::vector<std::string> files;
  for (const VendorAssembly& a : thermo_vendor_assemblies()) {
    // For version 4 this leaves out OpenMcdf.Extensions.dll and gives five files; from 5 on all
    // six are given.
    if (dotnet_version >= 5 || a.loaded_below_5) files.push_back(a.file);
  }
  return files;
}

void load_thermo_assemblies(DotNetHost& host, const std::string& dll_path, int dotnet_version) {
  // Mono has one load context: loading a file and referencing it by the
  // name it reports, and referencing it by its path, are the same step.
  for (const std::string& file : thermo_assembly_files(dotnet_version)) host.load_assembly(dll_path + "/" + file);
}

namespace {

struct StartupState {
  std::mutex mutex;
  bool done = false;
  std::exception_ptr failure;
  BridgeState state;
  bool missing_warned = false;
};

StartupState& startup_state() {
  static StartupState* s = new StartupState();  // lives until exit, like the runtime
  return *s;
}

}  // namespace

const BridgeState& thermo_startup() {
  StartupState& s = startup_state();
  // Held for the whole start-up, so a thread arriving meanwhile waits and then sees the finished
  // state or the stored failure.
  std::lock_guard lock(s.mutex);
  if (s.done) return s.state;
  if (s.failure) std::rethrow_exception(s.failure);
  try {
    DotNetHost& host = DotNetHost::instance();
    host.start();
    // Filled locally and moved into the shared state only after every step succeeded, so a failure
    // leaves no half-set state behind.
    BridgeState st;
    st.dotnet_version = host.runtime_version_major();
    st.net_version = net_version_for(st.dotnet_version);
    st.dll_base = dll_base_path();
    st.dll_path = dll_path_for(st.dll_base, st.net_version);
    for (const std::string& name : framework_assemblies()) host.reference_assembly(name);
    load_thermo_assemblies(host, st.dll_path, st.dotnet_version);
    for (std::string_view ns : ThermoFisher::bound_namespaces()) {
      if (!host.has_namespace(ns)) {
        throw ImportError(fmt::format("The .NET namespace {} is not in the vendor assemblies of {}", ns, st.dll_path));
      }
    }
    s.state = std::move(st);
    s.done = true;
    return s.state;
  } catch (...) {
    // The stored pointer keeps the exception's type, so a repeated call can still be caught as
    // FileNotFoundError below.
    s.failure = std::current_exception();
    throw;
  }
}

bool thermo_available() {
  try {
    thermo_startup();
    return true;
  } catch (const FileNotFoundError& e) {
    StartupState& s = startup_state();
    // The mutex is not recursive; this works because unwinding out of thermo_startup has already
    // released its lock.
    std::lock_guard lock(s.mutex);
    if (!s.missing_warned) {
      s.missing_warned = true;
      // The Thermo reader says once, as a warning, that it is disabled;
      // this names the file that was missing.
      log::info("Thermo raw files cannot be read, an assembly of the Thermo bridge is missing: {}", e.what());
    }
    return false;
  }
}

}  // namespace karvost::halvane
