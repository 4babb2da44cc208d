#pragma once
// A thin RAII layer over the HDF5 C API, as the container file uses it.
//
// Every identifier the library hands out is owned by a `Handle`, which
// closes it with the matching close call. Failures become `Hdf5Error`
// exceptions whose message names what was attempted and the innermost
// reason on the library's error stack. Only the handful of operations the
// container needs are wrapped: files with the newest format bound and file
// locking off, groups with tracked creation order, links moved between
// groups, scalar, text and array attributes, and contiguous
// unfiltered datasets whose storage offset can be read for memory mapping.
#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/errors.h"

namespace karvost::vyx {

// A failure reported by the HDF5 library.
KARVOST_ERROR_KIND(Hdf5Error, RuntimeError)

namespace h5 {

// Owns one HDF5 identifier of any kind and closes it on destruction.
class Handle {
 public:
  Handle() = default;
  explicit Handle(hid_t id) : id_(id) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : id_(std::exchange(other.id_, H5I_INVALID_HID)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      id_ = std::exchange(other.id_, H5I_INVALID_HID);
    }
    return *this;
  }

  hid_t id() const noexcept { return id_; }
  operator hid_t() const noexcept { return id_; }  // NOLINT(google-explicit-constructor)
  bool valid() const noexcept { return id_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Closes the identifier now (a file is closed, its data written out).
  // Throws Hdf5Error when the library reports a failure on closing.
  void close();
  void reset() noexcept;
  hid_t release() noexcept { return std::exchange(id_, H5I_INVALID_HID); }

 private:
  hid_t id_ = H5I_INVALID_HID;
};

// Silences the library's own printing of error stacks (errors become
// exceptions instead). Idempotent; called by every entry point below.
void quiet_errors();

// Throws Hdf5Error "{what}: {innermost library message}" when status < 0.
void check(herr_t status, std::string_view what);
// Returns the identifier wrapped in a Handle, or throws as `check`.
Handle check_id(hid_t id, std::string_view what);

// ---------------------------------------------------------------------------
// Files

// File access with the newest file-format bound, file locking off and no
// alignment of file objects beyond `alignment` bytes (1 = none).
Handle file_access_plist(std::size_t alignment = 1);
// Creates (truncating) a file; the caller writes the root attributes.
Handle create_file(const std::string& path, std::size_t alignment = 1);
// Opens an existing file read-only or read-write, optionally in SWMR mode
// (read-only: SWMR read; read-write: SWMR write).
Handle open_file(const std::string& path, bool writable, bool swmr, std::size_t alignment = 1);
// Switches an open writable file into SWMR write mode.
void start_swmr_write(hid_t file);
// Writes every buffered change of the file to disk.
void flush(hid_t object);

// ---------------------------------------------------------------------------
// Groups and links

// Group creation with link (and attribute) creation order tracked and
// indexed, so children and attributes come back in the order written.
Handle group_creation_plist(bool track_order);
Handle create_group(hid_t loc, const std::string& name, bool track_order = true);
// Moves the link `name` of `from` into `to` as `new_name` (the object is
// not touched; it gets the next creation order of `to`).
void move_link(hid_t from, const std::string& name, hid_t to, const std::string& new_name);
Handle open_group(hid_t loc, const std::string& name);
// Opens the named child, whatever kind of object it is.
Handle open_object(hid_t loc, const std::string& name);
// Opens a group, dataset or named type by its object address.
Handle open_by_address(hid_t file, haddr_t address);
haddr_t object_address(hid_t object);
// True when `loc` has a link of that name (no path traversal: the name must
// not contain "/").
bool link_exists(hid_t loc, const std::string& name);

enum class ObjectKind { Group, Dataset, NamedType, Other };
std::string_view object_kind_name(ObjectKind kind);  // "group", "dataset", ...
ObjectKind object_kind(hid_t object);

struct Child {
  std::string name;
  haddr_t address = HADDR_UNDEF;  // HADDR_UNDEF for soft and external links
  ObjectKind kind = ObjectKind::Other;
};
// The children of a group in creation order when the group tracks it, else
// in name order.
std::vector<Child> list_children(hid_t group);
// Number of links in a group.
std::size_t child_count(hid_t group);
// Full path of an object ("/Runs/a"); empty when the library has none.
std::string object_path(hid_t object);

// ---------------------------------------------------------------------------
// Attributes

// An attribute value as read back, whatever width it is stored in.
struct ArrayValue {
  std::vector<double> values;        // row-major
  std::vector<std::int64_t> shape;
  bool integer = false;              // stored as an integer type
};
using AttrValue = std::variant<std::monostate, std::int64_t, double, bool, std::string, ArrayValue>;

bool has_attribute(hid_t object, const std::string& name);
// Attribute names in creation order when tracked, else in name order.
std::vector<std::string> attribute_names(hid_t object);
// Reads any scalar or array attribute of a numeric, boolean or text type;
// monostate when the attribute does not exist. Throws Hdf5Error for a type
// it cannot represent (compound, reference, ...).
AttrValue read_attribute(hid_t object, const std::string& name);

// The attribute of an open attribute identifier.
AttrValue read_open_attribute(hid_t attr, const std::string& name);

// Every attribute of an object, read in one pass (creation order when
// tracked), for objects whose attributes are all needed.
struct AttrSet {
  std::vector<std::pair<std::string, AttrValue>> items;
  const AttrValue* find(std::string_view name) const noexcept;
  // The value, or monostate when absent.
  AttrValue get(std::string_view name) const;
};
AttrSet read_all_attributes(hid_t object);

void write_attribute(hid_t object, const std::string& name, std::int64_t value);
void write_attribute(hid_t object, const std::string& name, double value);
void write_attribute(hid_t object, const std::string& name, float value);
// Stored as the enumeration FALSE = 0, TRUE = 1 over an 8-bit integer.
void write_attribute(hid_t object, const std::string& name, bool value);
// Stored as a variable-length UTF-8 string.
void write_attribute(hid_t object, const std::string& name, const std::string& value);
void write_attribute(hid_t object, const std::string& name, const char* value);
// A row-major array attribute of 64-bit floats or 32-bit floats.
void write_array_attribute(hid_t object, const std::string& name, std::span<const double> values,
                           const std::vector<std::int64_t>& shape);
void write_array_attribute(hid_t object, const std::string& name, std::span<const float> values,
                           const std::vector<std::int64_t>& shape);
void write_array_attribute(hid_t object, const std::string& name,
                           std::span<const std::int64_t> values,
                           const std::vector<std::int64_t>& shape);

// ---------------------------------------------------------------------------
// Datasets

// The element types the container stores (all little-endian).
enum class ElementType { Float32, Float64, Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64 };
std::string_view element_type_name(ElementType type);  // "float32", "uint8", ...
std::size_t element_size(ElementType type);

template <typename T>
constexpr ElementType element_type_of() {
  if constexpr (std::is_same_v<T, float>) return ElementType::Float32;
  else if constexpr (std::is_same_v<T, double>) return ElementType::Float64;
  else if constexpr (std::is_same_v<T, std::int8_t>) return ElementType::Int8;
  else if constexpr (std::is_same_v<T, std::int16_t>) return ElementType::Int16;
  else if constexpr (std::is_same_v<T, std::int32_t>) return ElementType::Int32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return ElementType::Int64;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return ElementType::UInt8;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return ElementType::UInt16;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return ElementType::UInt32;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return ElementType::UInt64;
  else static_assert(sizeof(T) == 0, "not a container element type");
}

// The little-endian file type and the native memory type of an element type.
hid_t file_type(ElementType type);
hid_t memory_type(ElementType type);

// How a dataset is stored, as far as memory-mapped reading cares.
struct DatasetInfo {
  std::vector<std::int64_t> shape;
  std::int64_t count = 0;                     // product of the shape
  std::optional<ElementType> element_type;    // absent: not one of ours
  std::string type_description;               // e.g. "float32 big-endian", "string"
  bool little_endian = true;
  bool contiguous = false;
  bool chunked = false;
  int filters = 0;
  haddr_t offset = HADDR_UNDEF;               // storage address; undefined without storage
  std::uint64_t storage_size = 0;             // bytes allocated
};
DatasetInfo describe_dataset(hid_t dataset);

Handle open_dataset(hid_t loc, const std::string& name);
// Creates a contiguous, unfiltered dataset of the given shape and writes
// `values` (row-major) into it. A dataset without elements gets no storage.
Handle create_dataset(hid_t loc, const std::string& name, ElementType type, const void* values,
                      const std::vector<std::int64_t>& shape);
template <typename T>
Handle create_dataset(hid_t loc, const std::string& name, std::span<const T> values,
                      std::vector<std::int64_t> shape = {}) {
  if (shape.empty()) shape = {static_cast<std::int64_t>(values.size())};
  return create_dataset(loc, name, element_type_of<T>(), values.data(), shape);
}
// Creates a contiguous, unfiltered one-dimensional or two-dimensional
// dataset without writing it; `write_rows` then fills it piece by piece.
Handle create_empty_dataset(hid_t loc, const std::string& name, ElementType type,
                            const std::vector<std::int64_t>& shape);
// Writes `rows` rows (along the first dimension) starting at row `first`.
void write_rows(hid_t dataset, ElementType type, std::int64_t first, std::int64_t rows,
                const void* values);
template <typename T>
void write_rows(hid_t dataset, std::int64_t first, std::span<const T> values,
                std::int64_t columns = 1) {
  if (values.empty()) return;
  write_rows(dataset, element_type_of<T>(), first, static_cast<std::int64_t>(values.size()) / columns,
             values.data());
}
// Reads the whole dataset, converting to T (plain read, any storage).
template <typename T>
std::vector<T> read_dataset(hid_t dataset);
void read_dataset_raw(hid_t dataset, ElementType as, void* out, std::size_t count);

template <typename T>
std::vector<T> read_dataset(hid_t dataset) {
  auto info = describe_dataset(dataset);
  std::vector<T> out(static_cast<std::size_t>(info.count));
  if (!out.empty()) read_dataset_raw(dataset, element_type_of<T>(), out.data(), out.size());
  return out;
}

}  // namespace h5
}  // namespace karvost::vyx
