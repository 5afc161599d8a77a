// FROST key generation: start, round 1, round 2, finalisation and completion notices.
#include <algorithm>
#include <string_view>

#include "src/protocol/dkg.h"

#include "libs/base/hex.h"
#include "src/crypto/dkg.h"
#include "src/network/topics/topics.h"
#include "src/protocol/handler.h"
#include "src/protocol/log.h"

namespace tallowmar::protocol {

namespace topics = network::topics;

namespace {

std::string debug_id(const SecpIdentifier& id) {
  auto b = id.to_bytes();
  return "Identifier(\"" + base::to_hex(b) + "\")";
}

std::string_view as_text(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A committee member is named by the canonical base58 text of its peer id: anything else could
// never match the sender of a message.
bool is_peer_id_text(const std::string& text) {
  auto id = p2p::PeerId::parse(text);
  return id && id->to_base58() == text;
}

}  // namespace

std::optional<std::string> DkgStartCaps::admit(const std::optional<std::string>& peer, std::size_t committee_size,
                                               std::size_t running, Clock::time_point now) {
  if (committee_size > kMaxDkgCommittee)
    return "the committee names " + std::to_string(committee_size) + " members (max " +
           std::to_string(kMaxDkgCommittee) + ")";
  if (running >= kMaxRunningDkgs)
    return std::to_string(running) + " key generations already running here (max " + std::to_string(kMaxRunningDkgs) +
           ")";
  if (!peer) return std::nullopt;
  auto it = starts_.find(*peer);
  if (it == starts_.end()) {
    if (starts_.size() >= kMaxDkgStartPeers) forget_expired(now);
    if (starts_.size() >= kMaxDkgStartPeers)
      return std::to_string(starts_.size()) + " peers had key generations started here within the last " +
             std::to_string(kDkgStartWindow.count()) + " s (max " + std::to_string(kMaxDkgStartPeers) + ")";
    it = starts_.emplace(*peer, std::deque<Clock::time_point>{}).first;
  }
  auto& times = it->second;
  while (!times.empty() && now - times.front() >= kDkgStartWindow) times.pop_front();
  if (times.size() >= kMaxDkgStartsPerPeer)
    return "peer " + *peer + " had " + std::to_string(times.size()) + " key generations started here within the last " +
           std::to_string(kDkgStartWindow.count()) + " s (max " + std::to_string(kMaxDkgStartsPerPeer) + " per peer)";
  times.push_back(now);
  return std::nullopt;
}

std::size_t DkgStartCaps::counted(const std::string& peer, Clock::time_point now) const {
  auto it = starts_.find(peer);
  if (it == starts_.end()) return 0;
  return static_cast<std::size_t>(
      std::count_if(it->second.begin(), it->second.end(), [&](auto at) { return now - at < kDkgStartWindow; }));
}

void DkgStartCaps::forget_expired(Clock::time_point now) {
  std::erase_if(starts_, [&](const auto& kv) { return kv.second.empty() || now - kv.second.back() >= kDkgStartWindow; });
}

base::Result<std::optional<std::string>> start_creator(const std::optional<std::string>& creator) {
  if (!creator || creator->empty()) return std::optional<std::string>{};
  auto address = storage::address_text(*creator);
  if (!address) return base::Error{"creator " + *creator + " is not an address (0x and 40 hex digits)"};
  // The factory would record the zero address as no owner at all: such a wallet is ownerless.
  if (*address == storage::kNoOwner) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(*address)};
}

void ProtocolHandler::handle_dkg_message(std::span<const std::uint8_t> data, const std::optional<p2p::PeerId>& source) {
  auto decoded = base::compact::decode<topics::DkgMessage>(data);
  if (!decoded) {
    log()->warn("Failed to deserialize DKG message: {}", decoded.error());
    return;
  }
  const std::string source_text = source ? peer_text(*source) : std::string();
  auto sender_is_author = [&](const std::string& claimed) {
    if (!source || claimed == source_text) return true;
    log()->warn("Dropping DKG message: claimed sender {} is not the gossip author {}", claimed, source_text);
    return false;
  };
  std::visit(
      [&](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, topics::DkgMessage::InitDkg>) {
          if (m.creator) {
            log()->info("Received DKG init for wallet {} with {} participants (curve={}, creator={})", m.wallet_id,
                        m.participants.size(), topics::to_string(m.curve), *m.creator);
          } else {
            log()->info("Received DKG init for wallet {} with {} participants (curve={})", m.wallet_id,
                        m.participants.size(), topics::to_string(m.curve));
          }
          on_dkg_init(std::move(m), source);
        } else if constexpr (std::is_same_v<M, topics::DkgMessage::Round1>) {
          log()->info("Received DKG round1 for {} from {}", m.wallet_id, m.agent_id);
          if (!sender_is_author(m.agent_id)) return;
          on_dkg_round1(m.wallet_id, m.agent_id, std::move(m.package));
        } else if constexpr (std::is_same_v<M, topics::DkgMessage::Round2>) {
          log()->info("Received DKG round2 for {} from {}", m.wallet_id, m.agent_id);
          if (!sender_is_author(m.agent_id)) return;
          on_dkg_round2(m.wallet_id, m.agent_id, std::move(m.packages));
        } else {
          log()->info("DKG complete for wallet {}", m.wallet_id);
          on_dkg_complete(m.wallet_id, m.public_key, source);
        }
      },
      std::move(decoded->body));
}

void ProtocolHandler::on_dkg_init(topics::DkgMessage::InitDkg init, const std::optional<p2p::PeerId>& source) {
  const std::string& wallet_id = init.wallet_id;
  emit(DkgStarted{wallet_id, init.participants.size(), init.threshold});

  if (std::find(init.participants.begin(), init.participants.end(), local_id_) == init.participants.end()) {
    log()->debug("Not a participant in DKG for {}", wallet_id);
    early_round1_.erase(wallet_id);
    if (foreign_dkgs_.size() < kMaxForeignDkgs) foreign_dkgs_.insert_or_assign(wallet_id, Clock::now());
    return;
  }
  if (wallets_.contains(wallet_id)) {
    log()->warn("Refusing DKG init for wallet {}: this node already holds its key material", wallet_id);
    return;
  }
  if (dkg_states_.contains(wallet_id)) {
    log()->warn("Refusing DKG init for wallet {}: its key generation is already running", wallet_id);
    return;
  }
  if (!topics::is_valid_wire_id(wallet_id)) {
    log()->error("Failed to create DKG for {}: wallet id is not a valid identifier", wallet_id);
    return;
  }
  if (auto bad = std::find_if_not(init.participants.begin(), init.participants.end(), is_peer_id_text);
      bad != init.participants.end()) {
    log()->error("Failed to create DKG for {}: participant {} is not a peer id", wallet_id, *bad);
    return;
  }
  if (auto e = crypto::dkg::check_parameters(init.participants, init.threshold)) {
    log()->error("Failed to create DKG for {}: {}", wallet_id, crypto::dkg::to_string(*e));
    return;
  }
  auto creator = start_creator(init.creator);
  if (!creator) {
    log()->error("Failed to create DKG for {}: {}", wallet_id, creator.error());
    return;
  }
  const std::optional<std::string> starter = source ? std::optional<std::string>(peer_text(*source)) : std::nullopt;
  if (auto refused = dkg_start_caps_.admit(starter, init.participants.size(), dkg_states_.size(), Clock::now())) {
    log()->warn("Refusing DKG init for wallet {} from {}: {}", wallet_id, starter.value_or("this node"), *refused);
    return;
  }
  auto peer_map = frost_trait::build_peer_map(init.participants);
  if (!peer_map) {
    log()->error("Failed to create DKG for {}: {}", wallet_id, peer_map.error());
    return;
  }

  DkgState state;
  state.identifier = peer_map->ids.at(local_id_);
  state.participant_count = peer_map->size;
  state.threshold = init.threshold;
  state.curve = init.curve;
  state.creator = std::move(creator).value();
  state.committee = init.participants;
  std::sort(state.committee.begin(), state.committee.end());
  state.peer_map = std::move(peer_map).value();
  log()->info("Joined DKG for wallet {} as FROST ID {} (t={}, n={}, curve={})", wallet_id, debug_id(state.identifier),
              state.threshold, state.participant_count, topics::to_string(state.curve));

  Bytes package;
  const bool ok = state.curve == CurveType::Ed25519 ? start_round1<Ed25519Suite>(wallet_id, state, package)
                                                     : start_round1<Secp256k1Suite>(wallet_id, state, package);
  if (!ok) return;

  dkg_states_.erase(wallet_id);
  dkg_states_.emplace(wallet_id, std::move(state));
  sessions_.start_dkg(wallet_id, init.participants, init.threshold);
  topics::DkgMessage round1{topics::DkgMessage::Round1{wallet_id, local_id_, std::move(package)}};
  publish(std::string(topics::kDkgTopic), base::compact::encode<WipedBytes>(round1));

  if (auto it = early_round1_.find(wallet_id); it != early_round1_.end()) {
    auto buffered = std::move(it->second.packages);
    early_round1_.erase(it);
    log()->info("Replaying {} buffered round1 packages for {}", buffered.size(), wallet_id);
    for (auto& [sender, pkg] : buffered) on_dkg_round1(wallet_id, sender, std::move(pkg));
  }
}

template <class S>
bool ProtocolHandler::start_round1(const std::string& wallet_id, DkgState& state, Bytes& package_json) {
  const std::uint16_t position = Secp256k1Suite::identifier_to_u16(state.identifier);
  auto id = S::try_identifier_from_u16(position);
  if (!id) {
    log()->error("{}", id.error());
    return false;
  }
  auto part1 = S::dkg_part1(*id, state.participant_count, state.threshold);
  if (!part1) {
    log()->error("DKG round1 failed for {}: {}", wallet_id, part1.error());
    return false;
  }
  auto [secret, package] = std::move(part1).value();
  const std::string json = frost::json::to_json(package);
  package_json.assign(json.begin(), json.end());
  state.suite<S>().round1_secret.emplace(std::move(secret));
  log()->info("DKG Round 1 complete for {} — generated {} byte package ({}), broadcasting", wallet_id,
              package_json.size(), curve_name<S>());
  return true;
}

void ProtocolHandler::buffer_early_round1(const std::string& wallet_id, const std::string& sender, Bytes package) {
  // Nothing to wait for: this node finished the wallet, or was told it is not a member.
  if (wallets_.contains(wallet_id) || foreign_dkgs_.contains(wallet_id)) {
    log()->debug("Dropping round1 package from {} for wallet {}: no key generation to wait for", sender, wallet_id);
    return;
  }
  const Instant now = Clock::now();
  std::erase_if(early_round1_, [&](const auto& kv) { return now - kv.second.first_at >= kEarlyBufferLifetime; });
  auto it = early_round1_.find(wallet_id);
  if (it == early_round1_.end() && early_round1_.size() >= kEarlyRound1Wallets) {
    log()->warn("Early round1 buffer full ({} wallets), dropping package for {}", kEarlyRound1Wallets, wallet_id);
    return;
  }
  if (it != early_round1_.end()) {
    auto& list = it->second.packages;
    if (auto same = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.first == sender; });
        same != list.end()) {
      same->second = std::move(package);  // one slot per sender: a repeat replaces the earlier one
      return;
    }
    if (list.size() >= kEarlyRound1PerWallet) {
      log()->warn("Early round1 buffer full for wallet {} ({} packages), dropping", wallet_id, kEarlyRound1PerWallet);
      return;
    }
  }
  std::size_t held_by_sender = 0;
  for (const auto& [w, entry] : early_round1_) {
    held_by_sender += std::any_of(entry.packages.begin(), entry.packages.end(),
                                  [&](const auto& p) { return p.first == sender; });
  }
  if (held_by_sender >= kEarlyRound1PerSource) {
    log()->warn("Early round1 buffer: {} already holds packages for {} wallets, dropping package for {}", sender,
                kEarlyRound1PerSource, wallet_id);
    return;
  }
  log()->info("Buffering early round1 package from {} for wallet {}", sender, wallet_id);
  if (it == early_round1_.end()) it = early_round1_.emplace(wallet_id, EarlyPackages{now, {}}).first;
  it->second.packages.emplace_back(sender, std::move(package));
}

void ProtocolHandler::on_dkg_round1(const std::string& wallet_id, const std::string& sender, Bytes package) {
  auto it = dkg_states_.find(wallet_id);
  if (it == dkg_states_.end()) {
    buffer_early_round1(wallet_id, sender, std::move(package));
    return;
  }
  DkgState& state = it->second;
  auto member = state.peer_map.ids.find(sender);
  if (member == state.peer_map.ids.end()) {
    log()->warn("Unknown participant {} in DKG for {}", sender, wallet_id);
    return;
  }
  if (member->second == state.identifier) return;
  const SecpIdentifier sender_id = member->second;
  if (state.curve == CurveType::Ed25519) {
    accept_round1<Ed25519Suite>(wallet_id, state, sender, sender_id, as_text(package));
  } else {
    accept_round1<Secp256k1Suite>(wallet_id, state, sender, sender_id, as_text(package));
  }
}

template <class S>
void ProtocolHandler::accept_round1(const std::string& wallet_id, DkgState& state, const std::string& sender,
                                    const SecpIdentifier& sender_id, std::string_view package) {
  auto parsed = frost::json::round1_package_from_json<typename S::C>(package);
  if (!parsed) {
    if constexpr (S::kCurve == CurveType::Ed25519) {
      log()->error("Failed to deserialize ed25519 round1 package from {}: {}", sender, parsed.error());
    } else {
      log()->error("Failed to deserialize round1 package from {}: {}", sender, parsed.error());
    }
    return;
  }
  auto id = S::try_identifier_from_u16(Secp256k1Suite::identifier_to_u16(sender_id));
  if (!id) {
    log()->error("{}", id.error());
    return;
  }
  auto& suite = state.suite<S>();
  suite.round1_packages.insert_or_assign(*id, std::move(parsed).value());
  const std::size_t count = suite.round1_packages.size();
  const std::size_t expected = state.participant_count - 1u;
  log()->info("DKG round1 for {}: got {}/{} packages ({})", wallet_id, count, expected, curve_name<S>());
  if (count >= expected) {
    log()->info("All round1 packages received for {}, starting round2 ({})", wallet_id, curve_name<S>());
    execute_dkg_round2(wallet_id);
  }
}

void ProtocolHandler::execute_dkg_round2(const std::string& wallet_id) {
  auto it = dkg_states_.find(wallet_id);
  if (it == dkg_states_.end()) return;
  if (it->second.curve == CurveType::Ed25519) {
    run_round2<Ed25519Suite>(wallet_id);
  } else {
    run_round2<Secp256k1Suite>(wallet_id);
  }
}

template <class S>
void ProtocolHandler::run_round2(const std::string& wallet_id) {
  DkgState& state = dkg_states_.at(wallet_id);
  auto& suite = state.suite<S>();
  std::map<std::uint16_t, std::string> by_position;
  for (const auto& [peer, id] : state.peer_map.ids) by_position.emplace(Secp256k1Suite::identifier_to_u16(id), peer);

  if (!suite.round1_secret) {
    if constexpr (S::kCurve == CurveType::Ed25519) {
      log()->error("Ed25519 round1 secret already consumed for {}", wallet_id);
    } else {
      log()->error("Round1 secret already consumed for {}", wallet_id);
    }
    return;
  }
  auto secret = std::move(*suite.round1_secret);
  suite.round1_secret.reset();
  auto part2 = S::dkg_part2(std::move(secret), suite.round1_packages);
  if (!part2) {
    log()->error("DKG round2 failed for {}: {}", wallet_id, part2.error());
    return;
  }
  auto [round2_secret, outgoing] = std::move(part2).value();
  suite.round2_secret = std::make_unique<typename S::Round2Secret>(std::move(round2_secret));

  std::vector<std::pair<std::string, WipedBytes>> sends;
  for (const auto& [id, pkg] : outgoing) {
    auto peer = by_position.find(S::identifier_to_u16(id));
    if (peer == by_position.end()) continue;
    auto json = frost::json::to_json(pkg);
    auto bytes = json.expose();
    sends.emplace_back(peer->second, WipedBytes(bytes.begin(), bytes.end()));
  }
  log()->info("DKG Round 2 complete for {} — sending {} packages via direct peer topics ({})", wallet_id, sends.size(),
              curve_name<S>());
  // Each share waits in the outbox until its member is reachable on its own direct topic, at most
  // until the key generation's deadline; one that cannot be delivered by then fails the run.
  const Instant now = Clock::now();
  const auto* session = sessions_.get_dkg(wallet_id);
  const Instant deadline = session ? session->started_at + session->timeout : now + sessions::kDkgTimeout;
  for (auto& [peer, json] : sends) {
    topics::DkgMessage message{topics::DkgMessage::Round2{wallet_id, local_id_, {}}};
    std::get<topics::DkgMessage::Round2>(message.body).packages.emplace_back(peer, std::move(json));
    send_direct(peer, base::compact::encode<WipedBytes>(message), wallet_id, deadline, now);
  }
  // Out now if the members are there, rather than after the caller's batch.
  flush_direct_messages(now);
  if (!dkg_states_.contains(wallet_id)) return;  // the network is gone: the run has failed
  // Every other member's share may already be here: this member's own last round-1 package was the
  // one that arrived last. Nothing else would start the finalisation then.
  if (suite.round2_packages.size() >= state.participant_count - 1u) {
    log()->info("All round2 packages received for {}, finalizing DKG ({})", wallet_id, curve_name<S>());
    execute_dkg_finalize(wallet_id);
  }
}

void ProtocolHandler::on_dkg_round2(const std::string& wallet_id, const std::string& sender,
                                    std::vector<std::pair<std::string, WipedBytes>> packages) {
  auto it = dkg_states_.find(wallet_id);
  if (it == dkg_states_.end()) {
    log()->debug("No DKG state for wallet {}", wallet_id);
    return;
  }
  DkgState& state = it->second;
  auto member = state.peer_map.ids.find(sender);
  if (member == state.peer_map.ids.end()) {
    log()->warn("Unknown participant {} in DKG round2 for {}", sender, wallet_id);
    return;
  }
  if (member->second == state.identifier) return;
  const SecpIdentifier sender_id = member->second;
  auto mine = std::find_if(packages.begin(), packages.end(), [&](const auto& p) { return p.first == local_id_; });
  const bool ed = state.curve == CurveType::Ed25519;
  if (mine != packages.end()) {
    const std::string_view json = as_text(mine->second);
    const bool ok = ed ? accept_round2<Ed25519Suite>(wallet_id, state, sender_id, json)
                       : accept_round2<Secp256k1Suite>(wallet_id, state, sender_id, json);
    if (!ok) return;
  }
  const std::size_t count = ed ? state.ed25519.round2_packages.size() : state.secp.round2_packages.size();
  const std::size_t expected = state.participant_count - 1u;
  const auto curve = topics::to_string(state.curve);
  log()->info("DKG round2 for {}: got {}/{} packages ({})", wallet_id, count, expected, curve);
  if (count < expected) return;
  const bool own_round2_done = ed ? state.ed25519.round2_secret != nullptr : state.secp.round2_secret != nullptr;
  if (!own_round2_done) {
    // Normal when this member's last round-1 package is still on its way: its own round 2
    // finalises as soon as it has run.
    log()->info("All round2 packages received for {}, finalizing after this node's own round 2 ({})", wallet_id,
                curve);
    return;
  }
  log()->info("All round2 packages received for {}, finalizing DKG ({})", wallet_id, curve);
  execute_dkg_finalize(wallet_id);
}

template <class S>
bool ProtocolHandler::accept_round2(const std::string& wallet_id, DkgState& state, const SecpIdentifier& sender_id,
                                    std::string_view package) {
  // The reader's errors never quote its input, which holds a secret share.
  auto parsed = frost::json::round2_package_from_json<typename S::C>(package);
  if (!parsed) {
    if constexpr (S::kCurve == CurveType::Ed25519) {
      log()->error("Failed to deserialize ed25519 round2 package: {}", parsed.error());
    } else {
      log()->error("Failed to deserialize round2 package: {}", parsed.error());
    }
    return false;
  }
  auto id = S::try_identifier_from_u16(Secp256k1Suite::identifier_to_u16(sender_id));
  if (!id) {
    log()->error("{}", id.error());
    return false;
  }
  state.suite<S>().round2_packages.insert_or_assign(*id, std::move(parsed).value());
  return true;
}

void ProtocolHandler::execute_dkg_finalize(const std::string& wallet_id) {
  auto it = dkg_states_.find(wallet_id);
  if (it == dkg_states_.end()) return;
  if (it->second.curve == CurveType::Ed25519) {
    run_finalize<Ed25519Suite>(wallet_id);
  } else {
    run_finalize<Secp256k1Suite>(wallet_id);
  }
}

void ProtocolHandler::abandon_dkg(const std::string& wallet_id) {
  dkg_states_.erase(wallet_id);
  sessions_.finish_dkg(wallet_id);
}

template <class S>
void ProtocolHandler::run_finalize(const std::string& wallet_id) {
  using C = typename S::C;
  constexpr bool kEd = S::kCurve == CurveType::Ed25519;
  DkgState& state = dkg_states_.at(wallet_id);
  auto& suite = state.suite<S>();
  if (!suite.round2_secret) {
    if constexpr (kEd) {
      log()->error("Ed25519 round2 secret missing for {}", wallet_id);
    } else {
      log()->error("Round2 secret missing for {}", wallet_id);
    }
    return;
  }
  auto part3 = S::dkg_part3(*suite.round2_secret, suite.round1_packages, suite.round2_packages);
  if (!part3) {
    log()->error("DKG finalization failed for {}: {}", wallet_id, part3.error());
    return;
  }
  auto [key_package, public_package] = std::move(part3).value();

  Bytes raw_key;
  if constexpr (kEd) raw_key.push_back(0);
  const auto key_bytes = S::verifying_key_bytes(public_package.verifying_key);
  raw_key.insert(raw_key.end(), key_bytes.begin(), key_bytes.end());
  const std::string key_json = frost::json::verifying_key_to_json<C>(public_package.verifying_key);
  const std::string chain(topics::to_string(S::kCurve));

  const auto storage_curve = kEd ? storage::CurveType::Ed25519 : storage::CurveType::Secp256k1;
  std::optional<storage::WalletKeys> built;
  if constexpr (kEd) {
    log()->info("   Ed25519 key share stored for FROST ID {}", base::to_hex(key_package.identifier.to_bytes()));
    // The stored form always carries a secp256k1 pair; for an Ed25519 wallet it belongs to an
    // unrelated random key and is never used to sign.
    using Secp = frost::Secp256k1Sha256;
    auto dealt = frost::split<Secp>(Secp::Scalar::random(), state.participant_count, state.threshold);
    if (!dealt) {
      log()->error("Failed to generate dummy secp256k1 key package: {}", dealt.error());
      return;
    }
    auto share = dealt->shares.find(state.identifier);
    if (share == dealt->shares.end()) {
      log()->error("Failed to create dummy key package");
      return;
    }
    auto placeholder = frost::key_package_from_secret_share<Secp>(share->second);
    if (!placeholder) {
      log()->error("Failed to create dummy key package");
      return;
    }
    built.emplace(storage::WalletKeys{.curve = storage_curve,
                                      .key_package = std::move(placeholder).value(),
                                      .public_key_package = dealt->public_key_package,
                                      .ed_key_package = std::move(key_package),
                                      .ed_public_key_package = public_package,
                                      .participants = state.committee,
                                      .threshold = state.threshold,
                                      .our_frost_id = state.identifier,
                                      .epoch = 0});
  } else {
    log()->info("   Key share stored for FROST ID {}", debug_id(key_package.identifier));
    built.emplace(storage::WalletKeys{.curve = storage_curve,
                                      .key_package = std::move(key_package),
                                      .public_key_package = public_package,
                                      .participants = state.committee,
                                      .threshold = state.threshold,
                                      .our_frost_id = state.identifier,
                                      .epoch = 0});
  }
  storage::WalletKeys& keys = *built;
  log()->info("✅ DKG COMPLETE for wallet {} — group public key: {} raw bytes, {} json bytes ({})", wallet_id,
              raw_key.size(), key_json.size(), chain);

  auto address = frost_trait::derive_chain_address(raw_key, S::kCurve);
  if (!address) {
    log()->error("DKG finalization failed for {}: {}", wallet_id, address.error());
    abandon_dkg(wallet_id);
    return;
  }
  if (auto stored = persist_wallet(wallet_id, keys); !stored) {
    log()->error(
        "DKG for wallet {} failed: its key share could not be stored ({}) — no completion notice, no on-chain "
        "registration",
        wallet_id, stored.error());
    abandon_dkg(wallet_id);
    return;
  }
  const std::vector<std::string> committee = state.committee;
  const std::uint16_t threshold = state.threshold;
  const std::optional<std::string> creator = state.creator;
  register_for_signing(wallet_id, keys);
  wallets_.insert_or_assign(wallet_id, std::move(keys));

  if (auto topic = topics::wallet_signing_topic(wallet_id); topic) {
    if (publish_tx_.send(PublishRequest{*topic, {}})) {
      log()->info("📡 Subscribed to per-wallet signing topic: {}", *topic);
    } else {
      log()->warn("Failed to subscribe to wallet topic {}: {}", *topic, "channel closed");
    }
  }
  persist_metadata(wallet_id, chain, *address, committee, threshold, 0, creator);

  if (creator) {
    if (registrar_) {
      log()->info("🏭 Registering wallet on-chain: {} ({} bytes pubkey, {} committee, t={}, creator={})", wallet_id,
                  raw_key.size(), committee.size(), threshold, *creator);
      registrar_->register_wallet(
          WalletRegistration{rpc_url_, wallet_factory_, wallet_id, raw_key, committee, threshold, *creator});
    } else {
      log()->warn("DKG for wallet {} completed but no on-chain client is configured — skipping on-chain registration",
                  wallet_id);
    }
  } else {
    log()->warn("DKG for wallet {} completed without a creator address — skipping on-chain registration", wallet_id);
  }
  abandon_dkg(wallet_id);  // the run is over: state and session go

  topics::DkgMessage complete{topics::DkgMessage::Complete{wallet_id, Bytes(key_json.begin(), key_json.end())}};
  publish(std::string(topics::kDkgTopic), base::compact::encode<WipedBytes>(complete));
}

void ProtocolHandler::on_dkg_complete(const std::string& wallet_id, const Bytes& public_key,
                                      const std::optional<p2p::PeerId>& source) {
  // The notice names no sender, so it is taken only from a member of a committee this node knows.
  const std::vector<std::string>* committee = nullptr;
  std::optional<CurveType> curve;
  std::optional<std::string> own_key;
  if (auto w = wallets_.find(wallet_id); w != wallets_.end()) {
    committee = &w->second.participants;
    if (w->second.curve == storage::CurveType::Ed25519 && w->second.ed_public_key_package) {
      curve = CurveType::Ed25519;
      own_key = base::to_hex(Ed25519Suite::verifying_key_bytes(w->second.ed_public_key_package->verifying_key));
    } else {
      curve = CurveType::Secp256k1;
      own_key = base::to_hex(Secp256k1Suite::verifying_key_bytes(w->second.public_key_package.verifying_key));
    }
  } else if (auto s = dkg_states_.find(wallet_id); s != dkg_states_.end()) {
    committee = &s->second.committee;
    curve = s->second.curve;
  } else if (auto m = metadata_.find(wallet_id); m != metadata_.end()) {
    committee = &m->second.committee;
    curve = m->second.chain == "ed25519" ? CurveType::Ed25519 : CurveType::Secp256k1;
  }
  if (!committee) {
    log()->debug("DKG complete notification for unknown wallet {} — ignored", wallet_id);
    return;
  }
  if (source && std::find(committee->begin(), committee->end(), source->to_base58()) == committee->end()) {
    log()->warn("Dropping DKG complete notification for wallet {} from non-member {}", wallet_id, source->to_base58());
    return;
  }
  const std::string_view text = as_text(public_key);
  std::optional<std::string> key_hex;
  if (*curve == CurveType::Ed25519) {
    if (auto k = frost::json::verifying_key_from_json<frost::Ed25519Sha512>(text)) {
      key_hex = base::to_hex(Ed25519Suite::verifying_key_bytes(*k));
    }
  } else if (auto k = frost::json::verifying_key_from_json<frost::Secp256k1Sha256>(text)) {
    key_hex = base::to_hex(Secp256k1Suite::verifying_key_bytes(*k));
  }
  if (!key_hex) {
    log()->warn("Dropping DKG complete notification for wallet {}: the group key does not parse", wallet_id);
    return;
  }
  if (own_key && *own_key != *key_hex) {
    log()->error("DKG complete notification for wallet {} announces group key {}, but this node holds {}", wallet_id,
                 *key_hex, *own_key);
    return;
  }
  emit(WalletCreated{wallet_id, *key_hex, std::string(topics::to_string(*curve))});
  log()->info("DKG complete notification for wallet {} — pubkey {} bytes", wallet_id, public_key.size());
}

void ProtocolHandler::resume_wallet_registrations() {
  if (!registrar_) return;
  std::size_t resumed = 0;
  for (const auto& [wallet_id, keys] : wallets_) {
    auto meta = metadata_.find(wallet_id);
    // Threshold-ECDSA wallets are not registered with the factory: their creator stays their owner.
    if (keys.use_ecdsa || meta == metadata_.end() || !meta->second.creator) continue;
    registrar_->register_wallet(WalletRegistration{rpc_url_, wallet_factory_, wallet_id, wallet_group_key(keys),
                                                   keys.participants, keys.threshold, *meta->second.creator});
    ++resumed;
  }
  if (resumed) log()->info("🏭 Checking the on-chain registration of {} wallet(s) made for a creator", resumed);
}

void log_registration_outcome(const std::string& wallet_id, const base::Result<std::string>& tx_hash) {
  if (tx_hash) {
    log()->info("✅ Wallet registered on-chain — TX: {}", *tx_hash);
  } else if (tx_hash.error().find("Wallet exists") != std::string::npos) {
    log()->info("📝 Wallet {} already registered on-chain", wallet_id);
  } else if (tx_hash.error().find("Not authorized registrar") != std::string::npos) {
    log()->warn(
        "⚠️ Wallet registration failed: agent not authorized as registrar on WalletFactory. The contract owner must "
        "call setRegistrar(agentAddress, true).");
  } else {
    log()->warn("⚠️ Wallet registration failed: {}", tx_hash.error());
  }
}

}  // namespace tallowmar::protocol
