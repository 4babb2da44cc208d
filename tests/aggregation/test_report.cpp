/*
 * Builds the aggregation reports from three tiny synthetic runs and compares the written files
 * with golden texts worked out by hand. One precursor fixture feeds two table makers, whose tables
 * go through build or build_from_sources with a stub ranker and then through the result writers
 * into a temporary folder. The in-memory, parquet and run-by-run paths must agree with each other,
 * so the fixture numbers, the golden texts and the expected row positions have to change together.
 * Further tests cover rejected input, run statistics, the choice of fragment rows and the names of
 * the report columns.
 */
#include "aggregation/report.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "aggregation/protein_fdr.h"
#include "aggregation/run_tables.h"
#include "aggregation/write_results.h"
#include "foundation/errors.h"
#include "foundation/fragment_id.h"
#include "foundation/logging.h"
#include "foundation/table_union.h"
#include "foundation/utils.h"
#include "peptide_search/features.h"
#include "peptide_search/optimization_states.h"
#include "peptide_search/optimizers.h"
#include "support/temp_dir.h"

#include "feature_rank_stub.h"

namespace karvost::aggregation {
namespace {

using foundation::Column;
using foundation::ColumnData;
using foundation::DIAWorkflowSettings;
using foundation::Table;
namespace fs = std::filesystem;

// Binary mode keeps line endings as they are on disk, so a golden comparison is byte for byte. A
// file that can't be opened gives an empty string, which no golden text equals.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The newline that ends the last row adds no empty line, so the size is the header plus the data
// rows. A file that can't be opened gives an empty vector, so comparing two results needs a
// separate check that they hold something.
std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Ranks protein groups by their mean precursor score alone (the second
// feature), so the q-values follow from the scores.
FeatureRankStub mean_score_classifier() {
  // The feature row must hold at least two values, since the index isn't checked.
  return FeatureRankStub([](std::span<const double> f) { return f[1]; });
}

// ---- Three tiny runs -----------------------------------------------------
//
// Targets P1..P6 and decoys 101, 102 in each of the runs run_a, run_b, run_c.
// Protein groups (heuristic parsimony): PA takes P1, P2, P4, P5, P6 and PB
// takes P3; P2 and P6 list both, so their group is "PA;PB". The proteins
// compete by their best precursor q-value: PA (0.001), rev_PA (0.0015,
// decoy), PB (0.002, by P2 and P6), rev_PC (0.05, decoy) give the q-values
// 0, 1/2, 1/2, 1: PA and PA;PB (best member PA) pass 1%, PB does not, so P3
// and the decoys leave the precursor report.
//
// Fragments: every kept target has three fragments with intensities b, 2b,
// 4b times a run factor; the profiles are parallel, so a precursor's
// quantity in a run is 7 b times its run factor. P2 (b 50) has factor 2 in
// run_b and P6 (b 100) factor 1/2 there, so every run sums to the same total
// and the run normalisation and the precursor normalisation leave the
// quantities as they are. Protein group PA (P1, P4, P5: 700, 1400, 2800 in
// every run) gets (3 x 4900) / 3 = 4900 per run; PA;PB has only two
// precursors, fewer than min_nonnan = 3, and gets no quantity.
struct Prec {
  // Decoys are numbered above 100 and targets below it; the keep-decoys test tells them apart in
  // the matrix by that alone.
  std::uint32_t index;
  const char* sequence;
  const char* proteins;
  float decoy;
  float proba;
  float qval;
  double base;                // fragment intensity base; 0: one weak fragment only
  // Indexed by a run's position in kRuns, so both must keep the same length and order.
  double factor[3];           // run factors
};

// Both table makers walk this list from top to bottom, and the expected positions of rows count on
// indices that rise with the targets first. The kept targets sum to 5950 in every run: 700 + 350 +
// 1400 + 2800 + 700 in run_a and 700 + 700 + 1400 + 2800 + 350 in run_b. Changing one base or
// factor breaks that balance, and normalisation would then shift all the golden quantities.
const std::vector<Prec> kPrecursors = {
    {1, "AAAK", "PA", 0, 0.01f, 0.001f, 100, {1, 1, 1}},
    {2, "CCCK", "PA;PB", 0, 0.02f, 0.002f, 50, {1, 2, 1}},
    {3, "DDDK", "PB", 0, 0.05f, 0.005f, 0, {1, 1, 1}},
    {4, "EEEK", "PA", 0, 0.01f, 0.001f, 200, {1, 1, 1}},
    {5, "FFFK", "PA", 0, 0.01f, 0.001f, 400, {1, 1, 1}},
    {6, "GGGK", "PA;PB", 0, 0.02f, 0.002f, 100, {1, 0.5, 1}},
    {101, "KAAA", "rev_PA", 1, 0.03f, 0.0015f, 0, {1, 1, 1}},
    {102, "KCCC", "rev_PC", 1, 0.5f, 0.05f, 0, {1, 1, 1}},
};
const std::vector<std::string> kRuns = {"run_a", "run_b", "run_c"};

// The same table serves all three runs; differences between runs come from the fragments alone.
// Most values follow from the index with a different offset per column, so a mixed-up column shows
// in the golden text: precursor 4 has rt_observed 401.5, rt 400, mz_observed 504.125 and mz 504.
// The offsets are binary fractions, which floats hold exactly and print without rounding noise.
// There is no run column, because build adds it.
Table precursor_table() {
  std::vector<float> rt_obs, mono, sum_ms1, weighted, mz_obs, fwhm, hyper, score, decoy, mz, rt, delta, proba, qval;
  std::vector<std::uint32_t> index;
  std::vector<std::int32_t> rank, charge, channel;
  std::vector<std::int64_t> group;
  std::vector<std::string> seq, proteins;
  for (const auto& p : kPrecursors) {
    const float k = static_cast<float>(p.index);
    rt_obs.push_back(100 * k + 1.5f);
    mono.push_back(1);
    sum_ms1.push_back(1000 * k);
    weighted.push_back(800 * k + 0.25f);
    mz_obs.push_back(500 + k + 0.125f);
    fwhm.push_back(2 + k);
    hyper.push_back(9);
    index.push_back(p.index);
    rank.push_back(0);
    score.push_back(1);
    group.push_back(p.index);
    decoy.push_back(p.decoy);
    seq.push_back(p.sequence);
    charge.push_back(2);
    mz.push_back(500 + k);
    rt.push_back(100 * k);
    channel.push_back(0);
    proteins.push_back(p.proteins);
    delta.push_back(1.5f);
    proba.push_back(p.proba);
    qval.push_back(p.qval);
  }
  Table t;
  t.add_column("rt_observed", rt_obs);
  t.add_column("mono_ms1_intensity", mono);
  t.add_column("sum_ms1_intensity", sum_ms1);
  t.add_column("weighted_ms1_intensity", weighted);
  t.add_column("mz_observed", mz_obs);
  t.add_column("cycle_fwhm", fwhm);
  t.add_column("hyperscore_intensity", hyper);
  t.add_column("precursor_index", index);
  t.add_column("rank", rank);
  t.add_column("score", score);
  t.add_column("elution_group_index", group);
  t.add_column("decoy", decoy);
  t.add_column("modified_sequence", seq);
  t.add_column("charge", charge);
  t.add_column("mz", mz);
  t.add_column("rt", rt);
  t.add_column("channel", channel);
  t.add_column("proteins", proteins);
  t.add_column("delta_rt", delta);
  t.add_column("proba", proba);
  t.add_column("qval", qval);
  return t;
}

// The argument picks the run factor and must be 0, 1 or 2. Each run gets 18 rows: three for each
// of the five targets with a base, and one each for P3 and the two decoys.
Table fragment_table(std::size_t run) {
  std::vector<std::uint32_t> index;
  std::vector<float> theo, mz, mz_obs, height, intensity, mass_error, corr, decoy;
  std::vector<std::int32_t> ids;
  std::vector<std::int64_t> group;
  struct Frag {
    const char* type;
    int number;
    double scale;
    float correlation;
  };
  // The correlations rank the fragments y4, b5, y3, which is neither the order listed here nor the
  // order by intensity (b5, y4, y3). A report sorted by the wrong key therefore can't match the
  // expected lines.
  const Frag frags[] = {{"y", 3, 1, 0.91f}, {"y", 4, 2, 0.99f}, {"b", 5, 4, 0.95f}};
  for (const auto& p : kPrecursors) {
    // A base of 0 stands for one fragment of fixed intensity 1000 in place of three, as zero times
    // the scales would leave no signal at all.
    const std::size_t n = p.base > 0 ? 3 : 1;
    for (std::size_t j = 0; j < n; ++j) {
      const float value =
          p.base > 0 ? static_cast<float>(p.base * frags[j].scale * p.factor[run]) : 1000.0f;
      index.push_back(p.index);
      theo.push_back(300.25f + 100.0f * static_cast<float>(j));
      mz.push_back(theo.back());
      mz_obs.push_back(theo.back() + 0.5f);
      // Half the intensity, so that height and peak area can't be swapped unnoticed: y4 of P1 has
      // height 100 and area 200.
      height.push_back(value / 2);
      intensity.push_back(value);
      mass_error.push_back(1.5f);
      corr.push_back(p.base > 0 ? frags[j].correlation : 0.5f);
      ids.push_back(static_cast<std::int32_t>(foundation::encode_fragment_id(frags[j].type, frags[j].number, 1)));
      group.push_back(p.index);
      decoy.push_back(p.decoy);
    }
  }
  Table t;
  t.add_column("precursor_index", index);
  t.add_column("theoretical_mz", theo);
  t.add_column("mz", mz);
  t.add_column("mz_observed", mz_obs);
  t.add_column("height", height);
  t.add_column("intensity", intensity);
  t.add_column("mass_error", mass_error);
  t.add_column("correlation", corr);
  t.add_column("fragment_id", ids);
  t.add_column("elution_group_index", group);
  t.add_column("decoy", decoy);
  return t;
}

// One map per run: the first lacks mobility, the second has all four tolerances and the third is
// empty. The statistics must leave a blank cell for each absent one and still write the row.
const std::vector<OptimizerParameters> kOptimizers = {
    {{"rt", 30.5}, {"ms1", 5.0}, {"ms2", 10.25}},
    {{"rt", 12.0}, {"ms1", 4.0}, {"ms2", 8.0}, {"mobility", 0.05}},
    {},
};

// Saving the match-between-runs library is switched off so that a test needs no library writer;
// the golden test switches it on and supplies its own.
DIAWorkflowSettings test_settings() {
  DIAWorkflowSettings s;
  s.general.save_mbr_library = false;
  return s;
}

// The options come by value, so the pointer to the local classifier goes into a copy and the
// caller's options never hold it. The classifier lives until build has returned. The tables come
// by reference because build adds the run names to them, and the golden test looks at that
// afterwards.
ReportTables build_three_runs(const DIAWorkflowSettings& settings, std::vector<Table>& precursors,
                              std::vector<Table>& fragments, BuildOptions options = {}) {
  FeatureRankStub classifier = mean_score_classifier();
  options.protein_fdr_classifier = &classifier;
  return build(settings, fs::temp_directory_path(), precursors, fragments, kRuns, kOptimizers, "precursor", options);
}
ReportTables build_three_runs(const DIAWorkflowSettings& settings, std::vector<Table>&& precursors,
                              std::vector<Table>&& fragments) {
  // A named rvalue reference is an lvalue, so this picks the overload above and doesn't call
  // itself. It lets tests pass temporaries when they don't need the tables afterwards.
  return build_three_runs(settings, precursors, fragments);
}

void write_reports(const ReportTables& r, const fs::path& folder) {
  std::vector<NamedTable> named;
  for (const char* name : {"peptide.matrix", "precursor.matrix", "pg.matrix"}) {
    auto it = r.matrices.find(name);
    // A matrix that wasn't built is handed on as an empty optional, not left out. The golden test
    // relies on this to check that peptide.matrix then yields no file.
    named.emplace_back(name, it == r.matrices.end() ? std::nullopt : std::optional<Table>(it->second));
  }
  named.emplace_back("precursors", rename_to_standard_columns(r.precursors));
  named.emplace_back("fragments", r.fragments);
  named.emplace_back("stats", r.stats);
  write_results(folder, named);
}

// Three separate copies, since build writes a different run name into each table.
std::vector<Table> three(const Table& t) { return {t, t, t}; }
std::vector<Table> run_fragments() { return {fragment_table(0), fragment_table(1), fragment_table(2)}; }

// Golden texts derived by hand from the fixture above (see its comment).
const char* kPrecursorMatrix =
    "precursor_index,run_a,run_b,run_c\n"
    "1,700.0,700.0,700.0\n"
    "2,350.0,700.0,350.0\n"
    "4,1400.0,1400.0,1400.0\n"
    "5,2800.0,2800.0,2800.0\n"
    "6,700.0,350.0,700.0\n";
const char* kPgMatrix =
    "pg,run_a,run_b,run_c\n"
    "PA,4900.0,4900.0,4900.0\n";
// fwhm_rt: mean cycle_fwhm (2 + index) of P1, P2, P4, P5, P6 = 28 / 5; no
// mobility_fwhm column; run_c has no optimizers.
const char* kStats =
    "run,precursors,proteins,fwhm_rt,fwhm_mobility,rt_error,ms1_error,ms2_error,mobility_error\n"
    "run_a,5,2,5.6,,30.5,5.0,10.25,\n"
    "run_b,5,2,5.6,,12.0,4.0,8.0,0.05\n"
    "run_c,5,2,5.6,,,,,\n";

// Gives the five rows of one run; P3 and the decoys are absent because their groups don't pass the
// filter. Just the quantities of P2 and P6 vary between runs, so they are parameters, and each is
// used twice because the raw and the normalised quantity are equal here. Their rows end in a bare
// comma: the group PA;PB has no protein quantity, while the rows of PA end in 4900.0.
std::string precursor_lines(const std::string& run, const char* p2, const char* p6) {
  const std::string tail = "," + run + ",PA,";
  return "101.5,1000.0,800.25,501.125,3.0,1,0.0,AAAK,2,501.0,100.0,PA,1.5,0.01,0.001" + tail +
         "PA,0.0,700.0,700.0,4900.0\n"
         "201.5,2000.0,1600.25,502.125,4.0,2,0.0,CCCK,2,502.0,200.0,PA;PB,1.5,0.02,0.002" + tail +
         "PA;PB,0.0," + p2 + "," + p2 + ",\n"
         "401.5,4000.0,3200.25,504.125,6.0,4,0.0,EEEK,2,504.0,400.0,PA,1.5,0.01,0.001" + tail +
         "PA,0.0,1400.0,1400.0,4900.0\n"
         "501.5,5000.0,4000.25,505.125,7.0,5,0.0,FFFK,2,505.0,500.0,PA,1.5,0.01,0.001" + tail +
         "PA,0.0,2800.0,2800.0,4900.0\n"
         "601.5,6000.0,4800.25,506.125,8.0,6,0.0,GGGK,2,506.0,600.0,PA;PB,1.5,0.02,0.002" + tail +
         "PA;PB,0.0," + p6 + "," + p6 + ",\n";
}

// The arguments follow the run factors: P2 goes from 7 x 50 = 350 to 700 in run_b, and P6 from 7 x
// 100 = 700 down to 350.
std::string expected_precursors() {
  return "rt,sum_ms1_intensity,ms1_raw_quantity,precursor_mz,rt_fwhm,precursor_index,is_decoy,"
         "modified_sequence,precursor_charge,empirical_mz,empirical_rt,protein_accessions,delta_rt,"
         "precursor_proba,precursor_qvalue,filename,protein_group,protein_groups,protein_qvalue,"
         "ms2_raw_quantity,ms2_quantity,protein_quantity\n" +
         precursor_lines("run_a", "350.0", "700.0") + precursor_lines("run_b", "700.0", "350.0") +
         precursor_lines("run_c", "350.0", "700.0");
}

TEST(Report, GoldenFilesForThreeTinyRuns) {
  testing::TempDir dir;
  DIAWorkflowSettings settings = test_settings();
  // The match-between-runs library receives the target rows with their
  // quantities, from the base library of a generated library.
  settings.general.save_mbr_library = true;
  settings.library.generate = true;
  std::size_t mbr_rows = 0;
  bool mbr_has_quantity = false;
  std::optional<fs::path> mbr_base;
  BuildOptions options;
  // The writer runs while build is at work and captures these locals by reference, so they are
  // declared before it and outlive the call. It notes the row count and the column at that moment
  // and keeps no reference to the request.
  options.mbr_library_writer = [&](const MbrLibraryRequest& r) {
    mbr_rows = r.precursors.num_rows();
    mbr_has_quantity = r.precursors.has_column("ms2_quantity");
    mbr_base = r.base_library;
  };
  std::vector<Table> precursors = three(precursor_table());
  std::vector<Table> fragments = run_fragments();
  const ReportTables r = build_three_runs(settings, precursors, fragments, options);
  write_reports(r, dir.path());

  EXPECT_EQ(read_text(dir / "precursor.matrix.csv"), kPrecursorMatrix);
  EXPECT_EQ(read_text(dir / "pg.matrix.csv"), kPgMatrix);
  EXPECT_EQ(read_text(dir / "stats.csv"), kStats);
  EXPECT_EQ(read_text(dir / "precursors.csv"), expected_precursors());
  EXPECT_FALSE(fs::exists(dir / "peptide.matrix.csv"));

  // Fragments: every run's rows, targets and decoys alike, not cut by the
  // protein-group filter, by file, precursor and descending ion correlation.
  const auto lines = read_lines(dir / "fragments.csv");
  // One header line and 18 rows per run, 55 in all. This has to stop the test on failure, because
  // the checks below index into the lines directly.
  ASSERT_EQ(lines.size(), 1u + 3u * (5u * 3u + 3u));
  EXPECT_EQ(lines[0],
            "precursor_index,theoretical_mz,height,mass_error,correlation,fragment_id,is_decoy,filename,number,"
            "charge,loss,correlation_mean,fragment_peak_area,fragment_mz");
  // P1 has base 100, so y4 with scale 2 gets area 200 and height 100. It leads with correlation
  // 0.99, ahead of b5 (0.95) and y3 (0.91). The theoretical m/z is 400.25, and the last column is
  // the observed one, 0.5 higher.
  EXPECT_EQ(lines[1], "1,400.25,100.0,1.5,0.99,y4^1/noloss,False,run_a,4,1,noloss,0.99,200.0,400.75");
  EXPECT_EQ(lines[2], "1,500.25,200.0,1.5,0.95,b5^1/noloss,False,run_a,5,1,noloss,0.95,400.0,500.75");
  EXPECT_EQ(lines[3], "1,300.25,50.0,1.5,0.91,y3^1/noloss,False,run_a,3,1,noloss,0.91,100.0,300.75");
  EXPECT_EQ(lines[17], "101,300.25,500.0,1.5,0.5,y3^1/noloss,True,run_a,3,1,noloss,0.5,1000.0,300.75");
  EXPECT_EQ(lines[18], "102,300.25,500.0,1.5,0.5,y3^1/noloss,True,run_a,3,1,noloss,0.5,1000.0,300.75");
  EXPECT_EQ(lines[19].substr(0, 8), "1,400.25");
  EXPECT_NE(lines[19].find(",run_b,"), std::string::npos);

  // Five kept targets in three runs; P3 and the decoys have left the table before the library
  // writer sees it.
  EXPECT_EQ(mbr_rows, 15u);
  EXPECT_TRUE(mbr_has_quantity);
  ASSERT_TRUE(mbr_base.has_value());
  EXPECT_EQ(mbr_base->filename(), "base_spectral_library.ddb");

  // build names every given table's rows by its run, in place.
  EXPECT_EQ(precursors[1].values<std::string>("run")[0], "run_b");
  EXPECT_EQ(fragments[2].values<std::string>("run")[0], "run_c");
}

// The reports built from per-run sources (the fragment report part by part)
// are the reports built from the tables in memory, cell by cell and byte by
// byte, whichever order the runs' names sort in.
TEST(Report, SourcesGiveTheReportsOfTablesInMemory) {
  DIAWorkflowSettings settings = test_settings();
  // Asks for the peptide matrix as well, so that all three matrices are compared.
  settings.output.peptide_level_lfq = true;
  // In the second order the position of a run and the rank of its name disagree. Code that sorted
  // by position in place of name would pass with the first order and fail here.
  const std::vector<std::vector<std::string>> name_orders = {kRuns, {"run_c", "run_a", "run_b"}};
  for (const auto& names : name_orders) {
    std::vector<Table> p = three(precursor_table()), f = run_fragments();
    FeatureRankStub classifier = mean_score_classifier();
    BuildOptions options;
    options.protein_fdr_classifier = &classifier;
    const ReportTables a = build(settings, fs::temp_directory_path(), p, f, names, kOptimizers, "precursor", options);

    // These are const: unlike build, this path can't write the run names into the tables it is
    // given.
    const std::vector<Table> p2 = three(precursor_table()), f2 = run_fragments();
    FeatureRankStub classifier2 = mean_score_classifier();
    options.protein_fdr_classifier = &classifier2;
    const ReportTables b = build_from_sources(settings, fs::temp_directory_path(), tables_source(p2),
                                              tables_source(f2), names, kOptimizers, "precursor", options);
    EXPECT_TRUE(a.precursors.equals(b.precursors)) << names[0];
    EXPECT_TRUE(a.stats.equals(b.stats)) << names[0];
    ASSERT_EQ(a.matrices.size(), 3u);
    ASSERT_EQ(b.matrices.size(), a.matrices.size());
    for (const auto& [name, m] : a.matrices) EXPECT_TRUE(m.equals(b.matrices.at(name))) << name;
    EXPECT_EQ(b.fragments.num_columns(), 0u);
    ASSERT_TRUE(b.fragment_stream);

    std::vector<Table> parts;
    // One part comes per run, and the parts joined in the order they arrive must equal the whole
    // report. They therefore have to come sorted by run name even when the source lists run_c
    // first. The stream is walked again for the CSV below, so a walk must not use it up.
    b.fragment_stream->parts([&](const Table& part) { parts.push_back(part); });
    EXPECT_EQ(parts.size(), 3u);
    EXPECT_TRUE(Table::concat(parts).equals(a.fragments)) << names[0];

    testing::TempDir dir;
    write_table(a.fragments, dir / "whole.csv");
    write_table_parts([&](const auto& emit) { b.fragment_stream->parts(emit); }, dir / "parts.csv");
    EXPECT_EQ(read_lines(dir / "whole.csv"), read_lines(dir / "parts.csv"));
    // Two unreadable files would both give no lines and compare equal above, so this makes sure
    // that there was something to compare.
    EXPECT_GT(read_lines(dir / "parts.csv").size(), 10u);
  }
}

// Parts with other columns than the first, or no part at all, leave no file.
TEST(WriteTableParts, MismatchedOrMissingPartsLeaveNoFile) {
  testing::TempDir dir;
  Table a, b;
  a.add_column("x", std::vector<std::int64_t>{1});
  b.add_column("y", std::vector<std::int64_t>{2});
  // The first part is accepted before the second fails on its other column, so whatever was
  // written by then must be gone as well. The second call emits nothing, which leaves no columns
  // to write a header from.
  EXPECT_THROW(write_table_parts([&](const auto& emit) { emit(a); emit(b); }, dir / "t.csv"), ValueError);
  EXPECT_FALSE(fs::exists(dir / "t.csv"));
  EXPECT_THROW(write_table_parts([](const auto&) {}, dir / "t.csv"), ValueError);
  EXPECT_FALSE(fs::exists(dir / "t.csv"));
}

// Batch result files written per run folder and read back give the same
// reports as the tables held in memory.
TEST(Report, ReportsFromBatchResultFiles) {
  testing::TempDir dir;
  const Table precursors = precursor_table();
  for (std::size_t r = 0; r < kRuns.size(); ++r) {
    const fs::path folder = dir / kRuns[r];
    Table p = precursors;
    // The batch files carry the run name themselves, unlike the tables in memory, so build has to
    // cope with a run column that is already there.
    p.add_column("run", std::vector<std::string>(p.num_rows(), kRuns[r]));
    const Table f = fragment_table(r);
    if (r == 0) {
      // Two batches: the run's rows come back in batch order.
      foundation::write_parquet(p.slice(0, 3), folder / "precursors_batch0.parquet");
      foundation::write_parquet(p.slice(3, p.num_rows()), folder / "precursors_batch1.parquet");
      // P1 owns the first three fragment rows, so a cut after four splits the fragments of P2 over
      // two batches. Its quantity comes out right just when the batches are joined before
      // quantities are calculated.
      foundation::write_parquet(f.slice(0, 4), folder / "fragments_batch0.parquet");
      foundation::write_parquet(f.slice(4, f.num_rows()), folder / "fragments_batch1.parquet");
    } else {
      foundation::write_parquet(p, folder / "precursors_batch0.parquet");
      foundation::write_parquet(f, folder / "fragments_batch0.parquet");
    }
  }
  std::vector<Table> read_precursors, read_fragments;
  for (const auto& run : kRuns) {
    std::vector<Table> ps, fs_;
    for (int b = 0; b < 2; ++b) {
      const fs::path pp = dir / run / fmt::format("precursors_batch{}.parquet", b);
      // Only run_a has a second batch. A fragment file is taken to exist wherever the precursor
      // file of the same batch does.
      if (!fs::exists(pp)) continue;
      ps.push_back(foundation::read_parquet(pp));
      fs_.push_back(foundation::read_parquet(dir / run / fmt::format("fragments_batch{}.parquet", b)));
    }
    read_precursors.push_back(foundation::concat_tables(ps));
    read_fragments.push_back(foundation::concat_tables(fs_));
  }
  const ReportTables r = build_three_runs(test_settings(), read_precursors, read_fragments);
  const fs::path out = dir / "out";
  write_reports(r, out);
  EXPECT_EQ(read_text(out / "precursor.matrix.csv"), kPrecursorMatrix);
  EXPECT_EQ(read_text(out / "pg.matrix.csv"), kPgMatrix);
  EXPECT_EQ(read_text(out / "stats.csv"), kStats);
  EXPECT_EQ(read_text(out / "precursors.csv"), expected_precursors());

  const ReportTables memory = build_three_runs(test_settings(), three(precursors), run_fragments());
  write_reports(memory, dir / "memory");
  // There is no golden text for the whole fragment file, so the report from the tables in memory
  // serves as the reference.
  EXPECT_EQ(read_text(out / "fragments.csv"), read_text(dir / "memory" / "fragments.csv"));

  // The aggregation's own reading of the same files: each run's batches
  // through a parquet source, the precursor tables without the columns the
  // report drops, the fragment report part by part.
  std::vector<std::vector<fs::path>> precursor_files, fragment_files;
  for (const auto& run : kRuns) {
    precursor_files.emplace_back();
    fragment_files.emplace_back();
    for (int b = 0; b < 2; ++b) {
      const fs::path pp = dir / run / fmt::format("precursors_batch{}.parquet", b);
      if (!fs::exists(pp)) continue;
      precursor_files.back().push_back(pp);
      fragment_files.back().push_back(dir / run / fmt::format("fragments_batch{}.parquet", b));
    }
  }
  FeatureRankStub classifier = mean_score_classifier();
  BuildOptions options;
  options.protein_fdr_classifier = &classifier;
  // The source gets one list of batch files per run, in the order of kRuns. The fragment report
  // comes back as a stream and not as a table, which is why it is written separately through
  // write_result_parts below.
  const ReportTables sources =
      build_from_sources(test_settings(), fs::temp_directory_path(), parquet_source(precursor_files),
                         parquet_source(fragment_files), kRuns, kOptimizers, "precursor", options);
  write_results(dir / "sources", {{"precursors", rename_to_standard_columns(sources.precursors)},
                                  {"pg.matrix", sources.matrices.at("pg.matrix")},
                                  {"stats", sources.stats}});
  write_result_parts(dir / "sources", "fragments", [&](const auto& emit) { sources.fragment_stream->parts(emit); });
  EXPECT_EQ(read_text(dir / "sources" / "precursors.csv"), expected_precursors());
  EXPECT_EQ(read_text(dir / "sources" / "pg.matrix.csv"), kPgMatrix);
  EXPECT_EQ(read_text(dir / "sources" / "stats.csv"), kStats);
  EXPECT_EQ(read_text(dir / "sources" / "fragments.csv"), read_text(dir / "memory" / "fragments.csv"));
}

// A parquet source gives a run's batches one after another with the union
// of their columns; a selection reads only the kept columns, and a batch
// that keeps none adds no rows.
TEST(RunTables, ParquetSourceReadsTheKeptColumnsOfEveryBatch) {
  testing::TempDir dir;
  Table a, b, c;
  a.add_column("precursor_index", std::vector<std::int64_t>{1, 2});
  a.add_column("score", std::vector<float>{0.5f, 0.25f});
  b.add_column("score", std::vector<float>{0.75f});
  // The second batch has its columns in another order and one more than the first. Columns must be
  // matched by name, and the union keeps the first batch's order with the extra column at the end.
  b.add_column("precursor_index", std::vector<std::int64_t>{3});
  b.add_column("extra", std::vector<std::string>{"x"});
  // Holds nothing but the column that the selection drops, which makes it the batch that keeps no
  // columns.
  c.add_column("score", std::vector<float>{1.0f});
  foundation::write_parquet(a, dir / "a.parquet");
  foundation::write_parquet(b, dir / "b.parquet");
  foundation::write_parquet(c, dir / "c.parquet");
  EXPECT_EQ(foundation::parquet_column_names(dir / "b.parquet"),
            (std::vector<std::string>{"score", "precursor_index", "extra"}));

  // Three runs: one with two batches, one with a single batch and one with no files. The last
  // still counts as a run and loads as a table without columns.
  const RunTableSource source = parquet_source({{dir / "a.parquet", dir / "b.parquet"}, {dir / "c.parquet"}, {}});
  ASSERT_EQ(source.count, 3u);
  const Table whole = source.load(0);
  EXPECT_EQ(whole.column_names(), (std::vector<std::string>{"precursor_index", "score", "extra"}));
  EXPECT_EQ(whole.num_rows(), 3u);

  const auto no_score = [](const std::string& name) { return name != "score"; };
  const Table kept = source.load_selected(0, no_score);
  EXPECT_EQ(kept.column_names(), (std::vector<std::string>{"precursor_index", "extra"}));
  const auto index = kept.values<std::int64_t>("precursor_index");
  EXPECT_EQ(std::vector<std::int64_t>(index.begin(), index.end()), (std::vector<std::int64_t>{1, 2, 3}));
  // The first two rows come from the batch that lacks this column, so they are missing values; the
  // third row holds the text of the second batch.
  EXPECT_FALSE(kept.column("extra").is_valid(0));
  EXPECT_EQ(kept.column("extra").text_at(2), "x");
  EXPECT_EQ(source.load_selected(1, no_score).num_columns(), 0u);
  EXPECT_EQ(source.load(2).num_columns(), 0u);

  // The same selection over tables in memory.
  const std::vector<Table> tables = {whole};
  EXPECT_TRUE(tables_source(tables).load_selected(0, no_score).equals(kept));
  EXPECT_THROW(parquet_source({{dir / "missing.parquet"}}).load_selected(0, no_score), FileNotFoundError);
}

TEST(Report, KeepDecoysListsThemAfterTheTargetsAndLeavesThemOutOfQuantities) {
  DIAWorkflowSettings settings = test_settings();
  settings.fdr.keep_decoys = true;
  settings.fdr.fdr = 1.0;  // every group passes
  const ReportTables r = build_three_runs(settings, three(precursor_table()), run_fragments());
  const auto decoy = r.precursors.values<float>("decoy");
  // All eight precursors stay in each of the three runs, 24 rows. The sort check below holds when
  // every 0 comes before the first 1, and the count of 6 is two decoys times three runs.
  ASSERT_EQ(decoy.size(), 3u * kPrecursors.size());
  EXPECT_TRUE(std::is_sorted(decoy.begin(), decoy.end()));
  EXPECT_EQ(std::count(decoy.begin(), decoy.end(), 1.0f), 6);
  // P3 counts here, since its group PB passes at a limit of 1.0; at the usual limit the statistics
  // give 5.
  EXPECT_EQ(r.stats.values<std::int64_t>("precursors")[0], 6);  // targets P1..P6
  const auto keys = r.matrices.at("precursor.matrix").values<std::uint32_t>("precursor_index");
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(), [](std::uint32_t k) { return k > 100; }), 0);
}

TEST(Report, NoQuantifiablePrecursorWarnsAndLeavesTheQuantityColumnsOut) {
  // Fragments of a precursor the reports do not hold.
  std::vector<Table> fragments;
  for (std::size_t r = 0; r < 3; ++r) {
    Table f = fragment_table(r);
    // No precursor has index 999, so nothing joins. Adding a column under an existing name
    // replaces it, which keeps the rest of the fragment table as it was.
    std::vector<std::uint32_t> other(f.num_rows(), 999);
    f.add_column("precursor_index", other);
    fragments.push_back(f);
  }
  // Has to be open before the build, or the warning would go by uncaught.
  log::CaptureScope logs(log::Level::WARNING);
  const ReportTables r = build_three_runs(test_settings(), three(precursor_table()), std::move(fragments));
  EXPECT_TRUE(logs.contains(log::Level::WARNING, "Failed to calculate precursor ms2 quantities"));
  EXPECT_FALSE(r.precursors.has_column("ms2_raw_quantity"));
  EXPECT_FALSE(r.precursors.has_column("ms2_quantity"));
  EXPECT_FALSE(r.precursors.has_column("protein_quantity"));
  EXPECT_FALSE(r.matrices.count("pg.matrix"));
}

TEST(Report, BuildRefusesInconsistentInput) {
  const DIAWorkflowSettings settings = test_settings();
  // Keeps the columns but no rows, so the error comes from the lack of rows and not from a lacking
  // column.
  Table empty = precursor_table().slice(0, 0);
  struct Case {
    const char* name;
    std::vector<Table> precursors;
    std::vector<OptimizerParameters> optimizers;
    std::string level;
    std::string strategy;
    std::string message;
    // Left empty, it means kRuns; just the case about duplicate names sets it.
    std::vector<std::string> runs = {};
  };
  const std::vector<Case> cases = {
      {"two optimizer maps for three runs", three(precursor_table()), {kOptimizers[0], kOptimizers[1]}, "precursor",
       "heuristic", "Number of psm_dfs, frag_dfs and optimization_managers must be equal to the number of rawfiles"},
      {"protein level", three(precursor_table()), kOptimizers, "protein", "heuristic",
       "Only precursor-level protein quantification is currently supported."},
      {"no rows", three(empty), kOptimizers, "precursor", "heuristic", "combined psm file is empty, can't continue"},
      {"unknown strategy", three(precursor_table()), kOptimizers, "precursor", "greedy",
       "Unknown inference strategy: greedy. Valid options are 'library',  'maximum_parsimony' and 'heuristic'"},
      // Two runs of one file stem would be merged into one column.
      {"one name for two runs", three(precursor_table()), kOptimizers, "precursor", "heuristic",
       "Run names must be unique, but run_a names two runs (runs are named by their file stem; rename one of the "
       "files)",
       {"run_a", "run_b", "run_a"}},
  };
  for (const auto& c : cases) {
    DIAWorkflowSettings s = settings;
    s.fdr.inference_strategy = c.strategy;
    // Build takes the tables by reference and may change them, so each case works on copies.
    std::vector<Table> p = c.precursors;
    std::vector<Table> f = run_fragments();
    try {
      build(s, fs::temp_directory_path(), p, f, c.runs.empty() ? kRuns : c.runs, c.optimizers, c.level);
      // Records the failure without leaving the loop, so the remaining cases still run. An
      // exception of another type isn't caught here and fails the test.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
  // Called directly with no tables at all, which the cases above don't reach as each of them
  // passes three.
  EXPECT_THROW(aggregate_precursor_tables("heuristic", "proteins", 0.01, {}, false), ValueError);
}

// Ranks the decoy groups best: no target group passes 1 %.
TEST(Report, NoTargetPassingTheProteinFilterIsAnErrorNotAnEmptyReport) {
  // Both decoy proteins score better than every target protein.
  Table table = precursor_table();
  std::vector<float> qval(table.values<float>("qval").begin(), table.values<float>("qval").end());
  const auto decoy = table.values<float>("decoy");
  // The decoys sit at positions 6 and 7 and get 0.0006 and 0.0007, both below the best target
  // value of 0.001. The targets keep their values.
  for (std::size_t i = 0; i < qval.size(); ++i)
    if (decoy[i] == 1.0f) qval[i] = 0.0001f * static_cast<float>(i);
  table.add_column("qval", std::move(qval));
  std::vector<Table> p = three(table);
  std::vector<Table> f = run_fragments();
  BuildOptions options;
  try {
    build(test_settings(), fs::temp_directory_path(), p, f, kRuns, kOptimizers, "precursor", options);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "No target precursor passed the protein-group FDR of 1.0%; there is nothing to report");
  }
}

TEST(Report, LibraryStrategyCopiesTheLibraryGroups) {
  DIAWorkflowSettings settings = test_settings();
  settings.fdr.inference_strategy = "library";
  const ReportTables r = build_three_runs(settings, three(precursor_table()), run_fragments());
  // pg then pg_master, both the library's text: P2 keeps "PA;PB" as its
  // leading "accession" too.
  const auto& names = r.precursors.column_names();
  const auto groups = std::find(names.begin(), names.end(), "protein_groups");
  const auto group = std::find(names.begin(), names.end(), "protein_group");
  // The reports made with the heuristic strategy have these two columns the other way round, so
  // the order shows which path filled them.
  EXPECT_LT(groups, group);
  EXPECT_EQ(r.precursors.values<std::string>("protein_group")[1], "PA;PB");
}

// ---- Statistics ------------------------------------------------------------

TEST(RunStats, ChannelSets) {
  // Without multiplexing the target channels are ignored: the filter is parsed and sorted, so 4,0
  // gives {0, 4}, and an empty filter means channel 0. With multiplexing just the filtered
  // channels that are also targets remain: 8, 4,0 against 4,8 gives {4, 8}, and 0 gives no channel
  // at all. Blanks after a comma are accepted.
  struct Case {
    std::string filter;
    bool multiplexing;
    std::string targets;
    std::vector<int> channels;
  };
  const Case cases[] = {
      {"0", false, "4,8", {0}},    {"", false, "4,8", {0}},         {"0", true, "4,8", {}},
      {"4,0", false, "4,8", {0, 4}}, {"8, 4,0", true, "4,8", {4, 8}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stat_channels(c.filter, c.multiplexing, c.targets), c.channels) << c.filter;
  EXPECT_THROW(stat_channels("0,x", false, ""), ValueError);
}

// Channel 0 has two rows of one protein, with a mean width of (1 + 3) / 2 = 2. Channel 8 has no
// rows: its counts are 0, but its width is missing, as there is nothing to average. The tolerances
// belong to the run, so 7.5 is repeated on the row of the empty channel too.
TEST(RunStats, OneRowPerChannelWithZerosForAnEmptyChannel) {
  Table rows;
  rows.add_column("channel", std::vector<std::int32_t>{0, 0, 4});
  rows.add_column("pg", std::vector<std::string>{"A", "A", "B"});
  rows.add_column("cycle_fwhm", std::vector<float>{1, 3, 5});
  const Table t = build_run_stat_df({{"ms2", 7.5}}, "r", rows, {0, 4, 8});
  EXPECT_EQ(t.values<std::int64_t>("precursors")[0], 2);
  EXPECT_EQ(t.values<std::int64_t>("proteins")[0], 1);
  EXPECT_EQ(t.values<double>("fwhm_rt")[0], 2.0);
  EXPECT_EQ(t.values<std::int64_t>("precursors")[1], 1);
  EXPECT_EQ(t.values<double>("fwhm_rt")[1], 5.0);
  EXPECT_EQ(t.values<std::int64_t>("precursors")[2], 0);
  EXPECT_FALSE(t.column("fwhm_rt").is_valid(2));
  EXPECT_FALSE(t.column("fwhm_mobility").is_valid(0));
  EXPECT_EQ(t.values<double>("ms2_error")[2], 7.5);
  EXPECT_FALSE(t.column("rt_error").is_valid(0));
}

// The statistics read a run's saved optimizers through their current
// tolerance alone; a type the map lacks stays absent.
TEST(RunStats, TolerancesOfASavedOptimizerMap) {
  const DIAWorkflowSettings settings = test_settings();
  peptide_search::OptimizerMap map;
  auto ms2 = std::make_shared<peptide_search::AutomaticMS2Optimizer>(settings);
  // The parameter is set by hand, so no optimisation has to run. The two types get different
  // values, so a mix-up between them would show.
  ms2->current_parameter = 7.25;
  auto ms1 = std::make_shared<peptide_search::AutomaticMS1Optimizer>(settings);
  ms1->current_parameter = 4.5;
  map.insert("ms2", ms2);
  map.insert("ms1", ms1);
  const OptimizerParameters p = optimizer_parameters(map);
  EXPECT_EQ(p, (OptimizerParameters{{"ms1", 4.5}, {"ms2", 7.25}}));
  // A table without a single column still gives a row for channel 0, so a run without results
  // stays in the statistics.
  const Table t = build_run_stat_df(p, "r", Table(), {0});
  EXPECT_EQ(t.values<double>("ms2_error")[0], 7.25);
  EXPECT_FALSE(t.column("rt_error").is_valid(0));
}

// ---- Fragment report ---------------------------------------------------------

// 20 rows of one precursor per run: y1..y10 at charges 1 and 2, correlations
// n/20 and n/10, so the ion mean is 0.075 n; the 12 best rows are the two
// charges of y10 down to y5. Runs are given as b_run, a_run.
TEST(FragmentReport, TwelveBestRowsPerFileAndPrecursorByIonMeanCorrelation) {
  std::vector<Table> tables;
  for (const char* run : {"b_run", "a_run"}) {
    std::vector<std::uint32_t> index;
    std::vector<float> corr, intensity, mz_obs;
    std::vector<std::int32_t> ids;
    std::vector<float> decoy;
    for (int n = 1; n <= 10; ++n)
      for (int z = 1; z <= 2; ++z) {
        index.push_back(7);
        // The mean of one ion is (n/20 + n/10) / 2 = 0.075 n. Taken alone, y10 at charge 1 has
        // 0.5, the same as y5 at charge 2, so ranking rows by their own correlation would give
        // another order and another choice of rows.
        corr.push_back(z == 1 ? n / 20.0f : n / 10.0f);
        intensity.push_back(static_cast<float>(n * 10 + z));
        mz_obs.push_back(100.0f + n);
        ids.push_back(static_cast<std::int32_t>(foundation::encode_fragment_id("y", n, z)));
        decoy.push_back(0);
      }
    Table t;
    t.add_column("precursor_index", index);
    t.add_column("mz_observed", mz_obs);
    t.add_column("intensity", intensity);
    t.add_column("correlation", corr);
    t.add_column("fragment_id", ids);
    t.add_column("decoy", decoy);
    t.add_column("run", std::vector<std::string>(index.size(), run));
    tables.push_back(t);
  }
  const Table r = convert_to_standard_report(tables);
  ASSERT_EQ(r.num_rows(), 24u);
  const Column& files = r.column("filename");
  const Column& ids = r.column("fragment_id");
  const auto means = r.values<double>("correlation_mean");
  for (std::size_t i = 0; i < 24; ++i) {
    EXPECT_EQ(files.text_at(i), i < 12 ? "a_run" : "b_run");
    // Each ion fills two neighbouring rows with the same mean, and charge 1 comes first. Row 7 of
    // a run gives n = 10 - 3 = 7 and z = 2, so y7^2.
    const int n = 10 - static_cast<int>((i % 12) / 2);
    const int z = 1 + static_cast<int>(i % 2);
    EXPECT_EQ(ids.text_at(i), fmt::format("y{}^{}/noloss", n, z)) << i;
    EXPECT_NEAR(means[i], 0.075 * n, 1e-6);
  }
  // Exact equality is meant: both charges carry one shared mean and not two that were calculated
  // separately.
  EXPECT_EQ(means[6], means[7]);  // y7 at charges 1 and 2
  EXPECT_EQ(r.column("charge").text_at(1), "2");
  // Row 0 is y10 at charge 1 in a_run, with intensity 10 x 10 + 1 = 101.
  EXPECT_EQ(r.values<float>("fragment_peak_area")[0], 101.0f);
  EXPECT_EQ(r.dtype("is_decoy"), foundation::DType::Bool);
  EXPECT_FALSE(r.has_column("fragment_ion"));
  EXPECT_FALSE(r.has_column("intensity"));
}

// The best rows do not depend on the order the rows come in: a run whose
// rows are in precursor order, the same rows in a shuffled order, and both
// through the run-by-run stream give one report. Precursors with fewer and
// with more than 12 rows (one with 70), missing correlations (ranked last)
// and a precursor's rows spread over the table.
TEST(FragmentReport, BestRowsAreTheSameWhateverTheRowOrder) {
  std::vector<std::uint32_t> index;
  std::vector<float> corr, intensity, mz_obs, decoy;
  std::vector<std::int32_t> ids;
  const int rows_of[] = {3, 15, 70, 12, 1, 20};
  std::uint32_t draw = 12345;
  for (std::uint32_t p = 0; p < 6; ++p)
    for (int k = 0; k < rows_of[p]; ++k) {
      // A small generator with a fixed start, so each run of the test sees the same data. Unsigned
      // arithmetic wraps around by definition, so the overflow is harmless.
      draw = draw * 1103515245u + 12345u;
      index.push_back(p * 10);
      // Every ninth row from k = 4 lacks its correlation. The precursors with 15, 20 and 70 rows
      // have at least 12 others and lose theirs to the cut. The one with exactly 12 rows has to
      // keep its single missing row, in last place.
      corr.push_back(k % 9 == 4 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>((draw >> 8) % 100000) / 1e5f);
      intensity.push_back(static_cast<float>(p * 100 + k));
      mz_obs.push_back(200.0f + static_cast<float>(k));
      // Each k gives another ion (y1, b1, y2, b2 and so on) at charge 1, so the mean of an ion is
      // the correlation of its one row.
      ids.push_back(static_cast<std::int32_t>(foundation::encode_fragment_id(k % 2 ? "b" : "y", k / 2 + 1, 1)));
      decoy.push_back(0);
    }
  Table sorted;
  sorted.add_column("precursor_index", index);
  sorted.add_column("mz_observed", mz_obs);
  sorted.add_column("intensity", intensity);
  sorted.add_column("correlation", corr);
  sorted.add_column("fragment_id", ids);
  sorted.add_column("decoy", decoy);
  sorted.add_column("run", std::vector<std::string>(index.size(), "r1"));
  std::vector<std::int64_t> order(index.size());
  // There are 3 + 15 + 70 + 12 + 1 + 20 = 121 rows, and 37 shares no factor with 121, so the
  // multiples visit each row once. Changing rows_of can break that; the check below then stops the
  // test before rows are lost or doubled.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::int64_t>((i * 37) % order.size());
  ASSERT_EQ(std::set<std::int64_t>(order.begin(), order.end()).size(), order.size());
  const Table shuffled = sorted.take(order);

  testing::TempDir dir;
  auto text_of = [&](const Table& t, const std::string& name) {
    write_table(t, dir / name);
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The table and the stream live until the file is written, because the parts are produced during
  // the write. All runs are added before the parts are asked for.
  auto streamed = [&](const Table& t, const std::string& name) {
    std::vector<Table> one{t};
    FragmentReportStream stream(tables_source(one), {"r1"});
    stream.add_all_runs();
    write_table_parts([&](const auto& emit) { stream.parts(emit); }, dir / name);
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const Table report = convert_to_standard_report({sorted});
  // Precursors with fewer than 12 rows keep them all and the others are cut to 12, which gives 52.
  ASSERT_EQ(report.num_rows(), 3u + 12 + 12 + 12 + 1 + 12);
  const std::string expected = text_of(report, "sorted.csv");
  EXPECT_EQ(text_of(convert_to_standard_report({shuffled}), "shuffled.csv"), expected);
  EXPECT_EQ(streamed(sorted, "stream_sorted.csv"), expected);
  EXPECT_EQ(streamed(shuffled, "stream_shuffled.csv"), expected);
  // Within a precursor: descending mean correlation, missing ones last.
  const auto means = report.values<double>("correlation_mean");
  const auto precursors = report.values<std::uint32_t>("precursor_index");
  for (std::size_t i = 1; i < report.num_rows(); ++i) {
    if (precursors[i] != precursors[i - 1]) continue;
    // A missing mean may follow anything, but a number after a missing mean fails, because a
    // comparison with NaN is false. That is what pins the missing ones to the end.
    EXPECT_TRUE(std::isnan(means[i]) || means[i - 1] >= means[i]) << i;
  }
}

// ---- Precursor report names and the report column file ---------------------

// A precursor table with every column the search gives, plus the optional
// library columns and those build appends.
Table full_precursor_schema() {
  // The columns hold no rows, since the test that uses this table looks at names alone.
  Table t;
  for (const auto& n : peptide_search::FEATURE_COLUMNS) t.add_column(n, std::vector<float>{});
  for (const auto& n : peptide_search::ADDITIONAL_FEATURES) t.add_column(n, std::vector<float>{});
  for (const char* n : {"precursor_index", "rank", "scan_center", "scan_start", "scan_stop", "frame_center",
                        "frame_start", "frame_stop", "elution_group_index", "charge", "n_aas", "n_mods",
                        "original_index", "channel", "n_K", "n_R", "n_P"})
    t.add_column(n, std::vector<std::int64_t>{});
  for (const char* n : {"score", "decoy", "irt", "mz", "ccs", "mobility", "rt", "theoretical_rt",
                        "theoretical_mobility", "theoretical_mz", "delta_rt", "proba", "qval", "pg_qval",
                        "ms2_raw_quantity", "ms2_quantity", "protein_quantity"})
    t.add_column(n, std::vector<double>{});
  for (const char* n : {"modified_sequence", "proteins", "run", "pg_master", "pg", "sequence", "genes", "mods",
                        "mod_sites"})
    t.add_column(n, std::vector<std::string>{});
  t.add_column("valid", std::vector<bool>{});
  t.add_column("frag_indices", foundation::ListData<std::int32_t>{});
  return t;
}

// The two steps are applied in the order the report uses them: first the choice of columns, then
// the new names. The columns keep their places, so the third name belongs to the weighted
// intensity and the value 2 proves it.
TEST(ReportNames, PrecursorReportGivesMs1RawQuantityToTheWeightedIntensity) {
  Table t;
  t.add_column("run", std::vector<std::string>{"a"});
  t.add_column("sum_ms1_intensity", std::vector<float>{1.0f});
  t.add_column("weighted_ms1_intensity", std::vector<float>{2.0f});
  t.add_column("mz_observed", std::vector<float>{3.0f});
  const Table r = rename_to_standard_columns(revise_precursor_df_columns(t));
  EXPECT_EQ(r.column_names(),
            (std::vector<std::string>{"filename", "sum_ms1_intensity", "ms1_raw_quantity", "precursor_mz"}));
  EXPECT_EQ(r.values<float>("ms1_raw_quantity")[0], 2.0f);
}

TEST(ColumnSpec, ShippedColumnFileNamesEveryReportColumn) {
  const ColumnSpecs specs = load_column_specs();
  std::set<std::string> names;
  for (const auto& [name, spec] : specs) {
    EXPECT_FALSE(spec.description.empty()) << name;
    // The insert fails on a name seen before, so a column described twice in the file is caught.
    EXPECT_TRUE(names.insert(name).second) << name;
  }
  const Table report = rename_to_standard_columns(revise_precursor_df_columns(full_precursor_schema()));
  // Checked in one direction: a report column without a description fails, while the file may
  // describe columns that this report lacks.
  for (const auto& n : report.column_names()) EXPECT_TRUE(names.count(n)) << "precursor report column " << n;
  // All but the last are dropped from the report; weighted_ms1_intensity goes because it takes the
  // name ms1_raw_quantity, which is checked below.
  for (const char* gone : {"channel", "rank", "score", "sum_b_ion_intensity", "hyperscore_intensity", "valid",
                           "theoretical_rt", "weighted_ms1_intensity"})
    EXPECT_FALSE(report.has_column(gone)) << gone;
  // Both must be there. The library's rt becomes empirical_rt, which frees the name rt for the
  // observed time; renaming one without the other would leave two columns with one name.
  EXPECT_TRUE(report.has_column("empirical_rt"));
  EXPECT_TRUE(report.has_column("rt"));
  EXPECT_TRUE(report.has_column("ms1_raw_quantity"));
  EXPECT_TRUE(report.has_column("sum_ms1_intensity"));
}

TEST(ColumnSpec, MalformedColumnFilesFail) {
  testing::TempDir dir;
  // The messages are compared as parts of the error text, so the wording around them may change.
  // The last two cases fail at different levels: a column whose entry is a plain number, and a
  // file that is a list and not a mapping.
  const std::pair<const char*, const char*> cases[] = {
      {"a:\n  type: double\n  description: x\n  fragment_level: true\n", "Unknown type double of column a"},
      {"a:\n  type: int\n  description: x\n", "lacks 'fragment_level'"},
      {"a: 3\n", "must be a mapping"},
      {"- a\n", "must be a mapping"},
  };
  for (const auto& [text, message] : cases) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is loaded. Opening it also empties what the previous case wrote.
    std::ofstream(dir / "columns.yml") << text;
    try {
      load_column_specs(dir / "columns.yml");
      ADD_FAILURE() << text;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace karvost::aggregation
