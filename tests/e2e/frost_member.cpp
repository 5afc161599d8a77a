/*
 * Plays one participant of a FROST Ed25519 key generation over a gossip peer, from the start
 * message to the completion notices. Construction runs part 1, await_round1 runs part 2 and
 * await_round2 runs part 3, so they have to be called in that order, with round2_for usable only
 * after part 2. The payload builders return encoded bytes and send nothing; the caller publishes
 * them. Secrets, packages and the derived key pass between steps in the shared State. Each wait
 * rescans the peer's messages from one starting position, so a message that arrived before the
 * wait began still counts.
 */
#include "tests/e2e/frost_member.h"

#include <algorithm>
#include <map>
#include <string_view>
#include <thread>

#include "libs/base/hex.h"
#include "libs/frost/frost.h"
#include "src/network/topics/topics.h"

namespace e2e {

namespace topics = tallowmar::network::topics;
using C = frost::Ed25519Sha512;
using Id = frost::Identifier<C>;
using DkgMessage = topics::DkgMessage;

namespace {

// A view without a copy: the bytes must outlive it.
std::string_view text_of(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Polls `done` every 50 ms until it holds or `limit` has passed; one last look at the end.
template <class F>
bool poll(std::chrono::milliseconds limit, F done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The pointer refers into `m` and is null when decoding failed or the message is of another kind.
// Callers therefore keep the decoded message in a named variable while they use it.
template <class M>
const M* as(const std::optional<DkgMessage>& m) {
  return m ? std::get_if<M>(&m->body) : nullptr;
}

// A payload that does not decode gives nullopt, so the waits skip it and go on to the next
// message.
std::optional<DkgMessage> decoded(const GossipPeer::Received& r) {
  auto m = base::compact::decode<DkgMessage>(r.data);
  if (!m) return std::nullopt;
  return std::move(m).value();
}

template <class M>
FrostMember::Bytes encoded(M body) {
  return base::compact::encode<FrostMember::Bytes>(DkgMessage{std::move(body)});
}

}  // namespace

// Holds the peer by reference, so the peer must outlive the member. The round-1 packages stay
// after part 2 because part 3 needs them again; `outgoing` is keyed by recipient and `incoming` by
// sender.
struct FrostMember::State {
  GossipPeer& peer;
  InitDkg init;
  std::size_t from;
  std::map<std::string, Id> ids;  // by the 1-based position in the committee sorted byte-wise
  std::optional<frost::dkg::Round1SecretPackage<C>> round1_secret;
  std::string round1_json;
  std::map<Id, frost::dkg::Round1Package<C>> round1;
  std::optional<frost::dkg::Round2SecretPackage<C>> round2_secret;
  std::map<Id, frost::dkg::Round2Package<C>> outgoing, incoming;
  std::string key_json;
  std::string key_hex;
  Bytes run;

  // Throws std::out_of_range when the peer is not in the committee; the constructor meets this
  // first, in part 1.
  const Id& own() const { return ids.at(peer.id()); }
  bool same_run(const base::compact::Trailing<Bytes>& tag) const { return tag == init.run; }
  // Whether `r` is the member's own message of this run: its author names itself.
  bool from_member(const GossipPeer::Received& r, const std::string& agent_id) const {
    // The name inside the message must equal the gossip author, otherwise one member could supply
    // a package in another's name.
    return r.author == agent_id && agent_id != peer.id() && ids.contains(agent_id);
  }
};

std::optional<FrostMember::InitDkg> FrostMember::await_init(const GossipPeer& peer, const std::string& wallet_id,
                                                            std::size_t from, std::chrono::milliseconds limit) {
  std::optional<InitDkg> found;
  poll(limit, [&] {
    for (const auto& r : peer.received(from)) {
      if (r.topic != topics::kDkgTopic) continue;
      auto m = decoded(r);
      if (auto* init = as<InitDkg>(m); init && init->wallet_id == wallet_id) {
        // Copied because the decoded message ends with this loop pass. The first match in arrival
        // order wins.
        found = *init;
        return true;
      }
    }
    return false;
  });
  return found;
}

FrostMember::FrostMember(GossipPeer& peer, InitDkg init, std::size_t from)
    : state_(std::make_unique<State>(State{peer, std::move(init), from, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}})) {
  State& s = *state_;
  auto committee = s.init.participants;
  // Every participant must derive the same identifiers, so they follow the sorted order and not
  // the order received: {"C", "A", "B"} gives A = 1, B = 2, C = 3. Counting starts at 1 because
  // FROST does not allow a zero identifier.
  std::sort(committee.begin(), committee.end());
  for (std::size_t i = 0; i < committee.size(); ++i)
    s.ids.emplace(committee[i], Id::from_u16(static_cast<std::uint16_t>(i + 1)).value());
  s.run = s.init.run.value.value_or(Bytes{});
  auto part1 = frost::dkg::part1<C>(s.own(), static_cast<std::uint16_t>(committee.size()), s.init.threshold);
  if (!part1) throw std::runtime_error("part 1: " + part1.error());
  auto [secret, package] = std::move(part1).value();
  s.round1_secret.emplace(std::move(secret));
  s.round1_json = frost::json::to_json(package);
}

FrostMember::~FrostMember() = default;

const std::string& FrostMember::wallet_id() const { return state_->init.wallet_id; }
const FrostMember::Bytes& FrostMember::run() const { return state_->run; }
const std::string& FrostMember::group_key_json() const { return state_->key_json; }
std::string FrostMember::group_key_hex() const { return state_->key_hex; }

std::vector<std::string> FrostMember::others() const {
  std::vector<std::string> out;
  for (const auto& [peer, id] : state_->ids)
    if (peer != state_->peer.id()) out.push_back(peer);
  return out;
}

// Changes nothing, so the same package can be sent again or to chosen peers only.
FrostMember::Bytes FrostMember::round1() const {
  const State& s = *state_;
  return encoded(DkgMessage::Round1{s.init.wallet_id, s.peer.id(), Bytes(s.round1_json.begin(), s.round1_json.end()),
                                    s.init.run});
}

// After a timeout it can be called again, and the packages found so far are kept. After a success
// it must not be, because part 2 has consumed the round-1 secret.
bool FrostMember::await_round1(std::chrono::milliseconds limit) {
  State& s = *state_;
  const std::size_t expected = s.ids.size() - 1;
  const bool all = poll(limit, [&] {
    for (const auto& r : s.peer.received(s.from)) {
      if (r.topic != topics::kDkgTopic) continue;
      auto m = decoded(r);
      auto* r1 = as<DkgMessage::Round1>(m);
      if (!r1 || r1->wallet_id != s.init.wallet_id || !s.same_run(r1->run) || !s.from_member(r, r1->agent_id)) continue;
      auto package = frost::json::round1_package_from_json<C>(text_of(r1->package));
      // The first readable package of each sender stays; rescans and later duplicates do not
      // replace it. An unreadable one is not counted, so the wait may end in a timeout.
      if (package) s.round1.try_emplace(s.ids.at(r1->agent_id), std::move(package).value());
    }
    return s.round1.size() >= expected;
  });
  if (!all) return false;
  auto part2 = frost::dkg::part2<C>(std::move(*s.round1_secret), s.round1);
  s.round1_secret.reset();
  if (!part2) throw std::runtime_error("part 2: " + part2.error());
  auto [secret, outgoing] = std::move(part2).value();
  s.round2_secret.emplace(std::move(secret));
  s.outgoing = std::move(outgoing);
  return true;
}

// With recipient B and share_of C, the packet is addressed to B but carries the share computed for
// C. Asking for this node's own share throws, since part 2 makes none.
FrostMember::Bytes FrostMember::round2_for(const std::string& recipient, std::optional<std::string> share_of) const {
  const State& s = *state_;
  const auto json = frost::json::to_json(s.outgoing.at(s.ids.at(share_of.value_or(recipient))));
  const auto bytes = json.expose();
  DkgMessage::Round2 round2{s.init.wallet_id, s.peer.id(), {}, s.init.run};
  round2.packages.emplace_back(recipient, topics::WipedBytes(bytes.begin(), bytes.end()));
  return encoded(std::move(round2));
}

bool FrostMember::await_round2(std::chrono::milliseconds limit) {
  State& s = *state_;
  const std::size_t expected = s.ids.size() - 1;
  const std::string own_topic = topics::direct_topic(s.peer.id());
  const bool all = poll(limit, [&] {
    for (const auto& r : s.peer.received(s.from)) {
      if (r.topic != own_topic) continue;
      auto m = decoded(r);
      auto* r2 = as<DkgMessage::Round2>(m);
      if (!r2 || r2->wallet_id != s.init.wallet_id || !s.same_run(r2->run) || !s.from_member(r, r2->agent_id)) continue;
      for (const auto& [to, json] : r2->packages) {
        // One message may carry shares for several recipients; only the one addressed to this node
        // is taken.
        if (to != s.peer.id()) continue;
        auto package = frost::json::round2_package_from_json<C>(text_of(json));
        if (package) s.incoming.try_emplace(s.ids.at(r2->agent_id), std::move(package).value());
      }
    }
    return s.incoming.size() >= expected;
  });
  if (!all) return false;
  // Part 3 checks each share against its sender's round-1 commitments. A wrong share therefore
  // ends in an exception, while a missing one only makes the wait return false.
  auto part3 = frost::dkg::part3<C>(*s.round2_secret, s.round1, s.incoming);
  if (!part3) throw std::runtime_error("part 3: " + part3.error());
  const auto& key = part3.value().second.verifying_key;
  s.key_json = frost::json::verifying_key_to_json<C>(key);
  const auto raw = key.to_bytes();  // none only for the identity, which no key generation yields
  if (!raw) throw std::runtime_error("part 3 gave the identity as the group key");
  s.key_hex = base::to_hex(std::span<const std::uint8_t>(raw->data(), raw->size()));
  return true;
}

FrostMember::Bytes FrostMember::complete(bool failure, std::vector<std::pair<std::string, Bytes>> certificate) const {
  const State& s = *state_;
  const Bytes key = failure ? Bytes{} : Bytes(s.key_json.begin(), s.key_json.end());
  // The signed statement is built from the same key bytes that the notice carries, so the two
  // agree for a failure notice too. Before part 3 the key is still empty, and the result then
  // looks like a failure notice even without `failure`.
  const Bytes statement = topics::dkg::dkg_completion_statement(s.init.wallet_id, s.run, key);
  DkgMessage::Complete notice{s.init.wallet_id, key, {}};
  notice.proof.value.emplace(topics::dkg::CompleteProof{s.run, s.peer.sign(statement), std::move(certificate), {}, {}});
  return encoded(std::move(notice));
}

bool FrostMember::await_completes(std::chrono::milliseconds limit) const {
  const State& s = *state_;
  const Bytes key(s.key_json.begin(), s.key_json.end());
  return poll(limit, [&] {
    // Counted afresh on each poll because the messages are rescanned from the start; `seen` keeps
    // a sender's repeated notices from counting twice.
    std::size_t announced = 0;
    std::map<std::string, bool> seen;
    for (const auto& r : s.peer.received(s.from)) {
      if (r.topic != topics::kDkgTopic || r.author == s.peer.id() || !s.ids.contains(r.author)) continue;
      auto m = decoded(r);
      auto* done = as<DkgMessage::Complete>(m);
      // The key is compared as JSON bytes, so a failure notice with its empty key does not count
      // once this node has derived one.
      if (!done || done->wallet_id != s.init.wallet_id || done->public_key != key) continue;
      // A notice without a proof is accepted; one with a proof must name this run.
      if (done->proof.value && done->proof.value->run != s.run) continue;
      if (!seen[r.author]) {
        seen[r.author] = true;
        ++announced;
      }
    }
    return announced >= s.ids.size() - 1;
  });
}

}  // namespace e2e
