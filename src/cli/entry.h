#pragma once
// The entry point: the start-up steps every karvost process takes, and the
// dispatcher on the first argument.
//
//   karvost [gui]          the desktop window (the default)
//   karvost --dev          the desktop window in development mode
//   karvost run FILE ...   the command line (cli.h)
//   karvost -m MODULE ...  one module of a fixed table, with the arguments
//                          from the module name on
//   karvost --help | --version
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace karvost::cli {

// Start-up of every process, in order: missing standard streams onto the
// null device; in the packaged build the bundled GPU library folders and
// the bundle folder in front of LD_LIBRARY_PATH; the ".env" file, the
// constant tables, the default console log format, the run readers'
// instrument detection and the choice of task runner.
void ensure_standard_streams();
void prepend_bundle_library_path();
// The library search path of a packaged build in `bundle`: the folders
// nvidia/{cudnn,cuda_runtime,cublas,cufft,curand}/lib, then the bundle
// itself, joined by ":", then ":" and the former value when not empty.
std::string bundle_library_path(const std::filesystem::path& bundle, std::string_view former);
void prepare_process();

// The modules "-m" may run, in the order the help lists them.
const std::vector<std::string>& module_names();

// "Unknown command: {command}", an empty line and the command list.
std::string unknown_command_text(std::string_view command);

// The desktop window's launcher (installed by the executable, whose main
// links the window); `dev` is true for "--dev". Without one, "gui" prints
// that the window is not part of this build and returns 1.
void set_gui_launcher(std::function<int(bool dev)> launcher);

// Dispatches on argv[1] (lower-cased; "gui" when absent) and returns the
// exit status.
int dispatch(int argc, char** argv);

}  // namespace karvost::cli
