#pragma once
// Shared by the host tests: the runtime with our test assembly loaded, and a
// runner of this test binary in a fresh process (the runtime starts only
// once per process, so start-up behaviour is tested in children).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "halvane/dotnet_host.h"

namespace karvost::halvane::testing {

// Starts the runtime and loads KarvostTestTypes.dll (once per process).
DotNetHost& host_with_test_types();

struct ChildResult {
  int exit_code = -1;  // -1 when it did not exit normally
  int signal = 0;      // the signal that ended it, if any
  std::string output;  // stdout and stderr
};

// Runs the disabled test "DISABLED_HostChild.<name>" of this binary in a new
// process with extra environment variables; waits at most 60 s.
ChildResult run_child(const std::string& name, const std::map<std::string, std::string>& env = {});

}  // namespace karvost::halvane::testing
