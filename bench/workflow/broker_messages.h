#pragma once
// The message-throughput loop shared by the Unix-socket and TCP broker
// benchmarks: messages of a search completion's size, from `producers`
// threads with a connection each, taken by one consumer.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "workflow/broker.h"

namespace karvost::workflow::bench {

inline void run_broker_messages(benchmark::State& state, Broker& broker) {
  const int producers = static_cast<int>(state.range(0));
  constexpr int kPerProducer = 2000;
  auto consumer = broker.main_inbox();
  const auto message = make_message(MessageType::ANALYSIS_COMPLETED,
                                    {{MainInboxData::RUN_INDEX, 3},
                                     {MainInboxData::BATCH_INDEX, 17},
                                     {MainInboxData::PRECURSOR_FILE, "/data/out/run/precursors_batch17.parquet"},
                                     {MainInboxData::FRAGMENT_FILE, "/data/out/run/fragments_batch17.parquet"},
                                     {MainInboxData::OPTIMIZATION_FILE, "/data/out/run/optimization_states_3_0.snap"}});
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

}  // namespace karvost::workflow::bench
