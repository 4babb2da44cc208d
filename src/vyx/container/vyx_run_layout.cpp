/*
 * Reads and writes the spectra maps of a run in an HDF5 container, in two layouts that
 * connector_for picks by file format. ThermoConnector gives a map its own group with its own
 * arrays, while TimsConnector gathers consecutive maps of one isolation window into a chunk group,
 * where they share long arrays and find their part through an offsets table. Loading goes from map
 * names to checked groups and datasets, then to validated arrays, and finally to a map object,
 * with a ReadContext carried along to say where a failure happened. Window tables are built from
 * stored attributes alone, so they need no peak data. Saving fetches maps one at a time, checks
 * them, and writes them in units of the ContainerFile that must be committed.
 */
#include "vyx/container/vyx_run_layout.h"

#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "foundation/logging.h"
#include "vyx/layouts/canonical_spectra_map.h"
#include "vyx/layouts/sparse_spectra_map.h"
#include "vyx/parsers/container_run_kinds.h"

namespace karvost::vyx {

namespace {

using h5::ElementType;

// ---------------------------------------------------------------------------
// Reading helpers

h5::Handle open_group_checked(hid_t parent, const std::string& name, const std::string& what,
                              const ReadContext& where) {
  // H5Oopen accepts any kind of object, so a dataset under this name opens too and is told apart
  // below. After a failure the HDF5 error stack is cleared, because the problem is reported
  // through the exception instead.
  h5::Handle object(H5Oopen(parent, name.c_str(), H5P_DEFAULT));
  if (!object) {
    H5Eclear2(H5E_DEFAULT);
    where.fail(fmt::format("{} '{}' is missing", what, name));
  }
  // A missing object is reported through the read context, but an object of the wrong kind raises
  // a TypeError, so callers can tell the two cases apart.
  auto kind = h5::object_kind(object);
  if (kind != h5::ObjectKind::Group)
    throw TypeError(fmt::format("{} '{}' of run '{}' must be a group, found a {}", what, name,
                                where.run, h5::object_kind_name(kind)));
  return object;
}

// Testing the link before opening lets a missing dataset be named as such, rather than surfacing
// as a general open error.
h5::Handle open_dataset_checked(hid_t group, const std::string& name, const ReadContext& where) {
  if (!h5::link_exists(group, name)) where.fail(fmt::format("dataset '{}' is missing", name));
  auto object = h5::open_object(group, name);
  if (h5::object_kind(object) != h5::ObjectKind::Dataset)
    where.at(name).fail("expected a dataset");
  return object;
}

// Accepts a stored integer, or a floating-point value that is finite and whole: 3.0 gives 3, while
// 3.5, NaN and infinity are refused. Absent attributes and attributes of another type get
// different messages.
std::int64_t required_integer(const h5::AttrSet& attrs, const char* name, const ReadContext& where) {
  auto v = attrs.get(name);
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v); d && std::isfinite(*d) && *d == std::floor(*d))
    return static_cast<std::int64_t>(*d);
  // std::monostate is how the attribute set says that the attribute does not exist. What is left
  // after this test is a value of an unusable type.
  if (std::holds_alternative<std::monostate>(v)) where.fail(fmt::format("attribute '{}' is missing", name));
  where.fail(fmt::format("attribute '{}' is not an integer", name));
}

// The sign must be checked before the conversion to std::size_t, because -1 would otherwise turn
// into a huge count that later sizes loops and reservations.
std::size_t required_count(const h5::AttrSet& attrs, const char* name, const ReadContext& where) {
  auto v = required_integer(attrs, name, where);
  if (v < 0) where.fail(fmt::format("attribute '{}' is negative ({})", name, v));
  return static_cast<std::size_t>(v);
}

// There is no conversion from other types: a number stored under this name fails in the same way
// as any other value that is not a text.
std::string required_text(const h5::AttrSet& attrs, const char* name, const ReadContext& where) {
  auto v = attrs.get(name);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (std::holds_alternative<std::monostate>(v)) where.fail(fmt::format("attribute '{}' is missing", name));
  where.fail(fmt::format("attribute '{}' is not a text", name));
}

// The layout invariant of end positions: never decreasing, from 0 up to the
// peak count, the last one equal to it.
void validate_last_indices(std::span<const std::int64_t> last, std::size_t n_peaks,
                           const ReadContext& where) {
  // Starting from 0 also rejects a negative first entry. For 7 peaks, the entries 3, 3, 7 are
  // valid and describe spectra of 3, 0 and 4 peaks, so an empty spectrum simply repeats the
  // previous end.
  std::int64_t prev = 0;
  for (std::size_t i = 0; i < last.size(); ++i) {
    if (last[i] < prev)
      where.fail(fmt::format("last_indices must not decrease (position {}: {} after {})", i, last[i], prev));
    prev = last[i];
  }
  auto expected = static_cast<std::int64_t>(n_peaks);
  if (!last.empty() && last.back() != expected)
    where.fail(fmt::format("last_indices must end at the peak count ({} != {})", last.back(), expected));
  // With no spectra there is no last entry to compare, so peaks that belong to no spectrum need
  // this separate test. No spectra and no peaks together are accepted.
  if (last.empty() && n_peaks != 0)
    where.fail(fmt::format("{} peaks but no spectra", n_peaks));
}

// Equal neighbouring times are allowed. The loop starts at 1, so empty and single-element arrays
// pass without a comparison.
void validate_sorted_rts(std::span<const float> rts, const ReadContext& where) {
  for (std::size_t i = 1; i < rts.size(); ++i)
    if (rts[i] < rts[i - 1])
      where.fail(fmt::format("retention times must not decrease (position {}: {} after {})", i, rts[i],
                             rts[i - 1]));
}

// Copies the map-level fields for the map constructors. The callers for \".raw\" maps pass true
// for with_mz_range, and the one for \".d\" chunks passes false, which leaves both m/z limits at
// their defaults.
MapMeta map_meta_of(const StoredMeta& meta, bool with_mz_range) {
  MapMeta m;
  m.name = meta.name;
  m.centroided = meta.centroided;
  m.nce = meta.nce;
  m.precursor = meta.precursor;
  m.level = meta.level;
  if (with_mz_range) {
    m.lower_mz = meta.lower_mz;
    m.upper_mz = meta.upper_mz;
  }
  return m;
}

// A spectrum rebuilt from a record and the map's stored fields.
Spectrum spectrum_from_record(std::vector<RecordArray>& record, float rt, const StoredMeta& meta,
                              const StoredOptional& opt, std::size_t i, bool with_mz_range,
                              const ReadContext& where) {
  // Name, level, precursor, centroiding and collision energy are stored once for the map, so all
  // spectra rebuilt from it receive the same values. The optional arrays below supply what differs
  // between spectra, picked by the spectrum's position i.
  SpectrumAttrs a;
  a.name = meta.name;
  a.level = meta.level;
  a.precursor = meta.precursor;
  a.centroided = meta.centroided;
  if (with_mz_range) {
    a.lower_mz = meta.lower_mz;
    a.upper_mz = meta.upper_mz;
  }
  a.nce = meta.nce;
  if (opt.scan_ids) a.scan_id = (*opt.scan_ids)[i];
  // Scan ranges are stored flat, two values to a spectrum: spectrum 3 takes elements 6 and 7. Base
  // peaks below use the same arrangement, with the m/z first and the intensity second.
  if (opt.scan_mzs) a.scan_mz_range = std::pair<double, double>((*opt.scan_mzs)[2 * i], (*opt.scan_mzs)[2 * i + 1]);
  if (opt.base_peaks) {
    a.base_mz = (*opt.base_peaks)[2 * i];
    a.base_int = (*opt.base_peaks)[2 * i + 1];
  }
  if (opt.tics) a.tic = (*opt.tics)[i];
  if (opt.cycle_indices) a.cycle_index = (*opt.cycle_indices)[i];
  if (opt.window_indices) a.window_index = (*opt.window_indices)[i];
  // These are references into the caller's record, and the arrays are moved out of it at the end.
  // The record must not be used again after this call, and the length check has to come before the
  // move.
  auto& mzs = std::get<SharedArray<float>>(record[0]);
  auto& ints = std::get<SharedArray<float>>(record[1]);
  if (mzs.size() != ints.size())
    where.fail(fmt::format("spectrum {} has {} m/z values but {} intensities", i, mzs.size(), ints.size()));
  return Spectrum(std::move(mzs), std::move(ints), rt, std::move(a));
}

// Runs a constructor or similar step on data read from the file and reports a ValueError from it
// as a failure at the given place in the container. The result of the callable is passed through,
// and other exception types travel on untouched.
template <typename Fn>
auto rethrow_as_format_error(const ReadContext& where, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const ContainerFormatError&) {
    // This handler must stand before the one for ValueError, so that an error that already is a
    // format error keeps its own message and location.
    throw;
  } catch (const ValueError& e) {
    where.fail(e.what());
  }
}

// ---------------------------------------------------------------------------
// ".raw" map groups

SpectraMapPtr load_canonical(hid_t group, const StoredMeta& meta, const MemoryMapPtr& mm,
                             const ReadContext& where) {
  // The peaks of all spectra lie end to end in mzs and ints, and last_indices says where each
  // spectrum stops. This loader makes no demand of its own for a memory map and hands the pointer
  // on as it is.
  auto rts = vector_from_dataset<float>(mm, open_dataset_checked(group, "rts", where), where.at("rts"));
  auto mzs = vector_from_dataset<float>(mm, open_dataset_checked(group, "mzs", where), where.at("mzs"));
  auto ints = vector_from_dataset<float>(mm, open_dataset_checked(group, "ints", where), where.at("ints"));
  auto last = vector_from_dataset<std::int64_t>(mm, open_dataset_checked(group, "last_indices", where),
                                                where.at("last_indices"));
  if (mzs.size() != ints.size())
    where.fail(fmt::format("mzs and ints differ in length ({} != {})", mzs.size(), ints.size()));
  if (rts.size() != last.size())
    where.fail(fmt::format("rts and last_indices differ in length ({} != {})", rts.size(), last.size()));
  // The arrays are checked here, before they are moved into the map, because their sizes and
  // contents are no longer available in these variables afterwards.
  validate_last_indices(last.span(), mzs.size(), where.at("last_indices"));
  validate_sorted_rts(rts.span(), where.at("rts"));
  auto opt = load_optional_parameters(group, rts.size(), where);
  return rethrow_as_format_error(where, [&]() -> SpectraMapPtr {
    return std::make_shared<CanonicalSpectraMap>(std::move(mzs), std::move(ints), std::move(last),
                                                 std::move(rts), opt.to_spectrum_arrays(),
                                                 map_meta_of(meta, true));
  });
}

// Rebuilds a map whose spectra are stored as consecutive records in one byte dataset. The times
// come from a separate dataset, so n_spectra, the length of rts and the number of records read
// must agree.
SpectraMapPtr load_flat(hid_t group, const h5::AttrSet& attrs, const StoredMeta& meta, const MemoryMapPtr& mm,
                        const ReadContext& where) {
  if (!mm) throw ValueError("Memory map must be provided to load flat spectra maps");
  std::size_t n = required_count(attrs, "n_spectra", where);
  auto rts = vector_from_dataset<float>(mm, open_dataset_checked(group, "rts", where), where.at("rts"));
  // Both numbers are needed later: n drives the record loop and rts is indexed by the same
  // counter, so a shorter rts would be read past its end.
  if (rts.size() != n)
    throw ValueError(fmt::format("n_spectra must match the number of rts ({} != {}) in run '{}' at {}",
                                 rts.size(), n, where.run, where.dataset));
  auto opt = load_optional_parameters(group, n, where);
  auto blob = open_dataset_checked(group, "spectra", where);
  // The start position is 0 because this blob belongs to a single map. In a chunk the records of a
  // map can start further in, and load_tims_map passes that byte position instead.
  auto reader = parse_dataset(mm, blob, spectrum_record_fields(), n, 0, where.at("spectra"));
  std::vector<Spectrum> spectra;
  spectra.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The reader hands out records in sequence, so next() must be called exactly once per turn to
    // keep record i paired with rts[i] and the optional values at i.
    auto record = reader.next();
    spectra.push_back(spectrum_from_record(record, rts[i], meta, opt, i, true, where));
  }
  std::optional<SharedArray<std::int32_t>> scan_ids;
  if (opt.scan_ids) scan_ids = SharedArray<std::int32_t>(*opt.scan_ids);
  return rethrow_as_format_error(where, [&]() -> SpectraMapPtr {
    return std::make_shared<SpectraMap>(std::move(spectra), scan_ids, rts);
  });
}

// Checks the row pointers of one patch, where row r covers the peaks from indptr[r] up to indptr[r
// + 1]. Pointers 0, 2, 2, 5 describe three rows with 2, 0 and 3 peaks and require exactly 5 peaks
// in the patch.
void validate_patch(const SharedArray<std::uint16_t>& indptr, std::size_t n_peaks, std::size_t n_rts,
                    std::size_t index, const ReadContext& where) {
  // This must come first, since the first and last elements are read below and the row count is
  // computed as size minus one, which would wrap around for an empty array.
  if (indptr.empty()) where.fail(fmt::format("patch {} has no row pointers", index));
  if (indptr[0] != 0) where.fail(fmt::format("patch {}: row pointers must start at 0", index));
  for (std::size_t i = 1; i < indptr.size(); ++i)
    if (indptr[i] < indptr[i - 1]) where.fail(fmt::format("patch {}: row pointers must not decrease", index));
  // The pointers are 16-bit, so a patch with more than 65535 peaks can never satisfy this
  // equality.
  if (indptr.back() != n_peaks)
    where.fail(fmt::format("patch {}: row pointers end at {} for {} peaks", index, indptr.back(), n_peaks));
  // A patch may have fewer rows than the map has spectra, but not more, because the extra rows
  // would have no retention time.
  if (indptr.size() - 1 > n_rts)
    where.fail(fmt::format("patch {} has {} rows for {} spectra", index, indptr.size() - 1, n_rts));
}

// Rebuilds a map from patches, each a record of four arrays in one byte dataset. The number of
// records comes from n_patches and is independent of the number of spectra, which is the length of
// rts.
SpectraMapPtr load_sparse(hid_t group, const h5::AttrSet& attrs, const StoredMeta& meta, const MemoryMapPtr& mm,
                          const ReadContext& where) {
  if (!mm) throw ValueError("Memory map must be provided to load sparse spectra maps");
  std::size_t n_patches = required_count(attrs, "n_patches", where);
  auto rts = vector_from_dataset<float>(mm, open_dataset_checked(group, "rts", where), where.at("rts"));
  // Optional values belong to spectra and not to patches, hence the length of rts here. It is read
  // before rts is moved into the map.
  auto opt = load_optional_parameters(group, rts.size(), where);
  auto blob = open_dataset_checked(group, "spectra", where);
  auto reader = parse_dataset(mm, blob, patch_record_fields(), n_patches, 0, where.at("spectra"));
  std::vector<SparseSpectraPatch> patches;
  patches.reserve(n_patches);
  for (std::size_t i = 0; i < n_patches; ++i) {
    auto r = reader.next();
    auto& mzs = std::get<SharedArray<float>>(r[0]);
    auto& ints = std::get<SharedArray<float>>(r[1]);
    auto& indptr = std::get<SharedArray<std::uint16_t>>(r[2]);
    auto& mz_indices = std::get<SharedArray<std::uint16_t>>(r[3]);
    // The references above point into r, and the next statement moves the arrays out of it, so the
    // patch has to be validated before that.
    validate_patch(indptr, ints.size(), rts.size(), i, where.at("spectra"));
    patches.push_back(rethrow_as_format_error(where.at("spectra"), [&] {
      return SparseSpectraPatch(std::move(mzs), std::move(indptr), std::move(mz_indices), std::move(ints));
    }));
  }
  return rethrow_as_format_error(where, [&]() -> SpectraMapPtr {
    return std::make_shared<SparseSpectraMap>(std::move(patches), std::move(rts),
                                              opt.to_spectrum_arrays(), map_meta_of(meta, true));
  });
}

// The precursor is copied whatever the level is, unlike in window_row_tims, which drops it for
// maps that are not above level 1.
WindowRow window_row_raw(const StoredMeta& meta) {
  WindowRow row;
  row.scan_type = meta.name;
  row.level = meta.level;
  row.nce = meta.nce;
  row.precursor = meta.precursor;
  row.first_rt = meta.first_rt;
  row.lower_mz = meta.lower_mz;
  row.upper_mz = meta.upper_mz;
  return row;
}

// ---------------------------------------------------------------------------
// ".d" chunks

struct ChunkView {
  // A chunk's shared data, loaded once and then used by load_tims_map for the maps inside it.
  // Which members are filled depends on type: canonical chunks use the peak arrays, flat chunks
  // use the record blob.
  std::string name;
  std::string type;  // "canonical" or "flat"
  // Taken from the number of rows in offsets, so it is the bound for a map's offset_index.
  std::size_t n_maps = 0;
  // The times of all maps in the chunk, one map after another.
  SharedArray<float> rts;
  // Concatenated like rts, but the values start again for each map and count from that map's own
  // first peak. They are not positions in the chunk's mzs and ints.
  SharedArray<std::int64_t> last_indices;
  SharedArray<float> mzs;
  SharedArray<float> ints;
  // A canonical row holds the first spectrum, the number of spectra, the first peak and the number
  // of peaks. A flat row holds the byte position of the first record and the first spectrum, and
  // the spectrum count comes from the map's own n_spectra.
  NDArray<std::uint64_t> offsets;  // m x 4 (canonical) or m x 2 (flat)
  StorageExtent spectra;           // flat: the record blob
};

// Loads what the maps of a chunk have in common and checks that the arrays fit each other. Whether
// an offsets row stays inside these arrays is checked later, when a map is actually cut out.
ChunkView load_chunk(hid_t chunk, const std::string& name, const MemoryMapPtr& mm,
                     const ReadContext& where) {
  ChunkView view;
  view.name = name;
  view.type = required_text(h5::read_all_attributes(chunk), "type", where);
  std::size_t columns = 0;
  if (view.type == "canonical") {
    view.rts = vector_from_dataset<float>(mm, open_dataset_checked(chunk, "rts", where), where.at("rts"));
    view.last_indices = vector_from_dataset<std::int64_t>(
        mm, open_dataset_checked(chunk, "last_indices", where), where.at("last_indices"));
    view.mzs = vector_from_dataset<float>(mm, open_dataset_checked(chunk, "mzs", where), where.at("mzs"));
    view.ints = vector_from_dataset<float>(mm, open_dataset_checked(chunk, "ints", where), where.at("ints"));
    if (view.mzs.size() != view.ints.size())
      where.fail(fmt::format("mzs and ints differ in length ({} != {})", view.mzs.size(), view.ints.size()));
    // Only the lengths are compared here. The values of last_indices restart with each map, so
    // running validate_last_indices over the whole array would fail for a chunk of several maps
    // with peaks.
    if (view.rts.size() != view.last_indices.size())
      where.fail(fmt::format("rts and last_indices differ in length ({} != {})", view.rts.size(),
                             view.last_indices.size()));
    columns = 4;
  } else if (view.type == "flat") {
    if (!mm) throw ValueError("Memory map is required to load flat spectra maps");
    view.rts = vector_from_dataset<float>(mm, open_dataset_checked(chunk, "rts", where), where.at("rts"));
    // The blob is kept as a location in the file and not parsed yet, because where a map's records
    // begin is known only from its offsets row.
    view.spectra = checked_extent(mm, open_dataset_checked(chunk, "spectra", where), ElementType::UInt8,
                                  where.at("spectra"));
    columns = 2;
  } else {
    throw ValueError(fmt::format("Unknown type: {}", view.type));
  }
  view.offsets = array_from_dataset<std::uint64_t>(mm, open_dataset_checked(chunk, "offsets", where),
                                                   where.at("offsets"));
  // load_tims_map reads fixed column numbers, up to 3 for canonical and up to 1 for flat chunks,
  // so the width must match the type before any row is used.
  if (view.offsets.ndim() != 2 || view.offsets.dim(1) != static_cast<std::int64_t>(columns))
    where.at("offsets").fail(fmt::format("expected {} columns", columns));
  view.n_maps = static_cast<std::size_t>(view.offsets.dim(0));
  return view;
}

// The map pointer stays null when the caller asked for the metadata alone.
struct TimsMapResult {
  SpectraMapPtr map;
  StoredMeta meta;
};

// Cuts one map out of a loaded chunk: its subgroup gives the metadata and a row number, and that
// row of offsets gives the ranges in the shared arrays. With want_map false it reads the
// attributes and nothing else.
TimsMapResult load_tims_map(const ChunkView& chunk, hid_t sub, const std::string& sub_name,
                            const MemoryMapPtr& mm, const ReadContext& chunk_where, bool want_map) {
  ReadContext where = chunk_where.at(sub_name);
  TimsMapResult out;
  auto attrs = h5::read_all_attributes(sub);
  std::size_t n = required_count(attrs, "n_spectra", where);
  std::size_t offset_index = required_count(attrs, "offset_index", where);
  out.meta = load_meta(attrs, sub_name, where);
  // The chunk view and the memory map are not touched before this point, which is why
  // load_window_table may pass an empty view and a null pointer.
  if (!want_map) return out;
  if (offset_index >= chunk.n_maps)
    where.fail(fmt::format("offset_index {} lies past the chunk's {} offsets rows", offset_index, chunk.n_maps));
  auto opt = load_optional_parameters(sub, n, where);
  ReadContext offsets_where = chunk_where.at("offsets");
  if (chunk.type == "canonical") {
    std::uint64_t rts_off = chunk.offsets(offset_index, 0), rts_len = chunk.offsets(offset_index, 1);
    std::uint64_t mzs_off = chunk.offsets(offset_index, 2), mzs_len = chunk.offsets(offset_index, 3);
    // The range test avoids computing offset plus length, which could wrap around in 64 bits. The
    // first half makes the subtraction valid: with 10 spectra, offset 8 and length 5, the test
    // compares 5 with the 2 that remain and fails.
    if (rts_off > chunk.rts.size() || rts_len > chunk.rts.size() - rts_off)
      offsets_where.fail(fmt::format("row {} selects spectra {} + {} of {}", offset_index, rts_off, rts_len,
                                     chunk.rts.size()));
    if (mzs_off > chunk.mzs.size() || mzs_len > chunk.mzs.size() - mzs_off)
      offsets_where.fail(fmt::format("row {} selects peaks {} + {} of {}", offset_index, mzs_off, mzs_len,
                                     chunk.mzs.size()));
    // The spectrum count is stored twice, in the subgroup and in the offsets row. The optional
    // arrays were loaded for n spectra, so a difference would pair them with the wrong number of
    // times.
    if (rts_len != n)
      where.fail(fmt::format("n_spectra is {} but the offsets row holds {} spectra", n, rts_len));
    // rts and last_indices are cut with the same range because they have one entry per spectrum,
    // while mzs and ints below use the peak range.
    auto rts = chunk.rts.slice(rts_off, rts_off + rts_len);
    auto last = chunk.last_indices.slice(rts_off, rts_off + rts_len);
    // The slice is compared with this map's own peak count. A second map of 4 peaks must end at 4,
    // even if its peaks start at position 5 of the chunk.
    validate_last_indices(last.span(), mzs_len, chunk_where.at("last_indices"));
    validate_sorted_rts(rts.span(), chunk_where.at("rts"));
    out.map = rethrow_as_format_error(where, [&]() -> SpectraMapPtr {
      return std::make_shared<CanonicalSpectraMap>(chunk.mzs.slice(mzs_off, mzs_off + mzs_len),
                                                   chunk.ints.slice(mzs_off, mzs_off + mzs_len), last, rts,
                                                   opt.to_spectrum_arrays(), map_meta_of(out.meta, false));
    });
    return out;
  }
  // From here on the chunk is flat. Its row has no length column, so the time range is checked
  // against n from the subgroup.
  std::uint64_t byte_off = chunk.offsets(offset_index, 0), rts_off = chunk.offsets(offset_index, 1);
  if (rts_off > chunk.rts.size() || n > chunk.rts.size() - rts_off)
    offsets_where.fail(fmt::format("row {} selects spectra {} + {} of {}", offset_index, rts_off, n,
                                   chunk.rts.size()));
  auto rts = chunk.rts.slice(rts_off, rts_off + n);
  // Reading starts at the map's byte position in the shared blob and covers n records. As before,
  // the order of next() calls is what matches records to times.
  RecordReader reader(mm, chunk.spectra, spectrum_record_fields(), n, byte_off, chunk_where.at("spectra"));
  std::vector<Spectrum> spectra;
  spectra.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto record = reader.next();
    spectra.push_back(spectrum_from_record(record, rts[i], out.meta, opt, i, false, where));
  }
  std::optional<SharedArray<std::int32_t>> scan_ids;
  if (opt.scan_ids) scan_ids = SharedArray<std::int32_t>(*opt.scan_ids);
  out.map = rethrow_as_format_error(where, [&]() -> SpectraMapPtr {
    return std::make_shared<SpectraMap>(std::move(spectra), scan_ids, rts);
  });
  return out;
}

// The scan type falls back to the map's name when none was stored, whereas window_row_raw uses the
// name in all cases.
WindowRow window_row_tims(const StoredMeta& meta) {
  WindowRow row;
  row.scan_type = meta.scan_type.value_or(meta.name);
  row.level = meta.level;
  row.nce = meta.nce;
  // A missing level counts as 0 here, so a map of unknown level gets no precursor in the table,
  // just like a map of level 1.
  if (meta.level.value_or(0) > 1) row.precursor = meta.precursor;
  row.first_rt = meta.first_rt;
  row.lower_mz = meta.lower_mz;
  row.upper_mz = meta.upper_mz;
  row.precursor_index = meta.precursor_index;
  row.scan_index = meta.scan_index;
  return row;
}

// Splits at the first slash, so \"3/ms2_a\" gives chunk \"3\" and map \"ms2_a\". This undoes the
// joining in get_spectra_map_names and relies on chunk names having no slash.
std::pair<std::string, std::string> split_tims_name(const std::string& name, const ReadContext& where) {
  auto slash = name.find('/');
  if (slash == std::string::npos) where.fail(fmt::format("map name '{}' has no chunk part", name));
  return {name.substr(0, slash), name.substr(slash + 1)};
}

// ---------------------------------------------------------------------------
// Writing helpers

const std::string& map_name_for_storing(const SpectraMapMixin& map, const std::string& run,
                                        std::optional<std::string>& holder) {
  // The returned reference points into holder, so the caller's optional must outlive its use of
  // the name.
  holder = map.name();
  if (!holder) throw ValueError("Spectra maps must have a name");
  check_link_name(*holder, fmt::format("Spectra map of run '{}'", run));
  return *holder;
}

// The m/z range itself is not wanted. The call serves as a test, and an Error from it is turned
// into a message that names the map and the run.
void check_has_peaks(const SpectraMapMixin& map, const std::string& run) {
  try {
    (void)map.mz_range();
  } catch (const Error&) {
    throw ValueError(fmt::format(
        "Spectra map '{}' of run '{}' has no peaks; a map without peaks cannot be stored",
        map.name().value_or(""), run));
  }
}

// Applies the end-position rules before a map is written, so that load_canonical or load_tims_map
// will accept it later. Failures are ValueErrors because the data comes from the caller and not
// from a container file.
void check_canonical(const CanonicalSpectraMap& map, const std::string& run) {
  auto last = map.last_indices().span();
  std::int64_t prev = 0;
  for (auto v : last) {
    if (v < prev)
      throw ValueError(fmt::format("Spectra map '{}' of run '{}': last_indices must not decrease",
                                   map.name().value_or(""), run));
    prev = v;
  }
  if (!last.empty() && last.back() != static_cast<std::int64_t>(map.mzs().size()))
    throw ValueError(fmt::format("Spectra map '{}' of run '{}': last_indices must end at the peak count",
                                 map.name().value_or(""), run));
}

void write_text_attribute(hid_t g, const char* name, std::string_view v) {
  h5::write_attribute(g, name, std::string(v));
}

}  // namespace

// HDF5 uses the slash to separate the parts of a path and a single dot for the current group, so
// neither can serve as a link name. The slash rule also keeps the combined chunk and map names of
// TimsConnector unambiguous.
void check_link_name(const std::string& name, const std::string& what) {
  if (name.empty()) throw ValueError(fmt::format("{} has an empty name, which cannot be stored", what));
  if (name.find('/') != std::string::npos)
    throw ValueError(fmt::format("{} is named '{}', which contains \"/\" and cannot be stored as a name in "
                                 "the container file",
                                 what, name));
  if (name == ".")
    throw ValueError(fmt::format("{} is named '.', which cannot be stored as a name in the container file",
                                 what));
}

// Both connectors are created on the first call and live until the program ends, so callers may
// keep the returned reference.
const Connector& connector_for(std::string_view file_format) {
  static const ThermoConnector thermo;
  static const TimsConnector tims;
  if (file_format == RAW_FILE_FORMAT) return thermo;
  if (file_format == TIMS_FILE_FORMAT) return tims;
  throw ValueError(fmt::format("Unsupported File Format: {}", file_format));
}

// ---------------------------------------------------------------------------
// ThermoConnector

std::vector<std::string> ThermoConnector::get_spectra_map_names(hid_t run_group,
                                                                const ReadContext&) const {
  // Every child of the run group is taken to be a map. The file format is stored as an attribute,
  // which is not a child, so it does not show up here.
  std::vector<std::string> names;
  for (auto& c : h5::list_children(run_group)) names.push_back(std::move(c.name));
  return names;
}

// The stored type attribute selects the loader. A caller that also needs the metadata, such as
// load_all, passes meta_out and avoids reading the attributes a second time.
SpectraMapPtr ThermoConnector::load_spectra_map(hid_t map_group, const std::string& name,
                                                const MemoryMapPtr& memory_map,
                                                const ReadContext& where, StoredMeta* meta_out) {
  auto attrs = h5::read_all_attributes(map_group);
  auto type = required_text(attrs, "type", where);
  auto meta = load_meta(attrs, name, where);
  if (meta_out) *meta_out = meta;
  if (type == "canonical") return load_canonical(map_group, meta, memory_map, where);
  if (type == "flat") return load_flat(map_group, attrs, meta, memory_map, where);
  if (type == "sparse") return load_sparse(map_group, attrs, meta, memory_map, where);
  throw ValueError(fmt::format("Unknown spectra map type: {}", type));
}

SpectraMapPtr ThermoConnector::fetch_item(std::size_t index, hid_t run_group,
                                          const std::vector<std::string>& map_names,
                                          const MemoryMapPtr& memory_map,
                                          const ReadContext& where) const {
  // An index past the end of the names raises std::out_of_range here, before the file is accessed.
  const auto& name = map_names.at(index);
  auto group = open_group_checked(run_group, name, "Spectra map", where);
  return load_spectra_map(group, name, memory_map, where.at(name));
}

// Opens each map's group for its attributes alone, which keeps the table cheap to build even when
// the maps hold many peaks.
WindowTable ThermoConnector::load_window_table(hid_t run_group,
                                               const std::vector<std::string>& map_names,
                                               const ReadContext& where) const {
  std::vector<WindowRow> rows;
  rows.reserve(map_names.size());
  for (const auto& name : map_names) {
    auto group = open_group_checked(run_group, name, "Spectra map", where);
    rows.push_back(window_row_raw(load_meta(group, name, where.at(name))));
  }
  return process_window_table(rows, false);
}

// Loads maps and table rows in a single pass, so each group is opened once. Both lists are filled
// in the order of map_names.
LoadedMaps ThermoConnector::load_all(hid_t run_group, const std::vector<std::string>& map_names,
                                     const MemoryMapPtr& memory_map, const ReadContext& where) const {
  LoadedMaps out;
  std::vector<WindowRow> rows;
  for (const auto& name : map_names) {
    auto group = open_group_checked(run_group, name, "Spectra map", where);
    auto map_where = where.at(name);
    StoredMeta meta;
    out.maps.push_back(load_spectra_map(group, name, memory_map, map_where, &meta));
    rows.push_back(window_row_raw(meta));
  }
  out.window_table = process_window_table(rows, false);
  return out;
}

// Writes a map in the form that matches its class, with the type attribute that load_spectra_map
// later uses to choose the reader. Attribute and dataset names here must stay the same as in the
// three loaders.
void ThermoConnector::save_spectra_map(hid_t g, const SpectraMapMixin& map, const std::string& run) {
  log::debug("Saving spectra map: {} ({})", map.name().value_or(""), map.class_name());
  if (const auto* canonical = dynamic_cast<const CanonicalSpectraMap*>(&map)) {
    // Comes before the first write to the group, so an inconsistent map is refused while the group
    // is still empty.
    check_canonical(*canonical, run);
    write_text_attribute(g, "type", "canonical");
    save_meta(g, map, run);
    save_optional_parameters(g, map);
    h5::create_dataset<float>(g, "rts", canonical->rts().span());
    h5::create_dataset<float>(g, "mzs", canonical->mzs().span());
    h5::create_dataset<float>(g, "ints", canonical->ints().span());
    h5::create_dataset<std::int64_t>(g, "last_indices", canonical->last_indices().span());
    return;
  }
  if (const auto* flat = dynamic_cast<const SpectraMap*>(&map)) {
    write_text_attribute(g, "type", "flat");
    // The record blob does not state how many spectra it holds in a place load_flat looks at, so
    // the count has to be stored as an attribute.
    h5::write_attribute(g, "n_spectra", static_cast<std::int64_t>(flat->length()));
    save_meta(g, map, run);
    h5::create_dataset<float>(g, "rts", flat->rts().span());
    save_optional_parameters(g, map);
    // All records are first collected in memory and then written as one dataset. They must be
    // appended in spectrum order, because nothing but the position ties a record to its entry in
    // rts.
    std::vector<std::uint8_t> blob;
    for (const auto& s : flat->spectra()) append_spectrum_record(blob, s.mzs().span(), s.ints().span());
    h5::create_dataset<std::uint8_t>(g, "spectra", blob);
    return;
  }
  if (const auto* sparse = dynamic_cast<const SparseSpectraMap*>(&map)) {
    write_text_attribute(g, "type", "sparse");
    // Patches and spectra differ in number, so the length of rts could not tell load_sparse how
    // many records to read.
    h5::write_attribute(g, "n_patches", static_cast<std::int64_t>(sparse->n_patches()));
    save_meta(g, map, run);
    h5::create_dataset<float>(g, "rts", sparse->rts().span());
    save_optional_parameters(g, map);
    std::vector<std::uint8_t> blob;
    for (const auto& p : sparse->patches()) append_patch_record(blob, p);
    h5::create_dataset<std::uint8_t>(g, "spectra", blob);
    return;
  }
  throw TypeError(fmt::format("Unsupported spectra map type: {}", map.class_name()));
}

void ThermoConnector::save_run(const Run& run, const std::string& run_path, ContainerFile& file) const {
  {
    // The run group must already exist at this point, as it is opened and not created. The format
    // goes into a unit of its own, ahead of the first map.
    auto unit = file.write();
    write_text_attribute(h5::open_group(unit.file(), run_path), "file_format", RAW_FILE_FORMAT);
    unit.commit();
  }
  for (std::size_t i = 0; i < run.length(); ++i) {
    // Parsing happens outside the writer's unit, so readers can open the
    // file meanwhile.
    auto map = run.fetch_no_cache(static_cast<std::int64_t>(i));
    std::optional<std::string> holder;
    const auto& name = map_name_for_storing(*map, run.name(), holder);
    // Name and peaks are checked before a write unit is started, so a map that cannot be stored
    // does not take up the file.
    check_has_peaks(*map, run.name());
    auto unit = file.write();
    {
      // The inner block closes the group handles before the commit. Open HDF5 objects can keep
      // their file open, so they should not outlast the work of the unit.
      auto run_group = h5::open_group(unit.file(), run_path);
      // Testing for the link first gives a message about duplicate map names in place of a failure
      // from the group creation.
      if (h5::link_exists(run_group, name))
        throw ValueError(fmt::format("Two spectra maps of run '{}' are named '{}'; map names must be unique",
                                     run.name(), name));
      auto group = h5::create_group(run_group, name, true);
      save_spectra_map(group, *map, run.name());
    }
    // Maps are committed one by one, so when a later map throws, those before it have already been
    // committed.
    unit.commit();
  }
}

// ---------------------------------------------------------------------------
// TimsConnector

std::vector<std::string> TimsConnector::get_spectra_map_names(hid_t run_group,
                                                              const ReadContext& where) const {
  // Map names are built as chunk name, slash, member name, which is the form that split_tims_name
  // takes apart again.
  std::vector<std::string> names;
  for (const auto& chunk : h5::list_children(run_group)) {
    auto group = open_group_checked(run_group, chunk.name, "Chunk", where);
    for (const auto& member : h5::list_children(group)) {
      // rfind with position 0 tests for a prefix. The filter is needed because the chunk's shared
      // datasets, such as rts, mzs and offsets, are members of the same group as the map
      // subgroups.
      if (member.name.rfind("ms1", 0) == 0 || member.name.rfind("ms2", 0) == 0)
        names.push_back(chunk.name + "/" + member.name);
    }
  }
  return names;
}

// Even for one map the view of its whole chunk is loaded, since the arrays are shared. To read
// many maps of a chunk, load_all is the better path because it keeps the view.
SpectraMapPtr TimsConnector::fetch_item(std::size_t index, hid_t run_group,
                                        const std::vector<std::string>& map_names,
                                        const MemoryMapPtr& memory_map,
                                        const ReadContext& where) const {
  auto [chunk_name, sub_name] = split_tims_name(map_names.at(index), where);
  auto chunk = open_group_checked(run_group, chunk_name, "Chunk", where);
  auto chunk_where = where.at(chunk_name);
  auto sub = open_group_checked(chunk, sub_name, "Spectra map", chunk_where);
  auto view = load_chunk(chunk, chunk_name, memory_map, chunk_where);
  return load_tims_map(view, sub, sub_name, memory_map, chunk_where, true).map;
}

WindowTable TimsConnector::load_window_table(hid_t run_group,
                                             const std::vector<std::string>& map_names,
                                             const ReadContext& where) const {
  std::vector<WindowRow> rows;
  rows.reserve(map_names.size());
  // Remembers which chunk is open, so neighbouring names from one chunk reuse the handle. Names in
  // a mixed order still give correct rows, but chunks are then opened repeatedly.
  std::string open_name;
  h5::Handle chunk;
  ChunkView no_chunk;
  for (const auto& full : map_names) {
    auto [chunk_name, sub_name] = split_tims_name(full, where);
    if (chunk_name != open_name) {
      chunk = open_group_checked(run_group, chunk_name, "Chunk", where);
      open_name = chunk_name;
    }
    auto chunk_where = where.at(chunk_name);
    auto sub = open_group_checked(chunk, sub_name, "Spectra map", chunk_where);
    auto r = load_tims_map(no_chunk, sub, sub_name, nullptr, chunk_where, false);
    rows.push_back(window_row_tims(r.meta));
  }
  return process_window_table(rows, true);
}

LoadedMaps TimsConnector::load_all(hid_t run_group, const std::vector<std::string>& map_names,
                                   const MemoryMapPtr& memory_map, const ReadContext& where) const {
  LoadedMaps out;
  std::vector<WindowRow> rows;
  rows.reserve(map_names.size());
  out.maps.reserve(map_names.size());
  std::string open_name;
  h5::Handle chunk;
  ChunkView view;
  for (const auto& full : map_names) {
    auto [chunk_name, sub_name] = split_tims_name(full, where);
    auto chunk_where = where.at(chunk_name);
    // The chunk's arrays are loaded again only when the chunk name changes. Handle, view and name
    // have to change together, or a map would be cut out of another chunk's arrays.
    if (chunk_name != open_name) {
      chunk = open_group_checked(run_group, chunk_name, "Chunk", where);
      view = load_chunk(chunk, chunk_name, memory_map, chunk_where);
      open_name = chunk_name;
    }
    auto sub = open_group_checked(chunk, sub_name, "Spectra map", chunk_where);
    auto r = load_tims_map(view, sub, sub_name, memory_map, chunk_where, true);
    rows.push_back(window_row_tims(r.meta));
    out.maps.push_back(std::move(r.map));
  }
  out.window_table = process_window_table(rows, true);
  return out;
}

namespace {

using IsolationKey = std::optional<std::pair<double, double>>;  // absent: "ms1"

// Maps belong to the same window when both limits are exactly equal, with no tolerance. Maps
// without a precursor all share the empty key.
IsolationKey isolation_key(const SpectraMapMixin& map) {
  auto p = map.precursor();
  if (!p) return std::nullopt;
  return std::pair<double, double>(p->lower_mz, p->upper_mz);
}

std::string key_text(const IsolationKey& key) {
  return key ? fmt::format("({}, {})", key->first, key->second) : std::string("ms1");
}

// Creates the subgroup that describes one map inside a chunk. It holds the metadata, the optional
// arrays and the offsets row number, while times and peaks go into the chunk's shared datasets.
void write_map_subgroup(hid_t chunk, const SpectraMapMixin& map, std::size_t offset_index,
                        const std::string& run) {
  std::optional<std::string> holder;
  const auto& name = map_name_for_storing(map, run, holder);
  if (h5::link_exists(chunk, name))
    throw ValueError(fmt::format("Two spectra maps of run '{}' in one isolation window are named '{}'; "
                                 "map names must be unique",
                                 run, name));
  auto sub = h5::create_group(chunk, name, true);
  h5::write_attribute(sub, "n_spectra", static_cast<std::int64_t>(map.length()));
  // The row number must be the map's position in the chunk, because the callers add one offsets
  // row per map in that same order.
  h5::write_attribute(sub, "offset_index", static_cast<std::int64_t>(offset_index));
  save_meta(sub, map, run);
  save_optional_parameters(sub, map);
}

// Works in two passes: the first writes the subgroups and adds up the sizes, the second copies the
// arrays into datasets of the final length. This avoids a joined copy of all peaks in memory.
void write_canonical_chunk(hid_t chunk, const std::vector<SpectraMapPtr>& maps, const std::string& run) {
  write_text_attribute(chunk, "type", "canonical");
  h5::write_attribute(chunk, "n_maps", static_cast<std::int64_t>(maps.size()));
  std::vector<std::uint64_t> offsets;
  offsets.reserve(maps.size() * 4);
  std::uint64_t n_total = 0, p_total = 0;
  for (std::size_t k = 0; k < maps.size(); ++k) {
    // The unchecked cast relies on write_chunk, which calls this function only after a
    // dynamic_cast has succeeded for all maps.
    const auto& m = static_cast<const CanonicalSpectraMap&>(*maps[k]);
    check_canonical(m, run);
    write_map_subgroup(chunk, m, k, run);
    // The running totals are stored before this map is added to them, so they are its start
    // positions. Maps with 2 spectra and 5 peaks, then 3 spectra and 4 peaks, give the rows 0, 2,
    // 0, 5 and 2, 3, 5, 4.
    offsets.insert(offsets.end(), {n_total, m.rts().size(), p_total, m.mzs().size()});
    n_total += m.rts().size();
    p_total += m.mzs().size();
  }
  auto n = static_cast<std::int64_t>(n_total), p = static_cast<std::int64_t>(p_total);
  auto rts = h5::create_empty_dataset(chunk, "rts", ElementType::Float32, {n});
  auto last = h5::create_empty_dataset(chunk, "last_indices", ElementType::Int64, {n});
  auto mzs = h5::create_empty_dataset(chunk, "mzs", ElementType::Float32, {p});
  auto ints = h5::create_empty_dataset(chunk, "ints", ElementType::Float32, {p});
  for (std::size_t k = 0; k < maps.size(); ++k) {
    const auto& m = static_cast<const CanonicalSpectraMap&>(*maps[k]);
    // Column 0 of row k is the first spectrum and column 2 the first peak. In the example above,
    // the second map is written from spectrum 2 and peak 5.
    auto rts_off = static_cast<std::int64_t>(offsets[4 * k]);
    auto mzs_off = static_cast<std::int64_t>(offsets[4 * k + 2]);
    h5::write_rows<float>(rts, rts_off, m.rts().span());
    // The end positions are copied without adding the peak offset, because load_tims_map expects
    // them to count from the map's own first peak.
    h5::write_rows<std::int64_t>(last, rts_off, m.last_indices().span());
    h5::write_rows<float>(mzs, mzs_off, m.mzs().span());
    h5::write_rows<float>(ints, mzs_off, m.ints().span());
  }
  h5::create_dataset<std::uint64_t>(chunk, "offsets", offsets, {static_cast<std::int64_t>(maps.size()), 4});
}

// Joins the times and the records of all maps in memory and writes them once at the end. The cast
// below depends on the class check in write_chunk, as in the canonical case.
void write_flat_chunk(hid_t chunk, const std::vector<SpectraMapPtr>& maps, const std::string& run) {
  write_text_attribute(chunk, "type", "flat");
  h5::write_attribute(chunk, "n_maps", static_cast<std::int64_t>(maps.size()));
  std::vector<float> rts;
  std::vector<std::uint8_t> blob;
  std::vector<std::uint64_t> offsets;
  offsets.reserve(maps.size() * 2);
  for (std::size_t k = 0; k < maps.size(); ++k) {
    const auto& m = static_cast<const SpectraMap&>(*maps[k]);
    write_map_subgroup(chunk, m, k, run);
    // Must run before the map's data is appended: at this moment the sizes are the byte position
    // of its first record and the index of its first spectrum.
    offsets.insert(offsets.end(), {blob.size(), rts.size()});
    rts.insert(rts.end(), m.rts().begin(), m.rts().end());
    for (const auto& s : m.spectra()) append_spectrum_record(blob, s.mzs().span(), s.ints().span());
  }
  h5::create_dataset<float>(chunk, "rts", rts);
  h5::create_dataset<std::uint8_t>(chunk, "spectra", blob);
  h5::create_dataset<std::uint64_t>(chunk, "offsets", offsets, {static_cast<std::int64_t>(maps.size()), 2});
}

void write_chunk(const std::string& run_path, const std::string& chunk_name, const std::vector<SpectraMapPtr>& maps,
                 const std::string& run, ContainerFile& file) {
  // The last call in save_run is made without a test, so a run without maps arrives here with an
  // empty list and writes no chunk.
  if (maps.empty()) return;
  bool all_canonical = true, all_flat = true;
  for (const auto& m : maps) {
    all_canonical = all_canonical && dynamic_cast<const CanonicalSpectraMap*>(m.get()) != nullptr;
    all_flat = all_flat && dynamic_cast<const SpectraMap*>(m.get()) != nullptr;
  }
  // A chunk has a single type, so all its maps must be of one class. Sparse maps fail here too, as
  // there is no chunk form for them.
  if (!all_canonical && !all_flat)
    throw ValueError("Only multiple flat maps or multiple canonical maps are supported");
  // All maps are checked before the write unit begins, so one map without peaks stops the whole
  // chunk before anything of it is written.
  for (const auto& m : maps) check_has_peaks(*m, run);
  auto unit = file.write();
  {
    auto run_group = h5::open_group(unit.file(), run_path);
    auto chunk = h5::create_group(run_group, chunk_name, true);
    if (all_canonical)
      write_canonical_chunk(chunk, maps, run);
    else
      write_flat_chunk(chunk, maps, run);
  }
  unit.commit();
}

}  // namespace

// Walks through the run once, collects neighbouring maps of one isolation window and writes them
// as a chunk when the window changes. The order of the run's maps therefore decides the chunks.
void TimsConnector::save_run(const Run& run, const std::string& run_path, ContainerFile& file) const {
  const auto* tims = dynamic_cast<const TimsLayoutRun*>(&run);
  if (!tims) throw ValueError("Unsupported run type");
  auto cycle = tims->quad_cycle();
  if (cycle.ndim() != 4 || cycle.dim(3) != 2)
    throw ValueError(fmt::format("The quadrupole cycle of run '{}' must have 4 dimensions, the last of "
                                 "length 2",
                                 run.name()));
  auto frame_rts = tims->frame_rts();
  auto mobilities = tims->scan_mobilities();
  {
    auto unit = file.write();
    {
      auto run_group = h5::open_group(unit.file(), run_path);
      // These run-wide values are stored as attributes and not as datasets, since
      // get_spectra_map_names treats every child of the run group as a chunk.
      write_text_attribute(run_group, "file_format", TIMS_FILE_FORMAT);
      h5::write_array_attribute(run_group, "cycle", cycle.flat().span(), cycle.shape());
      h5::write_array_attribute(run_group, "frame_rts", frame_rts.span(),
                                {static_cast<std::int64_t>(frame_rts.size())});
      h5::write_array_attribute(run_group, "scan_mobilities", mobilities.span(),
                                {static_cast<std::int64_t>(mobilities.size())});
    }
    unit.commit();
  }
  // Maps of the current window stay in memory until the chunk is written, because the sizes of its
  // shared datasets depend on all of them.
  std::vector<SpectraMapPtr> chunk;
  std::set<IsolationKey> seen;
  // The window of the current chunk, an element of `seen` (set elements do
  // not move).
  const IsolationKey* chunk_key = nullptr;
  std::string chunk_name;
  for (std::size_t i = 0; i < run.length(); ++i) {
    auto map = run.fetch_no_cache(static_cast<std::int64_t>(i));
    std::optional<std::string> holder;
    // The returned name is not needed here. The call makes an unnamed or badly named map fail as
    // soon as it is fetched, rather than when its chunk is written.
    map_name_for_storing(*map, run.name(), holder);
    auto key = isolation_key(*map);
    // The test for an empty chunk has to come first, because chunk_key is still null before the
    // first map.
    if (!chunk.empty() && key != *chunk_key) {
      write_chunk(run_path, chunk_name, chunk, run.name(), file);
      chunk.clear();
    }
    if (chunk.empty()) {
      // A window gets a single chunk, so it may not return after another one. For the windows A,
      // A, B, A the error comes at map 3, after the chunks of A and B have been written.
      if (seen.count(key))
        throw ValueError(fmt::format("The spectra maps of one isolation window must follow each other: "
                                     "window {} of run '{}' comes back at map {}",
                                     key_text(key), run.name(), i));
      // The name is the number of windows seen so far, giving \"0\", \"1\" and so on. It has to be
      // read before the insertion on the next line, which raises that number.
      chunk_name = std::to_string(seen.size());
      chunk_key = &*seen.insert(key).first;
    }
    chunk.push_back(std::move(map));
  }
  // Chunks in the loop are written when a different window follows. Nothing follows the last one,
  // so it is written here.
  write_chunk(run_path, chunk_name, chunk, run.name(), file);
}

}  // namespace karvost::vyx
