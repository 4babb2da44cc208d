// Benchmark main of the workflow: the binary is re-executed as the queue
// manager and as pool workers, so it takes its role first.
#include <benchmark/benchmark.h>

#include "foundation/init.h"
#include "workflow/process.h"

int main(int argc, char** argv) {
  karvost::foundation::initialize();
  int exit_code = 0;
  if (karvost::workflow::run_worker_role_if_requested(argc, argv, exit_code)) return exit_code;
  ::benchmark::Initialize(&argc, argv);
  if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  return 0;
}
