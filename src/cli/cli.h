#pragma once
// The command line: `karvost run settings.yaml [--no-track] [--log-debug]`
// runs one analysis from a YAML settings file.
//
// Exit status of cli_main:
//   0  the analysis succeeded, or the help text was printed;
//   1  the settings failed to load or validate ("Configuration error: ..."),
//      the output folder cannot be created, the analysis failed or ended
//      with an exception ("Workflow failed: ..."), or it was interrupted;
//   2  a usage error (unknown option, missing settings path).
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/analytics.h"

namespace karvost::cli {

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

// The parsed command line.
struct CliArguments {
  bool run = false;  // the "run" subcommand was given
  std::string config_file;
  bool log_debug = false;
  bool no_track = false;
};

// Parses the arguments after the program name. Only the options after
// "run" count when it is given (its flags, defaults included, replace the
// top-level ones). On a usage error returns nullopt with the message in
// `error`; "--help" returns nullopt with `help` set to the help text.
std::optional<CliArguments> parse_cli_arguments(const std::vector<std::string>& args, std::string& error,
                                                std::string& help);

// The help text of the command line.
std::string cli_help_text();

// The command line's runner: the verbose flag, the no-track flag and one
// usage-analytics client.
class DIAWorkflow {
 public:
  DIAWorkflow(bool verbose, bool no_track, analytics::AnalyticsOptions analytics_options = {});

  // Runs one analysis from the settings file; returns the exit status.
  int run(const std::string& config_file);

  analytics::AnalyticsManager& analytics() { return *analytics_; }

 private:
  bool verbose_;
  bool no_track_;
  std::unique_ptr<analytics::AnalyticsManager> analytics_;
};

// The command line's main function over a process argument list (argv[0]
// the program or module name); returns the exit status.
int cli_main(int argc, char** argv);

}  // namespace karvost::cli
