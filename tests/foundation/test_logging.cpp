/*
 * Checks the logger through capture scopes, which collect records so that a test can look at
 * level, message and extra fields. It covers filtering per sink, message formatting, the JSON
 * round trip, the file sink and level names.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "support/temp_dir.h"

namespace lg = karvost::log;

TEST(Logging, LevelsFilterPerSinkAndPlaceholdersFormat) {
  lg::CaptureScope all(lg::Level::DEBUG);
  lg::CaptureScope warn_only(lg::Level::WARNING, false);
  // Both scopes see the same three calls. Success ranks below warning, so the second scope keeps
  // one record.
  lg::debug("value {} of {}", 1, "x");
  lg::success("done");
  lg::warning("careful {:.2f}", 1.234);
  EXPECT_TRUE(all.contains(lg::Level::DEBUG, "value 1 of x"));
  EXPECT_TRUE(all.contains(lg::Level::SUCCESS, "done"));
  ASSERT_EQ(warn_only.records().size(), 1u);
  EXPECT_EQ(warn_only.records()[0].message, "careful 1.23");
}

TEST(Logging, OutsideTextIsNeverAFormatString) {
  lg::CaptureScope cap;
  std::string outside = "braces {} {0} {:x}";
  // The text is passed as an argument, so its braces arrive unchanged; used as the format itself,
  // they would be read as placeholders.
  lg::info("{}", outside);
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].message, outside);
}

TEST(Logging, RecordsRoundTripThroughJsonWithExtraFields) {
  lg::CaptureScope cap;
  lg::set_process_extra("worker", "search-2");
  lg::log_message(lg::Level::ERROR, "boom", {{"task", 7}});
  // Cleared right after the call, so the worker name does not end up in the records of later
  // tests.
  lg::clear_process_extra();
  auto r = cap.records().at(0);
  auto back = lg::Record::from_json(r.to_json());
  EXPECT_EQ(back.level, lg::Level::ERROR);
  EXPECT_EQ(back.message, "boom");
  EXPECT_EQ(back.extra["worker"], "search-2");
  EXPECT_EQ(back.extra["task"], 7);
  // Compared in whole microseconds, so a finer remainder lost in the JSON form does not matter.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(back.time - r.time).count(), 0);
  EXPECT_NE(lg::format_with_worker(r).find("| ERROR    | [search-2] boom"), std::string::npos);
}

TEST(Logging, FileSinkAppendsFormattedLines) {
  karvost::testing::TempDir dir;
  auto path = dir / "logs" / "main.log";
  // The test does not create "logs"; the sink has to.
  int id = lg::add_sink(std::make_shared<lg::FileSink>(path), lg::Level::INFO);
  lg::debug("hidden");
  lg::info("shown {}", 3);
  lg::remove_sink(id);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str().find("hidden"), std::string::npos);
  EXPECT_NE(ss.str().find("| INFO     | shown 3\n"), std::string::npos);
}

TEST(Logging, UnknownLevelNameIsAValueError) {
  // Lower-case names are accepted too.
  EXPECT_EQ(lg::level_from_name("success"), lg::Level::SUCCESS);
  EXPECT_THROW(lg::level_from_name("LOUD"), karvost::ValueError);
}
