// The peaks of "analysis.tdf_bin": every frame record decompressed with zstd
// and decoded from its byte planes into whole-run arrays, on a pool of
// threads that each write only their own frames' slices.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/utils.h"
#include "vyx/parsers/bruker_buffer.h"
#include "vyx/parsers/bruker_reader.h"

namespace karvost::vyx {

namespace fs = std::filesystem;

namespace {

// A read-only memory map of a whole file (nothing mapped for an empty file).
class MappedFile {
 public:
  explicit MappedFile(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT) throw FileNotFoundError(fmt::format("Cannot open {}: no such file", path.string()));
      throw OSError(fmt::format("Cannot open {}: {}", path.string(), std::strerror(err)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      throw OSError(fmt::format("Cannot read {}: {}", path.string(), std::strerror(err)));
    }
    size_ = static_cast<std::size_t>(st.st_size);
    if (size_ > 0) {
      void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        int err = errno;
        ::close(fd);
        throw OSError(fmt::format("Cannot map {}: {}", path.string(), std::strerror(err)));
      }
      data_ = static_cast<const std::uint8_t*>(p);
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

std::uint32_t read_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// A frame record: its size in bytes (header included) and its scan count,
// each a little-endian u32, then the zstd-compressed payload.
constexpr std::size_t kRecordHeaderBytes = 8;
// The decompressed payload is made of 32-bit words.
constexpr std::size_t kBytesPerWord = 4;
// Without a recorded content size, a payload still bounds what it can
// expand to: every zstd block takes at least 4 bytes of it (a 3-byte header
// and one byte of a run-length block) and gives at most 128 KiB.
constexpr std::size_t kZstdMaxBlockBytes = std::size_t{128} << 10;
constexpr std::size_t kZstdMinBlockRecordBytes = 4;
// Limits beyond which the peak offsets, the push slots and the byte sizes
// of the buffers would no longer fit their 64-bit types.
constexpr std::int64_t kMaxPeaks = std::numeric_limits<std::int64_t>::max() >> 3;
constexpr double kMaxPushes = 4.0e18;
constexpr std::uint64_t kMaxWords = std::numeric_limits<std::size_t>::max() >> 3;

// The frames table as the peak arrays are laid out from it. Row 0 is the
// zeroth frame that the table reader puts in front: a placeholder with no
// record and no peaks, so that row numbers are Bruker's frame ids.
struct FrameLayout {
  std::vector<std::int64_t> num_peaks;
  std::vector<std::int64_t> num_scans;
  std::vector<std::int64_t> tims_ids;      // byte offset of each frame's record
  std::vector<std::int64_t> peak_offsets;  // rows + 1: first peak of every frame, then the total
  std::int64_t total_peaks = 0;
  std::int64_t scan_max_index = 0;  // push slots per frame: largest NumScans + 1
  std::size_t n_pushes = 0;         // rows x scan_max_index

  std::size_t rows() const noexcept { return num_peaks.size(); }
};

// Where one frame's record lies and what it must decode to.
struct FrameJob {
  std::int64_t frame = 0;
  std::size_t payload_offset = 0;
  std::size_t payload_size = 0;
  std::int64_t scans = 0;        // S of the record header
  std::int64_t peaks = 0;        // NumPeaks
  std::int64_t peak_offset = 0;  // first slot in the peak arrays
  std::size_t decompressed = 0;  // 4 x (S + 2 x peaks)
  bool skipped = false;          // not a zstd payload: logged, no peaks taken
};

// The peak arrays being filled: per-push peak counts (turned into offsets
// at the end), TOF indices and intensities.
struct PeakBuffers {
  RunBuffer<std::int64_t> push_indptr;
  RunBuffer<std::uint32_t> tof;
  RunBuffer<std::uint16_t> ints;
};

FrameLayout lay_out_frames(const foundation::Table& frames) {
  FrameLayout layout;
  layout.num_peaks = bruker_int_column(frames, "NumPeaks", "Frames");
  layout.num_scans = bruker_int_column(frames, "NumScans", "Frames");
  layout.tims_ids = bruker_int_column(frames, "TimsId", "Frames");
  const std::size_t rows = layout.rows();
  if (rows == 0) throw ValueError("The frames table is empty");

  std::int64_t max_scans = 0;
  std::int64_t total = 0;
  layout.peak_offsets.assign(rows + 1, 0);
  for (std::size_t f = 0; f < rows; ++f) {
    const std::int64_t peaks = layout.num_peaks[f];
    const std::int64_t scans = layout.num_scans[f];
    if (peaks < 0 || scans < 0)
      throw ValueError(fmt::format("Frame {} has NumPeaks {} and NumScans {}; neither may be negative", f, peaks,
                                   scans));
    if (scans > kMaxScansPerFrame)
      throw ValueError(fmt::format("Frame {} has NumScans {}, beyond {} scans per frame", f, scans,
                                   kMaxScansPerFrame));
    max_scans = std::max(max_scans, scans);
    if (peaks > kMaxPeaks - total)
      throw ValueError("The frames table's NumPeaks add up to more peaks than can be addressed");
    total += peaks;
    layout.peak_offsets[f + 1] = total;
  }
  layout.total_peaks = total;
  layout.scan_max_index = max_scans + 1;
  if (static_cast<double>(layout.scan_max_index) * static_cast<double>(rows) > kMaxPushes)
    throw ValueError("The frames table's NumScans give more pushes than can be addressed");
  layout.n_pushes = static_cast<std::size_t>(layout.scan_max_index) * rows;
  return layout;
}

// The job of frame `f`, checked against the file and the frames table. A
// payload that is no zstd frame at all is logged and marked skipped.
FrameJob plan_frame(const FrameLayout& layout, std::size_t f, const MappedFile& file, const fs::path& bin_path) {
  FrameJob job;
  job.frame = static_cast<std::int64_t>(f);
  job.peaks = layout.num_peaks[f];
  job.peak_offset = layout.peak_offsets[f];
  const std::int64_t at = layout.tims_ids[f];
  if (at < 0 || static_cast<std::uint64_t>(at) > file.size() ||
      file.size() - static_cast<std::size_t>(at) < kRecordHeaderBytes)
    throw ValueError(fmt::format("Frame {}: its record header at byte {} lies outside {} ({} bytes)", f, at,
                                 bin_path.string(), file.size()));
  const std::uint8_t* head = file.data() + at;
  const std::uint32_t size = read_u32(head);
  const std::uint32_t scans = read_u32(head + 4);
  if (size < kRecordHeaderBytes || size > file.size() - static_cast<std::size_t>(at))
    throw ValueError(fmt::format("Frame {}: its record of {} bytes at byte {} does not fit in {} ({} bytes)", f,
                                 size, at, bin_path.string(), file.size()));
  if (scans == 0 || scans > static_cast<std::uint32_t>(layout.num_scans[f]))
    throw ValueError(fmt::format("Frame {}: its record holds {} scans, the frames table gives NumScans {}", f,
                                 scans, layout.num_scans[f]));
  job.scans = scans;
  job.payload_offset = static_cast<std::size_t>(at) + kRecordHeaderBytes;
  job.payload_size = size - kRecordHeaderBytes;
  const std::uint64_t words = static_cast<std::uint64_t>(scans) + 2 * static_cast<std::uint64_t>(job.peaks);
  if (words > kMaxWords) throw ValueError(fmt::format("Frame {}: NumPeaks {} is beyond any record", f, job.peaks));
  job.decompressed = static_cast<std::size_t>(words * kBytesPerWord);

  const unsigned long long content = ZSTD_getFrameContentSize(file.data() + job.payload_offset, job.payload_size);
  if (content == ZSTD_CONTENTSIZE_ERROR) {
    // A damaged frame costs that frame only: the rest of the run is read.
    log::error("Error decompressing frame {}: not a zstd frame", f);
    job.skipped = true;
    return job;
  }
  if (content != ZSTD_CONTENTSIZE_UNKNOWN && content != job.decompressed)
    throw ValueError(fmt::format(
        "Frame {}: its payload decompresses to {} bytes, but {} scans and {} peaks take {} bytes", f, content,
        scans, job.peaks, job.decompressed));
  // A NumPeaks far beyond what the payload can expand to is refused before
  // it sizes any allocation (one block to spare).
  if (content == ZSTD_CONTENTSIZE_UNKNOWN &&
      job.decompressed / (kZstdMaxBlockBytes / kZstdMinBlockRecordBytes) > job.payload_size + kZstdMinBlockRecordBytes)
    throw ValueError(fmt::format("Frame {}: NumPeaks {} cannot come from a payload of {} bytes", f, job.peaks,
                                 job.payload_size));
  return job;
}

// The jobs of every frame with peaks (frame 0, the placeholder, has none).
// Every record is checked before anything is allocated or written.
std::vector<FrameJob> plan_frames(const FrameLayout& layout, const MappedFile& file, const fs::path& bin_path) {
  std::vector<FrameJob> jobs;
  for (std::size_t f = 1; f < layout.rows(); ++f)
    if (layout.num_peaks[f] != 0) jobs.push_back(plan_frame(layout, f, file, bin_path));
  return jobs;
}

// What one decoding thread keeps between frames.
struct DecodeWorker {
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx{ZSTD_createDCtx(), &ZSTD_freeDCtx};
  std::vector<std::uint8_t> buffer;
};

// Decompresses and decodes one frame into its own push slots and peak
// slices. False when zstd refuses the payload (logged: the frame is
// skipped); a payload that disagrees with its record is a ValueError.
bool decode_frame(const FrameJob& job, DecodeWorker& worker, const MappedFile& file, std::int64_t scan_max_index,
                  const PeakBuffers& out, std::optional<std::uint64_t> tof_limit) {
  worker.buffer.resize(job.decompressed);
  const std::size_t got = ZSTD_decompressDCtx(worker.ctx.get(), worker.buffer.data(), worker.buffer.size(),
                                              file.data() + job.payload_offset, job.payload_size);
  if (ZSTD_isError(got)) {
    log::error("Error decompressing frame {}: {}", job.frame, ZSTD_getErrorName(got));
    return false;
  }
  if (got != job.decompressed)
    throw ValueError(fmt::format(
        "Frame {}: its payload decompresses to {} bytes, but {} scans and {} peaks take {} bytes", job.frame, got,
        job.scans, job.peaks, job.decompressed));
  const auto at = static_cast<std::size_t>(job.peak_offset);
  const auto count = static_cast<std::size_t>(job.peaks);
  std::span<std::int64_t> counts(out.push_indptr.data() + job.frame * scan_max_index,
                                 static_cast<std::size_t>(job.scans));
  std::span<std::uint32_t> frame_tof(out.tof.data() + at, count);
  try {
    parse_decompressed_bruker_binary_type2(worker.buffer, counts, frame_tof,
                                           std::span<std::uint16_t>(out.ints.data() + at, count));
  } catch (const ValueError& e) {
    throw ValueError(fmt::format("Frame {}: {}", job.frame, e.what()));
  }
  if (tof_limit) {
    auto worst = std::max_element(frame_tof.begin(), frame_tof.end());
    if (*worst >= *tof_limit)
      throw ValueError(fmt::format("Frame {} holds TOF index {}, beyond the m/z axis of {} values", job.frame,
                                   *worst, *tof_limit));
  }
  return true;
}

// Decodes every job on `max_workers` threads. Returns one flag per job, set
// for the frames that were skipped (at planning or by zstd).
std::vector<char> decode_frames(const std::vector<FrameJob>& jobs, const MappedFile& file,
                                std::int64_t scan_max_index, const PeakBuffers& out, int max_workers,
                                std::optional<std::uint64_t> tof_limit) {
  tbb::enumerable_thread_specific<DecodeWorker> workers;
  // One slot per job, written only by the thread that decodes it.
  std::vector<char> skipped(jobs.size(), 0);
  for (std::size_t k = 0; k < jobs.size(); ++k) skipped[k] = jobs[k].skipped ? 1 : 0;
  tbb::task_arena arena(max_workers);
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, jobs.size(), 1), [&](const auto& range) {
      DecodeWorker& worker = workers.local();
      if (!worker.ctx) throw RuntimeError("zstd could not create a decompression context");
      for (std::size_t k = range.begin(); k != range.end(); ++k) {
        if (skipped[k]) continue;
        if (!decode_frame(jobs[k], worker, file, scan_max_index, out, tof_limit)) skipped[k] = 1;
      }
    });
  });
  return skipped;
}

// A skipped frame added no push counts, so its reserved peak slots are
// closed up: later frames' peaks move down to where their pushes' offsets
// will point. Returns the number of peaks kept.
std::size_t close_up_skipped_frames(const std::vector<FrameJob>& jobs, const std::vector<char>& skipped,
                                    const PeakBuffers& peaks, std::size_t total) {
  if (std::find(skipped.begin(), skipped.end(), 1) == skipped.end()) return total;
  std::uint32_t* tof = peaks.tof.data();
  std::uint16_t* ints = peaks.ints.data();
  auto move_down = [&](std::size_t to, std::size_t from, std::size_t count) {
    std::memmove(tof + to, tof + from, count * sizeof(std::uint32_t));
    std::memmove(ints + to, ints + from, count * sizeof(std::uint16_t));
  };
  std::size_t write = 0;
  std::size_t read = 0;
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    const auto at = static_cast<std::size_t>(jobs[k].peak_offset);
    const auto count = static_cast<std::size_t>(jobs[k].peaks);
    // Peaks of frames without a job (none recorded) lie between jobs.
    if (at > read) {
      move_down(write, read, at - read);
      write += at - read;
    }
    if (!skipped[k]) {
      move_down(write, at, count);
      write += count;
    }
    read = at + count;
  }
  move_down(write, read, total - read);
  return write + (total - read);
}

// Counts to offsets, in place: slot k receives the sum of the counts before
// it, the last slot the total.
void counts_to_offsets(std::int64_t* slots, std::size_t n_pushes) {
  std::int64_t running = 0;
  for (std::size_t k = 0; k <= n_pushes; ++k) {
    const std::int64_t c = slots[k];
    slots[k] = running;
    running += c;
  }
}

}  // namespace

void parse_decompressed_bruker_binary_type2(std::span<const std::uint8_t> payload,
                                            std::span<std::int64_t> scan_counts,
                                            std::span<std::uint32_t> tof_indices,
                                            std::span<std::uint16_t> intensities) {
  const std::size_t scans = scan_counts.size();
  const std::size_t peaks = tof_indices.size();
  if (intensities.size() != peaks)
    throw ValueError("TOF and intensity slices of a frame differ in length");
  if (scans == 0) throw ValueError("A frame record must hold at least one scan");
  if (payload.size() % 4 != 0)
    throw ValueError(fmt::format("A frame payload of {} bytes is not made of 32-bit words", payload.size()));
  const std::size_t n = payload.size() / 4;
  if (n != scans + 2 * peaks)
    throw ValueError(fmt::format("A frame payload of {} words does not hold {} scans and {} peaks", n,
                                 scans, peaks));
  const std::uint8_t* p0 = payload.data();
  const std::uint8_t* p1 = p0 + n;
  const std::uint8_t* p2 = p1 + n;
  const std::uint8_t* p3 = p2 + n;
  auto word = [&](std::size_t i) -> std::uint32_t {
    return static_cast<std::uint32_t>(p0[i]) | static_cast<std::uint32_t>(p1[i]) << 8 |
           static_cast<std::uint32_t>(p2[i]) << 16 | static_cast<std::uint32_t>(p3[i]) << 24;
  };
  if (word(0) != scans)
    throw ValueError(fmt::format("A frame payload starts with the scan count {}, its header says {}", word(0),
                                 scans));
  std::uint64_t counted = 0;
  for (std::size_t s = 0; s + 1 < scans; ++s) {
    std::uint32_t c = word(1 + s) / 2;
    scan_counts[s] = c;
    counted += c;
  }
  if (counted > peaks)
    throw ValueError(fmt::format("A frame payload's scans hold {} peaks, more than the frame's {}", counted,
                                 peaks));
  scan_counts[scans - 1] = static_cast<std::int64_t>(peaks - counted);

  std::size_t j = 0;
  for (std::size_t s = 0; s < scans; ++s) {
    std::uint32_t acc = 0;
    for (std::int64_t k = 0; k < scan_counts[s]; ++k, ++j) {
      std::size_t w = scans + 2 * j;
      acc += word(w);
      tof_indices[j] = acc - 1;
      intensities[j] = static_cast<std::uint16_t>(word(w + 1) & 0xFFFFu);
    }
  }
}

BrukerPeaks read_bruker_binary(const foundation::Table& frames, const fs::path& folder,
                               std::int64_t compression_type, int max_workers,
                               std::optional<std::uint64_t> tof_limit) {
  if (compression_type == 1) throw ValueError("Compression type 1 is not supported.");
  if (compression_type != 2) throw ValueError("TimsCompressionType is not 1 or 2.");
  if (max_workers < 1) throw ValueError(fmt::format("max_workers must be at least 1, not {}", max_workers));

  const FrameLayout layout = lay_out_frames(frames);
  log::debug("Reading {} frames with {} detector events for {}",
             foundation::with_thousands_separators(static_cast<std::int64_t>(layout.rows()) - 1),
             foundation::with_thousands_separators(layout.total_peaks), folder.string());

  const fs::path bin_path = folder / ANALYSIS_TDF_BIN;
  MappedFile file(bin_path);
  const std::vector<FrameJob> jobs = plan_frames(layout, file, bin_path);

  const auto total = static_cast<std::size_t>(layout.total_peaks);
  const PeakBuffers peaks{RunBuffer<std::int64_t>(layout.n_pushes + 1, /*zero=*/true), RunBuffer<std::uint32_t>(total),
                          RunBuffer<std::uint16_t>(total)};
  const std::vector<char> skipped = decode_frames(jobs, file, layout.scan_max_index, peaks, max_workers, tof_limit);
  const std::size_t kept = close_up_skipped_frames(jobs, skipped, peaks, total);
  counts_to_offsets(peaks.push_indptr.data(), layout.n_pushes);
  return BrukerPeaks{peaks.push_indptr.share(), peaks.tof.share(kept), peaks.ints.share(kept)};
}

}  // namespace karvost::vyx
