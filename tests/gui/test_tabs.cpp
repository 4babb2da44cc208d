// The five configuration tabs driven through their controls, and the reading
// of run and library details (in this process and in a child process).
#include "foundation/logging.h"

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "foundation/duckdb.h"
#include "foundation/settings/system_info.h"
#include "gui/components/controls.h"
#include "gui/components/library_table.h"
#include "gui/components/ms_files_table.h"
#include "gui/detail_probe.h"
#include "gui/file_picker.h"
#include "gui/tabs/fdr_tab.h"
#include "gui/tabs/general_tab.h"
#include "gui/tabs/input_tab.h"
#include "gui/tabs/library_tab.h"
#include "gui/tabs/output_tab.h"
#include "gui_test_app.h"
#include "run_writers/mzml_writer.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace gui = karvost::gui;
namespace log = karvost::log;
using gui::testing::RecordingAnalytics;
using karvost::testing::TempDir;
using Json = nlohmann::ordered_json;

// Every field of the window's settings as text, so that a test sees which
// fields an action changed.
std::map<std::string, std::string> fields_of(const gui::GUISettings& s) {
  // The cases below compare two of these maps, so a field has to be listed here for its changes to
  // be noticed. A new setting needs its own line.
  std::map<std::string, std::string> f;
  std::string runs;
  // All runs are joined into one text, so adding, removing or reordering runs shows as a change of
  // this one field, as does an edit to any of the listed details.
  for (const auto& e : s.input.ms_file_data)
    runs += fmt::format("{}|{}|{}|{}|{};", e.path.string(), e.condition, e.replicate, e.instrument, e.error);
  f["input.ms_file_data"] = runs;
  std::string fasta;
  for (const auto& p : s.input.selected_fasta_files) fasta += p.string() + ";";
  f["input.selected_fasta_files"] = fasta;
  // The dash stands for no path chosen, which keeps that state apart from a path that is empty.
  f["input.selected_library_file"] = s.input.selected_library_file ? s.input.selected_library_file->string() : "-";
  f["input.output_directory"] = s.input.output_directory ? s.input.output_directory->string() : "-";
  f["general.run_mbr"] = fmt::format("{}", s.general.run_mbr);
  f["general.use_hardware_acceleration"] = fmt::format("{}", s.general.use_hardware_acceleration);
  f["general.log_verbose"] = fmt::format("{}", s.general.log_verbose);
  f["general.no_track"] = fmt::format("{}", s.general.no_track);
  f["general.n_cores"] = fmt::format("{}", s.general.n_cores);
  f["fdr.fdr"] = fmt::format("{}", s.fdr.fdr);
  f["fdr.competitive_scoring"] = fmt::format("{}", s.fdr.competitive_scoring);
  f["library.enzyme"] = s.library.enzyme;
  // Formatting a vector or a pair this way depends on fmt/ranges.h; the quotes and brackets it
  // writes keep an empty list distinct from a list with one empty name.
  f["library.fixed_modifications"] = fmt::format("{}", s.library.fixed_modifications);
  f["library.variable_modifications"] = fmt::format("{}", s.library.variable_modifications);
  f["library.max_variable_modification_number"] = fmt::format("{}", s.library.max_variable_modification_number);
  f["library.missed_cleavages"] = fmt::format("{}", s.library.missed_cleavages);
  f["library.precursor_length_range"] = fmt::format("{}", s.library.precursor_length_range);
  f["library.precursor_charge_range"] = fmt::format("{}", s.library.precursor_charge_range);
  f["library.fragment_types"] = s.library.fragment_types;
  f["library.enable_library_generation"] = fmt::format("{}", s.library.enable_library_generation);
  f["library.ms2_model_type"] = s.library.ms2_model_type;
  f["library.rt_model_type"] = s.library.rt_model_type;
  f["library.cleavage_mode"] = s.library.cleavage_mode;
  f["output.file_format"] = s.output.file_format;
  f["output.peptide_level_lfq"] = fmt::format("{}", s.output.peptide_level_lfq);
  f["output.precursor_level_lfq"] = fmt::format("{}", s.output.precursor_level_lfq);
  f["output.minimum_correlation"] = fmt::format("{}", s.output.minimum_correlation);
  f["output.keep_decoys"] = fmt::format("{}", s.output.keep_decoys);
  return f;
}

std::set<std::string> changed(const std::map<std::string, std::string>& before,
                              const std::map<std::string, std::string>& after) {
  // Both maps have to come from fields_of(), so that they have the same keys; at() throws for a
  // key that before lacks.
  std::set<std::string> out;
  for (const auto& [k, v] : after)
    if (before.at(k) != v) out.insert(k);
  return out;
}

class Tabs : public ::testing::Test {
 public:
  // Widgets can be created only once an application object exists, so this runs ahead of the first
  // SetUp() of the suite.
  static void SetUpTestSuite() { gui::testing::ensure_app(); }
  void SetUp() override {
    // The machine is given instead of detected: 8 CPUs let the cores slider reach 3, and one GPU
    // keeps the hardware switch enabled. The last argument leaves the periodic refresh of the
    // system texts off.
    general = std::make_unique<gui::GeneralTab>(controller, analytics, gui::MachineFacts{8, 1}, false);
    library = std::make_unique<gui::LibraryTab>(controller, analytics);
    // The library tab has to hear of changes made elsewhere, since its export switch depends on
    // the FASTA list. Registration takes a plain pointer, so TearDown() must undo it.
    controller.add_observer(library.get());
    fdr = std::make_unique<gui::FdrTab>(controller, analytics);
    output = std::make_unique<gui::OutputTab>(controller, analytics);
  }
  // The tab is destroyed before the controller, being declared after it. Without this call the
  // controller would be left with a pointer to a tab that no longer exists.
  void TearDown() override { controller.remove_observer(library.get()); }

  // Types into a field as a person does: select all, type.
  static void type_into(QLineEdit* field, const QString& text) {
    // The first key replaces the selection and each further key is a change of its own, so "75"
    // passes through "7". For an empty text there is no key to send, so Backspace deletes the
    // selection instead.
    field->selectAll();
    if (text.isEmpty()) QTest::keyClick(field, Qt::Key_Backspace);
    else QTest::keyClicks(field, text);
  }
  // Pastes over the whole text: one change.
  static void paste(QLineEdit* field, const QString& text) {
    // insert() replaces the selected text in one go. The difference matters where the intermediate
    // texts are valid values: typing 150 into a percentage would pass through 1 and 15, and either
    // could be stored before the whole text is refused.
    field->selectAll();
    field->insert(text);
  }
  static void leave(gui::NumberEntryRow* row) {
    // The event is sent straight to the field, so the test does not depend on which window has the
    // focus. sendEvent() returns after the event has been handled and does not take ownership, so
    // a local object will do.
    QFocusEvent out(QEvent::FocusOut);
    QCoreApplication::sendEvent(row->field(), &out);
  }

  // Declared ahead of the tabs, which are built from the controller and the analytics and are
  // therefore destroyed before them.
  gui::SettingsModel model;
  gui::SettingsController controller{model};
  RecordingAnalytics analytics;
  std::unique_ptr<gui::GeneralTab> general;
  std::unique_ptr<gui::LibraryTab> library;
  std::unique_ptr<gui::FdrTab> fdr;
  std::unique_ptr<gui::OutputTab> output;
};

TEST_F(Tabs, EachControlChangesExactlyItsFieldAndSendsItsEvent) {
  // The set of fields is the exact set that may change, so a control that also touches a second
  // field fails. An empty event name means that the action must send nothing.
  struct Case {
    std::string what;
    std::function<void(Tabs&)> act;
    std::set<std::string> fields;
    std::string event;
    Json properties;
  };
  auto percent_field = [](gui::PercentEntry* e) { return e->row()->field(); };
  // Some expected values follow from the defaults. Lowering the FDR of 1.0 by one step would give
  // 0, so it stops at 0.01; raising the correlation of 90 gives 91. One more variable chip makes
  // three from the two preset ones, and clicking the one fixed chip clears it, leaving 0. Typing a
  // percentage sends no event while its buttons do; the missed cleavages do report typing, with
  // the value as text.
  const std::vector<Case> cases = {
      {"cores slider", [](Tabs& t) { t.general->cores_slider()->setValue(3); }, {"general.n_cores"},
       "setting_n_cores_changed", {{"cores", 3}}},
      {"run mbr", [](Tabs& t) { t.general->run_mbr_switch()->click(); }, {"general.run_mbr"},
       "setting_run_mbr_changed", {{"enabled", true}}},
      {"hardware", [](Tabs& t) { t.general->hardware_switch()->click(); }, {"general.use_hardware_acceleration"},
       "setting_hardware_accel_changed", {{"enabled", true}}},
      {"log verbose", [](Tabs& t) { t.general->log_verbose_switch()->click(); }, {"general.log_verbose"},
       "setting_log_verbose_changed", {{"enabled", true}}},
      {"fdr decrement", [](Tabs& t) { t.fdr->fdr_entry()->row()->decrement_button()->click(); }, {"fdr.fdr"},
       "setting_fdr_changed", {{"fdr_value", 0.01}}},
      {"fdr typed", [&](Tabs& t) { type_into(percent_field(t.fdr->fdr_entry()), "5"); }, {"fdr.fdr"}, "", {}},
      {"correlation typed", [&](Tabs& t) { paste(percent_field(t.output->correlation_entry()), "75.5"); },
       {"output.minimum_correlation"}, "", {}},
      {"correlation increment", [](Tabs& t) { t.output->correlation_entry()->row()->increment_button()->click(); },
       {"output.minimum_correlation"}, "setting_minimum_correlation_changed", {{"value", 91.0}}},
      {"file format", [](Tabs& t) { t.output->file_format()->setCurrentIndex(2); }, {"output.file_format"},
       "setting_file_format_changed", {{"format", "parquet"}}},
      {"peptide lfq", [](Tabs& t) { t.output->peptide_lfq_switch()->click(); }, {"output.peptide_level_lfq"},
       "setting_peptide_lfq_changed", {{"enabled", true}}},
      {"precursor lfq", [](Tabs& t) { t.output->precursor_lfq_switch()->click(); }, {"output.precursor_level_lfq"},
       "setting_precursor_lfq_changed", {{"enabled", true}}},
      {"keep decoys", [](Tabs& t) { t.output->keep_decoys_switch()->click(); }, {"output.keep_decoys"},
       "setting_keep_decoys_changed", {{"enabled", true}}},
      {"enzyme", [](Tabs& t) { t.library->enzyme()->setCurrentIndex(2); }, {"library.enzyme"},
       "setting_enzyme_changed", {{"enzyme", "lysc"}}},
      {"cleavage", [](Tabs& t) { t.library->cleavage_mode()->setCurrentIndex(3); }, {"library.cleavage_mode"},
       "setting_cleavage_mode_changed", {{"mode", "semi-specific"}}},
      {"variable chip", [](Tabs& t) { t.library->variable_chips()->chip("Phospho@S")->click(); },
       {"library.variable_modifications"}, "setting_variable_mods_changed", {{"count", 3}}},
      {"fixed chip", [](Tabs& t) { t.library->fixed_chips()->chip("Carbamidomethyl@C")->click(); },
       {"library.fixed_modifications"}, "setting_fixed_mods_changed", {{"count", 0}}},
      {"missed cleavages typed", [&](Tabs& t) { type_into(t.library->missed_cleavages_entry()->field(), "3"); },
       {"library.missed_cleavages"}, "setting_missed_cleavages_changed", {{"value", "3"}}},
      {"max var mods increment", [](Tabs& t) { t.library->max_var_mods_entry()->increment_button()->click(); },
       {"library.max_variable_modification_number"}, "", {}},
      {"length range", [](Tabs& t) { t.library->length_range()->set_values(8, 30); },
       {"library.precursor_length_range"}, "setting_precursor_length_range_changed", {{"min", 8}, {"max", 30}}},
      {"charge range", [](Tabs& t) { t.library->charge_range()->set_values(1, 3); },
       {"library.precursor_charge_range"}, "setting_precursor_charge_range_changed", {{"min", 1}, {"max", 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh tabs and model per case.
    TearDown();
    // The settings are replaced directly, without a notification, and while no tab is registered.
    // The tabs built by SetUp() below then read the new values from the model.
    model.settings() = gui::GUISettings{};
    // Matches the 8 CPUs given to the general tab. The default is the count of the machine running
    // the test; on one with 3 CPUs the slider would already stand at 3, and setting it to 3 would
    // change nothing.
    model.settings().general.n_cores = 8;
    // Cleared before SetUp(), so an event sent merely by building the tabs would be counted
    // against the case as well.
    analytics.all.clear();
    SetUp();
    // Taken after the tabs are built, so that the comparison covers the action alone.
    const auto before = fields_of(model.settings());
    c.act(*this);
    EXPECT_EQ(changed(before, fields_of(model.settings())), c.fields);
    const auto sent = analytics.sent();
    if (c.event.empty()) {
      // The message is put together only if the expectation fails, that is when at least one event
      // was sent, so front() is not called on an empty list.
      EXPECT_TRUE(sent.empty()) << sent.front().name;
    } else {
      // The checks below index the first event, so the count has to hold before they run; a
      // mismatch ends the whole test here.
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].name, c.event);
      EXPECT_EQ(sent[0].properties, c.properties);
    }
  }
}

TEST_F(Tabs, StartFromTheModelsDefaults) {
  EXPECT_EQ(library->enzyme()->currentData().toString(), "trypsin/p");
  EXPECT_EQ(library->cleavage_mode()->currentData().toString(), "specific");
  EXPECT_EQ(library->fixed_chips()->selected(), std::vector<std::string>{"Carbamidomethyl@C"});
  EXPECT_EQ(library->variable_chips()->selected(),
            (std::vector<std::string>{"Oxidation@M", "Acetyl@Protein_N-term"}));
  EXPECT_EQ(library->max_var_mods_entry()->field()->text(), "2");
  EXPECT_EQ(library->missed_cleavages_entry()->field()->text(), "1");
  EXPECT_EQ(library->length_range()->values(), std::pair(7, 35));
  EXPECT_EQ(library->charge_range()->values(), std::pair(2, 4));
  EXPECT_EQ(library->fragment_types()->currentText(), "b;y");
  EXPECT_FALSE(library->export_library_switch()->isChecked());
  // With no FASTA file chosen the switch is off and cannot be operated;
  // ExportLibraryFollowsTheFastaList shows how that changes.
  EXPECT_FALSE(library->export_library_switch()->isEnabled());
  // The model holds numbers and the field shows them with a decimal place, so 1.0 is expected as
  // "1.0" and not as "1".
  EXPECT_EQ(fdr->fdr_entry()->row()->field()->text(), "1.0");
  EXPECT_EQ(output->correlation_entry()->row()->field()->text(), "90.0");
  EXPECT_EQ(output->file_format()->currentData().toString(), "tsv");
}

TEST_F(Tabs, ChipsKeepTheListOrderNotTheClickOrder) {
  // The first two clicks select, while the third deselects, because "Oxidation@M" is selected by
  // default. "Nitro@Y" was clicked before "Phospho@S" yet ends up after it.
  library->variable_chips()->chip("Nitro@Y")->click();
  library->variable_chips()->chip("Phospho@S")->click();
  library->variable_chips()->chip("Oxidation@M")->click();
  EXPECT_EQ(model.settings().library.variable_modifications,
            (std::vector<std::string>{"Acetyl@Protein_N-term", "Phospho@S", "Nitro@Y"}));
}

TEST_F(Tabs, PercentEntriesKeepTheirRanges) {
  auto* row = fdr->fdr_entry()->row();
  struct Step {
    std::function<void()> act;
    double stored;
    QString shown;
  };
  // The steps build on each other. From 1.0, a decrement would reach 0 and is held at 0.01, and so
  // is the next; an increment then gives 1.01. After 100 is pasted, an increment would give 101
  // and is held at 100, with the text rewritten as "100.0". Pasted texts stay as entered, accepted
  // or not. With "abc" in the field the button does nothing, and losing the focus restores the
  // stored value.
  const std::vector<Step> steps = {
      {[&] { row->decrement_button()->click(); }, 0.01, "0.01"},
      {[&] { row->decrement_button()->click(); }, 0.01, "0.01"},
      {[&] { row->increment_button()->click(); }, 1.01, "1.01"},
      {[&] { paste(row->field(), "100"); }, 100.0, "100"},
      {[&] { row->increment_button()->click(); }, 100.0, "100.0"},
      // Not accepted: nothing stored; leaving brings the stored value back.
      {[&] { paste(row->field(), "0"); }, 100.0, "0"},
      {[&] { paste(row->field(), "150"); }, 100.0, "150"},
      {[&] { type_into(row->field(), "abc"); }, 100.0, "abc"},
      {[&] { row->increment_button()->click(); }, 100.0, "abc"},
      {[&] { leave(row); }, 100.0, "100.0"},
  };
  // Runs in order, each step starting from the state the last one left; the index in the message
  // tells which of the similar steps failed.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    steps[i].act();
    EXPECT_DOUBLE_EQ(model.settings().fdr.fdr, steps[i].stored) << "step " << i;
    EXPECT_EQ(row->field()->text(), steps[i].shown) << "step " << i;
  }
  // Only the button presses that changed the value sent events.
  std::vector<double> values;
  // Four presses are reported, each with the value it ended at: the two decrements held at 0.01,
  // the increment to 1.01 and the one held at 100. Pasting and typing report nothing, and neither
  // does the press while the field holds "abc".
  for (const auto& e : analytics.sent()) values.push_back(e.properties["fdr_value"].get<double>());
  EXPECT_EQ(values, (std::vector<double>{0.01, 0.01, 1.01, 100.0}));

  // Minimum correlation accepts 0 and keeps it.
  auto* corr = output->correlation_entry()->row();
  // One step below 1 is 0, which lies within this entry's range, whereas the FDR entry above stops
  // at 0.01.
  paste(corr->field(), "1");
  corr->decrement_button()->click();
  EXPECT_EQ(model.settings().output.minimum_correlation, 0.0);
  // Losing the focus writes the stored value back. The result "0.0" shows that a stored 0 counts
  // as a value and is not replaced by the default.
  leave(corr);
  EXPECT_EQ(corr->field()->text(), "0.0");
}

TEST_F(Tabs, IntegerEntriesFallBackToTheStoredValue) {
  auto* row = library->max_var_mods_entry();
  // Neither letters nor an empty field are stored, so the model keeps its 2 throughout, and losing
  // the focus puts that 2 back into the field.
  type_into(row->field(), "ab");
  EXPECT_EQ(model.settings().library.max_variable_modification_number, 2);
  leave(row);
  EXPECT_EQ(row->field()->text(), "2");
  type_into(row->field(), "");
  leave(row);
  EXPECT_EQ(row->field()->text(), "2");
  paste(row->field(), "99999999999");  // too large to hold: not stored
  // 99999999999 exceeds the 2147483647 that a 32-bit int can hold. It must be refused as a whole,
  // not cut down to some other number.
  EXPECT_EQ(model.settings().library.max_variable_modification_number, 2);

  auto* missed = library->missed_cleavages_entry();
  paste(missed->field(), "0");
  // Zero is the lower limit for the missed cleavages, so this press leaves both the model and the
  // text at 0. The five presses that follow count up from there to 5.
  missed->decrement_button()->click();
  EXPECT_EQ(model.settings().library.missed_cleavages, 0);
  EXPECT_EQ(missed->field()->text(), "0");
  for (int i = 0; i < 5; ++i) missed->increment_button()->click();
  EXPECT_EQ(model.settings().library.missed_cleavages, 5);
}

TEST_F(Tabs, ExportLibraryFollowsTheFastaList) {
  auto* sw = library->export_library_switch();
  auto& fasta = model.settings().input.selected_fasta_files;
  // The list is changed in place and nothing is told yet. The setter call on the next line
  // notifies the library tab, which enables the switch, turns it on and has the setting stored.
  fasta.push_back("/f/a.fasta");
  controller.update_selected_fasta_files(fasta);
  EXPECT_TRUE(sw->isEnabled());
  EXPECT_TRUE(sw->isChecked());
  EXPECT_TRUE(model.settings().library.enable_library_generation);

  // Switching it off writes the setting, whose notification switches it on
  // again at once while FASTA files are chosen: a library must then be
  // generated.
  sw->click();
  // The event describes the click itself, so it says false although the switch is on again by the
  // time the click returns.
  EXPECT_EQ(analytics.sent().back().properties, (Json{{"enabled", false}}));
  EXPECT_TRUE(sw->isChecked());
  EXPECT_TRUE(model.settings().library.enable_library_generation);

  // Emptying the list goes the whole way back: the switch is turned off and disabled, and the
  // stored setting becomes false too, so no wish to generate a library is left behind.
  fasta.clear();
  controller.update_selected_fasta_files(fasta);
  EXPECT_FALSE(sw->isEnabled());
  EXPECT_FALSE(sw->isChecked());
  EXPECT_FALSE(model.settings().library.enable_library_generation);
}

TEST_F(Tabs, CoresSliderFollowsTheMachine) {
  // The machine's own count by default.
  gui::GeneralTab real(controller, analytics, std::nullopt, false);
  // Without given machine facts the tab asks the system itself. The range starts at 1, and where
  // the CPU count is unknown its end is expected to be 1 as well.
  EXPECT_EQ(real.cores_slider()->minimum(), 1);
  EXPECT_EQ(real.cores_slider()->maximum(), karvost::foundation::logical_cpu_count().value_or(1));
  // One CPU: a single position.
  gui::GeneralTab one(controller, analytics, gui::MachineFacts{1, 0}, false);
  // The model still holds the real machine's count, which may be larger. The slider has to stay
  // within its own range, so its value is 1 too.
  EXPECT_EQ(one.cores_slider()->minimum(), 1);
  EXPECT_EQ(one.cores_slider()->maximum(), 1);
  EXPECT_EQ(one.cores_slider()->value(), 1);
  // No GPU: hardware acceleration off and disabled, whatever the model holds.
  controller.update_use_hardware_acceleration(true);
  gui::GeneralTab no_gpu(controller, analytics, gui::MachineFacts{4, 0}, false);
  // The model was set to true before this tab was built, so the tab has to let the missing GPU
  // outweigh the stored value when it sets up the switch.
  EXPECT_FALSE(no_gpu.hardware_switch()->isEnabled());
  EXPECT_FALSE(no_gpu.hardware_switch()->isChecked());
}

TEST_F(Tabs, AnalyticsOptOutSendsNothing) {
  // Opting out must take effect before the click could be reported: the setting is stored and
  // tracking stops, yet no event goes out for the change itself.
  general->no_track_switch()->click();
  EXPECT_TRUE(analytics.no_track());
  EXPECT_TRUE(model.settings().general.no_track);
  EXPECT_TRUE(analytics.sent().empty());
  // Later events are not sent either.
  general->run_mbr_switch()->click();
  EXPECT_TRUE(analytics.sent().empty());
  // Opting in again reports that change.
  general->no_track_switch()->click();
  EXPECT_FALSE(model.settings().general.no_track);
  // The list holds the opt-in alone, so the click on the MBR switch made in between was dropped
  // and not kept for later.
  EXPECT_EQ(analytics.sent_names(), std::vector<std::string>{"setting_no_track_changed"});
}

TEST_F(Tabs, SystemInformationTexts) {
  // The sizes are in bytes, and 1 << 30 of them count as one GB. With 4 of 16 available, 12 are in
  // use, and 12 / 16 gives 75.0%.
  EXPECT_EQ(gui::ram_text(16ull << 30, 4ull << 30), "4.0 GB available / 16.0 GB total (75.0% used)");
  const auto info = gui::static_system_info();
  EXPECT_FALSE(info.os.empty());
  EXPECT_FALSE(info.architecture.empty());
  const std::string cpu = gui::cpu_usage_text(std::chrono::milliseconds(20));
  EXPECT_EQ(cpu.back(), '%');
  // The refresher posts its texts to the GUI thread.
  gui::GeneralTab refreshing(controller, analytics, gui::MachineFacts{2, 0}, true);
  // The text reaches the label only when the event loop gets to run, so the label is polled up to
  // a time limit and not read just once.
  EXPECT_TRUE(gui::testing::wait_until([&] { return refreshing.cpu_label()->text().endsWith('%'); }, 5000));
}

// ---- Input tab -----------------------------------------------------------------

struct FakePicker : gui::FilePicker {
  // Answers are taken from the front of the queue, one per call, and an empty queue answers like a
  // cancelled dialog. The question is noted as title, extensions and the several flag, for example
  // "Select Input Files|raw,mzML|true".
  std::optional<std::vector<fs::path>> pick_files(const std::string& title, const std::vector<std::string>& ext,
                                                  bool several) override {
    asked.push_back(fmt::format("{}|{}|{}", title, fmt::join(ext, ","), several));
    // The answer is copied out before pop_front() destroys the element it came from.
    auto r = files.empty() ? std::nullopt : files.front();
    if (!files.empty()) files.pop_front();
    return r;
  }
  std::optional<fs::path> pick_directory(const std::string& title) override {
    asked.push_back(title);
    auto r = dirs.empty() ? std::nullopt : dirs.front();
    if (!dirs.empty()) dirs.pop_front();
    return r;
  }
  std::deque<std::optional<std::vector<fs::path>>> files;
  std::deque<std::optional<fs::path>> dirs;
  std::vector<std::string> asked;
};

void write_run(const fs::path& path) {
  // Two cycles of two windows with five peaks each: a small but valid run, so that reading its
  // details succeeds quickly.
  karvost::testing::write_mzml(path, karvost::testing::make_dia_spectra({.n_cycles = 2, .n_windows = 2, .peaks = 5}));
}

class InputTabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gui::testing::ensure_app(); }
  void SetUp() override {
    // The library tab is built and registered here too, because choosing FASTA files in the input
    // tab has to show in its export switch.
    library = std::make_unique<gui::LibraryTab>(controller, analytics);
    controller.add_observer(library.get());
    // The last argument tells that ".d" folders can be read on this machine; with false the tab
    // hides the button for them. All that is passed by reference here is declared before the tab
    // and so outlives it.
    tab = std::make_unique<gui::InputTab>(controller, analytics, picker, reader, true);
  }
  void TearDown() override { controller.remove_observer(library.get()); }
  bool all_read() {
    const auto& runs = model.settings().input.ms_file_data;
    // True for an empty list as well, so waiting on it means something only after runs have been
    // added.
    return std::none_of(runs.begin(), runs.end(), [](const auto& e) { return e.is_loading(); });
  }

  TempDir dir;
  gui::SettingsModel model;
  gui::SettingsController controller{model};
  RecordingAnalytics analytics;
  FakePicker picker;
  gui::InProcessDetailReader reader;
  std::unique_ptr<gui::LibraryTab> library;
  std::unique_ptr<gui::InputTab> tab;
};

TEST_F(InputTabTest, NewRunsAreAddedLoadingThenFilledAndUnreadableOnesShowTheirError) {
  write_run(dir / "a.mzML");
  write_run(dir / "b.mzML");
  std::ofstream(dir / "broken.mzML") << "<not an mzML file";
  // The first run is listed and fully read before the events are cleared, so what follows counts
  // just the second choice.
  tab->handle_input_file({dir / "a.mzML"});
  ASSERT_TRUE(gui::testing::wait_until([&] { return all_read(); }));
  analytics.all.clear();

  // Three chosen, one of them already listed.
  picker.files.push_back(std::vector<fs::path>{dir / "a.mzML", dir / "b.mzML", dir / "broken.mzML"});
  // The picker answers with three files, but "a.mzML" is in the list already. Two rows are added,
  // and the event below counts 2 and not 3.
  tab->input_button()->click();
  EXPECT_EQ(picker.asked.back(), "Select Input Files|raw,mzML|true");
  auto& runs = model.settings().input.ms_file_data;
  ASSERT_EQ(runs.size(), 3u);
  // Checked before the event loop runs again: the rows appear at once, marked as loading, and
  // their details are filled in later. New runs keep the order in which they were chosen, after
  // the ones already listed.
  EXPECT_TRUE(runs[1].is_loading());
  EXPECT_TRUE(runs[2].is_loading());
  // The opened dialog is reported first and the added files second. At least two events are
  // needed, as both are indexed below.
  ASSERT_GE(analytics.sent().size(), 2u);
  EXPECT_EQ(analytics.sent()[0].name, "picker_input_files_opened");
  EXPECT_EQ(analytics.sent()[1].name, "file_ms_added");
  EXPECT_EQ(analytics.sent()[1].properties, (Json{{"count", 2}}));

  ASSERT_TRUE(gui::testing::wait_until([&] { return all_read(); }));
  // mzML files carry no condition or replicate, and the model "Unknown".
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(runs[i].instrument, "Unknown");
    EXPECT_EQ(runs[i].error, "");
  }
  // A run that cannot be read stays in the list with empty details. Its error names the file, and
  // the same text is offered as the tooltip of its row.
  EXPECT_EQ(runs[2].condition, "");
  EXPECT_EQ(runs[2].instrument, "");
  EXPECT_TRUE(runs[2].error.find("broken.mzML") != std::string::npos) << runs[2].error;
  QTableWidget* t = tab->ms_files_table()->table();
  ASSERT_EQ(t->rowCount(), 3);
  EXPECT_EQ(t->item(1, 0)->text(), "b.mzML");
  EXPECT_NE(qobject_cast<QLineEdit*>(t->cellWidget(1, 1)), nullptr) << "a read row has its fields";
  EXPECT_TRUE(t->item(2, 0)->toolTip().contains("broken.mzML"));

  // Only already listed runs: no event, no row.
  analytics.all.clear();
  tab->handle_input_file({dir / "b.mzML"});
  // Adding a run again changes neither the list nor the table, and an event with a count of 0 is
  // not sent.
  EXPECT_TRUE(analytics.sent().empty());
  EXPECT_EQ(runs.size(), 3u);
}

TEST_F(InputTabTest, DFoldersAreFoundAtAnyDepth) {
  // A ".d" folder counts as a run by itself, so a search from above stops at "x.d" and does not
  // report the "inner.d" within it.
  fs::create_directories(dir / "top" / "x.d" / "inner.d");
  fs::create_directories(dir / "top" / "deep" / "deeper" / "y.d");
  fs::create_directories(dir / "top" / "plain");
  auto found = gui::find_d_directories(dir / "top");
  // The order in which a directory is read is not specified, so the result is sorted before the
  // comparison.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<fs::path>{dir / "top" / "deep" / "deeper" / "y.d", dir / "top" / "x.d"}));
  // A chosen folder that is itself a ".d" gives the ".d" folders inside it if there are any.
  // Without one inside, as for "single.d", it gives itself.
  EXPECT_EQ(gui::find_d_directories(dir / "top" / "x.d"), std::vector<fs::path>{dir / "top" / "x.d" / "inner.d"});
  fs::create_directories(dir / "single.d");
  EXPECT_EQ(gui::find_d_directories(dir / "single.d"), std::vector<fs::path>{dir / "single.d"});
  EXPECT_TRUE(gui::find_d_directories(dir / "top" / "plain").empty());

  picker.dirs.push_back(dir / "top" / "plain");
  tab->d_button()->click();
  // The folder holds no ".d" folder, so the list stays empty, and the opening of the dialog is the
  // one thing reported.
  EXPECT_TRUE(model.settings().input.ms_file_data.empty());
  EXPECT_EQ(analytics.sent_names(), std::vector<std::string>{"picker_.d directory_opened"});
  picker.dirs.push_back(dir / "single.d");
  tab->d_button()->click();
  ASSERT_EQ(model.settings().input.ms_file_data.size(), 1u);
  ASSERT_TRUE(gui::testing::wait_until([&] { return all_read(); }));
  // A ".d" folder that cannot be read (as every one without the vendor
  // library) ends with empty details and shows "Lumos".
  const auto& entry = model.settings().input.ms_file_data[0];
  // The model keeps the empty text; "Lumos" is what the box in the table shows for it.
  EXPECT_EQ(entry.instrument, "");
  auto* box = qobject_cast<QComboBox*>(tab->ms_files_table()->table()->cellWidget(0, 3));
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->currentText(), "Lumos");

  EXPECT_TRUE(gui::is_x86_machine_name("x86_64"));
  EXPECT_TRUE(gui::is_x86_machine_name("AMD64"));
  EXPECT_FALSE(gui::is_x86_machine_name("aarch64"));
  gui::InputTab arm(controller, analytics, picker, reader, false);
  // The last argument was false for this tab, as on a machine that is not x86, so the button is
  // hidden and not merely disabled.
  EXPECT_TRUE(arm.d_button()->isHidden());
}

TEST_F(InputTabTest, FastaFilesAndALibraryFileExcludeEachOther) {
  EXPECT_EQ(tab->fasta_list_texts(), std::vector<QString>{"Fasta files will appear here..."});
  picker.files.push_back(std::vector<fs::path>{dir / "a.fasta", dir / "b.fasta"});
  // Choosing FASTA files disables the library button and, through the notification, turns on the
  // export switch of the library tab.
  tab->fasta_button()->click();
  EXPECT_EQ(picker.asked.back(), "Select Fasta Files|fasta|true");
  // The list shows the file names without their folders, in the order of the choice.
  EXPECT_EQ(tab->fasta_list_texts(), (std::vector<QString>{"a.fasta", "b.fasta"}));
  EXPECT_FALSE(tab->library_button()->isEnabled());
  EXPECT_TRUE(library->export_library_switch()->isChecked());
  tab->handle_fasta_file({dir / "a.fasta"});  // already listed: nothing
  EXPECT_EQ(model.settings().input.selected_fasta_files.size(), 2u);

  // The rows' remove buttons.
  auto remove_buttons = [&] { return tab->fasta_list_widget()->findChildren<QToolButton*>("fastaRemove"); };
  remove_buttons().front()->click();
  // A removed row is destroyed later, through a deferred-delete event. Sending these events now
  // makes sure that the next search for remove buttons finds those of the remaining rows and not
  // the one just clicked.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(tab->fasta_list_texts(), std::vector<QString>{"b.fasta"});
  remove_buttons().front()->click();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // The text for a list that has been emptied differs from the one shown at the start, so the two
  // are checked separately.
  EXPECT_EQ(tab->fasta_list_texts(), std::vector<QString>{"Files will appear here..."});
  EXPECT_TRUE(tab->library_button()->isEnabled());
  EXPECT_FALSE(library->export_library_switch()->isChecked());
  // Removing the last file has to release both sides again: the library button is usable, and the
  // export switch is off and disabled.
  EXPECT_FALSE(library->export_library_switch()->isEnabled());

  std::ofstream(dir / "lib.txt") << "a\tb\n1\t2\n";
  picker.files.push_back(std::vector<fs::path>{dir / "lib.txt"});
  tab->library_button()->click();
  EXPECT_EQ(picker.asked.back(), "Select Library File|ddb,txt|false");
  EXPECT_FALSE(tab->fasta_button()->isEnabled());
  EXPECT_EQ(model.settings().input.selected_library_file, dir / "lib.txt");
  // The path is stored at once, but type and count arrive from the reader later, so the table is
  // looked at only after the type has been filled in.
  ASSERT_TRUE(gui::testing::wait_until([&] { return tab->library_table()->get_library_info()->type == ".txt"; }));
  // The file has a header and one line of data, and the header is not counted.
  EXPECT_EQ(tab->library_table()->table()->item(0, 1)->text(), "1");
  EXPECT_EQ(analytics.sent().back().properties, (Json{{"file_type", ".txt"}}));

  // The remove button of the library row. Taking the library away clears the stored path and makes
  // the FASTA button usable again.
  qobject_cast<QToolButton*>(tab->library_table()->table()->cellWidget(0, 3))->click();
  EXPECT_TRUE(tab->fasta_button()->isEnabled());
  EXPECT_FALSE(model.settings().input.selected_library_file);
}

TEST_F(InputTabTest, OutputFolderIsShownOnceChosen) {
  EXPECT_EQ(tab->output_label()->text(), "No output directory selected");
  EXPECT_TRUE(tab->output_label()->font().italic());
  picker.dirs.push_back(std::nullopt);  // cancelled
  // A cancelled dialog leaves the output folder unset. It still counts as opened, which is why the
  // list of events below names the opening twice and the selection once.
  tab->output_button()->click();
  EXPECT_FALSE(model.settings().input.output_directory);
  picker.dirs.push_back(dir.path());
  tab->output_button()->click();
  EXPECT_EQ(model.settings().input.output_directory, dir.path());
  EXPECT_EQ(tab->output_label()->text().toStdString(), dir.path().string());
  EXPECT_FALSE(tab->output_label()->font().italic());
  EXPECT_EQ(analytics.sent_names(),
            (std::vector<std::string>{"picker_output_directory_opened", "picker_output_directory_opened",
                                      "directory_output_selected"}));
}

// ---- Library details -------------------------------------------------------------

TEST(LibraryFileInfo, CountsCandidatesAndRowsWithoutChangingTheFile) {
  TempDir dir;
  const fs::path ddb = dir / "lib.ddb";
  {
    // The inner block ends the connection and the database before the file is opened again further
    // down.
    auto db = karvost::foundation::Database::open(ddb);
    karvost::foundation::Connection con(db);
    con.execute_script("CREATE TABLE candidate (x INTEGER); INSERT INTO candidate SELECT range FROM range(1234);");
  }
  const fs::path empty_ddb = dir / "empty.ddb";
  {
    // A valid database without the table of candidates. It is expected to count as type ".ddb"
    // with 0 candidates, not as an error.
    auto db = karvost::foundation::Database::open(empty_ddb);
    karvost::foundation::Connection con(db);
    con.execute_script("CREATE TABLE precursor (x INTEGER);");
  }
  {
    std::ofstream txt(dir / "lib.txt");
    // The header line does not count as a row, so the ten lines written after it give 10;
    // "header.tsv" below has nothing but a header and gives 0.
    txt << "Sequence\tCharge\n";
    for (int i = 0; i < 10; ++i) txt << "PEPTIDE\t2\n";
  }
  std::ofstream(dir / "header.tsv") << "a\tb\n";
  std::ofstream(dir / "lib.csv") << "a,b\n1,2\n";
  std::ofstream(dir / "LIB.DDB") << "x";

  // Held open read-only meanwhile: a read-write open of the same file in
  // this process would be refused.
  auto holder = karvost::foundation::Database::open(ddb, {.read_only = true});

  struct Case {
    fs::path file;
    std::string type;
    std::int64_t candidates;
  };
  // The type follows from the suffix exactly as written, so both ".csv" and the capital ".DDB" are
  // "unknown". That is distinct from "error", which stands for a file of a known type that could
  // not be read.
  const std::vector<Case> cases = {
      {ddb, ".ddb", 1234},         {empty_ddb, ".ddb", 0},   {dir / "lib.txt", ".txt", 10},
      {dir / "header.tsv", ".tsv", 0}, {dir / "lib.csv", "unknown", 0}, {dir / "LIB.DDB", "unknown", 0},
      {dir / "missing.ddb", "error", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    const auto info = gui::load_library_file_info(c.file);
    EXPECT_EQ(info.type, c.type) << info.error;
    EXPECT_EQ(info.candidates, c.candidates);
    if (c.type == "error") {
      EXPECT_FALSE(info.error.empty());
    }
    if (c.type == ".txt") {
      // The size is in units of 1024 * 1024 = 1048576 bytes. Dividing by a floating-point number
      // keeps the fraction, without which a file this small would show as 0.
      EXPECT_DOUBLE_EQ(info.file_size_mb, fs::file_size(c.file) / 1048576.0);
    }
  }
}

// ---- Details read in a child process ----------------------------------------------

TEST(ProcessDetailReader, ReadsRunsAndLibrariesInChildProcesses) {
  gui::testing::ensure_app();
  TempDir dir;
  write_run(dir / "a.mzML");
  {
    std::ofstream txt(dir / "lib.txt");
    txt << "h\n";
    for (int i = 0; i < 10; ++i) txt << i << "\n";
  }
  // This test binary answers in the probe role (see gui_test_app.cpp); two
  // children at a time for three reads, so the queue is used.
  gui::ProcessDetailReader reader(nullptr, QCoreApplication::applicationFilePath().toStdString(), {}, 2);
  // The callbacks write into these variables through references, so they have to outlive the
  // reads; the wait further down makes sure that all have ended.
  std::vector<gui::MsFileEntry> runs;
  std::vector<std::string> errors;
  std::optional<gui::LibraryFileInfo> library;
  for (const auto& name : {"a.mzML", "missing.raw"})
    reader.read_run(dir / name, [&](const gui::MsFileEntry& e, const std::string& err) {
      runs.push_back(e);
      errors.push_back(err);
    });
  reader.read_library(dir / "lib.txt", [&](const gui::LibraryFileInfo& i, const std::string&) { library = i; });
  // Reads waiting in the queue count as pending too, so the number is 3 although two children may
  // run at a time.
  EXPECT_EQ(reader.pending(), 3u);
  ASSERT_TRUE(gui::testing::wait_until([&] { return reader.pending() == 0; }, 60000));
  ASSERT_EQ(runs.size(), 2u);
  // The second argument of the callback tells whether the read itself worked. A missing run is
  // still a complete answer from the child, so it is empty here and the problem stands in the
  // entry's own error field.
  EXPECT_EQ(errors, (std::vector<std::string>{"", ""}));
  // Answers come in the order the children end.
  if (runs[0].path != dir / "a.mzML") std::swap(runs[0], runs[1]);
  EXPECT_EQ(runs[0].path, dir / "a.mzML");
  EXPECT_EQ(runs[0].instrument, "Unknown");
  // The answer carries the path that was asked for even when the read found nothing, which is what
  // lets a caller match answers to rows whatever order they come in.
  EXPECT_EQ(runs[1].path, dir / "missing.raw");
  EXPECT_EQ(runs[1].error, "Error: The file could not be found: " + (dir / "missing.raw").string());
  ASSERT_TRUE(library);
  EXPECT_EQ(library->type, ".txt");
  // The header "h" is left out of the count, as when the file is read in this process.
  EXPECT_EQ(library->candidates, 10);

  // A program that is not there: the read fails, and says so.
  gui::ProcessDetailReader absent(nullptr, (dir / "no-such-program").string());
  std::string failure;
  // The child cannot start, so no entry comes from it. The callback must be called all the same
  // with the reason as its second argument, and the read must leave the pending count, or the wait
  // below would run into its limit.
  absent.read_run(dir / "a.mzML", [&](const gui::MsFileEntry&, const std::string& err) { failure = err; });
  ASSERT_TRUE(gui::testing::wait_until([&] { return absent.pending() == 0; }));
  EXPECT_NE(failure.find("could not be started"), std::string::npos) << failure;
}

}  // namespace
