/*
 * Loads the ONNX Runtime library with dlopen on first use, chooses execution providers, opens
 * graphs as sessions and moves host arrays through them. Every C API call goes through api(),
 * which hands out one process-wide function table or throws the stored load failure, and check()
 * turns a failed status into a RuntimeError. load_onnx_runtime_session builds the options and the
 * native session, the OnnxSession constructor then reads the graph's names, and run binds the
 * caller's buffers and copies the results out. Without the C API header at compile time, a second
 * set of definitions with the same signatures takes over, so callers link either way.
 */
#include "spectro/onnx/onnx_runtime.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/utils.h"
#include "spectro/common/checkpoint.h"
#include "spectro/common/safetensors.h"

#if __has_include(<onnxruntime_c_api.h>)
#include <onnxruntime_c_api.h>
#define KARVOST_WITH_ONNXRUNTIME_HEADER 1
#else
#define KARVOST_WITH_ONNXRUNTIME_HEADER 0
#endif
#if __has_include(<karvost_onnxruntime_config.h>)
#include <karvost_onnxruntime_config.h>
#endif
#ifndef KARVOST_ONNXRUNTIME_LIBRARY
#define KARVOST_ONNXRUNTIME_LIBRARY ""
#endif

namespace karvost::spectro {

// The order is the order of preference. This is a dynamically initialised global, so static
// initialisers in other source files must not rely on it being filled.
const std::vector<ExecutionProvider> AUTO_EP_PRIORITY = {
    {"CUDAExecutionProvider", {{"use_tf32", "0"}}},
    {"CPUExecutionProvider", {}},
};

const std::vector<std::int64_t>& onnx_array_shape(const OnnxArray& array) {
  // The lambda spells out its reference return type; with a deduced type it would return a copy,
  // and this function would hand back a dangling reference. The result lives as long as `array`.
  return std::visit([](const auto& a) -> const std::vector<std::int64_t>& { return a.shape(); }, array);
}

std::vector<ExecutionProvider> pick_onnx_runtime_providers(const std::string& device,
                                                           const std::vector<std::string>& offered) {
  std::string lower = device;
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "cpu") return {{"CPUExecutionProvider", {}}};
  std::vector<ExecutionProvider> out;
  // Walking the priority list rather than `offered` makes the result independent of the runtime's
  // own order: offered {CPU, CUDA} still gives CUDA, then CPU. Offered names that are not in the
  // list are dropped.
  for (const auto& ep : AUTO_EP_PRIORITY)
    if (std::find(offered.begin(), offered.end(), ep.name) != offered.end()) out.push_back(ep);
  if (out.empty()) out.push_back({"CPUExecutionProvider", {}});
  return out;
}

std::vector<ExecutionProvider> pick_onnx_runtime_providers(const std::string& device) {
  // With no loadable runtime the offered list is empty, so this still returns the CPU provider and
  // does not throw.
  return pick_onnx_runtime_providers(device, onnx_runtime_available_providers());
}

bool _is_provider_functional(const std::string& provider_name) {
  if (provider_name == "CPUExecutionProvider") return true;
  // Only the GPU count is consulted, not the providers the loaded runtime offers, so true here
  // does not promise that a CUDA session can be opened.
  if (provider_name == "CUDAExecutionProvider" || provider_name == "auto")
    return karvost::foundation::get_nvidia_gpu_count() > 0;
  return false;
}

#if KARVOST_WITH_ONNXRUNTIME_HEADER

namespace {

// The loaded runtime: the library handle, the API table of our header's
// version and one environment for the whole process (the runtime allows
// one).
struct Runtime {
  void* handle = nullptr;
  // Null exactly when `failure` holds a reason; each early exit of load_runtime keeps the two in
  // step, and api() and onnx_runtime_loadable() depend on it.
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  std::string version;
  std::string failure;
};

Runtime load_runtime() {
  Runtime rt;
  std::vector<std::string> candidates;
  // A non-empty environment variable replaces the other candidates instead of preceding them: if
  // that file does not load, nothing else is tried.
  if (const char* env = std::getenv("KARVOST_ONNXRUNTIME_LIBRARY"); env && *env) {
    candidates.emplace_back(env);
  } else {
    if (std::strlen(KARVOST_ONNXRUNTIME_LIBRARY) > 0) candidates.emplace_back(KARVOST_ONNXRUNTIME_LIBRARY);
    candidates.emplace_back("libonnxruntime.so.1");
  }
  std::string errors;
  for (const auto& c : candidates) {
    // RTLD_NOW resolves all symbols here, so an incomplete library fails with a readable reason
    // now and not in the middle of a later call. RTLD_LOCAL keeps its symbols from being used to
    // resolve other libraries.
    rt.handle = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (rt.handle) break;
    // dlerror describes the latest failure and clears it, so it is read before the next candidate
    // is tried. Two failures join as "first: reason; second: reason".
    const char* e = dlerror();
    errors += fmt::format("{}{}: {}", errors.empty() ? "" : "; ", c, e ? e : "not loadable");
  }
  if (!rt.handle) {
    rt.failure = "The ONNX Runtime library cannot be loaded (" + errors + ")";
    return rt;
  }
  using GetApiBase = const OrtApiBase* (*)();
  // The one symbol looked up by name; every other function is reached through the table it leads
  // to, so nothing links against the runtime.
  auto get_base = reinterpret_cast<GetApiBase>(dlsym(rt.handle, "OrtGetApiBase"));
  const OrtApiBase* base = get_base ? get_base() : nullptr;
  if (!base) {
    rt.failure = "The ONNX Runtime library has no OrtGetApiBase";
    return rt;
  }
  // Read before GetApi so that the refusal message below can name the library's version.
  rt.version = base->GetVersionString();
  // The runtime returns null when it is too old to know the requested API version.
  rt.api = base->GetApi(ORT_API_VERSION);
  if (!rt.api) {
    rt.failure = fmt::format("The ONNX Runtime library {} refuses the C API version {} of this build",
                             rt.version, ORT_API_VERSION);
    return rt;
  }
  if (OrtStatus* s = rt.api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "karvost", &rt.env)) {
    rt.failure = std::string("Cannot create the ONNX Runtime environment: ") + rt.api->GetErrorMessage(s);
    rt.api->ReleaseStatus(s);
    // Cleared last, because the message and the release of the status above still go through the
    // table. Without this, the runtime would count as loadable with no environment.
    rt.api = nullptr;
  }
  return rt;
}

// Loaded once; kept for the life of the process (the environment must
// outlive every session, and unloading the runtime is not safe).
const Runtime& runtime() {
  // Initialisation of a local static is thread-safe and happens once. A failure is kept as well,
  // so changing the environment variable or installing the library later has no effect in the same
  // process.
  static const Runtime rt = load_runtime();
  return rt;
}

const OrtApi& api() {
  const auto& rt = runtime();
  if (!rt.api) throw RuntimeError(rt.failure);
  return *rt.api;
}

// Takes ownership of `status`; null means success. The message text belongs to the status, so it
// is copied into a string before the release.
void check(OrtStatus* status, const std::string& what) {
  if (!status) return;
  std::string message = api().GetErrorMessage(status);
  api().ReleaseStatus(status);
  throw RuntimeError(what + ": " + message);
}

// Scope guard for a C API object: `&p` goes to the creating call, and a pointer still null after a
// failed call is not released. It must not be copied, as both copies would release the same
// pointer.
template <typename T, void (*Release)(T*)>
struct Owned {
  T* p = nullptr;
  ~Owned() {
    if (p) Release(p);
  }
};

// These wrappers exist because the runtime's release functions are pointers in a table found at
// run time, while Owned needs a function known at compile time.
void release_options(OrtSessionOptions* p) { api().ReleaseSessionOptions(p); }
void release_value(OrtValue* p) { api().ReleaseValue(p); }
void release_info(OrtMemoryInfo* p) { api().ReleaseMemoryInfo(p); }
void release_shape(OrtTensorTypeAndShapeInfo* p) { api().ReleaseTensorTypeAndShapeInfo(p); }
void release_cuda(OrtCUDAProviderOptionsV2* p) { api().ReleaseCUDAProviderOptions(p); }

template <typename T>
constexpr ONNXTensorElementDataType element_type() {
  // One branch for each alternative of OnnxArray. A new alternative needs a branch here and
  // another in the output chain of OnnxSession::run.
  if constexpr (std::is_same_v<T, float>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  if constexpr (std::is_same_v<T, std::int64_t>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
  if constexpr (std::is_same_v<T, bool>) return ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;
}

// Copies the tensor, because its memory belongs to the OrtValue that run() releases on return. The
// caller must have checked that T matches the element type, since the bytes are copied
// unconverted.
template <typename T>
OnnxArray read_output(const OrtValue* value, const std::vector<std::int64_t>& shape) {
  void* data = nullptr;
  check(api().GetTensorMutableData(const_cast<OrtValue*>(value), &data), "Cannot read an ONNX output");
  const auto n = static_cast<std::size_t>(NDArray<T>::element_count(shape));
  std::shared_ptr<T[]> values(new T[n]);
  // An empty output may come with a null data pointer, which memcpy must not be given even for
  // zero bytes. A float output of shape {2, 3} copies 6 * 4 = 24 bytes.
  if (n) std::memcpy(values.get(), data, n * sizeof(T));
  return NDArray<T>(SharedArray<T>(values, values.get(), n), shape);
}

}  // namespace

struct OnnxSession::Impl {
  OrtSession* session = nullptr;
  ~Impl() {
    // The session stays null when opening the graph fails, and there is then nothing to release.
    if (session) api().ReleaseSession(session);
  }
};

bool onnx_runtime_loadable() { return runtime().api != nullptr; }
std::string onnx_runtime_unavailable_reason() { return runtime().failure; }
std::string onnx_runtime_version() { return runtime().api ? runtime().version : std::string(); }

std::vector<std::string> onnx_runtime_available_providers() {
  // Returns before api() is reached, which would throw when the runtime is absent.
  if (!onnx_runtime_loadable()) return {};
  char** names = nullptr;
  int count = 0;
  check(api().GetAvailableProviders(&names, &count), "Cannot list the ONNX Runtime execution providers");
  // The name array belongs to the runtime, so the names are copied into strings before it is given
  // back.
  std::vector<std::string> out(names, names + count);
  check(api().ReleaseAvailableProviders(names, count), "Cannot release the provider list");
  return out;
}

// Expects an `impl` whose session is already open. The names are read once here, and input_names()
// and output_names() then answer without calling the runtime.
OnnxSession::OnnxSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  OrtAllocator* allocator = nullptr;
  check(api().GetAllocatorWithDefaultOptions(&allocator), "Cannot get the ONNX Runtime allocator");
  auto names = [&](bool inputs) {
    std::size_t n = 0;
    check(inputs ? api().SessionGetInputCount(impl_->session, &n) : api().SessionGetOutputCount(impl_->session, &n),
          "Cannot read the graph's inputs and outputs");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      char* name = nullptr;
      check(inputs ? api().SessionGetInputName(impl_->session, i, allocator, &name)
                   : api().SessionGetOutputName(impl_->session, i, allocator, &name),
            "Cannot read the graph's inputs and outputs");
      out.emplace_back(name);
      // The runtime allocated the name with this allocator, so the same allocator must free it,
      // after the copy above.
      check(api().AllocatorFree(allocator, name), "Cannot free a name");
    }
    return out;
  };
  input_names_ = names(true);
  output_names_ = names(false);
}

OnnxSession::~OnnxSession() = default;

std::vector<OnnxArray> OnnxSession::run(const std::vector<std::pair<std::string, OnnxArray>>& inputs,
                                        const std::vector<std::string>& outputs) const {
  Owned<OrtMemoryInfo, release_info> info;
  check(api().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &info.p), "Cannot describe host memory");
  // The C API wants plain arrays of pointers, so ownership sits in `values` while `input_values`
  // and `input_names` run parallel to it, one entry per input.
  std::vector<std::unique_ptr<OrtValue, void (*)(OrtValue*)>> values;
  std::vector<const OrtValue*> input_values;
  std::vector<const char*> input_names;
  for (const auto& [name, array] : inputs) {
    OrtValue* v = nullptr;
    // Binds the array's own buffer without copying, so the arrays in `inputs` must stay alive and
    // unchanged until Run returns. The length is in bytes: 60 int64 tokens are passed as 480.
    std::visit(
        [&](const auto& a) {
          using T = std::decay_t<decltype(*a.data())>;
          // The runtime only reads inputs; it takes a mutable pointer.
          check(api().CreateTensorWithDataAsOrtValue(info.p, const_cast<T*>(a.data()), a.size() * sizeof(T),
                                                     a.shape().data(), a.shape().size(), element_type<T>(), &v),
                fmt::format("Cannot bind the input '{}'", name));
        },
        array);
    // Owned at once, so that a later input that fails to bind does not leak the earlier ones.
    values.emplace_back(v, release_value);
    input_values.push_back(v);
    input_names.push_back(name.c_str());
  }
  std::vector<const char*> output_names;
  for (const auto& o : outputs) output_names.push_back(o.c_str());
  // A null entry asks the runtime to allocate that output itself; a non-null one would be taken as
  // a preallocated tensor to write into.
  std::vector<OrtValue*> results(outputs.size(), nullptr);
  check(api().Run(impl_->session, nullptr, input_names.data(), input_values.data(), input_values.size(),
                  output_names.data(), output_names.size(), results.data()),
        "ONNX Runtime run failed");
  std::vector<std::unique_ptr<OrtValue, void (*)(OrtValue*)>> owned;
  // All results get an owner before any is read, so an exception while reading one output still
  // releases the others.
  for (auto* r : results) owned.emplace_back(r, release_value);

  std::vector<OnnxArray> out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    Owned<OrtTensorTypeAndShapeInfo, release_shape> shape_info;
    check(api().GetTensorTypeAndShape(results[i], &shape_info.p), "Cannot read an ONNX output");
    ONNXTensorElementDataType type{};
    check(api().GetTensorElementType(shape_info.p, &type), "Cannot read an ONNX output");
    // The rank is fetched first, because the caller must supply a buffer of the right length for
    // the dimensions.
    std::size_t rank = 0;
    check(api().GetDimensionsCount(shape_info.p, &rank), "Cannot read an ONNX output");
    std::vector<std::int64_t> shape(rank);
    check(api().GetDimensions(shape_info.p, shape.data(), rank), "Cannot read an ONNX output");
    if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
      out.push_back(read_output<float>(results[i], shape));
    else if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64)
      out.push_back(read_output<std::int64_t>(results[i], shape));
    else if (type == ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL)
      out.push_back(read_output<bool>(results[i], shape));
    else
      throw RuntimeError(fmt::format("The ONNX output '{}' has an element type ({}) that is not read here",
                                     outputs[i], static_cast<int>(type)));
  }
  return out;
}

std::unique_ptr<OnnxSession> load_onnx_runtime_session(const std::filesystem::path& model_path,
                                                       const std::string& device,
                                                       const OnnxSessionOptions& options) {
  // The checks run from cheap to costly and fix which error is seen: a wrong suffix is reported
  // before a missing file, and a missing file before an absent runtime.
  const auto suffix = lower_suffix(model_path);
  if (suffix != ".onnx" && suffix != ".on" && suffix != ".onz")
    throw ValueError(fmt::format("Unrecognized model extension: {}. Expected .onnx, .on, or .onz",
                                 model_path.extension().string()));
  if (!std::filesystem::is_regular_file(model_path))
    throw FileNotFoundError(fmt::format("No such file or directory: '{}'", model_path.string()));
  const auto& ort = api();

  Owned<OrtSessionOptions, release_options> so;
  check(ort.CreateSessionOptions(&so.p), "Cannot create ONNX Runtime session options");
  check(ort.SetSessionGraphOptimizationLevel(so.p, ORT_ENABLE_ALL), "Cannot set the graph optimisation level");
  // The inter-op thread count set below takes effect only in parallel mode.
  check(ort.SetSessionExecutionMode(so.p, ORT_PARALLEL), "Cannot set the execution mode");
  check(ort.SetIntraOpNumThreads(so.p, options.intra_op_num_threads), "Cannot set the intra-op thread count");
  check(ort.SetInterOpNumThreads(so.p, options.inter_op_num_threads), "Cannot set the inter-op thread count");
  check(ort.SetSessionLogSeverityLevel(so.p, options.log_severity_level), "Cannot set the log severity");

  // A runtime build may list the CUDA provider without its provider library
  // or a usable GPU being present; the provider is then left out with a
  // warning and the session runs on the next one, as the CPU provider is
  // always there (last).
  std::vector<std::string> used;
  for (const auto& ep : pick_onnx_runtime_providers(device)) {
    if (ep.name == "CUDAExecutionProvider") {
      try {
        Owned<OrtCUDAProviderOptionsV2, release_cuda> cuda;
        check(ort.CreateCUDAProviderOptions(&cuda.p), "Cannot create the CUDA provider options");
        // Parallel arrays of pointers into the strings of `ep`, valid for this loop pass. The
        // shown priority list yields one pair, "use_tf32" with "0".
        std::vector<const char*> keys, values;
        for (const auto& [k, v] : ep.options) {
          keys.push_back(k.c_str());
          values.push_back(v.c_str());
        }
        check(ort.UpdateCUDAProviderOptions(cuda.p, keys.data(), values.data(), keys.size()),
              "Cannot set the CUDA provider options");
        check(ort.SessionOptionsAppendExecutionProvider_CUDA_V2(so.p, cuda.p), "Cannot add the CUDA provider");
      } catch (const RuntimeError& e) {
        // Said once per process at warning level: every session would say it.
        static std::once_flag warned;
        bool first = false;
        // The lambda runs only for the first failure in the process, so `first` is true once and
        // later failures are logged at debug level.
        std::call_once(warned, [&] { first = true; });
        log::log(first ? log::Level::WARNING : log::Level::DEBUG,
                 "Failed to create CUDAExecutionProvider, using the next provider: {}", e.what());
        // Skips the push_back below, so `used` does not list a provider that could not be added.
        continue;
      }
    }
    // The CPU provider arrives here without an append call, because the runtime adds it to every
    // session by default.
    used.push_back(ep.name);
  }

  // Created before the native session so that its destructor releases the session if the
  // OnnxSession constructor throws while reading names.
  auto impl = std::make_unique<OnnxSession::Impl>();
  const auto what = fmt::format("Cannot open the ONNX graph '{}'", model_path.string());
  if (suffix == ".onz") {
    const auto bytes = read_zstd_file(model_path);
    check(ort.CreateSessionFromArray(runtime().env, bytes.data(), bytes.size(), so.p, &impl->session), what);
  } else {
    check(ort.CreateSession(runtime().env, model_path.c_str(), so.p, &impl->session), what);
  }
  // The constructor is private and open to this function as a friend, which std::make_unique is
  // not.
  std::unique_ptr<OnnxSession> session(new OnnxSession(std::move(impl)));
  session->providers_ = std::move(used);
  return session;
}

#else  // built without the ONNX Runtime header

// Empty but complete, since destroying the unique_ptr<Impl> member needs the full type.
struct OnnxSession::Impl {};

bool onnx_runtime_loadable() { return false; }
std::string onnx_runtime_unavailable_reason() {
  return "This build has no ONNX Runtime support (the C API header was not found at configure time)";
}
std::string onnx_runtime_version() { return {}; }
std::vector<std::string> onnx_runtime_available_providers() { return {}; }

OnnxSession::OnnxSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OnnxSession::~OnnxSession() = default;

std::vector<OnnxArray> OnnxSession::run(const std::vector<std::pair<std::string, OnnxArray>>&,
                                        const std::vector<std::string>&) const {
  throw RuntimeError(onnx_runtime_unavailable_reason());
}

std::unique_ptr<OnnxSession> load_onnx_runtime_session(const std::filesystem::path& model_path, const std::string&,
                                                       const OnnxSessionOptions&) {
  // The suffix is still checked first, so an unsupported extension gives the same ValueError with
  // or without runtime support.
  const auto suffix = lower_suffix(model_path);
  if (suffix != ".onnx" && suffix != ".on" && suffix != ".onz")
    throw ValueError(fmt::format("Unrecognized model extension: {}. Expected .onnx, .on, or .onz",
                                 model_path.extension().string()));
  throw RuntimeError(onnx_runtime_unavailable_reason());
}

#endif

std::vector<std::pair<std::string, OnnxArray>> run_onnx_runtime_batch(
    const OnnxSession& session, const std::vector<std::pair<std::string, OnnxArray>>& batch) {
  // run() returns values in the order of the names it is given, so index i pairs each value with
  // its output name below.
  auto values = session.run(batch, session.output_names());
  std::vector<std::pair<std::string, OnnxArray>> out;
  for (std::size_t i = 0; i < values.size(); ++i) out.emplace_back(session.output_names()[i], std::move(values[i]));
  return out;
}

}  // namespace karvost::spectro
