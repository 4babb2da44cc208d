// Entry point of karvost: prepares the process, then dispatches on the first
// argument.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <string>

#include "foundation/env.h"
#include "foundation/init.h"
#include "foundation/settings/system_info.h"
#include "foundation/version.h"
#include "readers/load_dia_run.h"

namespace {

// A process started without standard output or standard error (a detached
// desktop launch) gets the null device there, so that writing a log line
// cannot fail or land in a file that happens to take descriptor 1 or 2.
void ensure_standard_streams() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) == -1) {
      int null_fd = ::open("/dev/null", O_WRONLY);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
}

void print_commands(std::FILE* out) {
  std::fprintf(out, "Available commands:\n");
  std::fprintf(out, "  gui        open the desktop window (default)\n");
  std::fprintf(out, "  --dev      open the desktop window in development mode\n");
  std::fprintf(out, "  run        run one analysis from a YAML settings file\n");
  std::fprintf(out, "  -m         run a module with the remaining arguments\n");
  std::fprintf(out, "  --help     show this list\n");
  std::fprintf(out, "  --version  show the program's version\n");
}

// The start-up steps every karvost process goes through before it looks at
// its arguments.
void prepare_process() {
  karvost::foundation::load_environment();
  karvost::foundation::initialize();
  karvost::foundation::configure_default_logger();
  karvost::readers::install_instrument_detection();
}

}  // namespace

int main(int argc, char** argv) {
  ensure_standard_streams();
  // Run conversion allocates and frees large per-window arrays over and
  // over; serving them from the heap instead of fresh memory maps avoids a
  // page fault per page on every allocation.
  ::mallopt(M_MMAP_THRESHOLD, 256 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 512 << 20);
  // A start-up failure (for instance a package data folder that cannot be
  // found) ends the process with its message rather than an abort.
  try {
    prepare_process();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "karvost: %s\n", e.what());
    return 1;
  }

  std::string command = argc > 1 ? argv[1] : "gui";
  std::transform(command.begin(), command.end(), command.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (command == "--help") {
    std::printf("Usage: karvost [command] [arguments]\n");
    print_commands(stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("karvost %.*s\n", static_cast<int>(karvost::foundation::APP_VERSION.size()),
                karvost::foundation::APP_VERSION.data());
    return 0;
  }
  if (command == "gui" || command == "--dev" || command == "run" || command == "-m") {
    std::fprintf(stderr, "The command '%s' is not available in this build.\n", command.c_str());
    return 1;
  }
  std::fprintf(stderr, "Unknown command: %s\n", command.c_str());
  print_commands(stderr);
  return 1;
}
