// Where the program finds its package data: KARVOST_DATA_DIR, else a
// "data" folder beside the executable (build and installed trees).
//
// The lookup beside the executable is checked with this test binary linked
// into scratch trees and started there with KARVOST_PATHS_REPORT naming a
// file: a global test environment then writes what data_dir() gives (or
// its error) into that file before any test and exits.
#include "foundation/paths.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "support/temp_dir.h"

extern char** environ;

namespace karvost::foundation {
namespace {

namespace fs = std::filesystem;
using karvost::testing::TempDir;

constexpr const char* DATA_ENV = "KARVOST_DATA_DIR";
constexpr const char* REPORT_ENV = "KARVOST_PATHS_REPORT";

// Sets (or, given nullopt, unsets) KARVOST_DATA_DIR for a scope.
class DataEnvScope {
 public:
  explicit DataEnvScope(const std::optional<std::string>& value) {
    if (const char* old = std::getenv(DATA_ENV)) old_ = old;
    if (value) ::setenv(DATA_ENV, value->c_str(), 1);
    else ::unsetenv(DATA_ENV);
  }
  ~DataEnvScope() {
    if (old_) ::setenv(DATA_ENV, old_->c_str(), 1);
    else ::unsetenv(DATA_ENV);
  }

 private:
  std::optional<std::string> old_;
};

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// In a process started with KARVOST_PATHS_REPORT: writes "ok <folder>" or
// "error <message>" and exits before any test runs.
class PathsReport : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* report = std::getenv(REPORT_ENV);
    if (!report) return;
    std::string line;
    try {
      line = "ok " + data_dir().string();
    } catch (const FileNotFoundError& e) {
      line = std::string("error ") + e.what();
    }
    std::ofstream(report) << line;
    std::exit(0);
  }
};
[[maybe_unused]] ::testing::Environment* const paths_report = ::testing::AddGlobalTestEnvironment(new PathsReport);

// Runs this binary from `exe` (a hard link) and returns its report, or
// what it wrote to its error stream when it failed.
std::string data_dir_seen_from(const fs::path& exe, const fs::path& report) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind(std::string(DATA_ENV) + "=", 0) != 0) env.emplace_back(*e);
  env.push_back(std::string(REPORT_ENV) + "=" + report.string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string path = exe.string();
  std::string filter = "--gtest_filter=DataDir.*";
  std::vector<char*> argv = {path.data(), filter.data(), nullptr};
  const fs::path errors = report.string() + ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return "spawn failed";
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "failed: " + read_text(errors);
  return read_text(report);
}

TEST(DataDir, TheEnvironmentNamesTheFolderAndMustNameAFolder) {
  TempDir tmp;
  fs::create_directories(tmp / "pkg");
  std::ofstream(tmp / "file.txt") << "keep";
  {
    DataEnvScope env((tmp / "pkg").string());
    EXPECT_EQ(data_dir(), tmp / "pkg");
  }
  for (const fs::path& bad : {tmp / "file.txt", tmp / "missing"}) {
    SCOPED_TRACE(bad.string());
    DataEnvScope env(bad.string());
    try {
      (void)data_dir();
      ADD_FAILURE() << "no error";
    } catch (const FileNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), "KARVOST_DATA_DIR " + bad.string() + " is not a folder");
    }
  }
  EXPECT_EQ(read_text(tmp / "file.txt"), "keep");
  EXPECT_FALSE(fs::exists(tmp / "missing"));
}

TEST(DataDir, WithoutTheEnvironmentTheBuildTreeFolderBesideTheExecutableIsFound) {
  // This binary lies in <build>/bin; the build tree links <build>/data to
  // the source tree's data folder. An empty variable counts as unset.
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    DataEnvScope env(value);
    const fs::path found = data_dir();
    EXPECT_EQ(found, executable_dir().parent_path() / "data");
    EXPECT_TRUE(fs::is_directory(found / "consts")) << found;
  }
}

TEST(DataDir, LookupBesideTheExecutableInEachTreeLayout) {
  // Start-up reads the modification table from the data folder, so each
  // tree that has one gets a copy of the real table.
  const fs::path table = data_dir() / "consts" / "modification.tsv";
  ASSERT_TRUE(fs::is_regular_file(table)) << table;
  TempDir tmp;
  const fs::path self = fs::read_symlink("/proc/self/exe");
  struct Layout {
    const char* name;
    std::vector<std::string> folders;  // data folders, relative to the tree's root
    std::string expected;              // relative to the root; empty: none found
  };
  const std::vector<Layout> layouts = {
      {"beside the program first", {"bin/data", "share/karvost/data"}, "bin/data"},
      {"installed tree", {"share/karvost/data"}, "share/karvost/data"},
      {"no data folder with consts", {}, ""},
  };
  int n = 0;
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const fs::path root = tmp / ("tree" + std::to_string(n++));
    fs::create_directories(root / "bin");
    fs::create_directories(root / "data" / "ckpts");  // a data folder without consts never counts
    for (const auto& f : layout.folders) {
      fs::create_directories(root / f / "consts");
      fs::copy_file(table, root / f / "consts" / "modification.tsv");
    }
    std::error_code ec;
    fs::create_hard_link(self, root / "bin" / self.filename(), ec);
    if (ec) fs::copy_file(self, root / "bin" / self.filename());
    const std::string seen = data_dir_seen_from(root / "bin" / self.filename(), root / "report.txt");
    if (layout.expected.empty()) {
      // The program cannot start; its error names the folder searched.
      const std::string message = "No package data folder found beside " + (root / "bin").string();
      EXPECT_EQ(seen.rfind("failed: ", 0), 0u) << seen;
      EXPECT_NE(seen.find(message), std::string::npos) << seen;
    } else {
      EXPECT_EQ(seen, "ok " + (root / layout.expected).string());
    }
  }
}

}  // namespace
}  // namespace karvost::foundation
