#pragma once
// A Bruker timsTOF ".d" folder opened directly as a DIA run: the `TimsRun`
// plus the cycle geometry of the `DIARun` protocol and the run's peaks in
// TOF-major order.
//
// TOF-major peak arrays: for every TOF index t, the slots tof_indptr[t] to
// tof_indptr[t + 1] - 1 of `push_indices` and `ints` hold the push index and
// intensity of every peak of the run at that TOF index, push indices
// ascending. They are built by a counting sort whose placing passes run in
// parallel over disjoint TOF ranges.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/array.h"
#include "readers/load_dia_run_base.h"
#include "vyx/parsers/bruker_parser.h"

namespace karvost::readers {

struct TofMajorPeaks {
  SharedArray<std::uint32_t> push_indices;
  SharedArray<std::int64_t> tof_indptr;  // n_tof + 1 entries
  SharedArray<std::uint16_t> ints;
};

// Chunk boundaries over n elements: size = ceil(n / n_chunks), boundaries 0,
// size, 2 size, ... each capped at n (n_chunks + 1 of them; the last chunks
// may be short or empty).
std::vector<std::int64_t> build_chunks(std::int64_t n_elements, std::int64_t n_chunks);

// The arrays one placing pass reads and writes.
struct TransposeBuffers {
  std::span<const std::uint32_t> tof_indices;
  std::span<const std::int64_t> push_indptr;
  std::span<const std::uint16_t> intensities;
  std::span<const std::int64_t> tof_indptr;
  std::span<std::uint32_t> counters;  // per TOF index, peaks placed so far
  std::span<std::uint32_t> push_indices;
  std::span<std::uint16_t> ints;
};

// Places every peak whose TOF index lies in [boundaries[chunk],
// boundaries[chunk + 1]): walks every push and peak in push order and writes
// only the slots and counters of that TOF range.
void transpose_chunk(std::size_t chunk, std::span<const std::int64_t> boundaries, const TransposeBuffers& buffers);

// Counting sort of the run's peaks by TOF index (20 placing passes, run in
// parallel on the current oneTBB arena). ValueError for a TOF index at or
// beyond n_tof, for more pushes than 32-bit push indices can address, or
// for arrays of different lengths.
TofMajorPeaks transpose(std::span<const std::uint32_t> tof_indices, std::span<const std::int64_t> push_indptr,
                        std::size_t n_tof, std::span<const std::uint16_t> intensities);

class TimsDIARun : public vyx::TimsRun, public DirectDIARun {
 public:
  // The arguments of `TimsRun`: the folder and a centroid flag (ignored, as
  // the timsTOF reader does not centroid).
  explicit TimsDIARun(const std::filesystem::path& filename, std::optional<bool> centroid = std::nullopt);
  std::string class_name() const override { return "TimsDIARun"; }

  vyx::Run& as_run() override { return *this; }
  const vyx::Run& as_run() const override { return *this; }
  const std::string& name() const override { return vyx::Run::name(); }
  const vyx::RunAttrs& attrs() const noexcept override { return vyx::Run::attrs(); }

  // The quadrupole cycle as 32-bit floats.
  const NDArray<float>& cycle() const override { return cycle_; }
  std::int64_t cycle_length() const override { return cycle_length_; }
  // Frame times, the zeroth frame's 0.0 first.
  SharedArray<float> rts() const override { return vyx::TimsRun::rts(); }
  float start_rt() const override { return start_rt_; }
  float end_rt() const override { return end_rt_; }
  const SharedArray<float>& mobilities() const override { return parser().mobilities(); }
  std::int64_t zeroth_frame() const override { return 1; }
  std::int64_t precursor_cycle_max_index() const override { return precursor_cycle_max_index_; }
  std::int64_t scan_max_index() const override { return parser().scan_max_index(); }
  // Number of frames, the zeroth included.
  std::int64_t frame_max_index() const override { return parser().n_frames(); }
  bool has_mobility() const override { return true; }
  bool has_ms1() const override { return has_ms1_; }
  const NDArray<float>& mz_ranges() const override { return mz_ranges_; }
  const SharedArray<std::int64_t>& window_precursor_indices() const override { return window_precursor_indices_; }
  const SharedArray<std::int64_t>& window_indices() const override { return window_indices_; }
  // A direct Bruker run has no per-map scan list (empty).
  const SharedArray<std::int32_t>& scan_indices() const override { return scan_indices_; }
  const std::vector<std::int64_t>& window_order() const override { return window_order_; }
  // A direct Bruker run offers no kernel arrays: NotImplementedError (the
  // search reads converted runs).
  vyx::SpectraMaps get_kernel_arrays() const override;

  const SharedArray<float>& mzs() const noexcept { return parser().mzs(); }
  const TofMajorPeaks& tof_major() const noexcept { return tof_major_; }
  const SharedArray<std::uint32_t>& push_indices() const noexcept { return tof_major_.push_indices; }
  const SharedArray<std::int64_t>& tof_indptr() const noexcept { return tof_major_.tof_indptr; }
  const SharedArray<std::uint16_t>& ints() const noexcept { return tof_major_.ints; }
  const NDArray<double>& dia_mz_cycle() const noexcept { return dia_mz_cycle_; }
  const std::vector<std::int64_t>& dia_precursor_cycle() const noexcept { return dia_precursor_cycle_; }

 private:
  TofMajorPeaks tof_major_;
  NDArray<double> dia_mz_cycle_;
  std::vector<std::int64_t> dia_precursor_cycle_;
  NDArray<float> cycle_;
  std::int64_t cycle_length_ = 0;
  std::int64_t precursor_cycle_max_index_ = 0;
  bool has_ms1_ = false;
  float start_rt_ = 0.0f;
  float end_rt_ = 0.0f;
  std::vector<std::int64_t> window_order_;
  NDArray<float> mz_ranges_;
  SharedArray<std::int64_t> window_precursor_indices_;
  SharedArray<std::int64_t> window_indices_;
  SharedArray<std::int32_t> scan_indices_;
};

}  // namespace karvost::readers
