// The window's settings model, its facade, and gathering into workflow
// settings.
#include "foundation/logging.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/settings/settings.h"
#include "foundation/settings/system_info.h"
#include "foundation/yaml_json.h"
#include "gui/config_controller.h"
#include "gui/settings_model.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace gui = karvost::gui;
namespace foundation = karvost::foundation;
namespace log = karvost::log;
using karvost::testing::TempDir;
using Json = nlohmann::json;

// Every leaf of a settings tree under its dotted key.
void flatten(const foundation::SettingsJson& j, const std::string& prefix,
             std::map<std::string, foundation::SettingsJson>& out) {
  // Recursion follows objects, so an array or a scalar is one leaf: {"fdr": {"fdr": 0.01}} gives
  // the key "fdr.fdr" with 0.01. An empty object leaves no trace. A key already in out is
  // overwritten, so callers start from an empty map.
  if (j.is_object()) {
    // The dot is added below the top level; without the test for an empty prefix, top-level keys
    // would start with "." and match no settings key.
    for (const auto& [k, v] : j.items()) flatten(v, prefix.empty() ? k : prefix + "." + k, out);
  } else {
    out[prefix] = j;
  }
}

// Records every notification: who was called, with which settings object.
struct Recorder : gui::SettingsObserver {
  // The vector is held by reference, so several recorders can append to one list and the order
  // among them can be checked. It has to outlive the recorders.
  Recorder(std::string name, std::vector<std::string>& calls) : name(std::move(name)), calls(calls) {}
  void on_settings_changed(gui::GUISettings& s) override {
    calls.push_back(name);
    // The address is kept, not a copy, so that a test can compare it with &model.settings().
    seen = &s;
  }
  std::string name;
  std::vector<std::string>& calls;
  gui::GUISettings* seen = nullptr;
};

// The setter is called by name with the JSON value; stored then gets the model's settings and
// reads the field that setter owns.
struct SetterCase {
  std::string setter;
  Json value;
  std::function<bool(const gui::GUISettings&)> stored;
};

// Every setter of the model, each with a value that differs from its
// default and a check that its own field holds it.
std::vector<SetterCase> setter_cases() {
  using S = gui::GUISettings;
  // The rows stand in the order of SettingsModel::setter_names(), because the test below compares
  // the two lists element by element. Some values are converted on the way: the replicate goes in
  // as the number 2 and is expected back as the text "2".
  return {
      {"update_ms_file_data",
       Json::array({{{"path", "/r/a.mzML"}, {"condition", "c"}, {"replicate", 2}, {"instrument", "QE"}}}),
       [](const S& s) { return s.input.ms_file_data.size() == 1 && s.input.ms_file_data[0].replicate == "2"; }},
      {"update_selected_fasta_files", Json::array({"/f/a.fasta"}),
       [](const S& s) { return s.input.selected_fasta_files == gui::PathList{"/f/a.fasta"}; }},
      {"update_selected_library_file", "/l/x.ddb",
       [](const S& s) { return s.input.selected_library_file == fs::path("/l/x.ddb"); }},
      {"update_output_directory", "/out", [](const S& s) { return s.input.output_directory == fs::path("/out"); }},
      {"update_run_mbr", true, [](const S& s) { return s.general.run_mbr; }},
      {"update_use_hardware_acceleration", true, [](const S& s) { return s.general.use_hardware_acceleration; }},
      {"update_log_verbose", true, [](const S& s) { return s.general.log_verbose; }},
      {"update_no_track", true, [](const S& s) { return s.general.no_track; }},
      {"update_n_cores", 3, [](const S& s) { return s.general.n_cores == 3; }},
      {"update_fdr", 5.0, [](const S& s) { return s.fdr.fdr == 5.0; }},
      {"update_competitive_scoring", false, [](const S& s) { return !s.fdr.competitive_scoring; }},
      {"update_enzyme", "lysc", [](const S& s) { return s.library.enzyme == "lysc"; }},
      {"update_cleavage_mode", "semi-specific", [](const S& s) { return s.library.cleavage_mode == "semi-specific"; }},
      {"update_fixed_modifications", Json::array(), [](const S& s) { return s.library.fixed_modifications.empty(); }},
      {"update_variable_modifications", Json::array({"Phospho@S"}),
       [](const S& s) { return s.library.variable_modifications == std::vector<std::string>{"Phospho@S"}; }},
      {"update_max_variable_modification_number", 4,
       [](const S& s) { return s.library.max_variable_modification_number == 4; }},
      {"update_missed_cleavages", 0, [](const S& s) { return s.library.missed_cleavages == 0; }},
      {"update_precursor_length_range", Json::array({8, 30}),
       [](const S& s) { return s.library.precursor_length_range == std::pair(8, 30); }},
      {"update_precursor_charge_range", Json::array({1, 3}),
       [](const S& s) { return s.library.precursor_charge_range == std::pair(1, 3); }},
      {"update_fragment_types", "b", [](const S& s) { return s.library.fragment_types == "b"; }},
      {"update_enable_library_generation", true, [](const S& s) { return s.library.enable_library_generation; }},
      {"update_ms2_model_type", "deep_cnn", [](const S& s) { return s.library.ms2_model_type == "deep_cnn"; }},
      {"update_rt_model_type", "chronologer", [](const S& s) { return s.library.rt_model_type == "chronologer"; }},
      {"update_file_format", "csv", [](const S& s) { return s.output.file_format == "csv"; }},
      {"update_peptide_level_lfq", true, [](const S& s) { return s.output.peptide_level_lfq; }},
      {"update_precursor_level_lfq", true, [](const S& s) { return s.output.precursor_level_lfq; }},
      {"update_minimum_correlation", 0.0, [](const S& s) { return s.output.minimum_correlation == 0.0; }},
      {"update_keep_decoys", true, [](const S& s) { return s.output.keep_decoys; }},
  };
}

TEST(SettingsModel, EverySetterStoresItsFieldAndNotifiesEachObserverOncePerCallInOrder) {
  const auto cases = setter_cases();
  // The table covers every setter the model has.
  std::vector<std::string> names;
  for (const auto& c : cases) names.push_back(c.setter);
  // Both sides are ordered lists, so a new setter without a row, a row without a setter and a
  // swapped pair of rows each fail here.
  EXPECT_EQ(names, gui::SettingsModel::setter_names());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.setter);
    // A new model per case keeps a value stored by an earlier setter from satisfying a later
    // check.
    gui::SettingsModel model;
    gui::SettingsController controller(model);
    std::vector<std::string> calls;
    Recorder first("first", calls), second("second", calls);
    controller.add_observer(&first);
    controller.add_observer(&second);
    controller.call(c.setter, c.value);
    EXPECT_TRUE(c.stored(model.settings()));
    // Both recorders write to the same list, so this checks the order of registration as well as
    // the count of one notification each.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(first.seen, &model.settings()) << "observers receive the live settings, not a copy";
    // The same value again still notifies: setters do not compare.
    controller.call(c.setter, c.value);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "first", "second"}));
  }
}

TEST(SettingsModel, ObserversCanBeAddedTwiceAndRemovedOnce) {
  gui::SettingsModel model;
  std::vector<std::string> calls;
  Recorder a("a", calls), b("b", calls);
  model.add_observer(&a);
  model.add_observer(&b);
  // The same observer is registered a second time. The model keeps both registrations in their
  // order, so one update calls a, b and a again.
  model.add_observer(&a);
  model.update_run_mbr(true);
  EXPECT_EQ(calls, (std::vector<std::string>{"a", "b", "a"}));
  calls.clear();
  // One removal takes away one of the two registrations of a. With b gone as well, the next update
  // must call a exactly once, whichever of the two was dropped.
  model.remove_observer(&a);
  model.remove_observer(&b);
  model.remove_observer(&b);  // absent: nothing happens
  model.update_run_mbr(false);
  EXPECT_EQ(calls, (std::vector<std::string>{"a"}));
}

TEST(SettingsModel, ListsChangedInPlaceAndHandedBackNotify) {
  gui::SettingsModel model;
  std::vector<std::string> calls;
  Recorder r("r", calls);
  model.add_observer(&r);
  gui::MsFileList& runs = model.settings().input.ms_file_data;
  runs.push_back(gui::MsFileEntry::loading("/r/a.raw"));
  // The argument is the model's own list, edited in place through the reference. The setter
  // therefore has to cope with being handed the very field it writes: the entries must survive and
  // the notification must still go out.
  model.update_ms_file_data(runs);
  runs.front().condition = "ctrl";
  model.update_ms_file_data(runs);
  EXPECT_EQ(calls.size(), 2u);
  // The reference taken before the updates still names the model's list afterwards, which callers
  // rely on when they keep it, edit it and hand it back repeatedly.
  EXPECT_EQ(&model.settings().input.ms_file_data, &runs);
  EXPECT_EQ(model.settings().input.ms_file_data.front().condition, "ctrl");
}

TEST(SettingsModel, DefaultsAreFreshPerInstance) {
  gui::GUISettings a, b;
  // Clearing the list in one object must leave the other untouched, so the default lists belong to
  // each settings object.
  a.library.fixed_modifications.clear();
  EXPECT_EQ(b.library.fixed_modifications, std::vector<std::string>{"Carbamidomethyl@C"});
  EXPECT_EQ(b.library.variable_modifications, (std::vector<std::string>{"Oxidation@M", "Acetyl@Protein_N-term"}));
  // The CPU count is optional; where it cannot be determined, the default is expected to fall back
  // to 1.
  EXPECT_EQ(b.general.n_cores, foundation::logical_cpu_count().value_or(1));
}

// Each field names a settings field of the tree, and the fields come in
// the order of the model's setters.
TEST(SettingsModel, EveryFieldNamesItsSettingsField) {
  const auto& bindings = gui::field_bindings();
  const auto& setters = gui::SettingsModel::setter_names();
  // An assertion rather than an expectation, as the loop below uses one index for both lists and
  // would read past the end of a shorter one.
  ASSERT_EQ(bindings.size(), setters.size());
  std::map<std::string, foundation::SettingsJson> keys;
  flatten(foundation::settings_defaults(), "", keys);
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const std::string field(bindings[i].field);
    SCOPED_TRACE(field);
    // The part after the first dot names the setter: "library.enzyme" gives "update_enzyme". For a
    // field without a dot, find returns npos, npos + 1 wraps to 0 and the whole name is used.
    EXPECT_EQ("update_" + field.substr(field.find('.') + 1), setters[i]);
    if (bindings[i].settings_key.empty()) {
      EXPECT_EQ(bindings[i].gathered, gui::Gathered::Not) << "only a field the tree lacks has no key";
    } else {
      // The map holds leaves, so a settings key that names a whole group, or one that is misspelt,
      // is not found.
      EXPECT_TRUE(keys.count(std::string(bindings[i].settings_key))) << bindings[i].settings_key;
    }
  }
}

TEST(SettingsModel, NameListsAndPercentagesConvertBothWays) {
  // The empty text must mean no names at all; a plain split at ";" would give one empty name
  // instead, and the way back could not tell the two apart.
  const std::vector<std::pair<std::string, std::vector<std::string>>> lists = {
      {"", {}},
      {"Carbamidomethyl@C", {"Carbamidomethyl@C"}},
      {"Oxidation@M;Acetyl@Protein_N-term", {"Oxidation@M", "Acetyl@Protein_N-term"}},
  };
  for (const auto& [joined, names] : lists) {
    EXPECT_EQ(gui::names_of(joined), names) << joined;
    EXPECT_EQ(gui::joined_names(names), joined);
  }
  // The tree's fractions come back unchanged through the window's percentages.
  for (double fraction : {0.01, 0.9, 0.05, 0.7, 1.0}) EXPECT_EQ(gui::fraction_of(gui::percent_of(fraction)), fraction);
}

TEST(SettingsController, UnknownOperationsAndWrongTypesFail) {
  gui::SettingsModel model;
  gui::SettingsController controller(model);
  struct Case {
    std::string name;
    Json value;
    std::string message;
  };
  // The names "settings" and "notify" are refused in the same way as an invented one, so call()
  // does not expose them by name. The message is compared in full, including its quotes.
  const std::vector<Case> unknown = {
      {"update_colour", "red", "'SettingsController' has no attribute 'update_colour'"},
      {"settings", nullptr, "'SettingsController' has no attribute 'settings'"},
      {"notify", nullptr, "'SettingsController' has no attribute 'notify'"},
  };
  for (const auto& c : unknown) {
    try {
      controller.call(c.name, c.value);
      // Reached when call() returns without throwing. It records the failure and lets the loop go
      // on with the remaining names.
      ADD_FAILURE() << c.name << " did not fail";
    } catch (const gui::AttributeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A known setter with a value of the wrong kind is a different error from an unknown name: a
  // text where a number is needed here, and a range with one end instead of two below.
  EXPECT_THROW(controller.call("update_n_cores", "four"), karvost::TypeError);
  EXPECT_THROW(controller.call("update_precursor_length_range", Json::array({1})), karvost::TypeError);
  // The failed call must leave the old value standing, so the conversion has to fail before
  // anything is stored.
  EXPECT_EQ(model.settings().general.n_cores, gui::machine_logical_cpus());
}

// ---- Gathering ---------------------------------------------------------------

class Gathering : public ::testing::Test {
 protected:
  // A run file that exists, with its details read.
  gui::MsFileEntry run(const std::string& name, const std::string& instrument = "Exploris") {
    const fs::path p = dir / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so it exists before the entry is returned. Its text is no run data; gathering succeeds
    // with it, so the tests need an existing file but not a readable run.
    std::ofstream(p) << "run";
    gui::MsFileEntry e;
    e.path = p;
    e.condition = "ctrl";
    e.replicate = "1";
    e.instrument = instrument;
    return e;
  }

  // Appends to the model's list in place and then hands that same list to the facade, which sends
  // the notification. Repeated calls add to the runs already there.
  void add_runs(std::initializer_list<gui::MsFileEntry> entries) {
    auto& list = model.settings().input.ms_file_data;
    list.insert(list.end(), entries);
    controller.update_ms_file_data(list);
  }

  // The order of these members matters: each of the last two is built from the one before it, and
  // destruction runs backwards, so the controllers go before the model they work on.
  TempDir dir;
  gui::SettingsModel model;
  gui::SettingsController controller{model};
  gui::ConfigController config{&controller};
};

TEST_F(Gathering, FreshWindowWithOneRunAndAnOutputFolder) {
  add_runs({run("a.mzML")});
  controller.update_output_directory(dir.path() / "out");
  // Opened before gather_config() is called, so that the messages checked at the end of the test
  // are caught.
  log::CaptureScope logs(log::Level::INFO);
  auto [settings, error] = config.gather_config();
  ASSERT_TRUE(settings) << error.value_or("");
  EXPECT_FALSE(error);
  // The window holds percentages and the tree fractions: the starting 1.0 becomes 0.01 here, and
  // the starting 90.0 of the minimum correlation becomes 0.9 in the next check.
  EXPECT_DOUBLE_EQ(settings->fdr.fdr, 0.01);
  EXPECT_DOUBLE_EQ(settings->output.min_correlation, 0.9);
  EXPECT_EQ(settings->output.file_format, "tsv");
  EXPECT_EQ(settings->library.fixed_modifications, "Carbamidomethyl@C");
  EXPECT_EQ(settings->library.variable_modifications, "Oxidation@M;Acetyl@Protein_N-term");
  // Without FASTA files there is nothing to generate a library from, so generate stays off, and
  // the unset inputs stay without a value instead of becoming empty paths.
  EXPECT_FALSE(settings->library.generate);
  EXPECT_FALSE(settings->library.library_file);
  EXPECT_FALSE(settings->library.fasta_files);
  // The first run's model word "Exploris" is of the class QE.
  EXPECT_EQ(settings->library.instrument, "QE");
  EXPECT_FALSE(settings->general.use_hardware_acceleration);
  EXPECT_FALSE(settings->general.log_verbose);
  EXPECT_EQ(settings->general.n_cores, gui::machine_logical_cpus());
  EXPECT_TRUE(settings->general.n_workers && settings->general.n_threads);
  // Runs are expected in canonical form, with symbolic links resolved, which matters where the
  // temporary folder is reached through a link. The output folder below is expected just as it was
  // given.
  EXPECT_EQ(settings->ms_files, std::vector<fs::path>{fs::canonical(dir / "a.mzML")});
  EXPECT_EQ(settings->output_directory, dir.path() / "out");
  EXPECT_TRUE(logs.contains(log::Level::INFO, "Verifying 1 input file(s)"));
  EXPECT_TRUE(logs.contains(log::Level::INFO, "Configuration gathered successfully"));
}

// A fresh window gathers the tree's defaults but for the window's own
// starting values; the search parameters, which no tab shows, included.
TEST_F(Gathering, FreshWindowGathersTheTreeDefaultsButForTheWindowsOwn) {
  // The run is a "Lumos" because the gathered instrument comes from the first run. With the
  // helper's usual "Exploris" it would be "QE" and differ from the tree's own value, which
  // window_own does not list as an exception.
  add_runs({run("a.mzML", "Lumos")});
  controller.update_output_directory(dir.path() / "out");
  auto [settings, error] = config.gather_config();
  ASSERT_TRUE(settings) << error.value_or("");
  foundation::SettingsRecords records;
  records.ms_files = std::vector<fs::path>{dir / "a.mzML"};
  records.output_directory = dir.path() / "out";
  const auto file_like = foundation::make_settings(records);

  // The differences that are allowed. A default changed in the window or in the tree alone fails
  // the comparison below until it is listed here or brought into line.
  const std::map<std::string, foundation::SettingsJson> window_own = {
      {"general.use_hardware_acceleration", false},
  };
  std::map<std::string, foundation::SettingsJson> from_window, from_tree;
  flatten(settings->to_json(), "", from_window);
  flatten(file_like.to_json(), "", from_tree);
  // The sizes are compared before the loop, since from_window[key] inserts a null for a key that
  // is missing. Equal sizes and a match for each key of the tree together show that neither side
  // has a key of its own.
  EXPECT_EQ(from_window.size(), from_tree.size());
  for (const auto& [key, value] : from_tree) {
    SCOPED_TRACE(key);
    auto own = window_own.find(key);
    EXPECT_EQ(from_window[key], own == window_own.end() ? value : own->second);
  }
}

TEST_F(Gathering, GatheredSettingsValidateAndRoundTripThroughYaml) {
  add_runs({run("a.mzML"), run("b.mzML")});
  controller.update_output_directory(dir.path() / "out");
  controller.update_selected_fasta_files({dir / "human.fasta"});
  controller.update_variable_modifications({"Oxidation@M", "Phospho@S"});
  // Given in capitals and expected as "csv": the setter takes the text as it is, and the gathered
  // settings hold the lower-case form.
  controller.update_file_format("CSV");
  controller.update_fdr(5.0);
  controller.update_keep_decoys(true);
  auto [settings, error] = config.gather_config();
  ASSERT_TRUE(settings) << error.value_or("");
  EXPECT_EQ(settings->output.file_format, "csv");
  EXPECT_DOUBLE_EQ(settings->fdr.fdr, 0.05);
  // This switch belongs to the output group in the window but to the fdr group in the tree, so it
  // crosses groups when gathered.
  EXPECT_TRUE(settings->fdr.keep_decoys);

  const std::string yaml = foundation::json_to_yaml_text(settings->to_json());
  const auto back = foundation::DIAWorkflowSettings::from_json(foundation::yaml_text_to_json(yaml));
  // Comparing the trees instead of single fields shows that nothing is lost or changes its type on
  // the way through YAML, such as a text read back as a number.
  EXPECT_EQ(back.to_json(), settings->to_json());
  // And it passes the checks an analysis runs on its settings.
  EXPECT_NO_THROW(foundation::check_analysis_settings(back));
}

TEST_F(Gathering, FastaFilesTurnGenerationOnWhateverTheSwitchSays) {
  add_runs({run("a.mzML")});
  controller.update_output_directory(dir.path() / "out");
  // No library tab is registered in this fixture that could turn the switch back on, so the result
  // below comes from gather_config() itself: FASTA files outweigh the stored false.
  controller.update_enable_library_generation(false);
  controller.update_selected_fasta_files({dir / "a.fasta", dir / "b.fasta"});
  auto [settings, error] = config.gather_config();
  ASSERT_TRUE(settings) << error.value_or("");
  EXPECT_TRUE(settings->library.generate);
  EXPECT_EQ(*settings->library.fasta_files, (std::vector<fs::path>{dir / "a.fasta", dir / "b.fasta"}));
}

TEST_F(Gathering, ClearedModificationsGiveEmptyTexts) {
  add_runs({run("a.mzML")});
  controller.update_output_directory(dir.path() / "out");
  controller.update_fixed_modifications({});
  controller.update_variable_modifications({});
  auto [settings, error] = config.gather_config();
  ASSERT_TRUE(settings) << error.value_or("");
  // A cleared list is gathered as an empty text, meaning no modifications, and does not bring back
  // the default names.
  EXPECT_EQ(settings->library.fixed_modifications, "");
  EXPECT_EQ(settings->library.variable_modifications, "");
}

TEST_F(Gathering, SecondGatheringAfterRemovingInputsCarriesNothingOver) {
  add_runs({run("a.mzML"), run("b.mzML")});
  controller.update_output_directory(dir.path() / "out");
  // A reference to the model's list, so the later clear() empties what the model holds; the setter
  // call after it sends the notification.
  auto& fasta = model.settings().input.selected_fasta_files;
  fasta = {dir / "a.fasta"};
  controller.update_selected_fasta_files(fasta);
  auto first = config.gather_config().first;
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->library.fasta_files);
  EXPECT_TRUE(first->library.generate);

  // The FASTA file goes, a library file comes, then goes too.
  fasta.clear();
  controller.update_selected_fasta_files(fasta);
  controller.update_selected_library_file(dir / "lib.ddb");
  auto second = config.gather_config().first;
  ASSERT_TRUE(second);
  // The values of the first gathering must be gone: each call builds its result from the present
  // state of the model, so neither the file list nor the generate flag derived from it lingers.
  EXPECT_FALSE(second->library.fasta_files);
  EXPECT_FALSE(second->library.generate);
  EXPECT_EQ(second->library.library_file, dir / "lib.ddb");

  controller.update_selected_library_file(std::nullopt);
  auto& runs = model.settings().input.ms_file_data;
  runs.pop_back();
  controller.update_ms_file_data(runs);
  auto third = config.gather_config().first;
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->library.library_file);
  EXPECT_FALSE(third->library.fasta_files);
  EXPECT_EQ(third->ms_files.size(), 1u);
}

TEST_F(Gathering, EachAnalysisDerivesItsOwnWorkersAndThreads) {
  add_runs({run("a.mzML")});
  controller.update_output_directory(dir.path() / "out");
  controller.update_n_cores(2);
  auto small = config.gather_config().first;
  controller.update_n_cores(32);
  auto large = config.gather_config().first;
  ASSERT_TRUE(small && large);
  for (const auto* s : {&*small, &*large}) {
    ASSERT_TRUE(s->general.n_workers && s->general.n_threads && s->general.n_cores);
    // The threads follow from cores and workers by integer division: 32 cores with 4 workers would
    // give 32 / 4 + 1 = 9. The space after the slash is needed, because a slash directly followed
    // by the star would open a comment.
    EXPECT_EQ(*s->general.n_threads, std::max(1, *s->general.n_cores / *s->general.n_workers + 1));
  }
  EXPECT_EQ(*small->general.n_cores, 2);
  EXPECT_EQ(*large->general.n_cores, 32);
  EXPECT_LT(*small->general.n_threads, *large->general.n_threads);
}

TEST_F(Gathering, IncompleteInputsGiveTheConfigurationErrorAndNoSettings) {
  struct Case {
    std::string what;
    // The steps are stored and run later, after the loop has reset the model, so a case describes
    // just what it adds to an empty window.
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"no run", [&] { controller.update_output_directory(dir.path() / "out"); }},
      {"no output folder", [&] { add_runs({run("a.mzML")}); }},
      {"first run still loading",
       [&] {
         add_runs({gui::MsFileEntry::loading(dir / "a.mzML")});
         controller.update_output_directory(dir.path() / "out");
       }},
      {"an enzyme the settings do not know",
       [&] {
         add_runs({run("a.mzML")});
         controller.update_output_directory(dir.path() / "out");
         controller.update_enzyme("lys-c");
       }},
      {"a report format the settings do not know",
       [&] {
         add_runs({run("a.mzML")});
         controller.update_output_directory(dir.path() / "out");
         controller.update_file_format("xlsx");
       }},
      {"runs sharing a name", [&] {
         fs::create_directories(dir / "x");
         // Two runs with the same file name in different folders, both existing on disk, so the
         // shared name is what remains to be refused.
         gui::MsFileEntry twin = run("a.mzML");
         twin.path = dir / "x" / "a.mzML";
         std::ofstream(twin.path) << "run";
         add_runs({run("a.mzML"), twin});
         controller.update_output_directory(dir.path() / "out");
       }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one model, so whatever an earlier one set is undone first. Without resetting
    // the enzyme, for example, "lys-c" would make the later cases fail for a reason that is not
    // theirs.
    auto& runs = model.settings().input.ms_file_data;
    runs.clear();
    controller.update_ms_file_data(runs);
    controller.update_output_directory(std::nullopt);
    controller.update_enzyme(gui::LibrarySettings{}.enzyme);
    controller.update_file_format(gui::OutputSettings{}.file_format);
    c.arrange();
    auto [settings, error] = config.gather_config();
    EXPECT_FALSE(settings);
    ASSERT_TRUE(error);
    // One text serves all the cases, whatever the cause, and it is compared exactly, including the
    // space before the line break.
    EXPECT_EQ(*error,
              "Configuration is incorrect. \nPlease check if the input file, library file, FASTA file, and output "
              "directory are correctly set.");
  }
}

TEST(DetectInstrumentClass, FromTheFirstRun) {
  auto entry = [](const std::string& path, const std::string& instrument) {
    gui::MsFileEntry e;
    e.path = path;
    e.instrument = instrument;
    return e;
  };
  struct Case {
    gui::MsFileList runs;
    std::string expected;
  };
  // The first run decides, so the "Exploris" after an "Astral" has no effect. Without an
  // instrument name a ".d" path still gives "timsTOF", even with a trailing slash, which leaves
  // the path's last component empty. An unrecognised or missing name otherwise falls back to
  // "Lumos".
  const std::vector<Case> cases = {
      {{entry("/r/a.raw", "Exploris")}, "QE"},
      {{entry("/r/a.raw", "Astral"), entry("/r/b.raw", "Exploris")}, "ThermoTOF"},
      {{entry("/r/a.raw", "Lumos")}, "Lumos"},
      {{entry("/r/a.d", "")}, "timsTOF"},
      {{entry("/r/a.d/", "")}, "timsTOF"},
      {{entry("/r/a.mzML", "Unknown")}, "Lumos"},
      {{entry("/r/a.raw", "")}, "Lumos"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runs.front().path.string() + " " + c.runs.front().instrument);
    EXPECT_EQ(gui::detect_instrument_class(c.runs), c.expected);
  }
  // With no run, or with a first run whose details are still being read, there is nothing to
  // decide from. This is an error and not the "Lumos" fallback.
  EXPECT_THROW(gui::detect_instrument_class({}), karvost::ValueError);
  EXPECT_THROW(gui::detect_instrument_class({gui::MsFileEntry::loading("/r/a.raw")}), karvost::ValueError);
}

TEST(ConfigControllerWithoutFacade, GathersItsOwnDefaultsAndFailsWithoutRuns) {
  // Built without a facade, it has default settings to gather from. These contain no runs, so the
  // outcome is an error text in the result, not an exception.
  gui::ConfigController config;
  auto [settings, error] = config.gather_config();
  EXPECT_FALSE(settings);
  EXPECT_TRUE(error);
}

}  // namespace
