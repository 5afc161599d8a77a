// Mirroring the on-chain program registry into the policy runtime.
//
// The registry contract publishes ProgramDeployed(programId, deployer, bytecode), ProgramAttached(
// programId, walletId) and ProgramDetached(programId, walletId). A sync reads them window after
// window, from the first block configured (the registry's deployment) up to the head, with one
// eth_getLogs per window for all three events, and they are applied in chain order (block, then log
// index), so a detach followed by a re-attach in one window ends attached. Endpoints cap the blocks
// of one query, each at a figure of its own: a refused window is halved (down to one block) and the
// window grows back after successes (RangeWindow).
//
// What reaches the runtime is checked first: a deployment counts only when its program id is the
// Keccak-256 of its bytecode (so an id names exactly one program), and an attach or detach only when
// the transaction that emitted it was sent by the wallet's owner (storage::resolve_owner: for a
// wallet this agent holds, the owner its record gives, else the wallet factory's); a wallet without
// an owner gets no programs. A window whose logs, transactions or owners cannot be read is not applied and
// is read again at the next sync; the scanned position moves only past windows applied whole. A
// one-block window the endpoint still refuses (its logs exceed what the endpoint answers) cannot
// shrink further: the fetch stops there and says so (SyncOutcome::stuck), and the gate retries it
// with back-off rather than every sync.
//
// Once it knows which wallets this agent holds (PolicyPrograms::keep_only_for), only the programs
// attached to one of them are compiled and kept: a deployment is stored, not compiled, and a
// program is compiled when it is attached to a held wallet (or one it is attached to comes to be
// held), from its stored copy or else read again from its deployment's block; a program no held
// wallet uses any more is dropped from the runtime. Without that knowledge every program is
// compiled, and a detached one stays compiled.
//
// The work is split for the command loop: WasmLoader::fetch() talks to the chain and compiles, and
// may block (run it off the loop); PolicyPrograms::apply() installs the result, on the loop, at once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "libs/base/result.h"
#include "src/wasm_loader/policy_store.h"
#include "src/wasm_runtime/wasm_runtime.h"

namespace tallowmar::wasm_loader {

using wasm_runtime::ProgramId;

inline constexpr std::uint64_t kWindowBlocks = 10'000;  // the largest window asked for
// A refused size is taken for the endpoint's cap until this many windows in a row have passed.
inline constexpr std::uint64_t kForgetRefusalAfter = 256;
inline constexpr const char* kDeployedSig = "ProgramDeployed(bytes32,address,bytes)";
inline constexpr const char* kAttachedSig = "ProgramAttached(bytes32,string)";
inline constexpr const char* kDetachedSig = "ProgramDetached(bytes32,string)";

struct EventTopics {
  // "0x" + lower-case hex of Keccak-256 of the event signature.
  static std::string keccak_hex(std::string_view signature);
};

// Every leading "0x" removed, then exactly 64 hex digits.
std::optional<ProgramId> parse_bytes32(std::string_view text);
// One ABI-encoded dynamic byte string from hex text without "0x".
std::optional<std::vector<std::uint8_t>> decode_abi_bytes(std::string_view hex);

// One JSON-RPC exchange: the request body in, the reply body out, or why it failed ("send" failures
// and "read" failures are told apart for the messages).
struct PostFailure {
  bool reading = false;  // false: sending failed
  std::string message;
};
using RpcPost = std::function<std::variant<std::string, PostFailure>(const std::string& body)>;
// The owner of a wallet ("0x" + 40 hex digits; the zero address when none).
using OwnerLookup = std::function<base::Result<std::string>(const std::string& wallet_id)>;
// The owner this agent's record gives a wallet it holds (storage::recorded_owner), or nothing.
using RecordedOwner = std::function<std::optional<std::string>(const std::string& wallet_id)>;

// The size of the next eth_getLogs range. A refused size halves it (never below one block). A
// window that passes at full size lets it grow: doubling while that stays below the smallest size
// refused, else halfway towards it, so it settles just under the endpoint's cap rather than
// bouncing off it. A refusal of a size that has passed before is no cap (the endpoint had a bad
// moment): it still halves the window but is not remembered.
class RangeWindow {
 public:
  RangeWindow() : RangeWindow(kWindowBlocks) {}
  explicit RangeWindow(std::uint64_t max) : max_(max ? max : 1), size_(max_) {}
  std::uint64_t size() const { return size_; }
  void refused(std::uint64_t blocks);
  // `blocks` below size(): a window cut short by the head, which says nothing about the size.
  void passed(std::uint64_t blocks);

 private:
  std::uint64_t max_, size_;
  std::uint64_t good_ = 0;               // the largest size that passed
  std::optional<std::uint64_t> bad_;     // the smallest size refused
  std::uint64_t streak_ = 0;             // full windows passed since the last refusal
};

// One registry event, checked, in chain order.
struct ProgramEvent {
  enum class Kind { Deployed, Attached, Detached } kind;
  std::uint64_t block = 0;
  std::uint64_t log_index = 0;
  ProgramId program{};
  std::string wallet_id;                        // attach, detach
  wasm_runtime::CompiledProgram compiled;       // deploy: compiled off the loop
  std::size_t bytecode_size = 0;
  std::vector<std::uint8_t> bytecode;           // deploy: until the fetch has stored it
};

// One window read whole.
struct Window {
  std::uint64_t from = 0, to = 0;
  std::vector<ProgramEvent> events;
};

// A window of one block that the endpoint refuses: the block and the endpoint's answer.
struct StuckBlock {
  std::uint64_t block = 0;
  std::string error;
};

// What one fetch found: the windows read whole, in order, and whether it reached the head.
struct SyncOutcome {
  std::vector<Window> windows;
  bool reached_head = false;
  std::optional<std::uint64_t> head;
  RangeWindow window;                    // as the fetch left it, for the next one
  std::vector<ProgramEvent> recovered;   // deployments read again for programs lost from disk
  std::vector<std::pair<ProgramId, std::uint64_t>> still_missing;
  std::optional<StuckBlock> stuck;       // the fetch stopped at a block it cannot read
};

// What a fetch starts from besides the first block.
struct FetchPlan {
  RangeWindow window;
  // Programs to compile, each with the block of its deployment: from the stored copy when there is
  // a good one, else read again from that block.
  std::vector<std::pair<ProgramId, std::uint64_t>> missing;
  const PolicyStore* store = nullptr;    // where deployed programs are kept; none: nowhere
  // Called after every window with the last block read and the head.
  std::function<void(std::uint64_t at, std::uint64_t head)> progress;
  // False: deployments are stored, not compiled; the programs wanted come through `missing`, and
  // those this fetch sees attached to a wallet of `held` (held when it started) in the fetch itself.
  bool compile_deployments = true;
  std::shared_ptr<const std::set<std::string>> held;
};

class WasmLoader {
 public:
  // The production transport: its own HTTP client with a 10 s limit per request, and the owner by
  // `recorded`, else the wallet factory's owner getter.
  WasmLoader(std::string rpc_url, std::string registry, std::string wallet_factory, RecordedOwner recorded = {});
  WasmLoader(std::string registry, RpcPost post, OwnerLookup owner_of);

  const std::string& registry() const { return registry_; }

  base::Result<std::uint64_t> get_block_number() const;
  base::Result<std::vector<nlohmann::json>> get_logs(const std::vector<std::string>& topics, std::uint64_t from,
                                                      std::uint64_t to) const;
  base::Result<std::string> transaction_sender(const std::string& tx_hash) const;

  // Reads every window from `next_block` to the head. Blocks; call it off the loop.
  SyncOutcome fetch(std::uint64_t next_block) const { return fetch(next_block, FetchPlan()); }
  SyncOutcome fetch(std::uint64_t next_block, FetchPlan plan) const;

 private:
  // A window's read failed: `refused` when the endpoint answered and would not give the range (an
  // error reply, or a reply cut off or unreadable), which a smaller range may get past.
  struct ReadFailure {
    bool refused = false;
    std::string message;
  };
  base::Result<nlohmann::json> rpc(const std::string& method, const nlohmann::json& params, const char* send_error,
                                   const char* read_error) const;
  std::variant<Window, ReadFailure> read_window(std::uint64_t from, std::uint64_t to, bool compile = true) const;
  void recover(const FetchPlan& plan, SyncOutcome& out) const;
  void compile_attached(const FetchPlan& plan, SyncOutcome& out) const;

  std::string registry_;
  RpcPost post_;
  OwnerLookup owner_of_;
};

// The agent's policy state on the loop: the runtime, the per-wallet program lists and the scan position.
class PolicyPrograms {
 public:
  wasm_runtime::WasmRuntime& runtime() { return runtime_; }
  const std::map<std::string, std::vector<ProgramId>>& wallet_programs() const { return wallet_programs_; }
  const std::vector<ProgramId>* programs_of(const std::string& wallet_id) const;
  std::uint64_t next_block() const { return next_block_; }
  // True once one sync reached the chain's head (on this run or, restored, an earlier one): until
  // then a wallet's list may be missing programs.
  bool synchronised() const { return synchronised_; }
  // Where a first sync starts (the registry's deployment block); a later position stays.
  void start_at(std::uint64_t block) { next_block_ = std::max(next_block_, block); }

  // Installs what a fetch found; the number of programs it left wanted (held wallets use them, not
  // compiled yet: the next fetch's).
  std::size_t apply(const SyncOutcome& outcome);

  // From now on only programs attached to a wallet for which `held` is true are compiled and kept
  // (called on the loop, as everything here).
  void keep_only_for(std::function<bool(const std::string&)> held);
  bool filtered() const { return static_cast<bool>(held_); }
  // Drops the compiled programs no held wallet uses, and lists those that held wallets use and
  // that are not compiled yet as missing (to be compiled by the next fetch). The number newly listed.
  std::size_t keep_what_is_used();
  // keep_what_is_used() for one wallet's list only, the first time a request finds a program of
  // it not compiled (cheap: only that list).
  std::size_t want_programs_of(const std::string& wallet_id);

  // The state to keep on disk, and the state kept on an earlier run, restored: each program from
  // its stored copy, checked against its id. What could not be restored is left to be read again
  // from the chain (missing()).
  StoredPolicies stored(const std::string& registry) const;
  void restore(const StoredPolicies& state, const PolicyStore& store);
  const std::vector<std::pair<ProgramId, std::uint64_t>>& missing() const { return missing_; }

 private:
  void apply_event(const ProgramEvent& e);
  std::size_t want(const ProgramId& id);

  wasm_runtime::WasmRuntime runtime_;
  std::map<std::string, std::vector<ProgramId>> wallet_programs_;
  std::map<ProgramId, std::uint64_t> deployed_at_;
  std::vector<std::pair<ProgramId, std::uint64_t>> missing_;
  std::uint64_t next_block_ = 0;
  bool synchronised_ = false;
  std::function<bool(const std::string&)> held_;
};

}  // namespace tallowmar::wasm_loader
