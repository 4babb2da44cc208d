// Throughput of the queue manager over its TCP listener (the way the jobs
// of an outside engine reach it), to set beside BM_BrokerMessages over the
// Unix socket.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "workflow/broker.h"

namespace kw = karvost::workflow;

namespace {

kw::Broker& tcp_broker() {
  static auto broker = kw::Broker::start({}, "127.0.0.1:0");
  return *broker;
}

void BM_BrokerMessagesTcp(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  constexpr int kPerProducer = 2000;
  auto& broker = tcp_broker();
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
BENCHMARK(BM_BrokerMessagesTcp)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// A new connection and its challenge-response handshake, then one item.
void BM_BrokerTcpConnect(benchmark::State& state) {
  auto& broker = tcp_broker();
  for (auto _ : state) {
    auto inbox = broker.heartbeat_queue();
    inbox.put("alive");
    benchmark::DoNotOptimize(inbox.get(60.0));
  }
}
BENCHMARK(BM_BrokerTcpConnect)->Unit(benchmark::kMicrosecond);

}  // namespace
