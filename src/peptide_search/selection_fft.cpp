// Gaussian kernel and FFT smoothing of the selection blocks.
#include <fftw3.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <mutex>
#include <numbers>
#include <numeric>
#include <utility>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "peptide_search/selection.h"

namespace karvost::peptide_search {

namespace {

// FFTW's planner (plan creation and destruction) is not thread-safe; its
// execute functions are.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

std::int64_t even_up(std::int64_t n) { return (n + 1) / 2 * 2; }

struct FftwFree {
  void operator()(void* p) const noexcept { fftwf_free(p); }
};
template <typename T>
using FftwBuffer = std::unique_ptr<T[], FftwFree>;
template <typename T>
FftwBuffer<T> fftw_alloc(std::size_t n) {
  auto* p = static_cast<T*>(fftwf_malloc(sizeof(T) * std::max<std::size_t>(n, 1)));
  if (!p) throw std::bad_alloc();
  return FftwBuffer<T>(p);
}

// The transform buffers of this thread, of at least n_real and n_complex
// values, kept for every later call (selection convolves once per
// precursor). Buffers from fftwf_malloc have the alignment of the planning
// arrays, which the new-array execute functions require.
std::pair<float*, fftwf_complex*> thread_buffers(std::size_t n_real, std::size_t n_complex) {
  struct Buffers {
    FftwBuffer<float> real;
    FftwBuffer<fftwf_complex> spectrum;
    std::size_t n_real = 0, n_complex = 0;
  };
  thread_local Buffers buffers;
  if (buffers.n_real < n_real) {
    buffers.real = fftw_alloc<float>(n_real);
    buffers.n_real = n_real;
  }
  if (buffers.n_complex < n_complex) {
    buffers.spectrum = fftw_alloc<fftwf_complex>(n_complex);
    buffers.n_complex = n_complex;
  }
  return {buffers.real.get(), buffers.spectrum.get()};
}

}  // namespace

GaussianKernel gaussian_kernel_2d(std::int64_t height, std::int64_t width, double sigma_rt,
                                  double sigma_mobility) {
  GaussianKernel k;
  k.height = even_up(height);
  k.width = even_up(width);
  k.values.resize(static_cast<std::size_t>(k.height * k.width));
  // The sigma values stand where a variance stands in a normal density
  // (x^2 / sigma, not x^2 / sigma^2) and the weights are not normalised:
  // this is the kernel the selection scores and their thresholds were
  // tuned with.
  const double norm = 1.0 / std::sqrt(2.0 * std::numbers::pi) / std::sqrt(sigma_rt * sigma_mobility);
  for (std::int64_t r = 0; r < k.height; ++r) {
    const double y = static_cast<double>(r - k.height / 2);
    const double wy = std::exp(-0.5 * y * y / sigma_mobility);
    for (std::int64_t c = 0; c < k.width; ++c) {
      const double x = static_cast<double>(c - k.width / 2);
      k.values[static_cast<std::size_t>(r * k.width + c)] =
          static_cast<float>(std::exp(-0.5 * x * x / sigma_rt) * wy * norm);
    }
  }
  return k;
}

GaussianKernel get_gaussian_kernel(std::int64_t cycle_length, std::int64_t scans_per_cycle,
                                   std::span<const float> rts, std::span<const float> mobilities,
                                   bool has_mobility, double fwhm_rt, double sigma_scale_rt,
                                   double fwhm_mobility, double sigma_scale_mobility,
                                   std::int64_t kernel_height, std::int64_t kernel_width) {
  if (cycle_length <= 0) throw ValueError(fmt::format("The DIA cycle length must be positive, got {}", cycle_length));
  // Seconds per cycle: mean step between the first frames of consecutive cycles.
  double cycle_time = 0.0;
  std::size_t steps = 0;
  for (std::size_t i = static_cast<std::size_t>(cycle_length); i < rts.size(); i += static_cast<std::size_t>(cycle_length)) {
    cycle_time += static_cast<double>(rts[i]) - static_cast<double>(rts[i - static_cast<std::size_t>(cycle_length)]);
    ++steps;
  }
  cycle_time = steps ? cycle_time / static_cast<double>(steps) : std::nan("");
  std::vector<float> ascending(mobilities.begin(), mobilities.end());
  std::sort(ascending.begin(), ascending.end());
  double spacing = ascending.size() > 1
                       ? (static_cast<double>(ascending.back()) - static_cast<double>(ascending.front())) /
                             static_cast<double>(ascending.size() - 1)
                       : std::nan("");
  log::debug("Duty cycle consists of {} frames, {:.2f} seconds cycle time", cycle_length, cycle_time);
  log::debug("Duty cycle consists of {} scans, {:.5f} 1/K_0 resolution", scans_per_cycle, spacing);
  const double sigma_rt = fwhm_rt / FWMH_COEFF * sigma_scale_rt / cycle_time;
  const double sigma_mobility =
      has_mobility ? fwhm_mobility / FWMH_COEFF * sigma_scale_mobility / spacing : 1.0;
  log::debug("FWHM in RT is {:.2f} seconds, sigma is {:.2f}", fwhm_rt, sigma_rt);
  log::debug("FWHM in mobility is {:.3f} 1/K_0, sigma is {:.2f}", fwhm_mobility, sigma_mobility);
  return gaussian_kernel_2d(kernel_height, kernel_width, sigma_rt, sigma_mobility);
}

FourierConvolver::FourierConvolver(const GaussianKernel& kernel, std::int64_t rows, std::int64_t cols)
    : rows_(rows), cols_(cols), shift_rows_(kernel.height / 2), shift_cols_(kernel.width / 2) {
  if (rows <= 0 || cols <= 0 || kernel.height > rows || kernel.width > cols)
    throw ValueError(fmt::format("A ({}, {}) kernel does not fit a ({}, {}) block", kernel.height,
                                 kernel.width, rows, cols));
  const auto n_real = static_cast<std::size_t>(rows * cols);
  const auto n_complex = static_cast<std::size_t>(rows * (cols / 2 + 1));
  auto real = fftw_alloc<float>(n_real);
  auto spectrum = fftw_alloc<fftwf_complex>(n_complex);
  std::fill_n(real.get(), n_real, 0.0f);
  // The kernel with its corner at the origin of a zero block.
  for (std::int64_t r = 0; r < kernel.height; ++r)
    for (std::int64_t c = 0; c < kernel.width; ++c) real[static_cast<std::size_t>(r * cols + c)] = kernel(r, c);
  auto* kernel_spectrum = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n_complex));
  if (!kernel_spectrum) throw std::bad_alloc();
  {
    std::lock_guard lock(planner_mutex());
    // FFTW_ESTIMATE: the planner does not time candidate algorithms, so
    // every process picks the same one and the results repeat exactly.
    forward_ = fftwf_plan_dft_r2c_2d(static_cast<int>(rows), static_cast<int>(cols), real.get(),
                                     spectrum.get(), FFTW_ESTIMATE);
    backward_ = fftwf_plan_dft_c2r_2d(static_cast<int>(rows), static_cast<int>(cols), spectrum.get(),
                                      real.get(), FFTW_ESTIMATE);
  }
  if (!forward_ || !backward_) {
    fftwf_free(kernel_spectrum);
    std::lock_guard lock(planner_mutex());
    if (forward_) fftwf_destroy_plan(static_cast<fftwf_plan>(forward_));
    if (backward_) fftwf_destroy_plan(static_cast<fftwf_plan>(backward_));
    throw RuntimeError(fmt::format("FFTW could not plan a ({}, {}) transform", rows, cols));
  }
  // The planning arrays may have been overwritten: refill before use.
  std::fill_n(real.get(), n_real, 0.0f);
  for (std::int64_t r = 0; r < kernel.height; ++r)
    for (std::int64_t c = 0; c < kernel.width; ++c) real[static_cast<std::size_t>(r * cols + c)] = kernel(r, c);
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(forward_), real.get(), kernel_spectrum);
  kernel_spectrum_ = kernel_spectrum;
  if (rows == 2) {
    try {
      plan_one_row();
    } catch (...) {
      release();
      throw;
    }
  }
}

void FourierConvolver::plan_one_row() {
  const auto n = static_cast<std::size_t>(cols_);
  const auto half = n / 2 + 1;
  auto real = fftw_alloc<float>(n);
  auto spectrum = fftw_alloc<fftwf_complex>(half);
  {
    std::lock_guard lock(planner_mutex());
    row_forward_ = fftwf_plan_dft_r2c_1d(static_cast<int>(cols_), real.get(), spectrum.get(), FFTW_ESTIMATE);
    row_backward_ = fftwf_plan_dft_c2r_1d(static_cast<int>(cols_), spectrum.get(), real.get(), FFTW_ESTIMATE);
  }
  if (!row_forward_ || !row_backward_)
    throw RuntimeError(fmt::format("FFTW could not plan a transform of length {}", cols_));
  // Whether the row's transforms compute exactly what the block's do: two
  // probe blocks of sparse peaks, each with its row twice. Where FFTW's
  // block plan takes other algorithms than its row plan, the bits differ
  // on such input, and the block keeps its own transform.
  std::vector<float> probe(2 * n), by_block(2 * n), by_row(2 * n);
  std::uint32_t state = 12345u;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t j = 0; j < n; ++j) {
      state = state * 1664525u + 1013904223u;
      const float v = (state >> 28) < 3 ? static_cast<float>(state >> 8) : 0.0f;
      probe[j] = probe[n + j] = v;
    }
    convolve(probe.data(), by_block.data());
    one_row(probe.data(), by_row.data(), 1);
    if (std::memcmp(by_block.data(), by_row.data(), n * sizeof(float)) != 0 ||
        std::memcmp(by_block.data() + n, by_row.data(), n * sizeof(float)) != 0) {
      std::lock_guard lock(planner_mutex());
      fftwf_destroy_plan(static_cast<fftwf_plan>(row_forward_));
      fftwf_destroy_plan(static_cast<fftwf_plan>(row_backward_));
      row_forward_ = row_backward_ = nullptr;
      return;
    }
  }
}

FourierConvolver::~FourierConvolver() { release(); }

void FourierConvolver::release() noexcept {
  fftwf_free(kernel_spectrum_);
  std::lock_guard lock(planner_mutex());
  fftwf_destroy_plan(static_cast<fftwf_plan>(forward_));
  fftwf_destroy_plan(static_cast<fftwf_plan>(backward_));
  if (row_forward_) fftwf_destroy_plan(static_cast<fftwf_plan>(row_forward_));
  if (row_backward_) fftwf_destroy_plan(static_cast<fftwf_plan>(row_backward_));
}

void FourierConvolver::convolve(const float* in, float* out, std::size_t n_slices) const {
  const auto n_real = static_cast<std::size_t>(rows_ * cols_);
  const auto half = static_cast<std::size_t>(cols_ / 2 + 1);
  const auto n_complex = static_cast<std::size_t>(rows_) * half;
  const auto [real, spectrum] = thread_buffers(n_real, n_complex);
  const auto* k = static_cast<const fftwf_complex*>(kernel_spectrum_);
  const float scale = 1.0f / static_cast<float>(n_real);
  const auto rows = static_cast<std::size_t>(rows_);
  const auto cols = static_cast<std::size_t>(cols_);
  for (std::size_t s = 0; s < n_slices; ++s) {
    std::copy_n(in + s * n_real, n_real, real);
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(forward_), real, spectrum);
    for (std::size_t i = 0; i < n_complex; ++i) {
      const float a = spectrum[i][0], b = spectrum[i][1];
      const float c = k[i][0], d = k[i][1];
      spectrum[i][0] = a * c - b * d;
      spectrum[i][1] = a * d + b * c;
    }
    fftwf_execute_dft_c2r(static_cast<fftwf_plan>(backward_), spectrum, real);
    // Roll back by half the kernel: out[i, j] = sum x[m, n] k[i - m + h/2,
    // j - n + w/2], indices modulo the block. The convolution is circular:
    // signal near one block edge leaks into the other. The selection scores
    // are defined with this wrap-around, so it is kept.
    // Per row two runs without wrap: columns [shift, cols) then [0, shift).
    float* dst = out + s * n_real;
    const std::size_t shift = static_cast<std::size_t>(shift_cols_) % cols;
    for (std::size_t i = 0; i < rows; ++i) {
      const std::size_t si = (i + static_cast<std::size_t>(shift_rows_)) % rows;
      const float* src = real + si * cols;
      float* row = dst + i * cols;
      const std::size_t first = cols - shift;
      for (std::size_t j = 0; j < first; ++j) row[j] = src[shift + j] * scale;
      for (std::size_t j = 0; j < shift; ++j) row[first + j] = src[j] * scale;
    }
  }
}

void FourierConvolver::convolve_one_row(const float* in, float* out, std::size_t n_slices) const {
  if (!row_forward_) throw ValueError(fmt::format("A ({}, {}) block has no one-row convolution", rows_, cols_));
  one_row(in, out, n_slices);
}

void FourierConvolver::one_row(const float* in, float* out, std::size_t n_slices) const {
  const auto cols = static_cast<std::size_t>(cols_);
  const auto half = cols / 2 + 1;
  const auto [real, spectrum] = thread_buffers(cols, half);
  // Row 0 of the kernel's block transform: the block transform of a row
  // repeated twice is twice the row's transform there and 0 in row 1, so
  // only row 0 of the kernel meets it. The steps below are convolve's on
  // those values: the same products, the same normalisation by the block's
  // size, the same roll (row 1 of the result equals row 0).
  const auto* k = static_cast<const fftwf_complex*>(kernel_spectrum_);
  const float scale = 1.0f / static_cast<float>(rows_ * cols_);
  const std::size_t shift = static_cast<std::size_t>(shift_cols_) % cols;
  const std::size_t slice = 2 * cols;
  for (std::size_t s = 0; s < n_slices; ++s) {
    std::copy_n(in + s * slice, cols, real);
    fftwf_execute_dft_r2c(static_cast<fftwf_plan>(row_forward_), real, spectrum);
    for (std::size_t i = 0; i < half; ++i) {
      const float a = spectrum[i][0] + spectrum[i][0], b = spectrum[i][1] + spectrum[i][1];
      const float c = k[i][0], d = k[i][1];
      spectrum[i][0] = a * c - b * d;
      spectrum[i][1] = a * d + b * c;
    }
    fftwf_execute_dft_c2r(static_cast<fftwf_plan>(row_backward_), spectrum, real);
    float* row = out + s * slice;
    const std::size_t first = cols - shift;
    for (std::size_t j = 0; j < first; ++j) row[j] = real[shift + j] * scale;
    for (std::size_t j = 0; j < shift; ++j) row[first + j] = real[j] * scale;
  }
}

std::vector<float> convolve_fourier(std::span<const float> values, const std::vector<std::int64_t>& shape,
                                    const GaussianKernel& kernel) {
  if (shape.size() < 2 || shape.size() > 4)
    throw ValueError(fmt::format("convolve_fourier takes a 2-, 3- or 4-dimensional array, got {} dimensions",
                                 shape.size()));
  const std::int64_t rows = shape[shape.size() - 2];
  const std::int64_t cols = shape.back();
  const auto total = static_cast<std::size_t>(
      std::accumulate(shape.begin(), shape.end(), std::int64_t{1}, std::multiplies<>()));
  if (total != values.size()) throw ValueError("convolve_fourier: shape does not match the number of values");
  std::vector<float> out(values.size());
  if (total == 0) return out;
  FourierConvolver convolver(kernel, rows, cols);
  convolver.convolve(values.data(), out.data(), total / static_cast<std::size_t>(rows * cols));
  return out;
}

}  // namespace karvost::peptide_search
