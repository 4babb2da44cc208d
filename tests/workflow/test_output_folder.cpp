// What an analysis owns in its output folder: the lock that keeps a second
// analysis out (also when two race for a stale one), the list of what it
// made that clean-up works from, the status file, and result files that
// survive a full disk at every write.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "aggregation/write_results.h"
#include "foundation/atomic_file.h"
#include "foundation/logging.h"
#include "foundation/snapshot.h"
#include "foundation/table.h"
#include "spectral_library/store.h"
#include "support/full_disk.h"
#include "support/temp_dir.h"
#include "workflow/output_folder.h"

namespace {

namespace fs = std::filesystem;
namespace kw = karvost::workflow;
using karvost::foundation::Table;
using karvost::testing::TempDir;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

std::string this_host() {
  char name[256] = {};
  ::gethostname(name, sizeof(name) - 1);
  return name;
}

// The process id of a process that has ended.
pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A lock file as a killed analysis (of process `pid`, gone) of this
// machine leaves it: complete, and held by nobody.
void write_stale_lock(const fs::path& folder, pid_t pid = dead_pid()) {
  write(folder / kw::OUTPUT_LOCK_FILE_NAME,
        fmt::format(R"({{"host": "{}", "pid": {}, "started": "2026-01-02 03:04:05"}})", this_host(), pid) + "\n");
}

}  // namespace

TEST(OutputFolderLock, ASecondAnalysisIsRefusedAndAStaleLockIsTakenOver) {
  TempDir dir;
  {
    auto first = kw::OutputFolderLock::acquire(dir.path());
    EXPECT_TRUE(kw::output_folder_locked(dir.path()));
    const std::string refused = error_of([&] { kw::OutputFolderLock::acquire(dir.path()); });
    EXPECT_TRUE(refused.starts_with(fmt::format("output folder {} is in use by the analysis of process {} (started ",
                                                dir.path().string(), ::getpid())))
        << refused;
    EXPECT_TRUE(fs::exists(dir / kw::OUTPUT_LOCK_FILE_NAME));
  }
  // Released on the way out.
  EXPECT_FALSE(fs::exists(dir / kw::OUTPUT_LOCK_FILE_NAME));
  EXPECT_FALSE(kw::output_folder_locked(dir.path()));

  // A process killed while it held the lock leaves the file behind; the
  // next analysis takes it over.
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      auto lock = kw::OutputFolderLock::acquire(dir.path());
      ::_exit(0);  // no destructor: as if killed
    } catch (...) {
      ::_exit(1);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(fs::exists(dir / kw::OUTPUT_LOCK_FILE_NAME));
  EXPECT_NE(read(dir / kw::OUTPUT_LOCK_FILE_NAME).find(std::to_string(child)), std::string::npos);
  EXPECT_FALSE(kw::output_folder_locked(dir.path()));
  {
    auto again = kw::OutputFolderLock::acquire(dir.path());
    ASSERT_EQ(again.taken_over().size(), 1u);
    EXPECT_TRUE(again.taken_over()[0].starts_with(
        fmt::format("Taking over the stale lock of process {} (started ", child)))
        << again.taken_over()[0];
    EXPECT_TRUE(again.taken_over()[0].ends_with(") on " + dir.path().string())) << again.taken_over()[0];
  }
  // Nothing but the lock file was ever made in the folder.
  EXPECT_TRUE(names(dir.path()).empty());

  // A lock of another machine cannot be judged from here: refused, naming
  // the file to remove once that machine is known to be down.
  write(dir / kw::OUTPUT_LOCK_FILE_NAME, R"({"host": "node-17", "pid": 4242, "started": "2026-01-02 03:04:05"})");
  EXPECT_EQ(error_of([&] { kw::OutputFolderLock::acquire(dir.path()); }),
            fmt::format("output folder {} is in use by the analysis of process 4242 (started 2026-01-02 03:04:05) "
                        "on host node-17; if that analysis no longer runs (its machine went down), remove the lock "
                        "file {}",
                        dir.path().string(), (dir / kw::OUTPUT_LOCK_FILE_NAME).string()));
  EXPECT_EQ(read(dir / kw::OUTPUT_LOCK_FILE_NAME),
            R"({"host": "node-17", "pid": 4242, "started": "2026-01-02 03:04:05"})");
}

// Two processes start at the same moment over a stale lock, a few hundred
// times: in every round exactly one holds the folder, the file under the
// lock's name is the winner's, and the other is refused naming the winner
// (not the long-dead holder of the stale file).
TEST(OutputFolderLock, TwoProcessesRacingForAStaleLockNeverBothHoldIt) {
  TempDir dir;
  constexpr int kRounds = 300;
  const pid_t gone = dead_pid();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    write_stale_lock(dir.path(), gone);
    int start[2], hold[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(hold), 0);
    struct Racer {
      pid_t pid = -1;
      int result = -1;  // read end: 'A' + its pid when it holds the lock, 'R' + the refusal
    } racers[2];
    for (auto& racer : racers) {
      int result[2];
      ASSERT_EQ(::pipe(result), 0);
      racer.pid = ::fork();
      if (racer.pid == 0) {
        ::close(start[1]);
        ::close(hold[1]);
        ::close(result[0]);
        char c;
        (void)::read(start[0], &c, 1);  // both go when the parent closes the pipe
        std::string said;
        std::optional<kw::OutputFolderLock> lock;
        try {
          lock.emplace(kw::OutputFolderLock::acquire(dir.path()));
          said = "A";
        } catch (const kw::OutputFolderInUseError& e) {
          said = std::string("R") + e.what();
        } catch (const std::exception& e) {
          said = std::string("E") + e.what();
        }
        (void)::write(result[1], said.data(), said.size());
        ::close(result[1]);
        (void)::read(hold[0], &c, 1);  // the holder keeps the lock until told
        ::_exit(0);
      }
      ::close(result[1]);
      racer.result = result[0];
    }
    ::close(start[0]);
    ::close(hold[0]);
    ::close(start[1]);
    std::string said[2];
    for (int i = 0; i < 2; ++i) {
      char buf[1024];
      ssize_t n;
      while ((n = ::read(racers[i].result, buf, sizeof(buf))) > 0) said[i].append(buf, static_cast<std::size_t>(n));
      ::close(racers[i].result);
    }
    const int winners = (said[0] == "A") + (said[1] == "A");
    EXPECT_EQ(winners, 1) << said[0] << " | " << said[1];
    if (winners == 1) {
      const int w = said[0] == "A" ? 0 : 1;
      const std::string& refusal = said[1 - w];
      EXPECT_TRUE(refusal.starts_with(fmt::format("Routput folder {} is in use by the analysis of process {} ",
                                                  dir.path().string(), racers[w].pid)))
          << refusal;
      EXPECT_NE(read(dir / kw::OUTPUT_LOCK_FILE_NAME).find(fmt::format("\"pid\":{}", racers[w].pid)),
                std::string::npos);
      EXPECT_TRUE(kw::output_folder_locked(dir.path()));
    }
    ::close(hold[1]);
    for (auto& racer : racers) ::waitpid(racer.pid, nullptr, 0);
    if (::testing::Test::HasFailure()) break;
    // Held to the end of the process: the winner's file stays, stale now.
    std::error_code ec;
    fs::remove(dir / kw::OUTPUT_LOCK_FILE_NAME, ec);
    ASSERT_TRUE(names(dir.path()).empty()) << fmt::format("{}", fmt::join(names(dir.path()), ", "));
  }
}

// The list of what an analysis made: only what did not stand there before
// is on it, a file it did not make is never written over, and clean-up
// removes exactly the listed files, the listed folders that are empty then
// and the listed trees; the user's files under the very names the program
// uses stay byte for byte, and so do the folders holding them.
TEST(CreatedFiles, CleanUpRemovesWhatTheAnalysisMadeAndNothingElse) {
  TempDir dir;
  const fs::path run = dir / "example_run";
  const fs::path batches = dir / "batches";
  // The user's own files, some under the names of the program's files.
  const std::vector<std::pair<fs::path, std::string>> users = {
      {run / "precursors.csv", "mine 1"},
      {run / "fragments.csv", "mine 2"},
      {run / "fragments_batch7.parquet" / "part-0.parquet", "mine 3"},
      {batches / "library_batch_0003.ddb", "mine 4"},
      {batches / "library_batch_0009.ddb.tmp", "mine 5"},
      {dir / "notes" / "readme.txt", "mine 6"},
  };
  for (const auto& [p, text] : users) write(p, text);

  const kw::CreatedFiles own(dir.path());
  // A folder that exists is not the analysis's; one it makes is.
  own.create_folders(run);
  own.create_folders(dir / "fresh" / "deeper");
  own.claim_file(run / "precursors_batch0.parquet");
  write(run / "precursors_batch0.parquet", "ours");
  own.claim_database(batches / "library_batch_0000.ddb");
  write(batches / "library_batch_0000.ddb", "ours");
  write(batches / "library_batch_0000.ddb.wal", "ours");
  fs::create_directories(batches / "library_batch_0000.ddb.tmp");
  write(batches / "library_batch_0000.ddb.tmp" / "spill.bin", "ours");
  own.claim_file(dir / "fresh" / "deeper" / "x.bin");
  write(dir / "fresh" / "deeper" / "x.bin", "ours");
  // The user's files are never on the list, whatever their names.
  own.record_file(run / "precursors.csv");
  own.record_database(batches / "library_batch_0003.ddb");
  EXPECT_TRUE(own.listed(run / "precursors_batch0.parquet"));
  EXPECT_FALSE(own.listed(run / "precursors.csv"));
  EXPECT_FALSE(own.listed(run));
  // What stands under a name the analysis is to write, and is not its own,
  // is refused rather than written over.
  for (const fs::path& p : {run / "fragments.csv", batches / "library_batch_0003.ddb"}) {
    const std::string refused = error_of([&] { own.claim_file(p); });
    EXPECT_EQ(refused, fmt::format("Refusing to write over {}: this analysis did not make it; move it away or choose "
                                   "another output_directory",
                                   p.string()));
  }
  // Its own file may be written again (a batch searched anew).
  EXPECT_NO_THROW(own.claim_file(run / "precursors_batch0.parquet"));
  // Paths outside the output folder are never listed.
  TempDir elsewhere;
  own.record_file(elsewhere / "x");
  EXPECT_FALSE(own.listed(elsewhere / "x"));

  // Another process of the analysis keeps a list of its own.
  const pid_t child = ::fork();
  if (child == 0) {
    kw::CreatedFiles(dir.path()).create_folders(dir / "other_run");
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(fs::is_directory(dir / "other_run"));
  EXPECT_TRUE(own.listed(dir / "other_run"));
  // A line cut short by a killed process is skipped.
  for (const auto& e : fs::directory_iterator(dir / kw::CREATED_FILES_FOLDER_NAME))
    std::ofstream(e.path(), std::ios::app) << R"({"kind":"f","pa)";

  const auto removal = own.remove_listed();
  for (const auto& [p, text] : users) EXPECT_EQ(read(p), text) << p;
  EXPECT_EQ(names(dir.path()), (std::set<std::string>{"example_run", "batches", "notes"}));
  EXPECT_EQ(names(run), (std::set<std::string>{"precursors.csv", "fragments.csv", "fragments_batch7.parquet"}));
  EXPECT_EQ(names(batches), (std::set<std::string>{"library_batch_0003.ddb", "library_batch_0009.ddb.tmp"}));
  EXPECT_EQ(removal.removed, 8u);  // 2 files, a database with its log and spill folder, 3 folders
  EXPECT_TRUE(removal.kept.empty());
  EXPECT_TRUE(own.paths().empty());
}

// A listed folder that now holds a file of the user's stays, with it.
TEST(CreatedFiles, AFolderHoldingTheUsersFileStays) {
  TempDir dir;
  const kw::CreatedFiles own(dir.path());
  own.create_folders(dir / "alpha");
  own.claim_file(dir / "alpha" / "fragments_batch0.parquet");
  write(dir / "alpha" / "fragments_batch0.parquet", "ours");
  write(dir / "alpha" / "my_notes.txt", "mine");
  const auto removal = own.remove_listed();
  EXPECT_EQ(names(dir / "alpha"), (std::set<std::string>{"my_notes.txt"}));
  ASSERT_EQ(removal.kept.size(), 1u);
  EXPECT_EQ(removal.kept[0], dir / "alpha");
}

// Temporary files of result writes are listed while a record is in scope,
// so that those a killed writer leaves are removed too.
TEST(CreatedFiles, TemporaryFilesOfResultWritesAreListed) {
  TempDir dir;
  std::vector<fs::path> seen;
  {
    kw::ScopedCreationRecord record(dir.path());
    karvost::foundation::replace_file(dir / "precursors.csv", [&](const fs::path& tmp) {
      write(tmp, "x");
      seen.push_back(tmp);
    });
  }
  karvost::foundation::replace_file_with_text(dir / "stats.csv", "y");  // no record in scope
  ASSERT_EQ(seen.size(), 1u);
  const kw::CreatedFiles own(dir.path());
  EXPECT_TRUE(own.listed(seen[0]));
  EXPECT_EQ(own.paths().size(), 3u);  // the file, its log and its spill folder
}

// A library file written as a result (the match-between-runs library) is
// built through a temporary database beside its staged name; that database
// is on the list for as long as it exists, so that a process killed while
// it builds leaves nothing the next analysis does not remove.
TEST(CreatedFiles, TheBuildDatabaseOfALibraryResultIsListedWhileItExists) {
  TempDir dir;
  const kw::ScopedCreationRecord record(dir.path());
  karvost::foundation::StagedFiles staged;
  std::vector<fs::path> unlisted;
  std::size_t chunks = 0;
  staged.write(dir / "spectral_library.mbr.ddb", [&](const fs::path& tmp) {
    const karvost::spectral_library::LibraryStore store(tmp);
    {
      auto con = store.connection();
      Table numbers;
      numbers.add_column("value", std::vector<std::int64_t>{1, 2, 3});
      karvost::foundation::write_table(con, "numbers", numbers);
    }
    const fs::path build = store.temporary_db_path();
    const karvost::spectral_library::ChunkTransform look = [&](const karvost::spectral_library::Chunk& chunk) {
      ++chunks;
      const kw::CreatedFiles own(dir.path());
      for (const fs::path& p : {build, fs::path(build.string() + ".wal"), fs::path(build.string() + ".tmp")})
        if (!own.listed(p)) unlisted.push_back(p);
      return std::optional<Table>(chunk.rows);
    };
    auto reader = store.read_chunks(1, std::string("numbers"));
    store.ingest_to_temporary_table("copied", look, reader, std::string("CREATE TABLE copied (value BIGINT)"));
    EXPECT_TRUE(fs::exists(build));
    store.ingest_from_temporary_table("CREATE TABLE copied AS SELECT * FROM src.copied");
  });
  ASSERT_EQ(chunks, 1u);
  EXPECT_TRUE(unlisted.empty()) << unlisted.front();
}

TEST(OutputFolder, TheStatusFileSaysWhatIsTrue) {
  TempDir dir;
  const auto t0 = std::chrono::system_clock::now();
  kw::AnalysisStatus status;
  status.started = t0;
  status.result_files = {{"precursors.csv", true}, {"pg.matrix.csv", false}};
  status.results = "mixed";
  {
    // Running, and its lock held: running.
    auto lock = kw::OutputFolderLock::acquire(dir.path());
    kw::write_analysis_status(dir.path(), status);
    auto read_back = kw::read_analysis_status(dir.path());
    EXPECT_EQ(read_back["outcome"], "running");
    EXPECT_EQ(read_back["ended_abnormally"], false);
    EXPECT_EQ(read_back["pid"], ::getpid());
    EXPECT_TRUE(read_back["finished"].is_null());
    EXPECT_EQ(read_back["result_files"], (kw::Json{{"precursors.csv", "this analysis"},
                                                   {"pg.matrix.csv", "an earlier analysis"}}));
  }
  // "running" with nobody holding the lock: the analysis was killed.
  auto killed = kw::read_analysis_status(dir.path());
  EXPECT_EQ(killed["outcome"], "ended abnormally");
  EXPECT_EQ(killed["ended_abnormally"], true);
  write_stale_lock(dir.path());
  EXPECT_EQ(kw::read_analysis_status(dir.path())["outcome"], "ended abnormally");

  status.outcome = "failed";
  status.error_type = "AnalysisError";
  status.error_message = "no spectra";
  status.finished = t0;
  kw::write_analysis_status(dir.path(), status);
  auto failed = kw::read_analysis_status(dir.path());
  EXPECT_EQ(failed["outcome"], "failed");
  EXPECT_EQ(failed["error_type"], "AnalysisError");
  EXPECT_EQ(failed["error_message"], "no spectra");
  EXPECT_TRUE(failed["version"].is_string());
  EXPECT_TRUE(failed["finished"].is_string());
}

// A result file replaced since the snapshot belongs to this analysis; one
// left as it was, to an earlier one.
TEST(OutputFolder, ResultOriginsTellReplacedFilesFromEarlierOnes) {
  TempDir dir;
  write(dir / "precursors.csv", "earlier");
  write(dir / "stats.csv", "earlier");
  write(dir / "my_table.csv", "not a result file");
  const auto earlier = kw::existing_results(dir.path());
  ASSERT_EQ(earlier.size(), 2u);
  karvost::foundation::replace_file_with_text(dir / "precursors.csv", "now");
  karvost::foundation::replace_file_with_text(dir / "pg.matrix.csv", "now");
  const auto origins = kw::result_origins(dir.path(), earlier);
  std::map<std::string, bool> got;
  for (const auto& o : origins) got[o.name] = o.this_analysis;
  EXPECT_EQ(got, (std::map<std::string, bool>{{"pg.matrix.csv", true}, {"precursors.csv", true}, {"stats.csv", false}}));
}

// Every kind of result file, written again onto a disk that is full: the
// write fails with an error, the earlier file is whole, and no partial or
// temporary file is left.
TEST(OutputFolder, AFullDiskAtEachResultWriteLeavesTheEarlierResults) {
  Table small;
  small.add_column("value", std::vector<double>{1.5, 2.0});
  Table large;
  large.add_column("value", std::vector<double>(200000, 0.123456));
  struct Case {
    const char* file;
    std::function<void(const fs::path& folder, const Table&)> write;
  };
  const Case cases[] = {
      {"precursors.csv",
       [](const fs::path& o, const Table& t) { karvost::aggregation::write_results(o, {{"precursors", t}}); }},
      {"pg.mbr.matrix.csv",
       [](const fs::path& o, const Table& t) { karvost::aggregation::write_mbr_results(o, {{"pg.mbr.matrix", t}}, "tsv"); }},
      {"precursors_batch0.parquet",
       [](const fs::path& o, const Table& t) {
         karvost::aggregation::write_table(t, o / "precursors_batch0.parquet",
                                           {.format = karvost::aggregation::TableFormat::Parquet});
       }},
      {"optimization_states_0_0.snap",
       [](const fs::path& o, const Table& t) {
         karvost::foundation::Snapshot tree = karvost::foundation::Snapshot::object();
         tree["values"] = std::vector<double>(t.values<double>("value").begin(), t.values<double>("value").end());
         karvost::foundation::save_pickle(tree, o / "optimization_states_0_0.snap");
       }},
      {kw::ANALYSIS_STATUS_FILE_NAME,
       [](const fs::path& o, const Table& t) {
         kw::AnalysisStatus status;
         status.outcome = "failed";
         status.error_message = std::string(t.num_rows() * 8, 'e');
         kw::write_analysis_status(o, status);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    karvost::testing::SmallDisk disk(256 * 1024);
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    c.write(disk.path(), small);
    const std::string before = read(disk / c.file);
    ASSERT_FALSE(before.empty());
    disk.fill();
    EXPECT_THROW(c.write(disk.path(), large), std::exception);
    EXPECT_EQ(read(disk / c.file), before);
    EXPECT_EQ(names(disk.path()), (std::set<std::string>{"filler", c.file}));
  }
}
