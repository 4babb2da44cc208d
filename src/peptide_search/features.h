#pragma once
// Candidate features: the column lists that name the values of a feature
// row (their order is the classifier's input contract), and the kernel that
// scores every peak-group candidate into one row of 58 values plus up to
// top-k fragment rows.
//
//   ExtractorParams params{geometry, cycle, cycle_shape, ...};
//   FeatureSlots slots(candidates.size(), params.top_k_fragments);
//   parallel_extract(spectra, candidates, params, slots, n_threads);
//   // slots.valid[i]: candidate i was extracted; slots.feature_row(i): its values
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "peptide_search/dense_xic.h"

namespace karvost::peptide_search {

// ---------------------------------------------------------------------------
// Feature column lists
// ---------------------------------------------------------------------------

inline constexpr std::size_t N_FEATURES = 43;
inline constexpr std::size_t N_ADDITIONAL_FEATURES = 15;
// Values per feature row: FEATURE_COLUMNS then ADDITIONAL_FEATURES.
inline constexpr std::size_t N_FEATURE_ROW = N_FEATURES + N_ADDITIONAL_FEATURES;

extern const std::array<std::string, N_FEATURES> FEATURE_COLUMNS;
extern const std::array<std::string, N_ADDITIONAL_FEATURES> ADDITIONAL_FEATURES;
// The allow-list of classifier inputs (70 names).
extern const std::array<std::string, 70> FULL_FEATURE_COLUMNS;
extern const std::array<std::string, 9> FRAGMENT_COLUMNS;
extern const std::array<std::string, 7> CANDIDATE_COLUMNS;

// ---------------------------------------------------------------------------
// Kernel records
// ---------------------------------------------------------------------------

// One candidate as the kernel reads it. The arrays are views of the caller's
// columns, which must outlive the tuple.
struct CandidateTuple {
  std::uint32_t output_slot = 0;
  std::uint32_t precursor_index = 0;
  std::int64_t channel = 0;  // carried, not read by the kernel
  std::uint8_t rank = 0;
  std::uint8_t n_aas = 0;
  std::uint32_t scan_start = 0, scan_stop = 0, scan_center = 0;
  std::uint32_t frame_start = 0, frame_stop = 0, frame_center = 0;
  std::int8_t charge = 0;
  float mz = 0.0f;
  std::span<const float> isotope_intensities;
  std::span<const std::int32_t> fragment_ids;
  std::span<const std::uint8_t> fragment_cardinalities;
  std::span<const float> fragment_mzs;              // library m/z as searched
  std::span<const float> theoretical_fragment_mzs;
  std::span<const float> fragment_intensities;      // library
};

// Settings and run geometry shared by every candidate of one call.
struct ExtractorParams {
  RunGeometry geometry;  // has_ms1, has_mobility, window table, rts, mobilities
  // The run's cycle array (1, positions per cycle, scans, 2): isolation
  // bounds per position and scan, -1 at MS1 positions.
  std::span<const float> cycle;
  std::array<std::int64_t, 4> cycle_shape{0, 0, 0, 0};
  std::size_t top_k_isotopes = 3;
  std::size_t top_k_fragments = 12;
  float fragment_mz_tolerance = 15.0f;   // ppm
  float precursor_mz_tolerance = 15.0f;  // ppm
  std::int64_t quant_window = 3;
  bool quant_all = false;
  bool exclude_shared_ions = true;
  float delta_mz = 0.5f;
};

// Preallocated outputs of one extraction call: one slot per candidate and
// top-k fragment rows per slot, all zero at creation. A fragment row whose
// theoretical m/z stays 0 is empty.
struct FeatureSlots {
  std::size_t n = 0;  // candidates
  std::size_t k = 0;  // fragment rows per candidate

  std::vector<std::uint8_t> valid;
  std::vector<std::uint32_t> precursor_index;
  std::vector<std::uint8_t> n_aas;
  std::vector<std::uint8_t> rank;
  std::vector<float> features;  // n x N_FEATURE_ROW

  std::vector<std::uint32_t> fragment_precursor_index;  // n x k each
  std::vector<float> fragment_theoretical_mz;
  std::vector<float> fragment_mz;
  std::vector<float> fragment_mz_observed;
  std::vector<float> fragment_height;
  std::vector<float> fragment_intensity;
  std::vector<float> fragment_mass_error;
  std::vector<float> fragment_correlation;
  std::vector<std::int32_t> fragment_id;

  FeatureSlots() = default;
  FeatureSlots(std::size_t n_candidates, std::size_t fragments_per_candidate);

  std::span<float> feature_row(std::size_t slot) {
    return {features.data() + slot * N_FEATURE_ROW, N_FEATURE_ROW};
  }
  std::span<const float> feature_row(std::size_t slot) const {
    return {features.data() + slot * N_FEATURE_ROW, N_FEATURE_ROW};
  }
};

// ---------------------------------------------------------------------------
// Kernels
// ---------------------------------------------------------------------------

// One loop iteration per candidate on a TBB arena of `n_threads` threads,
// each writing only its candidate's output slot. ValueError "No MS1 spectra"
// never arises: on a run without MS1 the precursor block is taken as empty.
// An error of one candidate (a limit outside the run) ends the whole call.
void parallel_extract(const SpectraMaps& spectra, std::span<const CandidateTuple> candidates,
                      const ExtractorParams& params, FeatureSlots& slots, int n_threads);

// Fills the slot `candidate.output_slot`; leaves it invalid when the
// candidate has too few fragments or no fragment signal.
void extract_candidate(const SpectraMaps& spectra, const CandidateTuple& candidate,
                       const ExtractorParams& params, FeatureSlots& slots);

// The quadrupole's transmission (isotopes, observations, scans) of each
// isotope m/z through the window bounds cycle[0, observation, scan, :]:
// logistic((x - lo) / 0.2) - logistic((x - hi) / 0.2). IndexError for an
// observation or scan outside the cycle array.
std::vector<float> get_quadrupole_transfer_function(std::span<const float> cycle,
                                                    const std::array<std::int64_t, 4>& cycle_shape,
                                                    std::span<const std::int64_t> observations,
                                                    std::span<const std::int64_t> scans,
                                                    std::span<const float> isotope_mzs);

// Template (observations, S, C): per isotope the aggregated precursor
// intensity (I, S, C) x its library intensity x its transfer (I, O, Q),
// summed over the isotopes. Q is 1 (broadcast over S) or S.
std::vector<float> calculate_template_single(std::span<const float> transfer, std::int64_t n_observations,
                                             std::int64_t q, std::span<const float> precursor_intensity,
                                             std::int64_t s, std::int64_t c,
                                             std::span<const float> isotope_intensities);

// mean_overlapping_mass_error (ppm) of a candidate with b and y fragments
// none of which overlap: the value the classifier's features were defined
// with.
inline constexpr float NO_OVERLAP_MASS_ERROR = 15.0f;

// The fragment-level results of one candidate.
struct FragmentFeatures {
  float n_observations = 0;
  float intensity_correlation = 0, height_correlation = 0;
  float intensity_fraction = 0, height_fraction = 0, area_fraction = 0, mz_fraction = 0;
  float mean_observation_score = 0;
  float mean_ms2_mass_error = 0, abs_mean_ms2_mass_error = 0;
  float n_overlapping = 0, mean_overlapping_intensity = 0, mean_overlapping_mass_error = 0;
  // Per fragment.
  std::vector<float> mz_observed;
  std::vector<float> mass_error;  // ppm; NaN where the fragment has no observed m/z
  std::vector<float> height;
  std::vector<float> intensity;   // normalised area
};

// The fragment stacks (F, O, S, C), frame profiles (F, O, C), frame RTs,
// importance (O), template (O, S, C) and the library m/z, intensities and
// ids of the F fragments.
struct FragmentFeatureInput {
  std::span<const float> intensity_stack;
  std::span<const float> mz_stack;
  std::span<const float> frame_profiles;
  std::span<const float> frame_rts;
  std::span<const float> importance;
  std::span<const float> template_stack;
  std::span<const float> library_mz;
  std::span<const float> library_intensity;
  std::span<const std::int32_t> fragment_ids;
  std::int64_t n_fragments = 0, n_observations = 0, n_scans = 0, n_cycles = 0;
};

FragmentFeatures fragment_features(const FragmentFeatureInput& input, std::int64_t quant_window = 3,
                                   bool quant_all = false);

}  // namespace karvost::peptide_search
