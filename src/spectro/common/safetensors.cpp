/*
 * Reads and writes named tensors as one byte image: an 8-byte header length, a JSON header, then a
 * contiguous data buffer. Reading loads the file, inflates it first when its extension is .stz,
 * and hands the bytes to the parser, which checks the header against the buffer and gives each
 * tensor its slice. Writing runs the other way: the image is built whole in memory, compressed by
 * the same extension rule, and only then put on disk. Damaged content raises SafetensorsError,
 * while trouble with the file itself raises OSError or FileNotFoundError.
 */
#include "spectro/common/safetensors.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <limits>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/utils.h"

namespace karvost::spectro {

// Tensor bytes are taken and written as they lie, without swapping, so a big-endian host would
// read wrong values; only the header length is handled byte by byte.
static_assert(std::endian::native == std::endian::little,
              "safetensors images are little-endian; this reader assumes a little-endian host");

namespace {

struct DTypeInfo {
  DType dtype;
  std::string_view name;
  std::size_t size;
};

// Sole source of the dtype names and byte sizes, searched in both directions. A new DType needs a
// row here before it can be read or written.
constexpr DTypeInfo kDTypes[] = {
    {DType::BOOL, "BOOL", 1}, {DType::U8, "U8", 1},     {DType::I8, "I8", 1},   {DType::U16, "U16", 2},
    {DType::I16, "I16", 2},   {DType::F16, "F16", 2},   {DType::BF16, "BF16", 2}, {DType::U32, "U32", 4},
    {DType::I32, "I32", 4},   {DType::F32, "F32", 4},   {DType::U64, "U64", 8}, {DType::I64, "I64", 8},
    {DType::F64, "F64", 8},
};

// The reference points into the static table, so the name handed out by dtype_name stays valid for
// the whole run.
const DTypeInfo& info(DType dtype) {
  for (const auto& d : kDTypes)
    if (d.dtype == dtype) return d;
  throw ValueError("unknown dtype");
}

// Largest header the reader accepts; a real header is a few kilobytes.
constexpr std::uint64_t kMaxHeaderSize = 100'000'000;

// Being noreturn, a call serves as a guard: the parsing code below a check may rely on the
// condition it tested.
[[noreturn]] void damaged(const std::string& source, const std::string& what) {
  throw SafetensorsError(fmt::format("Damaged safetensors file '{}': {}", source, what));
}

// Starts at the highest byte, p[7], and shifts each lower one in: bytes 10 01 (hex) followed by
// six zeros give 1, then (1 << 8) | 0x10 = 272. Reading single bytes also works at any alignment.
std::uint64_t read_u64_le(const std::byte* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(p[i]);
  return v;
}

}  // namespace

std::string_view dtype_name(DType dtype) { return info(dtype).name; }

// The match is exact and case-sensitive: "F32" is found, "f32" throws.
DType dtype_from_name(std::string_view name) {
  for (const auto& d : kDTypes)
    if (d.name == name) return d.dtype;
  throw SafetensorsError(fmt::format("Unknown safetensors dtype '{}'", name));
}

std::size_t dtype_size(DType dtype) { return info(dtype).size; }

// An empty shape is a scalar and counts one element; an extent of 0 makes the count 0.
std::int64_t HostTensor::numel() const {
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

SafetensorsImage parse_safetensors(SharedArray<std::byte> image, const std::string& source) {
  const std::size_t size = image.size();
  // Must come first: size is unsigned, so size - 8 in the next check would wrap for a shorter
  // image.
  if (size < 8) damaged(source, fmt::format("{} bytes cannot hold the 8-byte header length", size));
  const std::uint64_t header_len = read_u64_le(image.data());
  // Compared by subtraction because 8 + header_len could overflow for a huge length field.
  if (header_len > size - 8)
    damaged(source, fmt::format("header length {} exceeds the {} bytes after the length field", header_len,
                                size - 8));
  if (header_len > kMaxHeaderSize) damaged(source, fmt::format("header length {} is implausibly large", header_len));
  // The shortest object is "{}", two bytes; this also guarantees that there is a first character
  // to look at below.
  if (header_len < 2) damaged(source, "header is too short to be a JSON object");

  const char* header_begin = reinterpret_cast<const char*>(image.data() + 8);
  if (*header_begin != '{') damaged(source, "header does not start with '{'");
  // A real header nests three levels deep; refuse anything much deeper
  // before it is built.
  bool too_deep = false;
  // Once set, the flag makes every later event refused as well, and it lets the check after the
  // parse tell excess depth from bad syntax.
  const nlohmann::json::parser_callback_t depth_guard = [&](int depth, nlohmann::json::parse_event_t,
                                                            nlohmann::json&) {
    if (depth > 8) too_deep = true;
    return !too_deep;
  };
  // The final false turns parser exceptions off, so a syntax error comes back as a discarded
  // value. Spaces after the object, as the writer adds for padding, are accepted.
  const auto header = nlohmann::json::parse(header_begin, header_begin + header_len, depth_guard, false);
  if (too_deep) damaged(source, "header nests too deeply");
  if (header.is_discarded() || !header.is_object()) damaged(source, "header is not a JSON object");

  const std::size_t data_start = 8 + static_cast<std::size_t>(header_len);
  const std::size_t data_size = size - data_start;
  SafetensorsImage out;

  // The name points at the key held in out.tensors, so that container must keep its keys in place
  // while later entries are inserted.
  struct Span {
    std::uint64_t begin, end;
    const std::string* name;
  };
  std::vector<Span> spans;
  for (const auto& [name, entry] : header.items()) {
    // Metadata owns no bytes of the data buffer, so it leaves no span for the coverage check.
    if (name == "__metadata__") {
      if (!entry.is_object()) damaged(source, "\"__metadata__\" is not an object");
      for (const auto& [key, value] : entry.items()) {
        if (!value.is_string()) damaged(source, fmt::format("metadata value of '{}' is not a text", key));
        out.metadata.emplace(key, value.get<std::string>());
      }
      continue;
    }
    if (!entry.is_object()) damaged(source, fmt::format("entry '{}' is not an object", name));
    const auto dt = entry.find("dtype");
    const auto sh = entry.find("shape");
    const auto off = entry.find("data_offsets");
    if (dt == entry.end() || !dt->is_string()) damaged(source, fmt::format("entry '{}' has no dtype text", name));
    if (sh == entry.end() || !sh->is_array()) damaged(source, fmt::format("entry '{}' has no shape list", name));
    // The size test has to precede the indexing. Integers without a minus sign parse as unsigned,
    // so -1 and 1.0 are both refused.
    if (off == entry.end() || !off->is_array() || off->size() != 2 || !(*off)[0].is_number_unsigned() ||
        !(*off)[1].is_number_unsigned())
      damaged(source, fmt::format("entry '{}' has no pair of data offsets", name));

    HostTensor tensor;
    // Turned into a damage report so that the message names the file and the entry.
    try {
      tensor.dtype = dtype_from_name(dt->get<std::string>());
    } catch (const SafetensorsError&) {
      damaged(source, fmt::format("entry '{}' has the unknown dtype '{}'", name, dt->get<std::string>()));
    }
    std::uint64_t numel = 1;
    for (const auto& d : *sh) {
      if (!d.is_number_unsigned()) damaged(source, fmt::format("entry '{}' has a negative or non-integer extent", name));
      const std::uint64_t extent = d.get<std::uint64_t>();
      // Extents are stored signed, hence the first limit. Without the overflow test, a shape of
      // 2^32 by 2^32 would wrap to 0 elements and match an empty byte range.
      if (extent > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
          __builtin_mul_overflow(numel, extent, &numel))
        damaged(source, fmt::format("entry '{}' has a shape too large to address", name));
      tensor.shape.push_back(static_cast<std::int64_t>(extent));
    }
    const std::uint64_t begin = (*off)[0].get<std::uint64_t>();
    const std::uint64_t end = (*off)[1].get<std::uint64_t>();
    // Shape [2, 3] of F32 gives 6 elements and 24 bytes, so offsets [0, 24] fit and [0, 20] do
    // not.
    std::uint64_t expected = 0;
    if (__builtin_mul_overflow(numel, static_cast<std::uint64_t>(dtype_size(tensor.dtype)), &expected))
      damaged(source, fmt::format("entry '{}' has a shape too large to address", name));
    // Checked before the length comparison, where end - begin would otherwise wrap. Together with
    // the bound on end it keeps the slice inside the image.
    if (begin > end) damaged(source, fmt::format("entry '{}' has data offsets [{}, {}] in reverse", name, begin, end));
    if (end > data_size)
      damaged(source, fmt::format("entry '{}' ends at byte {} of a data buffer of {} bytes", name, end, data_size));
    if (end - begin != expected)
      damaged(source, fmt::format("entry '{}' holds {} bytes where its dtype and shape need {}", name, end - begin,
                                  expected));
    // Offsets in the header count from the start of the data buffer, so both are shifted by
    // data_start.
    tensor.bytes = image.slice(data_start + begin, data_start + end);
    auto [it, inserted] = out.tensors.emplace(name, std::move(tensor));
    if (!inserted) damaged(source, fmt::format("entry '{}' appears twice", name));
    spans.push_back({begin, end, &it->first});
  }

  // The data buffer is covered exactly, without holes or overlaps.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    // The tie on begin matters for empty tensors: [8, 8] must come before [8, 24], or the cursor
    // would stand at 24 when the empty one is reached and report an overlap.
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  // Spans [0, 8] and [8, 24] move the cursor 0, 8, 24, which must equal the buffer size at the
  // end; that last test catches trailing bytes. With no tensors, only an empty buffer passes.
  std::uint64_t cursor = 0;
  for (const auto& s : spans) {
    if (s.begin != cursor)
      damaged(source, fmt::format("entry '{}' starts at byte {} where byte {} was expected (overlap or gap)", *s.name,
                                  s.begin, cursor));
    cursor = s.end;
  }
  if (cursor != data_size)
    damaged(source, fmt::format("the tensors cover {} bytes of a data buffer of {} bytes", cursor, data_size));
  return out;
}

// Walks the tensors twice, first assigning offsets and then copying bytes; both passes must see
// the same order or the offsets would point at the wrong data.
std::vector<std::byte> serialize_safetensors(const HostStateDict& tensors, const SafetensorsMetadata& metadata) {
  // The ordered variant keeps insertion order, so metadata comes first and tensors follow by
  // offset.
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  if (!metadata.empty()) {
    auto& m = header["__metadata__"] = nlohmann::ordered_json::object();
    for (const auto& [k, v] : metadata) m[k] = v;
  }
  std::uint64_t offset = 0;
  for (const auto& [name, t] : tensors) {
    if (name == "__metadata__") throw ValueError("A tensor cannot be named \"__metadata__\"");
    std::uint64_t expected = static_cast<std::uint64_t>(t.numel()) * dtype_size(t.dtype);
    if (expected != t.bytes.size())
      throw ValueError(fmt::format("Tensor '{}' holds {} bytes where its dtype and shape need {}", name,
                                   t.bytes.size(), expected));
    header[name] = {{"dtype", std::string(dtype_name(t.dtype))},
                    {"shape", t.shape},
                    {"data_offsets", {offset, offset + expected}}};
    offset += expected;
  }
  std::string text = header.dump();
  // Pads with spaces so that the data starts at a multiple of 8: 61 characters get 3 spaces, while
  // 64 get none thanks to the outer modulo. The stored length includes the padding.
  text.append((8 - text.size() % 8) % 8, ' ');
  std::vector<std::byte> out(8 + text.size() + offset);
  std::uint64_t n = text.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::byte>((n >> (8 * i)) & 0xff);
  std::memcpy(out.data() + 8, text.data(), text.size());
  std::byte* p = out.data() + 8 + text.size();
  for (const auto& [name, t] : tensors) {
    // An empty tensor may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!t.bytes.empty()) std::memcpy(p, t.bytes.data(), t.bytes.size());
    p += t.bytes.size();
  }
  return out;
}

SharedArray<std::byte> read_file_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    throw FileNotFoundError(fmt::format("No such file or directory: '{}'", path.string()));
  if (std::filesystem::is_directory(path, ec)) throw OSError(fmt::format("'{}' is a folder, not a file", path.string()));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError(fmt::format("Cannot open '{}' for reading", path.string()));
  // The size is the position at the end of the file; tellg gives -1 on failure, which is tested
  // before the cast to an unsigned size.
  in.seekg(0, std::ios::end);
  const auto end = in.tellg();
  if (end < 0) throw OSError(fmt::format("Cannot read '{}'", path.string()));
  in.seekg(0, std::ios::beg);
  std::vector<std::byte> bytes(static_cast<std::size_t>(end));
  if (!bytes.empty() && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
    throw OSError(fmt::format("Cannot read '{}'", path.string()));
  return SharedArray<std::byte>(std::move(bytes));
}

void write_file_bytes(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw OSError(fmt::format("Cannot open '{}' for writing", path.string()));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so a late failure such as a full disk shows in the stream
  // state only after this call.
  out.close();
  if (!out) throw OSError(fmt::format("Cannot write '{}'", path.string()));
}

std::vector<std::byte> zstd_decompress(std::span<const std::byte> compressed, const std::string& source) {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!ctx) throw RuntimeError("Cannot create a zstd decompression context");
  std::vector<std::byte> out;
  const unsigned long long known = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
  // A frame that declares its size lets us allocate once; the declared size
  // is only a hint (capped), the stream decides how much really comes out.
  if (known != ZSTD_CONTENTSIZE_UNKNOWN && known != ZSTD_CONTENTSIZE_ERROR)
    out.reserve(static_cast<std::size_t>(std::min<unsigned long long>(known, 1ULL << 32)));
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::vector<std::byte> chunk(ZSTD_DStreamOutSize());
  // Holds the decoder's latest result: 0 means a frame is complete and fully flushed, another
  // non-error value means it expects to go on.
  std::size_t last = 0;
  if (compressed.empty()) throw SafetensorsError(fmt::format("Damaged zstd stream in '{}': the file is empty", source));
  // Runs until the input is used up, not until a frame ends, so several frames in a row are joined
  // in the output.
  while (in.pos < in.size) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(last))
      throw SafetensorsError(fmt::format("Damaged zstd stream in '{}': {}", source, ZSTD_getErrorName(last)));
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(o.pos));
  }
  // Flush what the decoder still holds.
  while (last != 0) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(last))
      throw SafetensorsError(fmt::format("Damaged zstd stream in '{}': {}", source, ZSTD_getErrorName(last)));
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(o.pos));
    // The input is spent by now, so a call that yields nothing while the frame is still open can
    // never finish it.
    if (o.pos == 0 && last != 0)
      throw SafetensorsError(fmt::format("Damaged zstd stream in '{}': the stream is truncated", source));
  }
  return out;
}

std::vector<std::byte> zstd_compress(std::span<const std::byte> raw, int level) {
  // The bound is the worst-case compressed size, so the single call has enough room. The result
  // must be tested for an error before the resize, since error codes are huge size values.
  std::vector<std::byte> out(ZSTD_compressBound(raw.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), level);
  if (ZSTD_isError(n)) throw RuntimeError(fmt::format("zstd compression failed: {}", ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

SharedArray<std::byte> read_zstd_file(const std::filesystem::path& path) {
  const auto compressed = read_file_bytes(path);
  return SharedArray<std::byte>(zstd_decompress(compressed.span(), path.string()));
}

SafetensorsImage read_safetensors_file(const std::filesystem::path& path) {
  // The last extension alone decides, in any letter case: "a.safetensors.STZ" is decompressed, and
  // the content is not probed.
  const bool compressed = foundation::to_lower(path.extension().string()) == ".stz";
  return parse_safetensors(compressed ? read_zstd_file(path) : read_file_bytes(path), path.string());
}

void write_safetensors_file(const std::filesystem::path& path, const HostStateDict& tensors,
                            const SafetensorsMetadata& metadata) {
  // Built before the file is opened, so a tensor that fails its size check leaves an existing file
  // untouched.
  const auto image = serialize_safetensors(tensors, metadata);
  if (foundation::to_lower(path.extension().string()) == ".stz")
    write_file_bytes(path, zstd_compress(image));
  else
    write_file_bytes(path, image);
}

}  // namespace karvost::spectro
