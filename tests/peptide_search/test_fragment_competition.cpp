// Fragment competition: the overlap count, what explains a row's fragments,
// the time and mass limits, the work columns, and the pool of 10 threads
// against a serial run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/random.h"
#include "peptide_search/fragment_competition.h"

namespace karvost::peptide_search {
namespace {

// One window of 400-500 m/z and one of 500-600 (two scans each); an MS1
// position (-1 bounds) first.
NDArray<float> two_windows() {
  return NDArray<float>(std::vector<float>{-1, -1, -1, -1, 400, 500, 400, 500, 500, 600, 500, 600}, {1, 3, 2, 2});
}

struct Rows {
  std::vector<std::uint32_t> precursor;
  std::vector<float> proba, rt, mz;
  std::vector<std::uint32_t> frag_precursor;
  std::vector<float> frag_mz;

  void add(std::uint32_t p, float pr, float t, float m, std::vector<float> frags) {
    precursor.push_back(p);
    proba.push_back(pr);
    rt.push_back(t);
    mz.push_back(m);
    for (float f : frags) {
      frag_precursor.push_back(p);
      frag_mz.push_back(f);
    }
  }
  Table psm() const {
    Table t;
    t.add_column("precursor_index", precursor);
    t.add_column("proba", proba);
    t.add_column("rt_observed", rt);
    t.add_column("mz_observed", mz);
    return t;
  }
  Table fragments() const {
    Table t;
    t.add_column("precursor_index", frag_precursor);
    t.add_column("mz_observed", frag_mz);
    return t;
  }
};

std::vector<std::uint32_t> survivors(const Table& t) {
  const auto v = t.values<std::uint32_t>("precursor_index");
  return {v.begin(), v.end()};
}

TEST(FragmentOverlap, CountsTheWholeCrossProduct) {
  // Two values each matching two values of the other list: 4 pairs.
  const std::vector<float> a = {500.0f, 700.0f};
  const std::vector<float> b = {500.001f, 499.999f, 700.002f, 699.998f};
  EXPECT_EQ(get_fragment_overlap(a, b, 15.0), 4u);
  EXPECT_EQ(get_fragment_overlap(a, std::vector<float>{500.1f}, 15.0), 0u);  // 200 ppm away
  EXPECT_EQ(get_fragment_overlap(a, std::vector<float>{}, 15.0), 0u);
}

TEST(FragmentCompetition, TimeLimitAndSharedFragments) {
  const std::vector<float> shared = {300.0f, 400.0f, 500.0f};
  const struct {
    float rt_gap;
    std::vector<std::uint32_t> expected;
  } cases[] = {{2.9f, {1}}, {3.0f, {1, 2}}};
  for (const auto& c : cases) {
    Rows r;
    r.add(2, 0.2f, 100.0f + c.rt_gap, 450.0f, {300.001f, 400.002f, 500.003f, 900.0f});  // worse, shares 3
    r.add(1, 0.1f, 100.0f, 450.0f, shared);
    r.add(3, 0.05f, 100.0f, 550.0f, shared);  // the other window: never competes with them
    const Table out = FragmentCompetition().run_competition(r.psm(), r.fragments(), two_windows());
    std::vector<std::uint32_t> want = c.expected;
    want.push_back(3);  // rows sorted by (window, proba): window 1 rows, then window 2
    EXPECT_EQ(survivors(out), want) << c.rt_gap;
    EXPECT_TRUE(out.has_column("valid"));
    EXPECT_FALSE(out.has_column("window_index"));
    EXPECT_FALSE(out.has_column("_frag_start_index"));
  }
  // Only two shared fragments: both stay.
  Rows r;
  r.add(1, 0.1f, 100.0f, 450.0f, {300.0f, 400.0f, 600.0f});
  r.add(2, 0.2f, 100.0f, 450.0f, {300.0f, 400.0f, 700.0f});
  EXPECT_EQ(survivors(FragmentCompetition().run_competition(r.psm(), r.fragments(), two_windows())),
            (std::vector<std::uint32_t>{1, 2}));
}

TEST(FragmentCompetition, ARowWithFewerThanThreeFragmentsLeavesWhenAllOfThemAreExplained) {
  const std::vector<float> better = {300.0f, 400.0f, 500.0f, 600.0f};
  const struct {
    std::vector<float> worse;
    bool explained;
  } cases[] = {
      {{300.001f, 400.002f, 900.0f}, false},        // 3 fragments, 2 shared: the pair count rules
      {{300.001f, 400.002f, 500.0f, 900.0f}, true},  // 3 shared
      {{300.001f, 400.002f}, true},                  // both of its 2 fragments are the better row's
      {{300.001f, 800.0f}, false},                   // one of 2 is its own
      {{500.002f}, true},                            // its only fragment
      {{0.0f, 0.0f, 400.0f}, true},                  // one fragment with signal, shared
      {{0.0f, 0.0f}, false},                         // no fragment with signal
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(explains_fragments(better, c.worse, 15.0), c.explained) << c.worse.size();

  // In the competition: a two-fragment row whose fragments the better row
  // holds leaves; a worse row with one fragment of its own stays; a better
  // two-fragment row neither removes a worse row with a fragment of its own
  // nor leaves for it.
  Rows r;
  r.add(1, 0.1f, 100.0f, 450.0f, better);
  r.add(2, 0.2f, 100.5f, 450.0f, {400.001f, 600.002f});
  r.add(3, 0.3f, 101.0f, 450.0f, {300.0f, 700.0f});
  r.add(4, 0.05f, 100.0f, 550.0f, {800.0f, 900.0f});
  r.add(5, 0.2f, 100.0f, 550.0f, {800.0f, 900.0f, 950.0f});
  EXPECT_EQ(survivors(FragmentCompetition().run_competition(r.psm(), r.fragments(), two_windows())),
            (std::vector<std::uint32_t>{1, 3, 4, 5}));
}

TEST(FragmentCompetition, WorkColumnsAndRowsWithoutFragments) {
  Rows r;
  r.add(1, 0.1f, 10.0f, 450.0f, {300.0f});
  r.add(2, 0.2f, 10.0f, 999.0f, {310.0f, 320.0f});  // no window holds it: window 0
  Table psm = r.psm();
  std::vector<std::uint32_t> p = r.precursor;
  p.push_back(7);
  Table with_orphan;
  with_orphan.add_column("precursor_index", p);
  with_orphan.add_column("proba", std::vector<float>{0.1f, 0.2f, 0.3f});
  with_orphan.add_column("rt_observed", std::vector<float>{10, 10, 10});
  with_orphan.add_column("mz_observed", std::vector<float>{450, 999, 460});
  FragmentCompetition fc;
  const Table ranged = fc.add_frag_start_stop_index(with_orphan, r.fragments());
  ASSERT_EQ(survivors(ranged), (std::vector<std::uint32_t>{1, 2}));  // precursor 7 has no fragment row
  EXPECT_EQ(ranged.values<std::int64_t>("_frag_start_index")[1], 1);
  EXPECT_EQ(ranged.values<std::int64_t>("_frag_stop_index")[1], 3);
  const Table windowed = fc.add_window_index(psm, two_windows());
  EXPECT_EQ(windowed.values<std::int64_t>("window_index")[0], 1);
  EXPECT_EQ(windowed.values<std::int64_t>("window_index")[1], 0);
  log::CaptureScope logs(log::Level::WARNING, false);
  fc.add_window_index(windowed, two_windows());
  fc.add_frag_start_stop_index(ranged, r.fragments());
  EXPECT_TRUE(logs.contains(log::Level::WARNING, "Window index already present in PSM dataframe. Skipping."));
  EXPECT_TRUE(logs.contains(log::Level::WARNING,
                            "Fragment start and stop indices already present in PSM dataframe. Skipping."));
  EXPECT_EQ(survivors(fc.run_competition(with_orphan, r.fragments(), two_windows())),
            (std::vector<std::uint32_t>{2, 1}));  // window 0 first, then window 1
}

TEST(FragmentCompetition, TenThreadsEqualASerialRun) {
  // 37 windows of crowded rows with shared fragment ladders.
  foundation::Rng rng(3);
  const std::size_t windows = 37, per_window = 40;
  std::vector<float> cyc;
  for (std::size_t w = 0; w < windows; ++w) {
    cyc.insert(cyc.end(), {400.0f + 10.0f * w, 410.0f + 10.0f * w});
  }
  const NDArray<float> cycle(std::move(cyc), {1, static_cast<std::int64_t>(windows), 1, 2});
  Rows r;
  std::uint32_t p = 0;
  for (std::size_t w = 0; w < windows; ++w)
    for (std::size_t k = 0; k < per_window; ++k, ++p) {
      std::vector<float> frags;
      for (int f = 0; f < 5; ++f) frags.push_back(static_cast<float>(200 + rng.below(12) * 50));
      r.add(p, static_cast<float>(rng.uniform()), static_cast<float>(rng.uniform(0, 20)),
            static_cast<float>(401.0 + 10.0 * w + rng.uniform(0, 8)), frags);
    }
  FragmentCompetition fc;
  const Table parallel = fc.run_competition(r.psm(), r.fragments(), cycle);

  // The serial reference: the same kernel over every plan row on one thread.
  Table rows = fc.add_window_index(fc.add_frag_start_stop_index(r.psm(), r.fragments()), cycle);
  rows = rows.sort({{"window_index", true}, {"proba", true}});
  const Table plan = fc.get_thread_plan_df(rows);
  ASSERT_EQ(plan.num_rows(), windows);
  std::vector<std::uint8_t> flags(rows.num_rows(), 1);
  const Table fragment_rows = r.fragments();
  const auto frag_mz = fragment_rows.values<float>("mz_observed");
  pjit(plan.num_rows(), [&](std::size_t item) {
    compete_for_fragments(item, plan.values<std::int64_t>("start_index"), plan.values<std::int64_t>("stop_index"),
                          rows.values<float>("rt_observed"), flags, rows.values<std::int64_t>("_frag_start_index"),
                          rows.values<std::int64_t>("_frag_stop_index"), frag_mz);
  }, 1);
  const Table serial = rows.filter(flags);
  EXPECT_EQ(survivors(parallel), survivors(serial));
  EXPECT_LT(parallel.num_rows(), rows.num_rows());  // the fixture does make rows lose
  EXPECT_GT(parallel.num_rows(), windows);

  // An exception in a thread reaches the caller after all threads finished.
  EXPECT_THROW(pjit(20, [](std::size_t item) { if (item == 13) throw ValueError("boom"); }), ValueError);
}

}  // namespace
// Rows of modified forms: sequence, charge, decoy, apex, base width, score,
// decoy probability, isotope correlation of the precursor signal.
struct Form {
  std::string sequence;
  std::int64_t charge, decoy;
  double rt, width, score;
  float proba;
  double isotopes = 0.0;
  float mz = std::nanf("");  // library m/z
};

Table forms_table(const std::vector<Form>& forms) {
  Table t;
  std::vector<std::string> seq;
  std::vector<std::int64_t> charge;
  std::vector<double> decoy, rt, width, score, isotopes;
  std::vector<float> proba, mz;
  for (const auto& f : forms) {
    mz.push_back(f.mz);
    isotopes.push_back(f.isotopes);
    seq.push_back(f.sequence);
    charge.push_back(f.charge);
    decoy.push_back(static_cast<double>(f.decoy));
    rt.push_back(f.rt);
    width.push_back(f.width);
    score.push_back(f.score);
    proba.push_back(f.proba);
  }
  t.add_column("modified_sequence", std::move(seq));
  t.add_column("charge", std::move(charge));
  t.add_column("decoy", std::move(decoy));
  t.add_column("rt_observed", std::move(rt));
  t.add_column("base_width_rt", std::move(width));
  t.add_column("score", std::move(score));
  t.add_column("proba", std::move(proba));
  t.add_column("isotope_intensity_correlation", std::move(isotopes));
  t.add_column("theoretical_mz", std::move(mz));
  return t;
}

std::vector<std::string> sequences_of(const Table& t) {
  const auto& v = t.values<std::string>("modified_sequence");
  return {v.begin(), v.end()};
}

TEST(ModifiedFormCompetition, AFormWithoutItsOwnPrecursorSignalLeavesTheBetterScoredOnesPeak) {
  const std::string ox = "PEPM(UniMod:35)TIDEK", plain = "PEPMTIDEK";
  struct Case {
    const char* what;
    std::vector<Form> forms;
    std::vector<std::string> kept;
  } cases[] = {
      // The oxidised form, without a precursor signal of its own, has the
      // lower decoy probability: the score decides; 8 s apart lies within
      // half of a 40 s peak.
      {"other oxidation state", {{plain, 2, 0, 100, 40, 90, 1e-6f, 0.99}, {ox, 2, 0, 108, 40, 60, 1e-9f, 0.0}}, {plain}},
      // Both with their own precursor signal: both present, both stay.
      {"both with a signal", {{plain, 2, 0, 100, 40, 90, 1e-6f, 0.99, 500.25f}, {ox, 2, 0, 108, 40, 60, 1e-9f, 0.8, 508.25f}},
       {plain, ox}},
      {"positional isomers",
       {{"AM(UniMod:35)MK", 2, 0, 50, 30, 40, 1e-3f, 0.0}, {"AMM(UniMod:35)K", 2, 0, 50, 30, 45, 1e-3f, 0.97}},
       {"AMM(UniMod:35)K"}},
      // Isomers of one m/z share the precursor signal: the score decides
      // even where both have it, within the peak; apart, both stay.
      {"isomers with one signal",
       {{"AM(UniMod:35)MK", 2, 0, 50, 30, 40, 1e-9f, 0.95, 300.1234f},
        {"AMM(UniMod:35)K", 2, 0, 52, 30, 45, 1e-3f, 0.97, 300.1234f}},
       {"AMM(UniMod:35)K"}},
      {"isomers apart",
       {{"AM(UniMod:35)MK", 2, 0, 50, 30, 40, 1e-9f, 0.95, 300.1234f},
        {"AMM(UniMod:35)K", 2, 0, 80, 30, 45, 1e-3f, 0.97, 300.1234f}},
       {"AM(UniMod:35)MK", "AMM(UniMod:35)K"}},
      {"peaks apart", {{plain, 2, 0, 100, 40, 90, 1e-6f}, {ox, 2, 0, 125, 40, 60, 1e-9f}}, {plain, ox}},
      // The narrower peak sets the limit: 8 s is beyond half of 10 s.
      {"narrow peak", {{plain, 2, 0, 100, 40, 90, 1e-6f}, {ox, 2, 0, 108, 10, 60, 1e-9f}}, {plain, ox}},
      {"other charge", {{plain, 2, 0, 100, 40, 90, 1e-6f}, {ox, 3, 0, 100, 40, 60, 1e-9f}}, {plain, ox}},
      {"target and decoy", {{plain, 2, 0, 100, 40, 90, 1e-6f}, {ox, 2, 1, 100, 40, 60, 1e-9f}}, {plain, ox}},
      // Two candidates of one precursor are left to the best-row step.
      {"one precursor", {{plain, 2, 0, 100, 40, 90, 1e-6f}, {plain, 2, 0, 104, 40, 60, 1e-9f}}, {plain, plain}},
      // A removed form removes nothing: the third competes with the first
      // only, and lies outside its peak; rows keep their order.
      {"chain",
       {{"AM(UniMod:35)MMK", 2, 0, 130, 40, 10, 0.1f}, {"AMMMK", 2, 0, 100, 40, 50, 0.1f},
        {"AM(UniMod:35)M(UniMod:35)MK", 2, 0, 115, 40, 30, 0.1f}},
       {"AM(UniMod:35)MMK", "AMMMK"}},
      // Within the 3 s floor even where the widths are missing.
      {"no widths", {{plain, 2, 0, 100, 0, 90, 0.1f}, {ox, 2, 0, 102, 0, 95, 0.1f}}, {ox}},
  };
  for (const auto& c : cases) EXPECT_EQ(sequences_of(compete_modified_forms(forms_table(c.forms))), c.kept) << c.what;

  // Channels of a multiplexed run (labelled forms of one peptide) co-elute
  // by design and do not compete; within a channel the forms do.
  Table channels = forms_table({{"PEPM(UniMod:35)TIDEK", 2, 0, 100, 40, 60, 0.1f}, {"PEPMTIDEK", 2, 0, 101, 40, 90, 0.1f},
                                {"PEPM(UniMod:35)TIDEK", 2, 0, 100, 40, 60, 0.1f}, {"PEPMTIDEK", 2, 0, 101, 40, 90, 0.1f}});
  channels.add_column("channel", std::vector<std::int64_t>{0, 0, 4, 8});
  EXPECT_EQ(sequences_of(compete_modified_forms(channels)),
            (std::vector<std::string>{"PEPMTIDEK", "PEPM(UniMod:35)TIDEK", "PEPMTIDEK"}));

  // Without a candidate score there is nothing to weigh: the table stays.
  Table unscored = forms_table(cases[0].forms);
  unscored.drop_column("score");
  EXPECT_EQ(compete_modified_forms(unscored).num_rows(), 2u);
}

}  // namespace karvost::peptide_search
