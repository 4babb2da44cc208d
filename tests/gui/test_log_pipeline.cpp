// The log pipeline: serialised records read back, the log table's rows
// (order, levels, the worker prefix, the row limit, clearing), copying, and
// records of a real analysis process reaching the Log tab's table through
// its listener.
#include "foundation/logging.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QTableWidget>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "gui/log_pipeline.h"
#include "gui/run_control.h"
#include "gui_test_app.h"
#include "stub_analysis.h"

namespace {

using namespace karvost;
using namespace karvost::gui;
using karvost::gui::testing::ensure_app;
using karvost::gui::testing::wait_until;

// The worker key is set only for a non-empty name, so a record made without one has no such key at
// all, and readers must fall back to an empty string as the round-trip test does.
log::Record make_record(log::Level level, std::string message, std::string worker = {}) {
  log::Record r;
  r.level = level;
  r.time = std::chrono::system_clock::now();
  r.message = std::move(message);
  if (!worker.empty()) r.extra["worker"] = worker;
  return r;
}

// Gives the clock time in this machine's zone, cut to whole seconds, which is how a row shows the
// time of a record written here. The text takes eight characters and a terminator, so the buffer
// has room to spare.
std::string local_hms(std::chrono::system_clock::time_point tp) {
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

TEST(SerializedLogRecord, ReadsBackWhatWasWritten) {
  // The third message mixes quotes, braces, markup and a line break, which must survive the JSON
  // form unchanged; the last checks that an empty message is kept rather than refused.
  const std::vector<log::Record> cases = {
      make_record(log::Level::INFO, "plain"),
      make_record(log::Level::SUCCESS, "with a worker", "Analysis Worker run-3 / library-1"),
      make_record(log::Level::CRITICAL, "quotes \" braces {} <b>markup</b> and\na line break"),
      make_record(log::Level::DEBUG, ""),
  };
  for (const auto& r : cases) {
    SCOPED_TRACE(r.message);
    const std::string text = serialize_log_record(r);
    EXPECT_EQ(text.back(), '\n');
    // White space around the serialised text must not matter, including the line break that the
    // writer itself puts at its end.
    LogRow row = parse_serialized_log_record("  \n" + text + "\n ");
    EXPECT_EQ(row.level, log::level_name(r.level));
    EXPECT_EQ(row.message, r.message);
    EXPECT_EQ(row.worker, r.extra.value("worker", std::string()));
    EXPECT_EQ(row.time, local_hms(r.time));
  }
}

TEST(SerializedLogRecord, TimeIsTakenInTheRecordsOwnOffsetAndBadTextIsRefused) {
  // Written by hand in the serialised form: the clock time as the record
  // wrote it, whatever this machine's zone.
  const std::string foreign =
      R"({"text": "x", "record": {"time": {"repr": "2026-03-01 23:59:58.512000+05:30", "timestamp": 1.0},
          "level": {"name": "WARNING", "no": 30}, "message": "late", "extra": {}, "other": 1}})";
  LogRow row = parse_serialized_log_record(foreign);
  // The timestamp of 1.0 disagrees with the written time on purpose: 23:59:58 can only come from
  // the repr text, with the fraction dropped and no shift by the +05:30 offset.
  EXPECT_EQ(row.time, "23:59:58");
  EXPECT_EQ(row.level, "WARNING");
  EXPECT_EQ(row.worker, "");

  // The inputs go from nothing at all, through JSON without the needed parts, to a record whose
  // time text is no time. Each must throw, not give a half-filled row.
  for (const char* bad : {"", "not json", "{}", R"({"record": {}})",
                          R"({"record": {"time": {"repr": "yesterday"}, "level": {"name": "INFO"}, "message": "m"}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_serialized_log_record(bad), ValueError);
  }
}

TEST(LogRowText, CopyLineAndMessageCell) {
  // The level is padded to eight characters, the length of CRITICAL, so the bars line up: INFO
  // gets four spaces of padding before the separator. An empty worker leaves no brackets behind.
  EXPECT_EQ(copy_line({"10:11:12", "INFO", "", "hello"}), "10:11:12 | INFO     | hello");
  EXPECT_EQ(copy_line({"10:11:12", "CRITICAL", "W", "m"}), "10:11:12 | CRITICAL | [ W ] m");
}

// The handler works on the table through a plain pointer, so it is declared after the table and
// thus destroyed before it.
class LogTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_app();
    table.reset(make_log_table());
    handler = std::make_unique<LogTableHandler>(table.get());
  }
  // A missing cell comes back as a marker text, so a comparison fails with a readable message
  // instead of following a null pointer.
  std::string cell(int row, int column) const {
    auto* item = table->item(row, column);
    return item ? item->text().toStdString() : std::string("<no item>");
  }
  // The row must exist, as the item is used unchecked. A cell that carries no data under this role
  // also reads as 0.
  int prefix_length(int row) const { return table->item(row, 2)->data(WORKER_PREFIX_LENGTH_ROLE).toInt(); }
  std::unique_ptr<QTableWidget> table;
  std::unique_ptr<LogTableHandler> handler;
};

// Records written from other threads arrive in order, with their levels;
// a worker's name stands in the bold cyan prefix, a record without one
// has no prefix span; text that cannot be read is dropped.
TEST_F(LogTable, RowsInOrderWithLevelsAndWorkerPrefix) {
  std::thread writer([&] {
    handler->write(serialize_log_record(make_record(log::Level::INFO, "first")));
    handler->write("garbage");
    handler->write(serialize_log_record(make_record(log::Level::WARNING, "second <tag>", "Aggregation Worker")));
    handler->write(serialize_log_record(make_record(log::Level::ERROR, "third")));
  });
  // Joining proves only that the writes have returned; the rows may reach the table later, hence
  // the wait that follows.
  writer.join();
  ASSERT_TRUE(wait_until([&] { return handler->rows().size() == 3; }));
  EXPECT_EQ(handler->dropped(), 1u);
  ASSERT_EQ(table->rowCount(), 3);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"INFO", "first"}, {"WARNING", "second <tag>"}, {"ERROR", "third"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(handler->rows()[i].level, expected[i].first);
    EXPECT_EQ(handler->rows()[i].message, expected[i].second);
    EXPECT_EQ(cell(i, 1), expected[i].first);  // drawn as its badge
    EXPECT_EQ(cell(i, 0), handler->rows()[i].time);
  }
  // The prefix span covers "[ worker ] " exactly; none without a worker.
  EXPECT_EQ(cell(0, 2), "first");
  EXPECT_EQ(prefix_length(0), 0);
  EXPECT_EQ(cell(1, 2), "[ Aggregation Worker ] second <tag>");
  // For this worker the prefix is 23 characters: 18 for the name, two before it and three after
  // it, so the message starts at offset 23.
  EXPECT_EQ(prefix_length(1), static_cast<int>(std::string("[ Aggregation Worker ] ").size()));
}

TEST_F(LogTable, OldestRowGoesPastTheLimitAndClearStartsAfresh) {
  // The bound is inclusive, so one row more than the limit is added: with a limit of 1000, rows 0
  // to 1000 go in and row 0 must drop out of both the handler's list and the table.
  for (std::size_t i = 0; i <= LogTableHandler::max_logs; ++i) {
    handler->append_row({"00:00:00", "INFO", "", "row " + std::to_string(i)});
  }
  ASSERT_EQ(handler->rows().size(), LogTableHandler::max_logs);
  EXPECT_EQ(table->rowCount(), static_cast<int>(LogTableHandler::max_logs));
  EXPECT_EQ(handler->rows().front().message, "row 1");
  EXPECT_EQ(cell(0, 2), "row 1");
  EXPECT_EQ(handler->rows().back().message, "row 1000");

  handler->clear();
  EXPECT_EQ(table->rowCount(), 0);
  // Appending after a clear must start at table row 0 again, so no count or position from before
  // may linger.
  handler->append_row({"00:00:01", "DEBUG", "", "again"});
  ASSERT_EQ(handler->rows().size(), 1u);
  EXPECT_EQ(cell(0, 2), "again");
}

class LogTabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_app();
    page = std::make_unique<QWidget>();
    controller = std::make_unique<WorkflowController>([] { return RunFlags{}; },
                                                      karvost::gui::testing::quick_timing());
    tab = std::make_unique<LogTab>(page.get(), *controller);
  }
  void TearDown() override {
    // The tab was built on the controller and goes first. The sinks are shared by the whole
    // process, so they are removed here to keep one test's sink from receiving the records of the
    // next.
    tab.reset();
    controller.reset();
    log::remove_all_sinks();
    log::reset_default_console();
  }
  std::unique_ptr<QWidget> page;
  std::unique_ptr<WorkflowController> controller;
  std::unique_ptr<LogTab> tab;
};

TEST_F(LogTabTest, CopyAllLogs) {
  // The known text shows that copying an empty log leaves the clipboard alone instead of emptying
  // it.
  QApplication::clipboard()->setText("untouched");
  EXPECT_EQ(tab->_copy_all_logs().toStdString(), "No logs to copy");
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), "untouched");

  tab->log_handler().append_row({"09:00:01", "INFO", "", "alpha"});
  tab->log_handler().append_row({"09:00:02", "SUCCESS", "Spectral Library Generator", "beta"});
  // The return value is the status message for the user, while the rows go to the clipboard,
  // joined by line breaks with none after the last.
  EXPECT_EQ(tab->_copy_all_logs().toStdString(), "Copied 2 log entries to clipboard");
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(),
            "09:00:01 | INFO     | alpha\n09:00:02 | SUCCESS  | [ Spectral Library Generator ] beta");
}

// The window's own records go to the table once it is the process's sink.
TEST_F(LogTabTest, WindowRecordsReachTheTableAsItsSink) {
  tab->install_as_process_sink(log::Level::INFO);
  std::thread([] {
    // Written first, so if the level filter let it through, it would take row 0 and the message
    // check would fail.
    log::debug("below the level");
    log::warning("from a window thread");
  }).join();
  ASSERT_TRUE(wait_until([&] { return tab->log_handler().rows().size() == 1; }));
  EXPECT_EQ(tab->log_handler().rows()[0].message, "from a window thread");
  EXPECT_EQ(tab->log_handler().rows()[0].level, "WARNING");
}

// An analysis process's records reach the table through the listener, in
// order, with their levels and worker names.
TEST_F(LogTabTest, AnalysisRecordsReachTheTableThroughTheListener) {
  // The mode has to be set before the start, which launches the process that acts on it.
  karvost::gui::testing::set_stub_mode("normal");
  controller->start_analysis(foundation::DIAWorkflowSettings{});
  ASSERT_TRUE(controller->wait_watch(20.0));
  // The end of the watch does not mean that the last records are already in the table. Waiting for
  // at least three and then requiring exactly three makes a surplus row fail at once instead of
  // running into the time limit.
  ASSERT_TRUE(wait_until([&] { return tab->log_handler().rows().size() >= 3; }, 10000));
  const auto& rows = tab->log_handler().rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].message, "stub: started in mode normal");
  EXPECT_EQ(rows[2].level, "WARNING");
  EXPECT_EQ(rows[2].worker, "Analysis Worker run-0 / library-0");
}

}  // namespace
