// Peak-group selection: the FFT smoothing, the block limits, peak picking,
// widths and joining, the candidate table, and whole selections on
// synthetic runs read back through the run view.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "foundation/errors.h"
#include "foundation/random.h"
#include "peptide_search/selection.h"
#include "support/synthetic_run_view.h"
#include "support/temp_dir.h"

namespace karvost::peptide_search {
namespace {

// out[i, j] = sum x[m, n] K[(i - m) + h/2, (j - n) + w/2], indices modulo
// the block, K zero outside its own extent: the circular convolution the
// FFT smoothing stands for, computed directly.
std::vector<float> direct_convolution(const std::vector<float>& x, std::int64_t rows, std::int64_t cols,
                                      const GaussianKernel& k) {
  std::vector<float> out(x.size(), 0.0f);
  // The % operator keeps the sign of its left side, so a negative offset needs the second step to
  // land in [0, n): mod(-3, 16) takes -3, then 13, then 13.
  auto mod = [](std::int64_t a, std::int64_t n) { return ((a % n) + n) % n; };
  for (std::int64_t i = 0; i < rows; ++i)
    for (std::int64_t j = 0; j < cols; ++j) {
      // The sum runs in double, so that rounding in this reference stays small beside the 1e-5
      // tolerance it is compared under.
      double sum = 0.0;
      for (std::int64_t m = 0; m < rows; ++m)
        for (std::int64_t n = 0; n < cols; ++n) {
          // Adding half the extent puts the kernel's centre on the output element: for i == m the
          // row index is h/2. With 16 rows and a kernel of 8, i - m = -5 gives -1, which wraps to
          // 15; that lies outside the kernel, so the term is dropped below.
          const std::int64_t a = mod(i - m + k.height / 2, rows);
          const std::int64_t b = mod(j - n + k.width / 2, cols);
          if (a < k.height && b < k.width) sum += static_cast<double>(x[static_cast<std::size_t>(m * cols + n)]) * k(a, b);
        }
      out[static_cast<std::size_t>(i * cols + j)] = static_cast<float>(sum);
    }
  return out;
}

TEST(Selection, FourierSmoothingIsCircularConvolution) {
  struct Case {
    // kh and kw are the kernel's height and width. Each kernel must fit in its rows x cols block,
    // since a larger one is refused, as the end of this test checks.
    std::int64_t rows, cols, kh, kw, slices;
  };
  // Plain-data blocks (2 rows, kernel 2 x 30), ion-mobility blocks, a kernel
  // as large as its block, and a 4-slice call.
  const std::vector<Case> cases = {{2, 32, 2, 30, 1}, {2, 48, 2, 30, 3}, {16, 32, 8, 10, 2}, {6, 16, 6, 16, 1},
                                   {12, 20, 4, 4, 4}};
  foundation::Rng rng(11);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rows << "x" << c.cols << " kernel " << c.kh << "x" << c.kw);
    GaussianKernel k;
    k.height = c.kh;
    k.width = c.kw;
    // Random weights have no symmetry, so a flipped, transposed or shifted kernel would change the
    // sums. A Gaussian is close to symmetric about its centre and could hide a flip.
    for (std::int64_t i = 0; i < c.kh * c.kw; ++i) k.values.push_back(static_cast<float>(rng.uniform()));
    std::vector<float> x;
    for (std::int64_t i = 0; i < c.slices * c.rows * c.cols; ++i) x.push_back(static_cast<float>(rng.uniform(0, 1000)));
    // The slices lie back to back in one vector, so slice s starts at s * rows * cols in both
    // input and output. Each slice gets its own random values, so a mix-up between slices would
    // show.
    const auto smoothed = convolve_fourier(x, {c.slices, c.rows, c.cols}, k);
    const auto n = static_cast<std::size_t>(c.rows * c.cols);
    for (std::int64_t s = 0; s < c.slices; ++s) {
      std::vector<float> slice(x.begin() + static_cast<std::ptrdiff_t>(s * n), x.begin() + static_cast<std::ptrdiff_t>((s + 1) * n));
      const auto expected = direct_convolution(slice, c.rows, c.cols, k);
      const float top = *std::max_element(expected.begin(), expected.end());
      // The tolerance is relative to the slice's largest expected value, not to each element.
      // Rounding error in an FFT spreads over the whole block, so a small element can carry an
      // error set by the large ones.
      for (std::size_t i = 0; i < n; ++i) ASSERT_NEAR(smoothed[s * n + i], expected[i], 1e-5f * top) << i;
    }
  }
  // A 4 x 40 kernel exceeds the 2 x 32 block in both directions, so this shows that an oversized
  // kernel is refused but not which direction is tested. The shape has two entries here, for a
  // single slice.
  GaussianKernel big = gaussian_kernel_2d(4, 40, 1.0, 1.0);
  EXPECT_THROW(convolve_fourier(std::vector<float>(2 * 32), {2, 32}, big), ValueError);
}

TEST(Selection, PlainBlocksAreSmoothedThroughTheirOneRowWithTheBlocksBits) {
  // A plain-data block holds one row twice; where the convolver smooths
  // it through that row alone, the result must be the block's own, bit for
  // bit (selection picks its peaks from these values, so another rounding
  // would change which candidates a search finds), edges included.
  foundation::Rng rng(5);
  std::size_t through_one_row = 0;
  for (const std::int64_t cols : {30, 46, 94, 1072, 1088, 1090}) {
    SCOPED_TRACE(::testing::Message() << cols << " cycles");
    const GaussianKernel k = gaussian_kernel_2d(2, 30, 2.5, 1.0);
    FourierConvolver convolver(k, 2, cols);
    // Whether a length has a one-row form is known only once the convolver is built. It must be
    // asked first, because convolve_one_row throws where there is none; skipped lengths are left
    // out of the count checked after the loop.
    if (!convolver.convolves_one_row()) continue;
    ++through_one_row;
    const std::size_t n = static_cast<std::size_t>(2 * cols), slices = 3;
    std::vector<float> x(slices * n);
    for (std::size_t s = 0; s < slices; ++s)
      for (std::int64_t j = 0; j < cols; ++j) {
        // The first and last cycles always hold a peak, so the wrap-around at both edges carries
        // real signal. The other cycles are mostly zero, with about one peak in ten.
        const bool peak = j == 0 || j == cols - 1 || rng.uniform() < 0.1;
        const float v = peak ? static_cast<float>(rng.uniform(1e3, 1e6)) : 0.0f;
        // Both rows must get the same value, for the one-row path is only equivalent to the block
        // transform when the rows are equal.
        x[s * n + static_cast<std::size_t>(j)] = x[s * n + static_cast<std::size_t>(cols + j)] = v;
      }
    // The row output is prefilled with -7, which cannot come from smoothing non-negative input
    // with a Gaussian beyond rounding noise, so any write to the second row is noticed.
    std::vector<float> block(x.size()), row(x.size(), -7.0f);
    convolver.convolve(x.data(), block.data(), slices);
    convolver.convolve_one_row(x.data(), row.data(), slices);
    for (std::size_t s = 0; s < slices; ++s)
      for (std::int64_t j = 0; j < cols; ++j) {
        const std::size_t at = s * n + static_cast<std::size_t>(j);
        ASSERT_EQ(row[at], block[at]) << j;
        // One row can stand for both: with two equal rows and a kernel of height 2, each output
        // row sums both kernel rows over the same data, merely in swapped order.
        ASSERT_EQ(row[at], block[at + static_cast<std::size_t>(cols)]) << j;
        ASSERT_EQ(row[at + static_cast<std::size_t>(cols)], -7.0f) << "row 1 is left as it was";
      }
  }
  // Lengths whose block plan FFTW builds from other algorithms than its row
  // plan keep the block transform (which ones depends on the processor's
  // vector units); lengths with a large prime factor, as these, take the
  // one-row path wherever it computes right.
  EXPECT_GE(through_one_row, 1u);
  // Blocks of more rows have no one-row form.
  const FourierConvolver tall(gaussian_kernel_2d(4, 10, 1.0, 1.0), 8, 32);
  EXPECT_FALSE(tall.convolves_one_row());
  // Both buffers have the full 8 x 32 size, so the error expected below comes from the missing
  // one-row form and not from a short buffer.
  std::vector<float> x(8 * 32), out(8 * 32);
  EXPECT_THROW(tall.convolve_one_row(x.data(), out.data()), ValueError);
}

TEST(Selection, GaussianKernel) {
  // Odd sizes go up to even; sigma stands where a variance would.
  const auto k = gaussian_kernel_2d(3, 29, 2.0, 1.0);
  ASSERT_EQ(k.height, 4);
  ASSERT_EQ(k.width, 30);
  // The peak value is 1 / sqrt(2 pi) times 1 / sqrt(2.0 * 1.0), the root of the product of both
  // sigmas, about 0.2821.
  const double centre = 1.0 / std::sqrt(2.0 * std::numbers::pi) / std::sqrt(2.0);
  EXPECT_FLOAT_EQ(k(2, 15), static_cast<float>(centre));
  EXPECT_FLOAT_EQ(k(2, 17), static_cast<float>(centre * std::exp(-0.5 * 4.0 / 2.0)));
  EXPECT_FLOAT_EQ(k(0, 15), static_cast<float>(centre * std::exp(-0.5 * 4.0 / 1.0)));
  // From the run: 3 spectra per cycle of 2 s, FWHM 10 s: sigma 10 / 2.3548 / 2.
  std::vector<float> rts;
  for (int i = 0; i < 30; ++i) rts.push_back(static_cast<float>(i) * 2.0f / 3.0f);
  const std::vector<float> mobilities{1e-6f, 0.0f};
  const auto run_kernel = get_gaussian_kernel(3, 1, rts, mobilities, false, 10.0, 1.0, 0.03, 1.0, 2, 30);
  // The last division by 2 turns seconds into cycles of 2 s, giving a sigma of about 2.12 cycles.
  const double sigma = 10.0 / FWMH_COEFF / 2.0;
  // Ratios to the centre element cancel the normalisation, so just the sigma is tested. One cycle
  // off centre the expected ratio is exp(-0.5 / 2.12), about 0.79.
  EXPECT_NEAR(run_kernel(1, 16) / run_kernel(1, 15), std::exp(-0.5 / sigma), 1e-4);
  // With height 2 the centre row is 1, so row 0 is one step away. A ratio of exp(-0.5) means a
  // sigma of 1 along the scans for this run without ion mobility.
  EXPECT_NEAR(run_kernel(0, 15) / run_kernel(1, 15), std::exp(-0.5), 1e-5);
}

TEST(Selection, FrameLimits) {
  // Four spectra per cycle, cycle c spans [c, c + 1) seconds.
  auto rts_of = [](std::int64_t cycles) {
    std::vector<float> rts;
    // The spectra are 0.25 s apart, so a time in seconds reads directly as a cycle number:
    // spectrum 400 is at 100 s, the start of cycle 100.
    for (std::int64_t i = 0; i < 4 * cycles; ++i) rts.push_back(static_cast<float>(i) * 0.25f);
    return rts;
  };
  struct Case {
    const char* label;
    std::int64_t run_cycles;
    float lower, upper;
    std::int64_t start_cycle, stop_cycle;
  };
  // In the first case 5 cycles are raised to the minimum of 30 and then to 32, the next multiple
  // of 16. The 27 added cycles split into 13 before and 14 after: 100 - 13 = 87 and 105 + 14 =
  // 119. For 40 cycles the 8 added ones split evenly, 4 and 4. In the short runs 32 cycles do not
  // fit, and the start moves to 0 or 1 so that the count stays even.
  const std::vector<Case> cases = {
      // The cycles added to the range go to both sides alike.
      {"5 cycles give 32, the range in the middle", 200, 100.0f, 105.0f, 87, 119},
      {"40 cycles give 48, the range in the middle", 200, 100.0f, 140.0f, 96, 144},
      {"a multiple of 16 is taken as it is", 200, 100.0f, 132.0f, 100, 132},
      {"near the run's start the block starts at 0", 200, 2.0f, 7.0f, 0, 32},
      {"shifted back to end at the last cycle", 200, 190.0f, 195.0f, 199 - 32, 199},
      {"short run, odd last cycle: start 1", 20, 2.0f, 7.0f, 1, 19},
      {"short run, even last cycle: start 0", 21, 2.0f, 7.0f, 0, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto rts = rts_of(c.run_cycles);
    const float range[2] = {c.lower, c.upper};
    const auto limits = get_frame_indices(range, rts, 4, 0, 16, 30);
    // The limits are spectrum indices, not cycles, hence the factor of 4 spectra per cycle.
    EXPECT_EQ(limits.start, c.start_cycle * 4);
    EXPECT_EQ(limits.stop, c.stop_cycle * 4);
    // The number of cycles in a block must be even, also when the run is too short for a multiple
    // of 16: cycles 1 to 19 make 18.
    EXPECT_EQ((limits.stop - limits.start) / 4 % 2, 0);
  }
  const std::vector<float> rts = rts_of(10);
  const float three[3] = {1, 2, 3};
  // A plain EXPECT_THROW would not look at the text; the message must also name the expected
  // shape.
  try {
    get_frame_indices(three, rts, 4, 0, 16, 30);
    FAIL() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("(2,)"), std::string::npos) << e.what();
  }
}

TEST(Selection, ScanLimits) {
  // 100 scans from 1.5 down to 0.6 1/K0.
  std::vector<float> mobilities;
  // The axis falls with the scan index, in steps of about 0.0091, so the higher mobility limit
  // gives the lower scan index.
  for (int i = 0; i < 100; ++i) mobilities.push_back(1.5f - static_cast<float>(i) * 0.9f / 99.0f);
  struct Case {
    const char* label;
    float mobility;
    std::int64_t start, stop;
  };
  // For mobility 1.0 the limits 1.05 and 0.95 fall near scans 49.5 and 60.5. Unlike the cycles,
  // the scans added to reach 16 all go after the range: 49 + 16 = 65. At the bottom the block
  // moves back as a whole, 100 - 16 = 84, and keeps its size.
  const std::vector<Case> cases = {
      {"scans 49-60 go up to 16", 1.0f, 49, 65},
      {"past the top of the axis: starts at 0", 1.49f, 0, 16},
      {"past the bottom: shifted to end at the last scan", 0.62f, 84, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto limits = get_scan_indices(c.mobility, 0.05f, mobilities, true, 16, 8);
    EXPECT_EQ(limits.start, c.start);
    EXPECT_EQ(limits.stop, c.stop);
  }
  // Two mobility values are what a run without ion mobility carries; the block then takes both
  // rows, whatever mobility is asked for.
  const std::vector<float> plain{1e-6f, 0.0f};
  const auto limits = get_scan_indices(0.0f, 0.0f, plain, false, 16, 2);
  EXPECT_EQ(limits.start, 0);
  EXPECT_EQ(limits.stop, 2);
}

// A score map of narrow Gaussian bumps.
std::vector<float> bumps(std::int64_t scans, std::int64_t cycles, const std::vector<Peak>& centres) {
  std::vector<float> m(static_cast<std::size_t>(scans * cycles), 0.0f);
  for (std::int64_t s = 0; s < scans; ++s)
    for (std::int64_t c = 0; c < cycles; ++c)
      for (const auto& p : centres) {
        // The divisor 1.28 is 2 * 0.8 * 0.8, a sigma of 0.8 in both directions. One step from the
        // centre a bump is down to about 46%, so it falls strictly over the neighbours that peak
        // picking looks at.
        const double d2 = static_cast<double>((s - p.scan) * (s - p.scan) + (c - p.cycle) * (c - p.cycle));
        // Bumps add up where they overlap, so the map does not depend on the order of the planted
        // centres.
        m[static_cast<std::size_t>(s * cycles + c)] += static_cast<float>(p.score * std::exp(-d2 / 1.28));
      }
  return m;
}

TEST(Selection, PeakPickingAndJoining) {
  struct Case {
    const char* label;
    std::vector<Peak> planted;
    std::vector<std::pair<std::int64_t, std::int64_t>> kept;  // (scan, cycle), by score
  };
  // The first two cases sit on either side of the joining limit along the cycles, with the scan
  // distance held at 2. In the third, cycle 1 has one neighbour before it and cycle 14 of 16 has
  // one after it, while a peak needs two on each side.
  const std::vector<Case> cases = {
      {"2 scans and 3 cycles apart: the higher stays", {{5, 6, 20}, {7, 9, 18}}, {{5, 6}}},
      {"2 scans and 4 cycles apart: both stay", {{5, 6, 20}, {7, 10, 18}}, {{5, 6}, {7, 10}}},
      {"maxima within two cycles of the edge are no peaks", {{5, 1, 20}, {6, 14, 20}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto map = bumps(12, 16, c.planted);
    const auto joined = join_close_peaks(find_peaks_2d(map, 12, 16));
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    for (const auto& p : joined) got.emplace_back(p.scan, p.cycle);
    // Comparing whole vectors also checks the order: the surviving peaks must come out by falling
    // score.
    EXPECT_EQ(got, c.kept);
  }
  // Equal neighbours are no peak: the values must strictly rise and fall, or a flat stretch would
  // give a peak at every cycle.
  const std::vector<float> flat(32, 3.0f);
  EXPECT_TRUE(find_peaks_1d(flat, 32).empty());
  // The 5 at cycle 3 has 2, 1 before it and 4, 3 after it, falling over both steps. The 9 is the
  // row's maximum, yet before it come 2 and then 3, which rises again, so it is rejected.
  const std::vector<float> row{0, 1, 2, 5, 4, 3, 2, 9, 1, 0};  // 9 at cycle 7 falls in one step only
  const auto peaks = find_peaks_1d(row, 10);
  ASSERT_EQ(peaks.size(), 1u);
  EXPECT_EQ(peaks[0].cycle, 3);
}

TEST(Selection, SymmetricLimits) {
  auto geometric = [](std::int64_t len, std::int64_t centre, double ratio) {
    std::vector<float> p(static_cast<std::size_t>(len));
    for (std::int64_t i = 0; i < len; ++i) p[static_cast<std::size_t>(i)] = static_cast<float>(100.0 * std::pow(ratio, std::abs(i - centre)));
    return p;
  };
  struct Case {
    const char* label;
    std::vector<float> profile;
    std::int64_t centre;
    std::pair<std::int32_t, std::int32_t> limits;
  };
  // f 0.99, centre fraction 0.5, min 3, max 15.
  const std::vector<Case> cases = {
      {"grows while above half the centre (0.95^13 > 0.5 > 0.95^14)", geometric(64, 30, 0.95), 30, {17, 44}},
      {"stops at max size - 1", geometric(64, 30, 0.98), 30, {16, 45}},
      {"flat: min size", std::vector<float>(64, 5.0f), 30, {27, 34}},
      {"falls by less than 1%: min size", geometric(64, 30, 0.999), 30, {27, 34}},
      {"clipped at the start", geometric(64, 2, 0.95), 2, {0, 17}},
      {"empty profile", {}, 4, {4, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(symmetric_limits_1d(c.profile, c.centre, 0.99, 0.5, 3, 15), c.limits);
  }
}

TEST(Selection, JoinOverlappingCandidates) {
  // Each entry is scan start, scan stop, cycle start, cycle stop. The first two share all scans
  // and cycles 12 to 20, 8 of their 10, which is above 0.6; the third shares no cycle with either.
  std::vector<PeakLimits> limits = {{0, 4, 10, 20}, {0, 4, 12, 22}, {0, 4, 30, 40}};
  std::vector<std::uint8_t> kept{1, 1, 1};
  join_overlapping_candidates(limits, kept, 0.6, 0.6);
  // The earlier entry absorbs the later one and widens to the union, cycles 10 to 22. The absorbed
  // entry keeps its place and is only marked as dropped, so indices into both vectors stay valid.
  EXPECT_EQ(kept, (std::vector<std::uint8_t>{1, 0, 1}));
  EXPECT_EQ(limits[0].cycle_start, 10);
  EXPECT_EQ(limits[0].cycle_stop, 22);
}

TEST(Selection, CandidateTable) {
  auto c = create_candidate_container(4);
  // A score of 0 marks an unused slot. The table leaves out slots 0 and 3 and closes the gap, so
  // rows no longer match slot numbers.
  c.score = {0.0f, 2.5f, 0.5f, 0.0f};
  c.precursor_index = {0, 7, 9, 0};
  c.rank = {0, 0, 0, 0};
  c.frame_stop = {0, 11, 12, 0};
  const auto t = candidates_to_df(c);
  EXPECT_EQ(t.precursor_index, (std::vector<std::uint32_t>{7, 9}));
  EXPECT_EQ(t.frame_stop, (std::vector<std::uint32_t>{11, 12}));
  // The second argument raises the score a row needs: 2.5 passes 1.0 and 0.5 does not.
  EXPECT_EQ(candidates_to_df(c, 1.0f).size(), 1u);
  // No candidates: a table with every column and no rows.
  const auto empty = candidates_to_df(create_candidate_container(0)).to_table();
  EXPECT_EQ(empty.column_names(), PeakGroupTable::column_names());
  EXPECT_EQ(empty.num_rows(), 0u);
  EXPECT_EQ(empty.column("frame_stop").dtype(), foundation::DType::UInt32);
  EXPECT_EQ(empty.column("score").dtype(), foundation::DType::Float32);
}

// ---------------------------------------------------------------------------
// Whole selections on synthetic runs.

struct Library {
  // The columns up to rt and mz, with start and stop, hold one entry per precursor, and isotopes
  // holds four. The fragment columns ids, cardinality and fragment_mzs are flat over all
  // precursors and must stay equally long.
  std::vector<std::int64_t> precursor_index;
  std::vector<std::int32_t> charge;
  std::vector<float> rt, mz, isotopes;
  std::vector<std::int64_t> start, stop;
  std::vector<std::int32_t> ids;
  std::vector<std::uint8_t> cardinality;
  std::vector<float> fragment_mzs;

  // Library retention times off by up to 4 s; precursor indices in reverse
  // order so that the tuples must sort them.
  explicit Library(const testing::SyntheticRun& run) {
    foundation::Rng rng(3);
    for (std::size_t i = 0; i < run.peptides.size(); ++i) {
      const auto& p = run.peptides[i];
      // With three peptides the indices are 30, 20, 10, so the last peptide sorts first. The tests
      // that look at single slots rely on this.
      precursor_index.push_back(static_cast<std::int64_t>(run.peptides.size() - i) * 10);
      charge.push_back(p.charge);
      rt.push_back(p.apex_rt + static_cast<float>(rng.uniform(-4.0, 4.0)));
      mz.push_back(static_cast<float>(p.precursor_mz));
      isotopes.insert(isotopes.end(), p.isotope_intensities.begin(), p.isotope_intensities.end());
      // The start must be taken before the fragments are appended and the stop after, so that
      // [start, stop) covers just this precursor's fragments.
      start.push_back(static_cast<std::int64_t>(fragment_mzs.size()));
      fragment_mzs.insert(fragment_mzs.end(), p.fragment_mzs.begin(), p.fragment_mzs.end());
      ids.insert(ids.end(), p.fragment_ids.begin(), p.fragment_ids.end());
      // A cardinality of 1 marks each fragment as belonging to one precursor, so none is dropped
      // as shared unless a test changes it.
      cardinality.insert(cardinality.end(), p.fragment_mzs.size(), 1);
      stop.push_back(static_cast<std::int64_t>(fragment_mzs.size()));
    }
  }
  PrecursorColumns columns() const {
    // The empty entry is the mobility column, which plain data does not have. The 4 is the number
    // of isotopes per precursor and must match what the constructor appends for each peptide.
    return {precursor_index, charge, rt, {}, mz, isotopes, 4, start, stop, ids, cardinality, fragment_mzs};
  }
};

SelectionParameters test_parameters() {
  SelectionParameters p;
  p.rt_tolerance = 30.0f;
  p.precursor_mz_tolerance = 15.0f;
  p.fragment_mz_tolerance = 15.0f;
  // Two candidates per precursor fix the slot layout: the precursor at sorted position r owns
  // slots 2r and 2r + 1.
  p.candidates_per_precursor = 2;
  return p;
}

struct Selected {
  std::vector<PrecursorTuple> tuples;
  CandidateContainer container;
};

Selected select(const readers::DIARun& view, const Library& library, int n_threads,
                const SelectionParameters& params = test_parameters()) {
  const auto spectra = view.get_kernel_arrays();
  const auto g = run_geometry(view);
  // The mobility flag is fixed to false, so this helper fits plain runs only; the ion-mobility
  // test builds its kernel itself.
  const auto kernel = get_gaussian_kernel(g.cycle_length, 1, g.rts, g.mobilities, false, 6.0, 0.5, 0.01, 1.0,
                                          std::min<std::int64_t>(30, view.scan_max_index() + 1), 30);
  Selected out;
  out.tuples = create_precursor_tuples(library.columns(), params.candidates_per_precursor);
  // The container must have room for every candidate of every tuple before the threads start,
  // since parallel_select refuses one that is too small.
  out.container = create_candidate_container(out.tuples.size() * params.candidates_per_precursor);
  parallel_select(spectra, g, out.tuples, out.container, kernel, params, n_threads);
  return out;
}

// Share of planted precursors whose rank-0 group lies within one cycle of
// the apex.
double apex_hit_rate(const testing::SyntheticRun& run, const Library& library, const PeakGroupTable& groups,
                     std::int64_t cycle_length) {
  std::size_t hits = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (groups.rank[i] != 0) continue;
    // Indices do not follow the peptide order, so the position in the library is looked up to find
    // the planted peptide. The groups must therefore come from a selection on this same library.
    const auto it = std::find(library.precursor_index.begin(), library.precursor_index.end(),
                              static_cast<std::int64_t>(groups.precursor_index[i]));
    const auto& p = run.peptides[static_cast<std::size_t>(it - library.precursor_index.begin())];
    const double cycle = static_cast<double>(groups.frame_center[i]) / static_cast<double>(cycle_length);
    if (std::abs(cycle - run.apex_cycle(p)) <= 1.0) ++hits;
  }
  // Dividing by all planted peptides, not by the groups found, counts a precursor without any
  // candidate as a miss. With 60 peptides a rate of 0.95 needs 57 hits.
  return static_cast<double>(hits) / static_cast<double>(run.peptides.size());
}

TEST(Selection, SyntheticRunFindsPlantedApexes) {
  testing::TempDir dir;
  testing::SyntheticRunSpec spec;
  spec.n_cycles = 300;
  spec.n_peptides = 60;
  spec.seed = 5;
  const auto run = testing::make_synthetic_run(spec);
  auto view = testing::open_synthetic_run(dir / "converted.vyx", run);
  const Library library(run);
  const auto selected = select(*view, library, 1);
  const auto groups = candidates_to_df(selected.container);
  EXPECT_GE(apex_hit_rate(run, library, groups, view->cycle_length()), 0.95);
  // Tuples sorted by precursor_index, slots by that order.
  for (std::size_t r = 0; r < selected.tuples.size(); ++r) {
    EXPECT_EQ(selected.tuples[r].candidate_start, r * 2);
    // The first tuple has no predecessor. The strict comparison rules out duplicate indices as
    // well as a wrong order.
    if (r) {
      EXPECT_LT(selected.tuples[r - 1].precursor_index, selected.tuples[r].precursor_index);
    }
  }
  // Plain data: scan centre 0, scan start 0, scan stop 1; frames inside the run.
  const auto last_frame = static_cast<std::uint32_t>(view->rts().size() - 1);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    EXPECT_EQ(groups.scan_center[i], 0u);
    EXPECT_EQ(groups.scan_start[i], 0u);
    EXPECT_EQ(groups.scan_stop[i], 1u);
    EXPECT_LE(groups.frame_start[i], groups.frame_center[i]);
    EXPECT_LE(groups.frame_center[i], groups.frame_stop[i]);
    EXPECT_LE(groups.frame_stop[i], last_frame);
  }

  // The same candidates on 8 threads.
  const auto parallel = select(*view, library, 8);
  // The scores are compared for exact equality, over whole containers with their empty slots:
  // neither a value nor its slot may depend on how the work is divided among threads.
  EXPECT_EQ(parallel.container.score, selected.container.score);
  EXPECT_EQ(parallel.container.frame_center, selected.container.frame_center);
  EXPECT_EQ(parallel.container.frame_start, selected.container.frame_start);
  EXPECT_EQ(parallel.container.frame_stop, selected.container.frame_stop);
  EXPECT_EQ(parallel.container.precursor_index, selected.container.precursor_index);
  EXPECT_EQ(parallel.container.rank, selected.container.rank);
}

// Library times off by up to 4 cycles either way: a tolerance of a few
// cycles still finds the apexes before the library time as well as those
// after it (the block around the range is wider than the range).
TEST(Selection, NarrowRtToleranceFindsApexesOnBothSides) {
  testing::TempDir dir;
  testing::SyntheticRunSpec spec;
  // Cycles, peptides and seed are those of the test above, so the planted peaks and library times
  // are the same and only the tolerance differs.
  spec.n_cycles = 300;
  spec.n_peptides = 60;
  spec.seed = 5;
  const auto run = testing::make_synthetic_run(spec);
  auto view = testing::open_synthetic_run(dir / "converted.vyx", run);
  const Library library(run);
  for (const float tolerance : {2.0f, 3.0f, 8.0f}) {
    SCOPED_TRACE(tolerance);
    auto params = test_parameters();
    params.rt_tolerance = tolerance;
    const auto groups = candidates_to_df(select(*view, library, 1, params).container);
    EXPECT_GE(apex_hit_rate(run, library, groups, view->cycle_length()), 0.95);
  }
}

TEST(Selection, RunWithoutMs1SelectsOnFragments) {
  testing::TempDir dir;
  testing::SyntheticRunSpec spec;
  spec.n_cycles = 200;
  spec.n_peptides = 30;
  spec.with_ms1 = false;
  spec.seed = 9;
  const auto run = testing::make_synthetic_run(spec);
  auto view = testing::open_synthetic_run(dir / "converted.vyx", run);
  // Without this check the test could pass on MS1 signal and say nothing about selecting on
  // fragments alone.
  ASSERT_FALSE(view->has_ms1());
  const Library library(run);
  const auto selected = select(*view, library, 2);
  EXPECT_GE(apex_hit_rate(run, library, candidates_to_df(selected.container), view->cycle_length()), 0.95);
}

TEST(Selection, PrecursorsWithoutCandidatesKeepEmptySlots) {
  testing::TempDir dir;
  testing::SyntheticRunSpec spec;
  spec.n_cycles = 120;
  spec.n_peptides = 3;
  const auto run = testing::make_synthetic_run(spec);
  auto view = testing::open_synthetic_run(dir / "converted.vyx", run);
  Library library(run);
  // Precursor 0 keeps 3 fragments only; precursor 1 has every fragment
  // shared (cardinality 2) and exclude_shared_ions drops them all.
  library.stop[0] = library.start[0] + 3;
  // The shared fragments are dropped under the default of exclude_shared_ions, which
  // test_parameters leaves alone; if that default changed, this precursor would get candidates.
  std::fill(library.cardinality.begin() + library.start[1], library.cardinality.begin() + library.stop[1], 2);
  const auto selected = select(*view, library, 1);
  // Tuples are in ascending precursor_index: peptide 2 first, peptide 0 last.
  for (std::size_t slot : {2u, 3u, 4u, 5u}) EXPECT_EQ(selected.container.score[slot], 0.0f) << slot;
  // The untouched precursor must still be found, otherwise empty slots would also result from a
  // selection that finds nothing at all.
  EXPECT_GT(selected.container.score[0], 0.0f);
  const auto groups = candidates_to_df(selected.container);
  for (auto p : groups.precursor_index) EXPECT_EQ(p, 10u);  // peptide 2 of 3
}

TEST(Selection, ContainerSlots) {
  testing::TempDir dir;
  testing::SyntheticRunSpec spec;
  spec.n_cycles = 60;
  spec.n_peptides = 2;
  const auto run = testing::make_synthetic_run(spec);
  auto view = testing::open_synthetic_run(dir / "converted.vyx", run);
  const Library library(run);
  const auto tuples = create_precursor_tuples(library.columns(), 2);
  // Two tuples with two candidates each need 4 slots, so 3 is one too few.
  auto container = create_candidate_container(3);
  const auto g = run_geometry(*view);
  const auto kernel = gaussian_kernel_2d(2, 30, 1.0, 1.0);
  EXPECT_THROW(parallel_select(view->get_kernel_arrays(), g, tuples, container, kernel, test_parameters(), 1),
               ValueError);
  // No precursors at all: an empty table with every column.
  auto none = create_candidate_container(0);
  parallel_select(view->get_kernel_arrays(), g, {}, none, kernel, test_parameters(), 1);
  EXPECT_EQ(candidates_to_df(none).to_table().column_names(), PeakGroupTable::column_names());
}

// An ion-mobility run in memory: 32 scans from 1.3 down to 0.7 1/K0, two
// frames per cycle after the zeroth frame (MS1 at odd frames, one MS2
// window group over [400, 600] at even frames), one map per group and scan,
// and one precursor eluting around cycle 50 and scan 16.
TEST(Selection, IonMobilityRunFindsThePlantedPeak) {
  constexpr int kScans = 32, kCycles = 100;
  const std::vector<float> fragments{450.2f, 520.3f, 610.4f, 700.5f, 820.6f, 905.7f};
  const double precursor_mz = 500.25;
  std::vector<float> rts, mobilities, mz_ranges;
  std::vector<std::int64_t> wpi, wi;
  std::vector<std::int32_t> scans;
  // The loop includes its upper bound, giving 201 frames: the zeroth frame and two for each of the
  // 100 cycles.
  for (int f = 0; f <= 2 * kCycles; ++f) rts.push_back(0.5f * static_cast<float>(f));
  for (int s = 0; s < kScans; ++s) mobilities.push_back(1.3f - 0.6f * static_cast<float>(s) / (kScans - 1));
  SpectraMaps spectra;
  for (int group = 0; group < 2; ++group)
    for (int s = 0; s < kScans; ++s) {
      std::vector<float> map_rts, mzs, ints;
      std::vector<std::int64_t> last;
      for (int c = 0; c < kCycles; ++c) {
        // Cycle c has its MS1 frame at 2c + 1 and its MS2 frame at 2c + 2, so cycle 50 is frames
        // 101 and 102.
        map_rts.push_back(rts[static_cast<std::size_t>(2 * c + 1 + group)]);
        const double d2 = (c - 50.0) * (c - 50.0) / 4.0 + (s - 16.0) * (s - 16.0) / 4.0;
        const float height = static_cast<float>(1e5 * std::exp(-0.5 * d2));
        // Heights of 1 or less are left out, which ends the peak 9 scans or cycles from its
        // centre. Scans further away get maps without any peaks, which the selection must cope
        // with.
        if (height > 1.0f) {
          if (group == 0) {
            for (int k = 0; k < 3; ++k) {
              // The isotopes are half the C12-C13 difference apart because the precursor has
              // charge 2; their heights are 1, 1/2 and 1/3 of the planted one.
              mzs.push_back(static_cast<float>(precursor_mz + k * foundation::DELTA_C12_C13 / 2));
              ints.push_back(height / static_cast<float>(k + 1));
            }
          } else {
            for (float mz : fragments) {
              mzs.push_back(mz);
              ints.push_back(height);
            }
          }
        }
        // This is the running end offset of each cycle's peaks, so it must be added for empty
        // cycles too: cycle c owns the peaks from last[c - 1] up to last[c].
        last.push_back(static_cast<std::int64_t>(mzs.size()));
      }
      wpi.push_back(group);
      // The size is read before the map is added below, so it is the index that map will get.
      wi.push_back(static_cast<std::int64_t>(spectra.size()));
      scans.push_back(s);
      // Each map takes two entries, lower and upper; MS1 maps have no isolation window and carry
      // NaN for both.
      mz_ranges.push_back(group == 0 ? std::nanf("") : 400.0f);
      mz_ranges.push_back(group == 0 ? std::nanf("") : 600.0f);
      spectra.push_back({SharedArray<float>(std::move(map_rts)), SharedArray<float>(std::move(mzs)),
                         SharedArray<float>(std::move(ints)), SharedArray<std::int64_t>(std::move(last))});
    }
  RunGeometry g;
  g.has_ms1 = true;
  g.has_mobility = true;
  g.mz_ranges = mz_ranges;
  g.window_precursor_indices = wpi;
  g.window_indices = wi;
  g.scan_indices = scans;
  g.cycle_length = 2;
  g.rts = rts;
  g.mobilities = mobilities;
  // Frame 0 belongs to no cycle, so a frame's cycle is (frame - 1) / 2.
  g.zeroth_frame = 1;

  const std::vector<std::int64_t> index{7};
  const std::vector<std::int32_t> charge{2};
  // The library values are slightly off the planted peak: 52 s against 50.5 s for frame 101, and
  // the mobility of scan 15 against scan 16. The centre found must therefore come from the signal.
  const std::vector<float> rt{52.0f}, mz{static_cast<float>(precursor_mz)}, mobility{mobilities[15]};
  const std::vector<float> isotopes{0.6f, 0.3f, 0.1f};
  const std::vector<std::int64_t> start{0}, stop{6};
  const std::vector<std::int32_t> ids(6, 0);
  const std::vector<std::uint8_t> cardinality(6, 1);
  const PrecursorColumns columns{index, charge, rt, mobility, mz, isotopes, 3, start, stop, ids, cardinality, fragments};
  auto params = test_parameters();
  // Scans are about 0.019 apart, so a tolerance of 0.1 reaches about 5 scans to each side and
  // includes the planted one.
  params.mobility_tolerance = 0.1f;
  const auto tuples = create_precursor_tuples(columns, params.candidates_per_precursor);
  auto container = create_candidate_container(2);
  const auto kernel = get_gaussian_kernel(2, kScans, rts, mobilities, true, 4.0, 0.5, 0.04, 1.0, 30, 30);
  ASSERT_EQ(kernel.height, 30);
  parallel_select(spectra, g, tuples, container, kernel, params, 2);
  const auto groups = candidates_to_df(container);
  ASSERT_GE(groups.size(), 1u);
  EXPECT_EQ(groups.precursor_index[0], 7u);
  EXPECT_EQ(groups.rank[0], 0u);
  EXPECT_NEAR(static_cast<double>(groups.scan_center[0]), 16.0, 1.0);
  // Cycle 50 is frame 101 (frames start after the zeroth frame).
  EXPECT_NEAR(static_cast<double>(groups.frame_center[0]), 101.0, 2.0);
  EXPECT_LT(groups.scan_start[0], groups.scan_center[0]);
  EXPECT_GT(groups.scan_stop[0], groups.scan_center[0]);
  EXPECT_LE(groups.scan_stop[0], static_cast<std::uint32_t>(kScans - 1));
  // A group's centre must be the first frame of its cycle, which here is the odd MS1 frame, never
  // the MS2 frame after it.
  EXPECT_EQ((groups.frame_center[0] - 1) % 2, 0u);
}

}  // namespace
}  // namespace karvost::peptide_search
