/*
 * Implements the SCIEX bridge interfaces on top of .NET assemblies run by Mono.
 * install_sciex_bridge registers the loader; its first call starts the runtime and makes one
 * bridge, and load_assemblies must then succeed before a provider or batch can be made. From a
 * batch the path runs through sample, mass spectrometer sample, experiment and spectrum, each
 * wrapper holding the NetObject that answers its calls. Spectrum arrays come out as HostNetArray,
 * which lets a reader look at the managed memory while it is pinned.
 */
#include "halvane/sciex/sciex_bridge_impl.h"

#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <mono/metadata/appdomain.h>
#include <mono/metadata/class.h>
#include <mono/metadata/object.h>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/paths.h"

namespace karvost::halvane::sciex {

namespace vs = karvost::vyx::sciex;
namespace fs = std::filesystem;

std::vector<std::string> sciex_assembly_files() {
  return {kAnalystDataProviderAssembly, kDataAssembly, kWiffSupportAssembly};
}

fs::path sciex_assembly_dir() {
  // Goes from the program's folder to its sibling lib/extensions: /opt/app/bin gives
  // /opt/app/lib/extensions. lexically_normal tidies the text without touching the disk, so the
  // folder need not exist at this point.
  return (foundation::executable_dir().parent_path() / "lib" / "extensions").lexically_normal();
}

// ---------------------------------------------------------------------------
// Arrays

namespace {

vs::NetElementType element_type_of(MonoType* type) {
  switch (mono_type_get_type(type)) {
    case MONO_TYPE_BOOLEAN: return vs::NetElementType::Boolean;
    case MONO_TYPE_CHAR: return vs::NetElementType::Char;
    case MONO_TYPE_I1: return vs::NetElementType::SByte;
    case MONO_TYPE_U1: return vs::NetElementType::Byte;
    case MONO_TYPE_I2: return vs::NetElementType::Int16;
    case MONO_TYPE_U2: return vs::NetElementType::UInt16;
    case MONO_TYPE_I4: return vs::NetElementType::Int32;
    case MONO_TYPE_U4: return vs::NetElementType::UInt32;
    case MONO_TYPE_I8: return vs::NetElementType::Int64;
    case MONO_TYPE_U8: return vs::NetElementType::UInt64;
    case MONO_TYPE_R4: return vs::NetElementType::Single;
    case MONO_TYPE_R8: return vs::NetElementType::Double;
    default: return vs::NetElementType::Other;
  }
}

// Frees a GC handle when it goes out of scope.
struct HandleGuard {
  std::uint32_t handle = 0;
  ~HandleGuard() {
    if (handle != 0) mono_gchandle_free(handle);
  }
};

}  // namespace

HostNetArray::HostNetArray(NetObject array) : array_(std::move(array)) {
  auto& host = DotNetHost::instance();
  // Mono requires a thread to be attached before it touches managed objects, so this comes ahead
  // of the first use of the array.
  host.attach_current_thread();
  MonoObject* obj = array_.get();
  if (!obj) throw TypeError("A null reference is no .NET array");
  MonoClass* klass = mono_object_get_class(obj);
  // The rank is 0 for an object that is no array and 2 or more for a multidimensional one, so this
  // one test rejects both. Without it the code below would treat a foreign object as a flat array.
  if (mono_class_get_rank(klass) != 1)
    throw TypeError(fmt::format("A .NET {} is no one-dimensional array", array_.type_name()));
  MonoClass* element = mono_class_get_element_class(klass);
  element_type_ = element_type_of(mono_class_get_type(element));
  element_type_name_ = NetClass(element).full_name();
  element_size_ = static_cast<std::size_t>(mono_array_element_size(klass));
  length_ = static_cast<std::size_t>(mono_array_length(reinterpret_cast<MonoArray*>(obj)));
}

// The pointer passed to read is valid during the callback and not after it, since the pin ends
// when this method returns. Copy out what is needed later. An exception from the callback still
// releases the pin through HandleGuard.
void HostNetArray::read_pinned(const std::function<void(const void* data, std::size_t length)>& read) const {
  DotNetHost::instance().attach_current_thread();
  // The 1 asks for a pinned handle, which stops the garbage collector from moving the array while
  // its raw address is in use.
  HandleGuard pin{mono_gchandle_new(array_.get(), 1)};
  auto* array = reinterpret_cast<MonoArray*>(mono_gchandle_get_target(pin.handle));
  // An empty array has no element 0 to take the address of, so the callback gets a null pointer
  // and length 0; it is called in that case too.
  const void* data = length_ > 0 ? mono_array_addr_with_size(array, static_cast<int>(element_size_), 0) : nullptr;
  read(data, length_);
}

// ---------------------------------------------------------------------------
// Raw calls

NetObject call_returning_object(const NetObject& target, const char* method) {
  // Calls a method without arguments and keeps the result as a managed object, with no conversion
  // to a C++ value. Spectrum arrays need this, because HostNetArray has to read them in place.
  auto& host = DotNetHost::instance();
  host.attach_current_thread();
  if (target.is_null()) throw NullReferenceError("System.NullReferenceException",
                                                 fmt::format("{} called on a null reference", method),
                                                 {"System.NullReferenceException"});
  MonoMethod* m = nullptr;
  for (MonoClass* k = mono_object_get_class(target.get()); k && !m; k = mono_class_get_parent(k))
    m = mono_class_get_method_from_name(k, method, 0);
  if (!m) throw TypeError(fmt::format("{} has no method {} without arguments", target.type_name(), method));
  MonoObject* exc = nullptr;
  MonoObject* result = mono_runtime_invoke(m, target.get(), nullptr, &exc);
  if (exc) {
    NetObject error(exc);
    std::string type = error.type_name();
    std::string message;
    try {
      // Message is itself a .NET property and reading it can fail; the type name then serves as
      // the text, so the first error is still the one reported.
      message = host.get_property(error, "Message").as_string();
    } catch (const std::exception&) {
      message = type;
    }
    if (type == "System.NullReferenceException") throw NullReferenceError(type, message, {type});
    throw DotNetError(type, message, {type});
  }
  return NetObject(result);
}

// ---------------------------------------------------------------------------
// The object model

namespace {

DotNetHost& host() { return DotNetHost::instance(); }

NetObject object_result(const NetValue& v, std::string_view what) {
  // An empty value passes this test and is left to the null check below, which raises ValueError;
  // a number or a string raises TypeError here.
  if (!v.holds<NetObject>() && !v.holds<std::monostate>())
    throw TypeError(fmt::format("{} gave a {} where an object was expected", what, v.kind_name()));
  NetObject o = v.as_object();
  if (o.is_null()) throw ValueError(fmt::format("{} gave a null reference", what));
  return o;
}

std::int32_t index_arg(std::int64_t i, std::string_view what) {
  // The interfaces count in 64 bits, but the .NET calls get 32: 2147483648 raises IndexError, and
  // so does 4294967296, which a bare cast would turn into 0. A value such as -1 fits and is left
  // for the .NET side to judge.
  if (i < INT32_MIN || i > INT32_MAX) throw IndexError(fmt::format("{} index {} is out of range", what, i));
  return static_cast<std::int32_t>(i);
}

class HostMassSpectrum final : public vs::MassSpectrum {
 public:
  explicit HostMassSpectrum(NetObject o) : o_(std::move(o)) {}
  std::unique_ptr<vs::NetArray> get_actual_x_values() const override { return array("GetActualXValues"); }
  std::unique_ptr<vs::NetArray> get_actual_y_values() const override { return array("GetActualYValues"); }

 private:
  std::unique_ptr<vs::NetArray> array(const char* method) const {
    NetObject a = call_returning_object(o_, method);
    // A null array becomes a null pointer rather than an error, so callers of get_actual_x_values
    // and get_actual_y_values have to test the result.
    if (a.is_null()) return nullptr;
    return std::make_unique<HostNetArray>(std::move(a));
  }
  NetObject o_;
};

class HostDetails final : public vs::ExperimentDetails {
 public:
  explicit HostDetails(NetObject o) : o_(std::move(o)) {}
  std::string name() const override {
    auto v = host().get_property(o_, "Name");
    return v.is_null() ? std::string() : v.as_string();
  }
  std::int64_t number_of_scans() const override { return host().get_property(o_, "NumberOfScans").as_int64(); }
  const NetObject& object() const { return o_; }

 private:
  NetObject o_;
};

class HostExperiment final : public vs::MSExperiment {
 public:
  explicit HostExperiment(NetObject o)
      : o_(std::move(o)), details_(object_result(host().get_property(o_, "Details"), "Details")) {}
  const vs::ExperimentDetails& details() const override { return details_; }
  vs::MassSpectrumInfo get_mass_spectrum_info(std::int64_t index) const override {
    NetObject info = object_result(host().call(o_, "GetMassSpectrumInfo", {index_arg(index, "Spectrum")}),
                                   "GetMassSpectrumInfo");
    vs::MassSpectrumInfo out;
    out.ms_level = host().get_property(info, "MSLevel").as_int64();
    out.parent_mz = host().get_property(info, "ParentMZ").as_double();
    out.collision_energy = host().get_property(info, "CollisionEnergy").as_double();
    return out;
  }
  double get_rt_from_experiment_cycle(std::int64_t cycle) const override {
    return host().call(o_, "GetRTFromExperimentCycle", {index_arg(cycle, "Cycle")}).as_double();
  }
  std::unique_ptr<vs::MassSpectrum> get_mass_spectrum(std::int64_t cycle) const override {
    return std::make_unique<HostMassSpectrum>(
        object_result(host().call(o_, "GetMassSpectrum", {index_arg(cycle, "Cycle")}), "GetMassSpectrum"));
  }

 private:
  // o_ has to stay declared ahead of details_, because members are initialised in this order and
  // details_ is read from o_.
  NetObject o_;
  HostDetails details_;
};

class HostMSSample final : public vs::MassSpectrometerSample {
 public:
  explicit HostMSSample(NetObject o) : o_(std::move(o)) {}
  std::int64_t experiment_count() const override { return host().get_property(o_, "ExperimentCount").as_int64(); }
  std::unique_ptr<vs::MSExperiment> get_ms_experiment(std::int64_t index) const override {
    return std::make_unique<HostExperiment>(
        object_result(host().call(o_, "GetMSExperiment", {index_arg(index, "Experiment")}), "GetMSExperiment"));
  }

 private:
  NetObject o_;
};

class HostSample final : public vs::Sample {
 public:
  explicit HostSample(NetObject o) : o_(std::move(o)) {}
  std::unique_ptr<vs::MassSpectrometerSample> mass_spectrometer_sample() const override {
    return std::make_unique<HostMSSample>(
        object_result(host().get_property(o_, "MassSpectrometerSample"), "MassSpectrometerSample"));
  }

 private:
  NetObject o_;
};

class HostBatch final : public vs::Batch {
 public:
  explicit HostBatch(NetObject o) : o_(std::move(o)) {}
  std::vector<std::string> get_sample_names() const override {
    NetValue v = host().call(o_, "GetSampleNames");
    if (v.holds<std::vector<std::string>>()) return v.as_string_vector();
    std::vector<std::string> names;
    if (v.is_null()) return names;
    // A null name is kept as an empty string to hold its place: from A, null, B the result has
    // three entries and B stays at index 2, so positions in the list still match those in the
    // batch.
    for (const auto& e : host().elements(v.as_object())) names.push_back(e.is_null() ? std::string() : e.as_string());
    return names;
  }
  std::unique_ptr<vs::Sample> get_sample(std::int64_t index) const override {
    return std::make_unique<HostSample>(
        object_result(host().call(o_, "GetSample", {index_arg(index, "Sample")}), "GetSample"));
  }

 private:
  NetObject o_;
};

class HostProvider final : public vs::AnalystWiffDataProvider {
 public:
  explicit HostProvider(NetObject o) : o_(std::move(o)) {}
  // Must be called by the owner; destroying the wrapper does not run the provider's Close.
  void close() override { host().call(o_, "Close"); }
  const NetObject& object() const { return o_; }

 private:
  NetObject o_;
};

const NetObject& details_object(const vs::ExperimentDetails& details) {
  const auto* d = dynamic_cast<const HostDetails*>(&details);
  if (!d) throw TypeError("These experiment details do not come from the SCIEX bridge");
  return d->object();
}

}  // namespace

// ---------------------------------------------------------------------------
// The bridge

struct SciexBridgeImpl::Classes {
  std::mutex mutex;
  // tried and problem together give the state: not tried, tried with a problem, or tried without
  // one. The struct sits behind a shared pointer, which lets the const load_assemblies fill it in.
  bool tried = false;
  std::optional<std::string> problem;
  NetClass factory;
  NetClass provider;
  NetClass support;
};

SciexBridgeImpl::SciexBridgeImpl(fs::path folder)
    : folder_(std::move(folder)), classes_(std::make_shared<Classes>()) {}

int SciexBridgeImpl::runtime_major_version() const { return host().runtime_version_major(); }

std::optional<std::string> SciexBridgeImpl::load_assemblies() const {
  auto& c = *classes_;
  std::lock_guard lock(c.mutex);
  if (c.tried) return c.problem;
  // Set before the work, so that a failure is remembered too: a later call returns the same
  // problem and does not look at the disk again.
  c.tried = true;
  std::error_code ec;
  for (const auto& file : sciex_assembly_files()) {
    // The files are all checked before the first is loaded, so a missing one leaves none loaded.
    // With ec, a path that cannot be examined counts as missing and does not throw.
    if (!fs::is_regular_file(folder_ / file, ec)) {
      c.problem = fmt::format("{} not found in {}", file, folder_.string());
      return c.problem;
    }
  }
  try {
    for (const auto& file : sciex_assembly_files()) host().load_assembly((folder_ / file).string());
    c.factory = host().get_class(kAnalystDataProviderFactoryClass);
    c.provider = host().get_class(kAnalystWiffDataProviderClass);
    c.support = host().get_class(kWiffSupportClass);
  } catch (const Error& e) {
    // An assembly that is there but not the expected one disables the
    // reader just as a missing one does.
    c.problem = e.what();
  }
  return c.problem;
}

const SciexBridgeImpl::Classes& SciexBridgeImpl::classes() const {
  const auto& c = *classes_;
  // Loads nothing itself: load_assemblies has to have run before, and a recorded problem blocks
  // access even if factory was already found.
  if (!c.tried || c.problem || !c.factory)
    throw RuntimeError("The SCIEX assemblies are not loaded");
  return c;
}

std::unique_ptr<vs::AnalystWiffDataProvider> SciexBridgeImpl::create_data_provider() const {
  return std::make_unique<HostProvider>(host().construct(classes().provider));
}

std::unique_ptr<vs::Batch> SciexBridgeImpl::create_batch(const std::string& path,
                                                         const vs::AnalystWiffDataProvider& provider) const {
  const auto* p = dynamic_cast<const HostProvider*>(&provider);
  if (!p) throw TypeError("This data provider does not come from the SCIEX bridge");
  return std::make_unique<HostBatch>(
      object_result(host().call_static(classes().factory, "CreateBatch", {path, p->object()}), "CreateBatch"));
}

double SciexBridgeImpl::get_isolation_window(const vs::ExperimentDetails& details) const {
  return host().call_static(classes().support, "get_isolation_window", {details_object(details)}).as_double();
}

double SciexBridgeImpl::get_center_mz(const vs::ExperimentDetails& details) const {
  return host().call_static(classes().support, "get_center_mz", {details_object(details)}).as_double();
}

std::shared_ptr<const vs::SciexBridge> make_sciex_bridge(const fs::path& folder) {
  try {
    host().start();
  } catch (const Error& e) {
    log::debug("The .NET runtime cannot be started: {}", e.what());
    // A null bridge means that the runtime did not start. Missing assemblies do not show here;
    // load_assemblies reports them later.
    return nullptr;
  }
  return std::make_shared<SciexBridgeImpl>(folder);
}

std::shared_ptr<const vs::SciexBridge> load_sciex_bridge() {
  static std::mutex m;
  static std::shared_ptr<const vs::SciexBridge> bridge;
  static bool made = false;
  std::lock_guard lock(m);
  // A null result is kept as well, so a failed runtime start is not repeated. If make_sciex_bridge
  // throws instead, made stays false and the next call tries again.
  if (!made) {
    bridge = make_sciex_bridge(sciex_assembly_dir());
    made = true;
  }
  return bridge;
}

}  // namespace karvost::halvane::sciex

namespace karvost::halvane {
// Passes the loader on as a function and does not call it here, so installing the bridge does not
// itself start the runtime.
void install_sciex_bridge() { vyx::sciex::set_sciex_bridge_loader(&sciex::load_sciex_bridge); }
}  // namespace karvost::halvane
