#include "cli/cli.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "foundation/errors.h"
#include "foundation/logging.h"
#include "foundation/settings/settings.h"
#include "foundation/settings/settings_tree.h"
#include "foundation/settings/system_info.h"
#include "workflow/messages.h"
#include "workflow/task_runner.h"

#include "workflow/coordinator.h"

namespace karvost::cli {

namespace fs = std::filesystem;

namespace {

// The parser of the command line; the flags land in `parsed`.
struct Parser {
  CLI::App app{"", "karvost"};
  CLI::App* run = nullptr;
  bool top_log_debug = false;
  bool top_no_track = false;
  bool run_log_debug = false;
  bool run_no_track = false;
  std::string config_file;

  Parser() {
    // An empty group hides an option from the help text.
    app.add_flag("--log_debug", top_log_debug)->group("");
    app.add_flag("--no-track", top_no_track, "Disable analytics tracking");
    run = app.add_subcommand("run", "Run DIA data analysis workflow");
    run->add_option("config_file", config_file, "Path to the YAML configuration file")->required();
    run->add_flag("--log-debug", run_log_debug)->group("");
    run->add_flag("--no-track", run_no_track, "Disable analytics tracking");
    app.require_subcommand(0, 1);
  }
};

// The process's sinks were removed for the coordinator's; when it never
// added its own, the standard-error sink comes back so the message is seen.
void show_errors_somewhere() {
  if (!log::enabled(log::Level::ERROR)) log::reset_default_console();
}

}  // namespace

std::string cli_help_text() {
  Parser parser;
  return parser.app.help();
}

std::optional<CliArguments> parse_cli_arguments(const std::vector<std::string>& args, std::string& error,
                                                std::string& help) {
  error.clear();
  help.clear();
  Parser parser;
  std::vector<const char*> argv;
  argv.push_back("karvost");
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    parser.app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    help = parser.app.help();
    return std::nullopt;
  } catch (const CLI::CallForAllHelp&) {
    help = parser.app.help("", CLI::AppFormatMode::All);
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    // "--help" after "run" asks for the subcommand's own help.
    if (parser.run->get_help_ptr() && parser.run->get_help_ptr()->count() > 0) {
      help = parser.run->help();
      return std::nullopt;
    }
    error = e.what();
    return std::nullopt;
  }
  CliArguments out;
  out.log_debug = parser.top_log_debug;
  out.no_track = parser.top_no_track;
  if (parser.run->parsed()) {
    out.run = true;
    out.config_file = parser.config_file;
    // The subcommand's flags, defaults included, replace the top-level ones.
    out.log_debug = parser.run_log_debug;
    out.no_track = parser.run_no_track;
  }
  return out;
}

DIAWorkflow::DIAWorkflow(bool verbose, bool no_track, analytics::AnalyticsOptions analytics_options)
    : verbose_(verbose),
      no_track_(no_track),
      analytics_(std::make_unique<analytics::AnalyticsManager>(no_track, std::move(analytics_options))) {}

int DIAWorkflow::run(const std::string& config_file) {
  foundation::DIAWorkflowSettings settings;
  // The warnings of loading the settings (a key a section does not know is
  // ignored) are shown now and go into the analysis's log files later.
  std::vector<log::Record> settings_warnings;
  try {
    const log::CaptureScope warnings(log::Level::WARNING, /*exclusive=*/false);
    settings = foundation::DIAWorkflowSettings::from_file(config_file, /*silent=*/true);
    settings_warnings = warnings.records();
    // Settings the analysis could not finish with (it would wait forever or
    // lose results) are configuration errors too.
    workflow::check_workflow_settings(settings);
    // Every input path now, not after the library is built, and what of
    // the inputs can be read before the work starts.
    foundation::check_input_paths(settings);
    workflow::check_analysis_inputs(settings);
  } catch (const std::exception& e) {
    log::error("Configuration error: {}", e.what());
    return EXIT_FAILED;
  }
  // The debug flag turns verbose logging on; without it the settings
  // file's own general.log_verbose stands.
  if (verbose_) settings.general.log_verbose = true;
  foundation::display_system_info(&settings);

  // The output folder must exist and take files before the analysis
  // starts: a folder that cannot is a clear error, not a failure deep in
  // the first worker.
  const fs::path output = settings.output_directory;
  std::error_code ec;
  fs::create_directories(output, ec);
  if (ec || !fs::is_directory(output)) {
    log::error("Workflow failed: cannot create the output directory {}: {}", output.string(),
               ec ? ec.message() : std::string("not a directory"));
    return EXIT_FAILED;
  }
  if (::access(output.c_str(), W_OK | X_OK) != 0) {
    log::error("Workflow failed: the output directory {} is not writable", output.string());
    return EXIT_FAILED;
  }

  // An interrupt from here on until the coordinator takes over the signals
  // sets this event; the coordinator then ends at once, in order.
  auto stop_event = std::make_shared<workflow::StopEvent>();
  workflow::SignalRoute route(stop_event);
  log::remove_all_sinks();
  try {
    analytics_->track_workflow_started("cli");
    if (stop_event->is_set()) {
      show_errors_somewhere();
      log::warning("Received keyboard interrupt, shutting down...");
      return EXIT_FAILED;
    }
    workflow::WorkflowResult result =
        workflow::run_analysis(settings, analytics_.get(), std::nullopt, stop_event, std::move(settings_warnings));
    analytics_->track_workflow_completed("cli", result.success);
    if (!result.success) {
      // A failed analysis is a failure of the command, whatever the reason.
      return EXIT_FAILED;
    }
    return EXIT_OK;
  } catch (const std::exception& e) {
    show_errors_somewhere();
    log::error("Workflow failed: {}", e.what());
    return EXIT_FAILED;
  }
}

int cli_main(int argc, char** argv) {
  foundation::configure_default_logger();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  std::string error, help;
  auto parsed = parse_cli_arguments(args, error, help);
  if (!parsed) {
    if (!help.empty()) {
      std::fputs(help.c_str(), stdout);
      return EXIT_OK;
    }
    std::fprintf(stderr, "usage: karvost [--no-track] {run} ...\n       karvost run [--no-track] config_file\n");
    std::fprintf(stderr, "karvost: error: %s\n", error.c_str());
    return EXIT_USAGE;
  }
  DIAWorkflow workflow(parsed->log_debug, parsed->no_track);
  if (!parsed->run) {
    std::fputs(cli_help_text().c_str(), stdout);
    return EXIT_OK;
  }
  return workflow.run(parsed->config_file);
}

}  // namespace karvost::cli
