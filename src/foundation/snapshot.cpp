/*
 * Packs a JSON tree into one compressed, checksummed file and reads it back, and turns tables into
 * such trees and back again. Saving encodes the tree as CBOR, compresses it behind a fixed header
 * and hashes both; loading tests header, sizes and hash before it decompresses. The table
 * functions know nothing of files: a caller can hand the tree from snapshot_table to save_pickle,
 * and the tree from load_pickle to table_from_snapshot. Writer and reader of each pair must change
 * together, since the reader looks for the keys and offsets that the writer lays down.
 */
#include "foundation/snapshot.h"

#include "foundation/atomic_file.h"

#include <unistd.h>

#include <array>
#include <fstream>
#include <random>

#include <zstd.h>

#include "foundation/table_internal.h"

namespace karvost::foundation {

namespace fs = std::filesystem;

namespace {

// The closing CR LF means that a copy which rewrites line ends also changes the magic, so the file
// is refused at the first test.
constexpr std::array<char, 8> kMagic = {'K', 'V', 'S', 'N', 'A', 'P', '\r', '\n'};
// 8 + 4 + 4 + 8 + 8 + 8 bytes. The checksum fills the last eight, so the header hash covers the 32
// bytes before it.
constexpr std::size_t kHeaderSize = 40;

// Passing an earlier result as h continues that hash: fnv1a(b, fnv1a(a)) equals the hash of a
// followed by b. An empty span returns h unchanged.
std::uint64_t fnv1a(std::span<const std::uint8_t> bytes, std::uint64_t h = 0xcbf29ce484222325ULL) {
  for (std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// memcpy avoids any demand on the alignment of the address. The bytes go out in native order,
// which snapshot.h asserts to be little-endian.
template <typename T>
void put(std::uint8_t* at, T v) {
  std::memcpy(at, &v, sizeof(T));
}
template <typename T>
T get(const std::uint8_t* at) {
  T v;
  std::memcpy(&v, at, sizeof(T));
  return v;
}

}  // namespace

void save_pickle(const Snapshot& data, const fs::path& path) {
  const std::vector<std::uint8_t> cbor = Snapshot::to_cbor(data);
  // ZSTD_compressBound is the worst-case size, so incompressible data still fits behind the
  // header; the surplus is cut off once the real size is known.
  std::vector<std::uint8_t> file(kHeaderSize + ZSTD_compressBound(cbor.size()));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 3);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, 1);
  // The frame records its decoded size because load_pickle compares it with the header field.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
  const std::size_t stored = ZSTD_compress2(cctx, file.data() + kHeaderSize, file.size() - kHeaderSize,
                                            cbor.data(), cbor.size());
  ZSTD_freeCCtx(cctx);
  // The context is already freed here, so the throw does not leak it.
  if (ZSTD_isError(stored)) throw RuntimeError(fmt::format("Cannot compress the snapshot: {}", ZSTD_getErrorName(stored)));
  file.resize(kHeaderSize + stored);
  std::memcpy(file.data(), kMagic.data(), kMagic.size());
  put<std::uint32_t>(file.data() + 8, kSnapshotVersion);
  put<std::uint32_t>(file.data() + 12, 0);
  put<std::uint64_t>(file.data() + 16, stored);
  put<std::uint64_t>(file.data() + 24, cbor.size());
  // The inner call hashes the header and the outer one carries on over the payload. All fields
  // below byte 32 must be filled in by now, or the sum would not match on reading.
  const std::uint64_t sum = fnv1a(std::span<const std::uint8_t>(file.data() + kHeaderSize, stored),
                                  fnv1a(std::span<const std::uint8_t>(file.data(), 32)));
  put<std::uint64_t>(file.data() + 32, sum);

  // Written beside the target and renamed over it: a reader never sees half a file.
  replace_file_with_bytes(path, file.data(), file.size());
}

// The tests run from the general to the particular, so that the message names the first thing that
// is wrong; a new header field needs its test before its value is used.
Snapshot load_pickle(const fs::path& path) {
  std::error_code ec;
  // With the error code passed in, a failing lookup gives false instead of throwing. A directory
  // also ends up here as "No such file".
  if (!fs::is_regular_file(path, ec))
    throw FileNotFoundError(fmt::format("No such file or directory: '{}'", path.string()));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError(fmt::format("Cannot read the file '{}'", path.string()));
  std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string name = path.string();
  auto damaged = [&](const std::string& what) {
    return SnapshotError(fmt::format("Damaged snapshot file '{}': {}", name, what));
  };
  // The length is tested first, so memcmp has eight bytes to read. A file of fewer than eight
  // bytes counts as foreign, not as damaged.
  if (file.size() < kMagic.size() || std::memcmp(file.data(), kMagic.data(), kMagic.size()) != 0)
    throw SnapshotError(fmt::format("Not a snapshot file: '{}'", name));
  if (file.size() < kHeaderSize) throw damaged("the header is cut short");
  const auto version = get<std::uint32_t>(file.data() + 8);
  // Tested ahead of the remaining fields and the checksum, so a file of another version is
  // reported as such and not as damaged.
  if (version != kSnapshotVersion)
    throw SnapshotError(fmt::format("Unsupported snapshot version {} in '{}' (this build reads version {})",
                                    version, name, kSnapshotVersion));
  const auto flags = get<std::uint32_t>(file.data() + 12);
  const auto stored = get<std::uint64_t>(file.data() + 16);
  const auto raw = get<std::uint64_t>(file.data() + 24);
  const auto sum = get<std::uint64_t>(file.data() + 32);
  if (flags != 0) throw damaged(fmt::format("unknown flags {:#x}", flags));
  // Cannot wrap below zero, as the file holds at least a whole header. Comparing stored with this
  // difference also avoids the sum kHeaderSize + stored, which could overflow for a huge stored.
  const std::uint64_t available = file.size() - kHeaderSize;
  if (stored > available)
    throw damaged(fmt::format("the payload of {} bytes runs past the end of the file ({} bytes left)", stored,
                              available));
  if (stored < available) throw damaged(fmt::format("{} bytes follow the payload", available - stored));
  const std::span<const std::uint8_t> payload(file.data() + kHeaderSize, stored);
  if (fnv1a(payload, fnv1a(std::span<const std::uint8_t>(file.data(), 32))) != sum)
    throw damaged("checksum mismatch");
  // zstd reports an unknown size or a bad frame through special values at the top of the unsigned
  // range, so the one comparison with raw covers those cases as well. It comes before the output
  // buffer is allocated.
  const unsigned long long frame_size = ZSTD_getFrameContentSize(payload.data(), payload.size());
  if (frame_size != raw) throw damaged("the payload size does not match the header");
  std::vector<std::uint8_t> cbor(raw);
  const std::size_t got = ZSTD_decompress(cbor.data(), cbor.size(), payload.data(), payload.size());
  if (ZSTD_isError(got) || got != raw)
    throw damaged(ZSTD_isError(got) ? ZSTD_getErrorName(got) : "short payload");
  try {
    // Strict parsing rejects bytes left over after the tree, and parse errors arrive as
    // exceptions, which are turned into SnapshotError below.
    return Snapshot::from_cbor(cbor, /*strict=*/true, /*allow_exceptions=*/true);
  } catch (const nlohmann::json::exception& e) {
    throw damaged(e.what());
  }
}

// ---------------------------------------------------------------------------
// Tables

namespace {

using table_internal::is_list_data_v;

// Joins the texts into one byte run with n + 1 offsets: {"ab", "", "c"} gives the bytes "abc" and
// the offsets 0, 2, 2, 3. No texts give the single offset 0.
Snapshot text_blob(const std::vector<std::string>& texts) {
  std::vector<std::int64_t> ends;
  ends.reserve(texts.size() + 1);
  ends.push_back(0);
  std::vector<std::uint8_t> bytes;
  for (const auto& t : texts) {
    bytes.insert(bytes.end(), t.begin(), t.end());
    ends.push_back(static_cast<std::int64_t>(bytes.size()));
  }
  Snapshot out = Snapshot::object();
  out["text_offsets"] = snapshot_array(ends);
  out["text"] = Snapshot::binary(std::move(bytes));
  return out;
}

std::vector<std::string> texts_from_blob(const Snapshot& v) {
  // The contains tests must precede the lookups, because operator[] on a const tree requires the
  // key to exist.
  if (!v.is_object() || !v.contains("text_offsets") || !v.contains("text") || !v["text"].is_binary())
    throw SnapshotError("Snapshot text column is malformed");
  const auto ends = vector_from_snapshot<std::int64_t>(v["text_offsets"]);
  const auto& bytes = v["text"].get_binary();
  if (ends.empty() || ends.front() != 0 || static_cast<std::size_t>(ends.back()) != bytes.size())
    throw SnapshotError("Snapshot text offsets do not match the text");
  std::vector<std::string> out;
  out.reserve(ends.size() - 1);
  for (std::size_t i = 1; i < ends.size(); ++i) {
    if (ends[i] < ends[i - 1]) throw SnapshotError("Snapshot text offsets decrease");
    out.emplace_back(reinterpret_cast<const char*>(bytes.data()) + ends[i - 1],
                     static_cast<std::size_t>(ends[i] - ends[i - 1]));
  }
  return out;
}

// Texts have no fixed element size, so they take the offset form; other element types become one
// array blob.
template <typename T>
Snapshot values_blob(const std::vector<T>& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return text_blob(v);
  else
    return snapshot_array(v);
}

template <typename T>
std::vector<T> values_from(const Snapshot& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return texts_from_blob(v);
  else
    return vector_from_snapshot<T>(v);
}

}  // namespace

Snapshot snapshot_table(const Table& table) {
  Snapshot cols = Snapshot::array();
  for (std::size_t c = 0; c < table.num_columns(); ++c) {
    const Column& col = table.column(c);
    Snapshot j = Snapshot::object();
    j["name"] = table.column_names()[c];
    j["dtype"] = std::string(dtype_name(col.dtype()));
    std::visit(
        [&](const auto& d) {
          using D = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<D, DictText>) {
            // Stored as plain text: a snapshot holds the values, not their encoding.
            j["values"] = values_blob(std::get<std::vector<std::string>>(col.decoded().data()));
          } else if constexpr (is_list_data_v<D>) {
            // For a list of texts the values are themselves a text blob, so two levels of offsets
            // are stored: rows to texts, and texts to bytes.
            j["offsets"] = snapshot_array(d.offsets);
            j["values"] = values_blob(d.values);
          } else {
            j["values"] = values_blob(d);
          }
        },
        col.data());
    // The key is left out when the column carries no validity, which the reader takes as all rows
    // present.
    if (!col.validity().empty()) j["validity"] = snapshot_array(col.validity());
    cols.push_back(std::move(j));
  }
  Snapshot out = Snapshot::object();
  out["__table__"] = 1;
  out["rows"] = table.num_rows();
  out["columns"] = std::move(cols);
  return out;
}

Table table_from_snapshot(const Snapshot& value) {
  if (!value.is_object() || !value.contains("__table__") || !value.contains("columns") ||
      !value["columns"].is_array() || !value.contains("rows") || !value["rows"].is_number_unsigned())
    throw SnapshotError("Snapshot value is not a table");
  Table out;
  for (const auto& j : value["columns"]) {
    if (!j.is_object() || !j.contains("name") || !j["name"].is_string() || !j.contains("dtype") ||
        !j["dtype"].is_string() || !j.contains("values"))
      throw SnapshotError("Snapshot table column is malformed");
    const std::string name = j["name"].get<std::string>();
    const std::string dtype = j["dtype"].get<std::string>();
    int found = -1;
    // The type is stored by name and not by number, so reordering DType leaves stored tables
    // readable.
    for (int t = 0; t < static_cast<int>(std::variant_size_v<ColumnData>); ++t)
      if (dtype_name(static_cast<DType>(t)) == dtype) found = t;
    if (found < 0) throw SnapshotError(fmt::format("Snapshot column '{}' has the unknown type {}", name, dtype));
    // The empty value selects the variant alternative, and with it the branch that the visit below
    // takes.
    ColumnData data = table_internal::make_empty(static_cast<DType>(found));
    std::visit(
        [&](auto& d) {
          using D = std::decay_t<decltype(d)>;
          if constexpr (std::is_same_v<D, DictText>) {
            // Not reached: snapshots name the plain types only.
          } else if constexpr (is_list_data_v<D>) {
            using T = typename decltype(d.values)::value_type;
            if (!j.contains("offsets")) throw SnapshotError("Snapshot list column without offsets");
            d.offsets = vector_from_snapshot<std::int64_t>(j["offsets"]);
            d.values = values_from<T>(j["values"]);
          } else {
            d = values_from<typename D::value_type>(j["values"]);
          }
        },
        data);
    std::vector<std::uint8_t> validity;
    if (j.contains("validity")) validity = vector_from_snapshot<std::uint8_t>(j["validity"]);
    try {
      // The constructor checks list offsets and validity length, so the blobs above are passed on
      // unchecked.
      Column column(std::move(data), std::move(validity));
      // The first column sets the row count and the later ones must agree with it.
      if (out.num_columns() && column.size() != out.num_rows())
        throw SnapshotError(fmt::format("Snapshot column '{}' has {} rows, the table {}", name,
                                        column.size(), out.num_rows()));
      // add_column would silently replace a column of the same name, so a duplicate has to be
      // caught before the call.
      if (out.has_column(name)) throw SnapshotError(fmt::format("Snapshot column '{}' given twice", name));
      out.add_column(name, std::move(column));
    } catch (const SnapshotError&) {
      // Rethrown as it is; the handler below would wrap its message a second time.
      throw;
    } catch (const Error& e) {
      throw SnapshotError(fmt::format("Snapshot column '{}' is malformed: {}", name, e.what()));
    }
  }
  // A table without columns has no rows to compare, so its "rows" entry is ignored.
  if (out.num_columns() && out.num_rows() != value["rows"].get<std::size_t>())
    throw SnapshotError("Snapshot table row count does not match its columns");
  return out;
}

}  // namespace karvost::foundation
