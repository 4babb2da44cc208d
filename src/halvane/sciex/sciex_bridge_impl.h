#pragma once
// The SCIEX bridge that the WIFF parser sees (karvost::vyx::sciex), over the
// .NET host: SCIEX's data provider assemblies and our WIFF support assembly,
// loaded from the folder "extensions" beside the program.
//
// `install_vendor_bridges` calls `install_sciex_bridge`, which only installs
// the loader: the runtime starts when the first ".wiff" run is opened.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "halvane/dotnet_host.h"
#include "vyx/parsers/sciex_bridge.h"

namespace karvost::halvane::sciex {

// The assemblies, in the order they are added by their full paths.
inline constexpr const char* kAnalystDataProviderAssembly = "Clearcore2.Data.AnalystDataProvider.dll";
inline constexpr const char* kDataAssembly = "Clearcore2.Data.dll";
inline constexpr const char* kWiffSupportAssembly = "Karvost.WiffSupport.dll";
std::vector<std::string> sciex_assembly_files();

// Full .NET names of the classes the bridge takes from them.
inline constexpr const char* kAnalystDataProviderFactoryClass =
    "Clearcore2.Data.AnalystDataProvider.AnalystDataProviderFactory";
inline constexpr const char* kAnalystWiffDataProviderClass =
    "Clearcore2.Data.AnalystDataProvider.AnalystWiffDataProvider";
inline constexpr const char* kWiffSupportClass = "Karvost.WiffSupport.WiffSupport";

// The folder "extensions" beside the program: <executable's folder>/../lib/extensions
// (build tree: <build>/lib/extensions; installed: <prefix>/lib/extensions).
std::filesystem::path sciex_assembly_dir();

// A .NET array held by a GC handle, read while pinned.
class HostNetArray final : public vyx::sciex::NetArray {
 public:
  // TypeError when the object is not a one-dimensional array.
  explicit HostNetArray(NetObject array);
  vyx::sciex::NetElementType element_type() const override { return element_type_; }
  std::string element_type_name() const override { return element_type_name_; }
  std::size_t length() const override { return length_; }
  void read_pinned(const std::function<void(const void* data, std::size_t length)>& read) const override;

 private:
  NetObject array_;
  vyx::sciex::NetElementType element_type_;
  std::string element_type_name_;
  std::size_t element_size_ = 0;
  std::size_t length_ = 0;
};

// Calls an instance method without arguments and returns its result as an
// object, without converting arrays into copies (null for a .NET null).
// DotNetError (NullReferenceError) for an exception thrown by the method,
// TypeError when the object's class has no such method.
NetObject call_returning_object(const NetObject& target, const char* method);

class SciexBridgeImpl final : public vyx::sciex::SciexBridge {
 public:
  // Starts nothing; `folder` holds the assemblies.
  explicit SciexBridgeImpl(std::filesystem::path folder);
  int runtime_major_version() const override;
  std::optional<std::string> load_assemblies() const override;
  std::unique_ptr<vyx::sciex::AnalystWiffDataProvider> create_data_provider() const override;
  std::unique_ptr<vyx::sciex::Batch> create_batch(const std::string& path,
                                                  const vyx::sciex::AnalystWiffDataProvider& provider) const override;
  double get_isolation_window(const vyx::sciex::ExperimentDetails& details) const override;
  double get_center_mz(const vyx::sciex::ExperimentDetails& details) const override;

  const std::filesystem::path& folder() const { return folder_; }

 private:
  struct Classes;
  const Classes& classes() const;

  std::filesystem::path folder_;
  std::shared_ptr<Classes> classes_;
};

// Starts the runtime and gives a bridge over the assemblies of `folder`;
// null (the start-up having said why) when the runtime cannot be started.
std::shared_ptr<const vyx::sciex::SciexBridge> make_sciex_bridge(const std::filesystem::path& folder);
// The loader: the bridge over `sciex_assembly_dir()`, made once per process.
std::shared_ptr<const vyx::sciex::SciexBridge> load_sciex_bridge();

}  // namespace karvost::halvane::sciex

namespace karvost::halvane {
// Installs `sciex::load_sciex_bridge` as the WIFF parser's loader.
void install_sciex_bridge();
}  // namespace karvost::halvane
