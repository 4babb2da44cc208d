// Entry point of karvost: prepares the process, then dispatches on the first
// argument.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "foundation/init.h"

int main(int argc, char** argv) {
  karvost::foundation::initialize();
  std::string command = argc > 1 ? argv[1] : "gui";
  std::transform(command.begin(), command.end(), command.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  std::fprintf(stderr, "Unknown command: %s\n", command.c_str());
  std::fprintf(stderr, "Available commands: gui, --dev, run, -m\n");
  return 1;
}
