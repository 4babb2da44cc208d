#pragma once
// Reading and writing the groups and datasets of the container file.
//
// Readers touch the large arrays of a stored run only through one
// read-only memory map of the whole file: a dataset stored contiguous and
// unfiltered lies in one extent whose byte address the storage layer
// reports, and the file has no user block, so that address is the offset
// into the map. Views handed out here alias the map and keep it alive
// (`SharedArray`'s owner is the map), so they stay valid after the HDF5 file
// is closed. Every view is checked before it is made: element type and byte
// order, contiguous storage without filters, alignment, and that it lies
// inside both its dataset and the mapped file. A file that fails a check is
// refused with a `ContainerFormatError` naming the run and the dataset;
// nothing is ever read outside the map.
//
// Also here: the length-prefixed record blobs (`SizedRecord`: k unsigned
// 32-bit counts, then the k arrays, packed without alignment), the meta
// attributes of a map group, the optional per-spectrum datasets and the
// normalisation of a stored run's window table.
#include <hdf5.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/array.h"
#include "foundation/errors.h"
#include "vyx/layouts/run.h"
#include "vyx/layouts/sparse_spectra_map.h"
#include "vyx/layouts/spectra_map.h"
#include "vyx/container/hdf5_handles.h"

namespace karvost::vyx {

// A container file that is damaged or was not written by this system's
// rules: the message names the run and the dataset.
KARVOST_ERROR_KIND(ContainerFormatError, ValueError)

// A read-only mapping of a whole file. Shared by every view into it.
class MemoryMap {
 public:
  // Maps the file as it is now. OSError when it cannot be opened or mapped.
  static std::shared_ptr<const MemoryMap> open(const std::string& path);
  ~MemoryMap();
  MemoryMap(const MemoryMap&) = delete;
  MemoryMap& operator=(const MemoryMap&) = delete;

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  const std::string& path() const noexcept { return path_; }

 private:
  MemoryMap() = default;
  std::string path_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};
using MemoryMapPtr = std::shared_ptr<const MemoryMap>;

// Where a read happens, for error messages.
struct ReadContext {
  std::string run;      // the run's name
  std::string dataset;  // path of the dataset or group in the file

  ReadContext at(const std::string& child) const { return {run, dataset + "/" + child}; }
  // ContainerFormatError "Damaged or foreign container file: run '{run}',
  // dataset '{dataset}': {reason}".
  [[noreturn]] void fail(const std::string& reason) const;
};

// The typed view of `count` elements at `byte_offset` of the map, with the
// given shape (row-major; empty = one dimension). Checks that the bytes lie
// inside the map and are aligned for T.
template <typename T>
NDArray<T> array_from_buffer(const MemoryMapPtr& map, std::size_t count, std::uint64_t byte_offset,
                             std::vector<std::int64_t> shape, const ReadContext& where);

// A whole dataset: with a map, the zero-copy view of its storage (which
// must be contiguous, unfiltered, of element type T in little-endian order,
// aligned and inside the map); without one, a plain read into memory (any
// storage, but still of element type T). A dataset without elements is an
// empty array; the map is not consulted for it.
template <typename T>
NDArray<T> array_from_dataset(const MemoryMapPtr& map, hid_t dataset, const ReadContext& where);
// The same for a one-dimensional dataset.
template <typename T>
SharedArray<T> vector_from_dataset(const MemoryMapPtr& map, hid_t dataset, const ReadContext& where);
// The dataset's storage extent in the map: [offset, offset + bytes), checked
// to be contiguous, unfiltered, of element type `type` and inside the map.
struct StorageExtent {
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  std::int64_t count = 0;
};
StorageExtent checked_extent(const MemoryMapPtr& map, hid_t dataset, h5::ElementType type,
                             const ReadContext& where);

// ---------------------------------------------------------------------------
// Record blobs

struct RecordField {
  std::string name;
  h5::ElementType type;  // Float32 or UInt16
};
using RecordArray = std::variant<SharedArray<float>, SharedArray<std::uint16_t>>;

inline const std::vector<RecordField>& spectrum_record_fields() {
  static const std::vector<RecordField> fields = {{"mzs", h5::ElementType::Float32},
                                                  {"ints", h5::ElementType::Float32}};
  return fields;
}
inline const std::vector<RecordField>& patch_record_fields() {
  static const std::vector<RecordField> fields = {{"mzs", h5::ElementType::Float32},
                                                  {"ints", h5::ElementType::Float32},
                                                  {"rt_indptr", h5::ElementType::UInt16},
                                                  {"mz_indices", h5::ElementType::UInt16}};
  return fields;
}

// Reads records one at a time from a blob dataset (unsigned 8-bit,
// contiguous), starting `initial_offset` bytes after its first byte. Every
// count is checked against the dataset's extent before anything is viewed.
// Arrays that happen to lie at an address aligned for their type are views
// of the map; the others (packed records put 16-bit arrays at any even
// offset, foreign writers anywhere) are copied.
class RecordReader {
 public:
  RecordReader(MemoryMapPtr map, StorageExtent extent, std::vector<RecordField> fields,
               std::size_t n_items, std::uint64_t initial_offset, ReadContext where);
  bool done() const noexcept { return taken_ >= n_items_; }
  std::size_t remaining() const noexcept { return n_items_ - taken_; }
  // The next record, one array per field in field order.
  std::vector<RecordArray> next();
  // Bytes from the blob's start to the next record.
  std::uint64_t position() const noexcept { return position_; }

 private:
  MemoryMapPtr map_;
  StorageExtent extent_;
  std::vector<RecordField> fields_;
  std::size_t n_items_ = 0;
  std::size_t taken_ = 0;
  std::uint64_t position_ = 0;
  ReadContext where_;
};

RecordReader parse_dataset(const MemoryMapPtr& map, hid_t dataset, std::vector<RecordField> fields,
                           std::size_t n_items, std::uint64_t initial_offset,
                           const ReadContext& where);

// Appends one record (counts, then the arrays) to a blob.
void append_spectrum_record(std::vector<std::uint8_t>& blob, std::span<const float> mzs,
                            std::span<const float> ints);
void append_patch_record(std::vector<std::uint8_t>& blob, const SparseSpectraPatch& patch);

// ---------------------------------------------------------------------------
// Optional datasets, meta attributes, window tables

// Creates the dataset (contiguous) when the data are present.
template <typename T>
void save_if_exist(hid_t group, const std::string& name, const std::optional<SharedArray<T>>& data) {
  if (data) h5::create_dataset<T>(group, name, data->span());
}
void save_if_exist(hid_t group, const std::string& name, const std::optional<NDArray<float>>& data);
// A plain read of the named dataset, or nothing when the group lacks it.
template <typename T>
std::optional<std::vector<T>> load_if_exist(hid_t group, const std::string& name) {
  if (!h5::link_exists(group, name)) return std::nullopt;
  auto dset = h5::open_dataset(group, name);
  return h5::read_dataset<T>(dset);
}

// The meta attributes of a map group as stored.
struct StoredMeta {
  std::string name;  // the group's own name
  std::optional<std::int64_t> level;
  std::optional<bool> centroided;
  std::optional<double> nce;
  std::optional<Precursor> precursor;
  std::optional<float> first_rt;
  std::optional<double> lower_mz;
  std::optional<double> upper_mz;
  std::optional<std::string> scan_type;
  std::optional<std::int64_t> precursor_index;
  std::optional<std::int64_t> scan_index;
};

// Writes `level`, `centroided`, `nce`, `scan_type`, `precursor_index`,
// `scan_index`, `first_rt`, the precursor attributes and `lower_mz`,
// `upper_mz`, each only when the map has the value. A map without any peak
// has no m/z range: ValueError "Spectra map '{name}' of run '{run}' has no
// peaks; a map without peaks cannot be stored".
void save_meta(hid_t group, const SpectraMapMixin& map, const std::string& run);
// Reads them back; `name` is the group's own link name. A stored value of
// an unexpected kind (a text where a number belongs) is a
// ContainerFormatError.
StoredMeta load_meta(hid_t group, const std::string& name, const ReadContext& where);
// The same from attributes read before.
StoredMeta load_meta(const h5::AttrSet& attrs, const std::string& name, const ReadContext& where);

// The optional per-spectrum datasets of a map group.
struct StoredOptional {
  std::optional<std::vector<float>> scan_mzs;     // n x 2
  std::optional<std::vector<float>> base_peaks;   // n x 2
  std::optional<std::vector<std::int32_t>> scan_ids;
  std::optional<std::vector<float>> tics;
  std::optional<std::vector<std::int32_t>> cycle_indices;
  std::optional<std::vector<std::int32_t>> window_indices;

  // As the canonical and sparse layouts take them.
  SpectrumArrays to_spectrum_arrays() const;
};
// Writes `scan_mzs`, `base_peaks`, `scan_ids`, `tics`, `cycle_indices`,
// `window_indices` where the map has them.
void save_optional_parameters(hid_t group, const SpectraMapMixin& map);
// Every present dataset must have `n_spectra` rows: ValueError
// "n_spectra must match the number of {dataset} ({rows} != {n_spectra})"
// followed by the run and the group.
StoredOptional load_optional_parameters(hid_t group, std::size_t n_spectra,
                                        const ReadContext& where);

// One row of a layout's raw window table.
struct WindowRow {
  std::string scan_type;
  std::optional<std::int64_t> level;
  std::optional<double> nce;
  std::optional<Precursor> precursor;
  std::optional<float> first_rt;
  std::optional<double> lower_mz;
  std::optional<double> upper_mz;
  std::optional<std::int64_t> precursor_index;
  std::optional<std::int64_t> scan_index;
};
// The stored run's window table: columns scan_type (text), level (int64;
// 0 where a map has none), nce (float64), precursor_mz,
// precursor_lower_mz, precursor_upper_mz, precursor_mobility, first_rt,
// upper_mz, lower_mz (float32, NaN where absent), then precursor_index and
// scan_index (int64) when `tims_columns`; rows labelled `window_index`.
WindowTable process_window_table(const std::vector<WindowRow>& rows, bool tims_columns);

}  // namespace karvost::vyx
