#pragma once
// ONNX Runtime beneath the ONNX back ends of the predictors: loading the
// runtime library, choosing execution providers, opening a graph file as an
// inference session and running it on host arrays.
//
// The runtime is an optional shared library, opened at run time on first
// use (the path configured at build time, else "libonnxruntime.so.1" from
// the loader's search path; the environment variable
// KARVOST_ONNXRUNTIME_LIBRARY names another file). A build or a machine
// without it runs all the same: onnx_runtime_loadable() is false and opening
// a session throws RuntimeError with the reason. The C API version asked for
// is the one of the header the code was compiled with; a library that
// refuses it counts as absent, with that as the reason.
//
// No tensor-library header is needed here.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/array.h"

namespace karvost::spectro {

// Whether the ONNX Runtime library can be loaded and serves the C API
// version of this build (tried once per process).
bool onnx_runtime_loadable();
// Why it cannot ("" when it can).
std::string onnx_runtime_unavailable_reason();
// The runtime's release text, e.g. "1.31.1" ("" when it is not loadable).
std::string onnx_runtime_version();
// The execution providers the loaded runtime build offers (empty when it is
// not loadable).
std::vector<std::string> onnx_runtime_available_providers();

// An execution provider with its options, in the order of use.
struct ExecutionProvider {
  std::string name;
  std::map<std::string, std::string> options;
  bool operator==(const ExecutionProvider&) const = default;
};

// Providers for hardware use, in order: CUDA (use_tf32 = 0), then CPU.
extern const std::vector<ExecutionProvider> AUTO_EP_PRIORITY;

// "cpu" in any letter case: the CPU provider alone. Any other text: the
// entries of AUTO_EP_PRIORITY that the runtime build offers, in that order
// (so CUDA first whenever the build has it, whether or not a GPU is
// present); the CPU provider alone when none is offered.
std::vector<ExecutionProvider> pick_onnx_runtime_providers(const std::string& device = "auto");
// The same choice from a given list of offered providers.
std::vector<ExecutionProvider> pick_onnx_runtime_providers(const std::string& device,
                                                           const std::vector<std::string>& offered);

// True for "CPUExecutionProvider"; for "CUDAExecutionProvider" or "auto"
// true when at least one NVIDIA GPU is present; false for any other name.
bool _is_provider_functional(const std::string& provider_name);

// A host array bound as a session input or read back as an output.
using OnnxArray = std::variant<NDArray<float>, NDArray<std::int64_t>, NDArray<bool>>;
const std::vector<std::int64_t>& onnx_array_shape(const OnnxArray& array);

// Options of a session beyond the graph and the device.
struct OnnxSessionOptions {
  int log_severity_level = 3;    // 0 verbose .. 4 fatal; 3 = errors only
  int intra_op_num_threads = 0;  // 0: the runtime decides
  int inter_op_num_threads = 0;
};

// An open inference session. Runs are serialised by the caller (one thread
// at a time, like every predictor).
class OnnxSession {
 public:
  ~OnnxSession();
  OnnxSession(const OnnxSession&) = delete;
  OnnxSession& operator=(const OnnxSession&) = delete;

  const std::vector<std::string>& input_names() const noexcept { return input_names_; }
  const std::vector<std::string>& output_names() const noexcept { return output_names_; }
  // The execution providers the session was created with, in order.
  const std::vector<std::string>& providers() const noexcept { return providers_; }

  // Runs the graph with the named inputs and returns the named outputs in
  // the order asked. Unknown input or output names, missing inputs and
  // element types or ranks the graph does not take fail with the runtime's
  // message in a RuntimeError.
  std::vector<OnnxArray> run(const std::vector<std::pair<std::string, OnnxArray>>& inputs,
                             const std::vector<std::string>& outputs) const;

  struct Impl;

 private:
  friend std::unique_ptr<OnnxSession> load_onnx_runtime_session(const std::filesystem::path&, const std::string&,
                                                                const OnnxSessionOptions&);
  explicit OnnxSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> input_names_, output_names_, providers_;
};

// Opens a graph file: ".onnx" or ".on" read as is, ".onz" decompressed with
// zstd in memory (suffixes in any letter case); any other suffix throws
// ValueError "Unrecognized model extension: {suffix}. Expected .onnx, .on,
// or .onz" with the suffix as written. Full graph optimisation, parallel
// execution, the thread counts and log severity of `options`, providers
// from pick_onnx_runtime_providers(device). A missing file is a
// FileNotFoundError; a damaged graph a RuntimeError naming the file and the
// runtime's message; an absent runtime a RuntimeError with its reason.
std::unique_ptr<OnnxSession> load_onnx_runtime_session(const std::filesystem::path& model_path,
                                                       const std::string& device = "auto",
                                                       const OnnxSessionOptions& options = {});

// Binds every array of `batch` as the input of its name, runs for every
// output of the session and returns them by name, in the session's output
// order.
std::vector<std::pair<std::string, OnnxArray>> run_onnx_runtime_batch(
    const OnnxSession& session, const std::vector<std::pair<std::string, OnnxArray>>& batch);

}  // namespace karvost::spectro
