/*
 * Turns HDF5 datasets and attributes into typed arrays, records and tables, and writes records and
 * attributes back in the same layout. Bulk reads first ask the storage layer where a dataset lies,
 * check that extent against the mapped file, and only then form a pointer, so range checks come
 * before pointer use throughout. Record blobs add a second level: offsets inside them are relative
 * to the blob and checked against its extent, not against the whole file. The small per-spectrum
 * datasets and the attributes bypass the map and go through HDF5 calls. The writers and readers
 * share field orders and attribute names, so a change to one side needs the same change on the
 * other.
 */
#include "vyx/container/dataset_codec.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace karvost::vyx {

// The record writers depend on this too: they append counts and values as native bytes, with no
// swapping.
static_assert(std::endian::native == std::endian::little,
              "the container's little-endian arrays are viewed in place");

// ---------------------------------------------------------------------------
// Memory map

std::shared_ptr<const MemoryMap> MemoryMap::open(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a program started by exec while the file is
  // open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw OSError(fmt::format("Cannot open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, so the cause is saved before the descriptor is released.
    int err = errno;
    ::close(fd);
    throw OSError(fmt::format("Cannot read the size of {}: {}", path, std::strerror(err)));
  }
  // The constructor is private, which rules out std::make_shared. Ownership starts here, so a
  // throw below destroys the half-built object; its data_ is still null then and the destructor
  // unmaps nothing.
  std::shared_ptr<MemoryMap> map(new MemoryMap());
  map->path_ = path;
  map->size_ = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero. An empty file therefore yields a valid object with null data
  // and size 0, and a view of one or more bytes from it fails the range check.
  if (map->size_ > 0) {
    void* p = ::mmap(nullptr, map->size_, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      int err = errno;
      ::close(fd);
      throw OSError(fmt::format("Cannot map {} into memory: {}", path, std::strerror(err)));
    }
    // The mapping does not depend on the descriptor, so closing it below leaves these bytes
    // readable until munmap.
    map->data_ = static_cast<const std::uint8_t*>(p);
  }
  ::close(fd);
  return map;
}

MemoryMap::~MemoryMap() {
  // data_ is null for an empty file and after a failed mapping. The const_cast is needed only
  // because munmap takes a non-const pointer.
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

void ReadContext::fail(const std::string& reason) const {
  throw ContainerFormatError(fmt::format("Damaged or foreign container file: run '{}', dataset '{}': {}",
                                         run, dataset, reason));
}

// ---------------------------------------------------------------------------
// Views

namespace {

// Tests whether [offset, offset + bytes) lies within limit without forming the sum, which could
// wrap. With offset 8, bytes 2^64 - 4 and limit 100 the sum would wrap to 4 and seem to fit; here
// bytes is compared with 92 and refused. A range of zero bytes at offset == limit fits.
bool fits(std::uint64_t offset, std::uint64_t bytes, std::uint64_t limit) {
  return offset <= limit && bytes <= limit - offset;
}

// Divides the maximum instead of multiplying first, since a wrapped product would look like a
// small, valid size. For 8-byte elements the largest accepted count is 2^61 - 1. The test for size
// 0 guards the division.
std::uint64_t checked_bytes(std::uint64_t count, std::size_t size, const ReadContext& where) {
  if (size != 0 && count > std::numeric_limits<std::uint64_t>::max() / size)
    where.fail(fmt::format("{} elements overflow the address space", count));
  return count * size;
}

}  // namespace

// A shape that disagrees with count is treated as a caller's mistake and raises RuntimeError,
// while problems with the bytes go through where.fail(). A shape of {3, 4} needs a count of 12.
template <typename T>
NDArray<T> array_from_buffer(const MemoryMapPtr& map, std::size_t count, std::uint64_t byte_offset,
                             std::vector<std::int64_t> shape, const ReadContext& where) {
  if (shape.empty()) shape = {static_cast<std::int64_t>(count)};
  if (NDArray<T>::element_count(shape) != static_cast<std::int64_t>(count))
    throw RuntimeError(fmt::format("A memory copy occurred during reshape of {} elements to shape ({})",
                                   count, fmt::join(shape, ", ")));
  // Returns before the map is looked at, so an empty array needs neither a map nor a meaningful
  // offset, and it still keeps the requested shape.
  if (count == 0) return NDArray<T>(SharedArray<T>(std::vector<T>{}), std::move(shape));
  if (!map) throw RuntimeError("A memory map is required for a view into the container file");
  std::uint64_t bytes = checked_bytes(count, sizeof(T), where);
  if (!fits(byte_offset, bytes, map->size()))
    where.fail(fmt::format("{} bytes at offset {} reach past the end of the mapped file ({} bytes)",
                           bytes, byte_offset, map->size()));
  // The range check has to come first: even computing a pointer beyond the mapping would be
  // undefined.
  const std::uint8_t* p = map->data() + byte_offset;
  // The mapping starts on a page boundary, so the file offset alone decides alignment. Offset 20
  // suits 4-byte floats but not 8-byte doubles, as 20 % 8 is 4.
  if (reinterpret_cast<std::uintptr_t>(p) % alignof(T) != 0)
    where.fail(fmt::format("data at offset {} are not aligned for {}-byte elements", byte_offset,
                           sizeof(T)));
  SharedArray<T> view(std::shared_ptr<const void>(map), reinterpret_cast<const T*>(p), count);
  return NDArray<T>(std::move(view), std::move(shape));
}

StorageExtent checked_extent(const MemoryMapPtr& map, hid_t dataset, h5::ElementType type,
                             const ReadContext& where) {
  auto info = h5::describe_dataset(dataset);
  // The type is checked ahead of the empty case, so a dataset without elements is still refused
  // when its type is wrong.
  if (info.element_type != type)
    where.fail(fmt::format("stored as {}, expected little-endian {}", info.type_description,
                           h5::element_type_name(type)));
  StorageExtent extent;
  extent.count = info.count;
  // HDF5 may allocate no storage for a dataset without elements, and the storage checks below
  // would then refuse it. The returned extent is all zeros.
  if (info.count == 0) return extent;
  // The map shows the raw file bytes. Filters are undone only by the HDF5 library, so filtered
  // data would appear here in its encoded form.
  if (info.filters > 0) where.fail("filtered (compressed) storage cannot be read through the memory map");
  if (info.chunked)
    where.fail("chunked storage cannot be read through the memory map (contiguous storage needed)");
  if (!info.contiguous) where.fail("the data are not stored contiguously in the file");
  // HDF5 can delay allocating contiguous storage until the first write, and until then the dataset
  // has no address.
  if (info.offset == HADDR_UNDEF) where.fail("the dataset has no storage in the file");
  extent.offset = info.offset;
  extent.bytes = checked_bytes(static_cast<std::uint64_t>(info.count), h5::element_size(type), where);
  // More storage than needed is accepted, less is not: 10 floats need 40 bytes, so 36 bytes would
  // let a view run into whatever follows in the file.
  if (info.storage_size < extent.bytes)
    where.fail(fmt::format("storage of {} bytes is smaller than its {} elements", info.storage_size,
                           info.count));
  if (!map) throw RuntimeError("A memory map is required for a view into the container file");
  if (!fits(extent.offset, extent.bytes, map->size()))
    where.fail(fmt::format("{} bytes at offset {} reach past the end of the mapped file ({} bytes)",
                           extent.bytes, extent.offset, map->size()));
  return extent;
}

template <typename T>
NDArray<T> array_from_dataset(const MemoryMapPtr& map, hid_t dataset, const ReadContext& where) {
  // The type test is repeated in checked_extent() because the empty and the map-less paths below
  // return without reaching it.
  auto info = h5::describe_dataset(dataset);
  constexpr auto type = h5::element_type_of<T>();
  if (info.element_type != type)
    where.fail(fmt::format("stored as {}, expected little-endian {}", info.type_description,
                           h5::element_type_name(type)));
  if (info.count == 0) return NDArray<T>(SharedArray<T>(std::vector<T>{}), info.shape);
  // HDF5 does this read, so chunked or compressed storage works here, and the array owns its
  // values instead of aliasing the file.
  if (!map) return NDArray<T>(SharedArray<T>(h5::read_dataset<T>(dataset)), info.shape);
  // checked_extent() vets how the data are stored; alignment is left to array_from_buffer().
  auto extent = checked_extent(map, dataset, type, where);
  return array_from_buffer<T>(map, static_cast<std::size_t>(extent.count), extent.offset, info.shape,
                              where);
}

template <typename T>
SharedArray<T> vector_from_dataset(const MemoryMapPtr& map, hid_t dataset, const ReadContext& where) {
  // The rank is tested on the finished array. With a map nothing has been copied by then, but
  // without one the dataset has already been read.
  auto array = array_from_dataset<T>(map, dataset, where);
  if (array.ndim() != 1)
    where.fail(fmt::format("expected a one-dimensional dataset, found {} dimensions", array.ndim()));
  return array.flat();
}

// The template bodies live in this source file, so other translation units can link only against
// the element types listed below. A new type needs its own line here.
#define KARVOST_INSTANTIATE_VIEWS(T)                                                              \
  template NDArray<T> array_from_buffer<T>(const MemoryMapPtr&, std::size_t, std::uint64_t,      \
                                           std::vector<std::int64_t>, const ReadContext&);       \
  template NDArray<T> array_from_dataset<T>(const MemoryMapPtr&, hid_t, const ReadContext&);     \
  template SharedArray<T> vector_from_dataset<T>(const MemoryMapPtr&, hid_t, const ReadContext&);
KARVOST_INSTANTIATE_VIEWS(float)
KARVOST_INSTANTIATE_VIEWS(double)
KARVOST_INSTANTIATE_VIEWS(std::int32_t)
KARVOST_INSTANTIATE_VIEWS(std::int64_t)
KARVOST_INSTANTIATE_VIEWS(std::uint8_t)
KARVOST_INSTANTIATE_VIEWS(std::uint16_t)
KARVOST_INSTANTIATE_VIEWS(std::uint64_t)
#undef KARVOST_INSTANTIATE_VIEWS

// ---------------------------------------------------------------------------
// Records

RecordReader::RecordReader(MemoryMapPtr map, StorageExtent extent, std::vector<RecordField> fields,
                           std::size_t n_items, std::uint64_t initial_offset, ReadContext where)
    : map_(std::move(map)),
      extent_(extent),
      fields_(std::move(fields)),
      n_items_(n_items),
      position_(initial_offset),
      where_(std::move(where)) {
  // With no items the reader is done from the start and the offset is never used, so it goes
  // unchecked. An offset equal to the blob size passes here; next() refuses it when the counts do
  // not fit.
  if (n_items_ > 0 && initial_offset > extent_.bytes)
    where_.fail(fmt::format("records start at byte {} past the end of the blob ({} bytes)",
                            initial_offset, extent_.bytes));
}

namespace {

// The caller must already have checked that count elements at p lie inside the blob. Alignment can
// vary from record to record: a patch record at byte 0 with 3 mzs, 3 ints and 5 16-bit values ends
// at 16 + 24 + 10 = 50, so the next record's floats start at 66, which is not a multiple of 4, and
// are copied.
template <typename T>
SharedArray<T> record_array(const MemoryMapPtr& map, const std::uint8_t* p, std::size_t count) {
  if (count == 0) return SharedArray<T>(std::vector<T>{});
  if (reinterpret_cast<std::uintptr_t>(p) % alignof(T) == 0)
    return SharedArray<T>(std::shared_ptr<const void>(map), reinterpret_cast<const T*>(p), count);
  // memcpy may read from any address, whereas loading a T through a misaligned pointer is
  // undefined.
  std::vector<T> copy(count);
  std::memcpy(copy.data(), p, count * sizeof(T));
  return SharedArray<T>(std::move(copy));
}

}  // namespace

// Reads one count per field, then walks the arrays with pos. A spectrum record at position 0 with
// 2 mzs and 2 ints has its counts in bytes 0 to 7, mzs in 8 to 15, ints in 16 to 23, and leaves
// position_ at 24.
std::vector<RecordArray> RecordReader::next() {
  if (done()) throw IndexError("No more records in the blob");
  std::size_t k = fields_.size();
  std::uint64_t header = 4 * static_cast<std::uint64_t>(k);
  // The counts must be known to lie inside the blob before they are read, because they determine
  // all later offsets.
  if (!fits(position_, header, extent_.bytes))
    where_.fail(fmt::format("record {} starts at byte {} and its counts reach past the end of the "
                            "blob ({} bytes)",
                            taken_, position_, extent_.bytes));
  // base is the blob's first byte in the map; position_ and pos count from there, not from the
  // start of the file.
  const std::uint8_t* base = map_->data() + extent_.offset;
  std::vector<std::uint32_t> counts(k);
  // Records are packed, so the counts can start at an unaligned address and are copied out rather
  // than read in place.
  std::memcpy(counts.data(), base + position_, header);
  std::uint64_t pos = position_ + header;
  std::vector<RecordArray> out;
  out.reserve(k);
  for (std::size_t f = 0; f < k; ++f) {
    std::size_t width = h5::element_size(fields_[f].type);
    // Widening to 64 bits before multiplying keeps the product exact: the largest 32-bit count
    // times 4 stays below 2^34.
    std::uint64_t bytes = static_cast<std::uint64_t>(counts[f]) * width;
    if (!fits(pos, bytes, extent_.bytes))
      where_.fail(fmt::format("record {} holds {} values of '{}' that reach past the end of the blob "
                              "({} + {} > {} bytes)",
                              taken_, counts[f], fields_[f].name, pos, bytes, extent_.bytes));
    const std::uint8_t* p = base + pos;
    // RecordArray has just these two alternatives, so a further field type needs both a new
    // alternative there and a branch here.
    if (fields_[f].type == h5::ElementType::Float32)
      out.emplace_back(record_array<float>(map_, p, counts[f]));
    else if (fields_[f].type == h5::ElementType::UInt16)
      out.emplace_back(record_array<std::uint16_t>(map_, p, counts[f]));
    else
      throw ValueError("Record arrays must be float32 or uint16");
    pos += bytes;
  }
  // The reader advances only once every array of the record has been built. If anything above
  // throws, position() and remaining() still refer to the same record.
  position_ = pos;
  ++taken_;
  return out;
}

RecordReader parse_dataset(const MemoryMapPtr& map, hid_t dataset, std::vector<RecordField> fields,
                           std::size_t n_items, std::uint64_t initial_offset,
                           const ReadContext& where) {
  if (!map) throw RuntimeError("A memory map is required to read record blobs");
  // The blob is declared as bytes, so this establishes only its outer bounds. The counts inside
  // are checked later, record by record, in next().
  auto extent = checked_extent(map, dataset, h5::ElementType::UInt8, where);
  return RecordReader(map, extent, std::move(fields), n_items, initial_offset, where);
}

namespace {

void put_count(std::vector<std::uint8_t>& blob, std::size_t n) {
  // Checked before narrowing: a length of 2^32 would otherwise be stored as 0, and the reader
  // would take the array's bytes for the next field.
  if (n > std::numeric_limits<std::uint32_t>::max())
    throw ValueError(fmt::format("A record array of {} values exceeds the 32-bit count", n));
  auto v = static_cast<std::uint32_t>(n);
  auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  blob.insert(blob.end(), p, p + 4);
}

// Appends the values with no padding or length of their own; a reader finds the end only through
// the count written earlier. An empty span adds nothing.
template <typename T>
void put_array(std::vector<std::uint8_t>& blob, std::span<const T> values) {
  auto* p = reinterpret_cast<const std::uint8_t*>(values.data());
  blob.insert(blob.end(), p, p + values.size() * sizeof(T));
}

}  // namespace

void append_spectrum_record(std::vector<std::uint8_t>& blob, std::span<const float> mzs,
                            std::span<const float> ints) {
  // The order has to match spectrum_record_fields(), which the reader follows by position. Three
  // peaks take 8 + 12 + 12 = 32 bytes.
  put_count(blob, mzs.size());
  put_count(blob, ints.size());
  put_array(blob, mzs);
  put_array(blob, ints);
}

void append_patch_record(std::vector<std::uint8_t>& blob, const SparseSpectraPatch& patch) {
  // All four counts precede the first array, in the order of patch_record_fields(). The index
  // arrays take 2 bytes per value, the others 4.
  put_count(blob, patch.mzs().size());
  put_count(blob, patch.ints().size());
  put_count(blob, patch.rt_indptr().size());
  put_count(blob, patch.mz_indices().size());
  put_array(blob, patch.mzs().span());
  put_array(blob, patch.ints().span());
  put_array(blob, patch.rt_indptr().span());
  put_array(blob, patch.mz_indices().span());
}

// ---------------------------------------------------------------------------
// Optional datasets and meta attributes

void save_if_exist(hid_t group, const std::string& name, const std::optional<NDArray<float>>& data) {
  // The values are passed flat and the shape separately, so an n x 2 array is stored as a
  // two-dimensional dataset, the form load_rows() insists on.
  if (data) h5::create_dataset<float>(group, name, data->flat().span(), data->shape());
}

void save_meta(hid_t group, const SpectraMapMixin& map, const std::string& run) {
  std::pair<double, double> range;
  // The range is obtained before the first attribute is written, so a map without peaks is refused
  // with the group's attributes untouched. It also supplies the fallback for the limits at the
  // end.
  try {
    range = map.mz_range();
  } catch (const Error&) {
    throw ValueError(fmt::format(
        "Spectra map '{}' of run '{}' has no peaks; a map without peaks cannot be stored",
        map.name().value_or(""), run));
  }
  if (auto v = map.level()) h5::write_attribute(group, "level", *v);
  if (auto v = map.centroided()) h5::write_attribute(group, "centroided", *v);
  if (auto v = map.nce()) h5::write_attribute(group, "nce", *v);
  // The map's name is stored under scan_type. On reading it returns in StoredMeta::scan_type,
  // while StoredMeta::name takes the group's link name.
  if (auto v = map.name()) h5::write_attribute(group, "scan_type", *v);
  if (auto v = map.precursor_index()) h5::write_attribute(group, "precursor_index", *v);
  if (auto v = map.scan_index()) h5::write_attribute(group, "scan_index", *v);
  auto rts = map.rts();
  if (!rts.empty()) h5::write_attribute(group, "first_rt", static_cast<float>(rts[0]));
  // precursor_mz also marks that a precursor exists: load_meta() ignores the other precursor
  // attributes without it.
  if (auto p = map.precursor()) {
    h5::write_attribute(group, "precursor_mz", p->mz);
    h5::write_attribute(group, "precursor_lower_mz", p->lower_mz);
    h5::write_attribute(group, "precursor_upper_mz", p->upper_mz);
    if (p->mobility) h5::write_attribute(group, "precursor_mobility", static_cast<float>(*p->mobility));
  }
  // Limits set on the map win over the range of its peaks. Both attributes are written for every
  // map that gets this far, even when it has no limits of its own.
  h5::write_attribute(group, "lower_mz", map.lower_mz().value_or(range.first));
  h5::write_attribute(group, "upper_mz", map.upper_mz().value_or(range.second));
}

namespace {

// An absent attribute gives nullopt, and integers and booleans are widened, so a stored 2 reads as
// 2.0. Other kinds end in fail(), which does not return; hence no return statement at the end. The
// three readers below follow the same pattern.
std::optional<double> number_attr(const h5::AttrSet& attrs, const char* name, const ReadContext& where) {
  auto v = attrs.get(name);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  where.fail(fmt::format("attribute '{}' is not a number", name));
}

// A floating-point value is accepted and truncated toward zero, so 2.9 becomes 2. NaN and infinity
// have no integer value and fall through to the failure.
std::optional<std::int64_t> integer_attr(const h5::AttrSet& attrs, const char* name, const ReadContext& where) {
  auto v = attrs.get(name);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  if (auto* d = std::get_if<double>(&v)) {
    if (std::isfinite(*d)) return static_cast<std::int64_t>(*d);
  }
  where.fail(fmt::format("attribute '{}' is not an integer", name));
}

// Numbers count as true when they differ from zero, so a flag stored as an integer 1 is read as
// true.
std::optional<bool> bool_attr(const h5::AttrSet& attrs, const char* name, const ReadContext& where) {
  auto v = attrs.get(name);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (auto* b = std::get_if<bool>(&v)) return *b;
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  if (auto* d = std::get_if<double>(&v)) return *d != 0.0;
  where.fail(fmt::format("attribute '{}' is not a boolean", name));
}

// Unlike the numeric readers this converts nothing: a number stored where text belongs is refused.
std::optional<std::string> text_attr(const h5::AttrSet& attrs, const char* name, const ReadContext& where) {
  auto v = attrs.get(name);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  where.fail(fmt::format("attribute '{}' is not a text", name));
}

}  // namespace

StoredMeta load_meta(hid_t group, const std::string& name, const ReadContext& where) {
  // Fetches the attributes in one call; the overload below then works on that set without touching
  // the group.
  return load_meta(h5::read_all_attributes(group), name, where);
}

StoredMeta load_meta(const h5::AttrSet& group, const std::string& name, const ReadContext& where) {
  StoredMeta meta;
  meta.name = name;
  // Each missing attribute just leaves its field empty. Only a present value of the wrong kind
  // stops the load.
  meta.level = integer_attr(group, "level", where);
  meta.centroided = bool_attr(group, "centroided", where);
  meta.nce = number_attr(group, "nce", where);
  meta.scan_type = text_attr(group, "scan_type", where);
  meta.precursor_index = integer_attr(group, "precursor_index", where);
  meta.scan_index = integer_attr(group, "scan_index", where);
  if (auto v = number_attr(group, "first_rt", where)) meta.first_rt = static_cast<float>(*v);
  if (auto mz = number_attr(group, "precursor_mz", where)) {
    Precursor p;
    p.mz = *mz;
    // The bounds are plain doubles and cannot be empty, so a missing one becomes NaN. Mobility is
    // optional in Precursor and stays unset.
    p.lower_mz = number_attr(group, "precursor_lower_mz", where).value_or(std::nan(""));
    p.upper_mz = number_attr(group, "precursor_upper_mz", where).value_or(std::nan(""));
    p.mobility = number_attr(group, "precursor_mobility", where);
    meta.precursor = p;
  }
  meta.lower_mz = number_attr(group, "lower_mz", where);
  meta.upper_mz = number_attr(group, "upper_mz", where);
  return meta;
}

void save_optional_parameters(hid_t group, const SpectraMapMixin& map) {
  auto params = map.get_optional_params();
  // These dataset names are the ones load_optional_parameters() looks up. The scan ids come from
  // the map itself, the rest from its optional parameters.
  save_if_exist(group, "scan_mzs", params.scan_mz_ranges);
  save_if_exist(group, "base_peaks", params.base_peaks);
  save_if_exist(group, "scan_ids", map.scan_ids());
  save_if_exist(group, "tics", params.tics);
  save_if_exist(group, "cycle_indices", params.cycle_indices);
  save_if_exist(group, "window_indices", params.window_indices);
}

namespace {

// Returns the values flat in row order: a 100 x 2 dataset checked against 100 spectra gives 200
// values, with the two columns alternating.
template <typename T>
std::optional<std::vector<T>> load_rows(hid_t group, const char* name, std::size_t n_spectra,
                                        std::size_t columns, const ReadContext& where) {
  if (!h5::link_exists(group, name)) return std::nullopt;
  auto dset = h5::open_dataset(group, name);
  auto info = h5::describe_dataset(dset);
  // The 1 only avoids indexing an empty shape; a scalar dataset is rejected by the shape test that
  // follows.
  std::size_t rows = info.shape.empty() ? 1 : static_cast<std::size_t>(info.shape[0]);
  // A single column must be stored one-dimensional, so n x 1 is refused, as is a flat dataset
  // where two columns are expected.
  bool shape_ok = columns == 1 ? info.shape.size() == 1
                               : info.shape.size() == 2 && info.shape[1] == static_cast<std::int64_t>(columns);
  if (!shape_ok)
    where.at(name).fail(fmt::format("expected {} column(s) per spectrum", columns));
  // Rows are matched to spectra by position, so a shorter or longer dataset would attach values to
  // the wrong spectra or leave some without any.
  if (rows != n_spectra)
    throw ValueError(fmt::format("n_spectra must match the number of {} ({} != {}) in run '{}' at {}",
                                 name, rows, n_spectra, where.run, where.dataset));
  return h5::read_dataset<T>(dset);
}

}  // namespace

StoredOptional load_optional_parameters(hid_t group, std::size_t n_spectra,
                                        const ReadContext& where) {
  StoredOptional out;
  // An empty group has none of the six datasets, so the separate lookups are skipped.
  if (h5::child_count(group) == 0) return out;
  out.scan_mzs = load_rows<float>(group, "scan_mzs", n_spectra, 2, where);
  out.base_peaks = load_rows<float>(group, "base_peaks", n_spectra, 2, where);
  out.scan_ids = load_rows<std::int32_t>(group, "scan_ids", n_spectra, 1, where);
  out.tics = load_rows<float>(group, "tics", n_spectra, 1, where);
  out.cycle_indices = load_rows<std::int32_t>(group, "cycle_indices", n_spectra, 1, where);
  out.window_indices = load_rows<std::int32_t>(group, "window_indices", n_spectra, 1, where);
  return out;
}

SpectrumArrays StoredOptional::to_spectrum_arrays() const {
  // The method is const and copies the stored vectors, so it can be called again and the results
  // do not depend on this object's lifetime.
  SpectrumArrays arrays;
  if (scan_ids) arrays.scan_ids = SharedArray<std::int32_t>(*scan_ids);
  if (scan_mzs) {
    // scan_mzs is flat with two values per spectrum, so half its length is the row count;
    // load_rows() has ensured that the length is even.
    auto n = static_cast<std::int64_t>(scan_mzs->size() / 2);
    arrays.scan_mz_ranges = NDArray<float>(*scan_mzs, {n, 2});
  }
  if (base_peaks) {
    std::size_t n = base_peaks->size() / 2;
    std::vector<float> mzs(n), ints(n);
    // Splits the alternating pairs into separate arrays: {100.5, 7, 200.5, 9} becomes mzs {100.5,
    // 200.5} and ints {7, 9}.
    for (std::size_t i = 0; i < n; ++i) {
      mzs[i] = (*base_peaks)[2 * i];
      ints[i] = (*base_peaks)[2 * i + 1];
    }
    arrays.base_mzs = SharedArray<float>(std::move(mzs));
    arrays.base_ints = SharedArray<float>(std::move(ints));
  }
  if (tics) arrays.tics = SharedArray<float>(*tics);
  if (cycle_indices) arrays.cycle_indices = SharedArray<std::int32_t>(*cycle_indices);
  if (window_indices) arrays.window_indices = SharedArray<std::int32_t>(*window_indices);
  return arrays;
}

// ---------------------------------------------------------------------------
// Window table

WindowTable process_window_table(const std::vector<WindowRow>& rows, bool tims_columns) {
  // Missing floating-point values become NaN. Integer columns have no such marker and use 0, so in
  // the finished table a missing level looks the same as a stored 0.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::size_t n = rows.size();
  std::vector<std::string> scan_type(n);
  std::vector<std::int64_t> level(n), precursor_index(n), scan_index(n);
  std::vector<double> nce(n);
  std::vector<float> pmz(n), plo(n), phi(n), pmob(n), first_rt(n), upper(n), lower(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& r = rows[i];
    scan_type[i] = r.scan_type;
    level[i] = r.level.value_or(0);
    nce[i] = r.nce.value_or(std::numeric_limits<double>::quiet_NaN());
    // m/z values narrow from double to float here, so the table can differ from the stored
    // attributes in the last digits. Bounds that load_meta() set to NaN stay NaN.
    pmz[i] = r.precursor ? static_cast<float>(r.precursor->mz) : nan;
    plo[i] = r.precursor ? static_cast<float>(r.precursor->lower_mz) : nan;
    phi[i] = r.precursor ? static_cast<float>(r.precursor->upper_mz) : nan;
    // Both the precursor and its mobility must be present; testing the precursor first keeps the
    // second test from dereferencing an empty optional.
    pmob[i] = r.precursor && r.precursor->mobility ? static_cast<float>(*r.precursor->mobility) : nan;
    first_rt[i] = r.first_rt.value_or(nan);
    upper[i] = r.upper_mz ? static_cast<float>(*r.upper_mz) : nan;
    lower[i] = r.lower_mz ? static_cast<float>(*r.lower_mz) : nan;
    // Filled for every layout, but added to the table only when tims_columns is set.
    precursor_index[i] = r.precursor_index.value_or(0);
    scan_index[i] = r.scan_index.value_or(0);
  }
  WindowTable table;
  // The order of these calls is the column order. Each vector is moved into the table and must not
  // be used afterwards.
  table.add_column("scan_type", std::move(scan_type));
  table.add_column("level", std::move(level));
  table.add_column("nce", std::move(nce));
  table.add_column("precursor_mz", std::move(pmz));
  table.add_column("precursor_lower_mz", std::move(plo));
  table.add_column("precursor_upper_mz", std::move(phi));
  table.add_column("precursor_mobility", std::move(pmob));
  table.add_column("first_rt", std::move(first_rt));
  table.add_column("upper_mz", std::move(upper));
  table.add_column("lower_mz", std::move(lower));
  if (tims_columns) {
    table.add_column("precursor_index", std::move(precursor_index));
    table.add_column("scan_index", std::move(scan_index));
  }
  // Labels are the positions in rows, so three rows get 0, 1 and 2, and a label leads back to the
  // input row it came from.
  std::vector<std::int64_t> labels(n);
  for (std::size_t i = 0; i < n; ++i) labels[i] = static_cast<std::int64_t>(i);
  table.set_labels(std::move(labels), "window_index");
  return table;
}

}  // namespace karvost::vyx
