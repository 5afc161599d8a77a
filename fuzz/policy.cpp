// The policy registry as the agent reads it from a chain endpoint: the eth_getLogs answers of a
// sync (the events, their ABI-encoded data, the transactions' senders), and the WebAssembly program
// bytes a deployment carries, through the decoder, the validator and — when one survives —
// instantiation and a bounded run of every export.
#include <nlohmann/json.hpp>

#include "fuzz/fuzz.h"
#include "libs/base/hex.h"
#include "libs/ec/keccak.h"
#include "libs/wasm/module.h"
#include "libs/wasm/runtime.h"
#include "src/wasm_loader/wasm_loader.h"

namespace {

namespace wl = tallowmar::wasm_loader;
using tallowmar::fuzz::check;
using json = nlohmann::json;

// What a module may do to the agent: nothing past these limits, whatever it imports or exports.
void exercise(const std::shared_ptr<const wasm::Module>& m) {
  wasm::Engine engine;
  wasm::Store store(engine, {.max_memory_pages = 8, .max_table_elements = 4096, .max_call_depth = 200,
                             .max_stack_slots = 1 << 16});
  wasm::Linker linker;
  for (const auto& im : m->imports) {
    if (im.kind != wasm::ExternKind::Func) continue;
    (void)linker.define_func(im.module, im.name, m->types[im.func_type],
                             [](wasm::Caller&, std::span<const wasm::Value>, std::span<wasm::Value>)
                                 -> std::optional<wasm::Trap> { return std::nullopt; });
  }
  store.set_fuel(100'000);
  auto inst = linker.instantiate(store, m);
  if (!inst) return;
  for (const auto& e : m->exports) {
    if (e.kind != wasm::ExternKind::Func) continue;
    const auto& t = m->func_type(e.index);
    std::vector<wasm::Value> args;
    for (auto p : t.params) args.push_back({p, 0});
    store.set_fuel(100'000);
    (void)store.call(inst.value()->funcs[e.index], args);
  }
}

constexpr std::string_view kRegistry = "0x00000000000000000000000000000000000000aa";
constexpr std::string_view kOwner = "0x00000000000000000000000000000000000000b0";

std::string reply(const json& id, const json& result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump();
}

}  // namespace

TALLOWMAR_FUZZ_TARGET(wasm) {
  auto m = wasm::compile(input);
  if (!m) {
    check(!m.error().empty(), "a refusal without a reason");
    return;
  }
  exercise(m.value());
}

// The endpoint's answer to every eth_getLogs of one sync is the input, as it stands; the chain's
// head is block 16 and every transaction was sent by the owner of every wallet.
TALLOWMAR_FUZZ_TARGET(policy_logs) {
  const std::string logs(tallowmar::fuzz::as_text(input));
  std::size_t posts = 0;
  wl::RpcPost post = [&](const std::string& body) -> std::variant<std::string, wl::PostFailure> {
    ++posts;
    const auto request = json::parse(body);
    const auto& method = request.at("method").get_ref<const std::string&>();
    if (method == "eth_blockNumber") return reply(request.at("id"), "0x10");
    if (method == "eth_getTransactionByHash") return reply(request.at("id"), json{{"from", kOwner}});
    return logs;
  };
  wl::WasmLoader loader(std::string(kRegistry), post,
                        [](const std::string&) -> base::Result<std::string> { return std::string(kOwner); });
  auto out = loader.fetch(1);
  check(posts < 256, "a sync that asks without end");
  for (const auto& w : out.windows) {
    for (std::size_t i = 0; i < w.events.size(); ++i) {
      const auto& e = w.events[i];
      if (i > 0)
        check(std::tie(w.events[i - 1].block, w.events[i - 1].log_index) <= std::tie(e.block, e.log_index),
              "events out of chain order");
      if (e.kind == wl::ProgramEvent::Kind::Deployed)
        check(ec::keccak256(std::span<const std::uint8_t>(e.bytecode)) == e.program,
              "a deployment whose id is not its bytecode's hash");
    }
  }
}

namespace {

std::string word(std::uint64_t v) {
  char buf[65];
  std::snprintf(buf, sizeof buf, "%064llx", static_cast<unsigned long long>(v));
  return buf;
}

// One dynamic byte string as an event's data carries it.
std::string abi_bytes(std::span<const std::uint8_t> b) {
  std::string hex = word(32) + word(b.size()) + base::to_hex(b);
  hex.append((64 - hex.size() % 64) % 64, '0');
  return "0x" + hex;
}

}  // namespace

TALLOWMAR_FUZZ_SEEDS(policy_logs) {
  // The smallest program the runtime takes: an empty module.
  const std::vector<std::uint8_t> program = {0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00};
  const std::string id = "0x" + base::to_hex(ec::keccak256(std::span<const std::uint8_t>(program)));
  const std::string wallet = "wallet-1";
  auto event = [&](const char* sig, std::string data, int block, int index) {
    return json{{"address", kRegistry},
                {"topics", json::array({wl::EventTopics::keccak_hex(sig), id})},
                {"data", std::move(data)},
                {"blockNumber", "0x" + std::to_string(block)},
                {"logIndex", "0x" + std::to_string(index)},
                {"transactionHash", "0x" + std::string(64, 'c')}};
  };
  const auto wallet_bytes = base::as_bytes(wallet);
  const json logs = json::array({event(wl::kDeployedSig, abi_bytes(program), 2, 0),
                                 event(wl::kAttachedSig, abi_bytes(wallet_bytes), 3, 0),
                                 event(wl::kDetachedSig, abi_bytes(wallet_bytes), 3, 1),
                                 event(wl::kAttachedSig, abi_bytes(wallet_bytes), 4, 0)});
  write("deploy_attach_detach", tallowmar::fuzz::bytes_of(reply(1, logs)));
  write("refused", tallowmar::fuzz::bytes_of(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32005,"message":"query returned more than 10000 results"}})"));
}
