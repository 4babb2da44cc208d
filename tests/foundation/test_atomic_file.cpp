// Result files are replaced whole or not at all: the new content goes to a
// temporary file beside the old one and is renamed over it only when
// complete.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/atomic_file.h"
#include "foundation/errors.h"
#include "support/full_disk.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace kf = karvost::foundation;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

}  // namespace

TEST(AtomicFile, AFailedWriteLeavesTheEarlierFileWholeAndNoPartialFile) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> writer;
    bool succeeds;
  };
  const Case cases[] = {
      {"complete", [](const fs::path& tmp) { std::ofstream(tmp, std::ios::binary) << "new"; }, true},
      {"writer throws half way",
       [](const fs::path& tmp) {
         std::ofstream(tmp, std::ios::binary) << "ne";
         throw karvost::ValueError("interrupted");
       },
       false},
      {"writer leaves no file", [](const fs::path&) {}, false},
      // A database whose log was not merged into it is not complete: the
      // file alone would be another database.
      {"with an unmerged log",
       [](const fs::path& tmp) {
         std::ofstream(tmp, std::ios::binary) << "new";
         std::ofstream(tmp.string() + ".wal", std::ios::binary) << "log";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    karvost::testing::TempDir dir;
    const fs::path target = dir / "precursors.csv";
    std::ofstream(target, std::ios::binary) << "old";
    std::ofstream(target.string() + ".wal", std::ios::binary) << "old log";
    bool threw = false;
    try {
      kf::replace_file(target, c.writer);
    } catch (const karvost::Error&) {
      threw = true;
    }
    EXPECT_EQ(threw, !c.succeeds);
    EXPECT_EQ(read(target), c.succeeds ? "new" : "old");
    // The old file's change log never survives beside a new file; a failed
    // write leaves the old pair as it was.
    std::set<std::string> expected{"precursors.csv"};
    if (!c.succeeds) expected.insert("precursors.csv.wal");
    EXPECT_EQ(names(dir.path()), expected);
    if (!c.succeeds) EXPECT_EQ(read(target.string() + ".wal"), "old log");
  }
}

TEST(AtomicFile, AFullDiskLeavesTheEarlierFileAndNamesTheFinalFile) {
  karvost::testing::SmallDisk disk(64 * 1024);
  if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
  const fs::path target = disk / "stats.csv";
  kf::replace_file_with_text(target, "old");
  disk.fill();
  try {
    kf::replace_file_with_text(target, std::string(256 * 1024, 'x'));
    FAIL() << "a full disk was not reported";
  } catch (const karvost::OSError& e) {
    EXPECT_NE(std::string(e.what()).find("'" + target.string() + "'"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find(".part-"), std::string::npos) << e.what();
  }
  EXPECT_EQ(read(target), "old");
  EXPECT_EQ(names(disk.path()), (std::set<std::string>{"filler", "stats.csv"}));
}

// A set of files is put in place whole or not at all: a writer that fails
// part way leaves every earlier file of the set as it was and no staged
// file behind.
TEST(StagedFiles, ASetIsPutInPlaceWholeOrNotAtAll) {
  for (const bool fail_third : {true, false}) {
    SCOPED_TRACE(fail_third ? "the third file fails" : "all complete");
    karvost::testing::TempDir dir;
    for (const char* name : {"a.csv", "b.csv", "c.csv"}) std::ofstream(dir / name) << "old " << name;
    try {
      kf::StagedFiles set;
      set.write(dir / "a.csv", [](const fs::path& tmp) { std::ofstream(tmp) << "new a.csv"; });
      set.write(dir / "b.csv", [](const fs::path& tmp) { std::ofstream(tmp) << "new b.csv"; });
      // Nothing is in place before the set is published.
      EXPECT_EQ(read(dir / "a.csv"), "old a.csv");
      EXPECT_EQ(set.paths(), (std::vector<fs::path>{dir / "a.csv", dir / "b.csv"}));
      set.write(dir / "c.csv", [&](const fs::path& tmp) {
        std::ofstream(tmp) << "new c.csv";
        if (fail_third) throw karvost::OSError("Failed to write '" + tmp.string() + "': No space left on device");
      });
      set.publish();
      EXPECT_FALSE(fail_third);
    } catch (const karvost::OSError& e) {
      EXPECT_TRUE(fail_third);
      // Told by the name the user knows.
      EXPECT_EQ(std::string(e.what()), "Failed to write '" + (dir / "c.csv").string() + "': No space left on device");
    }
    for (const char* name : {"a.csv", "b.csv", "c.csv"})
      EXPECT_EQ(read(dir / name), std::string(fail_third ? "old " : "new ") + name);
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{"a.csv", "b.csv", "c.csv"}));
  }
}

// A terminate signal that arrives while a set is being put in place takes
// effect only after the last rename: a writer stopped at that moment
// leaves the whole new set or the whole old one, never a mix.
TEST(StagedFiles, ATerminateSignalDuringPublicationLeavesNoMix) {
  constexpr int kFiles = 400;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    karvost::testing::TempDir dir;
    for (int i = 0; i < kFiles; ++i) std::ofstream(dir / ("r" + std::to_string(i))) << "old";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      kf::StagedFiles set;
      for (int i = 0; i < kFiles; ++i)
        set.write(dir / ("r" + std::to_string(i)), [](const fs::path& tmp) { std::ofstream(tmp) << "new"; });
      (void)::write(ready[1], "p", 1);
      set.publish();
      ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    // Stopped by the signal (or done just before it came).
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << status;
    int fresh = 0;
    for (int i = 0; i < kFiles; ++i) fresh += read(dir / ("r" + std::to_string(i))) == "new";
    EXPECT_TRUE(fresh == 0 || fresh == kFiles) << fresh << " of " << kFiles << " files are new";
  }
}

// Temporary files stand beside their final file, under a hidden name of
// their own, and are announced to the observer in scope before they are
// made.
TEST(AtomicFile, TemporaryFilesAreHiddenSiblingsAnnouncedBeforeTheyAreMade) {
  const fs::path tmp = kf::temporary_sibling("/out/precursors.csv");
  EXPECT_EQ(tmp.parent_path(), fs::path("/out"));
  EXPECT_TRUE(tmp.filename().string().starts_with(".precursors.csv.part-")) << tmp;
  EXPECT_NE(kf::temporary_sibling("/out/precursors.csv"), tmp);

  karvost::testing::TempDir dir;
  std::vector<std::pair<fs::path, bool>> announced;  // path, whether it existed then
  {
    kf::ScopedCreationObserver observer([&](const fs::path& p) { announced.emplace_back(p, fs::exists(p)); });
    kf::replace_file_with_text(dir / "stats.csv", "x");
    kf::StagedFiles set;
    set.write(dir / "pg.matrix.csv", [](const fs::path& p) { std::ofstream(p) << "y"; });
    set.publish();
  }
  kf::replace_file_with_text(dir / "stats.csv", "z");  // no observer any more
  ASSERT_EQ(announced.size(), 2u);
  for (const auto& [p, existed] : announced) {
    EXPECT_EQ(p.parent_path(), dir.path());
    EXPECT_FALSE(existed) << p;
  }
  EXPECT_EQ(names(dir.path()), (std::set<std::string>{"stats.csv", "pg.matrix.csv"}));
}

// What is not a plain file is never renamed over: a link keeps pointing at
// the file it names, which gets the new content, and a pipe is written into
// and stays a pipe.
TEST(AtomicFile, LinksAndPipesAreWrittenThroughNotReplaced) {
  karvost::testing::TempDir dir;
  const fs::path target = dir / "results" / "precursors.csv";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << "old";
  const fs::path link = dir / "precursors.csv";
  fs::create_symlink(target, link);
  kf::replace_file_with_text(link, "new");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(target), "new");

  const fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A reader on the other end takes what is written.
  std::string got;
  std::thread reader([&] { got = read(fifo); });
  kf::replace_file_with_text(fifo, "through the pipe");
  reader.join();
  EXPECT_EQ(got, "through the pipe");
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
  EXPECT_EQ(names(dir.path()), (std::set<std::string>{"pipe", "precursors.csv", "results"}));
}
