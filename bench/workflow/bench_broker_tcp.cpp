// Throughput of the queue manager over its TCP listener (the way the jobs
// of an outside engine reach it), to set beside BM_BrokerMessages over the
// Unix socket.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "broker_messages.h"
#include "workflow/broker.h"

namespace kw = karvost::workflow;

namespace {

kw::Broker& tcp_broker() {
  static auto broker = kw::Broker::start({}, "127.0.0.1:0");
  return *broker;
}

void BM_BrokerMessagesTcp(benchmark::State& state) { kw::bench::run_broker_messages(state, tcp_broker()); }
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
