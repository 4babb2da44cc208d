// The shared pieces of the window: sanitizers, badges, status indicator,
// instrument drop-down, the run and library tables, the error dialog.
#include "foundation/logging.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>

#include "foundation/constants.h"
#include "gui/components/badge.h"
#include "gui/components/error_dialog.h"
#include "gui/components/instrument_drop_down.h"
#include "gui/components/library_table.h"
#include "gui/components/ms_files_table.h"
#include "gui/components/sanitize.h"
#include "gui/components/status.h"
#include "gui/components/style.h"
#include "gui_test_app.h"

namespace {

namespace gui = karvost::gui;
using gui::testing::RecordingAnalytics;

// Every test gets a fresh model, controller and event record, while the application is created
// once for the suite because widgets cannot exist without it. The model is declared before the
// controller, which is constructed from it.
class Components : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gui::testing::ensure_app(); }

  gui::SettingsModel model;
  gui::SettingsController controller{model};
  RecordingAnalytics analytics;
};

TEST(Sanitize, DigitsAndPercentages) {
  struct DigitCase {
    std::string text;
    std::optional<std::string> expected;
  };
  // Outer spaces are removed but leading zeros stay, so " 007 " gives "007" and not "7". Signs, a
  // decimal point or a space inside make the whole text invalid, and blank text gives no value
  // instead of zero.
  const std::vector<DigitCase> digits = {
      {" 007 ", "007"}, {"0", "0"}, {"12", "12"}, {"", std::nullopt}, {"   ", std::nullopt},
      {"1.0", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt}, {"1 2", std::nullopt}, {"abc", std::nullopt},
  };
  for (const auto& c : digits) EXPECT_EQ(gui::sanitize_digit(c.text), c.expected) << "'" << c.text << "'";

  struct FloatCase {
    std::string text;
    std::optional<double> expected;
  };
  // Both 0 and 100 are accepted, while 100.5 and -1 fall outside the range. Exponents, "nan" and
  // "inf" are refused although common number parsers take them, so a change of parser must keep
  // these cases.
  const std::vector<FloatCase> floats = {
      {" 100 ", 100.0}, {"0", 0.0},  {"1.5", 1.5},  {"5.", 5.0},  {".5", 0.5},  {"0.01", 0.01},
      {"100.5", std::nullopt}, {"1e2", std::nullopt}, {"-1", std::nullopt}, {"1.2.3", std::nullopt},
      {".", std::nullopt},     {"", std::nullopt},    {"  ", std::nullopt}, {"50%", std::nullopt},
      {"nan", std::nullopt},   {"inf", std::nullopt},
  };
  for (const auto& c : floats) EXPECT_EQ(gui::sanitize_float_value(c.text), c.expected) << "'" << c.text << "'";
}

TEST_F(Components, BadgesAreColouredByLevelAndCriticalIsReadable) {
  struct Case {
    std::string level;
    std::string background;
    std::string text;
  };
  // The level is matched without regard to case, as the two INFO rows show. SUCCESS and TRACE
  // share one grey pair.
  const std::vector<Case> cases = {
      {"INFO", "blue100", "blue800"},  {"info", "blue100", "blue800"},    {"DEBUG", "grey200", "black87"},
      {"WARNING", "amber100", "amber900"}, {"ERROR", "red100", "red700"}, {"SUCCESS", "grey300", "black"},
      {"TRACE", "grey300", "black"},
  };
  for (const auto& c : cases) {
    const auto colors = gui::badge_colors(c.level);
    EXPECT_EQ(colors.background, c.background) << c.level;
    EXPECT_EQ(colors.text, c.text) << c.level;
  }
  // Critical text must read on its background (4.5 is the usual minimum for
  // small text).
  const auto critical = gui::badge_colors("CRITICAL");
  EXPECT_GE(gui::contrast_ratio(gui::material_color(critical.background), gui::material_color(critical.text)), 4.5);

  std::unique_ptr<QLabel> label(gui::badge("warning"));
  // The label keeps the text as it was given; ignoring case applies to the choice of colours, not
  // to what is shown.
  EXPECT_EQ(label->text(), "warning");
  EXPECT_TRUE(label->styleSheet().contains("font-weight: bold"));
}

TEST_F(Components, PaletteNamesResolveAndUnknownNamesFail) {
  // Material 2 palette values.
  EXPECT_EQ(gui::material_hex("blue500"), "#2196f3");
  EXPECT_EQ(gui::material_hex("greenAccent400"), "#00e676");
  // QColor stores its channels as rounded integers, so alphaF() need not return exactly 0.87.
  // Comparing with a colour built from the same number avoids that difference.
  EXPECT_EQ(gui::material_color("black87").alphaF(), QColor::fromRgbF(0, 0, 0, 0.87f).alphaF());
  // A misspelt palette name must throw instead of quietly giving some default colour.
  EXPECT_THROW(gui::material_color("blue1000"), karvost::ValueError);
}

TEST_F(Components, StatusShowsExactlyOneRow) {
  gui::DIAStatus status;
  // The status widget is never shown in this test, so isVisible() would be false for all three
  // rows. isHidden() reports the explicit hide state of each row whatever its parent does.
  auto visible = [&] {
    return std::vector<bool>{!status.ready_row()->isHidden(), !status.running_row()->isHidden(),
                             !status.cancel_row()->isHidden()};
  };
  EXPECT_EQ(visible(), (std::vector<bool>{true, false, false}));
  struct Step {
    std::string state;
    std::vector<bool> rows;
  };
  // The steps build on one another: "paused" is expected to leave the running row showing only
  // because "running" came just before it.
  const std::vector<Step> steps = {{"running", {false, true, false}},
                                   {"paused", {false, true, false}},  // unknown: nothing changes
                                   {"cancel", {false, false, true}},
                                   {"ready", {true, false, false}}};
  for (const auto& s : steps) {
    status.change_status(s.state);
    EXPECT_EQ(visible(), s.rows) << s.state;
  }
}

TEST_F(Components, InstrumentDropDownOffersTheMapAndFallsBackToLumos) {
  struct Case {
    std::string word;
    QString shown;
  };
  // An empty word and an unknown one both select "Lumos", so the box has a usable choice for files
  // whose instrument was not recognised.
  const std::vector<Case> cases = {{"", "Lumos"}, {"Exploris", "Exploris"}, {"QEHFX", "QEHFX"}, {"Unknown", "Lumos"}};
  for (const auto& c : cases) {
    std::unique_ptr<QComboBox> box(gui::instrument_drop_down(c.word));
    EXPECT_EQ(box->currentText(), c.shown) << c.word;
    ASSERT_EQ(box->count(), static_cast<int>(karvost::foundation::INSTRUMENT_MAP.size()));
    // The first and last entries pin the order of the list, which the count alone would not.
    EXPECT_EQ(box->itemText(0), "Orbitrap Astral");
    EXPECT_EQ(box->itemText(box->count() - 1), "Velos");
  }
}

// ---- Run table -----------------------------------------------------------------

gui::MsFileEntry read_entry(const std::string& path, const std::string& condition, const std::string& replicate,
                            const std::string& instrument) {
  gui::MsFileEntry e;
  e.path = path;
  e.condition = condition;
  e.replicate = replicate;
  e.instrument = instrument;
  return e;
}

TEST_F(Components, RunTableShowsPlaceholderLoadingAndReadRows) {
  gui::MSFilesTable table(controller, analytics);
  // This is a reference into the model, so entries pushed below land in the same list that the
  // table was given.
  gui::MsFileList& list = model.settings().input.ms_file_data;
  table.set_ms_file_list(list);
  QTableWidget* t = table.table();
  // An empty list still takes up one row for the placeholder, so the row count is not the number
  // of files in this state.
  ASSERT_EQ(t->rowCount(), 1);
  EXPECT_EQ(t->item(0, 0)->text(), "Input files will appear here...");
  EXPECT_TRUE(t->item(0, 0)->font().italic());

  list.push_back(read_entry("/runs/a.raw", "ctrl", "1", "Exploris"));
  list.push_back(gui::MsFileEntry::loading("/runs/b.mzML"));
  gui::MsFileEntry failed = read_entry("/runs/c.raw", "", "", "");
  failed.error = "Error: The file could not be found: /runs/c.raw";
  list.push_back(failed);
  // The entries went straight into the list without passing through the table or the controller,
  // so the table is told to rebuild its rows.
  table.update();
  ASSERT_EQ(t->rowCount(), 3);
  EXPECT_EQ(t->item(0, 0)->text(), "a.raw");
  EXPECT_EQ(qobject_cast<QLineEdit*>(t->cellWidget(0, 1))->text(), "ctrl");
  EXPECT_EQ(qobject_cast<QLineEdit*>(t->cellWidget(0, 2))->text(), "1");
  EXPECT_EQ(qobject_cast<QComboBox*>(t->cellWidget(0, 3))->currentText(), "Exploris");
  // A row being read shows rings in place of its fields.
  for (int c = 1; c <= 3; ++c) EXPECT_EQ(qobject_cast<QLineEdit*>(t->cellWidget(1, c)), nullptr);
  // The casts above would also give null for an empty cell; this check shows that some other
  // widget is there.
  EXPECT_NE(t->cellWidget(1, 1), nullptr);
  // A row that could not be read: empty fields, the "Lumos" default, and its
  // name in red with the reason on hover.
  EXPECT_EQ(qobject_cast<QLineEdit*>(t->cellWidget(2, 1))->text(), "");
  EXPECT_EQ(qobject_cast<QComboBox*>(t->cellWidget(2, 3))->currentText(), "Lumos");
  EXPECT_EQ(t->item(2, 0)->foreground().color(), gui::material_color("red400"));
  EXPECT_TRUE(t->item(2, 0)->toolTip().contains("could not be found"));
  // The remove button is present in every state, so a file that is still loading or that failed
  // can also be taken out.
  for (int r = 0; r < 3; ++r) EXPECT_EQ(qobject_cast<QToolButton*>(t->cellWidget(r, 4))->toolTip(), "Remove file");
}

TEST_F(Components, RunTableEditsAndRemovesEntriesOfTheSharedList) {
  // Counts the controller's notifications, so the test can tell one change from several or from
  // none.
  struct Notes : gui::SettingsObserver {
    void on_settings_changed(gui::GUISettings&) override { ++calls; }
    int calls = 0;
  } notes;
  controller.add_observer(&notes);
  gui::MsFileList& list = model.settings().input.ms_file_data;
  // Assigning replaces the contents but keeps the list object, so the reference still points into
  // the model.
  list = {read_entry("/runs/a.raw", "ctrl", "1", "Exploris"), read_entry("/runs/b.raw", "treat", "2", "Lumos")};
  gui::MSFilesTable table(controller, analytics);
  table.set_ms_file_list(list);
  // Comparing addresses proves that the table works on the model's own list; with a copy, the
  // edits below would never reach the settings.
  EXPECT_EQ(&table.get_ms_file_list(), &list);

  auto* condition = qobject_cast<QLineEdit*>(table.table()->cellWidget(1, 1));
  // A single key is typed because each change of the text notifies the observers and records an
  // event. Two characters would raise the counts checked below.
  QTest::keyClicks(condition, "X");  // one change of the text
  EXPECT_EQ(list[1].condition, "treatX");
  auto* replicate = qobject_cast<QLineEdit*>(table.table()->cellWidget(0, 2));
  replicate->setText("7");
  EXPECT_EQ(list[0].replicate, "7");
  // One notification for each of the two edits: the typed X and the new replicate.
  EXPECT_EQ(notes.calls, 2);
  EXPECT_EQ(analytics.sent_names(), (std::vector<std::string>{"ms_file_condition_edited", "ms_file_replicate_edited"}));

  // Changing the drop-down stores nothing.
  qobject_cast<QComboBox*>(table.table()->cellWidget(0, 3))->setCurrentText("Astral");
  EXPECT_EQ(list[0].instrument, "Exploris");
  // The count must still be 2, which shows that the drop-down does not notify anyone either.
  EXPECT_EQ(notes.calls, 2);

  // click() runs its handlers before it returns, so the list and the table can be checked straight
  // away.
  qobject_cast<QToolButton*>(table.table()->cellWidget(0, 4))->click();
  ASSERT_EQ(list.size(), 1u);
  // Row 0 was removed, so the former second entry moves up to index 0.
  EXPECT_EQ(list[0].path, "/runs/b.raw");
  EXPECT_EQ(table.table()->rowCount(), 1);
  EXPECT_EQ(table.table()->item(0, 0)->text(), "b.raw");
  // The two edits and the removal make three.
  EXPECT_EQ(notes.calls, 3);
  EXPECT_EQ(analytics.sent_names().back(), "file_ms_removed");
}

// ---- Library table ---------------------------------------------------------------

TEST_F(Components, LibraryTableShowsOneRowPerSituation) {
  gui::LibraryTable table(controller, analytics);
  QTableWidget* t = table.table();
  // A cell without an item reads as empty text, so the cases can expect "" whether the item is
  // absent or blank.
  auto cell = [&](int c) { return t->item(0, c) ? t->item(0, c)->text() : QString(); };
  ASSERT_EQ(t->rowCount(), 1);
  EXPECT_EQ(cell(0), "No library file selected");
  // With no file chosen there is nothing to remove, so the button's cell stays empty.
  EXPECT_EQ(t->cellWidget(0, 3), nullptr);

  struct Case {
    std::optional<gui::LibraryFileInfo> info;
    QString name, candidates, size;
    bool rings;
  };
  auto info = [](std::string type, std::int64_t n = 0, double mb = 0.0, std::string error = {}) {
    gui::LibraryFileInfo i;
    i.type = std::move(type);
    i.candidates = n;
    i.file_size_mb = mb;
    i.error = std::move(error);
    return i;
  };
  // Missing information and the type "loading" look the same. Counts get a comma at each thousand,
  // so 1234567 becomes "1,234,567" and 999 stays as it is, while sizes are rounded to one decimal,
  // so 0.04 shows as "0.0 MB". The name comes from the path and not from the type, which is why
  // the .txt case still shows lib.ddb. An error without a message falls back to "Unknown error".
  const std::vector<Case> cases = {
      {std::nullopt, "Loading...", "", "", true},
      {info("loading"), "Loading...", "", "", true},
      {info(".ddb", 1234567, 12.34), "lib.ddb", "1,234,567", "12.3 MB", false},
      {info(".ddb", 999, 0.04), "lib.ddb", "999", "0.0 MB", false},
      {info(".txt", 10, 1.0), "lib.ddb", "10", "1.0 MB", false},
      {info("error", 0, 0, "disk on fire"), "lib.ddb - Error: disk on fire", "", "", false},
      {info("error"), "lib.ddb - Error: Unknown error", "", "", false},
      {info("unknown"), "lib.ddb - Unknown format", "", "", false},
  };
  // One table serves all the cases, so each also checks that nothing is left over from the one
  // before, such as the rings or the candidate count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    table.set_library("/libs/lib.ddb", c.info);
    ASSERT_EQ(t->rowCount(), 1);
    EXPECT_EQ(cell(0), c.name);
    EXPECT_EQ(cell(1), c.candidates);
    EXPECT_EQ(cell(2), c.size);
    EXPECT_EQ(t->cellWidget(0, 1) != nullptr, c.rings);
    EXPECT_NE(t->cellWidget(0, 3), nullptr) << "a chosen file can be removed";
  }
}

TEST_F(Components, LibraryTableRemoveClearsTheModelAndCallsTheHook) {
  int hook_calls = 0;
  gui::LibraryTable table(controller, analytics);
  table.set_on_removed([&] { ++hook_calls; });
  // The file is entered in the model and in the table separately, and the click below has to clear
  // both.
  controller.update_selected_library_file(std::filesystem::path("/libs/lib.ddb"));
  gui::LibraryFileInfo info;
  info.type = ".ddb";
  table.set_library("/libs/lib.ddb", info);
  qobject_cast<QToolButton*>(table.table()->cellWidget(0, 3))->click();
  // The path and the information are tested for being absent, not for being empty values.
  EXPECT_FALSE(model.settings().input.selected_library_file);
  EXPECT_FALSE(table.get_library_file());
  EXPECT_FALSE(table.get_library_info());
  EXPECT_EQ(table.table()->item(0, 0)->text(), "No library file selected");
  // The hook must run once per removal, since its owner may do work in it that should not be
  // repeated.
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(analytics.sent_names(), std::vector<std::string>{"file_library_removed"});
}

// ---- Error dialog ------------------------------------------------------------------

TEST_F(Components, ErrorDialogSizesItsMessageAndClosesOnOk) {
  std::string twenty, three = "one\ntwo\nthree";
  // The newline goes before every line except the first, which gives exactly 20 lines with no
  // empty one at the end.
  for (int i = 0; i < 20; ++i) twenty += (i ? "\n" : "") + std::string("line");
  // The three heights fit 40 plus 20 for each line, with a ceiling of 300: one line gives 60,
  // three give 100, and twenty would come to 440 but are held at 300.
  EXPECT_EQ(gui::error_message_height(twenty), 300);
  EXPECT_EQ(gui::error_message_height(three), 100);
  EXPECT_EQ(gui::error_message_height("one line"), 60);

  QWidget page;
  // QPointer turns null when the dialog is destroyed, which makes it possible to observe the
  // deletion without touching a dangling pointer.
  QPointer<QDialog> dialog = gui::show_error_dialog(&page, "Configuration Error", three);
  ASSERT_TRUE(dialog);
  // A dialog is a window of its own, so it can be visible although the page behind it is never
  // shown.
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->findChild<QLabel*>("errorTitle")->text(), "Configuration Error");
  EXPECT_EQ(dialog->findChild<QLabel*>("errorMessage")->text().toStdString(), three);
  // The scroll area must have the height computed above for the same three-line text.
  EXPECT_EQ(dialog->findChild<QScrollArea*>("errorMessageArea")->height(), 100);
  dialog->findChild<QPushButton*>("errorOk")->click();
  // Deletion may come later than the click, so the wait keeps the event loop turning until the
  // pointer is null. Merely hiding the dialog would not satisfy it.
  EXPECT_TRUE(gui::testing::wait_until([&] { return dialog.isNull(); })) << "OK closes and deletes the dialog";
}

}  // namespace
