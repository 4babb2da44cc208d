/*
 * Copies tensors between the safetensors reader's host form and LibTorch, and builds loading,
 * saving and training export on those copies. A single tensor passes through one of the two dtype
 * switches and a memcpy; the map overloads repeat that per name. Loading and saving leave the file
 * layout to the host checkpoint functions and convert only the weights. The export trims the
 * configuration a loader returned and ends in save_checkpoint.
 */
#include "spectro/common/torch_checkpoint.h"

#include <cstring>

#include <fmt/format.h>
#include <torch/types.h>

namespace karvost::spectro {

namespace {

torch::ScalarType scalar_type_of(DType dtype) {
  switch (dtype) {
    case DType::BOOL: return torch::kBool;
    case DType::U8: return torch::kUInt8;
    case DType::I8: return torch::kInt8;
    case DType::I16: return torch::kInt16;
    case DType::F16: return torch::kFloat16;
    case DType::BF16: return torch::kBFloat16;
    case DType::I32: return torch::kInt32;
    case DType::F32: return torch::kFloat32;
    case DType::I64: return torch::kInt64;
    case DType::F64: return torch::kFloat64;
    case DType::U16:
    case DType::U32:
    case DType::U64: break;
  }
  throw ValueError(fmt::format("Tensors of dtype {} have no counterpart in the tensor library", dtype_name(dtype)));
}

// Inverse of scalar_type_of. LibTorch has further element types, such as complex and quantised
// ones, and the default label sends those to the throw.
DType dtype_of(torch::ScalarType type) {
  switch (type) {
    case torch::kBool: return DType::BOOL;
    case torch::kUInt8: return DType::U8;
    case torch::kInt8: return DType::I8;
    case torch::kInt16: return DType::I16;
    case torch::kFloat16: return DType::F16;
    case torch::kBFloat16: return DType::BF16;
    case torch::kInt32: return DType::I32;
    case torch::kFloat32: return DType::F32;
    case torch::kInt64: return DType::I64;
    case torch::kFloat64: return DType::F64;
    default: break;
  }
  throw ValueError(fmt::format("Tensors of element type {} cannot be stored in a safetensors file",
                               c10::toString(type)));
}

// T and `type` must have the same element size, since the buffer is sized from `type` and the copy
// length from sizeof(T). The tensor is filled on the CPU first because memcpy writes host memory;
// a move to another device follows.
template <typename T>
torch::Tensor host_to_tensor(const NDArray<T>& array, torch::ScalarType type, const std::string& device) {
  std::vector<std::int64_t> shape = array.shape();
  torch::Tensor t = torch::empty(shape, torch::TensorOptions().dtype(type));
  if (array.size() > 0) std::memcpy(t.data_ptr(), array.data(), array.size() * sizeof(T));
  return device == "cpu" ? t : t.to(torch::Device(device));
}

}  // namespace

torch::Tensor to_torch(const HostTensor& tensor) {
  torch::Tensor t = torch::empty(tensor.shape, torch::TensorOptions().dtype(scalar_type_of(tensor.dtype)));
  // Must come before the memcpy, whose length is that of the source: F32 with shape {2, 3}
  // allocates 24 bytes, so any other byte count is refused here.
  if (static_cast<std::size_t>(t.nbytes()) != tensor.bytes.size())
    throw ValueError("Tensor bytes do not match its dtype and shape");
  if (tensor.bytes.size() > 0) std::memcpy(t.data_ptr(), tensor.bytes.data(), tensor.bytes.size());
  if (tensor.dtype == DType::BOOL) {
    // A boolean byte other than 0 or 1 is not a valid bool: normalise.
    auto* p = static_cast<std::uint8_t*>(t.data_ptr());
    for (std::size_t i = 0; i < tensor.bytes.size(); ++i) p[i] = p[i] != 0;
  }
  return t;
}

HostTensor from_torch(const torch::Tensor& tensor) {
  // memcpy reads memory in a straight line, so a transposed view has to be made contiguous to come
  // out row-major, and device memory has to reach the CPU first.
  torch::Tensor t = tensor.detach().to(torch::kCPU).contiguous();
  HostTensor out;
  out.dtype = dtype_of(t.scalar_type());
  out.shape.assign(t.sizes().begin(), t.sizes().end());
  std::vector<std::byte> raw(static_cast<std::size_t>(t.nbytes()));
  if (!raw.empty()) std::memcpy(raw.data(), t.data_ptr(), raw.size());
  out.bytes = SharedArray<std::byte>(std::move(raw));
  return out;
}

StateDict to_torch(const HostStateDict& tensors) {
  StateDict out;
  for (const auto& [name, t] : tensors) {
    try {
      out.emplace(name, to_torch(t));
    } catch (const ValueError& e) {
      // Rethrown with the name, because the single-tensor overload does not know which entry it is
      // converting.
      throw ValueError(fmt::format("Tensor '{}': {}", name, e.what()));
    }
  }
  return out;
}

HostStateDict from_torch(const StateDict& tensors) {
  HostStateDict out;
  for (const auto& [name, t] : tensors) out.emplace(name, from_torch(t));
  return out;
}

std::pair<nlohmann::ordered_json, StateDict> load_config_and_state_dict(const std::filesystem::path& ckpt_path) {
  auto [config, host] = load_config_and_host_state_dict(ckpt_path);
  return {std::move(config), to_torch(host)};
}

std::pair<std::filesystem::path, std::filesystem::path> save_checkpoint(const std::filesystem::path& weights_path,
                                                                        const nlohmann::ordered_json& config,
                                                                        const StateDict& weights) {
  return save_host_checkpoint(weights_path, config, from_torch(weights));
}

TokenTensors to_tensor(const NDArray<std::int64_t>& aa_encodings, const std::optional<NDArray<float>>& mod_encodings,
                       const std::optional<NDArray<bool>>& seq_mask, const std::string& device) {
  TokenTensors out;
  out.aa_encodings = host_to_tensor(aa_encodings, torch::kInt64, device);
  if (mod_encodings) out.mod_encodings = host_to_tensor(*mod_encodings, torch::kFloat32, device);
  if (seq_mask) out.sequence_masks = host_to_tensor(*seq_mask, torch::kBool, device);
  return out;
}

TrainingCheckpoint read_training_checkpoint(const std::filesystem::path& path) {
  SafetensorsImage image = read_safetensors_file(path);
  TrainingCheckpoint out;
  if (auto it = image.metadata.find("hyper_parameters"); it != image.metadata.end()) {
    // With exceptions switched off, broken JSON comes back as a discarded value, so one test
    // covers both bad syntax and valid JSON of another kind, such as [1, 2]. Without the entry the
    // default empty object stays.
    auto parsed = nlohmann::ordered_json::parse(it->second, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
      throw ValueError(fmt::format("Training checkpoint '{}': \"hyper_parameters\" is not a JSON object",
                                   path.string()));
    out.hyper_parameters = std::move(parsed);
  }
  const std::string prefix = "model.";
  // rfind from position 0 matches only at the start: "model.a.weight" is stored as "a.weight",
  // while "optim.model.a" is skipped.
  for (const auto& [name, t] : image.tensors)
    if (name.rfind(prefix, 0) == 0) out.model_state.emplace(name.substr(prefix.size()), to_torch(t));
  return out;
}

std::pair<std::filesystem::path, std::filesystem::path> training_ckpt_to_safetensor(
    const TrainingCheckpointLoader& module_loader, const std::filesystem::path& training_ckpt_path,
    const std::optional<std::filesystem::path>& output_path,
    const std::optional<std::vector<std::string>>& training_param_keys) {
  std::filesystem::path out = output_path ? *output_path : training_ckpt_path;
  // The suffix is replaced on a given output path too: "out/net.stz" becomes "out/net.st", and
  // "run.v2" becomes "run.st".
  out.replace_extension(".st");
  if (out.has_parent_path()) std::filesystem::create_directories(out.parent_path());
  if (!std::filesystem::exists(training_ckpt_path))
    throw FileNotFoundError(fmt::format("Training checkpoint not found: '{}'", training_ckpt_path.string()));
  TrainingCheckpoint ckpt = module_loader(training_ckpt_path);
  // Erasing by key throws on JSON that is not an object, so any other value from a loader is
  // replaced by an empty object. Erasing an absent key does nothing.
  nlohmann::ordered_json config = ckpt.hyper_parameters.is_object() ? ckpt.hyper_parameters
                                                                    : nlohmann::ordered_json::object();
  if (training_param_keys)
    for (const auto& key : *training_param_keys) config.erase(key);
  return save_checkpoint(out, config, ckpt.model_state);
}

}  // namespace karvost::spectro
