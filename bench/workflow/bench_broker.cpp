// Throughput of the queue manager and the start latency of pool tasks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "broker_messages.h"
#include "workflow/broker.h"
#include "workflow/task_runner.h"

namespace kw = karvost::workflow;
using kw::Json;

namespace {

kw::Broker& shared_broker() {
  static auto broker = kw::Broker::start();
  return *broker;
}

std::int64_t monotonic_ns() {
  // CLOCK_MONOTONIC is one clock for all processes of the machine, so a
  // worker's reading compares with the submitter's.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Json clock_task(const Json&) { return monotonic_ns(); }
const kw::TaskRegistration reg_clock{"bench_clock", &clock_task};

// Messages of a search completion's size, from `producers` threads with a
// connection each, taken by one consumer.
void BM_BrokerMessages(benchmark::State& state) { kw::bench::run_broker_messages(state, shared_broker()); }
BENCHMARK(BM_BrokerMessages)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// From submit to the task's first instruction, with an idle worker waiting.
void BM_TaskStartLatencyWarm(benchmark::State& state) {
  kw::ProcessPoolTaskRunner runner(1);
  kw::ScopedRunner scope(runner);
  runner.submit("bench_clock", Json::object()).result(60);  // the process is up
  for (auto _ : state) {
    const auto t0 = monotonic_ns();
    const auto started = runner.submit("bench_clock", Json::object()).result(60).get<std::int64_t>();
    state.SetIterationTime(static_cast<double>(started - t0) * 1e-9);
  }
}
BENCHMARK(BM_TaskStartLatencyWarm)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same for the first task of a new pool: the process is started for it.
void BM_TaskStartLatencyCold(benchmark::State& state) {
  for (auto _ : state) {
    kw::ProcessPoolTaskRunner runner(1);
    kw::ScopedRunner scope(runner);
    const auto t0 = monotonic_ns();
    const auto started = runner.submit("bench_clock", Json::object()).result(60).get<std::int64_t>();
    state.SetIterationTime(static_cast<double>(started - t0) * 1e-9);
  }
}
BENCHMARK(BM_TaskStartLatencyCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
