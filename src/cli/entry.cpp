/*
 * Prepares the process and routes its first argument to the desktop window, the command-line
 * parser or a named module. The window's launcher is held in one shared slot, so it has to be
 * registered before a command that opens the window is dispatched. The module table can lead back
 * into the dispatcher with a shortened argument list.
 */
#include "cli/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "analytics/analytics.h"
#include "cli/cli.h"
#include "foundation/env.h"
#include "foundation/init.h"
#include "foundation/logging.h"
#include "foundation/settings/system_info.h"
#include "foundation/version.h"
#include "readers/load_dia_run.h"
#include "workflow/slurm_runner.h"

namespace karvost::cli {

namespace fs = std::filesystem;

void ensure_standard_streams() {
  // A process started without standard output or standard error (a detached
  // desktop launch) gets the null device there, so that writing a log line
  // cannot fail or land in a file that happens to take descriptor 1 or 2.
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    // F_GETFD fails on a closed descriptor, which is how a missing stream is noticed.
    if (::fcntl(fd, F_GETFD) == -1) {
      int null_fd = ::open("/dev/null", O_WRONLY);
      // `open` returns the lowest free descriptor. With 0 open and 1 closed it returns 1 itself,
      // and closing that would undo the repair; with 0 closed too it returns 0, which is
      // duplicated onto 1 and then closed.
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
}

// Puts the bundled GPU folders first, then the bundle, then the former value, so the loader
// searches the bundle before anything else. An empty former value adds no trailing colon, because
// the loader reads an empty entry as the current directory.
std::string bundle_library_path(const fs::path& bundle, std::string_view former) {
  std::string value;
  for (const char* sub : {"cudnn", "cuda_runtime", "cublas", "cufft", "curand"}) {
    value += (bundle / "nvidia" / sub / "lib").string() + ":";
  }
  value += bundle.string();
  if (!former.empty()) value += ":" + std::string(former);
  return value;
}

void prepend_bundle_library_path() {
  if (!analytics::is_production()) return;
  std::error_code ec;
  // The link names the running executable whatever the working directory or argv[0]. If it cannot
  // be read, the variable stays as it was.
  fs::path bundle = fs::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec || bundle.empty()) return;
  const char* former = std::getenv("LD_LIBRARY_PATH");
  // Affects the processes this one starts (workers, the manager), which
  // load the GPU libraries.
  ::setenv("LD_LIBRARY_PATH", bundle_library_path(bundle, former ? former : "").c_str(), 1);
}

// The logger is configured before the Slurm check because that check may log. The check only
// warns; it does not select the runner.
void prepare_process() {
  prepend_bundle_library_path();
  foundation::load_environment();
  foundation::initialize();
  foundation::configure_default_logger();
  readers::install_instrument_detection();
  // With the switch on and Slurm present, analyses run their tasks as
  // Slurm jobs; otherwise the built-in process-pool runner serves them.
  if (foundation::enable_workflow_engine() && !workflow::slurm_available()) {
    log::warning("ENABLE_WORKFLOW_ENGINE is set, but Slurm (sbatch, squeue, scancel) is not on PATH; "
                 "using the built-in task runner");
  }
}

namespace {

void print_commands(std::FILE* out) {
  std::fprintf(out, "Available commands:\n");
  std::fprintf(out, "  gui           Launch the graphical user interface (default)\n");
  std::fprintf(out, "  run           Run the workflow with a configuration file\n");
}

// The slot is created on first use and returned by reference, so the setter can assign to it. It
// stays empty until then, which `run_gui` tests because calling an empty `std::function` throws.
std::function<int(bool)>& gui_launcher() {
  static std::function<int(bool)> launcher;
  return launcher;
}

int run_gui(bool dev) {
  if (gui_launcher()) return gui_launcher()(dev);
  std::fprintf(stderr,
               "The desktop window is not part of this build. Run an analysis from the command line:\n"
               "  karvost run settings.yaml\n");
  return 1;
}

// Copies of the argument list from position `from` on (for "-m").
std::vector<char*> tail_arguments(int argc, char** argv, int from) {
  std::vector<char*> out;
  for (int i = from; i < argc; ++i) out.push_back(argv[i]);
  // Ends the list with a null as argv does; callers leave it out of the count they pass on.
  out.push_back(nullptr);
  return out;
}

using ModuleMain = std::function<int(int, char**)>;

// The fixed table of modules "-m" may run; nothing outside it is run.
const std::vector<std::pair<std::string, ModuleMain>>& module_table() {
  static const std::vector<std::pair<std::string, ModuleMain>> table = {
      {"cli", [](int argc, char** argv) { return cli_main(argc, argv); }},
      {"gui", [](int, char**) { return run_gui(false); }},
      {"main", [](int argc, char** argv) { return dispatch(argc, argv); }},
  };
  return table;
}

}  // namespace

void set_gui_launcher(std::function<int(bool dev)> launcher) { gui_launcher() = std::move(launcher); }

const std::vector<std::string>& module_names() {
  // Built once from the table, so the help and error texts follow its entries and order.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& [name, _] : module_table()) n.push_back(name);
    return n;
  }();
  return names;
}

std::string unknown_command_text(std::string_view command) {
  return fmt::format(
      "Unknown command: {}\n\nAvailable commands:\n"
      "  gui           Launch the graphical user interface (default)\n"
      "  run           Run the workflow with a configuration file\n",
      command);
}

int dispatch(int argc, char** argv) {
  // Without arguments the window is opened. Only this copy is lowercased, so `RUN` and `-M` match
  // too, while module names and later arguments keep their case.
  std::string command = argc > 1 && argv[1] ? argv[1] : "gui";
  std::transform(command.begin(), command.end(), command.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (command == "gui" || command == "--dev") return run_gui(command == "--dev");
  if (command == "run") {
    // The subcommand is matched in any letter case, like the dispatcher.
    std::vector<char*> args(argv, argv + argc);
    // `command` can equal "run" only if argv[1] was given, so index 1 exists. The added null is
    // not part of argc, and the pointer to `command` stays valid until `cli_main` returns.
    args.push_back(nullptr);
    args[1] = command.data();
    return cli_main(argc, args.data());
  }
  if (command == "--help") {
    std::printf("Usage: karvost [command] [arguments]\n");
    print_commands(stdout);
    std::printf("  -m MODULE     Run a module (%s) with the remaining arguments\n",
                fmt::format("{}", fmt::join(module_names(), ", ")).c_str());
    std::printf("  --version     Show the program's version\n");
    return 0;
  }
  if (command == "--version") {
    // The explicit length means the version text need not end in a null.
    std::printf("karvost %.*s\n", static_cast<int>(foundation::APP_VERSION.size()), foundation::APP_VERSION.data());
    return 0;
  }
  // A bare `-m` without a module name falls through to the unknown-command text.
  if (command == "-m" && argc > 2 && argv[2]) {
    const std::string module = argv[2];
    for (const auto& [name, run_module] : module_table()) {
      if (name == module) {
        // Starting at index 2 makes the module name the new argv[0]: `karvost -m cli run a.yaml`
        // becomes cli, run, a.yaml with a count of 3.
        auto args = tail_arguments(argc, argv, 2);
        return run_module(static_cast<int>(args.size()) - 1, args.data());
      }
    }
    std::printf("Unknown module: %s\n\nAvailable modules: %s\n", module.c_str(),
                fmt::format("{}", fmt::join(module_names(), ", ")).c_str());
    return 1;
  }
  std::fputs(unknown_command_text(command).c_str(), stdout);
  return 1;
}

}  // namespace karvost::cli
