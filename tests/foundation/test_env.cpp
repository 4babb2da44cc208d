// The ".env" file and the start-up environment values.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/env.h"
#include "foundation/logging.h"
#include "support/temp_dir.h"

namespace kf = karvost::foundation;
namespace fs = std::filesystem;

namespace {

// Unsets the named variables now and again at the end of the test.
class ClearedVars {
 public:
  // The loops read the member and not the parameter, which has already been moved from when the
  // body runs.
  explicit ClearedVars(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) ::unsetenv(n.c_str());
  }
  // Former values are not put back: a variable that was set before the test stays unset for
  // whatever runs later in the same process.
  ~ClearedVars() {
    for (const auto& n : names_) ::unsetenv(n.c_str());
  }

 private:
  std::vector<std::string> names_;
};

// Creates missing parent folders and sets the mode to 0644 whatever the umask is, because loading
// depends on who may write the file. Returns the path so that a caller can compare it with the one
// found.
fs::path write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the mode changes and before anyone reads the file.
  std::ofstream(p, std::ios::binary) << text;
  ::chmod(p.c_str(), 0644);
  return p;
}

TEST(EnvFile, ParsesTheUsualForms) {
  std::vector<int> bad;
  auto entries = kf::parse_env_text(
      "# comment\n"
      "\n"
      "PLAIN=value\n"
      "export EXPORTED = spaced value  \n"
      "COMMENTED=abc # trailing comment\n"
      "HASH=a#b\n"
      "SINGLE='literal ${PLAIN} \\' x'\n"
      "DOUBLE=\"line1\\nline2 \\\"q\\\" ${PLAIN}\"\n"
      "MULTI=\"first\n"
      "second\"\n"
      "REF=${PLAIN}/sub\n"
      "FROM_LOOKUP=${OUTSIDE}\n"
      "DEFAULTED=${UNSET_VAR:-fallback}\n"
      "EMPTY=\n"
      "BARE_NAME\n"
      "not a statement\n"
      "UNTERMINATED='oops\n"
      "AFTER=ok\r\n",
      [](const std::string& name) -> std::optional<std::string> {
        // PLAIN is not known here, so `${PLAIN}` can only come from the entry parsed earlier in
        // the same text. UNSET_VAR gets no value either, which brings in the text after `:-`.
        if (name == "OUTSIDE") return "from-env";
        return std::nullopt;
      },
      &bad);
  const std::vector<kf::EnvEntry> expected = {
      {"PLAIN", "value"},
      {"EXPORTED", "spaced value"},
      {"COMMENTED", "abc"},
      {"HASH", "a#b"},
      {"SINGLE", "literal ${PLAIN} ' x"},
      {"DOUBLE", "line1\nline2 \"q\" value"},
      {"MULTI", "first\nsecond"},
      {"REF", "value/sub"},
      {"FROM_LOOKUP", "from-env"},
      {"DEFAULTED", "fallback"},
      {"EMPTY", ""},
      {"AFTER", "ok"},
  };
  EXPECT_EQ(entries, expected);
  EXPECT_EQ(bad, (std::vector<int>{16, 17}));
}

TEST(EnvFile, FoundInTheNearestFolderUpwards) {
  karvost::testing::TempDir dir;
  fs::path deep = dir / "a" / "b" / "c";
  fs::create_directories(deep);
  fs::path far = write(dir / "a" / ".env", "X=1\n");
  // Neither c nor b holds the file yet, so the search climbs two folders to a.
  EXPECT_EQ(kf::find_env_file(deep), far);
  fs::path near = write(dir / "a" / "b" / ".env", "X=2\n");
  EXPECT_EQ(kf::find_env_file(deep), near);
  // A folder named ".env" is not the file.
  fs::create_directories(deep / ".env");
  EXPECT_EQ(kf::find_env_file(deep), near);
}

TEST(EnvFile, LoadingKeepsVariablesAlreadySet) {
  // Loading writes into the real process environment, so each name in the file is listed here; one
  // left out would leak into later tests.
  ClearedVars vars({"KV_TEST_NEW", "KV_TEST_SET", "LD_PRELOAD_KV_TEST", "ENABLE_WORKFLOW_ENGINE"});
  karvost::testing::TempDir dir;
  fs::path start = dir / "work" / "project";
  fs::create_directories(start);
  write(dir / ".env",
        "KV_TEST_NEW=from-file\nKV_TEST_SET=from-file\nLD_PRELOAD_KV_TEST=/tmp/x.so\nENABLE_WORKFLOW_ENGINE=True\n");
  ::setenv("KV_TEST_SET", "before", 1);

  karvost::log::CaptureScope capture;
  kf::EnvironmentValues values = kf::read_environment(start);
  EXPECT_EQ(values.env_file, dir / ".env");
  EXPECT_STREQ(std::getenv("KV_TEST_NEW"), "from-file");
  EXPECT_STREQ(std::getenv("KV_TEST_SET"), "before");
  // The file's switch is read after loading it.
  EXPECT_TRUE(values.workflow_engine);
  // Dynamic loader variables would reach every worker this program starts.
  EXPECT_EQ(std::getenv("LD_PRELOAD_KV_TEST"), nullptr);
  EXPECT_TRUE(capture.contains(karvost::log::Level::WARNING, "LD_PRELOAD_KV_TEST"));
}

TEST(EnvFile, FileOthersCanWriteIsNotLoaded) {
  ClearedVars vars({"KV_TEST_SHARED"});
  karvost::testing::TempDir dir;
  fs::path file = write(dir / ".env", "KV_TEST_SHARED=1\n");
  EXPECT_FALSE(kf::env_file_distrust_reason(file));
  ::chmod(file.c_str(), 0666);
  EXPECT_TRUE(kf::env_file_distrust_reason(file));

  karvost::log::CaptureScope capture;
  kf::EnvironmentValues values = kf::read_environment(dir.path());
  // The path is still reported for a file that was refused, so a set env_file does not mean that
  // its values were loaded.
  EXPECT_EQ(values.env_file, file);
  EXPECT_EQ(std::getenv("KV_TEST_SHARED"), nullptr);
  EXPECT_TRUE(capture.contains(karvost::log::Level::WARNING, "Not loading"));
}

TEST(EnvFile, WorkflowEngineSwitch) {
  const std::pair<const char*, bool> cases[] = {
      {"true", true}, {"TRUE", true}, {"True", true}, {"tRuE", true},
      {"1", false},   {"yes", false}, {"", false},    {"true ", false}, {"false", false},
  };
  // Only the word "true" counts, in any mix of cases and without trimming: "1", "yes" and "true "
  // with a trailing space are all off.
  for (const auto& [text, on] : cases) EXPECT_EQ(kf::is_true_text(text), on) << text;

  ClearedVars vars({"ENABLE_WORKFLOW_ENGINE"});
  karvost::testing::TempDir dir;
  // The three calls see the variable unset, then "yes", then "TRUE", so the environment must be
  // read anew on each call and not remembered from the first.
  EXPECT_FALSE(kf::read_environment(dir.path()).workflow_engine);
  ::setenv("ENABLE_WORKFLOW_ENGINE", "yes", 1);
  EXPECT_FALSE(kf::read_environment(dir.path()).workflow_engine);
  ::setenv("ENABLE_WORKFLOW_ENGINE", "TRUE", 1);
  EXPECT_TRUE(kf::read_environment(dir.path()).workflow_engine);
}

}  // namespace
