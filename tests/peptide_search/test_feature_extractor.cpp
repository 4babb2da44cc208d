// The feature extractor: candidate and library tables in, feature and
// fragment tables out, on a synthetic run with planted peptides and their
// mutation decoys read back through the run view.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "foundation/constants.h"
#include "foundation/errors.h"
#include "peptide_search/feature_extractor.h"
#include "peptide_search/selection.h"
#include "support/synthetic_run_view.h"
#include "support/temp_dir.h"

namespace karvost::peptide_search {
namespace {

using foundation::ListData;

// Second and second-to-last residues swapped for another, as a mutation
// decoy does: every b ion from b2 on and every y ion from y2 on shifts.
char mutate(char residue) {
  // The table covers the twenty standard residue letters and maps none to itself or to a residue
  // of equal mass, so each swap moves the fragment masses. It isn't symmetric: G gives L, but L
  // gives V. A letter outside it makes at() throw std::out_of_range.
  static const std::map<char, char> table = {
      {'G', 'L'}, {'A', 'L'}, {'V', 'L'}, {'L', 'V'}, {'I', 'V'}, {'F', 'L'}, {'M', 'L'}, {'P', 'L'}, {'W', 'L'},
      {'S', 'T'}, {'C', 'S'}, {'T', 'S'}, {'Y', 'S'}, {'H', 'S'}, {'K', 'L'}, {'R', 'L'}, {'Q', 'N'}, {'E', 'D'},
      {'N', 'Q'}, {'D', 'E'}};
  return table.at(residue);
}

// Masses are looked up by letter with an offset of one: 'A' reads index 1 and 'G' index 7. Only
// upper-case residue letters give a meaningful index.
double residue_mass(char r) { return foundation::AA_MASSES[static_cast<std::size_t>(r - 'A' + 1)]; }

// Owns everything an extraction reads. Members are destroyed in reverse order, so the view on the
// stored run goes before the directory that holds its file; keep dir declared first.
struct Fixture {
  testing::TempDir dir;
  testing::SyntheticRun run;
  readers::VYXDIARunPtr view;
  Table library;     // targets at even, decoys at odd precursor_index
  Table candidates;  // one candidate per precursor at its target's apex

  // Dense noise, so that the decoys' fragment m/z find peaks too and most
  // decoys are extracted: the comparison is then between scores.
  explicit Fixture(std::size_t n_peptides = 16, std::size_t n_cycles = 150, std::size_t noise_peaks = 1500) {
    // The steps depend on each other: the run is made from the spec, the view opens the file
    // written from that run, and build_tables reads both the run's peptides and the view's cycle
    // length.
    testing::SyntheticRunSpec spec;
    spec.n_cycles = n_cycles;
    spec.n_peptides = n_peptides;
    spec.noise_peaks = noise_peaks;
    run = testing::make_synthetic_run(spec);
    view = testing::open_synthetic_run(dir / "converted.vyx", run);
    build_tables();
  }

  // Appends a target row and then its decoy row for each peptide, to both tables in step, so the
  // row number equals precursor_index in either one. Peptide 3 gives rows 6 and 7, both in elution
  // group 3. The tests index by this.
  void build_tables() {
    // Frames per cycle, used below to turn cycle numbers into frame numbers.
    const std::int64_t cl = view->cycle_length();
    std::vector<std::int64_t> precursor_index;
    std::vector<std::string> sequence;
    std::vector<std::int32_t> charge, n_aas, elution_group, channel;
    std::vector<bool> decoy;
    std::vector<float> mz, rt;
    ListData<float> iso, frag_mz, frag_int, theo;
    ListData<std::int32_t> frag_id, card;
    std::vector<std::uint32_t> c_prec, c_scan_center, c_scan_start, c_scan_stop, c_frame_center, c_frame_start,
        c_frame_stop;
    std::vector<std::int32_t> c_rank, c_group;
    std::vector<float> c_score;
    std::vector<bool> c_decoy;
    for (std::size_t i = 0; i < run.peptides.size(); ++i) {
      const auto& p = run.peptides[i];
      const std::size_t n = p.sequence.size();
      // The shift of a b ion is the mass difference of the second residue: G to L gives about
      // 113.084 - 57.021 = 56.063. It is added without dividing by a charge, which is the m/z
      // shift of a singly charged fragment.
      const double d_b = residue_mass(mutate(p.sequence[1])) - residue_mass(p.sequence[1]);
      // The y ions get the difference of the second-to-last residue, since they are counted from
      // the other end of the peptide.
      const double d_y = residue_mass(mutate(p.sequence[n - 2])) - residue_mass(p.sequence[n - 2]);
      std::string decoy_sequence = p.sequence;
      // Both replacements read the target's residues, as the two shifts above do, so the decoy's
      // sequence and its fragment m/z describe the same change.
      decoy_sequence[1] = mutate(p.sequence[1]);
      decoy_sequence[n - 2] = mutate(p.sequence[n - 2]);
      for (int is_decoy = 0; is_decoy < 2; ++is_decoy) {
        precursor_index.push_back(static_cast<std::int64_t>(2 * i + is_decoy));
        sequence.push_back(is_decoy ? decoy_sequence : p.sequence);
        charge.push_back(p.charge);
        n_aas.push_back(static_cast<std::int32_t>(n));
        elution_group.push_back(static_cast<std::int32_t>(i));
        channel.push_back(0);
        decoy.push_back(is_decoy != 0);
        // The decoy keeps its target's precursor m/z, retention time and isotopes although its
        // residues differ. Target and decoy thus ask for the same MS1 signal at the same time, and
        // only the fragment m/z can separate their scores.
        mz.push_back(static_cast<float>(p.precursor_mz));
        rt.push_back(p.apex_rt);
        iso.push_back(std::span<const float>(p.isotope_intensities));
        // A copy, so that shifting the decoy's values leaves the planted peptide intact. A peptide
        // of n residues has n - 2 b ions from b2 to b(n-1): for n = 9, indices 0 to 6 take d_b and
        // those from 7 on take d_y.
        std::vector<float> mzs = p.fragment_mzs;
        if (is_decoy)
          for (std::size_t j = 0; j < mzs.size(); ++j)
            mzs[j] = static_cast<float>(mzs[j] + (j < n - 2 ? d_b : d_y));  // b ions first, then y
        frag_mz.push_back(std::span<const float>(mzs));
        theo.push_back(std::span<const float>(mzs));
        // Fragment intensities and ids are the target's for the decoy too, so the expected pattern
        // is the same at shifted positions.
        frag_int.push_back(std::span<const float>(p.fragment_intensities));
        frag_id.push_back(std::span<const std::int32_t>(p.fragment_ids));
        const std::vector<std::int32_t> ones(mzs.size(), 1);
        card.push_back(std::span<const std::int32_t>(ones));

        // The apex as a cycle number. With 3 frames per cycle and apex 50, the centre is frame 150
        // and the window is [129, 174), which is 15 whole cycles. The apex must be at least 7,
        // because a negative start would wrap around in the unsigned cast.
        const std::int64_t apex = run.cycle_of(p.apex_rt);
        c_prec.push_back(static_cast<std::uint32_t>(2 * i + is_decoy));
        c_rank.push_back(0);
        // The score encodes the peptide number, equal for target and decoy, so that a later test
        // can tell from an output row whether it kept its own candidate's value.
        c_score.push_back(10.0f + static_cast<float>(i));
        c_scan_center.push_back(0);
        // One scan, [0, 1), for a run without a mobility dimension; the stop is exclusive, as for
        // frames.
        c_scan_start.push_back(0);
        c_scan_stop.push_back(1);
        c_frame_center.push_back(static_cast<std::uint32_t>(apex * cl));
        c_frame_start.push_back(static_cast<std::uint32_t>((apex - 7) * cl));
        c_frame_stop.push_back(static_cast<std::uint32_t>((apex + 8) * cl));
        c_group.push_back(static_cast<std::int32_t>(i));
        c_decoy.push_back(is_decoy != 0);
      }
    }
    // Columns take over the vectors built above, so most of those are moved from and can't be read
    // after this point.
    library = Table();
    library.add_column("precursor_index", std::move(precursor_index));
    library.add_column("modified_sequence", std::move(sequence));
    library.add_column("charge", std::move(charge));
    library.add_column("decoy", decoy);
    library.add_column("n_aas", std::move(n_aas));
    library.add_column("mz", std::move(mz));
    library.add_column("isotope_ints", std::move(iso));
    library.add_column("fragment_ids", std::move(frag_id));
    library.add_column("fragment_mzs", std::move(frag_mz));
    library.add_column("fragment_ints", std::move(frag_int));
    library.add_column("elution_group_index", std::move(elution_group));
    library.add_column("rt", std::move(rt));
    library.add_column("channel", std::move(channel));
    library.add_column("fragment_cardinality", std::move(card));
    library.add_column("theoretical_fragment_mzs", std::move(theo));

    candidates = Table();
    candidates.add_column("precursor_index", std::move(c_prec));
    candidates.add_column("rank", std::move(c_rank));
    candidates.add_column("score", std::move(c_score));
    candidates.add_column("scan_center", std::move(c_scan_center));
    candidates.add_column("scan_start", std::move(c_scan_start));
    candidates.add_column("scan_stop", std::move(c_scan_stop));
    candidates.add_column("frame_center", std::move(c_frame_center));
    candidates.add_column("frame_start", std::move(c_frame_start));
    candidates.add_column("frame_stop", std::move(c_frame_stop));
    candidates.add_column("elution_group_index", std::move(c_group));
    candidates.add_column("decoy", c_decoy);
  }

  // Sets up an extractor from the view's geometry and cycle. The cycle goes in as a span on
  // storage owned by the view, which the fixture keeps alive, together with its four dimensions
  // taken from the same array.
  FeatureExtractor extractor(const foundation::Search& search = {}, const foundation::Scoring& scoring = {},
                             int n_threads = 1) const {
    const auto& s = view->cycle().shape();
    return FeatureExtractor(search, scoring, run_geometry(*view), view->cycle().flat().span(),
                            {s[0], s[1], s[2], s[3]}, 15.0f, 15.0f, std::nullopt, std::nullopt, n_threads);
  }

  // Builds a new extractor for each call, so two calls with different settings or thread counts
  // share nothing but the read-only fixture. The first table returned holds features, the second
  // fragments.
  std::pair<Table, Table> extract(const Table& cands, const foundation::Search& search = {},
                                  const foundation::Scoring& scoring = {}, int n_threads = 1) const {
    const auto spectra = view->get_kernel_arrays();
    return extractor(search, scoring, n_threads).extract(view->rts().span(), spectra, cands, library);
  }
};

// Built on the first call and then shared by the tests, as writing and opening a run for each of
// them would be slow. Tests must treat it as read-only and copy a table before changing it.
Fixture& fixture() {
  static Fixture f;
  return f;
}

TEST(FeatureExtractor, TablesHoldEveryColumnInOrder) {
  const auto& fx = fixture();
  const auto [features, fragments] = fx.extract(fx.candidates);
  ASSERT_GT(features.num_rows(), 0u);
  const auto& names = features.column_names();
  // The classifier features come as two blocks, the main list and then the additional one, which
  // is why the second loop is offset by N_FEATURES. The table must hold at least N_FEATURE_ROW
  // columns before these reads.
  for (std::size_t i = 0; i < N_FEATURES; ++i) EXPECT_EQ(names[i], FEATURE_COLUMNS[i]);
  for (std::size_t i = 0; i < N_ADDITIONAL_FEATURES; ++i) EXPECT_EQ(names[N_FEATURES + i], ADDITIONAL_FEATURES[i]);
  const std::vector<std::string> tail = {"precursor_index", "rank", "score", "scan_center", "scan_start",
                                         "scan_stop", "frame_center", "frame_start", "frame_stop",
                                         "elution_group_index", "decoy", "modified_sequence", "charge",
                                         "n_aas", "mz", "rt", "channel", "delta_rt", "n_K", "n_R", "n_P"};
  // Comparing the whole remainder, not single names, also catches an extra column or a changed
  // order: first the candidate's columns, then those joined from the library, then the derived
  // ones.
  EXPECT_EQ(std::vector<std::string>(names.begin() + N_FEATURE_ROW, names.end()), tail);

  std::vector<std::string> frag_names(FRAGMENT_COLUMNS.begin(), FRAGMENT_COLUMNS.end());
  // The two columns after the fixed list come from the library, joined on the precursor.
  frag_names.push_back("elution_group_index");
  frag_names.push_back("decoy");
  EXPECT_EQ(fragments.column_names(), frag_names);
  EXPECT_EQ(fragments.dtype("precursor_index"), foundation::DType::UInt32);
  EXPECT_EQ(fragments.dtype("fragment_id"), foundation::DType::Int32);
  EXPECT_EQ(fragments.dtype("mass_error"), foundation::DType::Float32);
}

TEST(FeatureExtractor, RowsKeepTheirCandidateAndLibraryValues) {
  const auto& fx = fixture();
  const auto [features, fragments] = fx.extract(fx.candidates);
  const auto prec = features.values<std::uint32_t>("precursor_index");
  const auto score = features.values<float>("score");
  const auto frame_start = features.values<std::uint32_t>("frame_start");
  const auto rt_observed = features.values<float>("rt_observed");
  const auto rt = features.values<float>("rt");
  const auto delta_rt = features.values<float>("delta_rt");
  const auto n_k = features.values<std::int64_t>("n_K");
  const auto n_r = features.values<std::int64_t>("n_R");
  const auto seq = features.values<std::string>("modified_sequence");
  const auto egi = features.values<std::int32_t>("elution_group_index");
  const auto cand_fs = fx.candidates.values<std::uint32_t>("frame_start");
  for (std::size_t r = 0; r < features.num_rows(); ++r) {
    // Halving the precursor index gives the peptide, by integer division: precursors 6 and 7 both
    // belong to peptide 3 and carry score 13.
    const std::size_t i = prec[r];  // candidate row i is precursor i
    EXPECT_EQ(score[r], 10.0f + static_cast<float>(i / 2));
    EXPECT_EQ(frame_start[r], cand_fs[i]);
    // The sign is observed minus library time. Exact equality holds because the same two floats
    // are subtracted here.
    EXPECT_EQ(delta_rt[r], rt_observed[r] - rt[r]);
    EXPECT_EQ(rt[r], fx.run.peptides[i / 2].apex_rt);
    // With no "sequence" column in this library, the residues are counted in modified_sequence.
    EXPECT_EQ(n_k[r], std::count(seq[r].begin(), seq[r].end(), 'K'));
    EXPECT_EQ(n_r[r], std::count(seq[r].begin(), seq[r].end(), 'R'));
    if (r > 0) {
      EXPECT_LE(egi[r - 1], egi[r]);  // slot order: elution group, decoy, rank
    }
  }
  // Fragment rows belong to extracted precursors and carry no missing mass
  // error as -1e6.
  const auto fprec = fragments.values<std::uint32_t>("precursor_index");
  const auto err = fragments.values<float>("mass_error");
  // The precursors that have a feature row; a candidate that was not extracted is absent here and
  // must leave no fragment rows behind.
  const std::set<std::uint32_t> extracted(prec.begin(), prec.end());
  for (std::size_t r = 0; r < fragments.num_rows(); ++r) {
    EXPECT_TRUE(extracted.count(fprec[r])) << fprec[r];
    // An observed m/z of 0 would give (0 - 200) / 200 x 1e6 = -1e6 ppm, so the bound of 1e5 tells
    // that placeholder from a real error.
    EXPECT_TRUE(std::isnan(err[r]) || std::fabs(err[r]) < 1e5f) << err[r];
    // A missing error is marked twice, as NaN in the values and as invalid in the column's mask,
    // and the two must agree in each row.
    EXPECT_EQ(fragments.column("mass_error").is_valid(r), !std::isnan(err[r]));
  }
}

TEST(FeatureExtractor, PlantedTargetsBeatMutationDecoys) {
  const auto& fx = fixture();
  const auto [features, fragments] = fx.extract(fx.candidates);
  const auto prec = features.values<std::uint32_t>("precursor_index");
  // Finds the output row of a precursor. There is one candidate per precursor, so no entry is
  // overwritten, and a missing key means that the candidate was not extracted.
  std::map<std::uint32_t, std::size_t> row_of;
  for (std::size_t r = 0; r < prec.size(); ++r) row_of[prec[r]] = r;
  const std::size_t n = fx.run.peptides.size();
  std::size_t decoys = 0;
  for (std::size_t i = 0; i < n; ++i) decoys += row_of.count(static_cast<std::uint32_t>(2 * i + 1));
  // With 16 peptides at least 8 decoys must be present. Missing decoys count as wins for the
  // target below, so without this check the comparison could pass with hardly any scores compared.
  EXPECT_GE(decoys * 2, n) << "too few decoys with signal for a comparison";
  // The correlations between fragment elution profiles. (The area-to-library
  // correlation of a decoy with two noise fragments is +-1 by chance, so it
  // is not among them.)
  for (const char* name : {"fragment_frame_correlation", "top3_frame_correlation", "ms2_mean_intensity_correlation"}) {
    const auto v = features.values<float>(name);
    std::size_t wins = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto t = row_of.find(static_cast<std::uint32_t>(2 * i));
      const auto d = row_of.find(static_cast<std::uint32_t>(2 * i + 1));
      // Has to come before t is dereferenced. Unlike a decoy, a planted target is not allowed to
      // be absent.
      ASSERT_NE(t, row_of.end()) << "planted target " << i << " not extracted";
      // A decoy without fragment signal is not extracted at all: it loses.
      if (d == row_of.end() || v[t->second] > v[d->second]) ++wins;
    }
    // Nine in ten, in integers: for 16 peptides 15 wins give 150 against 144 and pass, while 14
    // give 140 and fail.
    EXPECT_GE(wins * 10, n * 9) << name << ": " << wins << " of " << n;
  }
}

TEST(FeatureExtractor, SelectedPeakGroupsOfTheRunView) {
  // The search's pipeline on the stored run: selection on the library rows,
  // the peak-group table with the library's elution group and decoy flag,
  // then extraction.
  const auto& fx = fixture();
  const auto& lib = fx.library;
  const auto& iso = lib.list<float>("isotope_ints");
  const auto& frag_ids = lib.list<std::int32_t>("fragment_ids");
  const auto& frag_mzs = lib.list<float>("fragment_mzs");
  const auto& card = lib.list<std::int32_t>("fragment_cardinality");
  // Narrowed to the byte type that the selection takes; the fixture's values are all 1, so nothing
  // is lost.
  const std::vector<std::uint8_t> cardinality(card.values.begin(), card.values.end());
  // A list column keeps one more offset than it has rows. Offsets 0, 14, 28 become starts 0, 14
  // and stops 14, 28, so row i covers [start[i], stop[i]) of the flat arrays.
  const std::vector<std::int64_t> start(frag_ids.offsets.begin(), frag_ids.offsets.end() - 1);
  const std::vector<std::int64_t> stop(frag_ids.offsets.begin() + 1, frag_ids.offsets.end());
  // The bounds come from the id lists but also index the m/z and cardinality arrays, which works
  // because the three lists of a row have equal length. The local vectors must stay alive as long
  // as these columns are used.
  PrecursorColumns columns{lib.values<std::int64_t>("precursor_index"), lib.values<std::int32_t>("charge"),
                           lib.values<float>("rt"), {}, lib.values<float>("mz"), iso.values, 4, start, stop,
                           frag_ids.values, cardinality, frag_mzs.values};
  SelectionParameters sel;
  sel.rt_tolerance = 30.0f;
  sel.precursor_mz_tolerance = 15.0f;
  sel.fragment_mz_tolerance = 15.0f;
  sel.candidates_per_precursor = 2;
  const auto tuples = create_precursor_tuples(columns, sel.candidates_per_precursor);
  const auto geometry = run_geometry(*fx.view);
  const auto spectra = fx.view->get_kernel_arrays();
  const auto kernel =
      get_gaussian_kernel(geometry.cycle_length, 1, geometry.rts, geometry.mobilities, false, 6.0, 0.5, 0.01, 1.0, 2, 30);
  // Room for the full number of candidates of each tuple: 32 tuples with 2 candidates each need 64
  // places.
  auto container = create_candidate_container(tuples.size() * sel.candidates_per_precursor);
  parallel_select(spectra, geometry, tuples, container, kernel, sel, 2);
  // Selection knows precursors only by index, so the elution group and the decoy flag are joined
  // back from the library before extraction, which orders its rows by them.
  const Table groups = merge_missing_columns(candidates_to_df(container).to_table(), lib,
                                             {"elution_group_index", "decoy"}, {"precursor_index"});
  ASSERT_GT(groups.num_rows(), 0u);

  // Extraction gets the selected groups in place of the hand-made candidates, with the windows and
  // centres that selection found.
  const auto [features, fragments] = fx.extract(groups, {}, {}, 2);
  ASSERT_GT(fragments.num_rows(), 0u);
  const auto prec = features.values<std::uint32_t>("precursor_index");
  const auto rank = features.values<std::int32_t>("rank");
  const auto rt_observed = features.values<float>("rt_observed");
  const auto corr = features.values<float>("fragment_frame_correlation");
  std::map<std::uint32_t, std::size_t> best;  // rank-0 row of each precursor
  for (std::size_t r = 0; r < features.num_rows(); ++r)
    if (rank[r] == 0) best[prec[r]] = r;
  const std::size_t n = fx.run.peptides.size();
  std::size_t near_apex = 0, wins = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto t = best.find(static_cast<std::uint32_t>(2 * i));
    // A target without a rank-0 row counts neither as near the apex nor as a win. Since the limits
    // below are still taken from n, it lowers both results.
    if (t == best.end()) continue;
    const auto& p = fx.run.peptides[i];
    // Within one cycle of the apex's cycle.
    if (std::llabs(fx.run.cycle_of(rt_observed[t->second]) - fx.run.cycle_of(p.apex_rt)) <= 1) ++near_apex;
    // Looked up at rank 0 as well, so the best group of the target meets the best group of the
    // decoy.
    const auto d = best.find(static_cast<std::uint32_t>(2 * i + 1));
    if (d == best.end() || corr[t->second] > corr[d->second]) ++wins;
  }
  // For 16 peptides, 15 must be found within a cycle of the planted apex.
  EXPECT_GE(near_apex * 10, n * 9) << near_apex << " of " << n;
  EXPECT_GE(wins * 10, n * 9) << wins << " of " << n;
}

TEST(FeatureExtractor, SameTablesOnOneAndEightThreads) {
  // Only the thread count differs between the two calls, so any difference in the tables would
  // come from how the work is divided.
  const auto& fx = fixture();
  const auto one = fx.extract(fx.candidates, {}, {}, 1);
  const auto eight = fx.extract(fx.candidates, {}, {}, 8);
  EXPECT_TRUE(one.first.equals(eight.first));
  EXPECT_TRUE(one.second.equals(eight.second));
}

TEST(FeatureExtractor, EmptyCandidateTableGivesEmptyTablesWithEveryColumn) {
  const auto& fx = fixture();
  const auto [full, full_fragments] = fx.extract(fx.candidates);
  // head(0) keeps the columns but no rows. The names are compared with those of a full extraction,
  // so callers can concatenate or read an empty result like any other.
  const auto [features, fragments] = fx.extract(fx.candidates.head(0));
  EXPECT_EQ(features.num_rows(), 0u);
  EXPECT_EQ(fragments.num_rows(), 0u);
  EXPECT_EQ(features.column_names(), full.column_names());
  EXPECT_EQ(fragments.column_names(), full_fragments.column_names());
}

TEST(FeatureExtractor, TwoRanksOfOnePrecursorAndScoreGroups) {
  const auto& fx = fixture();
  // Precursor 0 at two ranks: its apex (rank 0) and four cycles later (rank 1).
  Table two = fx.candidates.head(1);
  // Two identical rows; their rank and centre are replaced below, since adding a column under a
  // name that exists takes the place of the old one.
  Table both = Table::concat({two, two});
  std::vector<std::int32_t> rank = {0, 1};
  both.add_column("rank", std::move(rank));
  const std::int64_t cl = fx.view->cycle_length();
  std::vector<std::uint32_t> fc(both.values<std::uint32_t>("frame_center").begin(),
                                both.values<std::uint32_t>("frame_center").end());
  // Only the centre of the second row moves. Its window still spans from 7 cycles before the apex
  // to 8 after it, exclusive, so a centre 4 cycles late stays inside.
  fc[1] += static_cast<std::uint32_t>(4 * cl);
  both.add_column("frame_center", std::move(fc));

  // Grouping changes which candidates share a score group, but must not let two ranks of one
  // precursor overwrite each other.
  for (bool grouped : {false, true}) {
    foundation::Scoring scoring;
    scoring.score_grouped = grouped;
    const auto [features, fragments] = fx.extract(both, {}, scoring);
    ASSERT_EQ(features.num_rows(), 2u) << grouped;  // every row extracted once, into its own slot
    EXPECT_EQ(features.values<std::int32_t>("rank")[0], 0);
    EXPECT_EQ(features.values<std::int32_t>("rank")[1], 1);
    EXPECT_FALSE(fragments.has_column("rank"));
    const auto fprec = fragments.values<std::uint32_t>("precursor_index");
    // Fragment rows carry no rank, so the rows of both ranks appear under precursor 0 and only
    // their number shows that neither was dropped.
    EXPECT_EQ(static_cast<std::size_t>(std::count(fprec.begin(), fprec.end(), 0u)), fragments.num_rows());
    EXPECT_EQ(fragments.num_rows(), 24u);  // 12 per rank
  }
}

TEST(FeatureExtractor, SequenceColumnIsCountedWhenPresent) {
  const auto& fx = fixture();
  // A copy, because the fixture is shared and a "sequence" column would change the counts in the
  // other tests.
  Table library = fx.library;
  // Unrelated to the peptides on purpose: the counts 3, 1 and 1 can only come from this column,
  // which shows that it is preferred to modified_sequence.
  std::vector<std::string> plain(library.num_rows(), "KKKRP");
  library.add_column("sequence", std::move(plain));
  const auto spectra = fx.view->get_kernel_arrays();
  const auto [features, fragments] =
      fx.extractor().extract(fx.view->rts().span(), spectra, fx.candidates.head(2), library);
  ASSERT_GT(features.num_rows(), 0u);
  EXPECT_EQ(features.values<std::int64_t>("n_K")[0], 3);
  EXPECT_EQ(features.values<std::int64_t>("n_R")[0], 1);
  EXPECT_EQ(features.values<std::int64_t>("n_P")[0], 1);
}

TEST(FeatureExtractorTables, MergeMissingColumnsChecks) {
  Table left, right;
  left.add_column("k", std::vector<std::int64_t>{1, 2, 3});
  left.add_column("a", std::vector<float>{1, 2, 3});
  // The right table lists its keys in the opposite order and lacks key 3, so a join by position
  // would give wrong values and the unmatched row can be checked.
  right.add_column("b", std::vector<float>{20, 10});
  right.add_column("k", std::vector<std::int64_t>{2, 1});
  struct Case {
    std::vector<std::string> wanted, on;
    std::string how, message;
  };
  // The first case asks for one present and one absent column, and only the absent one may be
  // named. The fourth uses a key that the left table has and the right one lacks.
  const std::vector<Case> cases = {
      {{"b", "c"}, {"k"}, "left", "Columns ['c'] must be present in right_df"},
      {{"b"}, {}, "left", "Parameter on must be specified"},
      {{"b"}, {"z"}, "left", "Columns ['z'] must be present in left_df"},
      {{"b"}, {"a"}, "left", "Columns ['a'] must be present in right_df"},
      {{"b"}, {"k"}, "cross", "Parameter how must be one of left, right, inner, outer"},
  };
  for (const auto& c : cases) {
    try {
      merge_missing_columns(left, right, c.wanted, c.on, c.how);
      // Reached only if the call returns. An exception of another type isn't caught below and
      // fails the test as well.
      ADD_FAILURE() << c.message;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  const Table merged = merge_missing_columns(left, right, {"b"}, {"k"});
  EXPECT_EQ(merged.column_names(), (std::vector<std::string>{"k", "a", "b"}));
  const auto b = merged.values<float>("b");
  // Key 1 stands in the right table's second row, hence 10, and key 2 in its first, hence 20.
  EXPECT_EQ(b[0], 10.0f);
  EXPECT_EQ(b[1], 20.0f);
  EXPECT_FALSE(merged.column("b").is_valid(2));  // key 3 has no match
  // Wanted columns that the left table has already: nothing to join.
  EXPECT_TRUE(merge_missing_columns(left, right, {"k"}, {"k"}).equals(left));
}

TEST(FeatureExtractorTables, FragmentRowsOfValidSlots) {
  // Slot 0 valid with two fragment rows (the second without an observed
  // m/z), slot 1 invalid with a leftover row, slot 2 valid with none.
  FeatureSlots slots(3, 2);
  slots.valid = {1, 0, 1};
  slots.precursor_index = {7, 8, 9};
  for (std::size_t r : {0, 1, 2}) {
    // Each row names the precursor of its slot: 7 for the first two rows and 8 for the leftover
    // one.
    slots.fragment_precursor_index[r] = r < 2 ? 7 : 8;
    slots.fragment_theoretical_mz[r] = 100.0f + static_cast<float>(r);
    slots.fragment_id[r] = static_cast<std::int32_t>(r);
  }
  slots.fragment_mass_error[0] = 3.0f;
  slots.fragment_mass_error[1] = std::numeric_limits<float>::quiet_NaN();
  Table lib;
  lib.add_column("precursor_index", std::vector<std::int64_t>{7, 8, 9});
  lib.add_column("elution_group_index", std::vector<std::int32_t>{70, 80, 90});
  lib.add_column("decoy", std::vector<bool>{false, true, false});
  const Table t = collect_fragments(lib, slots);
  // Only slot 0 contributes: the leftover row goes with its invalid slot, and the unfilled rows of
  // valid slot 2 are skipped.
  ASSERT_EQ(t.num_rows(), 2u);
  EXPECT_EQ(t.values<std::int32_t>("fragment_id")[1], 1);
  // Precursor 7 is matched by key to elution group 70.
  EXPECT_EQ(t.values<std::int32_t>("elution_group_index")[0], 70);
  EXPECT_TRUE(t.column("mass_error").is_valid(0));
  EXPECT_FALSE(t.column("mass_error").is_valid(1));
  EXPECT_TRUE(std::isnan(t.values<float>("mass_error")[1]));
}

TEST(FeatureExtractorTables, ScoreGroups) {
  Table t;
  t.add_column("elution_group_index", std::vector<std::int32_t>{2, 1, 1, 1, 2});
  t.add_column("decoy", std::vector<bool>{false, true, false, false, false});
  t.add_column("rank", std::vector<std::int32_t>{0, 0, 1, 0, 0});
  t.add_column("tag", std::vector<std::int32_t>{0, 1, 2, 3, 4});
  // Sorting by elution group, then decoy, then rank puts tag 3 (1, target, 0) first, then 2 (1,
  // target, 1), then 1 (1, decoy, 0). Tags 0 and 4 tie and keep their input order.
  const Table ungrouped = calculate_score_groups(t, false);
  EXPECT_EQ(std::vector<std::int32_t>(ungrouped.values<std::int32_t>("tag").begin(),
                                      ungrouped.values<std::int32_t>("tag").end()),
            (std::vector<std::int32_t>{3, 2, 1, 0, 4}));
  const auto g0 = ungrouped.values<std::uint32_t>("score_group_index");
  EXPECT_EQ(std::vector<std::uint32_t>(g0.begin(), g0.end()), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  // Grouped: rows 0 and 4 share elution group 2, target, rank 0.
  const Table grouped = calculate_score_groups(t, true);
  const auto g1 = grouped.values<std::uint32_t>("score_group_index");
  // The last two rows agree in all three keys and share index 3; ungrouped, each row had its own
  // number.
  EXPECT_EQ(std::vector<std::uint32_t>(g1.begin(), g1.end()), (std::vector<std::uint32_t>{0, 1, 2, 3, 3}));
}

}  // namespace
}  // namespace karvost::peptide_search
