#include "src/api/rest/signing_routes.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "libs/async/oneshot.h"
#include "libs/base/hex.h"
#include "libs/p2p/identity.h"
#include "src/api/rest/admission.h"
#include "src/api/rest/callback_url.h"
#include "src/api/rest/record.h"
#include "src/atomic/atomic_coordinator.h"
#include "src/crypto/bound_action.h"
#include "src/crypto/hex_text.h"
#include "src/crypto/used_proofs.h"
#include "src/delegation/delegation.h"
#include "src/network/registry/settings.h"
#include "src/storage/wallets.h"

namespace tallowmar::api::rest {

namespace asio = boost::asio;
using OJ = OrderedJson;

namespace {

constexpr const char* kShuttingDown = "Agent is shutting down";
constexpr const char* kSignProofRequired =
    "Ownership proof required: include owner_signature and timestamp fields. See SDK docs for details.";
constexpr const char* kProofRequired = "Ownership proof required: include owner_signature and timestamp fields";
constexpr const char* kNoRegisteredOwner = "wallet has no registered owner";

// Wallet ids and peer ids come from outside and go into log lines: control characters are shown
// escaped, so a request cannot forge a line of the log.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string_view or_none(const std::optional<std::string>& s) { return s ? std::string_view(*s) : "(none)"; }

std::optional<Response> refuse_if_shutting_down(const AppState& app) {
  if (read_state(*app.shared_state, [](const SharedState& s) { return s.shutting_down; }))
    return error_response(503, kShuttingDown);
  return std::nullopt;
}

std::optional<Response> check_wallet_id(std::string_view wallet_id) {
  if (wallet_id.empty()) return error_response(400, "wallet_id is required");
  if (wallet_id.size() > kMaxWalletIdBytes) return error_response(400, "wallet_id too long (max 256 chars)");
  return std::nullopt;
}

std::string lookup_factory(const AppState& app) {
  return app.wallet_factory.empty() ? network::registry::wallet_factory() : app.wallet_factory;
}

// --- owner proofs ---

enum class ZeroOwner { Accept, Refuse };

struct ProofError {
  unsigned status;
  std::string message;
};
struct Accepted {
  std::string signer;
};
using ProofOutcome = std::variant<Accepted, ProofError>;

// Step 2, recovery, with the legacy form left for later: it costs a second recovery and
// verification, and is needed only when the typed-data form recovers nothing or is not the owner.
// The refusals are recover_owner_both_formats' own, in its order.
struct Recovery {
  std::uint64_t timestamp;
  std::vector<std::uint8_t> signature;
  crypto::auth::AuthRecovery found;
  bool legacy_done = false;

  void complete(std::string_view wallet_id, std::string_view action) {
    if (legacy_done) return;
    found.legacy = crypto::auth::recover_signer(crypto::auth::legacy_digest(wallet_id, action, timestamp), signature);
    legacy_done = true;
  }
};

// `typed_signer`: the signature was made here, by the node wallet of that address, over the typed
// data: what its recovery would give. Every proof checked here goes to the committee, whose members
// take one dated at most kMaxProofLeadSecs ahead of their clocks: one dated further is refused here
// too, before anything is spent on it, rather than answered "submitted" for work nobody will do.
base::Result<Recovery> recover_typed_first(const AppState& app, std::string_view wallet_id, std::string_view action,
                                           std::string_view signature, std::uint64_t timestamp,
                                           const std::optional<std::string>& typed_signer = std::nullopt) {
  const std::uint64_t now = app.unix_clock();
  const std::uint64_t diff = now > timestamp ? now - timestamp : timestamp - now;
  if (diff > crypto::auth::kMaxClockSkewSecs)
    return base::Error{"Timestamp too old or too far in the future (diff=" + std::to_string(diff) + "s, max=300s)"};
  if (auto ahead = crypto::proof_lead_refusal(timestamp, now)) return base::Error{std::move(*ahead)};
  auto bytes = crypto::decode_hex(crypto::strip_0x(signature));
  if (!bytes) return base::Error{"Invalid hex in owner_signature: " + bytes.error()};
  if (bytes->size() != 65)
    return base::Error{"owner_signature must be 65 bytes (got " + std::to_string(bytes->size()) + ")"};
  Recovery r{timestamp, std::move(bytes).value(), {}, false};
  r.found.eip712 = typed_signer ? typed_signer
                                 : crypto::auth::recover_signer(
                                       crypto::auth::typed_data_digest(network::registry::chain_id(),
                                                                       network::registry::wallet_factory(), wallet_id,
                                                                       action, timestamp),
                                       r.signature);
  if (!r.found.eip712) {
    r.complete(wallet_id, action);
    if (!r.found.legacy) return base::Error{"Signature verification failed for both EIP-712 and legacy formats"};
  }
  return r;
}

// Steps 2 to 4 of the owner-proof procedure: recovery (before any chain call), the cached owner
// lookup, the owner match. Presence is each endpoint's own check, with its own text.
asio::awaitable<ProofOutcome> check_owner_proof(const AppState& app, const ClientKey& client, std::string_view what,
                                                std::string_view wallet_id,
                                                std::string_view action, std::string_view signature,
                                                std::uint64_t timestamp, ZeroOwner zero_owner,
                                                const std::optional<std::string>& signed_here = std::nullopt) {
  auto recovered = recover_typed_first(app, wallet_id, action, signature, timestamp, signed_here);
  if (!recovered) {
    spdlog::warn("{}: wallet={} — ownership verification failed: {}", what, printable(wallet_id), recovered.error());
    co_return ProofError{403, "Ownership verification failed: " + recovered.error()};
  }
  auto owner =
      co_await get_wallet_owner_cached(app.rpc_url, lookup_factory(app), std::string(wallet_id), *app.owner_cache, client);
  if (!owner) {
    spdlog::error("{}: wallet={} — on-chain owner lookup failed: {}", what, printable(wallet_id), owner.error());
    co_return ProofError{503, "On-chain ownership lookup failed: " + owner.error()};
  }
  auto& found = recovered->found;
  if (owner.value() == kZeroOwner) {
    if (zero_owner == ZeroOwner::Refuse) {
      spdlog::warn("{}: wallet={} — refused: the wallet has no owner", what, printable(wallet_id));
      app.owner_cache->recheck(app.rpc_url, lookup_factory(app), std::string(wallet_id), client);
      co_return ProofError{403, kNoRegisteredOwner};
    }
    auto signer = *found.any_address();  // recovery succeeded, so one form gave an address
    spdlog::info("{} for wallet {} — wallet without an owner, signed by {}", what, printable(wallet_id), signer);
    co_return Accepted{std::move(signer)};
  }
  if (found.eip712 && crypto::auth::same_address(*found.eip712, owner.value())) co_return Accepted{*found.eip712};
  recovered->complete(wallet_id, action);
  auto signer = found.resolve(owner.value(), wallet_id, action);  // warns when only the legacy form matches
  if (!signer) {
    spdlog::warn("{}: wallet={} — neither format matches the wallet owner {}. EIP-712: {}, legacy: {}", what,
                 printable(wallet_id), owner.value(), or_none(found.eip712), or_none(found.legacy));
    app.owner_cache->recheck(app.rpc_url, lookup_factory(app), std::string(wallet_id), client);
    co_return ProofError{403, "Signer does not match wallet owner (expected " + owner.value() + ")"};
  }
  co_return Accepted{std::move(*signer)};
}

// The owner proof of a one-use operation (refresh, reshare, recover) over its bound action: checked
// as check_owner_proof does, with a zero owner accepted only from loopback, then spent. The caller
// runs every other check of its route first. The accepted signer, or the refusal to send back.
asio::awaitable<std::variant<Response, std::string>> spend_owner_proof(const AppState& app, const Request& req,
                                                                       std::string_view what,
                                                                       std::string_view wallet_id,
                                                                       std::string_view action,
                                                                       std::string_view signature,
                                                                       std::uint64_t timestamp) {
  auto outcome = co_await check_owner_proof(app, client_key(req.peer), what, wallet_id, action, signature, timestamp,
                                            is_local_operator(req) ? ZeroOwner::Accept : ZeroOwner::Refuse);
  if (auto* e = std::get_if<ProofError>(&outcome)) co_return error_response(e->status, e->message);
  if (auto spent = spend_proof(app, req, signature, timestamp)) co_return std::move(*spent);
  co_return std::move(std::get<Accepted>(outcome).signer);
}

// --- wallets this agent holds ---

struct HeldWallet {
  bool held = false;
  bool ecdsa = false;                           // a threshold-ECDSA wallet, which no refresh or reshare changes
  std::optional<storage::WalletRecord> record;  // committee and threshold, when the record is known
};

HeldWallet held_wallet(const AppState& app, const std::string& wallet_id) {
  return read_state(*app.shared_state, [&](const SharedState& s) {
    HeldWallet out;
    auto scheme = s.wallet_schemes.find(wallet_id);
    out.ecdsa = scheme != s.wallet_schemes.end() && scheme->second == "ecdsa";
    for (const auto& w : s.wallets)
      if (w.wallet_id == wallet_id) {
        out.held = true;
        out.record = w;
        return out;
      }
    out.held = s.holds_wallet(wallet_id);
    return out;
  });
}

Response wallet_not_found(std::string_view wallet_id) {
  return error_response(404, "Wallet " + std::string(wallet_id) + " not found");
}

// A signing request goes to the committee through its coordinator, an agent that holds the wallet;
// any other agent could only publish a request that nobody brings to an end.
std::string not_held_text(std::string_view wallet_id) {
  return "Wallet " + std::string(wallet_id) + " not found on this agent";
}

// Whether the agent is stopping and whether it holds `wallet_id`, in one look at the state (the
// signing routes' hot path takes the lock no more often for it).
struct SignGate {
  bool shutting_down = false;
  bool held = false;
  std::optional<PresignReadiness> presignatures_short;  // an ECDSA wallet that cannot sign a new request yet
};

// A threshold-ECDSA wallet signs only from a presignature made beforehand; a request taken while
// there is none would wait for its time to run out. Absent figures (the wallet is newer than the
// loop's last count) count as none ready.
std::optional<PresignReadiness> presignatures_short(const SharedState& s, const std::string& wallet_id) {
  auto scheme = s.wallet_schemes.find(wallet_id);
  if (scheme == s.wallet_schemes.end() || scheme->second != "ecdsa") return std::nullopt;
  auto it = s.presign_readiness.find(wallet_id);
  const PresignReadiness r = it == s.presign_readiness.end() ? PresignReadiness{} : it->second;
  if (r.ready >= r.needed) return std::nullopt;
  return r;
}

// Presigning runs take tens of seconds each; asking again sooner only costs the caller.
constexpr int kPresignRetryAfterSecs = 15;

std::string presignatures_short_text(std::string_view wallet_id, const PresignReadiness& r) {
  return "presignatures for wallet " + std::string(wallet_id) + " are being prepared: " + std::to_string(r.ready) +
         " ready, " + std::to_string(r.needed) + " needed";
}

Response presignatures_not_ready(std::string_view wallet_id, const PresignReadiness& r) {
  Response answer = error_response(503, presignatures_short_text(wallet_id, r));
  answer.headers.emplace_back("Retry-After", std::to_string(kPresignRetryAfterSecs));
  return answer;
}

SignGate sign_gate(const AppState& app, const std::string& wallet_id) {
  return read_state(*app.shared_state, [&](const SharedState& s) {
    return SignGate{s.shutting_down, s.holds_wallet(wallet_id), presignatures_short(s, wallet_id)};
  });
}

// Hands `command` to the node and waits for its verdict: the refusal to answer, or nothing when
// the node took the work. The wait holds no thread; the reply resumes this coroutine on its own
// executor. A loop that ends before it answers drops the reply, and the caller is told so.
template <class Command>
asio::awaitable<std::optional<Response>> node_verdict(const AppState& app, Command command) {
  auto [tx, rx] = async::oneshot<Verdict>();
  command.reply.emplace(std::move(tx));
  if (!app.command_tx.send(std::move(command))) co_return error_response(500, kCommandSendFailed);
  auto verdict = co_await rx.recv();
  if (!verdict) co_return error_response(503, kNoVerdict);
  if (*verdict) co_return error_response((*verdict)->status, std::move((*verdict)->message));
  co_return std::nullopt;
}

// The members that stay deal the new shares of a reshare or recovery: fewer than the threshold of
// them cannot. The refusal says how far the committee can change in one step.
std::optional<Response> check_members_stay(std::string_view op, const std::string& wallet_id, std::size_t staying,
                                           std::size_t members, std::size_t threshold) {
  if (staying >= threshold) return std::nullopt;
  std::string text = "Cannot " + std::string(op) + " wallet " + wallet_id + ": only " + std::to_string(staying) +
                     " of its " + std::to_string(members) + " members would stay, and at least the threshold " +
                     std::to_string(threshold) + " of them must stay to deal the new shares; ";
  const std::size_t spare = members > threshold ? members - threshold : 0;
  if (spare == 0)
    text += "with no more members than its threshold, none of them can be removed or replaced";
  else
    text += "remove at most " + std::to_string(spare) + (spare == 1 ? " member" : " members") +
            " in one reshare (it may add any number of replacements), and the others in a later one";
  return error_response(400, text);
}

// The canonical byte form of a peer id, or nothing when the text is not one.
std::optional<std::string> peer_key(std::string_view text) {
  auto id = p2p::PeerId::parse(text);
  if (!id) return std::nullopt;
  return id->to_base58();
}

// A peer id of an owner's bound action must be in its canonical base58 text (as GET /status shows
// it): the members rebuild the action from the peer ids they hold, so another spelling of the same
// peer would make the proof fail there after this agent accepted it.
std::optional<Response> check_peer_text(std::string_view field, const std::string& text) {
  auto key = peer_key(text);
  if (!key) return error_response(400, "Invalid peer id in " + std::string(field) + ": " + text);
  if (*key != text)
    return error_response(400, "Peer id in " + std::string(field) + " is not in its canonical form: " + text +
                                   " (write " + *key + ")");
  return std::nullopt;
}

// A threshold-ECDSA wallet has no refresh or reshare, so its request is refused before the proof
// is looked at, and the proof stays unspent, with the members' own refusal text.
std::optional<Response> refuse_ecdsa(const HeldWallet& wallet, const std::string& wallet_id, std::string_view action) {
  if (!wallet.ecdsa) return std::nullopt;
  return error_response(400, storage::ecdsa_maintenance_refusal_text(wallet_id, action));
}

// --- signing requests ---

struct SignFields {
  std::string wallet_id;
  std::string message;
  std::optional<std::string> owner_address;
  std::optional<std::string> owner_signature;
  std::optional<std::uint64_t> timestamp;
  std::optional<std::string> callback_url;
  std::optional<std::string> chain;
  std::optional<std::string> delegation_id;
  std::optional<std::string> delegate_address;
};

SignFields read_sign_request(RecordReader& r) {
  SignFields f;
  f.wallet_id = r.string("wallet_id");
  f.message = r.string("message");
  f.owner_address = r.opt_string("owner_address");
  f.owner_signature = r.opt_string("owner_signature");
  f.timestamp = r.opt_u64("timestamp");
  f.callback_url = r.opt_string("callback_url");
  f.chain = r.opt_string("chain");
  f.delegation_id = r.opt_string("delegation_id");
  f.delegate_address = r.opt_string("delegate_address");
  return f;
}

RecordReader sign_request_reader(const OJ& doc, std::string where = {}) {
  return RecordReader(doc,
                      {"wallet_id", "message", "owner_address", "owner_signature", "timestamp", "callback_url", "chain",
                       "delegation_id", "delegate_address"},
                      std::move(where));
}

// Who authorised a request, as the command carries it: the owner's accepted address, or (for a
// delegated request) none, with the grant and its delegate named instead. The signature and
// timestamp are the proof the committee checks again: the owner's, or the delegate's.
struct OwnerMaterial {
  std::optional<std::string> owner_address;
  std::string owner_signature;
  std::uint64_t timestamp = 0;
  std::optional<std::string> delegation_id;
  std::optional<std::string> delegate_address;
};

bool is_address(std::string_view text) {
  if (text.size() != 42 || text[0] != '0' || text[1] != 'x') return false;
  return std::all_of(text.begin() + 2, text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// A delegated request: the delegate proves it asked by signing the request's sign action, as an
// owner would, and the grant must cover it. Nothing here counts a use of the grant: every member
// counts one as it admits the request. A delegated request is never signed for by the node wallet,
// loopback callers included, since the node is not the delegate. The proof is spent by the caller
// once every other check passed (spend_proof).
asio::awaitable<std::variant<OwnerMaterial, ProofError>> authorise_delegated(const AppState& app, const SignFields& f,
                                                                             std::span<const std::uint8_t> bytes) {
  const std::string& id = *f.delegation_id;
  if (id.empty()) co_return ProofError{400, "delegation_id must not be empty"};
  if (!f.delegate_address || f.delegate_address->empty())
    co_return ProofError{400, "delegate_address is required with delegation_id"};
  const std::string& delegate = *f.delegate_address;
  if (!is_address(delegate))
    co_return ProofError{400, "Invalid delegate_address: expected \"0x\" followed by 40 hex digits"};
  if (!f.owner_signature || !f.timestamp)
    co_return ProofError{403, "Delegate proof required: include owner_signature and timestamp, signed by the delegate"};
  const std::string action = canonical_sign_action(bytes);
  auto recovered = recover_typed_first(app, f.wallet_id, action, *f.owner_signature, *f.timestamp);
  if (!recovered) {
    spdlog::warn("Delegated sign request: wallet={}, delegation={} — delegate proof refused: {}", printable(f.wallet_id),
                 printable(id), recovered.error());
    co_return ProofError{403, "Delegate verification failed: " + recovered.error()};
  }
  auto& found = recovered->found;
  if (!(found.eip712 && crypto::auth::same_address(*found.eip712, delegate))) {
    recovered->complete(f.wallet_id, action);
    if (!found.resolve(delegate, f.wallet_id, action)) {
      spdlog::warn("Delegated sign request: wallet={}, delegation={} — signed by neither format of delegate {}. "
                   "EIP-712: {}, legacy: {}",
                   printable(f.wallet_id), printable(id), delegate, or_none(found.eip712), or_none(found.legacy));
      co_return ProofError{403, "Signer does not match delegate " + delegate};
    }
  }
  if (!app.delegation_engine) co_return ProofError{403, "Delegation engine not configured on this agent"};
  delegation::DelegationVerification v;
  try {
    auto guard = app.delegation_engine->lock();
    if (!guard) {
      spdlog::error("Delegated sign request: delegation engine unavailable: {}", guard.error());
      co_return ProofError{500, "Delegation engine unavailable"};
    }
    v = (*guard)->check_delegation(id, f.wallet_id, delegate);
  } catch (const std::exception& e) {
    spdlog::error("Delegated sign request: delegation engine failed: {}", e.what());
    co_return ProofError{500, "Delegation engine unavailable"};
  }
  if (!v.valid) {
    const std::string why = v.reason.value_or("Unknown");
    spdlog::warn("Delegated sign request: wallet={}, delegation={} — refused: {}", printable(f.wallet_id),
                 printable(id), why);
    co_return ProofError{403, "Delegation rejected: " + why};
  }
  spdlog::info("Sign request: wallet={}, message_len={}, delegation={}, delegate={}", printable(f.wallet_id),
               bytes.size(), printable(id), delegate);
  co_return OwnerMaterial{std::nullopt, *f.owner_signature, *f.timestamp, id, delegate};
}

// Texts of the authorisation failures, which differ between /sign and a batch item.
struct SignTexts {
  const char* proof_required;
  const char* local_proof_required;  // a loopback caller without a proof, and no node wallet to make one
};

// Who authorises a signing request, checked as the committee will check it. A caller's own proof
// is verified over the canonical action (loopback callers included: a proof the committee refuses
// would leave the request pending for ever). A loopback caller without one is authorised by the
// node wallet, whose address must then be acceptable as the wallet's owner.
asio::awaitable<std::variant<OwnerMaterial, ProofError>> authorise_signing(const AppState& app, const ClientKey& client,
                                                                           const SignFields& f,
                                                                           std::span<const std::uint8_t> bytes,
                                                                           bool loopback, SignTexts texts) {
  if (f.delegation_id) co_return co_await authorise_delegated(app, f, bytes);
  const std::string action = canonical_sign_action(bytes);
  const ZeroOwner zero_owner = loopback ? ZeroOwner::Accept : ZeroOwner::Refuse;
  OwnerMaterial m;
  std::optional<std::string> signed_here;
  if (loopback && !f.owner_signature) {
    if (!app.node_wallet) {
      spdlog::warn("Sign request for wallet {} from localhost — rejected: no proof and no node wallet to authorise it",
                   printable(f.wallet_id));
      co_return ProofError{403, texts.local_proof_required};
    }
    auto signed_auth = app.node_wallet->sign_auth_message_at(f.wallet_id, action, app.unix_clock(),
                                                             network::registry::chain_id(),
                                                             network::registry::wallet_factory());
    if (!signed_auth) {
      spdlog::warn("Failed to auto-sign localhost request: {}", signed_auth.error());
      co_return ProofError{500, "Failed to auto-sign localhost request: " + signed_auth.error()};
    }
    m.owner_signature = std::move(signed_auth->signature);
    m.timestamp = signed_auth->timestamp;
    signed_here = app.node_wallet->address();
    spdlog::info("Sign request: auto-signed localhost auth as {}", *signed_here);
  } else {
    if (!f.owner_signature || !f.timestamp) {
      spdlog::warn("Sign request for wallet {} — rejected: ownership proof required (owner_signature + timestamp)",
                   printable(f.wallet_id));
      co_return ProofError{403, texts.proof_required};
    }
    m.owner_signature = *f.owner_signature;
    m.timestamp = *f.timestamp;
  }
  auto outcome = co_await check_owner_proof(app, client, "Sign request", f.wallet_id, action, m.owner_signature, m.timestamp,
                                            zero_owner, signed_here);
  if (auto* e = std::get_if<ProofError>(&outcome)) co_return std::move(*e);
  m.owner_address = std::move(std::get<Accepted>(outcome).signer);
  spdlog::info("Sign request: wallet={}, message_len={}, verified_owner={}{}", printable(f.wallet_id), bytes.size(),
               *m.owner_address, loopback ? " (localhost)" : "");
  co_return m;
}

RequestSignature make_sign_command(std::string request_id, const SignFields& f, std::vector<std::uint8_t> bytes,
                                   OwnerMaterial owner, bool loopback, const ClientKey& client) {
  RequestSignature cmd;
  cmd.request_id = std::move(request_id);
  cmd.wallet_id = f.wallet_id;
  cmd.message = std::move(bytes);
  cmd.callback_url = f.callback_url;
  cmd.callback_from_loopback = loopback;
  cmd.callback_client = client;
  cmd.owner_address = std::move(owner.owner_address);
  cmd.owner_signature = std::move(owner.owner_signature);
  cmd.timestamp = owner.timestamp;
  cmd.delegation_id = std::move(owner.delegation_id);
  cmd.delegate_address = std::move(owner.delegate_address);
  return cmd;
}

// A signing proof, the owner's or a delegate's, authorises one request: spent once the request
// passed every other check, so a request refused for capacity or for a bad field leaves it unused.
// The members record it too as they admit the request, so it is spent at every agent of the
// committee whichever one took it.
std::optional<ProofRefusal> spend_sign_proof(const AppState& app, const Request& req, const OwnerMaterial& m) {
  return spend_refusal(app, req, m.owner_signature, m.timestamp,
                       m.delegation_id ? "Delegate proof already used" : kProofUsed);
}

// Hands a taken request to the node; a request that cannot be handed over gives its proof back.
bool send_sign_command(const AppState& app, const Request& req, std::string request_id, const SignFields& f,
                       std::vector<std::uint8_t> bytes, OwnerMaterial owner, bool loopback) {
  const std::string signature = owner.owner_signature;
  if (app.command_tx.send(make_sign_command(std::move(request_id), f, std::move(bytes), std::move(owner), loopback,
                                            client_key(req.peer))))
    return true;
  app.used_proofs->release(signature);
  return false;
}

asio::awaitable<Response> request_sign(const AppState& app, Request req, Params) {
  auto body = limited_json_body(*app.sign_limiter, req, "Rate limit exceeded for /sign (max 1000/s)");
  if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
  RecordReader r = sign_request_reader(std::get<OJ>(body));
  SignFields f = read_sign_request(r);
  if (!r.ok()) co_return r.refusal();
  const SignGate gate = sign_gate(app, f.wallet_id);
  if (gate.shutting_down) co_return error_response(503, kShuttingDown);
  if (auto bad = check_wallet_id(f.wallet_id)) co_return std::move(*bad);
  if (f.message.empty()) co_return error_response(400, "message is required");
  if (f.message.size() > kMaxMessageTextBytes) co_return error_response(400, "message too large (max 1MB)");
  auto bytes = message_bytes(f.message);
  if (bytes.size() > kMaxMessageBytes) co_return error_response(400, "decoded message too large (max 1MB)");
  // Before any capacity is held, any proof checked or the chain asked.
  if (!gate.held) co_return error_response(404, not_held_text(f.wallet_id));
  if (gate.presignatures_short) co_return presignatures_not_ready(f.wallet_id, *gate.presignatures_short);
  auto place = hold_signing_places(*app.shared_state, 1, req.peer, std::span(&f.wallet_id, 1));
  if (auto* over = std::get_if<AdmissionRefusal>(&place)) co_return capacity_response(*over);

  const bool loopback = is_local_operator(req);
  if (loopback)
    spdlog::info("Sign request: wallet={}, message_len={} — localhost bypass (trusted)", printable(f.wallet_id),
                 bytes.size());
  auto auth = co_await authorise_signing(app, client_key(req.peer), f, bytes, loopback, {kSignProofRequired, kSignProofRequired});
  if (auto* e = std::get_if<ProofError>(&auth)) co_return error_response(e->status, e->message);

  if (f.callback_url)
    if (auto refused = check_callback_url(*f.callback_url, loopback))
      co_return error_response(400, "Invalid callback_url: " + *refused);
  if (auto spent = spend_sign_proof(app, req, std::get<OwnerMaterial>(auth)))
    co_return error_response(spent->status, spent->message);

  std::string request_id = uuid_v4();
  if (!send_sign_command(app, req, request_id, f, std::move(bytes), std::get<OwnerMaterial>(std::move(auth)), loopback))
    co_return error_response(500, kCommandSendFailed);
  with_state(*app.shared_state, [&](SharedState& s) {
    // The loop may already have stored the result; a pending entry never overwrites it.
    s.add_pending(request_id, f.wallet_id);
    std::get<AdmissionHold>(place).take(s, request_id);
    if (f.callback_url)
      s.callback_urls[request_id] = CallbackEntry{.url = *f.callback_url, .from_loopback = loopback,
                                                  .client = client_key(req.peer)};
    if (f.chain) s.chain_by_request[request_id] = *f.chain;
  });
  OJ doc = OJ::object();
  doc["status"] = "submitted";
  doc["request_id"] = request_id;
  doc["wallet_id"] = f.wallet_id;
  co_return json_response(doc);
}

asio::awaitable<Response> request_sign_batch(const AppState& app, Request req, Params) {
  // One unit per item: the first before the body is read, the others once the items are known.
  auto body = limited_json_body(*app.sign_limiter, req, "Rate limit exceeded for /sign-batch (max 1000/s)");
  if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
  RecordReader r(std::get<OJ>(body), {"items"});
  const OJ* items_json = r.array("items");
  std::vector<SignFields> items;
  if (items_json) {
    items.reserve(items_json->size());
    for (std::size_t i = 0; i < items_json->size() && r.ok(); ++i) {
      RecordReader item = sign_request_reader((*items_json)[i], "items[" + std::to_string(i) + "]");
      items.push_back(read_sign_request(item));
      if (!item.ok()) r.fail(item.error());
    }
  }
  if (!r.ok()) co_return deserialize_refusal(r.error());
  // Whether each item's wallet is held here, with the shutdown flag, in one look at the state.
  std::vector<bool> held(items.size());
  std::vector<std::optional<PresignReadiness>> short_of(items.size());
  const bool shutting_down = read_state(*app.shared_state, [&](const SharedState& s) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      held[i] = s.holds_wallet(items[i].wallet_id);
      short_of[i] = presignatures_short(s, items[i].wallet_id);
    }
    return s.shutting_down;
  });
  if (shutting_down) co_return error_response(503, kShuttingDown);
  if (items.empty()) co_return error_response(400, "batch must contain at least 1 item");
  if (items.size() > kMaxBatchItems) co_return error_response(400, "batch too large (max 100 items)");
  for (std::size_t i = 1; i < items.size(); ++i)
    if (!app.sign_limiter->check(req.peer))
      co_return error_response(429, "Rate limit exceeded for /sign-batch (" + std::to_string(items.size()) + " items)");

  const bool loopback = is_local_operator(req);
  OJ results = OJ::array();
  std::uint64_t submitted = 0, failed = 0;
  std::optional<AdmissionRefusal> over;  // the last item refused for capacity
  std::size_t refused_for_capacity = 0, refused_not_held = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto& f = items[i];
    std::optional<std::string> error;
    std::optional<std::string> request_id;
    auto bytes = message_bytes(f.message);
    auto place = f.wallet_id.empty() || f.message.empty() || !held[i] || bytes.size() > kMaxMessageBytes || short_of[i]
                     ? std::variant<AdmissionHold, AdmissionRefusal>(AdmissionRefusal{})
                     : hold_signing_places(*app.shared_state, 1, req.peer, std::span(&f.wallet_id, 1));
    if (f.wallet_id.empty() || f.message.empty()) {
      error = "wallet_id and message are required";
    } else if (!held[i]) {
      error = not_held_text(f.wallet_id);
      ++refused_not_held;
    } else if (bytes.size() > kMaxMessageBytes) {
      error = "message too large";
    } else if (short_of[i]) {
      error = presignatures_short_text(f.wallet_id, *short_of[i]);
    } else if (auto* refused = std::get_if<AdmissionRefusal>(&place)) {
      error = refused->message;
      over = std::move(*refused);
      ++refused_for_capacity;
    } else {
      auto auth = co_await authorise_signing(app, client_key(req.peer), f, bytes, loopback,
                                             {"owner_signature and timestamp required for remote requests",
                                              "owner_signature and timestamp required: this agent has no node wallet "
                                              "to authorise local requests"});
      if (auto* e = std::get_if<ProofError>(&auth)) {
        error = e->message;
      } else if (auto refused = f.callback_url ? check_callback_url(*f.callback_url, loopback) : std::nullopt) {
        error = "Invalid callback_url: " + *refused;
      } else if (auto spent = spend_sign_proof(app, req, std::get<OwnerMaterial>(auth))) {
        error = std::move(spent->message);
      } else {
        std::string id = uuid_v4();
        if (!send_sign_command(app, req, id, f, std::move(bytes), std::get<OwnerMaterial>(std::move(auth)), loopback)) {
          error = kCommandSendFailed;
        } else {
          with_state(*app.shared_state, [&](SharedState& s) {
            s.add_pending(id, f.wallet_id);
            std::get<AdmissionHold>(place).take(s, id);
          });
          request_id = std::move(id);
        }
      }
    }
    OJ row = OJ::object();
    row["status"] = error ? "error" : "submitted";
    row["request_id"] = request_id ? OJ(*request_id) : OJ(nullptr);
    row["wallet_id"] = f.wallet_id;
    row["error"] = error ? OJ(*error) : OJ(nullptr);
    results.push_back(std::move(row));
    ++(error ? failed : submitted);
  }
  // Nothing taken, and for want of capacity: refused as a single request is. Otherwise each row
  // says what became of its item, and the refused ones' wait rides on the answer.
  if (over && refused_for_capacity == items.size()) co_return capacity_response(*over);
  // Nothing taken because no item's wallet is held here: refused as a single request is.
  if (refused_not_held == items.size()) co_return error_response(404, not_held_text(items.front().wallet_id));
  OJ doc = OJ::object();
  doc["results"] = std::move(results);
  doc["submitted"] = submitted;
  doc["failed"] = failed;
  Response answer = json_response(doc);
  if (over) answer.headers.emplace_back("Retry-After", std::to_string(over->retry_after_secs));
  co_return answer;
}

Response get_sign_result(const AppState& app, const Request&, const Params& p) {
  const std::string& id = p[0];
  auto entry = read_state(*app.shared_state, [&](const SharedState& s) { return find_sign_result(s, id); });
  if (!entry) return error_response(404, "No signing request found with id " + id);
  auto outcome = read_sign_result(entry->second);
  OJ doc = OJ::object();
  doc["request_id"] = id;
  doc["wallet_id"] = entry->first;
  doc["status"] = sign_status_name(outcome.status);
  doc["signature"] = outcome.status == SignStatus::Complete ? OJ(std::string(outcome.text)) : OJ(nullptr);
  if (outcome.status == SignStatus::Failed) doc["error"] = std::string(outcome.text);
  return json_response(doc);
}

// --- key generation ---

asio::awaitable<Response> initiate_dkg(const AppState& app, Request req, Params) {
  auto body = limited_json_body(*app.dkg_limiter, req, "Rate limit exceeded for /dkg/initiate (max 10/min)");
  if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
  RecordReader r(std::get<OJ>(body),
                 {"wallet_id", "participants", "threshold", "curve", "creator", "creator_signature", "timestamp"});
  std::string wallet_id = r.string("wallet_id");
  std::vector<std::string> participants = r.strings("participants");
  std::uint16_t threshold = r.u16("threshold");
  std::string curve = r.find("curve") ? r.string("curve") : default_curve();  // null is refused, absent defaults
  auto creator = r.opt_string("creator");
  auto creator_signature = r.opt_string("creator_signature");
  auto timestamp = r.opt_u64("timestamp");
  if (!r.ok()) co_return r.refusal();
  if (auto refused = refuse_if_shutting_down(app)) co_return std::move(*refused);
  if (auto bad = check_wallet_id(wallet_id)) co_return std::move(*bad);
  if (participants.size() < threshold) co_return error_response(400, "participants must be >= threshold");
  if (threshold == 0) co_return error_response(400, "threshold must be at least 1");
  std::string curve_name = curve;
  std::transform(curve_name.begin(), curve_name.end(), curve_name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (curve_name != "secp256k1" && curve_name != "ed25519")
    co_return error_response(400, "Unsupported curve '" + curve + "': expected \"secp256k1\" or \"ed25519\"");
  std::set<std::string> seen;
  for (const auto& p : participants) {
    auto key = peer_key(p);
    if (!key) co_return error_response(400, "Invalid participant peer id: " + p);
    if (!seen.insert(*key).second) co_return error_response(400, "Duplicate participant: " + p);
  }
  if (held_wallet(app, wallet_id).held)
    co_return error_response(400, "Wallet " + wallet_id + " already exists on this agent");
  // The members take a start only from one of themselves: from this agent it would be published
  // and refused everywhere, and the caller would wait for a wallet that never comes.
  const auto own_peer_id = read_state(*app.shared_state, [](const SharedState& s) { return s.peer_id; });
  if (!seen.contains(peer_key(own_peer_id).value_or(own_peer_id)))  // any spelling of this agent's id
    co_return error_response(400, "This agent (" + own_peer_id +
                                   ") is not among the participants: a key generation is started by one of its members");

  const bool loopback = is_local_operator(req);
  const bool has_creator = creator && !creator->empty();
  if (has_creator && !loopback) {
    if (!creator_signature || !timestamp)
      co_return error_response(403, "Creator proof required: include creator_signature and timestamp fields");
    auto recovered = crypto::auth::recover_owner_both_formats_at(wallet_id, "dkg", *creator_signature, *timestamp,
                                                                 app.unix_clock(), network::registry::chain_id(),
                                                                 network::registry::wallet_factory());
    if (!recovered) co_return error_response(403, "Creator verification failed: " + recovered.error());
    if (auto ahead = crypto::proof_lead_refusal(*timestamp, app.unix_clock()))
      co_return error_response(403, "Creator verification failed: " + *ahead);
    if (!recovered->resolve(*creator, wallet_id, "dkg"))
      co_return error_response(403, "Signer does not match creator " + *creator + ". Recovered EIP-712: " +
                                     std::string(or_none(recovered->eip712)) +
                                     ", legacy: " + std::string(or_none(recovered->legacy)));
  } else if (!has_creator && !loopback) {
    co_return error_response(400, "creator address is required");
  }

  // Last before the proof is spent: a start past the caller's share costs it no proof.
  const ClientKey client = client_key(req.peer);
  const auto family = curve_name == "ed25519" ? KeygenShares::Family::Frost : KeygenShares::Family::Ecdsa;
  if (auto refused = app.keygen_shares->admit(client, family, wallet_id, app.steady_clock(),
                                              [&](const std::string& id) { return held_wallet(app, id).held; })) {
    Response answer = error_response(refused->status, refused->message);
    answer.headers.emplace_back("Retry-After", std::to_string(refused->retry_after_secs));
    co_return answer;
  }
  if (has_creator && !loopback) {
    if (auto spent = spend_proof(app, req, *creator_signature, *timestamp, "Creator proof already used")) {
      app.keygen_shares->release(client, wallet_id);
      co_return std::move(*spent);
    }
  }

  // The node's own checks of the start (the creator's form among them) run before anything is
  // published; a start it refuses gives the creator's proof and the caller's share back.
  InitiateDkg cmd{wallet_id, participants, curve_name, creator, threshold, std::nullopt};
  if (auto refused = co_await node_verdict(app, std::move(cmd))) {
    if (has_creator && !loopback) app.used_proofs->release(*creator_signature);
    app.keygen_shares->release(client, wallet_id);
    co_return std::move(*refused);
  }
  OJ doc = OJ::object();
  doc["status"] = "initiated";
  doc["wallet_id"] = wallet_id;
  doc["participants"] = participants;
  doc["threshold"] = threshold;
  co_return json_response(doc);
}

// --- refresh, reshare, recover ---

asio::awaitable<Response> request_refresh(const AppState& app, Request req, Params) {
  auto body = limited_json_body(*app.refresh_limiter, req, "Rate limit exceeded for /refresh (max 5/min)");
  if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
  RecordReader r(std::get<OJ>(body), {"wallet_id", "owner_signature", "timestamp"});
  std::string wallet_id = r.string("wallet_id");
  auto signature = r.opt_string("owner_signature");
  auto timestamp = r.opt_u64("timestamp");
  if (!r.ok()) co_return r.refusal();
  if (auto refused = refuse_if_shutting_down(app)) co_return std::move(*refused);
  if (auto bad = check_wallet_id(wallet_id)) co_return std::move(*bad);
  auto wallet = held_wallet(app, wallet_id);
  if (!wallet.held) co_return wallet_not_found(wallet_id);
  if (auto refused = refuse_ecdsa(wallet, wallet_id, "refresh")) co_return std::move(*refused);
  if (!signature || !timestamp) co_return error_response(403, kProofRequired);
  auto signer = co_await spend_owner_proof(app, req, "Refresh request", wallet_id, "refresh", *signature, *timestamp);
  if (auto* refusal = std::get_if<Response>(&signer)) co_return std::move(*refusal);
  Refresh cmd{wallet_id, std::get<std::string>(std::move(signer)), *signature, *timestamp, std::nullopt};
  if (auto refused = co_await node_verdict(app, std::move(cmd))) {
    app.used_proofs->release(*signature);
    co_return std::move(*refused);
  }
  OJ doc = OJ::object();
  doc["status"] = "initiated";
  doc["wallet_id"] = wallet_id;
  co_return json_response(doc);
}

// The committee a reshare would leave behind must still be able to sign: no peer twice, no peer
// both leaving and joining, no replacement that already holds a share, every name a peer id, and at
// least `threshold` of the current members staying to deal the new shares (so the new committee has
// at least that many too). Without the wallet's record none of that can be known, so the reshare is
// refused.
std::optional<Response> check_reshare_lists(const std::string& wallet_id, const HeldWallet& wallet,
                                            const std::vector<std::string>& removed,
                                            const std::vector<std::string>& replacements) {
  std::set<std::string> out, in;
  for (const auto& p : removed) {
    if (auto bad = check_peer_text("removed_members", p)) return bad;
    if (!out.insert(p).second) return error_response(400, "Duplicate peer in removed_members: " + p);
  }
  for (const auto& p : replacements) {
    if (auto bad = check_peer_text("replacements", p)) return bad;
    if (!in.insert(p).second) return error_response(400, "Duplicate peer in replacements: " + p);
    if (out.count(p)) return error_response(400, "Peer " + p + " is in both removed_members and replacements");
  }
  if (!wallet.record)
    return error_response(404, "No committee record for wallet " + wallet_id + " on this agent");
  std::set<std::string> committee;
  for (const auto& m : wallet.record->committee) committee.insert(peer_key(m).value_or(m));
  for (const auto& p : replacements)
    if (committee.count(p)) return error_response(400, "Replacement " + p + " is already a committee member");
  std::size_t staying = 0;
  for (const auto& m : committee) staying += !out.count(m);
  return check_members_stay("reshare", wallet_id, staying, committee.size(), wallet.record->threshold);
}

asio::awaitable<Response> request_reshare(const AppState& app, Request req, Params) {
  auto body = limited_json_body(*app.reshare_limiter, req, "Rate limit exceeded for /reshare (max 5/min)");
  if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
  RecordReader r(std::get<OJ>(body), {"wallet_id", "removed_members", "replacements", "owner_signature", "timestamp"});
  std::string wallet_id = r.string("wallet_id");
  auto removed = r.strings("removed_members");
  auto replacements = r.opt_strings("replacements").value_or(std::vector<std::string>{});
  auto signature = r.opt_string("owner_signature");
  auto timestamp = r.opt_u64("timestamp");
  if (!r.ok()) co_return r.refusal();
  if (auto refused = refuse_if_shutting_down(app)) co_return std::move(*refused);
  if (auto bad = check_wallet_id(wallet_id)) co_return std::move(*bad);
  if (removed.empty()) co_return error_response(400, "removed_members must not be empty");
  auto wallet = held_wallet(app, wallet_id);
  if (!wallet.held) co_return wallet_not_found(wallet_id);
  if (auto refused = refuse_ecdsa(wallet, wallet_id, "reshare")) co_return std::move(*refused);
  if (auto bad = check_reshare_lists(wallet_id, wallet, removed, replacements)) co_return std::move(*bad);
  if (!signature || !timestamp) co_return error_response(403, kProofRequired);
  // The proof names the change itself, so nobody who sees it can attach another committee.
  auto signer = co_await spend_owner_proof(app, req, "Reshare request", wallet_id,
                                           crypto::auth::reshare_action(removed, replacements), *signature, *timestamp);
  if (auto* refusal = std::get_if<Response>(&signer)) co_return std::move(*refusal);
  Reshare cmd{wallet_id, removed, replacements, std::get<std::string>(std::move(signer)), *signature, *timestamp,
              std::nullopt};
  if (auto refused = co_await node_verdict(app, std::move(cmd))) {
    app.used_proofs->release(*signature);
    co_return std::move(*refused);
  }
  OJ doc = OJ::object();
  doc["status"] = "initiated";
  doc["wallet_id"] = wallet_id;
  doc["removed"] = removed;
  doc["added"] = replacements;
  co_return json_response(doc);
}

asio::awaitable<Response> request_recover(const AppState& app, Request req, Params) {
  auto body = limited_json_body(*app.reshare_limiter, req, "Rate limit exceeded for /recover (max 5/min)");
  if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
  RecordReader r(std::get<OJ>(body),
                 {"wallet_id", "old_peer_id", "new_peer_id", "owner_signature", "timestamp", "agent_peer_id"});
  r.alias("agent_peer_id", "peer_id");
  std::string wallet_id = r.string("wallet_id");
  std::string old_peer = r.string("old_peer_id");
  std::string new_peer = r.string("new_peer_id");
  auto signature = r.opt_string("owner_signature");
  auto timestamp = r.opt_u64("timestamp");
  auto agent_peer_id = r.opt_string("agent_peer_id");
  if (!r.ok()) co_return r.refusal();
  if (auto refused = refuse_if_shutting_down(app)) co_return std::move(*refused);
  if (auto bad = check_wallet_id(wallet_id)) co_return std::move(*bad);
  if (old_peer.empty()) co_return error_response(400, "old_peer_id is required");
  if (new_peer.empty()) co_return error_response(400, "new_peer_id is required");
  auto wallet = held_wallet(app, wallet_id);
  if (!wallet.held) co_return wallet_not_found(wallet_id);
  if (auto refused = refuse_ecdsa(wallet, wallet_id, "recover")) co_return std::move(*refused);
  if (auto bad = check_peer_text("old_peer_id", old_peer)) co_return std::move(*bad);
  if (auto bad = check_peer_text("new_peer_id", new_peer)) co_return std::move(*bad);
  if (wallet.record && new_peer != old_peer) {
    std::size_t staying = 0;
    for (const auto& m : wallet.record->committee) {
      const auto key = peer_key(m).value_or(m);
      if (key == new_peer) co_return error_response(400, "new_peer_id " + new_peer + " is already a committee member");
      if (key != old_peer) ++staying;
    }
    if (auto refused = check_members_stay("recover", wallet_id, staying, wallet.record->committee.size(),
                                          wallet.record->threshold))
      co_return std::move(*refused);
  }

  Recover cmd{wallet_id, old_peer, new_peer, std::nullopt, std::nullopt, false, 0, std::nullopt};
  const bool loopback = is_local_operator(req);
  if (signature && timestamp) {
    auto signer = co_await spend_owner_proof(app, req, "Recover request", wallet_id,
                                             crypto::auth::recover_action(old_peer, new_peer), *signature, *timestamp);
    if (auto* refusal = std::get_if<Response>(&signer)) co_return std::move(*refusal);
    cmd.owner_address = std::get<std::string>(std::move(signer));
    cmd.owner_signature = *signature;
    cmd.owner_proof_supplied = true;
    cmd.timestamp = *timestamp;
  } else {
    if (!loopback)
      co_return error_response(403,
                               "Recovery without owner_signature is only allowed from localhost. Include "
                               "owner_signature and timestamp for remote requests.");
    auto own_peer_id = read_state(*app.shared_state, [](const SharedState& s) { return s.peer_id; });
    if (!agent_peer_id)
      co_return error_response(403,
                               "Localhost recovery requires agent_peer_id field for authentication. Obtain it from "
                               "/status and include it in the request.");
    if (*agent_peer_id != own_peer_id)
      co_return error_response(403,
                               "agent_peer_id does not match this agent's identity. Localhost recovery requires "
                               "correct agent_peer_id for auth.");
  }
  const bool proof_spent = cmd.owner_proof_supplied;
  if (auto refused = co_await node_verdict(app, std::move(cmd))) {
    if (proof_spent) app.used_proofs->release(*signature);
    co_return std::move(*refused);
  }
  OJ doc = OJ::object();
  doc["status"] = "initiated";
  doc["wallet_id"] = wallet_id;
  doc["old_peer"] = old_peer;
  doc["new_peer"] = new_peer;
  co_return json_response(doc);
}

// --- atomic manifests ---

Response no_coordinator() { return error_response(503, "Atomic coordinator is not running"); }

// Operation outcomes as the shared state's signing results hold them; an id not there is pending.
atomic::ResultReader signing_result_reader(SharedStateCell& state) {
  return [&state](const std::vector<std::string>& ids) {
    std::vector<atomic::OperationResult> out;
    out.reserve(ids.size());
    with_state(state, [&](SharedState& s) {
      for (const auto& id : ids) {
        auto found = find_sign_result(s, id);
        auto outcome = found ? read_sign_result(found->second) : SignOutcome{SignStatus::Pending, {}};
        switch (outcome.status) {
          case SignStatus::Complete: out.push_back({atomic::OperationResult::Kind::Signed, std::string(outcome.text)}); break;
          case SignStatus::Failed: out.push_back({atomic::OperationResult::Kind::Failed, std::string(outcome.text)}); break;
          case SignStatus::Pending: out.push_back({}); break;
        }
      }
    });
    return out;
  };
}

void announce_decision(WsBroadcaster& bus, const atomic::Decision& d) {
  if (d.status.kind == atomic::AtomicSessionStatus::Kind::Committed)
    bus.broadcast(ev::AtomicManifestCommitted{d.manifest_id, d.operation_count});
  else
    bus.broadcast(ev::AtomicManifestAborted{d.manifest_id, d.status.reason});
}

struct AtomicOpFields {
  std::string wallet_id, chain, message;
  std::optional<std::string> owner_signature;
  std::optional<std::uint64_t> timestamp;
};

// Every operation carries its own proof, over its own canonical sign action, checked against its own
// wallet's owner and forwarded as that operation's sign-request proof: the committee then signs each
// operation, and the manifest's one "sign_atomic" proof (which names only the first wallet and no
// message) authorises nothing on its own.
asio::awaitable<Response> request_sign_atomic(const AppState& app, Request req, Params) {
  auto body = limited_json_body(*app.atomic_limiter, req, "Rate limit exceeded for /sign-atomic (max 10/min)");
  if (auto* refusal = std::get_if<Response>(&body)) co_return std::move(*refusal);
  RecordReader r(std::get<OJ>(body), {"operations", "deadline_blocks", "owner_address", "owner_signature", "timestamp"});
  const OJ* ops_json = r.array("operations");
  std::vector<AtomicOpFields> ops;
  if (ops_json) {
    for (std::size_t i = 0; i < ops_json->size() && r.ok(); ++i) {
      RecordReader op((*ops_json)[i], {"wallet_id", "chain", "message", "owner_signature", "timestamp"},
                      "operations[" + std::to_string(i) + "]");
      ops.push_back({op.string("wallet_id"), op.string("chain"), op.string("message"), op.opt_string("owner_signature"),
                     op.opt_u64("timestamp")});
      if (!op.ok()) r.fail(op.error());
    }
  }
  const std::uint64_t deadline_blocks = r.u64("deadline_blocks");
  (void)r.opt_string("owner_address");  // read for its type; each operation's accepted signer is sent instead
  auto signature = r.opt_string("owner_signature");
  auto timestamp = r.opt_u64("timestamp");
  if (!r.ok()) co_return r.refusal();
  if (auto refused = refuse_if_shutting_down(app)) co_return std::move(*refused);
  atomic::AtomicCoordinator* coordinator = app.atomic_coordinator.get();
  if (!coordinator) co_return no_coordinator();
  if (ops.empty() || ops.size() > kMaxAtomicOperations)
    co_return error_response(400, "operations must contain 1-" + std::to_string(kMaxAtomicOperations) + " entries");
  if (deadline_blocks == 0 || deadline_blocks > 100) co_return error_response(400, "deadline_blocks must be 1-100");
  if (!signature || !timestamp)
    co_return error_response(403, "owner_signature and timestamp are required for atomic signing");
  // Every operation is coordinated here: one whose wallet this agent does not hold could never be
  // signed, and the manifest would be aborted at its deadline.
  auto not_held = read_state(*app.shared_state, [&](const SharedState& s) -> std::optional<std::string> {
    for (const auto& op : ops)
      if (!s.holds_wallet(op.wallet_id))
        return op.wallet_id;
    return std::nullopt;
  });
  if (not_held) co_return error_response(404, not_held_text(*not_held));
  // All or nothing, as the manifest is: a manifest that could sign only some operations in time
  // would be aborted at its deadline.
  std::vector<std::string> op_wallets;
  for (const auto& op : ops) op_wallets.push_back(op.wallet_id);
  auto places = hold_signing_places(*app.shared_state, ops.size(), req.peer, op_wallets);
  if (auto* over = std::get_if<AdmissionRefusal>(&places)) co_return capacity_response(*over);
  const bool loopback = is_local_operator(req);
  const ZeroOwner zero_owner = loopback ? ZeroOwner::Accept : ZeroOwner::Refuse;
  auto manifest_proof = co_await check_owner_proof(app, client_key(req.peer), "Atomic sign request", ops[0].wallet_id, "sign_atomic",
                                                   *signature, *timestamp, zero_owner);
  if (auto* e = std::get_if<ProofError>(&manifest_proof)) {
    if (e->message.starts_with("Signer does not match wallet owner")) co_return error_response(403, "Signer does not match wallet owner");
    co_return error_response(e->status, e->message);
  }

  std::vector<atomic::AtomicOperation> operations;
  std::vector<RequestSignature> commands;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const auto& op = ops[i];
    const std::string where = "operations[" + std::to_string(i) + "]: ";
    auto bytes = base::from_hex(op.message);
    if (!bytes) co_return error_response(400, where + "message must be hexadecimal without a prefix");
    if (bytes->size() > kMaxMessageBytes) co_return error_response(400, where + "message too large (max 1MB)");
    if (!op.owner_signature || !op.timestamp)
      co_return error_response(
          403, where + "owner_signature and timestamp are required (a proof over the operation's message, as for /sign)");
    auto outcome = co_await check_owner_proof(app, client_key(req.peer), "Atomic sign request", op.wallet_id,
                                              canonical_sign_action(bytes.value()), *op.owner_signature, *op.timestamp,
                                              zero_owner);
    if (auto* e = std::get_if<ProofError>(&outcome)) co_return error_response(e->status, where + e->message);
    RequestSignature cmd;
    cmd.request_id = "atomic-" + uuid_v4() + "-" + op.wallet_id;
    cmd.wallet_id = op.wallet_id;
    cmd.message = bytes.value();
    cmd.callback_from_loopback = loopback;
    cmd.owner_address = std::get<Accepted>(std::move(outcome)).signer;
    cmd.owner_signature = op.owner_signature;
    cmd.timestamp = op.timestamp;
    operations.push_back({op.wallet_id, op.chain, std::move(bytes).value(), cmd.request_id});
    commands.push_back(std::move(cmd));
  }

  // Each proof authorises this manifest only, as a /sign proof authorises one request: all are
  // spent once every check passed, or none is.
  std::vector<std::pair<std::string_view, std::uint64_t>> proofs{{*signature, *timestamp}};
  for (const auto& op : ops) proofs.emplace_back(*op.owner_signature, *op.timestamp);
  auto give_back = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) app.used_proofs->release(proofs[i].first);
  };
  for (std::size_t i = 0; i < proofs.size(); ++i)
    if (auto refused = spend_refusal(app, req, proofs[i].first, proofs[i].second)) {
      give_back(0, i);
      co_return error_response(refused->status,
                               (i == 0 ? "" : "operations[" + std::to_string(i - 1) + "]: ") + refused->message);
    }

  const std::uint64_t deadline = app.unix_clock() + deadline_blocks;
  const std::string manifest_id = "manifest-" + uuid_v4();
  const std::size_t operation_count = operations.size();
  if (auto made = coordinator->create_session(manifest_id, std::move(operations), deadline); !made) {
    give_back(0, proofs.size());
    co_return error_response(400, "Failed to create atomic session: " + made.error());
  }
  OJ request_ids = OJ::array();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    auto& cmd = commands[i];
    request_ids.push_back(cmd.request_id);
    std::string id = cmd.request_id, wallet = cmd.wallet_id;
    if (!app.command_tx.send(std::move(cmd))) {
      // Refused to the caller, who never learns the id: decided here, announced to nobody. The
      // operations that never left give their proofs back.
      give_back(i + 1, proofs.size());
      (void)coordinator->abort(manifest_id, kCommandSendFailed);
      co_return error_response(500, kCommandSendFailed);
    }
    with_state(*app.shared_state, [&](SharedState& s) {
      s.add_pending(id, wallet);
      std::get<AdmissionHold>(places).take(s, id);
    });
  }
  app.broadcaster->broadcast(ev::AtomicManifestCreated{manifest_id, operation_count, deadline});
  OJ doc = OJ::object();
  doc["manifest_id"] = manifest_id;
  doc["request_ids"] = std::move(request_ids);
  doc["status"] = "signing";
  co_return json_response(doc);
}

Response get_atomic_result(const AppState& app, const Request&, const Params& p) {
  atomic::AtomicCoordinator* coordinator = app.atomic_coordinator.get();
  if (!coordinator) return no_coordinator();
  // Bring the manifest up to date first, so the answer reflects the latest results.
  if (auto decided = coordinator->follow(p[0], signing_result_reader(*app.shared_state)))
    announce_decision(*app.broadcaster, *decided);
  auto session = coordinator->get_session(p[0]);
  if (!session) return error_response(404, "Atomic manifest " + p[0] + " not found");
  OJ doc = OJ::object();
  doc["manifest_id"] = p[0];
  doc["status"] = session->status.text();
  switch (session->status.kind) {
    case atomic::AtomicSessionStatus::Kind::Signing: break;
    case atomic::AtomicSessionStatus::Kind::Committed: doc["signatures"] = session->signatures; break;
    case atomic::AtomicSessionStatus::Kind::Aborted: doc["error"] = session->status.reason; break;
  }
  return json_response(doc);
}

}  // namespace

std::vector<std::uint8_t> message_bytes(std::string_view message) {
  std::string_view digits = message;
  if (digits.size() >= 2 && digits[0] == '0' && digits[1] == 'x') digits.remove_prefix(2);
  if (auto decoded = base::from_hex(digits)) return std::move(decoded).value();
  return {message.begin(), message.end()};
}

std::string canonical_sign_action(std::span<const std::uint8_t> message) { return "0x" + base::to_hex(message); }

std::size_t follow_atomic_manifests(const AppState& app) {
  if (!app.atomic_coordinator) return 0;
  auto decided = app.atomic_coordinator->follow_all(signing_result_reader(*app.shared_state));
  for (const auto& d : decided) announce_decision(*app.broadcaster, d);
  return decided.size();
}

std::vector<Route> signing_routes() {
  using V = http::verb;
  std::vector<Route> routes;
  routes.push_back({V::post, "/dkg/initiate", {}, RouteKind::Plain, initiate_dkg});
  routes.push_back({V::post, "/sign", {}, RouteKind::Plain, request_sign});
  routes.push_back({V::post, "/sign-batch", {}, RouteKind::Plain, request_sign_batch});
  routes.push_back({V::get, "/sign/:request_id", get_sign_result});
  routes.push_back({V::post, "/refresh", {}, RouteKind::Plain, request_refresh});
  routes.push_back({V::post, "/reshare", {}, RouteKind::Plain, request_reshare});
  routes.push_back({V::post, "/recover", {}, RouteKind::Plain, request_recover});
  routes.push_back({V::post, "/sign-atomic", {}, RouteKind::Plain, request_sign_atomic});
  routes.push_back({V::get, "/sign-atomic/:manifest_id", get_atomic_result});
  return routes;
}

}  // namespace tallowmar::api::rest
