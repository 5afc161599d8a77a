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

// Gas of one wallet registration by committee size, against the fixed 1,048,576 limit: each member
// is a stored string, so large committees approach the limit.
void BM_RegisterWalletGas(benchmark::State& state) {
  auto& w = world();
  static std::string factory = [&] {
    std::string f = w.node.deploy("WalletFactory");
    w.node.send_from(chain_test::kDevAddresses[0], f,
                     "0xc1bf1dcf" + reg::address_word(w.signer->address()) + reg::number_word(1));
    return f;
  }();
  static int serial = 0;
  std::vector<std::string> committee;
  for (int i = 0; i < state.range(0); ++i) committee.push_back("12D3KooW" + std::string(44, 'a' + i % 26));
  double gas = 0;
  for (auto _ : state) {
    std::string id = "bench-wallet-" + std::to_string(serial++);
    std::span<const std::uint8_t> id_bytes(reinterpret_cast<const std::uint8_t*>(id.data()), id.size());
    std::vector<std::uint8_t> pk(33, 2);
    auto data = reg::encode_register_wallet("3474c7c6", id_bytes, pk, committee, 2,
                                            "0x90f79bf6eb2c4f870365e785982e1f101e93b906");
    auto h = reg::send_tx_with_value(w.node.url(), factory, data, "0x0");
    if (!h) {
      state.SkipWithError(h.error().c_str());
      break;
    }
    auto r = w.node.rpc("eth_getTransactionReceipt", nlohmann::json::array({h.value()}));
    for (int i = 0; i < 100 && r["result"].is_null(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      r = w.node.rpc("eth_getTransactionReceipt", nlohmann::json::array({h.value()}));
    }
    gas = static_cast<double>(std::stoull(r["result"]["gasUsed"].get<std::string>(), nullptr, 16));
  }
  state.counters["gas_used"] = gas;
}
BENCHMARK(BM_RegisterWalletGas)->Arg(3)->Arg(5)->Arg(10)->Iterations(2)->UseRealTime();

void BM_NonceChoiceUnderContention(benchmark::State& state) {
  static reg::NonceState nonces;
  for (auto _ : state) benchmark::DoNotOptimize(nonces.choose(7));
}
BENCHMARK(BM_NonceChoiceUnderContention)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
