// The m/z axis of the TOF indices and the 1/K0 axis of the scan numbers:
// converted by the native conversion library that lives in the program's
// "extensions" folder, or estimated from the acquisition ranges.
#include <dlfcn.h>

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/paths.h"
#include "vyx/parsers/bruker_reader.h"

namespace karvost::vyx {

namespace fs = std::filesystem;

// The C entry points of the conversion library.
struct BrukerDLLReader::Api {
  using Open = std::uint64_t (*)(const char* utf8_path, std::uint32_t use_recalibration);
  using Close = void (*)(std::uint64_t handle);
  using SetNumThreads = void (*)(std::uint32_t n_threads);
  using Convert = std::uint32_t (*)(std::uint64_t handle, std::int64_t frame_id, const double* in, double* out,
                                    std::uint32_t count);
  // Declared for completeness; the readers never call it.
  using ReadScans = std::uint32_t (*)(std::uint64_t handle, std::int64_t frame_id, std::uint32_t scan_begin,
                                      std::uint32_t scan_end, void* buffer, std::uint32_t length);
  // These pointers stay null until enter() fills them from the loaded library. All but
  // tims_read_scans_v2 must be found there, so a null value in that one is legal.
  Open tims_open = nullptr;
  Close tims_close = nullptr;
  SetNumThreads tims_set_num_threads = nullptr;
  Convert tims_index_to_mz = nullptr;
  Convert tims_scannum_to_oneoverk0 = nullptr;
  ReadScans tims_read_scans_v2 = nullptr;
};

namespace {

constexpr const char* platform_name() {
#if defined(_WIN32)
  return "win32";
#elif defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "unknown";
#endif
}

// Throws on any platform other than Windows and Linux. The reader's constructor asks for the
// library path first, so on macOS no reader can be built at all, while the estimated axes still
// work. rfind with position 0 is a prefix test.
std::string library_file_name() {
  std::string platform = platform_name();
  if (platform.rfind("win32", 0) == 0) return "timsdata.dll";
  if (platform.rfind("linux", 0) == 0) return "timsdata.so";
  throw RuntimeError(fmt::format("Unsupported platform: {}, please use Windows or Linux.", platform));
}

template <typename F>
F symbol(void* library, const char* name, const fs::path& path) {
  void* p = ::dlsym(library, name);
  if (!p) throw RuntimeError(fmt::format("{} lacks the entry point {}", path.string(), name));
  // The cast is unchecked: F must match the C signature of the entry point, because dlsym returns
  // only an address.
  return reinterpret_cast<F>(p);
}

// The library receives a single 32-bit count for both buffers, so a shorter output would be
// overrun and a larger size would be cut off by the cast at the call.
void check_lengths(std::span<const double> in, std::span<double> out) {
  if (in.size() != out.size()) throw ValueError("Conversion input and output differ in length");
  if (in.size() > 0xFFFFFFFFu) throw ValueError("Too many values for one conversion call");
}

}  // namespace

fs::path bruker_library_path() {
  // With the executable in /opt/app/bin on Linux this gives /opt/app/lib/extensions/timsdata.so.
  // The normalisation works on the path text alone and follows no symbolic links.
  return (foundation::executable_dir().parent_path() / "lib" / "extensions" / library_file_name())
      .lexically_normal();
}

BrukerDLLReader::BrukerDLLReader(fs::path folder, int n_threads)
    : folder_(std::move(folder)), n_threads_(n_threads), library_path_(bruker_library_path()) {
  // Only the file's presence is tested here; loading waits for enter(). With the error code
  // overload, a path that cannot be examined is reported as not found instead of raising a
  // filesystem error.
  std::error_code ec;
  if (!fs::is_regular_file(library_path_, ec))
    throw FileNotFoundError(fmt::format("Could not find the Bruker DLL file: {}.", library_path_.string()));
}

// Every Handle must be gone before its reader, since closing one calls through the reader's api_
// into the library unloaded here.
BrukerDLLReader::~BrukerDLLReader() {
  if (library_) ::dlclose(library_);
}

BrukerDLLReader::Handle BrukerDLLReader::enter() {
  // The library is loaded on the first call and kept for the reader's lifetime; later calls only
  // open another handle.
  if (!library_) {
    // An absolute path makes dlopen take exactly this file instead of searching the system's
    // library directories. RTLD_NOW brings unresolved functions to light here, not in the middle
    // of a conversion.
    void* library = ::dlopen(fs::absolute(library_path_).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = ::dlerror();
      throw RuntimeError(fmt::format("Cannot load {}: {}", library_path_.string(), why ? why : "unknown error"));
    }
    auto api = std::make_unique<Api>();
    // library_ is not set yet, so the destructor would not unload the library if a lookup throws;
    // the catch block has to.
    try {
      api->tims_open = symbol<Api::Open>(library, "tims_open", library_path_);
      api->tims_close = symbol<Api::Close>(library, "tims_close", library_path_);
      api->tims_set_num_threads = symbol<Api::SetNumThreads>(library, "tims_set_num_threads", library_path_);
      api->tims_index_to_mz = symbol<Api::Convert>(library, "tims_index_to_mz", library_path_);
      api->tims_scannum_to_oneoverk0 = symbol<Api::Convert>(library, "tims_scannum_to_oneoverk0", library_path_);
      // Looked up without symbol(), so a library that lacks this entry point is still accepted.
      api->tims_read_scans_v2 = reinterpret_cast<Api::ReadScans>(::dlsym(library, "tims_read_scans_v2"));
    } catch (...) {
      ::dlclose(library);
      throw;
    }
    // Both members are set only once the required lookups have succeeded, so a failed load leaves
    // the reader unloaded and enter() can be tried again.
    library_ = library;
    api_ = std::move(api);
  }
  // Zero or negative counts become 1; without the clamp, -1 would turn into 4294967295 in the
  // unsigned cast.
  api_->tims_set_num_threads(static_cast<std::uint32_t>(std::max(n_threads_, 1)));
  log::debug("Opening handle for {}", folder_.string());
  // The 0 opens the folder without recalibration. A returned handle of 0 means failure, which is
  // why Handle can use 0 for "nothing to close".
  std::uint64_t handle = api_->tims_open(folder_.string().c_str(), 0);
  if (handle == 0)
    throw RuntimeError(fmt::format("{} could not open {}", library_path_.filename().string(), folder_.string()));
  return Handle(this, handle);
}

// The source is emptied so that only one of the two objects closes the library handle.
BrukerDLLReader::Handle::Handle(Handle&& other) noexcept : reader_(other.reader_), handle_(other.handle_) {
  other.reader_ = nullptr;
  other.handle_ = 0;
}

BrukerDLLReader::Handle::~Handle() {
  if (reader_ && handle_) {
    log::debug("Closing handle for {}", reader_->folder_.string());
    reader_->api_->tims_close(handle_);
  }
}

void BrukerDLLReader::Handle::index_to_mz(std::int64_t frame_id, std::span<const double> in,
                                          std::span<double> out) const {
  check_lengths(in, out);
  // A result of 0 signals failure. The count fits 32 bits because check_lengths has already
  // refused anything larger.
  if (reader_->api_->tims_index_to_mz(handle_, frame_id, in.data(), out.data(),
                                      static_cast<std::uint32_t>(in.size())) == 0)
    throw RuntimeError(fmt::format("{} could not convert TOF indices of frame {} of {}",
                                   reader_->library_path_.filename().string(), frame_id, reader_->folder_.string()));
}

void BrukerDLLReader::Handle::scannum_to_oneoverk0(std::int64_t frame_id, std::span<const double> in,
                                                   std::span<double> out) const {
  check_lengths(in, out);
  if (reader_->api_->tims_scannum_to_oneoverk0(handle_, frame_id, in.data(), out.data(),
                                               static_cast<std::uint32_t>(in.size())) == 0)
    throw RuntimeError(fmt::format("{} could not convert scan numbers of frame {} of {}",
                                   reader_->library_path_.filename().string(), frame_id, reader_->folder_.string()));
}

double bruker_meta_number(const BrukerMetaData& meta_data, const std::string& key) {
  auto it = meta_data.find(key);
  if (it == meta_data.end()) throw ValueError(fmt::format("GlobalMetaData has no {}", key));
  std::string_view v = it->second;
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  double value = 0.0;
  // from_chars ignores the locale and may stop early, so the end pointer is compared too: " 100.5
  // " gives 100.5 after trimming, while "100.5x" is refused. It also accepts "inf" and "nan",
  // which the isfinite test turns away.
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (v.empty() || ec != std::errc() || ptr != v.data() + v.size() || !std::isfinite(value))
    throw ValueError(fmt::format("GlobalMetaData {} is '{}', not a number", key, it->second));
  return value;
}

std::vector<double> read_mzs(const fs::path& folder, std::int64_t count, const BrukerMetaData& meta_data,
                             bool mz_estimation_from_frame) {
  if (count < 0) throw ValueError(fmt::format("Cannot read {} m/z values", count));
  // Both bounds are read in either mode, so missing or malformed metadata throws even when the
  // library does the conversion.
  double lower = bruker_meta_number(meta_data, "MzAcqRangeLower");
  double upper = bruker_meta_number(meta_data, "MzAcqRangeUpper");
  if (auto sw = meta_data.find("AcquisitionSoftware"); sw != meta_data.end() && sw->second == "Bruker otofControl") {
    log::warning(
        "WARNING: Acquisition software is Bruker otofControl, mz min/max values are assumed to be 5 m/z wider than "
        "defined in analysis.tdf!");
    // The widening feeds only the estimate below: a range of 100 to 1700 becomes 95 to 1705.
    lower -= 5.0;
    upper += 5.0;
  }
  std::vector<double> mzs(static_cast<std::size_t>(count));
  if (!mz_estimation_from_frame) {
    std::vector<double> indices(mzs.size());
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<double>(i);
    BrukerDLLReader reader(folder);
    auto handle = reader.enter();
    // Frame 1 stands for the whole run: its conversion gives the one axis used for all TOF indices
    // 0 to count - 1.
    handle.index_to_mz(1, indices, mzs);
    return mzs;
  }
  // Checked after the widening, which can push a small lower bound below zero (3 becomes -2); its
  // square root would fill the axis with NaN.
  if (lower < 0.0 || upper < 0.0)
    throw ValueError(fmt::format("The m/z acquisition range {} to {} is not positive", lower, upper));
  // The estimate is linear in the square root of m/z. For 100 to 400 with count 10, lo and span
  // are both 10: index 0 gives 100, index 5 gives 15 squared, 225, and index 9 gives 361. Dividing
  // by count leaves the upper bound itself just past the end.
  const double lo = std::sqrt(lower);
  const double span = std::sqrt(upper) - lo;
  for (std::size_t i = 0; i < mzs.size(); ++i) {
    double r = lo + static_cast<double>(i) * span / static_cast<double>(count);
    mzs[i] = r * r;
  }
  return mzs;
}

std::vector<double> read_mobilities(const fs::path& folder, std::int64_t scan_max_index,
                                    const BrukerMetaData& meta_data, bool mobility_estimation_from_frame) {
  if (scan_max_index < 0) throw ValueError(fmt::format("Cannot read {} mobility values", scan_max_index));
  const double lower = bruker_meta_number(meta_data, "OneOverK0AcqRangeLower");
  const double upper = bruker_meta_number(meta_data, "OneOverK0AcqRangeUpper");
  std::vector<double> mobilities(static_cast<std::size_t>(scan_max_index));
  if (!mobility_estimation_from_frame) {
    std::vector<double> scans(mobilities.size());
    for (std::size_t i = 0; i < scans.size(); ++i) scans[i] = static_cast<double>(i);
    // Declared before the handle, so it is destroyed after it and the library is still loaded when
    // the handle closes.
    BrukerDLLReader reader(folder);
    auto handle = reader.enter();
    handle.scannum_to_oneoverk0(1, scans, mobilities);
    return mobilities;
  }
  // Mobility falls as the scan number rises. For 0.6 to 1.6 over 1000 scans the step is 0.001:
  // scan 0 gets 1.6 and scan 999 gets 0.601, one step short of the lower bound. With zero scans
  // the quotient is not finite, but the loop never uses it.
  const double step = (upper - lower) / static_cast<double>(scan_max_index);
  for (std::size_t i = 0; i < mobilities.size(); ++i) mobilities[i] = upper - step * static_cast<double>(i);
  return mobilities;
}

}  // namespace karvost::vyx
