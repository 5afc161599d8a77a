/*
 * Reads a registry contract's program events over JSON-RPC and turns them into the compiled WASM
 * programs in force for each wallet. WasmLoader::fetch leaves PolicyPrograms untouched: it asks
 * for the head, recovers missing programs, walks the blocks in windows sized by RangeWindow and
 * returns a SyncOutcome. PolicyPrograms::apply plays that outcome into the runtime and the wallet
 * lists and advances next_block_. Programs that cannot be loaded go to missing_, in the same id
 * and block form that a plan hands to recover. keep_only_for has to come before restore or apply
 * for its filter to count there.
 */
#include "src/wasm_loader/wasm_loader.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "libs/base/json_bounds.h"
#include "libs/base/hex.h"
#include "libs/base/log_target.h"
#include "libs/base/log_text.h"
#include "libs/base/utf8.h"
#include "libs/ec/keccak.h"
#include "src/network/registry/rpc.h"
#include "src/network/registry/settings.h"
#include "src/network/registry/wallet_factory.h"
#include "src/storage/wallets.h"

namespace tallowmar::wasm_loader {
namespace {

using json = nlohmann::json;
using wasm_runtime::program_hex;

spdlog::logger* log() { return base::log_target<"tallowmar_agent::wasm_loader">(); }

// A program compiled from its stored copy, with that copy's size; the error says why there is none
// to use (no copy, or one that does not compile).
struct FromStore {
  wasm_runtime::CompiledProgram compiled;
  std::size_t bytecode_size = 0;
};
base::Result<FromStore> compile_stored(const PolicyStore& store, const ProgramId& id,
                                       const wasm_runtime::RuntimeLimits& limits) {
  // load_program has already compared the hash with the id, so whatever reaches the compiler is
  // exactly what the id names. The limits come from the caller, since restore uses those of its
  // runtime and fetch uses the defaults.
  auto bytes = store.load_program(id);
  if (!bytes) return std::move(bytes).take_error();
  auto compiled = wasm_runtime::WasmRuntime::compile(bytes.value(), limits);
  if (!compiled) return std::move(compiled).take_error();
  return FromStore{std::move(compiled).value(), bytes.value().size()};
}

// The deployment of a program taken from its stored copy rather than from a block this fetch read.
ProgramEvent stored_deployment(const ProgramId& id, std::uint64_t block, FromStore program) {
  // The bytecode stays empty because the bytes are already in the store; only the size is carried,
  // for the runtime's install. apply_event handles this event just like a deployment read from a
  // block.
  ProgramEvent e{};
  e.kind = ProgramEvent::Kind::Deployed;
  e.block = block;
  e.program = id;
  e.compiled = std::move(program.compiled);
  e.bytecode_size = program.bytecode_size;
  return e;
}

// Repeated prefixes are all removed, so "0x0x1f" becomes "1f", and a bare "0x" becomes empty.
// Callers have to handle the empty result themselves.
std::string_view strip_all_0x(std::string_view s) {
  while (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  return s;
}

// Gives the JSON-RPC quantity form, without leading zeros: 0 becomes "0x0" and 255 becomes "0xff".
// A 64-bit value needs at most 16 hex digits, so the buffer cannot run out and the error code
// needs no check.
std::string block_hex(std::uint64_t n) {
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, n, 16);
  return "0x" + std::string(buf, r.ptr);
}

// A hex quantity as a u64 ("0x" prefixes removed, one leading "+" allowed).
base::Result<std::uint64_t> parse_quantity(std::string_view text) {
  text = strip_all_0x(text);
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return base::Error{"cannot parse integer from empty string"};
  std::uint64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (r.ec == std::errc::result_out_of_range) return base::Error{"number too large to fit in target type"};
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // pointer must be compared too. Without that, "12zz" would be read as 0x12.
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return base::Error{"invalid digit found in string"};
  return v;
}

// An empty string passes, so a caller that needs digits must check the length itself, as word_u64
// does. The cast matters because isxdigit is undefined for negative char values.
bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::optional<std::uint64_t> word_u64(std::string_view word) {
  // A 32-byte word that must fit in 64 bits: the first 48 digits are zero.
  if (word.size() != 64 || !is_hex(word)) return std::nullopt;
  if (word.substr(0, 48).find_first_not_of('0') != std::string_view::npos) return std::nullopt;
  std::uint64_t v = 0;
  // The result needs no check: the word is known to be 64 hex digits, and the 16 left here always
  // fit in 64 bits. A word of zeros ending in 20 gives 32.
  std::from_chars(word.data() + 48, word.data() + 64, v, 16);
  return v;
}

// The program id of topics[1], the decoded data, for one log; nothing when the log is not one.
struct Decoded {
  ProgramId id{};
  std::vector<std::uint8_t> data;
};
// decode_log tests in this order and reports the first problem it meets. BadData therefore implies
// that the id in topics[1] was parsed, and read_window relies on this when it names the program in
// its warning.
enum class Problem { NotAnEvent, BadId, NoData, BadData };
std::variant<Decoded, Problem> decode_log(const json& log) {
  const json* topics = log.contains("topics") ? &log["topics"] : nullptr;
  if (!topics || !topics->is_array() || topics->size() < 2) return Problem::NotAnEvent;
  const json& t1 = (*topics)[1];
  auto id = t1.is_string() ? parse_bytes32(t1.get_ref<const std::string&>()) : std::nullopt;
  if (!id) return Problem::BadId;
  if (!log.contains("data") || !log["data"].is_string()) return Problem::NoData;
  auto bytes = decode_abi_bytes(strip_all_0x(log["data"].get_ref<const std::string&>()));
  if (!bytes) return Problem::BadData;
  return Decoded{*id, std::move(*bytes)};
}

}  // namespace

// An event's first topic is the Keccak-256 of its signature text, so a single changed character or
// space in a signature matches none of its logs.
std::string EventTopics::keccak_hex(std::string_view signature) { return "0x" + base::to_hex(ec::keccak256(signature)); }

std::optional<ProgramId> parse_bytes32(std::string_view text) {
  text = strip_all_0x(text);
  if (text.size() != 64) return std::nullopt;
  ProgramId id{};
  if (!base::from_hex_into(text, id)) return std::nullopt;
  return id;
}

// Decodes one ABI-encoded dynamic bytes value given as hex without a prefix: a word with the
// offset, then at that offset a word with the length, then the bytes. For three bytes the offset
// is 32, so the length word starts at digit 64 and the payload takes digits 128 to 133. Digits
// after the payload, such as the ABI padding, are ignored. The minimum of 128 digits is the two
// words of an empty value.
std::optional<std::vector<std::uint8_t>> decode_abi_bytes(std::string_view hex) {
  if (hex.size() < 128) return std::nullopt;
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::nullopt;
  auto offset = word_u64(hex.substr(0, 64));
  // The offset is bounded before it is doubled, so the multiplication cannot overflow on a huge
  // value from the log.
  if (!offset || *offset > hex.size() / 2) return std::nullopt;
  const std::size_t at = static_cast<std::size_t>(*offset) * 2;
  if (at + 64 > hex.size()) return std::nullopt;
  auto len = word_u64(hex.substr(at, 64));
  // The check above guarantees at + 64 <= hex.size(), so this subtraction cannot wrap. Dividing
  // the remaining digits, instead of doubling the length, keeps a huge length from overflowing:
  // with 8 digits left, a length of 4 passes and 5 is refused.
  if (!len || *len > (hex.size() - at - 64) / 2) return std::nullopt;
  auto bytes = base::from_hex(hex.substr(at + 64, static_cast<std::size_t>(*len) * 2));
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

WasmLoader::WasmLoader(std::string rpc_url, std::string registry, std::string wallet_factory, RecordedOwner recorded)
    : registry_(std::move(registry)) {
  auto client = network::registry::build_client();
  std::shared_ptr<network::registry::HttpClient> shared;
  if (client) shared = std::make_shared<network::registry::HttpClient>(std::move(client).value());
  else log()->warn("WASM sync: {}", client.error());
  // The client sits behind a shared_ptr so that copies of this callable use the same one. If it
  // could not be built, the loader still constructs; each post then fails as not sent, and fetch
  // stops at the head request without moving past any block.
  post_ = [shared, rpc_url](const std::string& body) -> std::variant<std::string, PostFailure> {
    if (!shared) return PostFailure{false, "no HTTP client"};
    auto r = shared->post_json(rpc_url, body);
    if (auto* e = std::get_if<network::registry::HttpClient::PostError>(&r))
      return PostFailure{e->stage == network::registry::HttpClient::Failure::kRead, e->message};
    return std::get<std::string>(std::move(r));
  };
  // The recorded owner, or nothing when no such lookup was supplied, is passed on together with a
  // callable that asks the chain. An empty wallet_factory is replaced inside that callable, so the
  // fallback is looked up at each query and not fixed at construction.
  owner_of_ = [rpc_url, wallet_factory, recorded = std::move(recorded)](const std::string& wallet_id)
      -> base::Result<std::string> {
    auto owner = storage::resolve_owner_asking(recorded ? recorded(wallet_id) : std::nullopt, [&] {
      return network::registry::get_wallet_owner(
          rpc_url, wallet_factory.empty() ? network::registry::wallet_factory() : wallet_factory, wallet_id);
    });
    if (!owner) return std::move(owner).take_error();
    return std::move(owner->address);
  };
}

// Takes the transport and the owner lookup ready-made, so the whole sync can run without an HTTP
// client.
WasmLoader::WasmLoader(std::string registry, RpcPost post, OwnerLookup owner_of)
    : registry_(std::move(registry)), post_(std::move(post)), owner_of_(std::move(owner_of)) {}

// The two message prefixes separate a request that was not sent from a reply that could not be
// read. A JSON-RPC error object counts as success here, because it is valid JSON; each caller must
// look for "result" or "error" itself.
base::Result<json> WasmLoader::rpc(const std::string& method, const json& params, const char* send_error,
                                   const char* read_error) const {
  auto posted = post_(network::registry::rpc_request_body(method, params));
  if (auto* f = std::get_if<PostFailure>(&posted))
    return base::Error{std::string(f->reading ? read_error : send_error) + f->message};
  auto parsed = base::json::parse_bounded<json>(std::get<std::string>(posted));
  if (!parsed) return base::Error{std::string("Invalid JSON: ") + parsed.error()};
  return parsed;
}

base::Result<std::uint64_t> WasmLoader::get_block_number() const {
  auto reply = rpc("eth_blockNumber", json::array(), "RPC request failed: ", "Failed to read response: ");
  if (!reply) return std::move(reply).take_error();
  const json& doc = reply.value();
  if (!doc.is_object() || !doc.contains("result") || !doc["result"].is_string())
    return base::Error{"No result in eth_blockNumber"};
  auto n = parse_quantity(doc["result"].get_ref<const std::string&>());
  if (!n) return base::Error{"Invalid block number: " + n.error()};
  return n.value();
}

base::Result<std::vector<json>> WasmLoader::get_logs(const std::vector<std::string>& topics, std::uint64_t from,
                                                     std::uint64_t to) const {
  // The topics list is nested one level deeper on purpose: the outer array is indexed by topic
  // position, and an inner array means any of its values. A flat list would instead demand the
  // three signatures at positions 0, 1 and 2 of one log.
  json filter = {{"address", registry_}, {"topics", json::array({topics})}, {"fromBlock", block_hex(from)},
                 {"toBlock", block_hex(to)}};
  // The send prefix is more than wording. read_window compares the start of the error with this
  // exact text to decide whether the range was refused, so the two strings have to change
  // together.
  auto reply = rpc("eth_getLogs", json::array({filter}), "eth_getLogs request failed: ",
                   "Failed to read eth_getLogs response: ");
  if (!reply) return std::move(reply).take_error();
  const json& doc = reply.value();
  if (doc.is_object() && doc.contains("error")) {
    const json& e = doc["error"];
    return base::Error{"RPC error: " + (e.is_object() && e.contains("message") && e["message"].is_string()
                                            ? e["message"].get<std::string>()
                                            : std::string("unknown"))};
  }
  if (!doc.is_object() || !doc.contains("result") || !doc["result"].is_array())
    return base::Error{"No result array in eth_getLogs"};
  return doc["result"].get<std::vector<json>>();
}

base::Result<std::string> WasmLoader::transaction_sender(const std::string& tx_hash) const {
  auto reply = rpc("eth_getTransactionByHash", json::array({tx_hash}), "transaction request failed: ",
                   "Failed to read transaction response: ");
  if (!reply) return std::move(reply).take_error();
  const json& doc = reply.value();
  // A node answers null for a transaction it does not know. That fails the object test and becomes
  // an error, so the caller gives up the window instead of treating the event as sent by nobody.
  if (!doc.is_object() || !doc.contains("result") || !doc["result"].is_object() || !doc["result"].contains("from") ||
      !doc["result"]["from"].is_string())
    return base::Error{"no sender for transaction " + base::log_safe(tx_hash)};
  return doc["result"]["from"].get<std::string>();
}

// Reads one block range and returns its accepted events in chain order. Two kinds of trouble are
// kept apart. A log whose content is malformed or not authorised is skipped, since reading it
// again would give the same bytes. When something needed to judge a log is lacking, such as its
// position, sender or owner, the whole window fails, so that next_block_ does not move past an
// event nobody evaluated.
std::variant<Window, WasmLoader::ReadFailure> WasmLoader::read_window(std::uint64_t from, std::uint64_t to,
                                                                      bool compile) const {
  const std::string t_dep = EventTopics::keccak_hex(kDeployedSig), t_att = EventTopics::keccak_hex(kAttachedSig),
                    t_det = EventTopics::keccak_hex(kDetachedSig);
  auto logs = get_logs({t_dep, t_att, t_det}, from, to);
  // Only a request that could not be sent says nothing about the range; whatever the endpoint
  // answered instead of the logs (an error, a cut-off or unreadable reply) may be the range's fault.
  if (!logs) return ReadFailure{!logs.error().starts_with("eth_getLogs request failed: "), logs.error()};
  Window w{from, to, {}};
  // Senders and owners are remembered for this window only. Ten attaches in one transaction for
  // one wallet cost one sender request and one owner lookup.
  std::map<std::string, std::string> senders, owners;
  for (const json& entry : logs.value()) {
    if (!entry.is_object()) continue;
    auto quantity = [&](const char* key) -> std::optional<std::uint64_t> {
      if (!entry.contains(key) || !entry[key].is_string()) return std::nullopt;
      auto v = parse_quantity(entry[key].get_ref<const std::string&>());
      return v ? std::optional(v.value()) : std::nullopt;
    };
    const json* topics = entry.contains("topics") ? &entry["topics"] : nullptr;
    if (!topics || !topics->is_array() || topics->empty() || !(*topics)[0].is_string()) continue;
    const std::string t0 = (*topics)[0].get<std::string>();
    ProgramEvent e{};
    if (t0 == t_dep) e.kind = ProgramEvent::Kind::Deployed;
    else if (t0 == t_att) e.kind = ProgramEvent::Kind::Attached;
    else if (t0 == t_det) e.kind = ProgramEvent::Kind::Detached;
    else continue;
    auto block = quantity("blockNumber"), index = quantity("logIndex");
    // Without a position the event cannot be ordered against the others, so the window is failed.
    // The false marks this as no refusal of the range, which keeps fetch from halving its window.
    if (!block || !index) return ReadFailure{false, "a registry log without blockNumber or logIndex"};
    e.block = *block;
    e.log_index = *index;
    auto decoded = decode_log(entry);
    const bool deployed = e.kind == ProgramEvent::Kind::Deployed;
    if (auto* p = std::get_if<Problem>(&decoded)) {
      if (deployed && *p == Problem::BadId) log()->warn("Failed to parse programId from ProgramDeployed event");
      if (deployed && *p == Problem::NoData) log()->warn("No data field in ProgramDeployed event");
      if (deployed && *p == Problem::BadData) {
        auto id = parse_bytes32((*topics)[1].get<std::string>());
        log()->warn("Failed to decode bytecode from ProgramDeployed event for {}", program_hex(*id));
      }
      if (e.kind == ProgramEvent::Kind::Attached && *p == Problem::BadData)
        log()->warn("Failed to decode walletId from ProgramAttached event");
      continue;
    }
    auto& d = std::get<Decoded>(decoded);
    e.program = d.id;
    const std::string id_hex = program_hex(d.id);
    if (deployed) {
      // Content addressing: the id names these exact bytes, so nobody can swap a program under it.
      if (ec::keccak256(std::span<const std::uint8_t>(d.data)) != d.id) {
        log()->warn("ProgramDeployed {} ignored: the program id is not the Keccak-256 of its bytecode", id_hex);
        continue;
      }
      log()->info("ProgramDeployed: {} ({} bytes bytecode)", id_hex, d.data.size());
      if (compile) {
        auto compiled = wasm_runtime::WasmRuntime::compile(d.data, wasm_runtime::RuntimeLimits{});
        // A program that does not compile is left out altogether, so apply never learns its
        // deployment block and want will not ask for it. With compile off, the event is kept
        // uncompiled and still carries its bytecode.
        if (!compiled) {
          log()->error("Failed to load WASM program {}: {}", id_hex, compiled.error());
          continue;
        }
        e.compiled = std::move(compiled).value();
      }
      e.bytecode_size = d.data.size();
      e.bytecode = std::move(d.data);
      w.events.push_back(std::move(e));
      continue;
    }
    std::string_view text(reinterpret_cast<const char*>(d.data.data()), d.data.size());
    // The wallet id arrives as raw bytes from the log and later serves as a map key and as JSON
    // text, and the JSON library throws when it dumps invalid UTF-8.
    if (!base::valid_utf8(text)) {
      if (e.kind == ProgramEvent::Kind::Attached) log()->warn("Failed to decode walletId from ProgramAttached event");
      continue;
    }
    e.wallet_id = std::string(text);
    // Only the wallet's owner may change its programs: the sender of the emitting transaction must be it.
    if (!entry.contains("transactionHash") || !entry["transactionHash"].is_string())
      return ReadFailure{false, "a registry log without transactionHash"};
    const std::string tx = entry["transactionHash"].get<std::string>();
    if (!senders.count(tx)) {
      auto sender = transaction_sender(tx);
      if (!sender) return ReadFailure{false, sender.error()};
      senders[tx] = sender.value();
    }
    if (!owners.count(e.wallet_id)) {
      auto owner = owner_of_(e.wallet_id);
      if (!owner) return ReadFailure{false, "owner of wallet " + base::log_safe(e.wallet_id) + ": " + owner.error()};
      owners[e.wallet_id] = owner.value();
    }
    const std::string& owner = owners[e.wallet_id];
    const std::string& sender = senders[tx];
    auto lower = [](std::string s) {
      for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    const char* what = e.kind == ProgramEvent::Kind::Attached ? "ProgramAttached" : "ProgramDetached";
    // True for the zero address and also for an empty string. The test comes before the comparison
    // so that a missing owner is never matched against a sender.
    if (strip_all_0x(owner).find_first_not_of('0') == std::string_view::npos) {
      log()->warn("{} {} for wallet {} ignored: the wallet has no registered owner", what, id_hex,
                  base::log_safe(e.wallet_id));
      continue;
    }
    // Addresses are compared without regard to case because the same address may be written in
    // lower case or with a mixed-case checksum.
    if (lower(owner) != lower(sender)) {
      log()->warn("{} {} for wallet {} ignored: sent by {}, not the wallet's owner {}", what, id_hex,
                  base::log_safe(e.wallet_id), base::log_safe(sender), owner);
      continue;
    }
    w.events.push_back(std::move(e));
  }
  // apply_event depends on this order. An attach at log 3 and a detach at log 5 of the same block
  // must end detached; applied the other way round, they would leave the program attached.
  std::stable_sort(w.events.begin(), w.events.end(), [](const ProgramEvent& a, const ProgramEvent& b) {
    return std::tie(a.block, a.log_index) < std::tie(b.block, b.log_index);
  });
  return w;
}

// Halves the range after a refusal and keeps the smallest refused size as the upper bound. A size
// that has passed before is not recorded as a bound, since this refusal may be due to the blocks
// themselves. The size stops at 1, so a caller that retries always ends at a single block.
void RangeWindow::refused(std::uint64_t blocks) {
  streak_ = 0;
  if (blocks > good_) bad_ = std::min(bad_.value_or(blocks), blocks);
  size_ = std::max<std::uint64_t>(1, blocks / 2);
}

void RangeWindow::passed(std::uint64_t blocks) {
  good_ = std::max(good_, blocks);
  if (bad_ && good_ >= *bad_) bad_.reset();  // it passes now: the endpoint has changed
  // A range shorter than the current size, usually the tail before the head, says nothing about
  // whether the full size works, so it neither counts towards the streak nor changes the size.
  if (blocks < size_) return;
  if (++streak_ >= kForgetRefusalAfter) {  // the cap may have been raised since
    bad_.reset();
    streak_ = 0;
  }
  // Doubles while no refusal is near, then halves the gap between the largest pass and the
  // smallest refusal. Starting with nothing passed and with max_ out of the way, a refusal of 1000
  // sets 500; when 500 passes, doubling would hit the bound, so 750 is next, and after that
  // passes, 875. Once the gap is 1 the size stays at good_, until enough passes in a row clear the
  // bound.
  const std::uint64_t known = std::max(blocks, good_);
  if (!bad_ || known * 2 < *bad_) size_ = std::min(max_, known * 2);
  else size_ = std::min(max_, std::max(known, good_ + (*bad_ - good_) / 2));
}

// Each program wanted is compiled from its stored copy, or else read again from the one block of its
// deployment; nothing else of that block is taken, since its attaches and detaches were applied
// long ago.
void WasmLoader::recover(const FetchPlan& plan, SyncOutcome& out) const {
  for (const auto& [id, block] : plan.missing) {
    if (plan.store) {
      auto compiled = compile_stored(*plan.store, id, wasm_runtime::RuntimeLimits{});
      if (compiled) {
        out.recovered.push_back(stored_deployment(id, block, std::move(compiled).value()));
        log()->info("WASM sync: program {} compiled from its stored copy", program_hex(id));
        continue;
      }
      log()->info("WASM sync: no usable stored copy of program {} ({}); reading it again from block {}",
                  program_hex(id), compiled.error(), block);
      // The copy is absent, fails its hash or does not compile. It is removed before the chain is
      // read, so a failed read leaves no bad file behind.
      plan.store->drop_program(id);
    }
    auto read = read_window(block, block);
    bool found = false;
    if (auto* w = std::get_if<Window>(&read)) {
      for (ProgramEvent& e : w->events) {
        if (e.kind != ProgramEvent::Kind::Deployed || e.program != id) continue;
        if (plan.store)
          if (auto saved = plan.store->save_program(e.program, e.bytecode); !saved)
            log()->error("WASM sync: program {} not stored: {}", program_hex(e.program), saved.error());
        e.bytecode.clear();
        out.recovered.push_back(std::move(e));
        found = true;
        break;
      }
    }
    if (found) {
      log()->info("WASM sync: program {} read again from block {}", program_hex(id), block);
    } else {
      log()->warn("WASM sync: program {} not found again at block {}; its wallets refuse until it is",
                  program_hex(id), block);
      // The pair goes back on the list with its block, so a later plan can try again. Nothing else
      // in this fetch depends on it, and the scan for new blocks carries on.
      out.still_missing.emplace_back(id, block);
    }
  }
}

// Reads from next_block to the head and returns what it got, even when it stops early: the windows
// already read are complete and can be applied, and the rest is left for another call.
// reached_head is set only when no block up to the head was left unread, which includes the case
// of a head below next_block.
SyncOutcome WasmLoader::fetch(std::uint64_t next_block, FetchPlan plan) const {
  SyncOutcome out;
  out.window = plan.window;
  // Set before the first request because apply replaces its own list with this one. If the head
  // cannot be read, an empty list here would make it forget the missing programs.
  out.still_missing = plan.missing;
  auto head = get_block_number();
  if (!head) {
    log()->warn("Failed to get block number for WASM sync: {}", head.error());
    return out;
  }
  out.still_missing.clear();
  recover(plan, out);
  out.head = head.value();
  RangeWindow& window = out.window;
  // A catch-up of more than one window is told at info level, every tenth window and at its end;
  // the minute's routine look at a few new blocks only at debug.
  const bool catching_up = head.value() >= next_block && head.value() - next_block >= window.size();
  std::size_t windows_read = 0;
  for (std::uint64_t from = next_block; from <= head.value();) {
    const std::uint64_t size = window.size();
    // The distance to the head is compared, not from + size, so the sum cannot overflow. With from
    // 100, head 250 and size 100, the first window is 100 to 199; the second starts at 200, sees
    // only 50 blocks of distance, and ends at 250.
    const std::uint64_t to = head.value() - from < size ? head.value() : from + size - 1;
    log()->debug("WASM sync: scanning blocks {} to {} on {}", from, to, registry_);
    auto read = read_window(from, to, plan.compile_deployments);
    if (auto* failed = std::get_if<ReadFailure>(&read)) {
      if (failed->refused && to > from) {
        window.refused(to - from + 1);
        log()->info("WASM sync: blocks {} to {} refused ({}); trying {} blocks at a time", from, to, failed->message,
                    window.size());
        // from has not moved, so the next pass asks for the same start with at most half the
        // blocks. Splitting ends at one block, which the branch below handles.
        continue;
      }
      if (failed->refused) {
        // One block cannot be split: retrying it at once would only be refused again.
        log()->warn("WASM sync: block {} refused even alone ({}); policy sync stops there", from, failed->message);
        out.stuck = StuckBlock{from, failed->message};
        compile_attached(plan, out);
        return out;
      }
      log()->warn("WASM sync: blocks {} to {} not applied, to be read again: {}", from, to, failed->message);
      // The windows read before the failure will still be applied, so the programs attached in
      // them have to be compiled on this exit as well.
      compile_attached(plan, out);
      return out;
    }
    window.passed(to - from + 1);
    Window& w = std::get<Window>(read);
    for (ProgramEvent& e : w.events) {
      if (e.kind != ProgramEvent::Kind::Deployed) continue;
      // The copy is written before the window is handed over. A failed save is only logged,
      // because the event still carries the block from which recover can read the program again.
      if (plan.store)
        if (auto saved = plan.store->save_program(e.program, e.bytecode); !saved)
          log()->error("WASM sync: program {} not stored: {}", program_hex(e.program), saved.error());
      if (plan.store || plan.compile_deployments || !plan.held) {  // else compile_attached may need it
        e.bytecode.clear();
        e.bytecode.shrink_to_fit();
      }
    }
    out.windows.push_back(std::move(w));
    if (catching_up && (++windows_read % 10 == 0 || to == head.value()))
      log()->info("policy sync at block {} of {}", to, head.value());
    else
      log()->debug("policy sync at block {} of {}", to, head.value());
    if (plan.progress) plan.progress(to, head.value());
    // Leaving here, and not through the loop condition, keeps to + 1 from wrapping to 0 if the
    // head were the largest 64-bit number.
    if (to == head.value()) break;
    from = to + 1;
  }
  out.reached_head = true;
  compile_attached(plan, out);
  return out;
}

// The programs this fetch saw attached to a wallet held when it started are compiled here, off the
// loop, so that an attach and its program arrive together: from the deployment this fetch read, or
// the stored copy. One already compiled is compiled again (a re-attach: rare), and installed once.
void WasmLoader::compile_attached(const FetchPlan& plan, SyncOutcome& out) const {
  if (plan.compile_deployments || !plan.held) return;
  std::set<ProgramId> wanted;
  for (const Window& w : out.windows)
    for (const ProgramEvent& e : w.events)
      if (e.kind == ProgramEvent::Kind::Attached && plan.held->contains(e.wallet_id)) wanted.insert(e.program);
  for (Window& w : out.windows)
    for (ProgramEvent& e : w.events) {
      if (e.kind != ProgramEvent::Kind::Deployed) continue;
      // A compiled id is erased from the wanted set, so a second deployment of it in the same
      // fetch is not compiled again. One that fails stays wanted and gets another try from the
      // store below.
      if (wanted.contains(e.program) && !e.compiled) {
        std::vector<std::uint8_t> bytes = std::move(e.bytecode);
        // With a store, fetch has already saved and released the bytes, so they are loaded back
        // only for the few programs that are wanted.
        if (bytes.empty() && plan.store) {
          auto stored = plan.store->load_program(e.program);
          if (stored) bytes = std::move(stored).value();
        }
        if (auto compiled = wasm_runtime::WasmRuntime::compile(bytes, wasm_runtime::RuntimeLimits{})) {
          e.compiled = std::move(compiled).value();
          wanted.erase(e.program);
        }
      }
      e.bytecode.clear();
      e.bytecode.shrink_to_fit();
    }
  if (!plan.store) return;  // the rest were deployed earlier: the loop lists them as missing
  for (const ProgramId& id : wanted)
    if (auto compiled = compile_stored(*plan.store, id, wasm_runtime::RuntimeLimits{}))
      out.recovered.push_back(stored_deployment(id, 0, std::move(compiled).value()));
}

// A wallet whose last program was detached looks the same as one that never had any: both give
// nullptr. The pointer leads into the wallet map, so it must not be kept across apply or restore.
const std::vector<ProgramId>* PolicyPrograms::programs_of(const std::string& wallet_id) const {
  auto it = wallet_programs_.find(wallet_id);
  return it == wallet_programs_.end() || it->second.empty() ? nullptr : &it->second;
}

void PolicyPrograms::apply_event(const ProgramEvent& e) {
  const std::string id_hex = program_hex(e.program);
  switch (e.kind) {
    case ProgramEvent::Kind::Deployed:
      // The first deployment of an id stays in force (content addressing makes any other the same).
      if (e.compiled && !runtime_.has_program(e.program)) runtime_.install(e.program, e.compiled, e.bytecode_size);
      // try_emplace keeps the first block recorded for an id. The block is noted even when the
      // event carries no compiled program, which is what later lets want ask for it.
      deployed_at_.try_emplace(e.program, e.block);
      break;
    case ProgramEvent::Kind::Attached: {
      log()->info("ProgramAttached: {} -> wallet {}", id_hex, base::log_safe(e.wallet_id));
      auto& list = wallet_programs_[e.wallet_id];
      // A repeated attach adds nothing, so a single detach is enough to remove the program. An id
      // without a known deployment is still listed for the wallet, although the runtime has
      // nothing loaded for it.
      if (std::find(list.begin(), list.end(), e.program) == list.end()) list.push_back(e.program);
      break;
    }
    case ProgramEvent::Kind::Detached: {
      log()->info("ProgramDetached: {} from wallet {}", id_hex, base::log_safe(e.wallet_id));
      auto it = wallet_programs_.find(e.wallet_id);
      if (it != wallet_programs_.end()) std::erase(it->second, e.program);
      // The deployment stays known (and, without a held-wallet filter, compiled): a later attach of
      // the same id needs no new deployment.
      break;
    }
  }
}

// Plays one outcome in a fixed order: recovered programs, then the windows from oldest to newest,
// then the filter. next_block_ moves only past windows that were applied, so a fetch that stopped
// early resumes right behind its last good one. The result is the number of programs newly added
// to missing_, which tells the caller that another fetch has something to recover.
std::size_t PolicyPrograms::apply(const SyncOutcome& outcome) {
  for (const ProgramEvent& e : outcome.recovered) apply_event(e);
  missing_ = outcome.still_missing;
  for (const Window& w : outcome.windows) {
    for (const ProgramEvent& e : w.events) apply_event(e);
    next_block_ = w.to + 1;
  }
  if (outcome.reached_head) {
    // The position only moves forward. If an endpoint lags and reports head 90 while next_block_
    // is 101, it stays at 101 and blocks 91 to 100 are not applied twice.
    if (outcome.head && *outcome.head + 1 > next_block_) next_block_ = *outcome.head + 1;
    synchronised_ = true;
  }
  const std::size_t wanted = keep_what_is_used();
  log()->debug("WASM sync: {} programs loaded", runtime_.program_count());
  return wanted;
}

void PolicyPrograms::keep_only_for(std::function<bool(const std::string&)> held) { held_ = std::move(held); }

// Puts a known but unloaded program on the missing list and returns 1 if it was added. For three
// programs, one loaded, one already listed and one known only by its block, the calls add up to 1.
// The duplicate check keeps recover from doing the same work twice.
std::size_t PolicyPrograms::want(const ProgramId& id) {
  if (runtime_.has_program(id)) return 0;
  auto at = deployed_at_.find(id);
  if (at == deployed_at_.end()) return 0;  // never deployed: nothing to compile
  if (std::any_of(missing_.begin(), missing_.end(), [&](const auto& m) { return m.first == id; })) return 0;
  missing_.emplace_back(id, at->second);
  return 1;
}

// Brings the runtime in line with the held wallets: unloads what none of them uses, clears the
// missing list of such programs, and asks for those used but not loaded. Without a filter it does
// nothing, so everything installed stays.
std::size_t PolicyPrograms::keep_what_is_used() {
  if (!held_) return 0;
  std::set<ProgramId> used;
  for (const auto& [wallet, ids] : wallet_programs_)
    if (!ids.empty() && held_(wallet)) used.insert(ids.begin(), ids.end());
  std::vector<ProgramId> unused;
  for (const auto& [id, _] : deployed_at_)
    if (!used.contains(id) && runtime_.has_program(id)) unused.push_back(id);
  for (const auto& id : unused) runtime_.remove_program(id);
  // A program nobody here needs is not read again either; its deployment stays known.
  std::erase_if(missing_, [&](const auto& m) { return !used.contains(m.first); });
  std::size_t wanted = 0;
  for (const auto& id : used) wanted += want(id);
  return wanted;
}

// Does the asking part for one wallet without walking all the others, and unloads nothing. It
// gives 0 when there is no filter or the wallet is not held.
std::size_t PolicyPrograms::want_programs_of(const std::string& wallet_id) {
  if (!held_ || !held_(wallet_id)) return 0;
  auto it = wallet_programs_.find(wallet_id);
  if (it == wallet_programs_.end()) return 0;
  std::size_t wanted = 0;
  for (const auto& id : it->second) wanted += want(id);
  return wanted;
}

StoredPolicies PolicyPrograms::stored(const std::string& registry) const {
  StoredPolicies s{registry, next_block_, synchronised_, deployed_at_, {}};
  // A program that restore could not compile is in missing_ but not in deployed_at_. Without this
  // merge the saved state would lose its block, and after a restart nobody would know where to
  // read it again.
  for (const auto& [id, block] : missing_) s.programs[id] = block;
  for (const auto& [wallet, ids] : wallet_programs_)
    if (!ids.empty()) s.wallets[wallet] = ids;
  return s;
}

// Rebuilds the state from disk without any request to the chain. A program whose copy is unusable
// goes to missing_ with its block, while the wallet lists are taken over whole, so the wallet
// still names a program that is not loaded yet.
void PolicyPrograms::restore(const StoredPolicies& state, const PolicyStore& store) {
  std::set<ProgramId> used;  // with a held-wallet filter: the programs to compile now
  for (const auto& [wallet, ids] : state.wallets)
    if (held_ && held_(wallet)) used.insert(ids.begin(), ids.end());
  for (const auto& [id, block] : state.programs) {
    if (held_ && !used.contains(id)) {
      deployed_at_[id] = block;  // compiled once a held wallet uses it, from the stored copy
      continue;
    }
    const std::string id_hex = program_hex(id);
    auto compiled = compile_stored(store, id, runtime_.limits());
    if (!compiled) {
      log()->warn("Stored policy program {} dropped ({}); reading it again from block {}", id_hex, compiled.error(),
                  block);
      store.drop_program(id);
      missing_.emplace_back(id, block);
      continue;
    }
    runtime_.install(id, std::move(compiled.value().compiled), compiled.value().bytecode_size);
    deployed_at_[id] = block;
  }
  wallet_programs_ = state.wallets;
  // The larger position wins, so a saved state that is behind the current one does not send the
  // sync back over blocks already passed.
  next_block_ = std::max(next_block_, state.next_block);
  synchronised_ = state.synchronised;
  if (held_) keep_what_is_used();
  log()->info("Policy programs restored: {} programs, {} wallets with programs, next block {}",
              runtime_.program_count(), wallet_programs_.size(), next_block_);
}

}  // namespace tallowmar::wasm_loader
