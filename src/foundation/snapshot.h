#pragma once
// Snapshot files: one object saved to disk and read back by the same build
// (a run's optimisation state, for instance).
//
// The object is a tree (nlohmann::ordered_json: mappings, lists, numbers,
// texts, booleans, null) whose large numeric arrays are raw little-endian
// blobs. The file is data only, never code:
//
//   offset  size  field
//   0       8     magic "KVSNAP\r\n"
//   8       4     format version (uint32, little-endian), currently 1
//   12      4     flags (uint32), 0
//   16      8     stored payload length in bytes (uint64)
//   24      8     decoded payload length in bytes (uint64)
//   32      8     FNV-1a 64 checksum of bytes 0..31 and the payload
//   40      ...   payload: a zstd frame (with content checksum) of the CBOR
//                 encoding of the tree
//
// Reading checks every field before it trusts it: a short file, another
// magic, another version, a length past the end of the file, trailing
// bytes, a checksum or decoding mismatch each give a SnapshotError that says
// what is wrong; nothing is built from a damaged file.
#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/array.h"
#include "foundation/errors.h"
#include "foundation/table.h"

namespace karvost::foundation {

// A snapshot file or snapshot value that is damaged or of another kind.
KARVOST_ERROR_KIND(SnapshotError, ValueError)

using Snapshot = nlohmann::ordered_json;

inline constexpr std::uint32_t kSnapshotVersion = 1;

// Writes the tree as a snapshot file, replacing the file (written beside it
// first, then renamed over it). OSError when the file cannot be written.
void save_pickle(const Snapshot& data, const std::filesystem::path& path);
// Reads a snapshot file. FileNotFoundError "No such file or directory:
// '<path>'" for a missing file, SnapshotError for a damaged or foreign one.
Snapshot load_pickle(const std::filesystem::path& path);

// The element type names of array blobs: "int8", "uint8", "int16",
// "uint16", "int32", "uint32", "int64", "uint64", "float32", "float64".
template <typename T>
constexpr const char* snapshot_dtype();

// An array as a snapshot value: {"__array__": dtype, "shape": [...],
// "data": <binary>}. An empty shape means one axis of the values' length.
template <typename T>
Snapshot snapshot_array(std::span<const T> values, std::vector<std::int64_t> shape = {});
template <typename T>
Snapshot snapshot_array(const std::vector<T>& values, std::vector<std::int64_t> shape = {}) {
  return snapshot_array(std::span<const T>(values), std::move(shape));
}
// The array back; SnapshotError when the value is not an array of T or its
// byte count does not match its shape.
template <typename T>
NDArray<T> array_from_snapshot(const Snapshot& value);
template <typename T>
std::vector<T> vector_from_snapshot(const Snapshot& value) {
  return array_from_snapshot<T>(value).flat().to_vector();
}

// A table as a snapshot value (every column type, missing values kept).
Snapshot snapshot_table(const Table& table);
Table table_from_snapshot(const Snapshot& value);

// ---------------------------------------------------------------------------

static_assert(std::endian::native == std::endian::little,
              "snapshot blobs are little-endian; add byte swapping for this platform");

template <typename T>
constexpr const char* snapshot_dtype() {
  if constexpr (std::is_same_v<T, std::int8_t>) return "int8";
  else if constexpr (std::is_same_v<T, std::uint8_t>) return "uint8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "int16";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "uint16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
  else if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else static_assert(sizeof(T) == 0, "no snapshot dtype for this type");
}

template <typename T>
Snapshot snapshot_array(std::span<const T> values, std::vector<std::int64_t> shape) {
  if (shape.empty()) shape.push_back(static_cast<std::int64_t>(values.size()));
  std::int64_t count = 1;
  for (auto d : shape) {
    if (d < 0) throw ValueError("Array shape with a negative axis");
    count *= d;
  }
  if (static_cast<std::size_t>(count) != values.size())
    throw ValueError(fmt::format("Array shape holds {} values, {} given", count, values.size()));
  std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  Snapshot out = Snapshot::object();
  out["__array__"] = snapshot_dtype<T>();
  out["shape"] = shape;
  out["data"] = Snapshot::binary(std::move(bytes));
  return out;
}

template <typename T>
NDArray<T> array_from_snapshot(const Snapshot& value) {
  if (!value.is_object() || !value.contains("__array__") || !value.contains("shape") ||
      !value.contains("data"))
    throw SnapshotError("Snapshot value is not an array");
  const auto& dtype = value["__array__"];
  if (!dtype.is_string() || dtype.get<std::string>() != snapshot_dtype<T>())
    throw SnapshotError(fmt::format("Snapshot array holds {}, not {}", dtype.dump(), snapshot_dtype<T>()));
  const auto& shape_json = value["shape"];
  const auto& data = value["data"];
  if (!shape_json.is_array() || !data.is_binary()) throw SnapshotError("Snapshot array is malformed");
  std::vector<std::int64_t> shape;
  std::uint64_t count = 1;
  for (const auto& d : shape_json) {
    if (!d.is_number_integer() || d.get<std::int64_t>() < 0)
      throw SnapshotError("Snapshot array has a malformed shape");
    shape.push_back(d.get<std::int64_t>());
    const auto dim = static_cast<std::uint64_t>(shape.back());
    if (dim && count > (~std::uint64_t{0} / sizeof(T)) / dim)
      throw SnapshotError("Snapshot array shape is too large");
    count *= dim;
  }
  const auto& bytes = data.get_binary();
  if (bytes.size() != count * sizeof(T))
    throw SnapshotError(fmt::format("Snapshot array of {} bytes does not fill its shape ({} values of {})",
                                    bytes.size(), count, snapshot_dtype<T>()));
  std::vector<T> values(count);
  if (count) std::memcpy(values.data(), bytes.data(), bytes.size());
  return NDArray<T>(std::move(values), std::move(shape));
}

}  // namespace karvost::foundation
