// Runs (lazily loaded map slots) and experiments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "foundation/logging.h"
#include "test_layouts_support.h"
#include "vyx/layouts/run.h"

namespace karvost::vyx {
namespace {

using ::testing::ElementsAre;
using testing::spec;

// One map of two spectra, 3 apart in time, with three peaks in total. The precursor decides the
// name but not the level, so an MS1 map needs level 1 passed explicitly.
SpectraMapPtr window(std::optional<Precursor> precursor, double rt, std::int64_t level = 2) {
  SpectrumAttrs a{.name = precursor ? "ms2" : "ms1", .level = level, .precursor = precursor};
  return std::make_shared<SpectraMap>(std::vector<Spectrum>{spec({100, 200}, {1, 2}, rt, a),
                                                            spec({150}, {3}, rt + 3, a)});
}

// MS1 plus three adjacent isolation windows 400-425, 425-450, 450-475.
std::shared_ptr<MemoryRun> dia_run(std::string name = "run", std::optional<std::string> condition = "A",
                                   std::optional<std::int64_t> replicate = 0) {
  // The last centre is 460, not the middle of its window, 462.5. The search for the nearest centre
  // relies on this to get both a clear winner and a tie.
  std::vector<SpectraMapPtr> maps{window(std::nullopt, 0.0, 1), window(Precursor{412.5, 400, 425}, 0.5),
                                  window(Precursor{437.5, 425, 450}, 1.0),
                                  window(Precursor{460.0, 450, 475}, 1.5)};
  return std::make_shared<MemoryRun>(std::move(name), std::move(maps), std::move(condition), replicate,
                                     RunAttrs{{"instrument_model", "Orbitrap"}});
}

// A run whose map 1 cannot be read.
class BrokenRun : public Run {
 public:
  // Announces two maps, of which only map 0 can be fetched.
  BrokenRun() : Run("broken", 2, "A", 0) {}
  SpectraMapPtr fetch_item(std::size_t item) const override {
    if (item == 1) throw OSError("unreadable group");
    return window(std::nullopt, 0.0, 1);
  }
  WindowTable window_table() const override { return {}; }
};

// Compares the whole message. An exception of another type is not caught here and fails the test
// that called.
void expect_value_error(const std::function<void()>& f, const std::string& message) {
  try {
    f();
    FAIL() << "expected: " << message;
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

TEST(Run, IndexingLoadsAndKeepsSlots) {
  auto run = dia_run();
  // Index -1 is slot 3, the last of four.
  auto last = (*run)[-1];
  EXPECT_EQ(last->precursor()->mz, 460.0);
  EXPECT_TRUE(run->is_loaded(3));
  // Compares pointers: the slot hands out the same map, not an equal one.
  EXPECT_EQ((*run)[3], last);
  EXPECT_EQ(run->fetch_count(), 1u);  // the second indexing did not fetch again
  EXPECT_THROW((*run)[4], IndexError);
}

TEST(Run, SliceIndexingLoadsOnlyTheSlicedSlots) {
  auto run = dia_run();
  // The end of the slice is exclusive, so slots 1 and 2 are loaded and their neighbours are not.
  auto maps = (*run)[Slice{1, 3, std::nullopt}];
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0]->precursor()->mz, 412.5);
  EXPECT_FALSE(run->is_loaded(0));
  EXPECT_TRUE(run->is_loaded(1));
  EXPECT_TRUE(run->is_loaded(2));
  EXPECT_FALSE(run->is_loaded(3));
}

TEST(Run, FetchNoCacheAndSizeLeaveEmptySlotsEmpty) {
  auto run = dia_run();
  EXPECT_EQ(run->fetch_no_cache(2)->precursor()->mz, 437.5);
  EXPECT_FALSE(run->is_loaded(2));
  (*run)[0];
  // Opened after slot 0 is loaded, so exactly one warning must cover the three slots that are
  // still empty.
  log::CaptureScope capture(log::Level::WARNING);
  // Each map has 2 times of 4 bytes and 3 peaks of 4 + 4 bytes. Maps fetched just for the sum are
  // not kept, as the checks below show.
  EXPECT_EQ(run->size(), 4 * (8u + 24u));  // rts and peaks of every map
  EXPECT_EQ(capture.count(log::Level::WARNING), 1u);
  EXPECT_TRUE(capture.contains(log::Level::WARNING,
                               "Some spectra maps are not loaded. Loading them to estimate the size."));
  EXPECT_FALSE(run->is_loaded(1));
  EXPECT_TRUE(run->is_loaded(0));
}

TEST(Run, FlushEmptiesSlotsAndIterationReloadsThem) {
  auto run = dia_run();
  for (const auto& m : *run) EXPECT_TRUE(m);
  EXPECT_EQ(run->fetch_count(), 4u);
  // Empties slots 1 and 2, the end again being exclusive. A single negative index empties one slot
  // counted from the back, and no argument empties the run.
  run->flush(1, 3);
  EXPECT_TRUE(run->is_loaded(0));
  EXPECT_FALSE(run->is_loaded(1));
  EXPECT_FALSE(run->is_loaded(2));
  run->flush(-1);
  EXPECT_FALSE(run->is_loaded(3));
  run->flush();
  std::size_t n = 0;
  for (const auto& m : *run) n += m ? 1 : 0;
  EXPECT_EQ(n, 4u);
  // Four fetches from each pass: the second found no slot filled.
  EXPECT_EQ(run->fetch_count(), 8u);
}

TEST(Run, ReadErrorsReachTheCallerAndLeaveTheSlotEmpty) {
  BrokenRun run;
  EXPECT_THROW(run[1], OSError);
  // A failed fetch must not mark the slot as loaded.
  EXPECT_FALSE(run.is_loaded(1));
  EXPECT_THROW(run.fetch_no_cache(1), OSError);
  EXPECT_NO_THROW(run[0]);
  // BrokenRun does not override rts(), so this reaches the behaviour of the base class.
  EXPECT_THROW(run.rts(), NotImplementedError);
}

TEST(Run, FindSpectraMapIndex) {
  auto run = dia_run();
  EXPECT_THAT(run->find_spectra_map_indices(2, std::nullopt), ElementsAre(1, 2, 3));
  EXPECT_THAT(run->find_spectra_map_indices(std::nullopt, 430.0), ElementsAre(2));
  EXPECT_THAT(run->find_spectra_map_indices(2, 425.0), ElementsAre(1, 2));  // both bounds inclusive
  EXPECT_TRUE(run->find_spectra_map_indices(1, 430.0).empty());  // MS1 rows have NaN bounds
  EXPECT_EQ(run->find_spectra_map_index(1, std::nullopt), 0);
  // 450 lies in windows 2 and 3; the centres are 12.5 and 10 away.
  EXPECT_EQ(run->find_spectra_map_index(2, 450.0), 3);  // shared bound: the nearer centre (460)
  // 412.5 and 437.5 are both 12.5 away from 425.
  EXPECT_EQ(run->find_spectra_map_index(2, 425.0), 1);  // equally near centres: the first row
  EXPECT_EQ(run->find_spectra_map_index(std::nullopt, 470.0), 3);
  // A level alone offers no distance to choose by, so three matches are an error here, whereas
  // several matches for an m/z are settled by the nearest centre.
  expect_value_error([&] { run->find_spectra_map_index(2, std::nullopt); },
                     "multiple spectra maps found by level 2");
  expect_value_error([&] { run->find_spectra_map_index(2, 900.0); }, "no spectra map found");
  expect_value_error([&] { run->find_spectra_map_indices(std::nullopt, std::nullopt); },
                     "either level or precursor_mz must be specified");
}

TEST(Run, EqualityIgnoresNamesButNotMapsOrLabels) {
  EXPECT_TRUE(dia_run("a")->equal(*dia_run("b")));
  EXPECT_FALSE(dia_run("a", "A")->equal(*dia_run("a", "B")));
  EXPECT_FALSE(dia_run("a", "A", 0)->equal(*dia_run("a", "A", 1)));
  auto shorter = std::make_shared<MemoryRun>(
      "a", std::vector<SpectraMapPtr>{window(std::nullopt, 0.0, 1)}, "A", 0);
  EXPECT_FALSE(dia_run()->equal(*shorter));
  // Same window table, other peaks.
  auto other = dia_run();
  std::vector<SpectraMapPtr> maps;
  for (std::size_t i = 0; i < 4; ++i) maps.push_back(other->fetch_no_cache(static_cast<std::int64_t>(i)));
  SpectrumAttrs a{.name = "ms2", .level = 2, .precursor = Precursor{460.0, 450, 475}};
  // Only one intensity differs, 9 instead of 2. Times and attributes are the same, so a comparison
  // that stopped at the window table would call the runs equal.
  maps[3] = std::make_shared<SpectraMap>(
      std::vector<Spectrum>{spec({100, 200}, {1, 9}, 1.5, a), spec({150}, {3}, 4.5, a)});
  EXPECT_FALSE(dia_run()->equal(MemoryRun("x", maps, "A", 0)));
  // The first number is a relative tolerance. The difference is 7, which is within 0.9 * 9 = 8.1
  // but not within 0.9 * 2 = 1.8, so it has to scale with the larger value here.
  EXPECT_TRUE(dia_run()->equal(MemoryRun("x", maps, "A", 0), {0.9, 0.0}));
}

TEST(Run, WindowTableAndTextForm) {
  auto run = dia_run();
  auto t = run->window_table();
  EXPECT_THAT(t.column_names(), ElementsAre("name", "level", "nce", "precursor_mz", "precursor_lower_mz",
                                            "precursor_upper_mz", "lower_mz", "upper_mz", "first_rt"));
  EXPECT_THAT(t.labels(), ElementsAre(0, 1, 2, 3));
  EXPECT_THAT(t.column_as<std::int64_t>("level"), ElementsAre(1, 2, 2, 2));
  // MS1 has no precursor, and its place in the column is NaN.
  EXPECT_TRUE(std::isnan(t.column_as<double>("precursor_mz")[0]));
  EXPECT_EQ(t.column_as<double>("first_rt")[2], 1.0);
  EXPECT_THROW(t.column("missing"), KeyError);
  EXPECT_EQ(run->attrs()["instrument_model"], "Orbitrap");
  // The times of the four maps merged in ascending order; each map contributes its start and its
  // start plus 3.
  EXPECT_THAT(run->rts().to_vector(), ElementsAre(0, 0.5, 1, 1.5, 3, 3.5, 4, 4.5));
  EXPECT_EQ(run->to_string(), "MemoryRun(name='run', condition='A', replicate=0, n_spectra_maps=4)");
}

TEST(WindowTable, EqualityComparesTypesValuesAndMissingPlaces) {
  auto table = [](std::vector<double> v) {
    WindowTable t;
    t.add_column("x", std::move(v)).add_column<std::string>("name", {"a", "b"});
    return t;
  };
  // NaN marks a missing value. Two tables match when it stands in the same places, although NaN
  // itself never equals NaN.
  EXPECT_TRUE(table({1.0, NAN}) == table({1.0, NAN}));
  EXPECT_FALSE(table({1.0, NAN}) == table({NAN, 1.0}));
  EXPECT_FALSE(table({1.0, 2.0}) == table({1.0, 2.5}));
  WindowTable f;
  f.add_column<float>("x", {1.0f, NAN}).add_column<std::string>("name", {"a", "b"});
  EXPECT_FALSE(table({1.0, NAN}) == f);  // another column type
  WindowTable t;
  // The first column fixes the number of rows, and a later one of another length is refused.
  t.add_column<double>("x", {1.0});
  EXPECT_THROW(t.add_column<double>("y", {1.0, 2.0}), ValueError);
}

// dia_run with the labels first, since the experiment tests vary these and seldom the name.
std::shared_ptr<Run> run_of(std::optional<std::string> condition, std::optional<std::int64_t> replicate,
                            std::string name = "r") {
  return dia_run(std::move(name), std::move(condition), replicate);
}

TEST(Experiment, ConditionsAndReplicatesAreSortedDistinctValues) {
  Experiment<> e("exp", {run_of("B", 2), run_of("A", 0), run_of("A", 1)});
  EXPECT_THAT(e.conditions(), ElementsAre("A", "B"));
  EXPECT_THAT(e.replicates(), ElementsAre(0, 1, 2));
  EXPECT_EQ(e.length(), 3u);
  // Runs keep the order in which they were given; only the lists of conditions and replicates are
  // sorted.
  EXPECT_EQ(e[-1]->replicate(), 1);
  EXPECT_EQ((e[Slice{1, std::nullopt, std::nullopt}].size()), 2u);
  EXPECT_THROW(e[3], IndexError);
  EXPECT_EQ(e.to_string(), "Experiment(name='exp', n_runs=3, conditions=['A', 'B'], replicates=[0, 1, 2])");
}

TEST(Experiment, ValidationErrors) {
  expect_value_error([] { Experiment<>("e", Experiment<>::Runs{run_of("A", 0), nullptr}); },
                     "All elements in runs must be instances of Run");
  expect_value_error([] { Experiment<>("e", {run_of(std::nullopt, 0)}); }, "All runs must have a condition");
  expect_value_error([] { Experiment<>("e", {run_of("A", std::nullopt)}); }, "All runs must have a replicate");
}

TEST(Experiment, AFailedAppendKeepsTheRunAndTheSequenceIsShared) {
  auto runs = std::make_shared<Experiment<>::Runs>(Experiment<>::Runs{run_of("A", 0)});
  Experiment<> e("exp", runs);
  // The run is added before the labels are checked, so the error leaves it in the experiment. A
  // caller that catches the error still holds two runs.
  expect_value_error([&] { e.append(run_of("A", std::nullopt)); }, "All runs must have a replicate");
  EXPECT_EQ(e.length(), 2u);
  EXPECT_EQ(runs->size(), 2u);  // the caller's sequence is the experiment's
  // Extending by nothing must not throw, even with the unlabelled run still in the sequence.
  e.extend({});
  Experiment<> other("other", {run_of("A", 0, "x")});
  Experiment<> same("same", {run_of("A", 0, "y")});
  // Neither the experiments' names nor those of their runs count for equality.
  EXPECT_TRUE(other.equal(same));
  Experiment<> more("more", {run_of("A", 0), run_of("A", 1)});
  EXPECT_FALSE(other.equal(more));
}

}  // namespace
}  // namespace karvost::vyx
