// Hosting the .NET runtime: starting it, attaching threads, loading
// assemblies and finding classes, and the handles of classes and objects.
// Calling into it is in dotnet_calls.cpp, the values that cross in
// dotnet_values.cpp.
#include "halvane/dotnet_host.h"

#include <dlfcn.h>
#include <signal.h>
#include <fmt/format.h>
#include <mono/jit/jit.h>
#include <mono/metadata/appdomain.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/class.h>
#include <mono/metadata/metadata.h>
#include <mono/metadata/mono-config.h>
#include <mono/metadata/object.h>
#include <mono/metadata/threads.h>
#include <mono/metadata/tokentype.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "foundation/logging.h"
#include "halvane/dotnet_internal.h"

namespace karvost::halvane {

using namespace detail;

// ---------------------------------------------------------------------------
// Errors

DotNetError::DotNetError(std::string type_name, std::string message, std::vector<std::string> type_chain)
    : Error(std::move(message)), type_name_(std::move(type_name)), type_chain_(std::move(type_chain)) {
  if (type_chain_.empty()) type_chain_.push_back(type_name_);
}

bool DotNetError::is_a(std::string_view full_type_name) const {
  return std::find(type_chain_.begin(), type_chain_.end(), full_type_name) != type_chain_.end();
}

// ---------------------------------------------------------------------------
// Classes and objects

namespace detail {

std::string class_full_name(MonoClass* klass) {
  if (!klass) return {};
  if (MonoClass* outer = mono_class_get_nesting_type(klass)) {
    return class_full_name(outer) + "+" + mono_class_get_name(klass);
  }
  std::string ns = mono_class_get_namespace(klass);
  std::string name = mono_class_get_name(klass);
  return ns.empty() ? name : ns + "." + name;
}

MonoDomain* domain_of(DotNetHost& host) {
  host.attach_current_thread();
  return mono_domain_get();
}

std::string to_utf8(MonoString* s) {
  if (!s) return {};
  char* p = mono_string_to_utf8(s);
  std::string out = p ? p : "";
  mono_free(p);
  return out;
}

}  // namespace detail


std::string NetClass::full_name() const { return class_full_name(klass_); }
bool NetClass::is_value_type() const { return klass_ && mono_class_is_valuetype(klass_); }
bool NetClass::is_enum() const { return klass_ && mono_class_is_enum(klass_); }

NetObject::NetObject(MonoObject* object) {
  if (object) {
    DotNetHost::instance().attach_current_thread();
    handle_ = mono_gchandle_new(object, 0);
  }
}

NetObject::NetObject(const NetObject& other) {
  if (other.handle_) {
    DotNetHost::instance().attach_current_thread();
    handle_ = mono_gchandle_new(mono_gchandle_get_target(other.handle_), 0);
  }
}

NetObject::NetObject(NetObject&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}

NetObject& NetObject::operator=(const NetObject& other) {
  if (this != &other) *this = NetObject(other);
  return *this;
}

NetObject& NetObject::operator=(NetObject&& other) noexcept {
  if (this != &other) {
    if (handle_) mono_gchandle_free(handle_);
    handle_ = std::exchange(other.handle_, 0);
  }
  return *this;
}

NetObject::~NetObject() {
  if (handle_) mono_gchandle_free(handle_);
}

MonoObject* NetObject::get() const {
  if (!handle_) return nullptr;
  DotNetHost::instance().attach_current_thread();
  return mono_gchandle_get_target(handle_);
}

NetClass NetObject::net_class() const {
  MonoObject* o = get();
  return NetClass(o ? mono_object_get_class(o) : nullptr);
}

std::string NetObject::type_name() const { return net_class().full_name(); }

bool NetObject::same_as(const NetObject& other) const { return get() == other.get(); }

// ---------------------------------------------------------------------------
// The host


DotNetHost& DotNetHost::instance() {
  // Never destroyed: the runtime outlives every static object.
  static DotNetHost* host = new DotNetHost();
  return *host;
}

DotNetHost::DotNetHost() : state_(new State()) {}
DotNetHost::~DotNetHost() { delete state_; }

bool DotNetHost::started() const noexcept {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

std::string DotNetHost::runtime_kind() const {
  std::lock_guard lock(state_->mutex);
  return state_->kind;
}

namespace {

// Tries the CoreCLR host libraries; this build embeds only Mono, so a
// CoreCLR that is present is still reported as not startable here.
void try_coreclr() {
  for (const char* lib : {"libhostfxr.so", "libcoreclr.so"}) {
    if (void* h = ::dlopen(lib, RTLD_LAZY | RTLD_LOCAL)) {
      ::dlclose(h);
      throw RuntimeError(fmt::format("{} was found, but this program hosts .NET only through Mono", lib));
    }
  }
  throw RuntimeError("libcoreclr.so could not be loaded");
}

// The runtime's reaction to a crash in native code: by default it forks a
// debugger to print a backtrace and writes "mono_crash.*.json" files into
// the working folder. Forking from a signal handler deadlocks when the crash
// happened with the allocator's lock held (a double free, for instance), and
// the process then hangs for ever with SIGTERM blocked; and a user's folder
// is no place for dump files. Both are turned off unless the user asked for
// them through the runtime's own variables.
void prepare_crash_handling() {
  const char* debug = std::getenv("MONO_DEBUG");
  std::string options = debug ? debug : "";
  if (options.find("no-gdb-backtrace") == std::string::npos) {
    options = options.empty() ? "no-gdb-backtrace" : options + ",no-gdb-backtrace";
    ::setenv("MONO_DEBUG", options.c_str(), 1);
  }
  ::setenv("MONO_CRASH_NOFILE", "1", 0);
  // Threads that called in spend most of their time in our own code, often
  // waiting (a condition variable, a queue): the collector must be able to
  // stop them where they are instead of waiting for them to come back into
  // managed code, which a waiting thread never does.
  ::setenv("MONO_THREADS_SUSPEND", "preemptive", 0);
}

}  // namespace

void DotNetHost::start_runtime(std::string_view kind) {
  std::lock_guard lock(state_->mutex);
  if (state_->started) return;
  if (kind == "coreclr") {
    try_coreclr();
    return;
  }
  if (kind != "mono") throw ValueError(fmt::format("Unknown .NET runtime kind \"{}\"", kind));
  prepare_crash_handling();
  struct sigaction abort_action {};
  ::sigaction(SIGABRT, nullptr, &abort_action);
  mono_config_parse(nullptr);
  MonoDomain* domain = mono_jit_init_version("karvost", "v4.0.30319");
  if (!domain) throw RuntimeError("The Mono runtime could not be started");
  // An abort is never the runtime's business (managed code does not raise
  // SIGABRT): it goes back to what it was, so that a failing process ends
  // at once instead of entering the runtime's crash reporter.
  ::sigaction(SIGABRT, &abort_action, nullptr);
  state_->domain = domain;
  state_->init_thread = std::this_thread::get_id();
  state_->kind = "mono";
  MonoImage* corlib = mono_get_corlib();
  state_->images.push_back(corlib);
  state_->assembly_names.push_back("mscorlib");
  state_->list_class = mono_class_from_name(corlib, "System.Collections.Generic", "List`1");
  state_->started = true;
}

void DotNetHost::start() {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->started) return;
    if (state_->start_attempted) throw RuntimeError(state_->start_error);
    state_->start_attempted = true;
  }
  try {
    try {
      start_runtime("coreclr");
    } catch (const std::exception&) {
      log::warning("Failed to load coreclr, loading mono instead");
      start_runtime("mono");
    }
  } catch (const std::exception& e) {
    std::lock_guard lock(state_->mutex);
    state_->start_error = e.what();
    throw;
  }
}

namespace {

// Whether this thread is attached. A thread the host attached is detached
// by the runtime itself when the thread ends (its thread-exit hook); doing it
// again from here would run after that and trip the runtime's checks.
struct ThreadAttachment {
  bool attached = false;
};
thread_local ThreadAttachment t_attachment;

}  // namespace

void DotNetHost::attach_current_thread() {
  if (t_attachment.attached) return;
  MonoDomain* domain;
  std::thread::id init_thread;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->started) throw RuntimeError("The .NET runtime has not been started");
    domain = state_->domain;
    init_thread = state_->init_thread;
  }
  if (std::this_thread::get_id() != init_thread) {
    mono_thread_attach(domain);  // returns the thread as it is when already attached
  }
  t_attachment.attached = true;
}

// ---------------------------------------------------------------------------
// Assemblies and classes

int DotNetHost::runtime_version_major() {
  NetValue version = get_static_property(get_class("System.Environment"), "Version");
  return get_property(version.as_object(), "Major").as_int32();
}

void DotNetHost::reference_assembly(const std::string& name) {
  domain_of(*this);
  MonoImage* image = nullptr;
  if (name == "mscorlib") {
    image = mono_get_corlib();
  } else {
    MonoImageOpenStatus status = MONO_IMAGE_OK;
    MonoAssembly* a = mono_assembly_load_with_partial_name(name.c_str(), &status);
    if (!a) throw FileNotFoundError(fmt::format("No .NET framework assembly named \"{}\" was found", name));
    image = mono_assembly_get_image(a);
  }
  std::lock_guard lock(state_->mutex);
  if (std::find(state_->images.begin(), state_->images.end(), image) == state_->images.end()) {
    state_->images.push_back(image);
    state_->assembly_names.push_back(name);
  }
}

std::string DotNetHost::load_assembly(const std::string& path) {
  domain_of(*this);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw FileNotFoundError(fmt::format("Unable to find assembly '{}'.", path));
  }
  MonoImageOpenStatus status = MONO_IMAGE_OK;
  MonoAssembly* a = mono_assembly_open(path.c_str(), &status);
  if (!a || status != MONO_IMAGE_OK) {
    throw ImportError(fmt::format("Unable to load assembly '{}': {}", path, mono_image_strerror(status)));
  }
  MonoImage* image = mono_assembly_get_image(a);
  std::string name = mono_image_get_name(image);
  std::lock_guard lock(state_->mutex);
  if (std::find(state_->images.begin(), state_->images.end(), image) == state_->images.end()) {
    state_->images.push_back(image);
    state_->assembly_names.push_back(name);
  }
  return name;
}

std::vector<std::string> DotNetHost::referenced_assemblies() const {
  std::lock_guard lock(state_->mutex);
  return state_->assembly_names;
}

NetClass DotNetHost::find_class(std::string_view full_name) {
  domain_of(*this);
  std::string key(full_name);
  std::vector<MonoImage*> images;
  {
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->class_cache.find(key); it != state_->class_cache.end()) return NetClass(it->second);
    images = state_->images;
  }
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    std::size_t plus = key.find('+', start);
    parts.push_back(key.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  const std::string& outer = parts.front();
  std::size_t dot = outer.rfind('.');
  std::string ns = dot == std::string::npos ? "" : outer.substr(0, dot);
  std::string name = dot == std::string::npos ? outer : outer.substr(dot + 1);
  MonoClass* found = nullptr;
  for (MonoImage* image : images) {
    MonoClass* k = mono_class_from_name(image, ns.c_str(), name.c_str());
    for (std::size_t i = 1; k && i < parts.size(); ++i) {
      void* iter = nullptr;
      MonoClass* nested = nullptr;
      while (MonoClass* n = mono_class_get_nested_types(k, &iter)) {
        if (parts[i] == mono_class_get_name(n)) {
          nested = n;
          break;
        }
      }
      k = nested;
    }
    if (k) {
      found = k;
      break;
    }
  }
  if (found) {
    std::lock_guard lock(state_->mutex);
    state_->class_cache.emplace(key, found);
  }
  return NetClass(found);
}

NetClass DotNetHost::get_class(std::string_view full_name) {
  NetClass k = find_class(full_name);
  if (!k) throw TypeError(fmt::format("No .NET class \"{}\" in the loaded assemblies", full_name));
  return k;
}

bool DotNetHost::has_namespace(std::string_view full_namespace) {
  domain_of(*this);
  std::vector<MonoImage*> images;
  {
    std::lock_guard lock(state_->mutex);
    images = state_->images;
  }
  for (MonoImage* image : images) {
    const MonoTableInfo* table = mono_image_get_table_info(image, MONO_TABLE_TYPEDEF);
    int rows = mono_table_info_get_rows(table);
    for (int i = 0; i < rows; ++i) {
      std::uint32_t cols[MONO_TYPEDEF_SIZE];
      mono_metadata_decode_row(table, i, cols, MONO_TYPEDEF_SIZE);
      const char* ns = mono_metadata_string_heap(image, cols[MONO_TYPEDEF_NAMESPACE]);
      if (ns && full_namespace == ns) return true;
    }
  }
  return false;
}

NetClass DotNetHost::object_class() { domain_of(*this); return NetClass(mono_get_object_class()); }
NetClass DotNetHost::double_class() { domain_of(*this); return NetClass(mono_get_double_class()); }
NetClass DotNetHost::int32_class() { domain_of(*this); return NetClass(mono_get_int32_class()); }
NetClass DotNetHost::string_class() { domain_of(*this); return NetClass(mono_get_string_class()); }

}  // namespace karvost::halvane
