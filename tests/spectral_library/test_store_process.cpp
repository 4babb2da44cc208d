// A base library built with the default settings is reopened by other
// processes (this test binary started again with a filter): its LIST and
// ENUM columns survive the close, and two reader processes hold the file
// open at the same time.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "spectral_library/base_library.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace karvost::spectral_library;

constexpr const char* LIB_ENV = "KARVOST_TEST_LIBRARY";
constexpr const char* EXPECT_ENV = "KARVOST_TEST_LIBRARY_SUMMARY";
constexpr const char* READY_ENV = "KARVOST_TEST_READY_DIR";

// A text that pins the counts and the list and enum contents of a library.
std::string summary(const LibraryStore& store) {
  const Table mods = store.fetch_df(
      "SELECT modified_sequence, peptide_indices, protein_accessions FROM modified_peptide "
      "ORDER BY modified_peptide_index LIMIT 3");
  const Table types = store.fetch_df(
      "SELECT digest_type, COUNT(*) AS n FROM peptide GROUP BY digest_type ORDER BY digest_type");
  std::string s = fmt::format("{} {} {}|", store.get_count("protein"), store.get_count("peptide"),
                              store.get_count("modified_peptide"));
  for (std::size_t i = 0; i < mods.num_rows(); ++i)
    s += mods.values<std::string>("modified_sequence")[i] + mods.column("peptide_indices").cell_text(i) +
         mods.column("protein_accessions").cell_text(i) + ";";
  for (std::size_t i = 0; i < types.num_rows(); ++i)
    s += fmt::format("{}={};", types.values<std::string>("digest_type")[i], types.values<std::int64_t>("n")[i]);
  return s;
}

pid_t spawn_self(const std::string& filter, const std::vector<std::string>& extra_env) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter_arg = "--gtest_filter=" + filter;
  std::vector<char*> argv = {exe.data(), filter_arg.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(LibraryProcesses, BaseLibraryIsReopenedAndCountedByTwoReadersAtOnce) {
  karvost::testing::TempDir tmp;
  const fs::path fasta = tmp / "proteins.fasta";
  std::ofstream(fasta) << ">sp|P00001|ONE_HUMAN One GN=ONE\nMACDEFGHIKLMNPQSTVWYRAGCMKPEPTIDER\n"
                       << ">sp|P00002|TWO_HUMAN Two GN=TWO\nSSMCKLLLLPEPTIDERGGGGACDEFGHIKR\n";
  const fs::path lib = tmp / std::string(BASE_LIBRARY_FILE_NAME);
  karvost::foundation::DIAWorkflowSettings settings;
  settings.general.n_threads = 1;
  ASSERT_GT(create_base_library(lib, {fasta}, settings), 0);
  const std::string expected = summary(LibraryStore(lib, true));
  fs::create_directories(tmp / "ready");

  const std::vector<std::string> env = {std::string(LIB_ENV) + "=" + lib.string(),
                                        std::string(EXPECT_ENV) + "=" + expected,
                                        std::string(READY_ENV) + "=" + (tmp / "ready").string()};
  const pid_t a = spawn_self("LibraryProcesses.None", env);
  const pid_t b = spawn_self("LibraryProcesses.None", env);
  EXPECT_EQ(wait_for(a), 0);
  EXPECT_EQ(wait_for(b), 0);
}

// In a reader process (KARVOST_TEST_LIBRARY set) holds the library open
// until both readers have it, checks its summary, and exits before any test
// runs: 0 when every check held, 1 otherwise.
void hold_and_read(const char* lib, const char* expected, const char* ready) {
  const LibraryStore store(lib, true);
  // Keep a read-only connection open until both readers have one.
  auto held = store.connection();
  std::ofstream(fs::path(ready) / std::to_string(::getpid())) << "ready";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto readers = [&] { return std::distance(fs::directory_iterator(ready), fs::directory_iterator{}); };
  while (readers() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(readers(), 2);
  EXPECT_EQ(summary(store), expected);
}

class LibraryReaderProcess : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* lib = std::getenv(LIB_ENV);
    if (!lib) return;
    const char* expected = std::getenv(EXPECT_ENV);
    const char* ready = std::getenv(READY_ENV);
    if (!expected || !ready) {
      ADD_FAILURE() << EXPECT_ENV << " or " << READY_ENV << " is not set";
    } else {
      hold_and_read(lib, expected, ready);
    }
    std::fflush(stdout);
    std::exit(::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed() ? 1 : 0);
  }
};
[[maybe_unused]] ::testing::Environment* const reader_process =
    ::testing::AddGlobalTestEnvironment(new LibraryReaderProcess);

}  // namespace
