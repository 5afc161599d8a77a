// The on-chain client's costs against a local anvil: JSON-RPC round trips (one fresh HTTP client
// per exchange, as the agent makes them), a locally signed send (dry run, nonce, submission), and
// send-to-receipt latency with the receipt asked for every millisecond rather than on the 0.5 s
// schedule, so the figure is the node's and the client's, not our sleep. Run with
// --benchmark_repetitions to get medians.
#include <benchmark/benchmark.h>

#include <thread>

#include "src/network/registry/abi.h"
#include "src/network/registry/rpc.h"
#include "src/network/registry/settings.h"
#include "src/network/registry/transaction.h"
#include "tests/chain/harness.h"

namespace reg = tallowmar::network::registry;

namespace {

struct World {
  chain_test::Anvil node;
  std::string registry = node.deploy("AgentRegistry");
  std::shared_ptr<chain_test::KeySigner> signer = std::make_shared<chain_test::KeySigner>(chain_test::kDevKeys[1]);
  World() {
    reg::set_chain_id(800800);
    reg::set_wallet(signer);
    std::string id = "12D3KooWBenchBenchBenchBenchBenchBenchBenchBenchBench";
    auto h = reg::send_tx_with_value(node.url(), registry,
                                     reg::encode_two_strings("3ffbd47f", id, "/ip4/1.2.3.4/tcp/1/p2p/" + id),
                                     "0x16345785D8A0000");
    if (!h) throw std::runtime_error(h.error());
    heartbeat = reg::encode_one_string("0fd6ff49", id);
    page = "0x07261960" + reg::number_word(0) + reg::number_word(50);
  }
  std::string heartbeat, page;
};

World& world() {
  static World w;
  return w;
}

void BM_EthCallRoundTrip(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto r = reg::eth_call(w.node.url(), w.registry, w.page);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["round_trips_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EthCallRoundTrip)->UseRealTime()->MinTime(1.0);

void BM_SignedSend(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto h = reg::send_tx(w.node.url(), w.registry, w.heartbeat);
    if (!h) state.SkipWithError(h.error().c_str());
  }
}
BENCHMARK(BM_SignedSend)->UseRealTime()->MinTime(1.0);

void BM_SendToReceipt(benchmark::State& state) {
  auto& w = world();
  reg::testing::set_receipt_delays(std::vector<std::chrono::milliseconds>(2000, std::chrono::milliseconds(1)));
  for (auto _ : state) {
    auto h = reg::send_tx(w.node.url(), w.registry, w.heartbeat);
    if (!h) {
      state.SkipWithError(h.error().c_str());
      break;
    }
    auto ok = reg::poll_receipt(w.node.url(), h.value());
    if (!ok || !ok.value()) state.SkipWithError("not mined");
  }
}
BENCHMARK(BM_SendToReceipt)->UseRealTime()->MinTime(1.0);

void BM_NonceChoiceUnderContention(benchmark::State& state) {
  static reg::NonceState nonces;
  for (auto _ : state) benchmark::DoNotOptimize(nonces.choose(7));
}
BENCHMARK(BM_NonceChoiceUnderContention)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
