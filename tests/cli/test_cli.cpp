// The command line and the dispatcher, run as the built karvost program:
// what each argument list prints and the exit status it ends with.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "cli/entry.h"
#include "run_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using karvost::testing::TempDir;
using karvost::testing::ProcessResult;
using karvost::testing::karvost_program;
using karvost::testing::read_file;
using karvost::testing::run_karvost;

// A file that reads as a DuckDB database at a glance (the settings check
// looks at the kind of a given library, not at its content).
void write_duckdb_header(const fs::path& path) {
  std::ofstream(path, std::ios::binary) << std::string(8, '\0') << "DUCK" << std::string(52, '\0');
}

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(karvost_program())) << "build the karvost program first: " << karvost_program();
  }
  TempDir dir;
};

struct ArgvCase {
  std::vector<std::string> args;
  int status;
  std::string in_stdout;  // expected part of standard output ("" = none)
  std::string in_stderr;  // expected part of standard error ("" = none)
};

TEST_F(CommandLine, ArgumentTable) {
  const std::string unknown_foo =
      "Unknown command: foo\n\nAvailable commands:\n"
      "  gui           Launch the graphical user interface (default)\n"
      "  run           Run the workflow with a configuration file\n";
  const std::vector<ArgvCase> cases = {
      // The desktop window is the default, for any letter case; without a
      // display it says so instead of opening.
      {{}, 1, "", "cannot open the desktop window: no display"},
      {{"GUI"}, 1, "", "cannot open the desktop window: no display"},
      {{"Gui"}, 1, "", "cannot open the desktop window: no display"},
      {{"--dev"}, 1, "", "cannot open the desktop window: no display"},
      {{"foo"}, 1, unknown_foo, ""},
      // "-m" without a module is an unknown command; a module outside the
      // fixed table is refused.
      {{"-m"}, 1, "Unknown command: -m\n\nAvailable commands:", ""},
      {{"-m", "os"}, 1, "Unknown module: os", ""},
      {{"-m", "../../bin/sh"}, 1, "Unknown module: ../../bin/sh", ""},
      // The command line without a subcommand prints its help.
      {{"-m", "cli"}, 0, "Run DIA data analysis workflow", ""},
      {{"-m", "main", "foo"}, 1, "Unknown command: foo", ""},
      {{"--version"}, 0, "karvost 0.4.1\n", ""},
      {{"--help"}, 0, "Usage: karvost", ""},
      // Usage errors end with status 2.
      {{"run"}, 2, "", "config_file"},
      {{"run", "--bogus", "s.yaml"}, 2, "", "--bogus"},
      {{"run", "a.yaml", "b.yaml"}, 2, "", "error"},
      {{"RUN", "--help"}, 0, "config_file", ""},
      // A settings file that is not there.
      {{"run", "missing.yaml"}, 1, "", "Configuration error:"},
      {{"run", "--no-track", "--log-debug", "missing.yaml"}, 1, "", "Configuration error:"},
  };
  // The window's cases run without a display, whatever the test's own session has.
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) ::unsetenv(var);
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "'" + a + "' ";
    SCOPED_TRACE("karvost " + label);
    auto r = run_karvost(c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    if (!c.in_stdout.empty()) {
      EXPECT_NE(r.out.find(c.in_stdout), std::string::npos) << r.out;
    }
    if (!c.in_stderr.empty()) {
      EXPECT_NE(r.err.find(c.in_stderr), std::string::npos) << r.err;
    }
  }
}

TEST_F(CommandLine, UnknownCommandTextIsExact) {
  auto r = run_karvost({"foo"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, karvost::cli::unknown_command_text("foo"));
  EXPECT_EQ(r.err, "");
}

// Settings that fail to load end with "Configuration error:" and status 1,
// before anything is written.
TEST_F(CommandLine, BadSettingsAreConfigurationErrors) {
  const fs::path fasta = dir / "p.fasta";
  std::ofstream(fasta) << ">P1\nMPEPTIDEKAAAAR\n";
  struct Case {
    std::string name;
    std::string yaml;
  };
  const std::vector<Case> cases = {
      {"typo_root", "ms_file: [run.mzML]\noutput_directory: out\n"},
      {"malformed", "ms_files: [run.mzML\n"},
      {"bad_instrument", "ms_files: [run.mzML]\noutput_directory: out\nlibrary:\n  instrument: Toaster\n"},
      // Settings an analysis could not finish with.
      {"same_stem", "ms_files: [a/run.mzML, b/run.raw]\noutput_directory: out\nlibrary:\n  instrument: Lumos\n"
                    "  library_file: lib.ddb\n"},
      {"run_named_logs", "ms_files: [logs.mzML]\noutput_directory: out\nlibrary:\n  instrument: Lumos\n"
                         "  library_file: lib.ddb\n"},
      {"mbr_without_library", "ms_files: [run.mzML]\noutput_directory: out\ngeneral:\n  run_mbr: true\n"
                              "  save_mbr_library: false\nlibrary:\n  instrument: Lumos\n  library_file: lib.ddb\n"},
      {"no_look_ahead", "ms_files: [run.mzML]\noutput_directory: out\nlibrary:\n  instrument: Lumos\n"
                        "  generate: true\n  ahead_libraries: 0\n"},
      {"no_library", "ms_files: [run.mzML]\noutput_directory: out\nlibrary:\n  instrument: Lumos\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path settings = dir / (c.name + ".yaml");
    std::ofstream(settings) << c.yaml;
    auto r = run_karvost({"run", "--no-track", settings.string()}, dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Configuration error:"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out")) << "nothing is written for settings that do not load";
  }
}

// A misspelt key inside a section is ignored, as section keys are, but
// named with the key it was probably meant to be; here the library it
// would have switched on is then missing, and the command fails.
TEST_F(CommandLine, TypoInSectionKeyIsNamed) {
  const fs::path settings = dir / "typo.yaml";
  std::ofstream(settings) << "ms_files: [run.mzML]\noutput_directory: out\nlibrary:\n  instrument: Lumos\n"
                             "  genrate: true\n";
  auto r = run_karvost({"run", "--no-track", settings.string()}, dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Unknown settings key 'library.genrate' is ignored (did you mean 'library.generate'?)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Configuration error:"), std::string::npos) << r.err;
}

// A key a section does not know is ignored, and its warning is on record
// in the analysis's log files as well as on the console (once), so that a
// typo that leaves a setting at its default can be found afterwards.
TEST_F(CommandLine, AnUnknownSectionKeyIsOnRecordInTheLogFiles) {
  std::ofstream(dir / "broken.raw") << "not a raw file\n";
  write_duckdb_header(dir / "lib.ddb");
  const fs::path out = dir / "out";
  const fs::path settings = dir / "typo.yaml";
  std::ofstream(settings) << "ms_files: [" << (dir / "broken.raw").string() << "]\noutput_directory: " << out.string()
                          << "\ngeneral:\n  n_workers: 2\n  n_threads: 1\n  n_thread: 2\n"
                          << "library:\n  instrument: Lumos\n  library_file: " << (dir / "lib.ddb").string() << "\n";
  auto r = run_karvost({"run", "--no-track", settings.string()}, dir.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string warning =
      "Unknown settings key 'general.n_thread' is ignored (did you mean 'general.n_threads'?)";
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(r.err + r.out, warning), 1u) << r.err << r.out;
  for (const char* log : {"main.log", "all.log"}) {
    const std::string text = read_file(out / "logs" / log);
    EXPECT_EQ(count(text, "| WARNING  | " + warning), 1u) << log << ":\n" << text;
  }
}

// An output folder that cannot be made: a clear message and status 1.
TEST_F(CommandLine, OutputFolderThatCannotBeCreated) {
  std::ofstream(dir / "blocker") << "a file where a folder should go\n";
  std::ofstream(dir / "run.raw") << "x";
  write_duckdb_header(dir / "lib.ddb");
  const fs::path settings = dir / "s.yaml";
  std::ofstream(settings) << "ms_files: [run.raw]\noutput_directory: " << (dir / "blocker" / "out").string()
                          << "\nlibrary:\n  instrument: Lumos\n  library_file: lib.ddb\n";
  auto r = run_karvost({"run", "--no-track", settings.string()}, dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("cannot create the output directory"), std::string::npos) << r.err;
}

// An analysis that starts and then fails ends the command with status 1,
// keeps its logs and leaves no intermediate files. Its logs are verbose
// when "--log-debug" is given or the settings file asks for it; the flag's
// absence leaves the file's choice alone.
TEST_F(CommandLine, FailedAnalysisExitsNonZero) {
  std::ofstream(dir / "notes.txt") << "not a run\n";
  // A Thermo file is opened only when it is converted.
  std::ofstream(dir / "broken.raw") << "not a raw file\n";
  write_duckdb_header(dir / "lib.ddb");
  struct Case {
    std::string name;
    std::string run;
    std::string log_verbose;  // general.log_verbose in the file ("" = not given)
    bool log_debug;
    bool verbose;  // DEBUG records expected
  };
  for (const auto& c : std::vector<Case>{{"unsupported", "notes.txt", "", false, false},
                                         {"broken", "broken.raw", "", true, true},
                                         {"file_verbose", "broken.raw", "true", false, true},
                                         {"file_quiet_flag", "broken.raw", "false", true, true}}) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / ("out_" + c.name);
    const fs::path settings = dir / (c.name + ".yaml");
    std::ofstream(settings) << "ms_files: [" << (dir / c.run).string() << "]\noutput_directory: " << out.string()
                            << "\ngeneral:\n  n_workers: 2\n  n_threads: 1\n"
                            << (c.log_verbose.empty() ? "" : "  log_verbose: " + c.log_verbose + "\n")
                            << "library:\n  instrument: Lumos\n  library_file: " << (dir / "lib.ddb").string() << "\n";
    std::vector<std::string> args = {"run", "--no-track", settings.string()};
    if (c.log_debug) args.push_back("--log-debug");
    auto r = run_karvost(args, dir.path());
    EXPECT_EQ(r.status, 1) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    EXPECT_NE(r.out.find("Error received:"), std::string::npos) << r.out;
    ASSERT_TRUE(fs::exists(out / "logs" / "main.log"));
    ASSERT_TRUE(fs::exists(out / "logs" / "all.log"));
    // Verbose logging lets the coordinator's and the workers' DEBUG records through.
    const std::string all_log = read_file(out / "logs" / "all.log");
    EXPECT_EQ(all_log.find("| DEBUG    |") != std::string::npos, c.verbose) << all_log;
    EXPECT_EQ(all_log.find("[VYX Converter] process PID:") != std::string::npos, c.verbose) << all_log;
    EXPECT_EQ(read_file(out / "logs" / "main.log").find("| DEBUG    | Main process PID:") != std::string::npos,
              c.verbose);
    EXPECT_FALSE(fs::exists(out / "converted.vyx"));
    EXPECT_FALSE(fs::exists(out / "precursors.csv"));
  }
}

// Inputs that can be read before the work starts are: a run file cut
// short, an empty FASTA file and a charge range that holds no charge are
// configuration errors, named, and no analysis starts.
TEST_F(CommandLine, DamagedInputsAreConfigurationErrors) {
  std::ofstream(dir / "cut.mzML") << "<?xml version=\"1.0\"?>\n<indexedmzML><mzML><run><spectrumList count=\"1\">";
  std::ofstream(dir / "empty.fasta") << "";
  std::ofstream(dir / "real.raw") << "x";
  std::ofstream(dir / "real.fasta") << ">sp|P1|A_HUMAN\nPEPTIDEKAAAK\n";
  struct Case {
    std::string name, run, fasta, extra, said;
  };
  for (const auto& c : std::vector<Case>{
           {"cut run", "cut.mzML", "real.fasta", "", "cut.mzML: the file is truncated or damaged"},
           {"empty fasta", "real.raw", "empty.fasta", "", "empty.fasta holds no protein records"},
           {"charges", "real.raw", "real.fasta", "  precursor_charge_range: [3, 2]\n",
            "library.precursor_charge_range [3, 2] holds no charge"}}) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir / "out";
    const fs::path settings = dir / "s.yaml";
    std::ofstream(settings) << "ms_files: [" << (dir / c.run).string() << "]\noutput_directory: " << out.string()
                            << "\nlibrary:\n  instrument: Lumos\n  generate: true\n  fasta_files: ["
                            << (dir / c.fasta).string() << "]\n" << c.extra;
    auto r = run_karvost({"run", "--no-track", settings.string()}, dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Configuration error:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

// Every bad input path is named at once when the settings load, before
// any work: nothing is written and the command ends with status 1.
TEST_F(CommandLine, BadInputPathsAreNamedBeforeAnyWork) {
  fs::create_directories(dir / "fake.mzML");
  fs::create_directories(dir / "proteins.fasta");
  const fs::path settings = dir / "paths.yaml";
  std::ofstream(settings) << "ms_files: [" << (dir / "absent.mzML").string() << ", " << (dir / "fake.mzML").string()
                          << "]\noutput_directory: out\nlibrary:\n  instrument: Lumos\n  generate: true\n"
                             "  fasta_files: ["
                          << (dir / "proteins.fasta").string() << "]\n";
  auto r = run_karvost({"run", "--no-track", settings.string()}, dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  for (const std::string& line : {(dir / "absent.mzML").string() + " does not exist",
                                  (dir / "fake.mzML").string() + " is a directory, not a file",
                                  "library.fasta_files: " + (dir / "proteins.fasta").string() + " is a directory"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// In-process parsing: only the flags after "run" count.
TEST(CliArguments, FlagsAfterRunReplaceTopLevelOnes) {
  struct Case {
    std::vector<std::string> args;
    bool run;
    bool log_debug;
    bool no_track;
  };
  const std::vector<Case> cases = {
      {{"run", "s.yaml"}, true, false, false},
      {{"run", "--no-track", "s.yaml"}, true, false, true},
      {{"run", "s.yaml", "--log-debug"}, true, true, false},
      {{"--no-track", "run", "s.yaml"}, true, false, false},
      {{"--log_debug", "run", "s.yaml"}, true, false, false},
      {{"--log_debug", "--no-track"}, false, true, true},
      {{}, false, false, false},
  };
  for (const auto& c : cases) {
    std::string error, help;
    auto parsed = karvost::cli::parse_cli_arguments(c.args, error, help);
    ASSERT_TRUE(parsed.has_value()) << error;
    EXPECT_EQ(parsed->run, c.run);
    EXPECT_EQ(parsed->log_debug, c.log_debug);
    EXPECT_EQ(parsed->no_track, c.no_track);
    if (c.run) {
      EXPECT_EQ(parsed->config_file, "s.yaml");
    }
  }
}

TEST(EntryPoint, BundleLibraryPath) {
  EXPECT_EQ(karvost::cli::bundle_library_path("/opt/p", ""),
            "/opt/p/nvidia/cudnn/lib:/opt/p/nvidia/cuda_runtime/lib:/opt/p/nvidia/cublas/lib:"
            "/opt/p/nvidia/cufft/lib:/opt/p/nvidia/curand/lib:/opt/p");
  EXPECT_EQ(karvost::cli::bundle_library_path("/b", "/usr/lib/x").substr(0, 20), "/b/nvidia/cudnn/lib:");
  EXPECT_TRUE(karvost::cli::bundle_library_path("/b", "/usr/lib/x").ends_with(":/b:/usr/lib/x"));
}

TEST(CliArguments, HiddenFlagsStayOutOfTheHelp) {
  const std::string help = karvost::cli::cli_help_text();
  EXPECT_NE(help.find("--no-track"), std::string::npos);
  EXPECT_NE(help.find("Disable analytics tracking"), std::string::npos);
  EXPECT_EQ(help.find("log_debug"), std::string::npos);
  EXPECT_EQ(help.find("log-debug"), std::string::npos);
}

}  // namespace
