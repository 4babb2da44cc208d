#pragma once
// Reader of indexed mzML files.
//
// The file is read with positioned reads and found through its own index: the
// `indexListOffset` at the end of the file gives the byte offset of the
// index list (or of the whitespace just before it), whose spectrum index
// gives the byte offset of every `<spectrum>` element. Each spectrum is
// parsed on its own (a streaming expat parse of just that element), so
// spectra can be read in any order and on several threads at once. Spectra
// are known by their position in the index; their ids may take any form.
//
// A file that ends as an indexed mzML file ends (its closing tag present)
// but whose index cannot be used (an offset that points elsewhere, a
// damaged index list, one that lists another number of spectra than the
// spectrum list) is read all the same: its spectra are found by reading the
// spectrum list once, with a warning naming the file. A file without that
// closing tag is cut short and refused.
//
// Peak arrays may be 32- or 64-bit floats, uncompressed, zlib-compressed or
// MS-Numpress encoded (linear, pic or slof, each also followed by zlib); any
// other encoding (integer or text arrays, other compressions) is refused
// with an error naming it and the spectrum. Parameters given through
// `referenceableParamGroupRef` are resolved against the groups of the file's
// header. The XML may not declare entities (internal or external), so no
// outside resource is ever read and no entity expansion can blow up.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors.h"

namespace karvost::vyx::mzml {

// A malformed, damaged or unsupported mzML file.
KARVOST_ERROR_KIND(MzMLFormatError, ValueError)
// An entry of the file's own spectrum index that does not lead to the
// spectrum it names; `rebuild_index` can then find the spectra by reading
// the file. Raised only while the index is the file's own.
KARVOST_ERROR_KIND(MzMLIndexError, MzMLFormatError)

// One decoded peak array, with the element width it was stored in.
struct PeakArray {
  int bits = 0;  // 32 or 64; 0 when the array was not decoded
  std::vector<float> f32;
  std::vector<double> f64;

  std::size_t size() const { return bits == 64 ? f64.size() : f32.size(); }
  double operator[](std::size_t i) const { return bits == 64 ? f64[i] : double(f32[i]); }
};

// What the system reads of one `<spectrum>` element. Terms that the element
// lacks stay absent; the consumer decides which ones it needs.
struct SpectrumRecord {
  std::size_t position = 0;  // 0-based position in the spectrum index
  std::string id;
  std::int64_t default_array_length = 0;

  std::optional<std::int64_t> ms_level;
  std::optional<double> base_peak_mz;
  std::optional<double> base_peak_intensity;
  std::optional<double> total_ion_current;

  // First scan of the scan list.
  bool has_scan = false;
  std::optional<double> scan_start_time_seconds;  // converted from its unit
  std::optional<std::string> filter_string;
  // First scan window of the first scan.
  std::optional<double> scan_window_lower;
  std::optional<double> scan_window_upper;

  // Precursors: their number and the terms of the first one.
  int n_precursors = 0;
  std::optional<double> isolation_target_mz;
  std::optional<double> isolation_lower_offset;
  std::optional<double> isolation_upper_offset;
  std::optional<double> collision_energy;

  // Filled only when the arrays were asked for.
  bool arrays_decoded = false;
  PeakArray mzs;
  PeakArray intensities;
};

class IndexedMzMLReader {
 public:
  // Opens the file and reads its index and header. Throws FileNotFoundError
  // for a missing file and MzMLFormatError for a file that is not indexed
  // mzML, is cut short, or whose spectra cannot be found at all.
  explicit IndexedMzMLReader(const std::filesystem::path& path);
  ~IndexedMzMLReader();
  IndexedMzMLReader(const IndexedMzMLReader&) = delete;
  IndexedMzMLReader& operator=(const IndexedMzMLReader&) = delete;

  const std::filesystem::path& path() const;
  std::uintmax_t file_size() const;
  // The instrument model the file's first instrument configuration names
  // ("Q Exactive HF"), empty when it names none.
  const std::string& instrument_model() const;

  // Number of spectra in the index.
  std::size_t size() const;
  // The id that the index gives for a position.
  const std::string& id_at(std::size_t position) const;

  // Whether the spectra were found by reading the spectrum list, the
  // file's own index being unusable.
  bool index_rebuilt() const;
  // Finds the spectra by reading the spectrum list, in place of the file's
  // index, after a read failed with MzMLIndexError (`why`, logged in the
  // warning). Positions then follow the file order. Not to be called while
  // other threads read.
  void rebuild_index(const std::string& why);

  // Reads the spectrum at a position; with `decode_arrays` false the parse
  // stops before the binary data. Safe to call from several threads.
  // MzMLIndexError when the index entry does not lead to the spectrum.
  SpectrumRecord read(std::size_t position, bool decode_arrays) const;

  // Reads the spectra at the given positions on `n_threads` threads (at
  // least 1). `sink(slot, record)` is called once per slot, from the worker
  // threads, with the record of `positions[slot]`; it must only touch that
  // slot's own storage. The first error is rethrown after the workers stop.
  void read_many(std::span<const std::size_t> positions, bool decode_arrays, int n_threads,
                 const std::function<void(std::size_t slot, SpectrumRecord&& record)>& sink) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace karvost::vyx::mzml
