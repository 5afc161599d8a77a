/*
 * Runs threshold ECDSA for one node: distributed key generation, presignatures made ahead of time,
 * and online signing that spends them. Network messages enter through handle_dkg_message and
 * handle_presign_message and sign requests through on_sign_request, while the heavy rounds run on
 * executors and are reached through channels kept in the pending maps. The poll methods collect
 * finished results into the wallet table or the presignature pool, and presign polling also drives
 * expire. Rounds that arrive before their run exists wait in early buffers and are replayed once
 * it does. The maps are shared by these methods without a lock, so calls must come from one thread
 * at a time.
 */
#include "src/protocol/ecdsa.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <type_traits>
#include <variant>

#include "libs/base/compact.h"
#include "libs/base/hex.h"
#include "libs/cggmp/signing.h"
#include "libs/frost/frost.h"
#include "src/crypto/dkg.h"
#include "src/ecdsa/online_sign.h"
#include "src/frost_trait/committee.h"
#include "src/network/topics/topics.h"
#include "src/protocol/handler.h"
#include "src/protocol/log.h"

namespace tallowmar::protocol {

namespace topics = network::topics;
using Dkg = topics::EcdsaDkgMessage;
using Presign = topics::EcdsaPresignMessage;

namespace {

// Log helper: {0, 2, 3} becomes "[0, 2, 3]" and an empty list becomes "[]".
std::string list_text(const std::vector<std::uint16_t>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + std::to_string(v[i]);
  return out + "]";
}

// An absent source means the message was produced by this node itself, which is the convention
// throughout this engine.
std::string source_text(const std::optional<p2p::PeerId>& source) { return source ? source->to_base58() : "local"; }

// The first of `parties` that is not in `live` (ascending), if any.
std::optional<std::uint16_t> first_missing(const std::vector<std::uint16_t>& live,
                                           const std::vector<std::uint16_t>& parties) {
  // The binary search needs `live` ascending, but `parties` may come in whatever order: live {0,
  // 2} against parties {0, 1} yields 1. An empty `parties` yields nothing, so it counts as fully
  // live.
  for (auto p : parties)
    if (!std::binary_search(live.begin(), live.end(), p)) return p;
  return std::nullopt;
}

// Cuts off the fraction, so 29.9 s gives 29. The result is meant for progress logs; time-outs
// compare the full durations instead.
template <class E>
std::size_t whole_seconds(E elapsed) {
  return static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

}  // namespace

EcdsaEngine::EcdsaEngine(ProtocolHandler& handler) : h_(handler) {}

EcdsaEngine::~EcdsaEngine() {
  // Dropping the senders starves every run and the cancel flags stop prime searches, so the pools
  // this engine owns drain in bounded time.
  pending_dkg_.clear();
  // Both maps have to be emptied before the joins below, since a task still waiting for a round
  // would otherwise keep its pool from finishing.
  pending_presign_.clear();
  // The pools exist only if runtime() had to create them. Executors handed in by the agent belong
  // to the agent and are not joined here.
  if (own_compute_) own_compute_->join();
  if (own_blocking_) own_blocking_->join();
}

// Creates the fallback on first use, so an engine that starts no run creates no threads of its
// own. The reference points into this object and stays good for later calls, because runtime_ is
// filled at most once here.
const ecdsa::Runtime& EcdsaEngine::runtime() {
  if (!runtime_) {
    // Without a runtime from the agent the engine brings its own small pools: the command loop's
    // thread must never run a protocol round or a prime search.
    own_compute_ = std::make_unique<boost::asio::thread_pool>(2);
    own_blocking_ = std::make_unique<boost::asio::thread_pool>(2);
    runtime_ = ecdsa::Runtime{own_compute_->get_executor(), own_blocking_->get_executor()};
  }
  return *runtime_;
}

// Replaces the pool with one backed by `data_dir` and registers the ECDSA wallets loaded so far.
// Call it once the wallet table is filled; wallets created later are registered by finalize_dkg.
void EcdsaEngine::open_pool(const std::filesystem::path& data_dir) {
  pool_ = ecdsa::PresignPool::new_with_storage(data_dir);
  std::size_t registered = 0;
  for (const auto& [id, keys] : h_.wallets_) {
    if (!keys.use_ecdsa) continue;
    pool_.register_wallet(id, h_.recorded_owner(id).value_or(""));
    ++registered;
  }
  log()->info("⚡ Presign pool: registered {} ECDSA wallet(s) for presigning replenishment", registered);
}

// The gate used by most of the engine: a non-null result guarantees that key material is present,
// so callers dereference ecdsa_key_material without another check. The pointer leads into the
// handler's wallet table and must not be kept past a change to that entry.
const storage::WalletKeys* EcdsaEngine::ecdsa_wallet(const std::string& wallet_id) const {
  auto it = h_.wallets_.find(wallet_id);
  if (it == h_.wallets_.end() || !it->second.use_ecdsa || !it->second.ecdsa_key_material) return nullptr;
  return &it->second;
}

// Tells whether `source` really holds `party_index` in this wallet. Without it a committee member
// could send rounds or partials in another member's name.
bool EcdsaEngine::sender_is(const storage::WalletKeys& keys, std::uint16_t party_index,
                            const std::optional<p2p::PeerId>& source) const {
  if (!source) return true;  // handed in by this node itself
  // The map is built as if the sender were the local party, so local_index() is the sender's own
  // index. A peer outside the committee gets no map and is refused.
  auto parties = ecdsa::PartyMap::create(keys.participants, source->to_base58());
  return parties && parties->local_index() == party_index;
}

// Lists the indices of members this node currently hears, itself included. The loop runs upwards,
// so the result is ascending, which first_missing, leads and the binary searches rely on. `keys`
// must carry ECDSA key material; an empty result means this node has no place in the participant
// list.
std::vector<std::uint16_t> EcdsaEngine::live_parties(const storage::WalletKeys& keys) const {
  std::vector<std::uint16_t> out;
  auto parties = ecdsa::PartyMap::create(keys.participants, h_.local_id_);
  if (!parties) return out;
  for (std::uint16_t i = 0; i < keys.ecdsa_key_material->n_parties; ++i) {
    auto peer = parties->peer_of(i);
    // This node counts as live without a heartbeat, since it does not need to hear itself.
    if (i == parties->local_index() || (peer && h_.heard_live(*peer))) out.push_back(i);
  }
  return out;
}

std::optional<std::uint16_t> EcdsaEngine::first_not_live(const storage::WalletKeys& keys,
                                                         const std::vector<std::uint16_t>& parties) const {
  return first_missing(live_parties(keys), parties);
}

// Builds the test the pool applies to a presignature: every party that made it must be live now.
// With live parties {0, 2}, one made by {0, 1} is left alone because party 1 could not supply its
// partial.
ecdsa::PresignPool::Usable EcdsaEngine::usable() const {
  // A pool asks once per presignature it holds: each wallet's live parties are worked out once.
  auto live = std::make_shared<std::map<std::string, std::vector<std::uint16_t>, std::less<>>>();
  // Copies of this callable share one cache through the shared pointer, and liveness is frozen at
  // the first question for each wallet. Get a fresh one for each operation instead of storing it,
  // and do not let it outlive the engine, as it captures `this`.
  return [this, live](std::string_view wallet_id, const std::vector<std::uint16_t>& parties) {
    auto it = live->find(wallet_id);
    if (it == live->end()) {
      const auto* keys = ecdsa_wallet(std::string(wallet_id));
      it = live->emplace(std::string(wallet_id), keys ? live_parties(*keys) : std::vector<std::uint16_t>{}).first;
    }
    const auto& held = it->second;  // empty only for a wallet not held here
    return !held.empty() && !first_missing(held, parties);
  };
}

// True when this node is the lowest live party. Each member judges by the heartbeats it hears
// itself, so two members can briefly both believe they lead.
bool EcdsaEngine::leads(const storage::WalletKeys& keys) const {
  const auto live = live_parties(keys);
  return !live.empty() && live.front() == keys.ecdsa_key_material->party_index;
}

// ---------------------------------------------------------------------------------------------
// Key generation

void EcdsaEngine::handle_dkg_message(Dkg message, const std::optional<p2p::PeerId>& source, bool via_gossip,
                                     Instant now) {
  // The body is moved into the visitor, so each branch may consume its message. A keygen payload
  // is moved on as it is, while an auxiliary-info payload is copied into a wiping buffer.
  std::visit(
      [&](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Dkg::InitEcdsaDkg>) {
          log()->info("Received ECDSA DKG init for wallet {} with {} participants (threshold={})", m.wallet_id,
                      m.participants.size(), m.threshold);
          on_dkg_init(std::move(m), source, now);
        } else if constexpr (std::is_same_v<M, Dkg::KeygenRound>) {
          deliver_dkg_round(EarlyRound::Kind::Keygen, m.wallet_id, m.agent_id, m.party_index, std::move(m.payload),
                            source, via_gossip, now);
        } else if constexpr (std::is_same_v<M, Dkg::AuxInfoRound>) {
          deliver_dkg_round(EarlyRound::Kind::AuxInfo, m.wallet_id, m.agent_id, m.party_index,
                            WipedBytes(m.payload.begin(), m.payload.end()), source, via_gossip, now);
        } else {
          on_dkg_complete(m, source);
        }
      },
      std::move(message.body));
}

// Counts without pruning, because the method is const. Entries past the window may still sit in
// the queue until expire or the next init removes them, hence the test on each one.
std::size_t EcdsaEngine::recent_dkg_starts(const std::string& wallet_id, Instant now) const {
  auto it = dkg_starts_.find(wallet_id);
  if (it == dkg_starts_.end()) return 0;
  return static_cast<std::size_t>(
      std::count_if(it->second.begin(), it->second.end(), [&](Instant at) { return now - at < kEcdsaDkgStartWindow; }));
}

// Validates an init, starts the background run and replays the rounds that came early. The checks
// go from cheap to costly and nothing is spawned until they have passed, so a refused init leaves
// no run behind. A missing `source` means this node started the generation itself.
void EcdsaEngine::on_dkg_init(Dkg::InitEcdsaDkg init, const std::optional<p2p::PeerId>& source, Instant now) {
  const std::string& w = init.wallet_id;
  const std::string& self = h_.local_id_;
  if (std::find(init.participants.begin(), init.participants.end(), self) == init.participants.end()) {
    log()->debug("Not a participant in ECDSA DKG for {}", w);
    return;
  }
  // One run per wallet: the pending map is keyed by wallet id, and a second init must not disturb
  // the channels of the first.
  if (pending_dkg_.contains(w)) {
    log()->warn("ECDSA DKG already in progress for wallet {}", w);
    return;
  }
  // Joining replaces nothing: a second key for a wallet this node holds would overwrite its share.
  if (h_.wallets_.contains(w)) {
    log()->warn("Refusing ECDSA DKG init for wallet {}: this node already holds keys for it", w);
    return;
  }
  if (!topics::is_valid_wire_id(w)) {
    log()->warn("Refusing ECDSA DKG init: wallet id '{}' is not a valid id", w);
    return;
  }
  // A peer may only start a generation for a committee it belongs to itself.
  if (source && std::find(init.participants.begin(), init.participants.end(), source->to_base58()) ==
                    init.participants.end()) {
    log()->warn("Refusing ECDSA DKG init for wallet {} from {}: not a member of the committee it names", w,
                source->to_base58());
    return;
  }
  if (auto bad = crypto::dkg::check_parameters(init.participants, init.threshold)) {
    log()->warn("Refusing ECDSA DKG init for wallet {}: {}", w, crypto::dkg::to_string(*bad));
    return;
  }
  auto creator = start_creator(init.creator);
  if (!creator) {
    log()->warn("Refusing ECDSA DKG init for wallet {}: {}", w, creator.error());
    return;
  }
  // Starts are appended in time order, so the oldest is at the front and pruning can stop at the
  // first one still inside the window.
  auto& starts = dkg_starts_[w];
  while (!starts.empty() && now - starts.front() >= kEcdsaDkgStartWindow) starts.pop_front();
  if (starts.size() >= kMaxEcdsaDkgStartsPerWallet) {
    log()->warn("Refusing ECDSA DKG init for wallet {}: {} starts within {}s (max {})", w, starts.size(),
                kEcdsaDkgStartWindow.count(), kMaxEcdsaDkgStartsPerWallet);
    return;
  }
  const std::optional<std::string> starter = source ? std::optional<std::string>(source->to_base58()) : std::nullopt;
  // Limits here apply per starter, next to the per-wallet limit above, so one peer cannot get
  // around the cap by using a new wallet id each time.
  const DkgStarter from = h_.dkg_starter(starter);
  if (auto refused = h_.dkg_start_caps_.admit(from, init.participants.size(), running_in(pending_dkg_), now)) {
    log()->warn("Refusing ECDSA DKG init for wallet {} from {}: {}", w, starter.value_or("this node"), *refused);
    return;
  }
  auto parties = ecdsa::PartyMap::create(init.participants, self);
  if (!parties) {
    log()->error("Failed to build party map for ECDSA DKG {}", w);
    return;
  }
  // Recorded only after the last refusal, so an init that was turned down does not use up one of
  // the wallet's starts.
  starts.push_back(now);
  const auto n = static_cast<std::uint16_t>(init.participants.size());
  const std::uint16_t index = parties->local_index();
  log()->info("Joined ECDSA DKG for wallet {} as party {} of {} (threshold={})", w, index, n, init.threshold);

  const auto& rt = runtime();
  CancelOnDrop cancel;
  // The cancel flag is handed out before `cancel` moves into the pending entry. From then on the
  // entry owns it, and erasing the entry stops the prime search.
  auto handles = ecdsa::setup_ecdsa_dkg(rt, ecdsa::DkgParams{w, index, n, init.threshold}, primes_, cancel.flag());
  // The drainer carries outgoing rounds to the other members. It takes its copy of the party map
  // before the map is moved into the pending entry below, and its publisher's deadline matches the
  // time-out poll_pending_dkg applies.
  ecdsa::spawn_dkg_drainer(rt.compute, w, *parties, index, std::move(handles.keygen_outgoing),
                           std::move(handles.auxinfo_outgoing), h_.direct_publisher(ecdsa_dkg_request(w), now + kEcdsaDkgTimeout));
  pending_dkg_.emplace(w, EcdsaDkgPending{w, init.participants, std::move(creator).value(), now,
                                          std::move(handles.keygen_incoming), std::move(handles.auxinfo_incoming),
                                          std::move(*parties), std::move(handles.result), init.threshold, index,
                                          from.stranger, std::move(cancel)});
  log()->info("ECDSA DKG task spawned for wallet {} — waiting for completion", w);

  // Replay has to follow the emplace above: without a pending entry deliver_dkg_round would take
  // these rounds for early ones and buffer them again. Their party index could not be checked when
  // they were buffered, since no party map existed, so that check happens now.
  auto early = early_dkg_.take(w);
  if (!early.empty()) log()->info("Replaying {} early ECDSA DKG round message(s) for wallet {}", early.size(), w);
  for (auto& r : early) {
    deliver_dkg_round(r.kind, w, "", r.party_index, std::move(r.payload), r.source, r.is_broadcast, now);
  }
}

// Passes one received round to the running task, or buffers it when no run exists yet. Keygen and
// auxiliary-info rounds differ just in the channel they go to.
void EcdsaEngine::deliver_dkg_round(EarlyRound::Kind kind, const std::string& wallet_id, const std::string& agent_id,
                                    std::uint16_t party_index, WipedBytes payload,
                                    const std::optional<p2p::PeerId>& source, bool via_gossip, Instant now) {
  const bool keygen = kind == EarlyRound::Kind::Keygen;
  auto it = pending_dkg_.find(wallet_id);
  if (it == pending_dkg_.end()) {
    // A round that beat its init waits; one for a wallet already held here is late, not early.
    if (source && !h_.wallets_.contains(wallet_id)) {
      // Measured before the call because the payload is moved inside the same argument list, where
      // the order of evaluation is not fixed.
      const std::size_t bytes = payload.size();
      const std::string from = source->to_base58();
      if (early_dkg_.add(wallet_id, from, EarlyRound{kind, source, party_index, via_gossip, std::move(payload)},
                         bytes, now, h_.dkg_starter(from).stranger)) {
        log()->debug("Buffered early ECDSA DKG {} round for wallet {} from {}", keygen ? "keygen" : "auxinfo",
                     wallet_id, source->to_base58());
        return;
      }
    }
    log()->debug("No pending ECDSA DKG for wallet {} — ignoring {} round from {}", wallet_id,
                 keygen ? "keygen" : "auxinfo", agent_id);
    return;
  }
  EcdsaDkgPending& p = it->second;
  // The index inside the message must be the one the sending peer holds: a round naming party 2
  // from the peer at index 1 is dropped, and so is one from a peer with no index at all.
  if (source && p.party_map.index_of(source->to_base58()) != std::optional<std::uint16_t>(party_index)) {
    log()->warn("Dropping ECDSA DKG round for wallet {}: it names party {} but came from {}", wallet_id, party_index,
                source->to_base58());
    return;
  }
  auto& into = keygen ? p.keygen_incoming : p.auxinfo_incoming;
  // A failed send means the task has let go of its end. That is no error of the round, and
  // poll_pending_dkg will find the outcome through the result channel.
  if (!into.send(ecdsa::RawIncoming{std::move(payload), party_index, via_gossip})) {
    log()->warn("{} bridge closed for wallet {} — DKG task may have finished", keygen ? "Keygen" : "AuxInfo",
                wallet_id);
  }
}

// Only reports the wallet to listeners; the notice brings no key share and changes no stored
// wallet. This node's own share comes solely from finalize_dkg.
void EcdsaEngine::on_dkg_complete(const Dkg::Complete& complete, const std::optional<p2p::PeerId>& source) {
  const std::string& w = complete.wallet_id;
  // The notice names no sender, so it is taken only from a member of a committee this node knows,
  // and never when it contradicts the key this node holds.
  const std::vector<std::string>* committee = nullptr;
  // The committee is taken from the best knowledge at hand: stored keys first, then a running
  // generation, then recorded metadata. Only stored keys allow the announced public key to be
  // compared.
  if (auto k = h_.wallets_.find(w); k != h_.wallets_.end()) {
    committee = &k->second.participants;
    if (k->second.ecdsa_key_material && k->second.ecdsa_key_material->group_public_key != complete.group_public_key) {
      log()->warn("Dropping ECDSA DKG complete notice for wallet {}: its key differs from the one held here", w);
      return;
    }
  } else if (auto p = pending_dkg_.find(w); p != pending_dkg_.end()) {
    committee = &p->second.participants;
  } else if (auto m = h_.metadata_.find(w); m != h_.metadata_.end()) {
    committee = &m->second.committee;
  }
  if (!committee) {
    log()->debug("ECDSA DKG complete notice for unknown wallet {} — ignored", w);
    return;
  }
  if (source && std::find(committee->begin(), committee->end(), source->to_base58()) == committee->end()) {
    log()->warn("Dropping ECDSA DKG complete notice for wallet {} from non-member {}", w, source->to_base58());
    return;
  }
  log()->info("ECDSA DKG complete for wallet {} (pubkey: {} bytes)", w, complete.group_public_key.size());
  h_.emit(WalletCreated{w, base::to_hex(complete.group_public_key), "secp256k1"});
}

// Ends the run or session whose direct delivery failed and returns true if the request id belonged
// to this engine. The ids are rebuilt from the map keys for comparison, so they must come from the
// same helpers that were used when the publisher was created.
bool EcdsaEngine::on_direct_failure(const std::string& request_id, const std::string& reason) {
  for (auto& [w, p] : pending_dkg_) {
    if (ecdsa_dkg_request(w) != request_id) continue;
    const std::string wallet = w;  // erase must not read the key of the entry it removes
    log()->error("ECDSA DKG failed for wallet {}: {} — abandoning the run (a committee needs every member reachable)",
                 wallet, reason);
    pending_dkg_.erase(wallet);  // drops the bridges and cancels the prime search
    return true;
  }
  for (auto& [id, p] : pending_presign_) {
    if (ecdsa_presign_request(id) != request_id) continue;
    const std::string session = id;
    log()->error("Presigning session {} failed: {}", session, reason);
    // Extracting instead of erasing keeps the entry alive long enough to tell the pool which
    // wallet lost a session. The loop is left at once, since its iterator is no longer valid.
    auto node = pending_presign_.extract(session);
    pool_.record_session_failure(node.mapped().wallet_id);
    return true;
  }
  return false;
}

// Checks each running generation without blocking. Entries to drop and finished results are
// collected first and handled after the loop, because erasing or finalizing changes the map being
// walked.
void EcdsaEngine::poll_pending_dkg(Instant now) {
  if (pending_dkg_.empty()) return;
  log()->debug("Polling {} pending ECDSA DKG(s)", pending_dkg_.size());
  std::vector<std::string> remove;
  std::vector<std::pair<std::string, ecdsa::DkgResult>> done;
  for (auto& [w, p] : pending_dkg_) {
    const auto elapsed = now - p.started_at;
    // The time-out is tested before the result, so a key that arrives after the limit is discarded
    // even if it is already waiting in the channel.
    if (elapsed > kEcdsaDkgTimeout) {
      log()->warn("ECDSA DKG timed out for wallet {}", w);
      remove.push_back(w);
      continue;
    }
    // Reading must come before the closed() test: a task that delivers its result and ends leaves
    // a closed channel that still holds a value.
    if (auto r = p.result_rx.try_recv()) {
      if (*r) {
        log()->info("ECDSA DKG result received for wallet {}", w);
        done.emplace_back(w, std::move(*r).value());
      } else {
        log()->error("ECDSA DKG failed for wallet {}: {}", w, r->error());
        remove.push_back(w);
      }
    } else if (p.result_rx.closed()) {
      log()->error("ECDSA DKG task dropped for wallet {} (channel closed)", w);
      remove.push_back(w);
    } else {
      const std::size_t secs = whole_seconds(elapsed);
      // Progress is raised to info level in seconds that are whole multiples of the period, second
      // 0 included. Several polls within such a second each log it.
      if (secs % kEcdsaProgressPeriod.count() == 0) {
        log()->info("ECDSA DKG for wallet {} still in progress ({}s elapsed)", w, secs);
      } else {
        log()->debug("ECDSA DKG for wallet {} still in progress ({}s elapsed)", w, secs);
      }
    }
  }
  for (const auto& w : remove) pending_dkg_.erase(w);
  for (auto& [w, result] : done) finalize_dkg(w, std::move(result));
}

// Turns a finished run into a stored, served and announced wallet. The order matters: derive the
// address, persist the keys, then put them into the tables, and announce last, so a failure on the
// way leaves nothing announced.
void EcdsaEngine::finalize_dkg(const std::string& wallet_id, ecdsa::DkgResult result) {
  // Taking the entry out ends the run whatever follows; an early return below does not put it
  // back. `p` refers into `node`, which lives until the function returns.
  auto node = pending_dkg_.extract(wallet_id);
  if (node.empty()) return;
  EcdsaDkgPending& p = node.mapped();
  log()->info("ECDSA DKG complete for wallet {} — storing key material and broadcasting", wallet_id);
  auto material = result.to_key_material();
  // Derived before anything is stored, so a group key that yields no address never becomes a
  // wallet.
  auto address = frost_trait::derive_chain_address(material.group_public_key, CurveType::Secp256k1);
  if (!address) {
    log()->error("ECDSA DKG for wallet {} failed: {}", wallet_id, address.error());
    return;
  }
  // The stored form carries a FROST pair for every wallet; for an ECDSA wallet it belongs to an
  // unrelated random key, dealt 3-of-3, and never signs.
  using Secp = frost::Secp256k1Sha256;
  auto dealt = frost::split<Secp>(Secp::Scalar::random(), /*max_signers=*/3, /*min_signers=*/3);
  // Identifier 1 picks one of the three dealt shares, and the same value becomes our_frost_id, so
  // the placeholder package and its recorded identifier agree. It is unrelated to the ECDSA party
  // index.
  const auto one = *SecpIdentifier::from_u16(1);
  if (!dealt || !dealt->shares.contains(one)) {
    log()->error("ECDSA DKG for wallet {} failed: could not deal the placeholder FROST packages", wallet_id);
    return;
  }
  auto placeholder = frost::key_package_from_secret_share<Secp>(dealt->shares.at(one));
  if (!placeholder) {
    log()->error("ECDSA DKG for wallet {} failed: could not deal the placeholder FROST packages", wallet_id);
    return;
  }
  const std::size_t n = p.participants.size();
  // use_ecdsa together with ecdsa_key_material is what makes ecdsa_wallet() accept this entry.
  // Participants and threshold come from the init this node joined, not from the result.
  storage::WalletKeys keys{.curve = storage::CurveType::Secp256k1,
                           .use_ecdsa = true,
                           .key_package = std::move(placeholder).value(),
                           .public_key_package = dealt->public_key_package,
                           .ed_key_package = std::nullopt,
                           .ed_public_key_package = std::nullopt,
                           .ecdsa_key_material = std::move(material),
                           .our_party_index = p.party_index,
                           .participants = p.participants,
                           .threshold = p.threshold,
                           .our_frost_id = one,
                           .epoch = 0};
  // Copied out now because `keys` is moved into the wallet table before the key is published and
  // emitted.
  const std::vector<std::uint8_t> group_key = keys.ecdsa_key_material->group_public_key;
  // As for FROST wallets: a share that could not be stored is not announced, since after a restart
  // this member could not bring it back and the committee would be weaker than everyone believes.
  if (auto stored = h_.persist_wallet(wallet_id, keys); !stored) {
    log()->error("ECDSA DKG for wallet {} failed: its key share could not be stored ({}) — no completion notice",
                 wallet_id, stored.error());
    return;
  }
  // Served from now on as a restart would serve it: in the nonce pool with every stored wallet.
  h_.register_for_signing(wallet_id, keys);
  h_.wallets_.insert_or_assign(wallet_id, std::move(keys));
  ++h_.wallets_changed_;
  h_.persist_metadata(wallet_id, "secp256k1", *address, p.participants, p.threshold, 0, p.creator);
  pool_.register_wallet(wallet_id, p.creator.value_or(""));
  if (auto topic = topics::wallet_signing_topic(wallet_id)) {
    (void)h_.publish_tx_.send(PublishRequest{*topic, {}});
  }
  // The other members compare this group key with their own in on_dkg_complete and drop the notice
  // if the two differ.
  h_.publish(std::string(topics::kEcdsaDkgTopic),
             base::compact::encode<WipedBytes>(Dkg{Dkg::Complete{wallet_id, Bytes(group_key.begin(), group_key.end())}}));
  h_.emit(WalletCreated{wallet_id, base::to_hex(group_key), "secp256k1"});
  log()->info("ECDSA wallet {} created — address: {}, scheme: ecdsa, threshold: {}/{}", wallet_id, *address,
              p.threshold, n);
}

// ---------------------------------------------------------------------------------------------
// Presigning

void EcdsaEngine::trigger_presigning_replenishment() {
  // A session that has been announced but not yet joined here. The ids and parties are owned
  // copies, because joining happens after the loop over wallets has ended.
  struct Announced {
    std::string session_id, wallet_id;
    std::vector<std::uint16_t> parties;
  };
  std::vector<Announced> announced;
  pool_.give_back_idle(usable());  // wallets nobody signs with leave the room to those in use
  for (const auto& [wallet_id, count] : pool_.wallets_needing_replenishment(usable())) {
    const auto* keys = ecdsa_wallet(wallet_id);
    if (!keys) continue;
    const auto& m = *keys->ecdsa_key_material;
    // Every member makes the same choice from the heartbeats it hears: the lowest `threshold` live
    // parties, announced by the lowest of them.
    std::vector<std::uint16_t> parties = live_parties(*keys);
    // For a 2-of-3 wallet with parties 0, 1 and 2 live, party 0 announces [0, 1]. If party 0 falls
    // silent, party 1 becomes the lowest and announces [1, 2]. With fewer live parties than the
    // threshold nobody announces.
    if (parties.size() < m.threshold || parties.front() != m.party_index) continue;
    parties.resize(m.threshold);
    // Caps how many sessions one call starts for a wallet; what is still lacking is left for a
    // later call.
    const std::size_t sessions = std::min(count, kPresignSessionsPerRun);
    const std::uint64_t t = unix_millis();
    for (std::size_t k = 0; k < sessions; ++k) {
      // The clock value separates runs and the trailing number separates sessions within a run, so
      // a run of two gives ids ending in -0 and -1 after the same time stamp.
      std::string session_id = wallet_id + "-replenish-" + std::to_string(t) + "-" + std::to_string(k);
      h_.publish(std::string(topics::kEcdsaPresignTopic),
                 base::compact::encode<WipedBytes>(Presign{Presign::InitPresign{session_id, wallet_id, parties}}));
      announced.push_back({std::move(session_id), wallet_id, parties});
    }
  }
  // This node joins its own sessions through the same path as the other members, with no source to
  // mark them as local. The liveness and running-session checks therefore apply to it too.
  for (const auto& a : announced) on_presign_init(a.session_id, a.wallet_id, a.parties, std::nullopt, Clock::now());
}

// Decides whether to join an announced session and, if so, starts its task. The refusals come
// before any work is spawned, because a session occupies one of the wallet's running slots until
// it finishes, fails or is given up.
void EcdsaEngine::on_presign_init(const std::string& session_id, const std::string& wallet_id,
                                  const std::vector<std::uint16_t>& party_indices,
                                  const std::optional<p2p::PeerId>& source, Instant now) {
  if (pending_presign_.contains(session_id)) {
    log()->debug("Presigning session {} already in progress", session_id);
    return;
  }
  auto it = h_.wallets_.find(wallet_id);
  if (it == h_.wallets_.end()) {
    log()->warn("No keys for wallet {} — cannot start presigning session {}", wallet_id, session_id);
    return;
  }
  const storage::WalletKeys& keys = it->second;
  if (!keys.ecdsa_key_material) {
    log()->warn("No ECDSA key material for wallet {} — cannot presign", wallet_id);
    return;
  }
  const auto& m = *keys.ecdsa_key_material;
  const std::uint16_t own = m.party_index;
  // Besides skipping sessions meant for others, this rules out an empty list, which makes the
  // front() and back() calls below valid.
  if (std::find(party_indices.begin(), party_indices.end(), own) == party_indices.end()) {
    log()->debug("Not selected for presigning session {} (our_index={})", session_id, own);
    return;
  }
  if (!topics::is_valid_wire_id(session_id)) {
    log()->warn("Refusing presigning session for wallet {}: session id is not a valid id", wallet_id);
    return;
  }
  // Looks for a neighbouring pair that does not rise. With strict order proven there are no
  // duplicates, and checking the last index is enough to bound the whole list: for a 2-of-3 wallet
  // [0, 2] passes, while [2, 0], [1, 1], [0, 3] and [1] are refused.
  const bool ascending = std::adjacent_find(party_indices.begin(), party_indices.end(),
                                            [](auto a, auto b) { return a >= b; }) == party_indices.end();
  if (!ascending || party_indices.size() < m.threshold || party_indices.back() >= m.n_parties) {
    log()->warn("Refusing presigning session {}: parties {} do not fit a {}-of-{} wallet", session_id,
                list_text(party_indices), m.threshold, m.n_parties);
    return;
  }
  // Sessions are started by their lowest party alone; anyone else's announcement would only spend
  // our work.
  if (!sender_is(keys, party_indices.front(), source)) {
    log()->warn("Refusing presigning session {} for wallet {}: announced by {}, not by its party {}", session_id,
                wallet_id, source_text(source), party_indices.front());
    return;
  }
  // A session with a member this node does not hear would only end at its time-out.
  if (auto gone = first_not_live(keys, party_indices)) {
    log()->warn("Refusing presigning session {} for wallet {}: party {} is not live here", session_id, wallet_id,
                *gone);
    return;
  }
  // Counts the sessions of this wallet alone, so a busy wallet does not use up the allowance of
  // another.
  const auto running = static_cast<std::size_t>(std::count_if(
      pending_presign_.begin(), pending_presign_.end(), [&](const auto& kv) { return kv.second.wallet_id == wallet_id; }));
  if (running >= kMaxRunningPresignPerWallet) {
    log()->warn("Refusing presigning session {}: {} sessions of wallet {} already running (max {})", session_id,
                running, wallet_id, kMaxRunningPresignPerWallet);
    return;
  }
  log()->info("Starting presigning session {} for wallet {} (party {}, participants={})", session_id, wallet_id, own,
              list_text(party_indices));
  const auto& rt = runtime();
  auto handles = ecdsa::setup_presigning(rt, ecdsa::PresignParams{session_id, wallet_id, own, party_indices},
                                         base::SecretString(m.key_share_json));
  // The drainer gets a copy of this map to address its peers, and the original then moves into the
  // pending entry, so the two calls below must keep this order.
  auto parties = ecdsa::PartyMap::create(keys.participants, h_.local_id_);
  ecdsa::spawn_presign_drainer(rt.compute, session_id, wallet_id, own, parties, std::move(handles.outgoing),
                               h_.direct_publisher(ecdsa_presign_request(session_id), now + kPresignTimeout));
  // The party list is kept because it is needed twice later: to notice a member going silent, and
  // to store with the presignature so that usable() can judge it.
  pending_presign_.emplace(session_id, PendingPresigning{session_id, wallet_id, now, std::move(handles.incoming),
                                                         std::move(handles.result), std::move(parties),
                                                         party_indices});
  // Tells the pool that one more presignature is on its way. The entry's end is reported through
  // one of the record_session calls, so a new way of ending a session must report as well.
  pool_.mark_replenishing(wallet_id, 1);

  // As with key generation, replay waits until the pending entry exists, or the rounds would go
  // back into the buffer.
  auto early = early_presign_.take(session_id);
  if (!early.empty()) log()->info("Replaying {} early presigning round(s) for session {}", early.size(), session_id);
  for (auto& r : early) {
    deliver_presign_round(session_id, wallet_id, "", r.party_index,
                          r.is_broadcast ? std::nullopt : std::optional<std::uint16_t>(own), std::move(r.payload),
                          r.source, now);
  }
}

// Routes one presigning round to its session or lets it wait for the announcement. A round without
// `target` is a broadcast, and that flag is passed on to the task.
void EcdsaEngine::deliver_presign_round(const std::string& session_id, const std::string& wallet_id,
                                        const std::string& agent_id, std::uint16_t party_index,
                                        std::optional<std::uint16_t> target, WipedBytes payload,
                                        const std::optional<p2p::PeerId>& source, Instant now) {
  const auto* keys = ecdsa_wallet(wallet_id);
  auto it = pending_presign_.find(session_id);
  if (it == pending_presign_.end()) {
    // Only rounds of a wallet this node holds, from the member holding the named index, may wait
    // for their announcement.
    if (keys && source && sender_is(*keys, party_index, source) && topics::is_valid_wire_id(session_id)) {
      const std::size_t bytes = payload.size();
      if (early_presign_.add(session_id, source->to_base58(),
                             EarlyRound{EarlyRound::Kind::Presign, source, party_index, !target.has_value(),
                                        std::move(payload)},
                             bytes, now)) {
        log()->debug("Buffered early presigning round for session {} from party {}", session_id, party_index);
        return;
      }
    }
    log()->debug("No pending presigning session {} — ignoring round from {}", session_id, agent_id);
    return;
  }
  // The wallet must match as well as the sender: the index is checked against the wallet the
  // message names, which proves nothing about a session belonging to a different wallet.
  if (it->second.wallet_id != wallet_id || !keys || !sender_is(*keys, party_index, source)) {
    log()->warn("Dropping presigning round for session {}: it names party {} but came from {}", session_id,
                party_index, source_text(source));
    return;
  }
  if (!it->second.incoming.send(ecdsa::RawIncoming{std::move(payload), party_index, !target.has_value()})) {
    log()->warn("Presigning bridge closed for session {} — task may have finished", session_id);
  }
}

// Collects finished presigning sessions, frees the slots of dead ones, and then lets waiting sign
// requests use what was added. It is also where overdue sign requests and old buffers are cleared.
void EcdsaEngine::poll_pending_presigning(Instant now) {
  // Runs first and regardless of whether a session is pending, so requests that have run out of
  // time are gone before new presignatures are given out below.
  expire(now);
  std::vector<std::string> failed, abandoned;
  std::vector<std::pair<std::string, ecdsa::PresignResult>> done;
  for (auto& [id, p] : pending_presign_) {
    if (now - p.started_at > kPresignTimeout) {
      log()->warn("Presigning session {} timed out", id);
      failed.push_back(id);
    } else if (auto r = p.result_rx.try_recv()) {
      if (*r) {
        done.emplace_back(id, std::move(*r).value());
      } else {
        log()->error("Presigning session {} failed: {}", id, r->error());
        failed.push_back(id);
      }
    } else if (p.result_rx.closed()) {
      log()->error("Presigning task dropped for session {}", id);
      failed.push_back(id);
    } else if (const auto* keys = ecdsa_wallet(p.wallet_id)) {
      // A party that went silent will never send its rounds: the slot goes to a session of the
      // members still here instead of waiting out the time-out.
      if (auto gone = first_not_live(*keys, p.parties)) {
        log()->warn("Presigning session {} given up: party {} is no longer live", id, *gone);
        abandoned.push_back(id);
      }
    }
  }
  // Failed and abandoned sessions are reported to the pool through different calls, keeping a
  // broken protocol run apart from a member that merely went away.
  for (const auto& id : failed) {
    auto node = pending_presign_.extract(id);
    pool_.record_session_failure(node.mapped().wallet_id);
  }
  for (const auto& id : abandoned) {
    auto node = pending_presign_.extract(id);
    pool_.record_session_abandoned(node.mapped().wallet_id);
  }
  std::set<std::string> replenished;
  for (auto& [id, result] : done) {
    auto node = pending_presign_.extract(id);
    if (node.empty()) continue;
    const std::string& wallet_id = node.mapped().wallet_id;
    log()->info("Presigning session {} complete for wallet {} — adding to pool", id, wallet_id);
    (void)pool_.push_presignature_with_session(wallet_id, result.session_id, std::move(result.presignature),
                                               node.mapped().parties);
    pool_.record_session_success(wallet_id);
    // The announcing party tells the committee, so that members holding no presignatures of their
    // own know whether a sign request they take can be signed now.
    const auto* keys = ecdsa_wallet(wallet_id);
    // The lowest party announced the session, so it alone reports completion and the committee
    // gets one notice instead of one from each member.
    if (keys && !node.mapped().parties.empty() && node.mapped().parties.front() == keys->ecdsa_key_material->party_index)
      h_.publish(std::string(topics::kEcdsaPresignTopic),
                 base::compact::encode<WipedBytes>(Presign{Presign::PresignComplete{result.session_id, wallet_id}}));
    replenished.insert(wallet_id);
  }
  // A request that reached the naming member while its wallet's pool was empty is still waiting
  // for its time to run out: it takes one of the new presignatures instead of failing with the
  // pool full again.
  if (replenished.empty()) return;
  // Likewise a signer whose half of the named session was not in its pool yet when the partial
  // came answers it now that it is.
  std::vector<std::string> waiting;
  // The ids are copied first because naming or combining below can erase entries from signing_.
  for (const auto& [request_id, state] : signing_)
    if (replenished.contains(state.wallet_id)) waiting.push_back(request_id);
  for (const auto& request_id : waiting) {
    // Looked up again for each id, since work done for an earlier request may have changed the
    // map.
    auto it = signing_.find(request_id);
    if (it == signing_.end()) continue;
    const auto* keys = ecdsa_wallet(it->second.wallet_id);
    if (!keys) continue;
    EcdsaSigningState& state = it->second;
    // Leadership is judged afresh: a member that was waiting for another to name a session may be
    // the lowest live party by now. It names one only if the request has spent nothing so far and
    // is marked as lacking a presignature.
    if (leads(*keys)) {
      if (state.own_sessions.empty() && state.pending_failure == std::string(kNoPresignatureText))
        (void)name_presignature(request_id, state, now);
      continue;
    }
    // Gathered before acting, because contribute() writes to the same partials map this loop
    // reads. Sessions already answered are skipped, and so are those whose half is still not in
    // the pool.
    std::vector<std::string> named;
    for (const auto& [session, partials] : state.partials)
      if (!state.own_sessions.contains(session) && pool_.holds_session(state.wallet_id, session))
        named.push_back(session);
    for (const auto& session : named) {
      (void)contribute(request_id, state, session, *keys);
      // contribute() stores this node's partial without trying to combine, so the threshold is
      // tested here. With threshold 2 and the naming party's partial already held, adding ours
      // makes two. The loop must stop afterwards, since a successful combine erases `state`.
      if (state.partials[session].size() >= state.threshold) {
        try_combine(request_id, session);
        break;
      }
    }
  }
}

// Sends each kind of presign and signing message to its handler. Partial signatures get their
// checks here, before they can be buffered or cause a presignature to be spent.
void EcdsaEngine::handle_presign_message(Presign message, const std::optional<p2p::PeerId>& source, Instant now) {
  std::visit(
      [&](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, Presign::InitPresign>) {
          log()->info("Received ECDSA presign init: session={}, wallet={}, parties={}", m.session_id, m.wallet_id,
                      list_text(m.party_indices));
          on_presign_init(m.session_id, m.wallet_id, m.party_indices, source, now);
        } else if constexpr (std::is_same_v<M, Presign::PresignRound>) {
          deliver_presign_round(m.session_id, m.wallet_id, m.agent_id, m.party_index, m.target,
                                WipedBytes(m.payload.begin(), m.payload.end()), source, now);
        } else if constexpr (std::is_same_v<M, Presign::PresignComplete>) {
          log()->info("ECDSA presigning complete: session={}, wallet={}", m.session_id, m.wallet_id);
          note_session_ready(m.wallet_id, m.session_id, source);
        } else if constexpr (std::is_same_v<M, Presign::EcdsaPartialSig>) {
          log()->debug("Received ECDSA partial sig for {} from party {} (session={})", m.request_id, m.party_index,
                       m.presign_session_id);
          const auto* keys = ecdsa_wallet(m.wallet_id);
          if (!keys) {
            log()->debug("No ECDSA keys for wallet {} — ignoring partial for {}", m.wallet_id, m.request_id);
            return;
          }
          // The index decides whose partial this is when partials are counted towards the
          // threshold, so a sender naming someone else's index must be stopped before that.
          if (!sender_is(*keys, m.party_index, source)) {
            log()->warn("Dropping ECDSA partial sig for {}: it names party {} but came from {}", m.request_id,
                        m.party_index, source_text(source));
            return;
          }
          // That session is spent, whoever completes the request.
          if (auto heard = heard_ready_.find(m.wallet_id); heard != heard_ready_.end())
            heard_ready_changes_ += heard->second.erase(m.presign_session_id);
          // Bounds the size before the partial is buffered or copied into a request's state.
          if (m.partial_sig.size() > cggmp::kMaxPartialJsonBytes) {
            log()->warn("Dropping ECDSA partial sig for {} from party {}: {} bytes, its form takes at most {}",
                        m.request_id, m.party_index, m.partial_sig.size(), cggmp::kMaxPartialJsonBytes);
            return;
          }
          // Buffered only if neither this engine nor the session store knows the request. One
          // known to the store alone is passed on, and on_partial_sig builds the missing state
          // from it.
          if (!signing_.contains(m.request_id) && !h_.sessions_.get_signing(m.request_id) && source) {
            // It beat the sign request here; it waits for it.
            const std::size_t bytes = m.partial_sig.size() + m.presign_session_id.size();
            // Copied because `m` is moved into the buffer by the next call, while the log lines
            // still need the id.
            std::string request_id = m.request_id;
            if (early_partials_.add(request_id, source->to_base58(), EarlyPartial{source, std::move(m)}, bytes, now)) {
              log()->debug("Buffered early ECDSA partial sig for {}", request_id);
              return;
            }
            log()->debug("No signing session for {} — cannot participate", request_id);
            return;
          }
          on_partial_sig(m.request_id, m.wallet_id, m.party_index, m.presign_session_id,
                         std::string(m.partial_sig.begin(), m.partial_sig.end()), now);
        } else {
          log()->info("Received ECDSA final signature for {} ({} bytes)", m.request_id, m.signature.size());
          on_final_sig(m, now);
        }
      },
      std::move(message.body));
}

// ---------------------------------------------------------------------------------------------
// Online signing

void EcdsaEngine::publish_partial(const std::string& request_id, const std::string& wallet_id, std::uint16_t index,
                                  const std::string& session_id, const std::string& partial) {
  h_.publish(std::string(topics::kEcdsaPresignTopic),
             base::compact::encode<WipedBytes>(Presign{Presign::EcdsaPartialSig{
                 request_id, wallet_id, index, session_id, Bytes(partial.begin(), partial.end())}}));
}

// Takes a presignature for the request and broadcasts this node's partial from it. True means that
// a presignature was spent, not that a partial went out; false means nothing was taken and `state`
// is unchanged.
bool EcdsaEngine::name_presignature(const std::string& request_id, EcdsaSigningState& state, Instant now) {
  const auto* keys = ecdsa_wallet(state.wallet_id);
  if (!keys) return false;
  const std::uint16_t own = keys->ecdsa_key_material->party_index;
  // Popping removes the presignature before it is used, and it is not returned even if issuing
  // fails. Signing two different digests with the same presignature would expose the private key.
  auto popped = pool_.pop_earliest_session(state.wallet_id, usable());
  if (!popped) return false;
  log()->info("ECDSA signing {} for wallet {} — using presignature from session {}", request_id, state.wallet_id,
              popped->session_id);
  state.own_sessions.insert(popped->session_id);
  state.pending_failure.reset();
  auto partial = ecdsa::issue_partial_signature(popped->presignature.view(), state.message_hash);
  if (!partial) {
    log()->error("Failed to issue ECDSA partial signature for {}: {}", request_id, partial.error());
    // Not reported at once: the request stays open, and expire uses this text if no other session
    // completes it in time.
    state.pending_failure = "ECDSA partial sig failed: " + partial.error();
    return true;
  }
  // Copied because on_partial_sig below may combine and erase the entry `state` refers to. After
  // that call `state` must not be touched.
  const std::string wallet_id = state.wallet_id;
  const std::uint16_t threshold = state.threshold;
  publish_partial(request_id, wallet_id, own, popped->session_id, *partial);
  // This node's partial is counted by the same path as everyone else's. It carries the node's own
  // index, so on_partial_sig does not try to answer it with another contribution.
  on_partial_sig(request_id, wallet_id, own, popped->session_id, std::move(partial).value(), now);
  log()->info("ECDSA partial signature broadcast for {} (waiting for {} total)", request_id, threshold);
  return true;
}

// Opens a signing request and, if this node is the lowest live party, names the presignature to
// use. Other members wait for that party's partial and answer it through contribute().
void EcdsaEngine::on_sign_request(const std::string& request_id, const std::string& wallet_id, Bytes message,
                                  Instant now) {
  auto it = h_.wallets_.find(wallet_id);
  if (it == h_.wallets_.end()) {
    log()->warn("No keys for wallet {} — cannot ECDSA sign {}", wallet_id, request_id);
    return;
  }
  const storage::WalletKeys& keys = it->second;
  if (!keys.ecdsa_key_material) {
    log()->warn("No ECDSA key material for wallet {} — cannot sign {}", wallet_id, request_id);
    return;
  }
  const std::uint16_t own = keys.ecdsa_key_material->party_index;
  // Computed before the message is moved into the session store on the next line.
  const ecdsa::Bytes32 hash = ecdsa::message_hash(message);
  h_.sessions_.start_signing(request_id, wallet_id, std::move(message), keys.threshold, now);
  // A request id seen before gets a fresh state here, without the partials and spent sessions of
  // the earlier attempt.
  EcdsaSigningState& state = signing_.insert_or_assign(request_id, EcdsaSigningState{wallet_id, now, {}, hash,
                                                                                      keys.threshold, {}, {}})
                                 .first->second;
  // The request is open again, so the record of its earlier failure must not be consulted any
  // more.
  failed_.erase(request_id);
  // The lowest live party is in every session made since it was, so it names the presignature for
  // each request and the other signers answer its partial with theirs for that session. A choice
  // each member made on its own would depend on the order in which concurrent requests reach it,
  // and would differ.
  const auto live = live_parties(keys);
  if (live.empty() || live.front() != own) {
    const auto* pooled = pool_.wallet(wallet_id);
    // The text is prepared now but reported only by expire. The two cases are kept apart because
    // poll_pending_presigning looks for kNoPresignatureText when deciding whether new
    // presignatures can rescue the request.
    state.pending_failure = pooled && !pooled->available.empty()
                                ? std::string("ECDSA signing timed out: the naming party named no presignature held here")
                                : std::string(kNoPresignatureText);
    log()->info("ECDSA signing {} for wallet {}: waiting for party {} to name the presignature", request_id, wallet_id,
                live.empty() ? own : live.front());
  } else if (!name_presignature(request_id, state, now)) {
    log()->info("ECDSA signing {} for wallet {}: no presignature here", request_id, wallet_id);
    state.pending_failure = std::string(kNoPresignatureText);
  }
  // Partials that beat the request are taken up last, when the state they count towards exists.
  // Their senders were checked before they were buffered.
  for (auto& e : early_partials_.take(request_id)) {
    if (!signing_.contains(request_id)) break;  // already combined
    on_partial_sig(e.partial.request_id, e.partial.wallet_id, e.partial.party_index, e.partial.presign_session_id,
                   std::string(e.partial.partial_sig.begin(), e.partial.partial_sig.end()), now);
  }
}

// Answers another party's partial with this node's own for the same session, spending the matching
// presignature. The return value is set only when a different session was used instead; otherwise
// it is empty, whether or not a partial was issued. The caller has to check the threshold itself.
std::optional<std::string> EcdsaEngine::contribute(const std::string& request_id, EcdsaSigningState& state,
                                                   const std::string& session_id, const storage::WalletKeys& keys) {
  // Answers a session at most once per request and limits how many presignatures a single request
  // can use up, however many session ids the partials name.
  if (state.own_sessions.contains(session_id) || state.own_sessions.size() >= kMaxSessionsPerRequest)
    return std::nullopt;
  std::string session = session_id;
  base::SecretString presignature;
  if (pool_.holds_session(state.wallet_id, session_id)) {
    auto popped = pool_.pop_by_session_id(state.wallet_id, session_id);
    if (!popped) return std::nullopt;
    presignature = std::move(popped->second);
  } else {
    // Members outside the parties that presign now never hold one: for them this is the normal case.
    const auto& m = *keys.ecdsa_key_material;
    auto presigning = live_parties(keys);
    // Keeps the lowest `threshold` live parties, the same choice replenishment makes. In a 2-of-3
    // wallet with all live this is {0, 1}, so party 2 goes no further.
    if (presigning.size() > m.threshold) presigning.resize(m.threshold);
    // Switching to another session is allowed only as this node's first contribution to the
    // request. Otherwise members lacking each other's sessions could keep answering with new ones
    // and drain the pool.
    if (!state.own_sessions.empty() || !std::binary_search(presigning.begin(), presigning.end(), m.party_index))
      return std::nullopt;
    log()->warn("No matching presignature for session {} in wallet {}", session_id, state.wallet_id);
    // The other half of that session is gone here (lost in a restart of this member, or never
    // collected), and waiting for it would fail the request. This member answers with the earliest
    // session it does hold instead; whoever holds that one answers it in turn, so the request
    // completes on a session made since. The named presignature spent elsewhere was of no use.
    auto earliest = pool_.pop_earliest_session(state.wallet_id, usable());
    if (!earliest) return std::nullopt;
    session = std::move(earliest->session_id);
    presignature = std::move(earliest->presignature);
    log()->info("ECDSA: answering {} with presignature from session {} instead", request_id, session);
  }
  // Marked as used before issuing, so a failed attempt is not repeated for this session.
  state.own_sessions.insert(session);
  auto partial = ecdsa::issue_partial_signature(presignature.view(), state.message_hash);
  if (!partial) {
    log()->error("Failed to issue matching partial sig for {}: {}", request_id, partial.error());
    return std::nullopt;
  }
  const std::uint16_t own = keys.ecdsa_key_material->party_index;
  publish_partial(request_id, state.wallet_id, own, session, *partial);
  state.partials[session].emplace(own, std::move(partial).value());
  log()->info("ECDSA: issued matching partial for {} (session={})", request_id, session);
  // Tells the caller to look at the substitute session too, since partials for it may have been
  // collected already.
  if (session != session_id) return session;
  return std::nullopt;
}

// Counts one partial towards its request, first adding this node's answer, and combines once the
// threshold is reached. Both the node's own partials and those from peers come through here.
void EcdsaEngine::on_partial_sig(const std::string& request_id, const std::string& wallet_id,
                                 std::uint16_t party_index, const std::string& presign_session_id,
                                 std::string partial_sig, Instant now) {
  const auto* keys = ecdsa_wallet(wallet_id);
  auto it = signing_.find(request_id);
  if (it == signing_.end()) {
    if (!keys) return;
    const auto* session = h_.sessions_.get_signing(request_id);
    if (!session) {
      log()->debug("No signing session for {} — cannot participate", request_id);
      return;
    }
    // A late partial for a finished request must not rebuild its state, because that could spend
    // another presignature for nothing.
    if (!session->active() || session->wallet_id != wallet_id) {
      log()->debug("Signing request {} is already finished here — ignoring a late partial", request_id);
      return;
    }
    // The session store knows the request but this engine holds no state for it, so the state is
    // rebuilt from there. The session's original start time is used, so the late partial does not
    // extend the time-out.
    it = signing_
             .emplace(request_id, EcdsaSigningState{wallet_id, session->started_at, {},
                                                    ecdsa::message_hash(session->message), keys->threshold, {}, {}})
             .first;
  }
  EcdsaSigningState& state = it->second;
  if (state.wallet_id != wallet_id) {
    log()->warn("Dropping ECDSA partial sig for {}: it names wallet {}, the request is for {}", request_id, wallet_id,
                state.wallet_id);
    return;
  }
  std::optional<std::string> answered;
  // The node's own partial is skipped, as it needs no answer. Contributing comes before the count:
  // when party 0's partial for a session reaches party 1 of a 2-of-3 wallet, party 1 adds its own
  // first, then party 0's makes 2/2 and the combine starts.
  if (keys && party_index != keys->ecdsa_key_material->party_index)
    answered = contribute(request_id, state, presign_session_id, *keys);
  auto& held = state.partials[presign_session_id];
  // The first partial from a party for a session stands; a repeat is ignored and does not raise
  // the count.
  if (!held.emplace(party_index, std::move(partial_sig)).second) {
    log()->debug("Duplicate ECDSA partial sig from party {} for {}", party_index, request_id);
  } else {
    log()->info("ECDSA partial sig collected for {}: {}/{} parties", request_id, held.size(), state.threshold);
    if (held.size() >= state.threshold) {
      try_combine(request_id, presign_session_id);
      // A successful combine has erased the state, so nothing below may run.
      return;
    }
  }
  // This member answered with another session than the one named; partials of that one may be
  // here already, enough to combine.
  if (!answered) return;
  const auto& partials = state.partials[*answered];
  if (partials.size() >= state.threshold) try_combine(request_id, *answered);
}

// Combines the collected partials of one session into the final signature, records it and
// broadcasts it. Callers make sure the session has at least `threshold` partials; this method does
// not check again. `request_id` must not refer to the key inside signing_, as it is still used
// after the entry is erased.
void EcdsaEngine::try_combine(const std::string& request_id, const std::string& session_id) {
  auto it = signing_.find(request_id);
  if (it == signing_.end()) return;
  EcdsaSigningState& state = it->second;
  auto k = h_.wallets_.find(state.wallet_id);
  if (k == h_.wallets_.end()) {
    log()->error("No keys for wallet {} during combine", state.wallet_id);
    return;
  }
  if (!k->second.ecdsa_key_material) {
    log()->error("No ECDSA key material for wallet {} during combine", state.wallet_id);
    return;
  }
  const auto& group_key = k->second.ecdsa_key_material->group_public_key;
  // The partials are taken out for good. If combining fails they are not tried again, and partials
  // arriving later for this session start counting from zero.
  auto node = state.partials.extract(session_id);
  std::vector<std::string> texts;
  std::vector<std::uint16_t> indices;
  for (auto& [index, text] : node.mapped()) {
    indices.push_back(index);
    texts.push_back(std::move(text));
  }
  log()->info("ECDSA combining {} partials for {} — msg_hash: 0x{}, group_pk: 0x{}, party_indices: {}", texts.size(),
              request_id, base::to_hex(state.message_hash), base::to_hex(group_key), list_text(indices));
  auto sig = ecdsa::combine_partial_signatures(texts, group_key, state.message_hash);
  if (!sig) {
    // Another session may still complete the request, so its failure waits for the time-out.
    log()->error("ECDSA combine failed for {}: {}", request_id, sig.error());
    state.pending_failure = "ECDSA combine failed: " + sig.error();
    return;
  }
  const auto& g = *sig;
  // The log shows the first four bytes and the last one, index 64, which is the recovery value v.
  log()->info("✅ ECDSA signing complete for {} — sig: 0x{}...{:02x} (v={})", request_id,
              base::to_hex(std::span<const std::uint8_t>(g.data(), 4)), g[64], g[64]);
  signing_.erase(it);
  record_signature(request_id, g);
  h_.publish(std::string(topics::kEcdsaPresignTopic),
             base::compact::encode<WipedBytes>(Presign{Presign::EcdsaFinalSig{request_id, Bytes(g.begin(), g.end())}}));
  // Counted where the signature is combined. A node that merely receives the final signature
  // through on_final_sig does not raise these counters.
  ++signatures_completed_;
  h_.throughput_.record(Clock::now());  // the node's signature counters cover both schemes
}

// Stores the result in the session store, where it can be polled. It accepts requests that are
// still open and those that failed a short while ago; a request known to neither is ignored.
void EcdsaEngine::record_signature(const std::string& request_id, const ecdsa::RecoverableSignature& signature) {
  const auto* session = h_.sessions_.get_signing(request_id);
  if (session && session->round == sessions::SigningRound::Complete) return;  // the first signature stands
  if (!session) {
    // Its failure was already reported; the result poll now reports the signature instead.
    auto f = failed_.find(request_id);
    if (f == failed_.end()) return;
    // The session is opened again from the remembered request just so that complete_signing below
    // has one to complete.
    h_.sessions_.start_signing(request_id, f->second.wallet_id, f->second.message, f->second.threshold);
    failed_.erase(f);
  }
  h_.sessions_.complete_signing(request_id, Bytes(signature.begin(), signature.end()));
}

// Accepts a signature combined by another member, which lets a node finish a request even if it
// never gathered enough partials. Nothing is recorded before the signature has been verified.
void EcdsaEngine::on_final_sig(const Presign::EcdsaFinalSig& final_sig, Instant now) {
  const std::string& request_id = final_sig.request_id;
  std::string wallet_id;
  ecdsa::Bytes32 hash{};
  if (const auto* session = h_.sessions_.get_signing(request_id)) {
    if (session->round == sessions::SigningRound::Complete) {
      log()->debug("Signing request {} already complete — ignoring a further final signature", request_id);
      return;
    }
    wallet_id = session->wallet_id;
    // The digest comes from the message this node stored for the request; the notice carries none
    // that could be used instead.
    hash = ecdsa::message_hash(session->message);
  } else if (auto f = failed_.find(request_id); f != failed_.end()) {
    wallet_id = f->second.wallet_id;
    hash = f->second.message_hash;
  } else {
    return;  // not a request of this node
  }
  const auto* keys = ecdsa_wallet(wallet_id);
  if (!keys) return;
  // Anyone can publish bytes; only a signature by the wallet's own key over this request's digest
  // is its result.
  auto expected = ecdsa::pubkey_to_eth_address(keys->ecdsa_key_material->group_public_key);
  auto signer = ecdsa::recover_eth_address(final_sig.signature, hash);
  if (!expected || !signer || *signer != *expected) {
    log()->warn("Dropping ECDSA final signature for {}: {}", request_id,
                signer ? std::string("it was not made by the wallet's key over the request's digest") : signer.error());
    return;
  }
  ecdsa::RecoverableSignature sig{};
  std::copy(final_sig.signature.begin(), final_sig.signature.end(), sig.begin());
  signing_.erase(request_id);
  record_signature(request_id, sig);
  (void)now;
}

// Remembers that a presigning session is complete at the members that took part, for use by
// presign_readiness when this node is not one of them. An id is removed again when a partial
// naming that session arrives.
void EcdsaEngine::note_session_ready(const std::string& wallet_id, const std::string& session_id,
                                     const std::optional<p2p::PeerId>& source) {
  const auto* keys = ecdsa_wallet(wallet_id);
  if (!keys || !source || !topics::is_valid_wire_id(session_id)) return;
  // Only the committee's word counts; which of them announced it is not checked, since a member
  // could as well withhold its partial: a wrong report costs no more than a request that waits.
  if (!ecdsa::PartyMap::create(keys->participants, source->to_base58())) return;
  auto& heard = heard_ready_[wallet_id];
  // The set is capped at the pool's target size, so reports cannot make it grow without end. A
  // repeated id changes nothing and does not count as a change.
  if (heard.size() < ecdsa::PresignPool::kTargetPerWallet && heard.insert(session_id).second) ++heard_ready_changes_;
}

// Estimates for each ECDSA wallet how many presignatures are ready and how many open requests
// still lack one. It reads state only and leaves the pool as it is.
std::map<std::string, PresignReadiness> EcdsaEngine::presign_readiness() const {
  std::map<std::string, PresignReadiness> out;
  const auto admit = usable();
  // Requests no presignature was named for yet, by wallet: one pass, whatever the number of wallets.
  std::unordered_map<std::string_view, std::size_t> waiting;
  for (const auto& [request_id, state] : signing_)
    if (state.own_sessions.empty() && state.partials.empty()) ++waiting[state.wallet_id];
  for (const auto& [wallet_id, keys] : h_.wallets_) {
    if (!ecdsa_wallet(wallet_id)) continue;
    const auto& m = *keys.ecdsa_key_material;
    auto presigners = live_parties(keys);
    if (presigners.size() > m.threshold) presigners.resize(m.threshold);
    PresignReadiness r;
    // A member among the current presigners counts the presignatures in its own pool whose parties
    // are live. With three held and one of them made with a silent party, it reports two. Other
    // members hold none of the current ones and rely on the completion notices they heard.
    if (std::binary_search(presigners.begin(), presigners.end(), m.party_index)) {
      if (const auto* pooled = pool_.wallet(wallet_id))
        for (const auto& e : pooled->available) r.ready += admit(wallet_id, e.parties) ? 1 : 0;
    } else if (auto heard = heard_ready_.find(wallet_id); heard != heard_ready_.end()) {
      r.ready = heard->second.size();
    }
    if (auto w = waiting.find(wallet_id); w != waiting.end()) r.needed += w->second;
    out.emplace(wallet_id, r);
  }
  return out;
}

// Ends sign requests that have run out of time and trims the records that would otherwise grow
// with traffic. It is called from poll_pending_presigning, so time-outs are only as precise as
// that polling.
void EcdsaEngine::expire(Instant now) {
  for (auto it = signing_.begin(); it != signing_.end();) {
    const auto* session = h_.sessions_.get_signing(it->first);
    // A request that has left the session store still needs a limit here, so it falls back to the
    // default time-out.
    const auto timeout = session ? session->timeout : sessions::kSigningTimeout;
    if (now - it->second.started_at < timeout) {
      ++it;
      continue;
    }
    // A session that is no longer active already has its outcome, so only the engine's state is
    // dropped and no failure is reported over it.
    if (session && session->active()) {
      // Prefers the specific reason noted along the way, such as a failed combine or a missing
      // presignature, over the general message about too few partials.
      const std::string reason = it->second.pending_failure.value_or(
          "ECDSA signing timed out after " + std::to_string(timeout.count()) + "s: too few partial signatures");
      log()->warn("ECDSA signing {} failed: {}", it->first, reason);
      // Remembering the request lets a final signature that arrives late still be verified and
      // recorded. When the table is full the request fails all the same, but a late signature for
      // it is then ignored.
      if (failed_.size() < kMaxFailedRequestsKept) {
        failed_.insert_or_assign(it->first, FailedEcdsaRequest{it->second.wallet_id, it->second.message_hash,
                                                              session->message, session->threshold, now});
      }
      // Comes after the copy above, which still reads the message and threshold from the session.
      h_.sessions_.fail_signing(it->first, reason);
    }
    it = signing_.erase(it);
  }
  std::erase_if(failed_, [&](const auto& kv) { return now - kv.second.failed_at >= kFailedRequestMemory; });
  early_dkg_.expire(now);
  early_presign_.expire(now);
  early_partials_.expire(now);
  // Start windows are pruned here as well because on_dkg_init touches only the wallet it is asked
  // about; wallets with no recent start lose their entry altogether.
  for (auto it = dkg_starts_.begin(); it != dkg_starts_.end();) {
    while (!it->second.empty() && now - it->second.front() >= kEcdsaDkgStartWindow) it->second.pop_front();
    it = it->second.empty() ? dkg_starts_.erase(it) : std::next(it);
  }
}

}  // namespace tallowmar::protocol
