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

// Whether `member`'s word is part of a certificate for the key this member derived: it names that
// key and, in a tagged run, is signed.
bool certifies(const DkgState& state, const std::string& member) {
  if (!state.pending) return false;
  auto word = state.completions.find(member);
  return word != state.completions.end() && word->second.key_hex == state.pending->key_hex &&
         (state.run.empty() || !word->second.signature.empty());
}

// The tag a message of the run carries: none for a run started without one.
base::compact::Trailing<Bytes> run_tag(const Bytes& run) {
  if (run.empty()) return {};
  return {run};
}

// Whether a message tagged `tag` counts in the run: one with another run's tag never does; one
// without a tag is an older agent's, read as before tags.
bool of_run(const DkgState& state, const std::optional<Bytes>& tag) { return !tag || *tag == state.run; }

// Whether `signature` is `member`'s identity-key signature over `statement`.
bool member_signed(const std::string& member, std::span<const std::uint8_t> statement, const Bytes& signature) {
  if (signature.size() != 64) return false;
  auto id = p2p::PeerId::parse(member);
  if (!id) return false;
  auto key = id->public_key();
  return key && key->verify(statement, signature);
}

// The hex of the group key a notice names (its JSON form), or nothing when it does not parse.
std::optional<std::string> announced_key_hex(const Bytes& key_json, bool ed25519) {
  const std::string_view text = as_text(key_json);
  if (ed25519) {
    if (auto k = frost::json::verifying_key_from_json<frost::Ed25519Sha512>(text))
      return base::to_hex(Ed25519Suite::verifying_key_bytes(*k));
    return std::nullopt;
  }
  if (auto k = frost::json::verifying_key_from_json<frost::Secp256k1Sha256>(text))
    return base::to_hex(Secp256k1Suite::verifying_key_bytes(*k));
  return std::nullopt;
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
          on_dkg_round1(m.wallet_id, m.agent_id, std::move(m.package), m.run);
        } else if constexpr (std::is_same_v<M, topics::DkgMessage::Round2>) {
          log()->info("Received DKG round2 for {} from {}", m.wallet_id, m.agent_id);
          if (!sender_is_author(m.agent_id)) return;
          on_dkg_round2(m.wallet_id, m.agent_id, std::move(m.packages), m.run);
        } else {
          log()->info("DKG complete for wallet {}", m.wallet_id);
          on_dkg_complete(std::move(m), source);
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
  if (init.run.value && init.run.value->size() != topics::dkg::kDkgRunTagSize) {
    log()->error("Failed to create DKG for {}: its run tag is {} bytes ({} expected)", wallet_id,
                 init.run.value->size(), topics::dkg::kDkgRunTagSize);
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
  state.run = init.run.value.value_or(Bytes{});
  state.started_at = Clock::now();
  log()->info("Joined DKG for wallet {} as FROST ID {} (t={}, n={}, curve={})", wallet_id, debug_id(state.identifier),
              state.threshold, state.participant_count, topics::to_string(state.curve));

  Bytes package;
  const bool ok = state.curve == CurveType::Ed25519 ? start_round1<Ed25519Suite>(wallet_id, state, package)
                                                     : start_round1<Secp256k1Suite>(wallet_id, state, package);
  if (!ok) return;

  dkg_states_.erase(wallet_id);
  dkg_states_.emplace(wallet_id, std::move(state));
  sessions_.start_dkg(wallet_id, init.participants, init.threshold);
  const Bytes run = dkg_states_.at(wallet_id).run;
  topics::DkgMessage round1{topics::DkgMessage::Round1{wallet_id, local_id_, std::move(package), run_tag(run)}};
  publish(std::string(topics::kDkgTopic), base::compact::encode<WipedBytes>(round1));

  if (auto it = early_round1_.find(wallet_id); it != early_round1_.end()) {
    // Packages of other runs stay for theirs; the rest are this run's (or an older agent's, which
    // tags nothing).
    std::vector<EarlyPackages::Package> buffered;
    auto& held = it->second.packages;
    for (auto p = held.begin(); p != held.end();) {
      if (!p->run || *p->run == run) {
        buffered.push_back(std::move(*p));
        p = held.erase(p);
      } else {
        ++p;
      }
    }
    if (held.empty()) early_round1_.erase(it);
    log()->info("Replaying {} buffered round1 packages for {}", buffered.size(), wallet_id);
    for (auto& p : buffered) {
      on_dkg_round1(wallet_id, p.sender, std::move(p.json), base::compact::Trailing<Bytes>{p.run});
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

void ProtocolHandler::buffer_early_round1(const std::string& wallet_id, const std::string& sender,
                                          std::optional<Bytes> run, Bytes package) {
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
  // Fresh peer ids cost nothing: wallets that strangers opened hold at most half of the buffer, and
  // the rest stays for the peers this node works with.
  const bool stranger = dkg_starter(sender).stranger;
  if (it == early_round1_.end() && stranger) {
    const auto opened = static_cast<std::size_t>(
        std::count_if(early_round1_.begin(), early_round1_.end(), [](const auto& kv) { return kv.second.stranger; }));
    if (opened >= kEarlyRound1StrangerWallets) {
      log()->debug("Early round1 buffer: {} wallets opened by peers this node does not work with (max {} of {}), "
                   "dropping package from {} for {}",
                   opened, kEarlyRound1StrangerWallets, kEarlyRound1Wallets, sender, wallet_id);
      return;
    }
  }
  if (it != early_round1_.end()) {
    auto& list = it->second.packages;
    auto same_run = [&](const EarlyPackages::Package& p) { return p.sender == sender && p.run == run; };
    const auto from_sender = std::count_if(list.begin(), list.end(), same_run);
    if (std::any_of(list.begin(), list.end(), [&](const auto& p) { return same_run(p) && p.json == package; }))
      return;  // a copy of one held
    // A second, different package of one run is kept beside the first: replayed, it ends the run as
    // the equivocation it is. Past that the sender's further packages add nothing.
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
                                  [&](const auto& p) { return p.sender == sender; });
  }
  if (held_by_sender >= kEarlyRound1PerSource) {
    log()->warn("Early round1 buffer: {} already holds packages for {} wallets, dropping package for {}", sender,
                kEarlyRound1PerSource, wallet_id);
    return;
  }
  log()->info("Buffering early round1 package from {} for wallet {}", sender, wallet_id);
  if (it == early_round1_.end()) it = early_round1_.emplace(wallet_id, EarlyPackages{now, stranger, {}}).first;
  it->second.packages.push_back({sender, std::move(run), std::move(package)});
}

void ProtocolHandler::on_dkg_round1(const std::string& wallet_id, const std::string& sender, Bytes package,
                                    const base::compact::Trailing<Bytes>& run) {
  auto it = dkg_states_.find(wallet_id);
  if (it == dkg_states_.end()) {
    buffer_early_round1(wallet_id, sender, run.value, std::move(package));
    return;
  }
  DkgState& state = it->second;
  if (!of_run(state, run.value)) {
    log()->debug("Dropping round1 package from {} for wallet {}: it belongs to another run", sender, wallet_id);
    return;
  }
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
    topics::DkgMessage message{topics::DkgMessage::Round2{wallet_id, local_id_, {}, run_tag(state.run)}};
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
                                    std::vector<std::pair<std::string, WipedBytes>> packages,
                                    const base::compact::Trailing<Bytes>& run) {
  auto it = dkg_states_.find(wallet_id);
  if (it == dkg_states_.end()) {
    log()->debug("No DKG state for wallet {}", wallet_id);
    return;
  }
  DkgState& state = it->second;
  if (!of_run(state, run.value)) {
    log()->debug("Dropping round2 share from {} for wallet {}: it belongs to another run", sender, wallet_id);
    return;
  }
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
  state.pending.emplace(PendingWallet{std::move(*built), std::move(group_key), key_hex, std::move(address).value(),
                                      std::string(topics::to_string(S::kCurve))});
  // The key share is derived: the secrets that made it are wiped now rather than with the run (a
  // share that comes after this is ignored, see on_dkg_round2).
  suite.round2_secret.reset();
  suite.round2_packages.clear();
  // Notices that came before this member's own key: one naming another key is a word against it.
  for (const auto& [member, word] : state.completions)
    if (word.key_hex != key_hex)
      contradict(state, member,
                 "member " + member + " announced group key " + word.key_hex + ", but this member derived " + key_hex);
  log()->info("DKG for wallet {} derived group key {} ({}) — waiting for every member's completion notice", wallet_id,
              key_hex, curve_name<S>());

  state.key_json.assign(key_json.begin(), key_json.end());
  state.signature = sign_statement(topics::dkg::dkg_completion_statement(wallet_id, state.run, state.key_json));
  state.announced = true;
  topics::DkgMessage complete{topics::DkgMessage::Complete{
      wallet_id, state.key_json, {topics::DkgMessage::CompleteProof{state.run, state.signature, {}, {}, {}}}}};
  publish(std::string(topics::kDkgTopic), base::compact::encode<WipedBytes>(complete));
  install_when_complete(wallet_id);
}

Bytes ProtocolHandler::sign_statement(std::span<const std::uint8_t> statement) const {
  if (!identity_signer_) return {};
  const auto signature = identity_signer_(statement);
  return Bytes(signature.begin(), signature.end());
}

void ProtocolHandler::install_when_complete(const std::string& wallet_id) {
  auto it = dkg_states_.find(wallet_id);
  if (it == dkg_states_.end() || !it->second.pending) return;
  DkgState& state = it->second;
  const std::string& key_hex = state.pending->key_hex;
  std::vector<std::string> missing;
  // In a tagged run every word must be signed, this member's own too: the certificate is what it
  // passes on. A run of an older agent's start has only the members' own notices, as before.
  for (const auto& [peer, id] : state.peer_map.ids)
    if (id != state.identifier && !certifies(state, peer)) missing.push_back(peer);
  if (!state.run.empty() && state.signature.empty()) {
    log()->error("DKG for wallet {}: this member cannot sign its completion notice, so it cannot hold the wallet",
                 wallet_id);
    return;
  }
  const std::size_t others = state.participant_count - 1u;
  if (!missing.empty()) {
    log()->info("DKG for wallet {}: {}/{} completion notices name its group key, this member's own result held back "
                "until all do",
                wallet_id, others - missing.size(), others);
    return;
  }
  // The certificate is whole. Taken on the members' own notices it counts until the certificate
  // deadline; each member that installed on it and passed it on gives one step more, so that a
  // member the certificate reached just in time still gets it to the others within theirs.
  const std::size_t relayed = static_cast<std::size_t>(std::count_if(
      state.relays.begin(), state.relays.end(), [&](const auto& r) { return r.second.key_hex == key_hex; }));
  const Instant last = certificate_deadline(state) + relayed * kDkgRelayStep;
  if (Clock::now() > last) {
    log()->warn("DKG for wallet {}: every member's notice names its group key, but the last of them came after the "
                "time that {} relay(s) allow; waiting for a certificate passed on by more members",
                wallet_id, relayed);
    return;
  }
  PendingWallet wallet = std::move(*state.pending);
  state.pending.reset();
  storage::WalletKeys& keys = wallet.keys;
  if (auto stored = persist_wallet(wallet_id, keys); !stored) {
    // The others may hold the wallet by now; this member cannot, so it keeps nothing and says so.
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
  // Passed on, so that a member that lacks a notice (lost, or kept from it) can hold the wallet too.
  if (identity_signer_) {
    topics::DkgMessage::CompleteProof proof{state.run, state.signature, {}, {}, {}};
    for (const auto& [member, word] : state.completions)
      if (!word.signature.empty()) proof.certificate.emplace_back(member, word.signature);
    for (const auto& [member, relay] : state.relays)
      if (relay.key_hex == wallet.key_hex) proof.relays.emplace_back(member, relay.signature);
    proof.relays.emplace_back(local_id_,
                              sign_statement(topics::dkg::dkg_relay_statement(wallet_id, state.run, state.key_json)));
    topics::DkgMessage relay{topics::DkgMessage::Complete{wallet_id, state.key_json, {std::move(proof)}}};
    publish(std::string(topics::kDkgTopic), base::compact::encode<WipedBytes>(relay));
  }
  const std::vector<std::string> committee = state.committee;
  const std::uint16_t threshold = state.threshold;
  const std::optional<std::string> creator = state.creator;
  const auto contradictions = std::move(state.contradictions);
  settle_dkg(wallet_id, SettledDkg{state.run, wallet.key_hex, committee, state.curve == CurveType::Ed25519,
                                   Clock::now(), {}});
  abandon_dkg(wallet_id);  // the run is over: state and session go
  for (const auto& [member, what] : contradictions) report_equivocation(wallet_id, member, what);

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

void ProtocolHandler::settle_dkg(const std::string& wallet_id, SettledDkg settled) {
  const Instant now = settled.at;
  std::erase_if(settled_dkgs_, [&](const auto& kv) { return now - kv.second.at >= kSettledDkgLifetime; });
  if (settled_dkgs_.size() >= kMaxSettledDkgs) {
    auto oldest = std::min_element(settled_dkgs_.begin(), settled_dkgs_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    settled_dkgs_.erase(oldest);
  }
  settled_dkgs_.insert_or_assign(wallet_id, std::move(settled));
}

void ProtocolHandler::report_equivocation(const std::string& wallet_id, const std::string& member,
                                          const std::string& what) {
  log()->error("DKG for wallet {}: member {} equivocated — it signed the group key every member certified, yet {}. "
               "The wallet stands on that certificate; do not trust this member",
               wallet_id, member, what);
  emit(DkgEquivocation{wallet_id, member, what});
}

void ProtocolHandler::check_settled(const std::string& wallet_id, const std::string& member, const Bytes* run,
                                    const std::optional<std::string>& key_hex) {
  auto it = settled_dkgs_.find(wallet_id);
  if (it == settled_dkgs_.end()) return;
  SettledDkg& settled = it->second;
  if (Clock::now() - settled.at >= kSettledDkgLifetime) {
    settled_dkgs_.erase(it);
    return;
  }
  if (run && *run != settled.run) return;  // another run's
  if (key_hex && *key_hex == settled.key_hex) return;  // a copy, or the certificate passed on
  if (!std::binary_search(settled.committee.begin(), settled.committee.end(), member)) return;
  if (!settled.named.insert(member).second) return;
  report_equivocation(wallet_id, member,
                      key_hex ? "it announced group key " + *key_hex + " afterwards"
                              : std::string("it reported afterwards that its key generation failed"));
}

Instant ProtocolHandler::certificate_deadline(const DkgState& state) {
  return state.started_at + sessions::kDkgTimeout + kDkgCertificateGrace;
}

Instant ProtocolHandler::last_certificate_deadline(const DkgState& state) {
  return certificate_deadline(state) + (state.participant_count - 1u) * kDkgRelayStep;
}

void ProtocolHandler::contradict(DkgState& state, const std::string& member, const std::string& what) {
  auto [entry, fresh] = state.contradictions.try_emplace(member, what);
  if (!fresh) entry->second += "; " + what;
  if (!state.failure) {
    state.failure = what;
    state.failure_culprits = {member};
  }
}

void ProtocolHandler::expire_pending_dkgs(Instant now) {
  std::vector<std::string> due;
  for (const auto& [wallet_id, state] : dkg_states_)
    if (state.pending && now >= last_certificate_deadline(state)) due.push_back(wallet_id);
  for (const auto& wallet_id : due) {
    const DkgState& state = dkg_states_.at(wallet_id);
    std::vector<std::string> culprits = state.failure_culprits;
    std::vector<std::string> silent;
    for (const auto& [peer, id] : state.peer_map.ids) {
      if (id == state.identifier) continue;
      if (certifies(state, peer)) continue;
      silent.push_back(peer);
      if (std::find(culprits.begin(), culprits.end(), peer) == culprits.end()) culprits.push_back(peer);
    }
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(last_certificate_deadline(state) -
                                                                         state.started_at);
    std::string reason = (state.failure ? *state.failure + "; " : std::string()) +
                         "no certificate for group key " + state.pending->key_hex + " within " +
                         std::to_string(waited.count()) + " s of the start: no " +
                         (state.run.empty() ? "" : "signed ") + "completion notice naming it from " +
                         member_list(silent);
    fail_dkg(wallet_id, reason, std::move(culprits));
  }
}

void ProtocolHandler::fail_dkg(const std::string& wallet_id, const std::string& reason,
                               std::vector<std::string> culprits, bool notify_others) {
  auto it = dkg_states_.find(wallet_id);
  if (it == dkg_states_.end()) return;
  const Bytes run = it->second.run;
  log()->error("DKG for wallet {} failed: {} — abandoning the run: its key share is wiped, nothing is stored or "
               "registered",
               wallet_id, reason);
  drop_direct_messages(wallet_id);
  abandon_dkg(wallet_id);
  // Packages held for the run (or untagged ones, which could be taken for it) are of no use to a
  // later run of the same wallet id: replayed there, they would be taken for the honest members'
  // own and blame them when those arrive.
  if (auto early = early_round1_.find(wallet_id); early != early_round1_.end()) {
    std::erase_if(early->second.packages, [&](const auto& p) { return !p.run || *p.run == run; });
    if (early->second.packages.empty()) early_round1_.erase(early);
  }
  if (notify_others) {
    // A notice with no group key: this member will hold none. Even after its own notice went out it
    // says so, so that a member that took the wallet all the same knows it was told two things.
    topics::DkgMessage notice{
        topics::DkgMessage::Complete{wallet_id, {}, {topics::DkgMessage::CompleteProof{run, {}, {}, {}, culprits}}}};
    publish(std::string(topics::kDkgTopic), base::compact::encode<WipedBytes>(notice));
  }
  emit(DkgFailed{wallet_id, reason, std::move(culprits)});
}

void ProtocolHandler::time_out_dkg(const std::string& wallet_id, const std::vector<std::string>& undelivered) {
  auto it = dkg_states_.find(wallet_id);
  if (it == dkg_states_.end()) return;
  DkgState& state = it->second;
  const bool ed = state.curve == CurveType::Ed25519;
  std::string waited_for;
  std::vector<std::string> missing;
  if (state.pending) {
    missing = others_without(state, [&](const std::string& peer, const SecpIdentifier&) {
      return certifies(state, peer);
    });
    // This member holds its verified share, and the others may hold a certificate it has not yet
    // seen: the share is kept until the last deadline for one.
    if (!state.failure && !missing.empty()) {
      state.failure = "timed out after " + std::to_string(sessions::kDkgTimeout.count()) +
                      "s: no completion notice from " + member_list(missing);
      state.failure_culprits = missing;
    }
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(last_certificate_deadline(state) - Clock::now());
    log()->warn("DKG for wallet {}: no completion notice from {} within {}s; this member keeps its verified share for "
                "up to {} s more in case a certificate comes",
                wallet_id, member_list(missing), sessions::kDkgTimeout.count(), std::max<long long>(0, left.count()));
    return;
  }
  if (ed ? state.ed25519.round2_secret != nullptr : state.secp.round2_secret != nullptr) {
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

void ProtocolHandler::on_dkg_complete(topics::DkgMessage::Complete complete, const std::optional<p2p::PeerId>& source) {
  const std::string& wallet_id = complete.wallet_id;
  const std::string sender = source ? peer_text(*source) : std::string();
  const auto& proof = complete.proof.value;
  const Bytes* tag = proof ? &proof->run : nullptr;
  auto run = dkg_states_.find(wallet_id);
  if (run == dkg_states_.end()) {
    // After the run: a late copy, the certificate passed on, or a notice for a run this node is not
    // in. A member of a run installed here that now says otherwise is named.
    if (source && (!tag || tag->empty() || tag->size() == topics::dkg::kDkgRunTagSize)) {
      std::optional<std::string> key_hex;
      auto settled = settled_dkgs_.find(wallet_id);
      if (settled != settled_dkgs_.end() && !complete.public_key.empty())
        key_hex = announced_key_hex(complete.public_key, settled->second.ed25519).value_or("(unreadable)");
      check_settled(wallet_id, sender, tag, key_hex);
    }
    log()->debug("DKG complete notification for wallet {} without a key generation running here — ignored", wallet_id);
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
  if (!of_run(state, tag ? std::optional<Bytes>(*tag) : std::nullopt)) {
    log()->debug("Dropping DKG complete notification for wallet {} from {}: it belongs to another run", wallet_id,
                 sender);
    return;
  }
  if (complete.public_key.empty()) {
    std::vector<std::string> named;
    if (proof)
      for (const auto& c : proof->culprits)
        if (c != sender && state.peer_map.ids.contains(c) && std::find(named.begin(), named.end(), c) == named.end())
          named.push_back(c);
    const std::string what = "member " + sender + " reports that its key generation failed" +
                             (named.empty() ? std::string() : " (it names " + member_list(named) + ")");
    if (!state.pending) {
      // No share here to keep: this member has signed nothing, so no certificate can come.
      named.insert(named.begin(), sender);
      fail_dkg(wallet_id, what, std::move(named));
      return;
    }
    if (auto word = state.completions.find(sender); word != state.completions.end()) {
      contradict(state, sender, "it reported that its key generation failed after announcing group key " +
                                    word->second.key_hex);
    } else {
      contradict(state, sender, what);
      for (const auto& c : named)
        if (std::find(state.failure_culprits.begin(), state.failure_culprits.end(), c) == state.failure_culprits.end())
          state.failure_culprits.push_back(c);
    }
    log()->warn("DKG for wallet {}: {}; this member keeps its verified share until a certificate comes or the last "
                "deadline passes",
                wallet_id, what);
    return;
  }
  const auto key_hex = announced_key_hex(complete.public_key, state.curve == CurveType::Ed25519);
  if (!key_hex) {
    if (!state.pending) {
      fail_dkg(wallet_id, "member " + sender + " announced a group key that does not parse", {sender});
      return;
    }
    contradict(state, sender, "member " + sender + " announced a group key that does not parse");
    return;
  }
  // In a tagged run only a signed word counts: this member passes its certificate on, and a word
  // it could not pass on would let it hold a wallet that the others cannot.
  Bytes signature;
  if (proof && !proof->signature.empty()) {
    const auto held = state.completions.find(sender);
    if (held != state.completions.end() && held->second.key_hex == *key_hex &&
        held->second.signature == proof->signature) {
      signature = proof->signature;  // checked when it came inside a certificate
    } else if (member_signed(sender,
                             topics::dkg::dkg_completion_statement(wallet_id, state.run, complete.public_key),
                             proof->signature)) {
      signature = proof->signature;
    } else {
      log()->warn("DKG complete notification for wallet {} from {}: its signature does not verify{}", wallet_id,
                  sender, state.run.empty() ? "; it counts as the sender's own word only" : " — it does not count");
    }
  }
  note_completion(state, sender, DkgCompletion{*key_hex, std::move(signature)});
  if (proof && (!proof->certificate.empty() || !proof->relays.empty())) {
    if (++state.certificates_read[sender] <= kMaxCertificatesPerMember) {
      take_certificate(state, wallet_id, complete.public_key, *key_hex, *proof);
    } else {
      log()->warn("DKG for wallet {}: member {} sent more than {} certificates — the rest are not read", wallet_id,
                  sender, kMaxCertificatesPerMember);
    }
  }
  log()->info("DKG complete notification for wallet {} from {} — pubkey {} bytes", wallet_id, sender,
              complete.public_key.size());
  install_when_complete(wallet_id);
}

void ProtocolHandler::note_completion(DkgState& state, const std::string& member, DkgCompletion word) {
  auto held = state.completions.find(member);
  if (held != state.completions.end()) {
    if (held->second.key_hex == word.key_hex) {
      if (held->second.signature.empty()) held->second.signature = std::move(word.signature);
      return;  // a copy
    }
    contradict(state, member, "member " + member + " announced two different group keys (" + held->second.key_hex +
                                  ", " + word.key_hex + ")");
    // The word for this member's own key is the one a certificate can use.
    if (state.pending && word.key_hex == state.pending->key_hex) held->second = std::move(word);
    return;
  }
  if (auto said = state.contradictions.find(member); said != state.contradictions.end() && state.pending &&
                                                    word.key_hex == state.pending->key_hex)
    said->second += "; it also announced group key " + word.key_hex;
  if (state.pending && word.key_hex != state.pending->key_hex)
    contradict(state, member,
               "member " + member + " announced group key " + word.key_hex + ", but this member derived " +
                   state.pending->key_hex);
  state.completions.emplace(member, std::move(word));
}

void ProtocolHandler::take_certificate(DkgState& state, const std::string& wallet_id, const Bytes& key_json,
                                       const std::string& key_hex, const topics::DkgMessage::CompleteProof& proof) {
  // Each entry is checked once: one already held under the same key with a signature adds nothing.
  const Bytes statement = topics::dkg::dkg_completion_statement(wallet_id, state.run, key_json);
  for (const auto& [member, signature] : proof.certificate) {
    if (member == local_id_ || !state.peer_map.ids.contains(member)) continue;
    if (auto held = state.completions.find(member); held != state.completions.end() &&
                                                    held->second.key_hex == key_hex && !held->second.signature.empty())
      continue;
    if (!member_signed(member, statement, signature)) {
      log()->warn("DKG for wallet {}: the certificate entry for member {} does not verify — ignored", wallet_id, member);
      continue;
    }
    note_completion(state, member, DkgCompletion{key_hex, signature});
  }
  // Relays count only once the certificate deadline has passed; until then they are not checked.
  if (proof.relays.empty() || Clock::now() <= certificate_deadline(state)) return;
  const Bytes relay_statement = topics::dkg::dkg_relay_statement(wallet_id, state.run, key_json);
  for (const auto& [member, signature] : proof.relays) {
    if (member == local_id_ || !state.peer_map.ids.contains(member)) continue;
    if (auto held = state.relays.find(member); held != state.relays.end() && held->second.key_hex == key_hex) continue;
    if (!member_signed(member, relay_statement, signature)) {
      log()->warn("DKG for wallet {}: the relay signature of member {} does not verify — ignored", wallet_id, member);
      continue;
    }
    state.relays.insert_or_assign(member, DkgCompletion{key_hex, signature});
  }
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
