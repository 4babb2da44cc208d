/*
 * Turns tensors into snapshot array values and back by matching the element type, known only at
 * run time, to a template instance. Both directions accept the same seven element types and throw
 * for others, so a type added to one switch needs its counterpart in the other.
 */
#include "foundation/torch/tensor_snapshot.h"

#include <fmt/format.h>

namespace karvost::foundation {

namespace {

template <typename T>
Snapshot from_tensor(const torch::Tensor& t) {
  // contiguous() lays the elements out in row-major order without gaps, so the pointer and numel()
  // describe them fully. A transposed view read without it would come out in storage order.
  const torch::Tensor c = t.to(torch::kCPU).contiguous();
  std::vector<std::int64_t> shape(c.sizes().begin(), c.sizes().end());
  // The scalar therefore comes back from a snapshot with shape [1], not as a 0-d tensor.
  if (shape.empty()) shape.push_back(1);  // a 0-d tensor is stored with one axis of 1
  return snapshot_array(std::span<const T>(c.data_ptr<T>(), static_cast<std::size_t>(c.numel())), shape);
}

template <typename T>
torch::Tensor to_tensor(const Snapshot& value, torch::Dtype dtype) {
  const NDArray<T> a = array_from_snapshot<T>(value);
  // from_blob only borrows the memory of `a`, which ends with this function; clone() gives the
  // result its own storage. The const_cast is there because from_blob takes a mutable pointer, and
  // nothing writes through it.
  return torch::from_blob(const_cast<T*>(a.data()), a.shape(), torch::TensorOptions().dtype(dtype)).clone();
}

}  // namespace

Snapshot snapshot_tensor(const torch::Tensor& tensor) {
  switch (tensor.scalar_type()) {
    case torch::kFloat32: return from_tensor<float>(tensor);
    case torch::kFloat64: return from_tensor<double>(tensor);
    case torch::kInt8: return from_tensor<std::int8_t>(tensor);
    case torch::kInt16: return from_tensor<std::int16_t>(tensor);
    case torch::kInt32: return from_tensor<std::int32_t>(tensor);
    case torch::kInt64: return from_tensor<std::int64_t>(tensor);
    case torch::kUInt8: return from_tensor<std::uint8_t>(tensor);
    default:
      throw TypeError(fmt::format("Cannot store a tensor of type {} in a snapshot",
                                  std::string(c10::toString(tensor.scalar_type()))));
  }
}

torch::Tensor tensor_from_snapshot(const Snapshot& value) {
  if (!value.is_object() || !value.contains("__array__") || !value["__array__"].is_string())
    throw SnapshotError("Snapshot value is not an array");
  const std::string dtype = value["__array__"].get<std::string>();
  if (dtype == "float32") return to_tensor<float>(value, torch::kFloat32);
  if (dtype == "float64") return to_tensor<double>(value, torch::kFloat64);
  if (dtype == "int8") return to_tensor<std::int8_t>(value, torch::kInt8);
  if (dtype == "int16") return to_tensor<std::int16_t>(value, torch::kInt16);
  if (dtype == "int32") return to_tensor<std::int32_t>(value, torch::kInt32);
  if (dtype == "int64") return to_tensor<std::int64_t>(value, torch::kInt64);
  if (dtype == "uint8") return to_tensor<std::uint8_t>(value, torch::kUInt8);
  throw SnapshotError(fmt::format("Snapshot array of {} has no tensor type", dtype));
}

}  // namespace karvost::foundation
