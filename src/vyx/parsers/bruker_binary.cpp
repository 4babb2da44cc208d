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

std::string with_commas(std::int64_t v) {
  std::string digits = std::to_string(v < 0 ? -v : v);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return v < 0 ? "-" + out : out;
}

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

  const auto num_peaks = bruker_int_column(frames, "NumPeaks", "Frames");
  const auto num_scans = bruker_int_column(frames, "NumScans", "Frames");
  const auto tims_ids = bruker_int_column(frames, "TimsId", "Frames");
  const std::size_t rows = num_peaks.size();
  if (rows == 0) throw ValueError("The frames table is empty");

  std::int64_t max_scans = 0;
  std::int64_t total = 0;
  std::vector<std::int64_t> frame_offsets(rows + 1, 0);
  for (std::size_t f = 0; f < rows; ++f) {
    if (num_peaks[f] < 0 || num_scans[f] < 0)
      throw ValueError(fmt::format("Frame {} has NumPeaks {} and NumScans {}; neither may be negative", f,
                                   num_peaks[f], num_scans[f]));
    if (num_scans[f] > kMaxScansPerFrame)
      throw ValueError(fmt::format("Frame {} has NumScans {}, beyond {} scans per frame", f, num_scans[f],
                                   kMaxScansPerFrame));
    max_scans = std::max(max_scans, num_scans[f]);
    if (num_peaks[f] > (std::numeric_limits<std::int64_t>::max() >> 3) - total)
      throw ValueError("The frames table's NumPeaks add up to more peaks than can be addressed");
    total += num_peaks[f];
    frame_offsets[f + 1] = total;
  }
  const std::int64_t scan_max_index = max_scans + 1;
  if (static_cast<double>(scan_max_index) * static_cast<double>(rows) > 4.0e18)
    throw ValueError("The frames table's NumScans give more pushes than can be addressed");
  const std::size_t n_pushes = static_cast<std::size_t>(scan_max_index) * rows;

  log::debug("Reading {} frames with {} detector events for {}", with_commas(static_cast<std::int64_t>(rows) - 1),
             with_commas(total), folder.string());

  const fs::path bin_path = folder / ANALYSIS_TDF_BIN;
  MappedFile file(bin_path);

  // Every record is checked against the file and the frames table before
  // anything is allocated or written.
  std::vector<FrameJob> jobs;
  for (std::size_t f = 1; f < rows; ++f) {
    if (num_peaks[f] == 0) continue;
    FrameJob job;
    job.frame = static_cast<std::int64_t>(f);
    job.peaks = num_peaks[f];
    job.peak_offset = frame_offsets[f];
    const std::int64_t at = tims_ids[f];
    if (at < 0 || static_cast<std::uint64_t>(at) > file.size() || file.size() - static_cast<std::size_t>(at) < 8)
      throw ValueError(fmt::format("Frame {}: its record header at byte {} lies outside {} ({} bytes)", f, at,
                                   bin_path.string(), file.size()));
    const std::uint8_t* head = file.data() + at;
    const std::uint32_t size = read_u32(head);
    const std::uint32_t scans = read_u32(head + 4);
    if (size < 8 || size > file.size() - static_cast<std::size_t>(at))
      throw ValueError(fmt::format("Frame {}: its record of {} bytes at byte {} does not fit in {} ({} bytes)", f,
                                   size, at, bin_path.string(), file.size()));
    if (scans == 0 || scans > static_cast<std::uint32_t>(num_scans[f]))
      throw ValueError(fmt::format("Frame {}: its record holds {} scans, the frames table gives NumScans {}", f,
                                   scans, num_scans[f]));
    job.scans = scans;
    job.payload_offset = static_cast<std::size_t>(at) + 8;
    job.payload_size = size - 8;
    const std::uint64_t words = static_cast<std::uint64_t>(scans) + 2 * static_cast<std::uint64_t>(job.peaks);
    if (words > (std::numeric_limits<std::size_t>::max() >> 3))
      throw ValueError(fmt::format("Frame {}: NumPeaks {} is beyond any record", f, job.peaks));
    job.decompressed = static_cast<std::size_t>(words * 4);
    const unsigned long long content = ZSTD_getFrameContentSize(file.data() + job.payload_offset, job.payload_size);
    if (content == ZSTD_CONTENTSIZE_ERROR) {
      // A damaged frame costs that frame only: the rest of the run is read.
      log::error("Error decompressing frame {}: not a zstd frame", f);
      job.skipped = true;
      jobs.push_back(job);
      continue;
    }
    if (content != ZSTD_CONTENTSIZE_UNKNOWN && content != job.decompressed)
      throw ValueError(fmt::format(
          "Frame {}: its payload decompresses to {} bytes, but {} scans and {} peaks take {} bytes", f, content,
          scans, job.peaks, job.decompressed));
    // Without a recorded size, zstd still cannot expand a block header of a
    // few bytes beyond one block of 128 KiB: a NumPeaks far beyond that is
    // refused before it sizes any allocation.
    if (content == ZSTD_CONTENTSIZE_UNKNOWN &&
        job.decompressed / 32768 > job.payload_size + 4)
      throw ValueError(fmt::format("Frame {}: NumPeaks {} cannot come from a payload of {} bytes", f, job.peaks,
                                   job.payload_size));
    jobs.push_back(job);
  }

  RunBuffer<std::int64_t> push_indptr(n_pushes + 1, /*zero=*/true);
  RunBuffer<std::uint32_t> tof(static_cast<std::size_t>(total));
  RunBuffer<std::uint16_t> ints(static_cast<std::size_t>(total));

  struct Worker {
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx{ZSTD_createDCtx(), &ZSTD_freeDCtx};
    std::vector<std::uint8_t> buffer;
  };
  tbb::enumerable_thread_specific<Worker> workers;
  // One slot per job, written only by the thread that decodes it.
  std::vector<char> skipped(jobs.size(), 0);
  for (std::size_t k = 0; k < jobs.size(); ++k) skipped[k] = jobs[k].skipped ? 1 : 0;
  tbb::task_arena arena(max_workers);
  arena.execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, jobs.size(), 1), [&](const auto& range) {
      Worker& worker = workers.local();
      if (!worker.ctx) throw RuntimeError("zstd could not create a decompression context");
      for (std::size_t k = range.begin(); k != range.end(); ++k) {
        const FrameJob& job = jobs[k];
        if (skipped[k]) continue;
        worker.buffer.resize(job.decompressed);
        std::size_t got = ZSTD_decompressDCtx(worker.ctx.get(), worker.buffer.data(), worker.buffer.size(),
                                              file.data() + job.payload_offset, job.payload_size);
        if (ZSTD_isError(got)) {
          log::error("Error decompressing frame {}: {}", job.frame, ZSTD_getErrorName(got));
          skipped[k] = 1;
          continue;
        }
        if (got != job.decompressed)
          throw ValueError(fmt::format(
              "Frame {}: its payload decompresses to {} bytes, but {} scans and {} peaks take {} bytes", job.frame,
              got, job.scans, job.peaks, job.decompressed));
        const auto at = static_cast<std::size_t>(job.peak_offset);
        const auto count = static_cast<std::size_t>(job.peaks);
        std::span<std::int64_t> counts(push_indptr.data() + job.frame * scan_max_index,
                                       static_cast<std::size_t>(job.scans));
        std::span<std::uint32_t> frame_tof(tof.data() + at, count);
        try {
          parse_decompressed_bruker_binary_type2(worker.buffer, counts, frame_tof,
                                                 std::span<std::uint16_t>(ints.data() + at, count));
        } catch (const ValueError& e) {
          throw ValueError(fmt::format("Frame {}: {}", job.frame, e.what()));
        }
        if (tof_limit) {
          auto worst = std::max_element(frame_tof.begin(), frame_tof.end());
          if (*worst >= *tof_limit)
            throw ValueError(fmt::format("Frame {} holds TOF index {}, beyond the m/z axis of {} values", job.frame,
                                         *worst, *tof_limit));
        }
      }
    });
  });

  // A skipped frame added no push counts, so its reserved peak slots are
  // closed up: later frames' peaks move down to where their pushes' offsets
  // will point.
  std::size_t kept_total = static_cast<std::size_t>(total);
  if (std::find(skipped.begin(), skipped.end(), 1) != skipped.end()) {
    std::size_t write = 0;
    std::size_t read = 0;
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      const auto at = static_cast<std::size_t>(jobs[k].peak_offset);
      const auto count = static_cast<std::size_t>(jobs[k].peaks);
      // Peaks of frames without a job (none recorded) lie between jobs.
      if (at > read) {
        std::memmove(tof.data() + write, tof.data() + read, (at - read) * sizeof(std::uint32_t));
        std::memmove(ints.data() + write, ints.data() + read, (at - read) * sizeof(std::uint16_t));
        write += at - read;
      }
      if (!skipped[k]) {
        std::memmove(tof.data() + write, tof.data() + at, count * sizeof(std::uint32_t));
        std::memmove(ints.data() + write, ints.data() + at, count * sizeof(std::uint16_t));
        write += count;
      }
      read = at + count;
    }
    const auto end = static_cast<std::size_t>(total);
    std::memmove(tof.data() + write, tof.data() + read, (end - read) * sizeof(std::uint32_t));
    std::memmove(ints.data() + write, ints.data() + read, (end - read) * sizeof(std::uint16_t));
    kept_total = write + (end - read);
  }

  // Counts to offsets: slot k receives the sum of the counts before it.
  std::int64_t* slots = push_indptr.data();
  std::int64_t running = 0;
  for (std::size_t k = 0; k <= n_pushes; ++k) {
    std::int64_t c = slots[k];
    slots[k] = running;
    running += c;
  }
  return BrukerPeaks{push_indptr.share(), tof.share(kept_total), ints.share(kept_total)};
}

}  // namespace karvost::vyx
