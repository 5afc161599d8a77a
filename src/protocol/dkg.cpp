// FROST key generation: start, round 1, round 2, finalisation and completion notices.
#include <algorithm>
#include <string_view>

#include "src/protocol/dkg.h"

#include "libs/base/hex.h"
#include "src/crypto/dkg.h"
#include "src/network/topics/topics.h"
#include "src/protocol/ecdsa.h"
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

// A member's identifier in suite S (the Ed25519 run rebuilds it from the position number).
template <class S>
std::optional<typename S::Identifier> suite_id(const SecpIdentifier& id) {
  auto made = S::try_identifier_from_u16(Secp256k1Suite::identifier_to_u16(id));
  if (!made) return std::nullopt;
  return *made;
}

// Whether `packages`, keyed by suite S's identifiers, hold one from the member `id`.
template <class S, class Map>
bool holds_from(const Map& packages, const SecpIdentifier& id) {
  auto sid = suite_id<S>(id);
  return sid && packages.contains(*sid);
}

// The other members that `has` says nothing has come from yet.
std::vector<std::string> others_without(const DkgState& state, const std::function<bool(const std::string&,
                                                                                         const SecpIdentifier&)>& has) {
  std::vector<std::string> out;
  for (const auto& [peer, id] : state.peer_map.ids)
    if (id != state.identifier && !has(peer, id)) out.push_back(peer);
  return out;
}

// The members a failure of the suite's DKG names: each of its failures names the member at fault
// by its identifier's hex (libs/frost/dkg.h).
template <class S>
std::vector<std::string> members_named(const DkgState& state, std::string_view failure) {
  return others_without(state, [&](const std::string&, const SecpIdentifier& id) {
    auto sid = suite_id<S>(id);
    return !sid || failure.find(base::to_hex(sid->to_bytes())) == std::string_view::npos;
  });
}

std::string member_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

}  // namespace

std::optional<std::string> DkgStartCaps::admit(const DkgStarter& from, std::size_t committee_size,
                                               RunningDkgs running, Clock::time_point now) {
  if (committee_size > kMaxDkgCommittee)
    return "the committee names " + std::to_string(committee_size) + " members (max " +
           std::to_string(kMaxDkgCommittee) + ")";
  if (running.all >= kMaxRunningDkgs)
    return std::to_string(running.all) + " " + what_ + " already running here (max " + std::to_string(kMaxRunningDkgs) +
           ")";
  const bool stranger = from.stranger;
  if (stranger && running.strangers >= kMaxStrangerDkgs)
    return std::to_string(running.strangers) + " " + what_ + " started by peers this node does not work with already " +
           "running here (max " + std::to_string(kMaxStrangerDkgs) + " of " + std::to_string(kMaxRunningDkgs) +
           "; the rest are kept for committee members and registered agents)";
  if (!from.peer) return std::nullopt;
  const std::string& peer = *from.peer;
  auto it = starts_.find(peer);
  if (it == starts_.end()) {
    if (starts_.size() >= kMaxDkgStartPeers) forget_expired(now);
    // Only strangers wait for room: the peers this node works with are few, and always find it.
    if (stranger && starts_.size() >= kMaxDkgStartPeers)
      return std::to_string(starts_.size()) + " peers had " + what_ + " started here within the last " +
             std::to_string(kDkgStartWindow.count()) + " s (max " + std::to_string(kMaxDkgStartPeers) + ")";
    it = starts_.emplace(peer, std::deque<Clock::time_point>{}).first;
  }
  auto& times = it->second;
  while (!times.empty() && now - times.front() >= kDkgStartWindow) times.pop_front();
  if (times.size() >= kMaxDkgStartsPerPeer)
    return "peer " + peer + " had " + std::to_string(times.size()) + " " + what_ + " started here within the last " +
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

std::optional<StartRefused> ProtocolHandler::dkg_start_refusal(const std::string& wallet_id,
                                                               const std::vector<std::string>& participants,
                                                               std::uint16_t threshold, bool ed25519,
                                                               const std::optional<std::string>& creator) {
  auto refuse = [&](StartRefusal kind, const std::string& why) {
    return StartRefused{kind, "Cannot start the key generation of wallet " + wallet_id + ": " + why};
  };
  if (wallets_.contains(wallet_id)) return refuse(StartRefusal::Conflict, "this node already holds its key material");
  const bool running = ed25519 ? dkg_states_.contains(wallet_id) : ecdsa_->pending_dkg().contains(wallet_id);
  if (running) return refuse(StartRefusal::Conflict, "its key generation is already running");
  if (!topics::is_valid_wire_id(wallet_id)) return refuse(StartRefusal::Invalid, "wallet id is not a valid identifier");
  if (auto bad = std::find_if_not(participants.begin(), participants.end(), is_peer_id_text); bad != participants.end())
    return refuse(StartRefusal::Invalid, "participant " + *bad + " is not a peer id");
  if (auto e = crypto::dkg::check_parameters(participants, threshold))
    return refuse(StartRefusal::Invalid, crypto::dkg::to_string(*e));
  if (auto made = start_creator(creator); !made) return refuse(StartRefusal::Invalid, made.error());
  // Only the bounds a start of this node's own counts against; nothing is counted here.
  const RunningDkgs in_progress = ed25519 ? running_in(dkg_states_) : running_in(ecdsa_->pending_dkg());
  if (auto limited = dkg_start_caps_.admit(DkgStarter::own(), participants.size(), in_progress, Clock::now()))
    return refuse(StartRefusal::Limited, *limited);
  // Every member, this one too, joins a threshold-ECDSA key generation of one wallet only so often.
  if (const std::size_t recent = ed25519 ? 0 : ecdsa_->recent_dkg_starts(wallet_id, Clock::now());
      recent >= kMaxEcdsaDkgStartsPerWallet)
    return refuse(StartRefusal::Limited, "its key generation was started " + std::to_string(recent) +
                                             " times within the last " + std::to_string(kEcdsaDkgStartWindow.count()) +
                                             " s (max " + std::to_string(kMaxEcdsaDkgStartsPerWallet) + ")");
  return std::nullopt;
}

void ProtocolHandler::handle_dkg_message(std::span<const std::uint8_t> data, const std::optional<p2p::PeerId>& source,
                                         bool via_gossip) {
  auto decoded = base::compact::decode<topics::DkgMessage>(data);
  if (!decoded) {
    log()->warn("Failed to deserialize DKG message: {}", decoded.error());
    return;
  }
  const std::string source_text = source ? peer_text(*source) : std::string();
  // Only a round-2 share is meant for one member. A start, round-1 package or completion notice
  // that one member alone saw could differ from what the others saw, and members would end the run
  // holding different keys or different verdicts: those count only from the key-generation topic,
  // which every member reads.
  if (!via_gossip && !std::holds_alternative<topics::DkgMessage::Round2>(decoded->body)) {
    const auto& wallet_id = std::visit([](const auto& m) -> const std::string& { return m.wallet_id; }, decoded->body);
    constexpr std::string_view kKinds[] = {"init", "round1", "round2", "complete"};
    static_assert(std::size(kKinds) == std::variant_size_v<topics::DkgMessage::Body>);
    log()->warn("Dropping DKG {} for wallet {} from {}: it counts only on the key-generation topic, not on a direct one",
                kKinds[decoded->body.index()], wallet_id, source ? source_text : std::string("this node"));
    return;
  }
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
  // A start is taken only from a member of the committee it names, as a threshold-ECDSA start is:
  // anyone else could otherwise spend the members' runs and name wallets for them. Such a start
  // changes nothing here, not even for a node outside the committee it names.
  if (source && std::find(init.participants.begin(), init.participants.end(), peer_text(*source)) ==
                    init.participants.end()) {
    log()->warn("Refusing DKG init for wallet {} from {}: not a member of the committee it names", wallet_id,
                peer_text(*source));
    return;
  }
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
  const DkgStarter from = dkg_starter(starter);
  if (auto refused = dkg_start_caps_.admit(from, init.participants.size(), running_in(dkg_states_), Clock::now())) {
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
  state.stranger = from.stranger;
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
    for (auto& [sender, pkg] : buffered) {
      on_dkg_round1(wallet_id, sender, std::move(pkg));
      // A replayed package ended the run: the rest belong to it and go with it, rather than wait
      // in the buffer for a later run of the same wallet id.
      if (!dkg_states_.contains(wallet_id)) break;
    }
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
    const auto from_sender = std::count_if(list.begin(), list.end(), [&](const auto& p) { return p.first == sender; });
    if (std::any_of(list.begin(), list.end(), [&](const auto& p) { return p.first == sender && p.second == package; }))
      return;  // a copy of one held
    // A second, different package is kept beside the first: replayed, it ends the run as the
    // equivocation it is. Past that the sender's further packages add nothing.
    if (from_sender >= 2) {
      log()->warn("Early round1 buffer: {} already sent two different packages for wallet {}, dropping", sender,
                  wallet_id);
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
  auto package_held = std::move(parsed).value();
  if (auto held = suite.round1_packages.find(*id); held != suite.round1_packages.end()) {
    if (frost::json::to_json(held->second) == frost::json::to_json(package_held)) return;  // a copy
    // This member's key is derived and announced, and the others may hold the wallet by now: the
    // package is too late to change anything, and failing here would leave this member alone without it.
    if (state.pending) {
      log()->warn("Ignoring a second, different round-1 package from {} for wallet {}: this member has already "
                  "derived and announced its key",
                  sender, wallet_id);
      return;
    }
    // Members that took different packages from one member would make different keys: nobody keeps one.
    fail_dkg(wallet_id, "member " + sender + " sent two different round-1 packages", {sender});
    return;
  }
  suite.round1_packages.emplace(*id, std::move(package_held));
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
    // Every member checks the same broadcast packages, so each finds the same one at fault.
    auto culprits = members_named<S>(state, part2.error());
    const std::string reason =
        "round 2 failed (" + part2.error() + ")" +
        (culprits.empty() ? std::string() : ": the round-1 package of " + member_list(culprits) + " is not valid");
    fail_dkg(wallet_id, reason, std::move(culprits));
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
  if (state.pending) {
    // Every member's share was in before this member derived its key: this one is a copy, or a
    // second, different share too late to change anything, since this member has announced its key
    // and the others may hold the wallet by now. Failing here would leave this member alone without it.
    log()->info("Ignoring round2 share from {} for wallet {}: this member has already derived and announced its key",
                sender, wallet_id);
    return;
  }
  auto mine = std::find_if(packages.begin(), packages.end(), [&](const auto& p) { return p.first == local_id_; });
  const bool ed = state.curve == CurveType::Ed25519;
  if (mine != packages.end()) {
    const std::string_view json = as_text(mine->second);
    auto refused = ed ? accept_round2<Ed25519Suite>(state, sender_id, json)
                      : accept_round2<Secp256k1Suite>(state, sender_id, json);
    // The share is the sender's own (its author was checked): one this member cannot use leaves it
    // without a key, and then nobody may keep one.
    if (refused) {
      fail_dkg(wallet_id, "member " + sender + " " + *refused, {sender});
      return;
    }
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
std::optional<std::string> ProtocolHandler::accept_round2(DkgState& state, const SecpIdentifier& sender_id,
                                                          std::string_view package) {
  // The reader's errors never quote its input, which holds a secret share.
  auto parsed = frost::json::round2_package_from_json<typename S::C>(package);
  if (!parsed) {
    if constexpr (S::kCurve == CurveType::Ed25519) {
      log()->error("Failed to deserialize ed25519 round2 package: {}", parsed.error());
    } else {
      log()->error("Failed to deserialize round2 package: {}", parsed.error());
    }
    return "sent a round-2 share that does not parse (" + parsed.error() + ")";
  }
  auto id = S::try_identifier_from_u16(Secp256k1Suite::identifier_to_u16(sender_id));
  if (!id) {
    log()->error("{}", id.error());
    return "has no identifier here (" + id.error() + ")";
  }
  auto& held = state.suite<S>().round2_packages;
  if (auto it = held.find(*id); it != held.end()) {
    if (it->second.signing_share == parsed->signing_share) return std::nullopt;  // a copy
    return std::string("sent two different round-2 shares");
  }
  held.emplace(*id, std::move(parsed).value());
  return std::nullopt;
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
  if (state.pending) return;  // finalised already; the completion notices decide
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
    auto culprits = members_named<S>(state, part3.error());
    const std::string reason =
        "finalisation failed (" + part3.error() + ")" +
        (culprits.empty() ? std::string() : ": the round-2 share of " + member_list(culprits) + " is not valid");
    fail_dkg(wallet_id, reason, std::move(culprits));
    return;
  }
  auto [key_package, public_package] = std::move(part3).value();

  const auto storage_curve = kEd ? storage::CurveType::Ed25519 : storage::CurveType::Secp256k1;
  std::optional<storage::WalletKeys> built;
  if constexpr (kEd) {
    // The stored form always carries a secp256k1 pair; for an Ed25519 wallet it belongs to an
    // unrelated random key and is never used to sign.
    using Secp = frost::Secp256k1Sha256;
    auto dealt = frost::split<Secp>(Secp::Scalar::random(), state.participant_count, state.threshold);
    if (!dealt) {
      log()->error("Failed to generate dummy secp256k1 key package: {}", dealt.error());
      fail_dkg(wallet_id, "the placeholder secp256k1 key could not be made (" + dealt.error() + ")", {});
      return;
    }
    auto share = dealt->shares.find(state.identifier);
    auto placeholder = share == dealt->shares.end()
                           ? base::Result<frost::KeyPackage<Secp>>(base::Error{"no share for this member"})
                           : frost::key_package_from_secret_share<Secp>(share->second);
    if (!placeholder) {
      log()->error("Failed to create dummy key package");
      fail_dkg(wallet_id, "the placeholder secp256k1 key could not be made (" + placeholder.error() + ")", {});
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
    built.emplace(storage::WalletKeys{.curve = storage_curve,
                                      .key_package = std::move(key_package),
                                      .public_key_package = public_package,
                                      .participants = state.committee,
                                      .threshold = state.threshold,
                                      .our_frost_id = state.identifier,
                                      .epoch = 0});
  }
  Bytes group_key = wallet_group_key(*built);
  auto address = frost_trait::derive_chain_address(group_key, S::kCurve);
  if (!address) {
    log()->error("DKG finalization failed for {}: {}", wallet_id, address.error());
    fail_dkg(wallet_id, "no chain address for its group key (" + address.error() + ")", {});
    return;
  }
  const std::string key_json = frost::json::verifying_key_to_json<C>(public_package.verifying_key);
  const std::string key_hex = base::to_hex(S::verifying_key_bytes(public_package.verifying_key));
  // A member that announced another key cannot be holding this one.
  for (const auto& [member, announced] : state.completions) {
    if (announced == key_hex) continue;
    fail_dkg(wallet_id, "member " + member + " announced group key " + announced + ", but this member derived " + key_hex,
             {member});
    return;
  }
  state.pending.emplace(PendingWallet{std::move(*built), std::move(group_key), key_hex, std::move(address).value(),
                                      std::string(topics::to_string(S::kCurve))});
  // The key share is derived: the secrets that made it are wiped now rather than with the run (a
  // share that comes after this is ignored, see on_dkg_round2).
  suite.round2_secret.reset();
  suite.round2_packages.clear();
  log()->info("DKG for wallet {} derived group key {} ({}) — waiting for every member's completion notice", wallet_id,
              key_hex, curve_name<S>());

  state.announced = true;
  topics::DkgMessage complete{topics::DkgMessage::Complete{wallet_id, Bytes(key_json.begin(), key_json.end())}};
  publish(std::string(topics::kDkgTopic), base::compact::encode<WipedBytes>(complete));
  install_when_complete(wallet_id);
}

void ProtocolHandler::install_when_complete(const std::string& wallet_id) {
  auto it = dkg_states_.find(wallet_id);
  if (it == dkg_states_.end() || !it->second.pending) return;
  DkgState& state = it->second;
  const std::size_t others = state.participant_count - 1u;
  if (state.completions.size() < others) {
    log()->info("DKG for wallet {}: {}/{} completion notices, this member's own result held back until all are in",
                wallet_id, state.completions.size(), others);
    return;
  }
  // Every notice was checked against this member's key as it came: all n name the same one.
  PendingWallet wallet = std::move(*state.pending);
  state.pending.reset();
  storage::WalletKeys& keys = wallet.keys;
  if (auto stored = persist_wallet(wallet_id, keys); !stored) {
    // The others may hold the wallet by now; this member cannot, so it keeps nothing.
    fail_dkg(wallet_id, "its key share could not be stored (" + stored.error() + ")", {});
    return;
  }
  if (keys.ed_key_package) {
    log()->info("   Ed25519 key share stored for FROST ID {}", base::to_hex(keys.ed_key_package->identifier.to_bytes()));
  } else {
    log()->info("   Key share stored for FROST ID {}", debug_id(keys.key_package.identifier));
  }
  log()->info("✅ DKG COMPLETE for wallet {} — group public key: {} raw bytes, confirmed by all {} members ({})",
              wallet_id, wallet.group_key.size(), state.participant_count, wallet.chain);
  const std::vector<std::string> committee = state.committee;
  const std::uint16_t threshold = state.threshold;
  const std::optional<std::string> creator = state.creator;
  abandon_dkg(wallet_id);  // the run is over: state and session go

  register_for_signing(wallet_id, keys);
  wallets_.insert_or_assign(wallet_id, std::move(keys));
  ++wallets_changed_;
  if (auto topic = topics::wallet_signing_topic(wallet_id); topic) {
    if (publish_tx_.send(PublishRequest{*topic, {}})) {
      log()->info("📡 Subscribed to per-wallet signing topic: {}", *topic);
    } else {
      log()->warn("Failed to subscribe to wallet topic {}: {}", *topic, "channel closed");
    }
  }
  persist_metadata(wallet_id, wallet.chain, wallet.address, committee, threshold, 0, creator);

  if (creator) {
    if (registrar_) {
      log()->info("🏭 Registering wallet on-chain: {} ({} bytes pubkey, {} committee, t={}, creator={})", wallet_id,
                  wallet.group_key.size(), committee.size(), threshold, *creator);
      registrar_->register_wallet(
          WalletRegistration{rpc_url_, wallet_factory_, wallet_id, wallet.group_key, committee, threshold, *creator});
    } else {
      log()->warn("DKG for wallet {} completed but no on-chain client is configured — skipping on-chain registration",
                  wallet_id);
    }
  } else {
    log()->warn("DKG for wallet {} completed without a creator address — skipping on-chain registration", wallet_id);
  }
  emit(WalletCreated{wallet_id, wallet.key_hex, wallet.chain});
}

void ProtocolHandler::fail_dkg(const std::string& wallet_id, const std::string& reason,
                               std::vector<std::string> culprits, bool notify_others) {
  auto it = dkg_states_.find(wallet_id);
  if (it == dkg_states_.end()) return;
  const bool tell_others = notify_others && !it->second.announced;
  log()->error("DKG for wallet {} failed: {} — abandoning the run: its key share is wiped, nothing is stored or "
               "registered",
               wallet_id, reason);
  drop_direct_messages(wallet_id);
  abandon_dkg(wallet_id);
  // Packages held for the run are of no use to a later one of the same wallet id: replayed there,
  // they would be taken for the honest members' own and blame them when those arrive.
  early_round1_.erase(wallet_id);
  if (tell_others) {
    // A notice with no group key: this member will hold none, so no other member may keep one.
    topics::DkgMessage notice{topics::DkgMessage::Complete{wallet_id, {}}};
    publish(std::string(topics::kDkgTopic), base::compact::encode<WipedBytes>(notice));
  }
  emit(DkgFailed{wallet_id, reason, std::move(culprits)});
}

void ProtocolHandler::time_out_dkg(const std::string& wallet_id, const std::vector<std::string>& undelivered) {
  auto it = dkg_states_.find(wallet_id);
  if (it == dkg_states_.end()) return;
  const DkgState& state = it->second;
  const bool ed = state.curve == CurveType::Ed25519;
  std::string waited_for;
  std::vector<std::string> missing;
  if (state.pending) {
    waited_for = "completion notice";
    missing = others_without(state, [&](const std::string& peer, const SecpIdentifier&) {
      return state.completions.contains(peer);
    });
  } else if (ed ? state.ed25519.round2_secret != nullptr : state.secp.round2_secret != nullptr) {
    waited_for = "round-2 share";
    missing = others_without(state, [&](const std::string&, const SecpIdentifier& id) {
      return ed ? holds_from<Ed25519Suite>(state.ed25519.round2_packages, id)
                : holds_from<Secp256k1Suite>(state.secp.round2_packages, id);
    });
  } else {
    waited_for = "round-1 package";
    missing = others_without(state, [&](const std::string&, const SecpIdentifier& id) {
      return ed ? holds_from<Ed25519Suite>(state.ed25519.round1_packages, id)
                : holds_from<Secp256k1Suite>(state.secp.round1_packages, id);
    });
  }
  std::string reason = "timed out after " + std::to_string(sessions::kDkgTimeout.count()) + "s: no " + waited_for +
                       " from " + member_list(missing);
  std::vector<std::string> culprits = missing;
  if (!undelivered.empty()) {
    reason += "; its shares for " + member_list(undelivered) + " were never delivered (not reachable on their direct topics)";
    for (const auto& p : undelivered)
      if (std::find(culprits.begin(), culprits.end(), p) == culprits.end()) culprits.push_back(p);
  }
  fail_dkg(wallet_id, reason, std::move(culprits));
}

void ProtocolHandler::on_dkg_complete(const std::string& wallet_id, const Bytes& public_key,
                                      const std::optional<p2p::PeerId>& source) {
  const std::string sender = source ? peer_text(*source) : std::string();
  auto run = dkg_states_.find(wallet_id);
  if (run == dkg_states_.end()) {
    // After the run: a late copy, or a notice for a run this node is not in.
    auto held = wallets_.find(wallet_id);
    if (held == wallets_.end() || !source ||
        std::find(held->second.participants.begin(), held->second.participants.end(), sender) ==
            held->second.participants.end()) {
      log()->debug("DKG complete notification for wallet {} without a key generation running here — ignored",
                   wallet_id);
      return;
    }
    log()->debug("DKG complete notification for wallet {} from {} after this member installed it — ignored",
                 wallet_id, sender);
    return;
  }
  DkgState& state = run->second;
  if (!source) {
    log()->debug("DKG complete notification for wallet {} without a sender — ignored", wallet_id);
    return;
  }
  auto member = state.peer_map.ids.find(sender);
  if (member == state.peer_map.ids.end()) {
    log()->warn("Dropping DKG complete notification for wallet {} from non-member {}", wallet_id, sender);
    return;
  }
  if (member->second == state.identifier) return;
  if (public_key.empty()) {
    fail_dkg(wallet_id, "member " + sender + " reports that its key generation failed", {sender});
    return;
  }
  const std::string_view text = as_text(public_key);
  std::optional<std::string> key_hex;
  if (state.curve == CurveType::Ed25519) {
    if (auto k = frost::json::verifying_key_from_json<frost::Ed25519Sha512>(text)) {
      key_hex = base::to_hex(Ed25519Suite::verifying_key_bytes(*k));
    }
  } else if (auto k = frost::json::verifying_key_from_json<frost::Secp256k1Sha256>(text)) {
    key_hex = base::to_hex(Secp256k1Suite::verifying_key_bytes(*k));
  }
  if (!key_hex) {
    fail_dkg(wallet_id, "member " + sender + " announced a group key that does not parse", {sender});
    return;
  }
  if (auto earlier = state.completions.find(sender); earlier != state.completions.end()) {
    if (earlier->second == *key_hex) return;  // a copy
    fail_dkg(wallet_id, "member " + sender + " announced two different group keys", {sender});
    return;
  }
  if (state.pending && state.pending->key_hex != *key_hex) {
    fail_dkg(wallet_id, "member " + sender + " announced group key " + *key_hex + ", but this member derived " +
                            state.pending->key_hex,
             {sender});
    return;
  }
  state.completions.emplace(sender, *key_hex);
  log()->info("DKG complete notification for wallet {} from {} — pubkey {} bytes", wallet_id, sender,
              public_key.size());
  install_when_complete(wallet_id);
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
