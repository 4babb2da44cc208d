#pragma once
// Reading a Bruker timsTOF ".d" folder: the SQLite database "analysis.tdf"
// (frames, DIA windows, global metadata) and the frame data file
// "analysis.tdf_bin" (zstd-compressed, byte-plane encoded peak records),
// the m/z and 1/K0 axes, and the quadrupole layout of a diaPASEF run.
//
// Frames are indexed by their row after a zeroth placeholder frame without
// peaks has been put in front, so frame index == Bruker frame `Id`. A push
// is one mobility scan of one frame: push index = frame index x
// scan_max_index + scan index, scan_max_index being the largest `NumScans`
// of the frames table + 1.
//
// Everything that comes from the files is checked before it indexes memory:
// record offsets and sizes against the frame data file, scan counts
// against the frames table, decompressed sizes against `NumPeaks`, window
// scan ranges against scan_max_index. A folder that fails a check is
// refused with a ValueError naming the frame (or row) at fault; nothing is
// ever read partially and reported as a success.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/array.h"
#include "foundation/table.h"

namespace karvost::vyx {

inline constexpr const char* ANALYSIS_TDF = "analysis.tdf";
inline constexpr const char* ANALYSIS_TDF_BIN = "analysis.tdf_bin";
// NumScans sizes the push slots of every frame; instruments scan about a
// thousand times per frame, so a larger count than this is damage, not
// data, and is refused before it sizes any allocation.
inline constexpr std::int64_t kMaxScansPerFrame = std::int64_t{1} << 20;

// ---------------------------------------------------------------------------
// Tables of "analysis.tdf"

// `GlobalMetaData` as `Key` -> `Value` texts. Logs "Reading meta data for
// {}" at debug level. FileNotFoundError when "analysis.tdf" is missing (it is
// opened read-only and never created).
using BrukerMetaData = std::map<std::string, std::string>;
BrukerMetaData read_bruker_meta_data(const std::filesystem::path& folder);

struct BrukerSql {
  std::string acquisition_mode;       // "diaPASEF", "ddaPASEF" or "noPASEF"
  foundation::Table frames;           // `Frames`, zeroth frame first when asked
  foundation::Table fragment_frames;  // see read_bruker_sql
  std::optional<foundation::Table> precursors;  // `Precursors` of ddaPASEF runs
};

// Reads `Frames` and the fragment table of the acquisition mode:
//  - diaPASEF (some frame has MsMsType 9): `DiaFrameMsMsInfo` left-joined
//    with `DiaFrameMsMsWindows` on `WindowGroup` (renamed `Precursor`), in
//    the order of the info rows and, within a frame, of its group's windows.
//    A window group without windows is refused (ValueError).
//  - ddaPASEF (MsMsType 8): `PasefFrameMsMsInfo`, with `Precursors`.
//  - noPASEF: one row of `Frame`, `ScanNumBegin`, `ScanNumEnd`,
//    `IsolationWidth`, `IsolationMz`, `Precursor`, all 0.
// With `add_zeroth_frame` a copy of the first frame row is put in front with
// `Id`, `Time`, `MaxIntensity`, `SummedIntensities`, `NumPeaks` and
// `MsMsType` set to 0. Columns whose values are all integers become Int64,
// other numeric columns Float64 (SQL NULL as NaN); text that is not a number
// stays text. `Polarity` is taken out; unless `drop_polarity` it is put back
// at the end, as Int32 +1 for "+" and -1 otherwise when
// `convert_polarity_to_int`, else as text. Logs "Reading frame data for
// {folder}" at debug level. ValueError for a folder without frames.
BrukerSql read_bruker_sql(const std::filesystem::path& folder, bool add_zeroth_frame = true,
                          bool drop_polarity = true, bool convert_polarity_to_int = true);

// A column of a Bruker table as integers / floats. Int64, Int32 and Float64
// columns are accepted; a float that is not an exact integer, or missing,
// is a ValueError naming the table and column, as is a missing column.
std::vector<std::int64_t> bruker_int_column(const foundation::Table& table, std::string_view name,
                                            std::string_view table_name);
std::vector<double> bruker_float_column(const foundation::Table& table, std::string_view name,
                                        std::string_view table_name);

// ---------------------------------------------------------------------------
// Peaks of "analysis.tdf_bin"

// The whole-run peak arrays, allocated once at their final size.
struct BrukerPeaks {
  // Offset of the first peak of every push; (frames x scan_max_index) + 1
  // entries, the last being the number of peaks.
  SharedArray<std::int64_t> push_indptr;
  SharedArray<std::uint32_t> tof_indices;
  // Low 16 bits of the stored 32-bit intensity words.
  SharedArray<std::uint16_t> intensities;
};

// Decodes all frames of the frames table (zeroth frame included in the
// table, holding no peaks) on `max_workers` threads.
//
// Errors (nothing is returned on any of them):
//  - compression type 1: ValueError "Compression type 1 is not supported.";
//    any type but 2: ValueError "TimsCompressionType is not 1 or 2.";
//  - a frame whose `NumPeaks`, `NumScans` or `TimsId` is negative, or whose
//    record does not lie inside "analysis.tdf_bin", or whose record holds
//    more scans than the frame's `NumScans` (or none);
//  - a payload whose size or contents disagree with `NumPeaks` and the
//    record header;
//  - with `tof_limit`, a TOF index at or beyond it (the m/z axis length).
// A payload that zstd cannot decompress is not an error: ERROR "Error
// decompressing frame {index}: {zstd error}" is logged, and the frame
// contributes no peaks, while every other frame keeps its own.
BrukerPeaks read_bruker_binary(const foundation::Table& frames, const std::filesystem::path& folder,
                               std::int64_t compression_type, int max_workers = 8,
                               std::optional<std::uint64_t> tof_limit = std::nullopt);

// Decodes one decompressed type-2 payload: 4 x N bytes of N little-endian
// 32-bit words stored byte plane by byte plane. `scan_counts` receives the
// per-scan peak counts (its length is the record's scan count S),
// `tof_indices` and `intensities` the frame's peaks (length `NumPeaks`).
// ValueError when the payload's size, leading scan count or per-scan counts
// do not fit these lengths.
void parse_decompressed_bruker_binary_type2(std::span<const std::uint8_t> payload,
                                            std::span<std::int64_t> scan_counts,
                                            std::span<std::uint32_t> tof_indices,
                                            std::span<std::uint16_t> intensities);

// ---------------------------------------------------------------------------
// m/z and 1/K0 axes

// The native conversion library, looked up in the "extensions" folder beside
// the program: "<exe>/extensions" and then "<exe>/../lib/extensions" (build
// and installed trees). Named "timsdata.so" on Linux and "timsdata.dll" on
// Windows.
std::filesystem::path bruker_library_path();

// Scoped access to the conversion library over one folder.
//
//   BrukerDLLReader reader(folder);
//   { auto handle = reader.enter(); handle.index_to_mz(1, in, out); }
//
// Construction: RuntimeError "Unsupported platform: {p}, please use Windows
// or Linux." off those platforms; FileNotFoundError "Could not find the
// Bruker DLL file: {path}." when the library is missing. Entering loads the
// library by its absolute path, sets its thread count, logs "Opening handle
// for {folder}" and opens the folder; leaving logs "Closing handle for
// {folder}" and closes it.
class BrukerDLLReader {
 public:
  explicit BrukerDLLReader(std::filesystem::path folder, int n_threads = 1);
  ~BrukerDLLReader();
  BrukerDLLReader(const BrukerDLLReader&) = delete;
  BrukerDLLReader& operator=(const BrukerDLLReader&) = delete;

  const std::filesystem::path& library_path() const noexcept { return library_path_; }

  class Handle {
   public:
    ~Handle();
    Handle(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&&) = delete;
    std::uint64_t value() const noexcept { return handle_; }
    // Converts TOF indices / scan numbers of a frame; RuntimeError when the
    // library reports a failure. `out` has the length of `in`.
    void index_to_mz(std::int64_t frame_id, std::span<const double> in, std::span<double> out) const;
    void scannum_to_oneoverk0(std::int64_t frame_id, std::span<const double> in,
                              std::span<double> out) const;

   private:
    friend class BrukerDLLReader;
    Handle(const BrukerDLLReader* reader, std::uint64_t handle) : reader_(reader), handle_(handle) {}
    const BrukerDLLReader* reader_ = nullptr;
    std::uint64_t handle_ = 0;
  };
  // RuntimeError when the library cannot be loaded, lacks an entry point,
  // or cannot open the folder (a zero handle).
  Handle enter();

  struct Api;

 private:
  std::filesystem::path folder_;
  int n_threads_ = 1;
  std::filesystem::path library_path_;
  void* library_ = nullptr;
  std::unique_ptr<Api> api_;
};

// m/z of TOF indices 0 .. count - 1 from `MzAcqRangeLower` and
// `MzAcqRangeUpper` (both widened by 5 when `AcquisitionSoftware` is
// "Bruker otofControl", with a warning). Without estimation the library
// converts them for frame 1; with it, (sqrt(lower) + i (sqrt(upper) -
// sqrt(lower)) / count)^2.
std::vector<double> read_mzs(const std::filesystem::path& folder, std::int64_t count,
                             const BrukerMetaData& meta_data, bool mz_estimation_from_frame = false);
// 1/K0 of scan indices 0 .. scan_max_index - 1 from `OneOverK0AcqRangeLower`
// and `OneOverK0AcqRangeUpper`: the library's conversion for frame 1, or
// upper - (upper - lower) / scan_max_index x i.
std::vector<double> read_mobilities(const std::filesystem::path& folder, std::int64_t scan_max_index,
                                    const BrukerMetaData& meta_data,
                                    bool mobility_estimation_from_frame = false);

// A metadata value as a number; ValueError naming the key when it is
// missing or not a number.
double bruker_meta_number(const BrukerMetaData& meta_data, const std::string& key);

// ---------------------------------------------------------------------------
// Offset lookups and the quadrupole layout

// For each query, the index of the last target not greater than it (-1 when
// none is): a galloping forward search over ascending targets. The queries
// are 0 .. n_queries - 1 reduced by `mask1` and then by `mask2` when given
// (mask1 has n_queries entries, mask2 one per query kept by mask1).
std::vector<std::int64_t> indptr_lookup(std::span<const std::int64_t> targets, std::int64_t n_queries,
                                        std::optional<std::span<const std::uint8_t>> mask1 = std::nullopt,
                                        std::optional<std::span<const std::uint8_t>> mask2 = std::nullopt,
                                        std::int64_t momentum_amplifier = 2);
// The same over explicit ascending queries.
std::vector<std::int64_t> indptr_lookup_values(std::span<const std::int64_t> targets,
                                               std::span<const std::int64_t> queries,
                                               std::int64_t momentum_amplifier = 2);

struct QuadIndex {
  std::vector<std::int64_t> boundaries;  // segment boundaries as peak offsets (n + 1)
  NDArray<double> bounds;                // n x 2 isolation (low, high), -1 when unisolated
  NDArray<double> dia_mz_cycle;          // (scan_max_index x P) x 2, or 0 x 2
  std::vector<std::int64_t> dia_precursor_cycle;  // scan_max_index x P, or empty
  std::vector<std::int64_t> precursors;  // segment precursor index, 0 when unisolated
  std::string acquisition_mode;          // the mode, "diaPASEF" when precursors were made up
};

// Splits the pushes into segments of one isolation state and derives the
// DIA cycle of frames 1 .. P. Logs "Indexing quadrupole dimension". Fragment
// rows of one frame are taken in ascending `ScanNumBegin`; ValueError for
// fragment rows whose frame lies outside the run, whose scan range lies
// outside 0 .. scan_max_index, or that overlap; "Sample type not understood"
// when precursors must be made up from an irregular frame pattern.
QuadIndex parse_quad_indptr(const foundation::Table& frames, const foundation::Table& fragment_frames,
                            std::int64_t scan_max_index, std::int64_t n_frames,
                            const std::string& acquisition_mode,
                            std::span<const std::int64_t> push_indptr);

// The isolation bounds of every scan of every frame of one full cycle,
// shape (subcycles, frames per subcycle, scan_max_index, 2). ValueError "No
// consistent subcycle length" for fewer than two MS1 frames, unequal MS1
// spacing or no fragment frames between MS1 frames; a ValueError naming the
// row for windows outside the cycle or the scan range.
NDArray<double> get_quad_cycle(const foundation::Table& frames, const foundation::Table& fragment_frames,
                               std::int64_t scan_max_index);

}  // namespace karvost::vyx
