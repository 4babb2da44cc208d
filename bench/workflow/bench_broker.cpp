// Throughput of the queue manager and the start latency of pool tasks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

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
void BM_BrokerMessages(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  constexpr int kPerProducer = 2000;
  auto& broker = shared_broker();
  auto consumer = broker.main_inbox();
  const auto message = kw::make_message(kw::MessageType::ANALYSIS_COMPLETED,
                                        {{kw::MainInboxData::RUN_INDEX, 3},
                                         {kw::MainInboxData::BATCH_INDEX, 17},
                                         {kw::MainInboxData::PRECURSOR_FILE, "/data/out/run/precursors_batch17.parquet"},
                                         {kw::MainInboxData::FRAGMENT_FILE, "/data/out/run/fragments_batch17.parquet"},
                                         {kw::MainInboxData::OPTIMIZATION_FILE, "/data/out/run/optimization_states_3_0.snap"}});
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
      threads.emplace_back([&] {
        auto inbox = broker.main_inbox();
        for (int i = 0; i < kPerProducer; ++i) inbox.put(message);
      });
    for (int n = 0; n < producers * kPerProducer; ++n) benchmark::DoNotOptimize(consumer.get(60.0));
    for (auto& t : threads) t.join();
  }
  state.SetItemsProcessed(state.iterations() * producers * kPerProducer);
}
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
