#pragma once
// Peak-group selection: for every library precursor, the few places in the
// run (a cycle and, on ion-mobility data, a mobility scan) where its
// isotopes and fragments light up together.
//
//   auto kernel = get_gaussian_kernel(run.cycle_length(), scans, rts, mobilities,
//                                     run.has_mobility(), fwhm_rt, 0.5f, fwhm_mob, 1.0f,
//                                     std::min<std::int64_t>(30, run.scan_max_index() + 1), 30);
//   auto tuples = create_precursor_tuples(columns, params.candidates_per_precursor);
//   auto container = create_candidate_container(tuples.size() * params.candidates_per_precursor);
//   parallel_select(spectra, geometry, tuples, container, kernel, params, n_threads);
//   PeakGroupTable groups = candidates_to_df(container);
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "peptide_search/candidates.h"
#include "peptide_search/dense_xic.h"

namespace karvost::peptide_search {

// Full width at half maximum divided by the standard deviation of a Gaussian.
inline constexpr double FWMH_COEFF = 2.3548;

// (height = mobility scans, width = DIA cycles) float32, centre [h/2, w/2].
struct GaussianKernel {
  std::int64_t height = 0;
  std::int64_t width = 0;
  std::vector<float> values;  // row-major (height, width)
  float operator()(std::int64_t row, std::int64_t col) const noexcept {
    return values[static_cast<std::size_t>(row * width + col)];
  }
};

// Weights exp(-0.5 x^2 / sigma_rt) exp(-0.5 y^2 / sigma_mobility) /
// sqrt(2 pi sigma_rt sigma_mobility) on cycle offsets x and scan offsets y;
// height and width are brought up to even numbers.
GaussianKernel gaussian_kernel_2d(std::int64_t height, std::int64_t width, double sigma_rt,
                                  double sigma_mobility);
GaussianKernel get_gaussian_kernel(std::int64_t cycle_length, std::int64_t scans_per_cycle,
                                   std::span<const float> rts, std::span<const float> mobilities,
                                   bool has_mobility, double fwhm_rt = 10.0,
                                   double sigma_scale_rt = 1.0, double fwhm_mobility = 0.03,
                                   double sigma_scale_mobility = 1.0,
                                   std::int64_t kernel_height = 30, std::int64_t kernel_width = 30);

// Circular 2-D convolution of (rows, cols) float32 slices with a kernel by
// real FFT (FFTW, single precision). Plans and the kernel's transform are
// made once, at construction: FFTW's planner is not thread-safe, so build
// every convolver before a parallel region. convolve() may then run on any
// number of threads at once.
class FourierConvolver {
 public:
  // ValueError when the kernel is larger than the slice or cols is odd.
  FourierConvolver(const GaussianKernel& kernel, std::int64_t rows, std::int64_t cols);
  ~FourierConvolver();
  FourierConvolver(const FourierConvolver&) = delete;
  FourierConvolver& operator=(const FourierConvolver&) = delete;

  std::int64_t rows() const noexcept { return rows_; }
  std::int64_t cols() const noexcept { return cols_; }
  // Convolves `n_slices` consecutive slices of `in` into `out` (same
  // layout); in and out may be the same array.
  void convolve(const float* in, float* out, std::size_t n_slices = 1) const;

  // Whether convolve_one_row can be called: 2-row slices, where FFTW's
  // transform of one row computes exactly what its block transform does
  // (checked on probe blocks when the convolver is made).
  bool convolves_one_row() const noexcept { return row_forward_ != nullptr; }
  // convolve for 2-row slices whose two rows are alike (a plain-data block
  // holds its one row twice), through that row alone: row 0 of each of
  // `n_slices` consecutive slices of `in` is read and row 0 of the same
  // slice of `out` is written with the bits that convolve gives both of its
  // rows; row 1 is neither read nor written. in and out may be the same
  // array. Half the transforms of convolve, each of a third of its cost.
  void convolve_one_row(const float* in, float* out, std::size_t n_slices = 1) const;

 private:
  std::int64_t rows_ = 0;
  std::int64_t cols_ = 0;
  std::int64_t shift_rows_ = 0;
  std::int64_t shift_cols_ = 0;
  void* forward_ = nullptr;   // fftwf_plan
  void* backward_ = nullptr;  // fftwf_plan
  void* kernel_spectrum_ = nullptr;  // fftwf_complex[rows x (cols / 2 + 1)]
  // The one-row form (2-row slices only): plans of one row's transforms,
  // kept only where they give the block's bits.
  void plan_one_row();
  void one_row(const float* in, float* out, std::size_t n_slices) const;
  void release() noexcept;
  void* row_forward_ = nullptr;   // fftwf_plan
  void* row_backward_ = nullptr;  // fftwf_plan
};

// One-shot form: convolves every (rows, cols) slice over the last two axes
// of a 2-, 3- or 4-dimensional array (planning here: not for parallel use).
std::vector<float> convolve_fourier(std::span<const float> values,
                                    const std::vector<std::int64_t>& shape,
                                    const GaussianKernel& kernel);

// The settings of one selection call.
struct SelectionParameters {
  std::int64_t optimize_size = 16;
  float rt_tolerance = 0.0f;         // seconds
  float precursor_mz_tolerance = 0.0f;  // ppm
  float fragment_mz_tolerance = 0.0f;   // ppm
  float mobility_tolerance = 0.0f;   // 1/K0
  std::size_t candidates_per_precursor = 2;
  std::size_t isotopes_to_use = 3;
  bool exclude_shared_ions = true;
  std::int64_t kernel_size = 30;
  double f_mobility = 1.0;
  double f_rt = 0.99;
  double center_fraction = 0.5;
  std::int64_t min_size_mobility = 8;
  std::int64_t min_size_rt = 3;
  std::int64_t max_size_mobility = 20;
  std::int64_t max_size_rt = 15;
  bool join_close_candidates = false;
  double join_close_candidates_scan_threshold = 0.6;
  double join_close_candidates_cycle_threshold = 0.6;
};

// Fills `container` in place, one iteration per precursor on a TBB arena of
// `n_threads` threads; every iteration writes only its precursor's slots.
// Plain runs must pass check_cycle_alignment (ValueError otherwise). On a
// run without MS1 the score uses the fragments alone. `index`, when given,
// is a SpectrumIndex of these `spectra` (plain runs), built once and shared
// by calls over the same run; without one the call builds its own.
void parallel_select(const SpectraMaps& spectra, const RunGeometry& geometry,
                     std::span<const PrecursorTuple> precursors, CandidateContainer& container,
                     const GaussianKernel& kernel, const SelectionParameters& params,
                     int n_threads, const SpectrumIndex* index = nullptr);

// ---------------------------------------------------------------------------
// Inner steps, exposed for tests.

// m/z + k x DELTA_C12_C13 / charge for k < n.
std::vector<double> construct_isotope_mzs(double mz, std::size_t n, int charge);

// Block of cycles for [lower, upper] seconds: (1, 3) frame limits
// [start, stop, 1]. The block is at least min_size cycles, a multiple of
// optimize_size, holds the range in its middle and stays inside the run.
// `range` must hold two values (ValueError naming the required shape (2,)).
Limits get_frame_indices(std::span<const float> range, std::span<const float> rts,
                         std::int64_t cycle_length, std::int64_t zeroth_frame,
                         std::int64_t optimize_size, std::int64_t min_size);

// Scan window for mobility +- tolerance on the descending axis; on data
// without ion mobility [0, 2).
Limits get_scan_indices(float mobility, float tolerance, std::span<const float> mobilities,
                        bool has_mobility, std::int64_t optimize_size, std::int64_t min_size);

struct Peak {
  std::int64_t scan = 0;
  std::int64_t cycle = 0;
  float score = 0.0f;
};

// Strict two-step rise and fall; peaks by descending score (ties keep
// position order).
std::vector<Peak> find_peaks_1d(std::span<const float> row, std::int64_t n_cycles);
std::vector<Peak> find_peaks_2d(std::span<const float> map, std::int64_t n_scans,
                                std::int64_t n_cycles);
// Drops the lower of two peaks within 3 scans and 3 cycles of each other.
std::vector<Peak> join_close_peaks(const std::vector<Peak>& peaks, std::int64_t scan_tolerance = 3,
                                   std::int64_t cycle_tolerance = 3);

// [start, stop) half-widths grown from min_size while the flank mean falls.
std::pair<std::int32_t, std::int32_t> symmetric_limits_1d(std::span<const float> profile,
                                                          std::int64_t centre, double f,
                                                          double center_fraction,
                                                          std::int64_t min_size,
                                                          std::int64_t max_size);

struct PeakLimits {
  std::int64_t scan_start = 0, scan_stop = 0;
  std::int64_t cycle_start = 0, cycle_stop = 0;
};
PeakLimits symmetric_limits_2d(std::span<const float> map, std::int64_t n_scans,
                               std::int64_t n_cycles, const Peak& peak,
                               const SelectionParameters& params);

// Widens i to the union with every later overlapping j and drops j; the
// kept flags are updated in place.
void join_overlapping_candidates(std::vector<PeakLimits>& limits, std::vector<std::uint8_t>& kept,
                                 double scan_threshold, double cycle_threshold);

}  // namespace karvost::peptide_search
