#pragma once
// Reading and writing of safetensors images, without the tensor library.
//
// A safetensors image is: an 8-byte little-endian unsigned header length N,
// N bytes of JSON header (an object: tensor name -> {"dtype", "shape",
// "data_offsets": [begin, end]}, plus an optional "__metadata__" object of
// text values), then the data buffer; offsets are relative to the start of
// the buffer. The reader checks every length, offset and size against the
// image before any byte is touched, so a damaged or truncated file is a
// `SafetensorsError`, never a read outside the image. Tensors come back as
// views sharing the image's storage.
//
// ".stz" files are the same image compressed with zstd as a whole; they are
// decompressed in memory (`read_zstd_file`, `zstd_compress`).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/array.h"
#include "foundation/errors.h"

namespace karvost::spectro {

// A damaged, truncated or malformed safetensors image (or zstd stream).
KARVOST_ERROR_KIND(SafetensorsError, ValueError)

// Element types of the format, with their names in the header.
enum class DType : std::uint8_t {
  BOOL,  // "BOOL", one byte per element, 0 or 1
  U8,    // "U8"
  I8,    // "I8"
  U16,   // "U16"
  I16,   // "I16"
  F16,   // "F16"
  BF16,  // "BF16"
  U32,   // "U32"
  I32,   // "I32"
  F32,   // "F32"
  U64,   // "U64"
  I64,   // "I64"
  F64,   // "F64"
};

std::string_view dtype_name(DType dtype);
// Throws SafetensorsError for a name the format does not know.
DType dtype_from_name(std::string_view name);
std::size_t dtype_size(DType dtype);

// One tensor in host memory: element type, shape and its raw little-endian
// bytes (a view, kept alive by whatever owns the storage).
struct HostTensor {
  DType dtype = DType::F32;
  std::vector<std::int64_t> shape;
  SharedArray<std::byte> bytes;

  std::int64_t numel() const;
  std::size_t nbytes() const { return bytes.size(); }

  // A tensor owning a copy of `values` (row-major) with the given shape.
  // Throws ValueError when the shape does not match the number of values.
  template <typename T>
  static HostTensor from_values(DType dtype, std::vector<std::int64_t> shape, std::span<const T> values);
  // Copies the elements out as T; T's size must match the element size.
  template <typename T>
  std::vector<T> values() const;
};

// Tensor name -> tensor, in name order.
using HostStateDict = std::map<std::string, HostTensor>;
// The "__metadata__" entries.
using SafetensorsMetadata = std::map<std::string, std::string>;

struct SafetensorsImage {
  HostStateDict tensors;
  SafetensorsMetadata metadata;
};

// Parses an image held in `image`; the tensors share its storage. `source`
// names the image in error messages (usually the file path).
SafetensorsImage parse_safetensors(SharedArray<std::byte> image, const std::string& source = "<memory>");

// Serialises tensors (written in name order, data contiguous, header padded
// with blanks to a multiple of 8 bytes) and optional metadata.
std::vector<std::byte> serialize_safetensors(const HostStateDict& tensors,
                                             const SafetensorsMetadata& metadata = {});

// Whole-file helpers. Reading a missing file throws FileNotFoundError.
SharedArray<std::byte> read_file_bytes(const std::filesystem::path& path);
void write_file_bytes(const std::filesystem::path& path, std::span<const std::byte> bytes);

// zstd: decompresses a whole file (one or more frames) in memory; a damaged
// stream throws SafetensorsError naming the file.
SharedArray<std::byte> read_zstd_file(const std::filesystem::path& path);
std::vector<std::byte> zstd_decompress(std::span<const std::byte> compressed, const std::string& source);
std::vector<std::byte> zstd_compress(std::span<const std::byte> raw, int level = 3);

// Reads a safetensors file: ".stz" (any letter case) is decompressed first,
// every other suffix is read as the image itself.
SafetensorsImage read_safetensors_file(const std::filesystem::path& path);
// Writes a safetensors file, zstd-compressed when the suffix is ".stz".
void write_safetensors_file(const std::filesystem::path& path, const HostStateDict& tensors,
                            const SafetensorsMetadata& metadata = {});

// ---------------------------------------------------------------------------

template <typename T>
HostTensor HostTensor::from_values(DType dtype, std::vector<std::int64_t> shape, std::span<const T> values) {
  if (sizeof(T) != dtype_size(dtype))
    throw ValueError("HostTensor::from_values: element size does not match the dtype");
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  if (n != static_cast<std::int64_t>(values.size()))
    throw ValueError("HostTensor::from_values: shape does not match the number of values");
  std::vector<std::byte> raw(values.size_bytes());
  if (!raw.empty()) std::memcpy(raw.data(), values.data(), raw.size());
  return HostTensor{dtype, std::move(shape), SharedArray<std::byte>(std::move(raw))};
}

template <typename T>
std::vector<T> HostTensor::values() const {
  if (sizeof(T) != dtype_size(dtype)) throw ValueError("HostTensor::values: element size does not match the dtype");
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

}  // namespace karvost::spectro
