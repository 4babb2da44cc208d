#include <benchmark/benchmark.h>

#include "foundation/init.h"

// BENCHMARK_MAIN(), after the process set-up every program does (the
// modification table is read there).
int main(int argc, char** argv) {
  karvost::foundation::initialize();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
