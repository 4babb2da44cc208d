// Candidate features: the column lists, the quadrupole model, the
// fragment-level features on hand-built blocks, and the per-candidate kernel
// on a synthetic run read back through the run view.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "foundation/errors.h"
#include "foundation/fragment_id.h"
#include "spectra_map_fixture.h"
#include "peptide_search/features.h"
#include "support/synthetic_run_view.h"
#include "support/temp_dir.h"

namespace karvost::peptide_search {
namespace {

using Vec = std::vector<float>;

// Gives the index of a feature in a slot's row, which holds the main list followed by the
// additional one. An unknown name records a failure and returns 0, so the caller can go on reading
// while the test is already marked as failed.
std::size_t position(std::string_view name) {
  for (std::size_t i = 0; i < N_FEATURES; ++i)
    if (FEATURE_COLUMNS[i] == name) return i;
  for (std::size_t i = 0; i < N_ADDITIONAL_FEATURES; ++i)
    if (ADDITIONAL_FEATURES[i] == name) return N_FEATURES + i;
  ADD_FAILURE() << "no feature " << name;
  return 0;
}

TEST(FeatureColumns, ListsFixTheClassifierInputs) {
  // Anchors at both ends of every list: a shifted name would shift every
  // later classifier input.
  EXPECT_EQ(FEATURE_COLUMNS.front(), "base_width_mobility");
  EXPECT_EQ(FEATURE_COLUMNS[17], "n_observations");
  EXPECT_EQ(FEATURE_COLUMNS[25], "f_masked");
  EXPECT_EQ(FEATURE_COLUMNS.back(), "mean_overlapping_mass_error");
  EXPECT_EQ(ADDITIONAL_FEATURES.front(), "ms2_mean_intensity_correlation");
  EXPECT_EQ(ADDITIONAL_FEATURES.back(), "longest_y_series");
  EXPECT_EQ(FULL_FEATURE_COLUMNS.front(), "reference_intensity_correlation");
  EXPECT_EQ(FULL_FEATURE_COLUMNS[24], "delta_rt");
  EXPECT_EQ(FULL_FEATURE_COLUMNS.back(), "alpha_xic_score");
  EXPECT_EQ(FRAGMENT_COLUMNS.front(), "precursor_index");
  EXPECT_EQ(FRAGMENT_COLUMNS.back(), "fragment_id");
  EXPECT_EQ(CANDIDATE_COLUMNS.front(), "elution_group_index");
  EXPECT_EQ(CANDIDATE_COLUMNS.back(), "frame_stop");

  // A set drops repeated names, so its size also shows whether a name was listed twice.
  const std::set<std::string> full(FULL_FEATURE_COLUMNS.begin(), FULL_FEATURE_COLUMNS.end());
  EXPECT_EQ(full.size(), 70u);
  std::size_t shared = 0;
  // count on a set is 0 or 1, so the sum is the number of main features that are also in the full
  // list.
  for (const auto& name : FEATURE_COLUMNS) shared += full.count(name);
  EXPECT_EQ(shared, 38u);
  for (const char* hidden :
       {"abs_weighted_mass_deviation", "area_fraction", "mz_fraction", "delta_frame_peak", "abs_mean_ms2_mass_error"})
    EXPECT_EQ(full.count(hidden), 0u) << hidden;
  std::set<std::string> all(FEATURE_COLUMNS.begin(), FEATURE_COLUMNS.end());
  all.insert(ADDITIONAL_FEATURES.begin(), ADDITIONAL_FEATURES.end());
  // The union reaches the full row length only if no name occurs twice, within a list or across
  // both. position() needs this to find a single index for a name.
  EXPECT_EQ(all.size(), N_FEATURE_ROW);
}

TEST(FeatureQuadrupole, TransferAndTemplate) {
  // Cycle (1, 2, 1, 2): position 0 is MS1 (-1, -1), position 1 the window
  // [400, 425].
  const Vec cycle = {-1, -1, 400, 425};
  // The flat cycle is read by position, then scan, then lower and upper edge, so position 1 at
  // scan 0 is the pair at indices 2 and 3.
  const std::array<std::int64_t, 4> shape = {1, 2, 1, 2};
  const std::vector<std::int64_t> obs = {1}, scans = {0};
  const Vec mzs = {412.5f, 400.0f, 390.0f};
  // One value per isotope m/z, observation and scan: 3 x 1 x 1.
  const auto t = get_quadrupole_transfer_function(cycle, shape, obs, scans, mzs);
  ASSERT_EQ(t.size(), 3u);
  EXPECT_NEAR(t[0], 1.0f, 1e-6);  // the middle of the window
  EXPECT_NEAR(t[1], 0.5f, 1e-6);  // on an edge: half of the logistic step
  EXPECT_NEAR(t[2], 0.0f, 1e-6);  // 10 m/z outside
  // Two positions exist, 0 and 1, so 2 is the first index out of range; the next check does the
  // same for the scans, of which there is one. Both must throw instead of reading past the cycle.
  EXPECT_THROW(get_quadrupole_transfer_function(cycle, shape, std::vector<std::int64_t>{2}, scans, mzs), IndexError);
  EXPECT_THROW(get_quadrupole_transfer_function(cycle, shape, obs, std::vector<std::int64_t>{1}, mzs), IndexError);

  // Template of 2 isotopes, 1 observation, Q = 1 broadcast over S = 2, C = 2:
  // sum over isotopes of precursor x library intensity x transfer.
  const Vec transfer = {1.0f, 0.5f};            // (I, O, Q)
  // Values 1 to 4 belong to the first isotope and 10 to 40 to the second, each laid out scan by
  // scan.
  const Vec precursor = {1, 2, 3, 4, 10, 20, 30, 40};  // (I, S, C)
  const auto templ = calculate_template_single(transfer, 1, 1, precursor, 2, 2, Vec{0.8f, 0.2f});
  // The first isotope is weighted by 0.8 x 1.0 and the second by 0.2 x 0.5 = 0.1. The first cell
  // is 1 x 0.8 + 10 x 0.1 = 1.8, and the last is 4 x 0.8 + 40 x 0.1 = 7.2.
  EXPECT_EQ(templ, (Vec{0.8f + 1.0f, 1.6f + 2.0f, 2.4f + 3.0f, 3.2f + 4.0f}));
}

// Input of fragment_features with one observation and one scan: the frame
// profiles are the intensity stack itself.
struct OneObservation {
  // The numbers of fragments and cycles, passed on as n_fragments and n_cycles; the stacks below
  // must hold f x c values.
  std::int64_t f, c;
  Vec intensity, mz, rts, templ, library_mz, library_intensity;
  std::vector<std::int32_t> ids;
  Vec importance{1.0f};

  // Fills the input with views of this object's vectors, so the object has to outlive the call
  // that uses the result.
  FragmentFeatureInput input() const {
    FragmentFeatureInput in;
    in.intensity_stack = intensity;
    in.mz_stack = mz;
    in.frame_profiles = intensity;
    in.frame_rts = rts;
    in.importance = importance;
    in.template_stack = templ;
    in.library_mz = library_mz;
    in.library_intensity = library_intensity;
    in.fragment_ids = ids;
    in.n_fragments = f;
    in.n_observations = 1;
    in.n_scans = 1;
    in.n_cycles = c;
    return in;
  }
};

// All test fragments are singly charged and without neutral loss, so they differ only in type and
// number.
std::int32_t frag(const char* type, int number) {
  return static_cast<std::int32_t>(foundation::encode_fragment_id(type, number, 1, "noloss"));
}

// Fragment i has the same elution shape scaled by i + 1, and its library share is 0.1 x (i + 1).
// Observed and expected intensities are thus exactly proportional, whichever ids are passed in,
// and expected results can be worked out by hand.
OneObservation four_fragments(std::vector<std::int32_t> ids) {
  OneObservation x;
  x.f = 4;
  x.c = 5;
  const Vec shape = {1, 2, 4, 2, 1};
  // Stored fragment by fragment: cycle k of fragment i is at i x 5 + k, and fragment 2 reads 3, 6,
  // 12, 6, 3.
  for (int i = 0; i < 4; ++i)
    for (float v : shape) x.intensity.push_back(v * static_cast<float>(i + 1));
  // Constant over the cycles and equal to the library m/z set below, which makes the expected mass
  // errors exactly 0.
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 5; ++k) x.mz.push_back(200.0f + 100.0f * static_cast<float>(i));
  x.rts = {0, 1, 2, 3, 4};
  x.templ = shape;
  x.library_mz = {200, 300, 400, 500};
  x.library_intensity = {0.1f, 0.2f, 0.3f, 0.4f};
  x.ids = std::move(ids);
  return x;
}

TEST(FeatureFragments, QuantWindowAndCorrelations) {
  const auto x = four_fragments({frag("b", 2), frag("b", 3), frag("b", 4), frag("b", 5)});
  const auto ff = fragment_features(x.input(), 3, false);
  // Five cycles with quant_window 3: w = min(5 / 2 - 1, 3) = 1, the three
  // middle cycles 2, 4, 2 of the first fragment: trapezoid area 6, times w.
  ASSERT_EQ(ff.intensity.size(), 4u);
  // Two trapezoids one second wide: (2 + 4) / 2 + (4 + 2) / 2 = 6. The last fragment is four times
  // as high and gives 24.
  EXPECT_FLOAT_EQ(ff.intensity[0], 6.0f);
  EXPECT_FLOAT_EQ(ff.intensity[3], 24.0f);
  // Areas and heights are proportional to the library shares.
  EXPECT_NEAR(ff.intensity_correlation, 1.0f, 1e-6);
  EXPECT_NEAR(ff.height_correlation, 1.0f, 1e-6);
  // Each of the four fragments has signal and an observed m/z, so both shares are full.
  EXPECT_EQ(ff.intensity_fraction, 1.0f);
  EXPECT_EQ(ff.mz_fraction, 1.0f);
  EXPECT_EQ(ff.n_observations, 5.0f);  // cycles of the template
  EXPECT_EQ(ff.mean_observation_score, 1.0f);
  // Observed m/z equal to the library m/z: no mass error.
  for (float e : ff.mass_error) EXPECT_EQ(e, 0.0f);
  // Only b ions: no overlap statistics.
  EXPECT_EQ(ff.n_overlapping, 0.0f);
  EXPECT_EQ(ff.mean_overlapping_intensity, 0.0f);
  EXPECT_EQ(ff.mean_overlapping_mass_error, 0.0f);
}

TEST(FeatureFragments, BYOverlapTable) {
  struct Case {
    std::vector<std::int32_t> ids;
    float n, intensity, mass_error;
    const char* what;
  };
  // A b ion overlaps if its number is above the lowest y number, a y ion if its number is below
  // the highest b number. When both series are present but apart, the mass error is 15; when one
  // series is missing, it is 0.
  const std::vector<Case> cases = {
      {{frag("b", 2), frag("b", 3), frag("y", 4), frag("y", 5)}, 0, 0, 15.0f, "b and y apart"},
      // max b 5, min y 3: y3 < 5 and b5 > 3 overlap; their areas 6 x (2, 4).
      {{frag("b", 2), frag("b", 5), frag("y", 3), frag("y", 6)}, 2, 15.0f, 0.0f, "b5 and y3 overlap"},
      {{frag("y", 2), frag("y", 3), frag("y", 4), frag("y", 5)}, 0, 0, 0, "y ions only"},
  };
  for (const auto& c : cases) {
    // The temporary that owns the vectors lives until the end of this full expression, so the
    // views taken by input() are valid during the call. Storing the input in a variable first
    // would leave them dangling.
    const auto ff = fragment_features(four_fragments(c.ids).input(), 3, false);
    EXPECT_EQ(ff.n_overlapping, c.n) << c.what;
    // In the overlapping case b5 is the second fragment with area 12 and y3 the third with area
    // 18, whose mean is 15.
    EXPECT_FLOAT_EQ(ff.mean_overlapping_intensity, c.intensity) << c.what;
    EXPECT_FLOAT_EQ(ff.mean_overlapping_mass_error, c.mass_error) << c.what;
  }
}

TEST(FeatureFragments, FragmentWithoutObservedMzHasNoMassError) {
  // Two observations; the template lies entirely in observation 0, so
  // observation 1 has importance 0. Fragment 3 is seen only there: its
  // height weights are all 0 and its observed m/z stays 0. Its mass error
  // is missing, not -1e6 ppm, and the means leave it out.
  FragmentFeatureInput in;
  const std::int64_t f = 4, o = 2, c = 4;
  // The flat index is (fragment x 2 + observation) x 4 + cycle, so fragment 3 in observation 1
  // starts at (3 x 2 + 1) x 4 = 28. Cells that aren't set stay 0, which means no signal and no
  // m/z.
  Vec intensity(static_cast<std::size_t>(f * o * c), 0.0f), mz(intensity.size(), 0.0f);
  const Vec lib_mz = {200, 300, 400, 500};
  for (std::int64_t i = 0; i < f; ++i) {
    const std::int64_t obs = i == 3 ? 1 : 0;
    for (std::int64_t k = 0; k < c; ++k) {
      // Alternates 1, 2, 1, 2, so the profile is not flat and has a height in the middle cycles.
      intensity[static_cast<std::size_t>((i * o + obs) * c + k)] = static_cast<float>(1 + k % 2);
      // 10 ppm above the library m/z.
      mz[static_cast<std::size_t>((i * o + obs) * c + k)] = lib_mz[static_cast<std::size_t>(i)] * 1.00001f;
    }
  }
  const Vec templ = {1, 2, 2, 1, 0, 0, 0, 0};  // (O, S = 1, C)
  // Set by hand to agree with the template, whose values sum to 6 in observation 0 and to 0 in
  // observation 1.
  const Vec importance = {1.0f, 0.0f};
  const Vec rts = {0, 1, 2, 3};
  const Vec lib_int = {0.25f, 0.25f, 0.25f, 0.25f};
  const std::vector<std::int32_t> ids = {frag("b", 2), frag("b", 3), frag("y", 2), frag("y", 5)};
  in.intensity_stack = intensity;
  in.mz_stack = mz;
  // With a single scan there is nothing to sum over, so the profiles are the intensities
  // themselves.
  in.frame_profiles = intensity;
  in.frame_rts = rts;
  in.importance = importance;
  in.template_stack = templ;
  in.library_mz = lib_mz;
  in.library_intensity = lib_int;
  in.fragment_ids = ids;
  in.n_fragments = f;
  in.n_observations = o;
  in.n_scans = 1;
  in.n_cycles = c;
  const auto ff = fragment_features(in, 3, false);
  EXPECT_EQ(ff.mz_observed[3], 0.0f);
  // From an observed m/z of 0 the plain formula would give (0 - 500) / 500 x 1e6 = -1e6.
  EXPECT_TRUE(std::isnan(ff.mass_error[3]));
  // The tolerance allows for float rounding: near 200 neighbouring floats are about 1.5e-5 apart,
  // which is 0.08 ppm.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(ff.mass_error[static_cast<std::size_t>(i)], 10.0f, 0.1f);
  // The mean of the three known errors. Including the NaN would make it NaN, and including -1e6
  // would swamp it.
  EXPECT_NEAR(ff.mean_ms2_mass_error, 10.0f, 0.1f);
  EXPECT_NEAR(ff.abs_mean_ms2_mass_error, 10.0f, 0.1f);
  // Three of four fragments have an observed m/z, and their library shares are equal.
  EXPECT_EQ(ff.mz_fraction, 0.75f);
  // Highest b number 3, lowest y number 2: y2 (< 3) and b3 (> 2) overlap,
  // y5 does not. Both overlapping fragments have a mass error.
  EXPECT_EQ(ff.n_overlapping, 2.0f);
  EXPECT_NEAR(ff.mean_overlapping_mass_error, 10.0f, 0.1f);
}

// ---------------------------------------------------------------------------
// The kernel on a synthetic run.

class FeatureKernel : public ::testing::Test {
 protected:
  // Runs once for the suite, since making and opening a run is the slow part. The tests share both
  // runs and only read them.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    testing::SyntheticRunSpec spec;
    spec.n_cycles = 120;
    spec.n_peptides = 12;
    run_ = new testing::SyntheticRun(testing::make_synthetic_run(spec));
    view_ = new readers::VYXDIARunPtr(testing::open_synthetic_run(*dir_ / "converted.vyx", *run_));
    // Changed after the first run was made, so the two runs follow the same spec except for MS1.
    // They are stored under different names in one directory.
    spec.with_ms1 = false;
    run_no_ms1_ = new testing::SyntheticRun(testing::make_synthetic_run(spec));
    view_no_ms1_ = new readers::VYXDIARunPtr(testing::open_synthetic_run(*dir_ / "no_ms1.vyx", *run_no_ms1_));
  }
  // The views go first, while the runs and the directory with their files still exist; the
  // directory goes last.
  static void TearDownTestSuite() {
    delete view_;
    delete view_no_ms1_;
    delete run_;
    delete run_no_ms1_;
    delete dir_;
  }

  // The cycle is a span on the view's storage, so the view must outlive the parameters. Settings
  // not assigned here keep their defaults.
  static ExtractorParams params_of(const readers::DIARun& view) {
    ExtractorParams p;
    p.geometry = run_geometry(view);
    p.cycle = view.cycle().flat().span();
    const auto& s = view.cycle().shape();
    p.cycle_shape = {s[0], s[1], s[2], s[3]};
    return p;
  }

  // A candidate over 15 cycles around the peptide's apex, with views of
  // the peptide's arrays (first `n_fragments` of them).
  struct Owned {
    std::vector<std::uint8_t> cardinalities;
  };
  static CandidateTuple candidate_of(const testing::SyntheticRun& run, std::size_t i, std::int64_t cycle_length,
                                     Owned& owned, std::size_t n_fragments = 1000, std::uint32_t slot = 0) {
    const auto& p = run.peptides[i];
    const std::int64_t apex = run.cycle_of(p.apex_rt);
    // The default of 1000 is above the number of fragments of these peptides and so means all of
    // them.
    const std::size_t nf = std::min(n_fragments, p.fragment_mzs.size());
    // May reallocate, which would leave the view of an earlier candidate dangling. Each candidate
    // therefore needs its own Owned.
    owned.cardinalities.assign(nf, 1);
    CandidateTuple c;
    // Decides where the kernel writes its results, so it must be distinct among candidates
    // extracted together.
    c.output_slot = slot;
    c.precursor_index = static_cast<std::uint32_t>(i);
    c.rank = 0;
    c.n_aas = static_cast<std::uint8_t>(p.sequence.size());
    c.scan_start = 0;
    c.scan_stop = 1;
    c.scan_center = 0;
    // The window [apex - 7, apex + 8) in cycles, scaled to frames. The apex must be at least 7, or
    // the unsigned start wraps around.
    c.frame_start = static_cast<std::uint32_t>((apex - 7) * cycle_length);
    c.frame_stop = static_cast<std::uint32_t>((apex + 8) * cycle_length);
    c.frame_center = static_cast<std::uint32_t>(apex * cycle_length);
    c.charge = static_cast<std::int8_t>(p.charge);
    c.mz = static_cast<float>(p.precursor_mz);
    // This and the fragment arrays are views into the run's own peptide, which stays alive for the
    // whole suite.
    c.isotope_intensities = p.isotope_intensities;
    c.fragment_ids = std::span<const std::int32_t>(p.fragment_ids).first(nf);
    c.fragment_cardinalities = owned.cardinalities;
    c.fragment_mzs = std::span<const float>(p.fragment_mzs).first(nf);
    c.theoretical_fragment_mzs = c.fragment_mzs;
    c.fragment_intensities = std::span<const float>(p.fragment_intensities).first(nf);
    return c;
  }

  // Pointers, because the suite's static set-up fills them and its tear-down controls the order in
  // which they are destroyed.
  static testing::TempDir* dir_;
  static testing::SyntheticRun* run_;
  static testing::SyntheticRun* run_no_ms1_;
  static readers::VYXDIARunPtr* view_;
  static readers::VYXDIARunPtr* view_no_ms1_;
};

testing::TempDir* FeatureKernel::dir_ = nullptr;
testing::SyntheticRun* FeatureKernel::run_ = nullptr;
testing::SyntheticRun* FeatureKernel::run_no_ms1_ = nullptr;
readers::VYXDIARunPtr* FeatureKernel::view_ = nullptr;
readers::VYXDIARunPtr* FeatureKernel::view_no_ms1_ = nullptr;

TEST_F(FeatureKernel, PlantedPeptideGivesAFullRow) {
  const auto& view = **view_;
  const auto spectra = view.get_kernel_arrays();
  const auto params = params_of(view);
  Owned owned;
  const auto cand = candidate_of(*run_, 0, params.geometry.cycle_length, owned);
  // One slot with room for the top fragments; the candidate's output_slot is 0 by default and
  // matches it.
  FeatureSlots slots(1, params.top_k_fragments);
  extract_candidate(spectra, cand, params, slots);
  ASSERT_TRUE(slots.valid[0]);
  const auto row = slots.feature_row(0);
  auto v = [&](const char* name) { return row[position(name)]; };

  // Data without ion mobility.
  EXPECT_EQ(v("fragment_scan_correlation"), 0.0f);
  EXPECT_EQ(v("template_scan_correlation"), 0.0f);
  EXPECT_EQ(v("mobility_fwhm"), 0.0f);
  EXPECT_EQ(v("base_width_mobility"), 0.0f);
  // Without a mobility axis the first entry of the mobility array stands for the only scan.
  EXPECT_EQ(v("mobility_observed"), view.mobilities()[0]);
  // Never filled.
  EXPECT_EQ(v("template_frame_correlation"), 0.0f);
  EXPECT_EQ(v("n_b_ions"), 0.0f);
  EXPECT_EQ(v("n_y_ions"), 0.0f);
  // 15 cycles in the candidate.
  EXPECT_EQ(v("n_observations"), 15.0f);
  EXPECT_EQ(v("rt_observed"), view.rts()[cand.frame_center]);
  // The stop is exclusive, so the width runs from the first frame of the window to frame_stop - 1.
  EXPECT_EQ(v("base_width_rt"), view.rts()[cand.frame_stop - 1] - view.rts()[cand.frame_start]);
  // A planted peptide: isotopes and fragments co-elute.
  EXPECT_GT(v("mono_ms1_intensity"), 0.0f);
  EXPECT_GT(v("isotope_intensity_correlation"), 0.8f);
  EXPECT_GT(v("fragment_frame_correlation"), 0.5f);
  EXPECT_EQ(v("f_masked"), 1.0f);
  EXPECT_LT(std::fabs(v("mean_ms2_mass_error")), 5.0f);

  // Fragment rows: the 12 most intense library fragments, in descending
  // library intensity.
  std::vector<float> lib;
  for (std::size_t j = 0; j < slots.k; ++j) {
    // A theoretical m/z of 0 marks an empty row; this peptide has enough fragments to fill each
    // one.
    ASSERT_GT(slots.fragment_theoretical_mz[j], 0.0f) << j;
    const auto& p = run_->peptides[0];
    // Finds the library fragment of an output row by its m/z. Exact float equality works because
    // the kernel passes the library value through unchanged.
    const auto at = std::find(p.fragment_mzs.begin(), p.fragment_mzs.end(), slots.fragment_mz[j]);
    ASSERT_NE(at, p.fragment_mzs.end());
    lib.push_back(p.fragment_intensities[static_cast<std::size_t>(at - p.fragment_mzs.begin())]);
    EXPECT_FALSE(std::isnan(slots.fragment_mass_error[j]));
  }
  // Ascending order read from the back is descending order from the front; equal neighbours are
  // allowed.
  EXPECT_TRUE(std::is_sorted(lib.rbegin(), lib.rend()));
}

TEST_F(FeatureKernel, FourFragmentsAreEnoughThreeAreNot) {
  const auto& view = **view_;
  const auto spectra = view.get_kernel_arrays();
  const auto params = params_of(view);
  // Both sides of the minimum number of fragments. Each case gets fresh slots, so a valid flag
  // from the first can't carry over to the second.
  for (const auto& [n, valid] : std::vector<std::pair<std::size_t, bool>>{{4, true}, {3, false}}) {
    Owned owned;
    const auto cand = candidate_of(*run_, 1, params.geometry.cycle_length, owned, n);
    FeatureSlots slots(1, params.top_k_fragments);
    extract_candidate(spectra, cand, params, slots);
    // Too few fragments is no error: the call returns normally and leaves the slot invalid.
    EXPECT_EQ(slots.valid[0] != 0, valid) << n << " fragments";
    EXPECT_EQ(slots.precursor_index[0], 1u);  // written in any case
  }
}

TEST_F(FeatureKernel, RunWithoutMs1ScoresFragmentsAlone) {
  const auto& view = **view_no_ms1_;
  ASSERT_FALSE(view.has_ms1());
  const auto spectra = view.get_kernel_arrays();
  const auto params = params_of(view);
  Owned owned;
  const auto cand = candidate_of(*run_no_ms1_, 0, params.geometry.cycle_length, owned);
  FeatureSlots slots(1, params.top_k_fragments);
  ASSERT_NO_THROW(extract_candidate(spectra, cand, params, slots));
  ASSERT_TRUE(slots.valid[0]);
  const auto row = slots.feature_row(0);
  // The MS1 features are 0, not NaN, when there is no precursor signal, so the row stays usable.
  EXPECT_EQ(row[position("mono_ms1_intensity")], 0.0f);
  EXPECT_EQ(row[position("isotope_intensity_correlation")], 0.0f);
  // A zero template weighs the single observation fully.
  EXPECT_EQ(row[position("mean_observation_score")], 1.0f);
  // Fragment co-elution is measured among the fragments, so it doesn't depend on MS1.
  EXPECT_GT(row[position("fragment_frame_correlation")], 0.5f);
}

TEST_F(FeatureKernel, SameSlotsOnOneAndEightThreads) {
  const auto& view = **view_;
  const auto spectra = view.get_kernel_arrays();
  const auto params = params_of(view);
  // Sized in advance, so that the elements don't move while the candidates hold views of them.
  std::vector<Owned> owned(run_->peptides.size());
  std::vector<CandidateTuple> cands;
  // Every peptide twice: at its apex and shifted away from it.
  for (std::size_t i = 0; i < run_->peptides.size(); ++i) {
    cands.push_back(candidate_of(*run_, i, params.geometry.cycle_length, owned[i], 1000,
                                 static_cast<std::uint32_t>(2 * i)));
    // A copy, not a reference, because the push_back below may reallocate the vector. It shares
    // its original's array views, which is fine as they are only read.
    auto off = cands.back();
    // Peptide 3 writes to slots 6 and 7, so no two candidates meet in a slot.
    off.output_slot = static_cast<std::uint32_t>(2 * i + 1);
    const auto shift = static_cast<std::uint32_t>(10 * params.geometry.cycle_length);
    // All three frame numbers move by the same 10 cycles, which keeps the window's width and the
    // centre's place in it.
    off.frame_start += shift;
    off.frame_stop += shift;
    off.frame_center += shift;
    cands.push_back(off);
  }
  FeatureSlots one(cands.size(), params.top_k_fragments), eight(cands.size(), params.top_k_fragments);
  parallel_extract(spectra, cands, params, one, 1);
  parallel_extract(spectra, cands, params, eight, 8);
  std::size_t n_valid = 0;
  for (auto v : one.valid) n_valid += v;
  // At least 12 of the 24 candidates must be valid; otherwise two mostly empty results would
  // compare equal.
  EXPECT_GE(n_valid, run_->peptides.size());
  EXPECT_EQ(one.valid, eight.valid);
  // Bitwise, so that NaN entries compare too.
  auto same = [](const auto& a, const auto& b) {
    // Sizes are compared first because memcmp reads as many bytes from b as a holds.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0;
  };
  EXPECT_TRUE(same(one.features, eight.features));
  EXPECT_TRUE(same(one.fragment_mass_error, eight.fragment_mass_error));
  EXPECT_TRUE(same(one.fragment_intensity, eight.fragment_intensity));
  EXPECT_TRUE(same(one.fragment_correlation, eight.fragment_correlation));

  // A slot given to two candidates would be written by two threads at once.
  cands[1].output_slot = 0;
  // Candidate 1 now claims the slot of candidate 0. The call must refuse with an exception instead
  // of starting its threads.
  EXPECT_THROW(parallel_extract(spectra, cands, params, one, 2), ValueError);
}


// ---------------------------------------------------------------------------
// The kernel on a small ion-mobility run.

namespace tims {

using karvost::testing::make_map;
using karvost::testing::Spectrum;


// Window group 0 (MS1) and 1 ([400, 425]) at six mobility scans, one map per
// (group, scan). Frame 0 is the zeroth frame; cycle k is frames 2k + 1 (MS1)
// and 2k + 2 (MS2), frame f at f x 0.5 s. One precursor (m/z 410.2, 2+)
// elutes around cycle 10 and scan 2.5 with five fragments.
struct Run {
  static constexpr std::int64_t kScans = 6, kCycles = 20;
  SpectraMaps spectra;
  // Two values, lower and upper edge, for each map, in the order in which the maps are added.
  std::vector<float> mz_ranges;
  std::vector<std::int64_t> wpi, wi;
  std::vector<std::int32_t> scans;
  // One value per scan, falling as the scan number rises.
  std::vector<float> rts, mobilities{1.2f, 1.1f, 1.0f, 0.9f, 0.8f, 0.7f};
  std::vector<float> cycle;
  std::vector<float> iso_mz, iso_int{0.6f, 0.3f, 0.1f};
  std::vector<float> frag_mz{200.1f, 250.15f, 300.2f, 350.2f, 450.3f}, frag_int{1.0f, 0.8f, 0.6f, 0.4f, 0.2f};
  std::vector<std::int32_t> frag_ids;
  std::vector<std::uint8_t> card{1, 1, 1, 1, 1};

  Run() {
    // Neighbouring isotopes of a 2+ ion lie about half an m/z unit apart: 410.2, 410.7017 and
    // 411.2034.
    for (int k = 0; k < 3; ++k) iso_mz.push_back(410.2f + 0.5017f * static_cast<float>(k));
    // In the order of frag_mz: b2 belongs to 200.1, y2 to 250.15, and so on up to y4 at 450.3.
    for (auto [t, n] : std::vector<std::pair<const char*, int>>{{"b", 2}, {"y", 2}, {"b", 3}, {"y", 3}, {"y", 4}})
      frag_ids.push_back(static_cast<std::int32_t>(foundation::encode_fragment_id(t, n, 1, "noloss")));
    // 42 entries, from 0 to 20.5 s. The last MS2 frame is 2 x 19 + 2 = 40, so each frame used has
    // a time.
    for (std::int64_t f = 0; f <= 2 * kCycles + 1; ++f) rts.push_back(0.5f * static_cast<float>(f));
    // A Gaussian in both directions, with a standard deviation of 2 cycles and 1 scan. Its centre
    // lies between scans 2 and 3, which get equal signal: at cycle 10 each has 1e5 x exp(-0.125),
    // about 88,250.
    auto elution = [](std::int64_t c, std::int64_t s) {
      const double dc = (static_cast<double>(c) - 10.0) / 2.0, ds = (static_cast<double>(s) - 2.5) / 1.0;
      return static_cast<float>(1e5 * std::exp(-0.5 * (dc * dc + ds * ds)));
    };
    // Maps are added group by group and scan by scan, so the map of group 1 at scan 4 has index 1
    // x 6 + 4 = 10. The index arrays filled below record the same order.
    for (std::int64_t g = 0; g < 2; ++g)
      for (std::int64_t s = 0; s < kScans; ++s) {
        std::vector<float> map_rts;
        std::vector<Spectrum> spectra_of_map;
        for (std::int64_t c = 0; c < kCycles; ++c) {
          // Group 0 takes the MS1 frame of the cycle and group 1 the MS2 frame after it: cycle 10
          // gives frames 21 and 22, at 10.5 and 11 s.
          map_rts.push_back(rts[static_cast<std::size_t>(2 * c + 1 + g)]);
          Spectrum sp;
          const float e = elution(c, s);
          const auto& mzs = g == 0 ? iso_mz : frag_mz;
          const auto& ints = g == 0 ? iso_int : frag_int;
          for (std::size_t k = 0; k < mzs.size(); ++k)
            if (e * ints[k] > 1.0f) sp.push_back({mzs[k], e * ints[k]});
          // Added last, as its m/z is above all the others and the peaks stay in ascending order.
          // It also keeps spectra far from the apex from being empty.
          sp.push_back({1000.0f, 5.0f});  // a constant peak that nothing queries
          spectra_of_map.push_back(std::move(sp));
        }
        spectra.push_back(make_map(map_rts, spectra_of_map));
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // MS1 maps have NaN edges here, while the cycle array below marks MS1 with -1.
        mz_ranges.push_back(g == 0 ? nan : 400.0f);
        mz_ranges.push_back(g == 0 ? nan : 425.0f);
        wpi.push_back(g);
        // The index of the map just added, so this must follow the push_back above.
        wi.push_back(static_cast<std::int64_t>(spectra.size()) - 1);
        scans.push_back(static_cast<std::int32_t>(s));
      }
    // Filled by position, scan and edge, 2 x 6 x 2 = 24 values, as the shape given in params()
    // requires.
    for (std::int64_t position = 0; position < 2; ++position)
      for (std::int64_t s = 0; s < kScans; ++s) {
        cycle.push_back(position == 0 ? -1.0f : 400.0f);
        cycle.push_back(position == 0 ? -1.0f : 425.0f);
      }
  }

  ExtractorParams params() const {
    ExtractorParams p;
    p.geometry.has_ms1 = true;
    p.geometry.has_mobility = true;
    p.geometry.mz_ranges = mz_ranges;
    p.geometry.window_precursor_indices = wpi;
    p.geometry.window_indices = wi;
    p.geometry.scan_indices = scans;
    p.geometry.cycle_length = 2;
    p.geometry.rts = rts;
    p.geometry.mobilities = mobilities;
    // Cycles start at frame 1, after the extra frame 0, so cycle k begins at frame 1 + 2k.
    p.geometry.zeroth_frame = 1;
    p.cycle = cycle;
    p.cycle_shape = {1, 2, kScans, 2};
    return p;
  }

  // Slot, precursor index and rank keep their defaults, which suits a single candidate written to
  // slot 0.
  CandidateTuple candidate() const {
    CandidateTuple c;
    c.n_aas = 9;
    c.scan_start = 0;
    c.scan_stop = kScans;
    c.scan_center = 2;
    // Frames 5 to 36, with the stop at 37: 16 whole cycles around cycle 10.
    c.frame_start = 2 * 2 + 1;  // cycles [2, 18)
    c.frame_stop = 2 * 18 + 1;
    c.frame_center = 2 * 10 + 1;
    c.charge = 2;
    c.mz = 410.2f;
    c.isotope_intensities = iso_int;
    c.fragment_ids = frag_ids;
    c.fragment_cardinalities = card;
    c.fragment_mzs = frag_mz;
    c.theoretical_fragment_mzs = frag_mz;
    c.fragment_intensities = frag_int;
    return c;
  }
};

}  // namespace tims

TEST(FeatureKernelMobility, CoElutingFragmentsCorrelateInMobility) {
  const tims::Run run;
  const auto params = run.params();
  FeatureSlots slots(1, params.top_k_fragments);
  const auto cand = run.candidate();
  extract_candidate(run.spectra, cand, params, slots);
  ASSERT_TRUE(slots.valid[0]);
  const auto row = slots.feature_row(0);
  auto v = [&](const char* name) { return row[position(name)]; };
  // The fragments share one Gaussian and differ only in scale, so their profiles agree closely in
  // mobility as well as in time.
  EXPECT_GT(v("fragment_scan_correlation"), 0.9f);
  EXPECT_GT(v("template_scan_correlation"), 0.9f);
  EXPECT_GT(v("fragment_frame_correlation"), 0.9f);
  EXPECT_GT(v("mobility_fwhm"), 0.0f);
  // The window covers all six scans, so the width is the first mobility minus the last.
  EXPECT_FLOAT_EQ(v("base_width_mobility"), 1.2f - 0.7f);
  // The mobility at scan_center, which is index 2.
  EXPECT_FLOAT_EQ(v("mobility_observed"), 1.0f);
  EXPECT_EQ(v("rt_observed"), run.rts[cand.frame_center]);
  EXPECT_EQ(v("n_observations"), 16.0f);
  EXPECT_GT(v("mono_ms1_intensity"), 0.0f);
  EXPECT_GT(v("isotope_intensity_correlation"), 0.9f);
  // The apex lies at the block's middle cycle.
  EXPECT_NEAR(v("delta_frame_peak"), 0.0f, 1.0f);
  // The peaks sit exactly at the library m/z, so only rounding can remain.
  for (std::size_t j = 0; j < 5; ++j) EXPECT_NEAR(slots.fragment_mass_error[j], 0.0f, 0.1f) << j;
  EXPECT_EQ(slots.fragment_theoretical_mz[5], 0.0f);  // five fragments: the sixth row is empty
}

}  // namespace
}  // namespace karvost::peptide_search
