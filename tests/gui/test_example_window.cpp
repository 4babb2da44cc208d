// The example analysis set up in the window as a user does (runs and FASTA
// through the Input tab, the charge range through the Library tab's
// setter): the window gathers what the example's settings file gives, and
// its analysis reports the precursors the command line reports.
#include "foundation/logging.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "cli/run_program.h"
#include "foundation/settings/settings.h"
#include "gui/config_controller.h"
#include "gui/home_panel.h"
#include "gui/main_window.h"
#include "gui/run_control.h"
#include "gui/settings_model.h"
#include "gui/tabs/input_tab.h"
#include "gui_test_app.h"
#include "stub_analysis.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace karvost;
using namespace karvost::gui;
using foundation::SettingsJson;
using karvost::gui::testing::ensure_app;
using karvost::gui::testing::RecordingAnalytics;
using karvost::gui::testing::wait_until;
using karvost::testing::run_program;
using karvost::testing::TempDir;

// What a settings file names of the example.
struct ExampleInputs {
  std::vector<fs::path> runs;
  std::vector<fs::path> fasta;
  fs::path output;
  std::pair<int, int> charges;
  std::int64_t seed = 0;
};

ExampleInputs read_inputs(const fs::path& settings_file) {
  const YAML::Node y = YAML::LoadFile(settings_file.string());
  ExampleInputs in;
  for (const auto& n : y["ms_files"]) in.runs.emplace_back(n.as<std::string>());
  for (const auto& n : y["library"]["fasta_files"]) in.fasta.emplace_back(n.as<std::string>());
  in.output = y["output_directory"].as<std::string>();
  in.charges = {y["library"]["precursor_charge_range"][0].as<int>(), y["library"]["precursor_charge_range"][1].as<int>()};
  in.seed = y["general"]["random_seed"].as<std::int64_t>();
  return in;
}

// Every leaf of a settings tree under its dotted key.
void flatten(const SettingsJson& j, const std::string& prefix, std::map<std::string, SettingsJson>& out) {
  if (j.is_object()) {
    for (const auto& [k, v] : j.items()) flatten(v, prefix.empty() ? k : prefix + "." + k, out);
  } else {
    out[prefix] = j;
  }
}

class ExampleInWindow : public ::testing::Test {
 protected:
  void SetUp() override { ensure_app(); }
  void TearDown() override {
    window.reset();
    log::remove_all_sinks();
    log::reset_default_console();
  }

  // Writes an example of `proteins` proteins and `cycles` cycles into
  // dir/example; its settings file has the form of the full example's.
  fs::path make_example(const std::string& proteins, const std::string& cycles) {
    const fs::path folder = dir / "example";
    const fs::path tool = fs::path(KARVOST_BINARY_DIR) / "bin" / "karvost_make_example";
    const std::vector<std::string> args{"--output", folder.string(), "--threads", "2", "--proteins", proteins,
                                        "--cycles", cycles};
    const auto made = run_program(tool, args, dir.path());
    EXPECT_EQ(made.status, 0) << made.err;
    return folder / "settings.yaml";
  }

  // The window with the example's inputs chosen as a user chooses them,
  // the analysis writing into `output`; waits for the run's row.
  HomePanel& set_up_window(const ExampleInputs& in, const fs::path& output) {
    window = std::make_unique<KarvostGUI>(std::make_unique<RecordingAnalytics>());
    window->show();
    HomePanel& panel = window->home_panel();
    InputTab* input = panel.configuration_panel().input_tab();
    input->handle_input_file(in.runs);
    input->handle_fasta_file(in.fasta);
    panel.settings_controller().update_output_directory(output);
    panel.settings_controller().update_precursor_charge_range(in.charges);
    EXPECT_TRUE(wait_until(
        [&] {
          const auto& runs = panel.settings_model().settings().input.ms_file_data;
          return !runs.empty() && !runs.front().is_loading();
        },
        60000));
    return panel;
  }

  TempDir dir;
  std::unique_ptr<KarvostGUI> window;
};

TEST_F(ExampleInWindow, GathersTheSettingsItsSettingsFileGives) {
  const fs::path settings_file = make_example("3", "100");
  ASSERT_TRUE(fs::exists(settings_file));
  const ExampleInputs in = read_inputs(settings_file);
  HomePanel& panel = set_up_window(in, in.output);

  auto [gathered, error] = panel.config_controller().gather_config();
  ASSERT_TRUE(gathered) << error.value_or("");
  const auto loaded = foundation::DIAWorkflowSettings::from_file(settings_file, /*silent=*/true);

  // Where the window differs from the file, and why: the window has no
  // seed control, and its hardware switch starts off.
  struct Difference {
    std::string key;
    SettingsJson window;
    SettingsJson file;
  };
  const std::vector<Difference> known = {
      {"general.random_seed", nullptr, in.seed},
      {"general.use_hardware_acceleration", false, true},
  };

  std::map<std::string, SettingsJson> from_window, from_file;
  flatten(gathered->to_json(), "", from_window);
  flatten(loaded.to_json(), "", from_file);
  ASSERT_FALSE(from_file.empty());
  for (const auto& [key, value] : from_file) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(from_window.count(key));
    auto d = std::find_if(known.begin(), known.end(), [&](const Difference& x) { return x.key == key; });
    if (d == known.end()) {
      EXPECT_EQ(from_window.at(key), value);
    } else {
      EXPECT_EQ(from_window.at(key), d->window);
      EXPECT_EQ(value, d->file);
    }
  }
  EXPECT_EQ(from_window.size(), from_file.size());
}

// The precursors of a precursor report, as "sequence/charge", sorted.
std::set<std::string> reported_precursors(const fs::path& report) {
  std::ifstream in(report);
  std::string line;
  std::set<std::string> ids;
  if (!std::getline(in, line)) return ids;
  auto split = [](const std::string& text) {
    std::vector<std::string> fields;
    std::stringstream ss(text);
    for (std::string f; std::getline(ss, f, ',');) fields.push_back(f);
    return fields;
  };
  const auto header = split(line);
  const auto column = [&](const std::string& name) {
    return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  const std::size_t sequence = column("modified_sequence"), charge = column("precursor_charge");
  EXPECT_LT(std::max(sequence, charge), header.size()) << report;
  while (std::getline(in, line)) {
    const auto fields = split(line);
    if (std::max(sequence, charge) < fields.size()) ids.insert(fields[sequence] + "/" + fields[charge]);
  }
  return ids;
}

TEST_F(ExampleInWindow, AnalysisWithTheExampleSeedReportsThePrecursorsOfTheCommandLine) {
  const fs::path settings_file = make_example("8", "300");
  ASSERT_TRUE(fs::exists(settings_file));
  const ExampleInputs in = read_inputs(settings_file);

  const auto cli = karvost::testing::run_karvost({"run", settings_file.string(), "--no-track"}, dir.path());
  ASSERT_EQ(cli.status, 0) << cli.err.substr(cli.err.size() > 4000 ? cli.err.size() - 4000 : 0);
  const auto from_cli = reported_precursors(in.output / "precursors.csv");
  ASSERT_FALSE(from_cli.empty());

  const fs::path window_output = dir / "window-output";
  HomePanel& panel = set_up_window(in, window_output);
  auto [gathered, error] = panel.config_controller().gather_config();
  ASSERT_TRUE(gathered) << error.value_or("");
  // The window has no seed control: the analysis takes the example's seed
  // as a settings file gives it.
  gathered->general.random_seed = in.seed;
  karvost::gui::testing::set_stub_mode("real");
  std::atomic<bool> done = false;
  std::atomic<int> kind = -1;
  panel.workflow_controller().start_analysis(*gathered, [&](const AnalysisOutcome& outcome) {
    kind = static_cast<int>(outcome.kind);
    done = true;
  });
  ASSERT_TRUE(wait_until([&] { return done.load(); }, 240000));
  ASSERT_EQ(kind.load(), static_cast<int>(AnalysisOutcome::Kind::Succeeded));
  const auto from_window = reported_precursors(window_output / "precursors.csv");

  std::vector<std::string> only_cli, only_window;
  std::set_difference(from_cli.begin(), from_cli.end(), from_window.begin(), from_window.end(),
                      std::back_inserter(only_cli));
  std::set_difference(from_window.begin(), from_window.end(), from_cli.begin(), from_cli.end(),
                      std::back_inserter(only_window));
  RecordProperty("command_line_precursors", static_cast<int>(from_cli.size()));
  RecordProperty("window_precursors", static_cast<int>(from_window.size()));
  EXPECT_TRUE(only_cli.empty() && only_window.empty())
      << "command line " << from_cli.size() << " precursors, window " << from_window.size() << "; "
      << only_cli.size() << " only on the command line, " << only_window.size() << " only in the window";
}

}  // namespace
