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
#include <mono/metadata/reflection.h>
#include <mono/metadata/threads.h>
#include <mono/metadata/tokentype.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "foundation/logging.h"

namespace karvost::halvane {

static_assert(std::endian::native == std::endian::little,
              "arguments are boxed from the low bytes of a 64-bit buffer");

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

namespace {

std::string class_full_name(MonoClass* klass) {
  if (!klass) return {};
  if (MonoClass* outer = mono_class_get_nesting_type(klass)) {
    return class_full_name(outer) + "+" + mono_class_get_name(klass);
  }
  std::string ns = mono_class_get_namespace(klass);
  std::string name = mono_class_get_name(klass);
  return ns.empty() ? name : ns + "." + name;
}

}  // namespace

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
// Values

const char* NetValue::kind_name(Kind kind) {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Double: return "double";
    case Kind::String: return "string";
    case Kind::Object: return "object";
    case Kind::BoolArray: return "bool[]";
    case Kind::ByteArray: return "byte[]";
    case Kind::SByteArray: return "sbyte[]";
    case Kind::Int16Array: return "int16[]";
    case Kind::UInt16Array: return "uint16[]";
    case Kind::Int32Array: return "int32[]";
    case Kind::UInt32Array: return "uint32[]";
    case Kind::Int64Array: return "int64[]";
    case Kind::UInt64Array: return "uint64[]";
    case Kind::FloatArray: return "float[]";
    case Kind::DoubleArray: return "double[]";
    case Kind::StringArray: return "string[]";
  }
  return "?";
}

NetValue::NetValue(unsigned long v) {
  if (v > static_cast<unsigned long>(std::numeric_limits<std::int64_t>::max())) {
    throw TypeError(fmt::format("The integer {} is too large for a .NET 64-bit integer", v));
  }
  v_ = static_cast<std::int64_t>(v);
}

bool NetValue::is_null() const noexcept {
  if (kind() == Kind::Null) return true;
  if (const auto* o = std::get_if<NetObject>(&v_)) return o->is_null();
  return false;
}

namespace {
[[noreturn]] void wrong_kind(const NetValue& v, const char* wanted) {
  throw TypeError(fmt::format("Expected a .NET {} value, got {}", wanted, v.kind_name()));
}
}  // namespace

template <class T>
const T& NetValue::as() const {
  if (const T* p = std::get_if<T>(&v_)) return *p;
  throw TypeError(fmt::format("The .NET value is a {}, not the kind asked for", kind_name()));
}

#define KARVOST_NETVALUE_AS(T) template const T& NetValue::as<T>() const;
KARVOST_NETVALUE_AS(bool)
KARVOST_NETVALUE_AS(std::int32_t)
KARVOST_NETVALUE_AS(std::int64_t)
KARVOST_NETVALUE_AS(double)
KARVOST_NETVALUE_AS(std::string)
KARVOST_NETVALUE_AS(NetObject)
KARVOST_NETVALUE_AS(std::vector<bool>)
KARVOST_NETVALUE_AS(std::vector<std::uint8_t>)
KARVOST_NETVALUE_AS(std::vector<std::int8_t>)
KARVOST_NETVALUE_AS(std::vector<std::int16_t>)
KARVOST_NETVALUE_AS(std::vector<std::uint16_t>)
KARVOST_NETVALUE_AS(std::vector<std::int32_t>)
KARVOST_NETVALUE_AS(std::vector<std::uint32_t>)
KARVOST_NETVALUE_AS(std::vector<std::int64_t>)
KARVOST_NETVALUE_AS(std::vector<std::uint64_t>)
KARVOST_NETVALUE_AS(std::vector<float>)
KARVOST_NETVALUE_AS(std::vector<double>)
KARVOST_NETVALUE_AS(std::vector<std::string>)
#undef KARVOST_NETVALUE_AS

bool NetValue::as_bool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  wrong_kind(*this, "bool");
}

std::int64_t NetValue::as_int64() const {
  if (const auto* i = std::get_if<std::int32_t>(&v_)) return *i;
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  wrong_kind(*this, "integer");
}

std::int32_t NetValue::as_int32() const {
  std::int64_t v = as_int64();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    throw TypeError(fmt::format("The .NET integer {} does not fit a 32-bit integer", v));
  }
  return static_cast<std::int32_t>(v);
}

double NetValue::as_double() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  if (is_integer()) return static_cast<double>(as_int64());
  wrong_kind(*this, "number");
}

const std::string& NetValue::as_string() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  wrong_kind(*this, "string");
}

NetObject NetValue::as_object() const {
  if (kind() == Kind::Null) return NetObject();
  if (const auto* o = std::get_if<NetObject>(&v_)) return *o;
  wrong_kind(*this, "object");
}

std::optional<std::int64_t> NetValue::as_optional_int64() const {
  if (is_null()) return std::nullopt;
  return as_int64();
}

std::optional<double> NetValue::as_optional_double() const {
  if (is_null()) return std::nullopt;
  return as_double();
}

std::optional<std::string> NetValue::as_optional_string() const {
  if (is_null()) return std::nullopt;
  return as_string();
}

namespace {
template <class Out>
std::optional<std::vector<Out>> numeric_vector(const NetValue::Variant& v) {
  return std::visit(
      [](const auto& x) -> std::optional<std::vector<Out>> {
        using X = std::decay_t<decltype(x)>;
        if constexpr (requires { typename X::value_type; } && !std::is_same_v<X, std::string> &&
                      !std::is_same_v<X, std::vector<std::string>>) {
          return std::vector<Out>(x.begin(), x.end());
        } else {
          return std::nullopt;
        }
      },
      v);
}
}  // namespace

std::vector<double> NetValue::as_double_vector() const {
  if (const auto* d = std::get_if<std::vector<double>>(&v_)) return *d;
  if (auto out = numeric_vector<double>(v_)) return *std::move(out);
  wrong_kind(*this, "numeric array");
}

std::vector<std::int64_t> NetValue::as_int64_vector() const {
  if (kind() == Kind::FloatArray || kind() == Kind::DoubleArray) wrong_kind(*this, "integer array");
  if (auto out = numeric_vector<std::int64_t>(v_)) return *std::move(out);
  wrong_kind(*this, "integer array");
}

const std::vector<std::string>& NetValue::as_string_vector() const {
  if (const auto* s = std::get_if<std::vector<std::string>>(&v_)) return *s;
  wrong_kind(*this, "string array");
}

// ---------------------------------------------------------------------------
// The host

struct DotNetHost::State {
  mutable std::mutex mutex;
  bool started = false;
  bool start_attempted = false;
  std::string start_error;  // message of the failed first start
  std::string kind;
  MonoDomain* domain = nullptr;
  std::thread::id init_thread;
  std::vector<MonoImage*> images;  // corlib first, then in reference order
  std::vector<std::string> assembly_names;
  std::unordered_map<std::string, MonoClass*> class_cache;
  MonoClass* list_class = nullptr;  // System.Collections.Generic.List`1
};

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

namespace {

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

MonoMethod* find_getter(MonoClass* klass, const char* name);

// Turns a thrown .NET exception into our error.
[[noreturn]] void throw_exception(MonoObject* exc) {
  MonoClass* klass = mono_object_get_class(exc);
  std::vector<std::string> chain;
  for (MonoClass* k = klass; k; k = mono_class_get_parent(k)) chain.push_back(class_full_name(k));
  std::string message;
  if (MonoMethod* getter = find_getter(klass, "Message")) {
    MonoObject* inner = nullptr;
    MonoObject* m = mono_runtime_invoke(getter, exc, nullptr, &inner);
    if (!inner && m) message = to_utf8(reinterpret_cast<MonoString*>(m));
  }
  std::string type = chain.front();
  if (type == "System.NullReferenceException") throw NullReferenceError(type, message, chain);
  throw DotNetError(type, message, chain);
}

MonoProperty* find_property(MonoClass* klass, const char* name, bool with_interfaces) {
  for (MonoClass* k = klass; k; k = mono_class_get_parent(k)) {
    if (MonoProperty* p = mono_class_get_property_from_name(k, name)) return p;
  }
  if (with_interfaces) {
    for (MonoClass* k = klass; k; k = mono_class_get_parent(k)) {
      void* iter = nullptr;
      while (MonoClass* itf = mono_class_get_interfaces(k, &iter)) {
        if (MonoProperty* p = find_property(itf, name, true)) return p;
      }
    }
  }
  return nullptr;
}

MonoMethod* find_getter(MonoClass* klass, const char* name) {
  MonoProperty* p = find_property(klass, name, true);
  return p ? mono_property_get_get_method(p) : nullptr;
}

bool is_static(MonoMethod* m) { return (mono_method_get_flags(m, nullptr) & 0x0010) != 0; }

// Methods named `name` with `n_args` parameters, of the class, its bases and
// (for instance methods) its interfaces.
void collect_methods(MonoClass* klass, const char* name, std::size_t n_args, bool want_static,
                     std::vector<MonoMethod*>& out, bool interfaces) {
  for (MonoClass* k = klass; k; k = mono_class_get_parent(k)) {
    void* iter = nullptr;
    while (MonoMethod* m = mono_class_get_methods(k, &iter)) {
      if (std::strcmp(mono_method_get_name(m), name) != 0) continue;
      if (is_static(m) != want_static) continue;
      MonoMethodSignature* sig = mono_method_signature(m);
      if (!sig || mono_signature_get_param_count(sig) != n_args) continue;
      out.push_back(m);
    }
    if (want_static) continue;
    if (interfaces) {
      void* it = nullptr;
      while (MonoClass* itf = mono_class_get_interfaces(k, &it)) collect_methods(itf, name, n_args, false, out, true);
    }
  }
}

bool has_method_named(MonoClass* klass, const char* name) {
  for (MonoClass* k = klass; k; k = mono_class_get_parent(k)) {
    void* iter = nullptr;
    while (MonoMethod* m = mono_class_get_methods(k, &iter)) {
      if (std::strcmp(mono_method_get_name(m), name) == 0) return true;
    }
    void* it = nullptr;
    while (MonoClass* itf = mono_class_get_interfaces(k, &it)) {
      if (has_method_named(itf, name)) return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Argument checking and conversion

MonoClass* nullable_underlying(MonoClass* nullable) {
  MonoClassField* f = mono_class_get_field_from_name(nullable, "value");
  return f ? mono_class_from_mono_type(mono_field_get_type(f)) : nullptr;
}

bool int_fits(std::int64_t v, int type) {
  switch (type) {
    case MONO_TYPE_I1: return v >= INT8_MIN && v <= INT8_MAX;
    case MONO_TYPE_U1: return v >= 0 && v <= UINT8_MAX;
    case MONO_TYPE_I2: return v >= INT16_MIN && v <= INT16_MAX;
    case MONO_TYPE_U2:
    case MONO_TYPE_CHAR: return v >= 0 && v <= UINT16_MAX;
    case MONO_TYPE_I4: return v >= INT32_MIN && v <= INT32_MAX;
    case MONO_TYPE_U4: return v >= 0 && v <= static_cast<std::int64_t>(UINT32_MAX);
    case MONO_TYPE_I8: return true;
    case MONO_TYPE_U8: return v >= 0;
    default: return false;
  }
}

bool is_int_type(int t) {
  return t == MONO_TYPE_I1 || t == MONO_TYPE_U1 || t == MONO_TYPE_I2 || t == MONO_TYPE_U2 || t == MONO_TYPE_I4 ||
         t == MONO_TYPE_U4 || t == MONO_TYPE_I8 || t == MONO_TYPE_U8 || t == MONO_TYPE_CHAR;
}

bool is_numeric_array(NetValue::Kind k) {
  return k >= NetValue::Kind::ByteArray && k <= NetValue::Kind::DoubleArray;
}

int class_type_code(MonoClass* klass) { return mono_type_get_type(mono_class_get_type(klass)); }

// How well a value fits a parameter class: 0 = not at all, higher = better.
int fit_class(const NetValue& v, MonoClass* klass);

int fit_type(const NetValue& v, MonoType* t) {
  if (mono_type_is_byref(t)) return 0;
  return fit_class(v, mono_class_from_mono_type(t));
}

int fit_class(const NetValue& v, MonoClass* klass) {
  using K = NetValue::Kind;
  const K k = v.kind();
  const int code = class_type_code(klass);
  if (mono_class_is_enum(klass)) {
    if (!v.is_integer()) return 0;
    int base = mono_type_get_type(mono_class_enum_basetype(klass));
    return int_fits(v.as_int64(), base) ? 2 : 0;
  }
  switch (code) {
    case MONO_TYPE_BOOLEAN: return k == K::Bool ? 3 : 0;
    case MONO_TYPE_I1: case MONO_TYPE_U1: case MONO_TYPE_I2: case MONO_TYPE_U2: case MONO_TYPE_CHAR:
    case MONO_TYPE_I4: case MONO_TYPE_U4: case MONO_TYPE_I8: case MONO_TYPE_U8:
      if (!v.is_integer() || !int_fits(v.as_int64(), code)) return 0;
      return (k == K::Int32 && code == MONO_TYPE_I4) || (k == K::Int64 && code == MONO_TYPE_I8) ? 3 : 2;
    case MONO_TYPE_R4: case MONO_TYPE_R8:
      if (k == K::Double) return code == MONO_TYPE_R8 ? 3 : 2;
      return v.is_integer() ? 1 : 0;
    case MONO_TYPE_STRING:
      if (k == K::String) return 3;
      return k == K::Null ? 2 : 0;
    case MONO_TYPE_OBJECT:
      if (k == K::Object) return 2;
      return k == K::Null ? 1 : (v.is_array() ? 0 : 1);
    case MONO_TYPE_SZARRAY: {
      if (k == K::Null) return 2;
      if (k == K::Object) {
        MonoObject* o = v.as<NetObject>().get();
        return o && mono_object_isinst(o, klass) ? 3 : 0;
      }
      MonoClass* elem = mono_class_get_element_class(klass);
      int ec = class_type_code(elem);
      if (k == K::StringArray) return ec == MONO_TYPE_STRING ? 3 : 0;
      if (k == K::BoolArray) return ec == MONO_TYPE_BOOLEAN ? 3 : 0;
      if (!is_numeric_array(k)) return 0;
      static const std::pair<K, int> exact[] = {
          {K::ByteArray, MONO_TYPE_U1},   {K::SByteArray, MONO_TYPE_I1},  {K::Int16Array, MONO_TYPE_I2},
          {K::UInt16Array, MONO_TYPE_U2}, {K::Int32Array, MONO_TYPE_I4},  {K::UInt32Array, MONO_TYPE_U4},
          {K::Int64Array, MONO_TYPE_I8},  {K::UInt64Array, MONO_TYPE_U8}, {K::FloatArray, MONO_TYPE_R4},
          {K::DoubleArray, MONO_TYPE_R8}};
      for (auto [kk, cc] : exact) {
        if (kk == k && cc == ec) return 3;
      }
      // Another numeric element type: converted element by element, but
      // never floating point into integers.
      if (ec == MONO_TYPE_R4 || ec == MONO_TYPE_R8) return 1;
      if (is_int_type(ec) && k != K::FloatArray && k != K::DoubleArray) return 1;
      return 0;
    }
    default: break;
  }
  if (mono_class_is_valuetype(klass)) {
    if (mono_class_is_nullable(klass)) {
      if (v.is_null()) return 2;
      MonoClass* under = nullable_underlying(klass);
      return under ? fit_class(v, under) : 0;
    }
    if (k != K::Object) return 0;
    MonoObject* o = v.as<NetObject>().get();
    return o && mono_object_get_class(o) == klass ? 3 : 0;
  }
  // A reference type: null, or an instance of it.
  if (v.is_null()) return 2;
  if (k != K::Object) return 0;
  MonoObject* o = v.as<NetObject>().get();
  if (!mono_object_isinst(o, klass)) return 0;
  return mono_object_get_class(o) == klass ? 3 : 2;
}

MonoObject* box_integer(MonoDomain* domain, MonoClass* klass, std::int64_t value) {
  std::int64_t buffer = value;
  return mono_value_box(domain, klass, &buffer);
}

template <class Dst, class Src>
MonoArray* fill_array(MonoDomain* domain, MonoClass* elem, const std::vector<Src>& src) {
  MonoArray* arr = mono_array_new(domain, elem, src.size());
  auto* dst = reinterpret_cast<Dst*>(mono_array_addr_with_size(arr, sizeof(Dst), 0));
  if constexpr (std::is_same_v<Dst, Src> && !std::is_same_v<Src, bool>) {
    if (!src.empty()) std::memcpy(dst, src.data(), src.size() * sizeof(Dst));
  } else {
    for (std::size_t i = 0; i < src.size(); ++i) dst[i] = static_cast<Dst>(src[i]);
  }
  return arr;
}

template <class Src>
MonoArray* numeric_array(MonoDomain* domain, MonoClass* elem, const std::vector<Src>& src) {
  switch (class_type_code(elem)) {
    case MONO_TYPE_BOOLEAN: return fill_array<std::uint8_t>(domain, elem, src);
    case MONO_TYPE_U1: return fill_array<std::uint8_t>(domain, elem, src);
    case MONO_TYPE_I1: return fill_array<std::int8_t>(domain, elem, src);
    case MONO_TYPE_I2: return fill_array<std::int16_t>(domain, elem, src);
    case MONO_TYPE_U2: case MONO_TYPE_CHAR: return fill_array<std::uint16_t>(domain, elem, src);
    case MONO_TYPE_I4: return fill_array<std::int32_t>(domain, elem, src);
    case MONO_TYPE_U4: return fill_array<std::uint32_t>(domain, elem, src);
    case MONO_TYPE_I8: return fill_array<std::int64_t>(domain, elem, src);
    case MONO_TYPE_U8: return fill_array<std::uint64_t>(domain, elem, src);
    case MONO_TYPE_R4: return fill_array<float>(domain, elem, src);
    case MONO_TYPE_R8: return fill_array<double>(domain, elem, src);
    default: throw TypeError("Unsupported .NET array element type");
  }
}

// A value as a .NET object of the parameter class: boxed for value types
// (the caller unboxes where the runtime wants the raw value), the object
// itself for reference types. Only called after fit_class accepted it.
MonoObject* convert(MonoDomain* domain, const NetValue& v, MonoClass* klass) {
  using K = NetValue::Kind;
  if (v.is_null()) return nullptr;
  if (mono_class_is_enum(klass)) return box_integer(domain, klass, v.as_int64());
  const int code = class_type_code(klass);
  switch (code) {
    case MONO_TYPE_BOOLEAN: {
      mono_bool b = v.as_bool() ? 1 : 0;
      std::uint8_t byte = static_cast<std::uint8_t>(b);
      return mono_value_box(domain, klass, &byte);
    }
    case MONO_TYPE_I1: case MONO_TYPE_U1: case MONO_TYPE_I2: case MONO_TYPE_U2: case MONO_TYPE_CHAR:
    case MONO_TYPE_I4: case MONO_TYPE_U4: case MONO_TYPE_I8: case MONO_TYPE_U8:
      return box_integer(domain, klass, v.as_int64());
    case MONO_TYPE_R4: {
      float f = static_cast<float>(v.as_double());
      return mono_value_box(domain, klass, &f);
    }
    case MONO_TYPE_R8: {
      double d = v.as_double();
      return mono_value_box(domain, klass, &d);
    }
    case MONO_TYPE_STRING: return reinterpret_cast<MonoObject*>(mono_string_new(domain, v.as_string().c_str()));
    case MONO_TYPE_OBJECT:
      switch (v.kind()) {
        case K::Object: return v.as<NetObject>().get();
        case K::Bool: return convert(domain, v, mono_get_boolean_class());
        case K::Int32: return convert(domain, v, mono_get_int32_class());
        case K::Int64: return convert(domain, v, mono_get_int64_class());
        case K::Double: return convert(domain, v, mono_get_double_class());
        case K::String: return convert(domain, v, mono_get_string_class());
        default: throw TypeError("An array cannot be passed as a .NET object");
      }
    case MONO_TYPE_SZARRAY: {
      if (v.kind() == K::Object) return v.as<NetObject>().get();
      MonoClass* elem = mono_class_get_element_class(klass);
      if (v.kind() == K::StringArray) {
        const auto& src = v.as_string_vector();
        MonoArray* arr = mono_array_new(domain, elem, src.size());
        for (std::size_t i = 0; i < src.size(); ++i) {
          mono_array_setref(arr, i, mono_string_new(domain, src[i].c_str()));
        }
        return reinterpret_cast<MonoObject*>(arr);
      }
      return reinterpret_cast<MonoObject*>(std::visit(
          [&](const auto& x) -> MonoArray* {
            using X = std::decay_t<decltype(x)>;
            if constexpr (requires { typename X::value_type; } && !std::is_same_v<X, std::string> &&
                          !std::is_same_v<X, std::vector<std::string>>) {
              return numeric_array(domain, elem, x);
            } else {
              throw TypeError("Not an array");
            }
          },
          v.variant()));
    }
    default: break;
  }
  if (mono_class_is_nullable(klass)) return convert(domain, v, nullable_underlying(klass));
  return v.as<NetObject>().get();
}

std::string describe_args(const NetArgs& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += args[i].kind_name();
  }
  return out;
}

// Chooses the overload that accepts the arguments best.
MonoMethod* choose(const std::vector<MonoMethod*>& candidates, const NetArgs& args) {
  MonoMethod* best = nullptr;
  int best_score = -1;
  for (MonoMethod* m : candidates) {
    MonoMethodSignature* sig = mono_method_signature(m);
    void* iter = nullptr;
    int score = 0;
    std::size_t i = 0;
    bool ok = true;
    while (MonoType* t = mono_signature_get_params(sig, &iter)) {
      int f = fit_type(args[i++], t);
      if (f == 0) {
        ok = false;
        break;
      }
      score += f;
    }
    if (ok && score > best_score) {
      best = m;
      best_score = score;
    }
  }
  return best;
}

// Invokes with checked, converted arguments; `target` is the boxed or
// reference object (null for static methods).
// Pinned GC handles for the duration of one call: the converted arguments
// live in heap vectors, which the collector does not scan, and value-type
// arguments are passed as pointers into their boxes, which must not move.
class PinnedArgs {
 public:
  explicit PinnedArgs(std::size_t n) { handles_.reserve(n + 1); }
  ~PinnedArgs() {
    for (std::uint32_t h : handles_) mono_gchandle_free(h);
  }
  PinnedArgs(const PinnedArgs&) = delete;
  PinnedArgs& operator=(const PinnedArgs&) = delete;
  MonoObject* pin(MonoObject* o) {
    if (o) handles_.push_back(mono_gchandle_new(o, 1));
    return o;
  }

 private:
  std::vector<std::uint32_t> handles_;
};

MonoObject* invoke(MonoDomain* domain, MonoMethod* method, MonoObject* target, const NetArgs& args) {
  MonoMethodSignature* sig = mono_method_signature(method);
  PinnedArgs pins(args.size());
  pins.pin(target);
  std::vector<MonoObject*> boxed(args.size(), nullptr);
  std::vector<void*> params(args.size(), nullptr);
  void* iter = nullptr;
  std::size_t i = 0;
  while (MonoType* t = mono_signature_get_params(sig, &iter)) {
    MonoClass* pk = mono_class_from_mono_type(t);
    boxed[i] = pins.pin(convert(domain, args[i], pk));
    if (mono_class_is_valuetype(pk) && !mono_class_is_nullable(pk)) {
      params[i] = mono_object_unbox(boxed[i]);
    } else {
      // Reference types go as they are; a Nullable goes as the boxed
      // underlying value, or null.
      params[i] = boxed[i];
    }
    ++i;
  }
  void* obj = nullptr;
  if (target) {
    obj = mono_class_is_valuetype(mono_object_get_class(target)) ? mono_object_unbox(target) : target;
  }
  MonoObject* exc = nullptr;
  MonoObject* result = mono_runtime_invoke(method, obj, params.empty() ? nullptr : params.data(), &exc);
  if (exc) throw_exception(exc);
  return result;
}

MonoClass* resolve(const NetObject& object, std::string_view what, std::string_view name, MonoObject** out) {
  MonoObject* o = object.get();
  if (!o) {
    throw NullReferenceError("System.NullReferenceException",
                             fmt::format("{} {} called on a null .NET object", what, name),
                             {"System.NullReferenceException", "System.SystemException", "System.Exception"});
  }
  *out = o;
  return mono_object_get_class(o);
}

}  // namespace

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

// ---------------------------------------------------------------------------
// Objects, properties and methods

NetObject DotNetHost::construct(NetClass klass, const NetArgs& args) {
  MonoDomain* domain = domain_of(*this);
  if (!klass) throw TypeError("Cannot construct an object of a null .NET class");
  MonoClass* k = klass.get();
  std::vector<MonoMethod*> ctors;
  collect_methods(k, ".ctor", args.size(), false, ctors, false);
  // Only the class's own constructors count, not those of its bases.
  std::erase_if(ctors, [k](MonoMethod* m) { return mono_method_get_class(m) != k; });
  MonoObject* obj = mono_object_new(domain, k);
  if (!obj) throw TypeError(fmt::format("Cannot create an object of .NET class {}", klass.full_name()));
  if (ctors.empty() && args.empty() && mono_class_is_valuetype(k)) return NetObject(obj);  // zeroed struct
  MonoMethod* ctor = choose(ctors, args);
  if (!ctor) {
    throw TypeError(fmt::format("No constructor of .NET class {} takes ({})", klass.full_name(), describe_args(args)));
  }
  invoke(domain, ctor, obj, args);
  return NetObject(obj);
}

NetObject DotNetHost::construct(std::string_view full_class_name, const NetArgs& args) {
  return construct(get_class(full_class_name), args);
}

NetValue DotNetHost::get_property(const NetObject& object, std::string_view name) {
  MonoDomain* domain = domain_of(*this);
  MonoObject* o = nullptr;
  MonoClass* k = resolve(object, "Property", name, &o);
  std::string n(name);
  MonoProperty* p = find_property(k, n.c_str(), true);
  MonoMethod* getter = p ? mono_property_get_get_method(p) : nullptr;
  if (!getter || is_static(getter)) {
    throw TypeError(fmt::format(".NET class {} has no readable property {}", class_full_name(k), name));
  }
  getter = mono_object_get_virtual_method(o, getter);
  return to_value(invoke(domain, getter, o, {}));
}

void DotNetHost::set_property(const NetObject& object, std::string_view name, const NetValue& value) {
  MonoDomain* domain = domain_of(*this);
  MonoObject* o = nullptr;
  MonoClass* k = resolve(object, "Property", name, &o);
  std::string n(name);
  MonoProperty* p = find_property(k, n.c_str(), true);
  MonoMethod* setter = p ? mono_property_get_set_method(p) : nullptr;
  if (!setter || is_static(setter)) {
    throw TypeError(fmt::format(".NET class {} has no writable property {}", class_full_name(k), name));
  }
  setter = mono_object_get_virtual_method(o, setter);
  NetArgs args{value};
  if (!choose({setter}, args)) {
    throw TypeError(fmt::format("Property {}.{} cannot take a {} value", class_full_name(k), name, value.kind_name()));
  }
  invoke(domain, setter, o, args);
}

NetValue DotNetHost::get_static_property(NetClass klass, std::string_view name) {
  MonoDomain* domain = domain_of(*this);
  std::string n(name);
  MonoProperty* p = find_property(klass.get(), n.c_str(), false);
  MonoMethod* getter = p ? mono_property_get_get_method(p) : nullptr;
  if (!getter || !is_static(getter)) {
    throw TypeError(fmt::format(".NET class {} has no static property {}", klass.full_name(), name));
  }
  return to_value(invoke(domain, getter, nullptr, {}));
}

void DotNetHost::set_static_property(NetClass klass, std::string_view name, const NetValue& value) {
  MonoDomain* domain = domain_of(*this);
  std::string n(name);
  MonoProperty* p = find_property(klass.get(), n.c_str(), false);
  MonoMethod* setter = p ? mono_property_get_set_method(p) : nullptr;
  if (!setter || !is_static(setter)) {
    throw TypeError(fmt::format(".NET class {} has no writable static property {}", klass.full_name(), name));
  }
  NetArgs args{value};
  if (!choose({setter}, args)) {
    throw TypeError(fmt::format("Property {}.{} cannot take a {} value", klass.full_name(), name, value.kind_name()));
  }
  invoke(domain, setter, nullptr, args);
}

NetValue DotNetHost::get_field(const NetObject& object, std::string_view name) {
  MonoDomain* domain = domain_of(*this);
  MonoObject* o = nullptr;
  MonoClass* k = resolve(object, "Field", name, &o);
  std::string n(name);
  MonoClassField* f = mono_class_get_field_from_name(k, n.c_str());
  if (!f) throw TypeError(fmt::format(".NET class {} has no field {}", class_full_name(k), name));
  return to_value(mono_field_get_value_object(domain, f, o));
}

NetValue DotNetHost::get_static_field(NetClass klass, std::string_view name) {
  MonoDomain* domain = domain_of(*this);
  std::string n(name);
  MonoClassField* f = klass ? mono_class_get_field_from_name(klass.get(), n.c_str()) : nullptr;
  if (!f) throw TypeError(fmt::format(".NET class {} has no field {}", klass.full_name(), name));
  return to_value(mono_field_get_value_object(domain, f, nullptr));
}

NetValue DotNetHost::call(const NetObject& object, std::string_view method, const NetArgs& args) {
  MonoDomain* domain = domain_of(*this);
  MonoObject* o = nullptr;
  MonoClass* k = resolve(object, "Method", method, &o);
  std::string n(method);
  // The class's own methods first; those of its interfaces (explicit
  // implementations) only when none of them takes the arguments.
  std::vector<MonoMethod*> candidates;
  collect_methods(k, n.c_str(), args.size(), false, candidates, false);
  MonoMethod* m = choose(candidates, args);
  if (!m) {
    candidates.clear();
    collect_methods(k, n.c_str(), args.size(), false, candidates, true);
    m = choose(candidates, args);
  }
  if (!m) {
    throw TypeError(fmt::format("No method {}.{} takes ({})", class_full_name(k), method, describe_args(args)));
  }
  m = mono_object_get_virtual_method(o, m);
  return to_value(invoke(domain, m, o, args));
}

NetValue DotNetHost::call_static(NetClass klass, std::string_view method, const NetArgs& args) {
  MonoDomain* domain = domain_of(*this);
  if (!klass) throw TypeError("Static method called on a null .NET class");
  std::string n(method);
  std::vector<MonoMethod*> candidates;
  collect_methods(klass.get(), n.c_str(), args.size(), true, candidates, false);
  MonoMethod* m = choose(candidates, args);
  if (!m) {
    throw TypeError(fmt::format("No static method {}.{} takes ({})", klass.full_name(), method, describe_args(args)));
  }
  return to_value(invoke(domain, m, nullptr, args));
}

NetValue DotNetHost::call_static(std::string_view full_class_name, std::string_view method, const NetArgs& args) {
  return call_static(get_class(full_class_name), method, args);
}

bool DotNetHost::is_instance_of(const NetObject& object, NetClass klass) {
  domain_of(*this);
  MonoObject* o = object.get();
  return o && klass && mono_object_isinst(o, klass.get()) != nullptr;
}

bool DotNetHost::has_member(const NetObject& object, std::string_view name) {
  domain_of(*this);
  MonoObject* o = object.get();
  if (!o) return false;
  MonoClass* k = mono_object_get_class(o);
  std::string n(name);
  if (find_property(k, n.c_str(), true)) return true;
  if (mono_class_get_field_from_name(k, n.c_str())) return true;
  return has_method_named(k, n.c_str());
}

// ---------------------------------------------------------------------------
// Collections

void DotNetHost::for_each_element(const NetObject& collection, const std::function<void(const NetValue&)>& visit) {
  MonoDomain* domain = domain_of(*this);
  MonoObject* o = nullptr;
  MonoClass* k = resolve(collection, "Iteration", "of elements", &o);
  if (mono_class_get_rank(k) > 0) {
    auto* arr = reinterpret_cast<MonoArray*>(o);
    MonoClass* elem = mono_class_get_element_class(k);
    const bool value_type = mono_class_is_valuetype(elem);
    const int size = mono_array_element_size(k);
    const std::size_t n = mono_array_length(arr);
    for (std::size_t i = 0; i < n; ++i) {
      char* addr = mono_array_addr_with_size(arr, size, i);
      MonoObject* e = value_type ? mono_value_box(domain, elem, addr) : *reinterpret_cast<MonoObject**>(addr);
      visit(to_value(e));
    }
    return;
  }
  NetValue enumerator = call(collection, "GetEnumerator", {});
  NetObject it = enumerator.as_object();
  if (it.is_null()) throw TypeError(fmt::format(".NET {} gave no enumerator", class_full_name(k)));
  while (call(it, "MoveNext", {}).as_bool()) visit(get_property(it, "Current"));
}

std::vector<NetValue> DotNetHost::elements(const NetObject& collection) {
  std::vector<NetValue> out;
  for_each_element(collection, [&](const NetValue& v) { out.push_back(v); });
  return out;
}

std::pair<NetValue, NetValue> DotNetHost::key_value(const NetObject& pair) {
  return {get_property(pair, "Key"), get_property(pair, "Value")};
}

NetObject DotNetHost::make_list(NetClass element_class) {
  MonoDomain* domain = domain_of(*this);
  if (!element_class) throw TypeError("A .NET List needs an element class");
  MonoClass* list_def;
  {
    std::lock_guard lock(state_->mutex);
    list_def = state_->list_class;
  }
  // List<T> through reflection: typeof(List<>).MakeGenericType(T).
  NetObject def_type(reinterpret_cast<MonoObject*>(mono_type_get_object(domain, mono_class_get_type(list_def))));
  NetObject elem_type(reinterpret_cast<MonoObject*>(mono_type_get_object(domain, mono_class_get_type(element_class.get()))));
  MonoClass* system_type = get_class("System.Type").get();
  MonoArray* type_args = mono_array_new(domain, system_type, 1);
  mono_array_setref(type_args, 0, elem_type.get());
  NetObject type_args_obj(reinterpret_cast<MonoObject*>(type_args));
  NetObject made = call(def_type, "MakeGenericType", {NetValue(type_args_obj)}).as_object();
  MonoType* list_type = mono_reflection_type_get_type(reinterpret_cast<MonoReflectionType*>(made.get()));
  MonoClass* list_class = mono_class_from_mono_type(list_type);
  return construct(NetClass(list_class), {});
}

void DotNetHost::list_add(const NetObject& list, const NetValue& value) {
  // List<T>.Add(T) only: the untyped IList.Add(object) would take anything
  // and leave the type check to the runtime.
  MonoDomain* domain = domain_of(*this);
  MonoObject* o = nullptr;
  MonoClass* k = resolve(list, "Method", "Add", &o);
  std::vector<MonoMethod*> candidates;
  collect_methods(k, "Add", 1, false, candidates, false);
  NetArgs args{value};
  MonoMethod* m = choose(candidates, args);
  if (!m) {
    throw TypeError(fmt::format("A {} cannot take a {} value", class_full_name(k), value.kind_name()));
  }
  invoke(domain, m, o, args);
}

NetObject DotNetHost::make_datetime(const NetDateTimeParts& p) {
  return construct("System.DateTime", {NetValue(p.year), NetValue(p.month), NetValue(p.day), NetValue(p.hour),
                                       NetValue(p.minute), NetValue(p.second), NetValue(p.millisecond)});
}

NetDateTimeParts DotNetHost::read_datetime(const NetObject& dt) {
  if (dt.net_class().full_name() != "System.DateTime") {
    throw TypeError(fmt::format("Expected a .NET System.DateTime, got {}", dt.is_null() ? "null" : dt.type_name()));
  }
  NetDateTimeParts p;
  p.year = get_property(dt, "Year").as_int32();
  p.month = get_property(dt, "Month").as_int32();
  p.day = get_property(dt, "Day").as_int32();
  p.hour = get_property(dt, "Hour").as_int32();
  p.minute = get_property(dt, "Minute").as_int32();
  p.second = get_property(dt, "Second").as_int32();
  p.millisecond = get_property(dt, "Millisecond").as_int32();
  p.sub_millisecond_ticks = static_cast<int>(get_property(dt, "Ticks").as_int64() % 10000);
  return p;
}

NetClass DotNetHost::object_class() { domain_of(*this); return NetClass(mono_get_object_class()); }
NetClass DotNetHost::double_class() { domain_of(*this); return NetClass(mono_get_double_class()); }
NetClass DotNetHost::int32_class() { domain_of(*this); return NetClass(mono_get_int32_class()); }
NetClass DotNetHost::string_class() { domain_of(*this); return NetClass(mono_get_string_class()); }

// ---------------------------------------------------------------------------
// Results

namespace {

template <class T>
std::vector<T> copy_array(MonoArray* arr) {
  const std::size_t n = mono_array_length(arr);
  std::vector<T> out(n);
  if (n) std::memcpy(out.data(), mono_array_addr_with_size(arr, sizeof(T), 0), n * sizeof(T));
  return out;
}

}  // namespace

NetValue DotNetHost::to_value(MonoObject* o) {
  if (!o) return NetValue();
  MonoClass* k = mono_object_get_class(o);
  void* data = mono_class_is_valuetype(k) ? mono_object_unbox(o) : nullptr;
  int code = class_type_code(k);
  if (mono_class_is_enum(k)) code = mono_type_get_type(mono_class_enum_basetype(k));
  switch (code) {
    case MONO_TYPE_BOOLEAN: return NetValue(*static_cast<std::uint8_t*>(data) != 0);
    case MONO_TYPE_I1: return NetValue(static_cast<std::int32_t>(*static_cast<std::int8_t*>(data)));
    case MONO_TYPE_U1: return NetValue(static_cast<std::int32_t>(*static_cast<std::uint8_t*>(data)));
    case MONO_TYPE_I2: return NetValue(static_cast<std::int32_t>(*static_cast<std::int16_t*>(data)));
    case MONO_TYPE_U2:
    case MONO_TYPE_CHAR: return NetValue(static_cast<std::int32_t>(*static_cast<std::uint16_t*>(data)));
    case MONO_TYPE_I4: return NetValue(*static_cast<std::int32_t*>(data));
    case MONO_TYPE_U4: return NetValue(static_cast<std::int64_t>(*static_cast<std::uint32_t*>(data)));
    case MONO_TYPE_I8: return NetValue(*static_cast<std::int64_t*>(data));
    case MONO_TYPE_U8: return NetValue(static_cast<std::int64_t>(*static_cast<std::uint64_t*>(data)));
    case MONO_TYPE_R4: return NetValue(static_cast<double>(*static_cast<float*>(data)));
    case MONO_TYPE_R8: return NetValue(*static_cast<double*>(data));
    case MONO_TYPE_STRING: return NetValue(to_utf8(reinterpret_cast<MonoString*>(o)));
    case MONO_TYPE_SZARRAY: {
      auto* arr = reinterpret_cast<MonoArray*>(o);
      MonoClass* elem = mono_class_get_element_class(k);
      if (mono_class_is_enum(elem)) break;
      switch (class_type_code(elem)) {
        case MONO_TYPE_BOOLEAN: {
          auto bytes = copy_array<std::uint8_t>(arr);
          return NetValue(std::vector<bool>(bytes.begin(), bytes.end()));
        }
        case MONO_TYPE_U1: return NetValue(copy_array<std::uint8_t>(arr));
        case MONO_TYPE_I1: return NetValue(copy_array<std::int8_t>(arr));
        case MONO_TYPE_I2: return NetValue(copy_array<std::int16_t>(arr));
        case MONO_TYPE_U2: return NetValue(copy_array<std::uint16_t>(arr));
        case MONO_TYPE_I4: return NetValue(copy_array<std::int32_t>(arr));
        case MONO_TYPE_U4: return NetValue(copy_array<std::uint32_t>(arr));
        case MONO_TYPE_I8: return NetValue(copy_array<std::int64_t>(arr));
        case MONO_TYPE_U8: return NetValue(copy_array<std::uint64_t>(arr));
        case MONO_TYPE_R4: return NetValue(copy_array<float>(arr));
        case MONO_TYPE_R8: return NetValue(copy_array<double>(arr));
        case MONO_TYPE_STRING: {
          const std::size_t n = mono_array_length(arr);
          std::vector<std::string> out(n);
          for (std::size_t i = 0; i < n; ++i) out[i] = to_utf8(mono_array_get(arr, MonoString*, i));
          return NetValue(std::move(out));
        }
        default: break;
      }
      break;
    }
    default: break;
  }
  return NetValue(NetObject(o));
}

}  // namespace karvost::halvane
