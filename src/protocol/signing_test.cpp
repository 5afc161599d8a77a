#include "src/protocol/signing.h"

#include <gtest/gtest.h>

#include "libs/base/test_log.h"
#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "libs/base/hex.h"
#include "libs/base/test_json.h"
#include "libs/frost/frost.h"
#include "src/crypto/auth.h"
#include "src/crypto/secp.h"
#include "src/crypto/test_support.h"
#include "src/crypto/wallet.h"
#include "src/protocol/test_harness.h"
#include "src/protocol/test_signing.h"

namespace tallowmar::protocol {
namespace {

using testing::Committee;
using testing::Delivery;
using testing::FakeFees;
using testing::FakeOwner;
using testing::HeldOwner;
using testing::kWallet;
using testing::Owner;
namespace topics = network::topics;
namespace sig = network::topics::signing;


// Whom the wallet is made for: its creator (by default the net's owner, Owner()), or nobody. With
// `before_creators` its records are then stored as an agent stored them before creators were kept,
// so that the fake chain's answer alone says who owns it.
struct Made {
  std::optional<std::string> creator = Owner().address;
  bool before_creators = false;
  std::vector<std::string> also;  // further wallets of the same committee, made the same way
};
const Made kFromChain{std::nullopt, true};

struct Net {
  std::unique_ptr<crypto::testing::TempDir> dir;
  Committee c;
  CurveType curve;
  std::uint16_t t;
  std::vector<std::shared_ptr<FakeOwner>> owners;
  std::vector<std::shared_ptr<FakeFees>> fees;
  std::vector<Signing*> signing;
  Owner owner;

  Net(std::size_t n, std::uint16_t threshold, CurveType cv, std::uint64_t seed, std::size_t members = 0,
      Made made = {})
      : dir(made.before_creators ? std::make_unique<crypto::testing::TempDir>() : nullptr),
        c(n, seed, dir ? std::optional(dir->path) : std::nullopt),
        curve(cv),
        t(threshold) {
    auto ids = c.ids();
    if (members) ids.resize(members);
    made.also.insert(made.also.begin(), kWallet);
    for (const auto& w : made.also) {
      c.init_dkg(0, topics::DkgMessage::InitDkg{w, ids, t, curve, made.creator});
      c.run();
    }
    if (made.before_creators)
      for (const auto& w : made.also) c.store_as_before_creators(w);
    for (std::size_t i = 0; i < n; ++i) {
      owners.push_back(std::make_shared<FakeOwner>());
      owners.back()->owner = owner.address;
      fees.push_back(std::make_shared<FakeFees>());
      SigningDeps deps;
      deps.owner_lookup = owners.back();
      deps.fee_collector = fees.back();
      c.node(i).handler->configure_signing(std::move(deps));
      signing.push_back(&c.node(i).handler->signing());
    }
  }

  sig::SignRequest request(const std::string& id, Bytes message = Bytes{'p', 'a', 'y'},
                           const std::string& wallet_id = kWallet) const {
    sig::SignRequest r;
    r.request_id = id;
    r.wallet_id = wallet_id;
    r.message = message;
    r.owner_address = owner.address;
    r.auth_timestamp = crypto::auth::unix_now();
    r.owner_signature = owner.prove(wallet_id, message, *r.auth_timestamp);
    return r;
  }

  // What the agent node does with a request from its API: refused for the member's own capacity,
  // it goes out to nobody.
  void submit(std::size_t coordinator, const sig::SignRequest& r, bool mark = true) {
    auto& h = *c.node(coordinator).handler;
    if (h.wallets().contains(r.wallet_id) && h.signing().refuse_own_for_capacity(r)) return;
    auto bytes = base::compact::encode<WipedBytes>(topics::SigningMessage{r});
    c.node(coordinator).handler->publish(std::string(topics::kSigningTopic), WipedBytes(bytes));
    c.node(coordinator).handler->handle_message(topics::kSigningTopic, std::nullopt, bytes);
    if (mark) {
      c.node(coordinator).handler->mark_as_coordinator(r.request_id);
      c.node(coordinator).handler->check_coordinator_threshold(r.request_id);
    }
  }

  const sessions::SigningSession* session(std::size_t i, const std::string& id) {
    return c.node(i).handler->session_manager().get_signing(id);
  }

  const storage::WalletKeys& keys(const std::string& wallet_id = kWallet) {
    return c.node(0).handler->wallets().at(wallet_id);
  }

  // The signature verifies under the group key (and, on Ed25519, under libsodium's verifier).
  bool verifies(const Bytes& message, const Bytes& signature, const std::string& wallet_id = kWallet) {
    if (curve == CurveType::Ed25519) {
      const auto& pub = *keys(wallet_id).ed_public_key_package;
      auto s = Ed25519Suite::Signature::from_bytes(signature);
      if (!s || !Ed25519Suite::verify_signature(message, *s, pub.verifying_key)) return false;
      auto pk = Ed25519Suite::verifying_key_bytes(pub.verifying_key);
      return signature.size() == 64 && pk.size() == 32 &&
             crypto_sign_verify_detached(signature.data(), message.data(), message.size(), pk.data()) == 0;
    }
    auto s = Secp256k1Suite::Signature::from_bytes(signature);
    return signature.size() == 65 && s &&
           Secp256k1Suite::verify_signature(message, *s, keys(wallet_id).public_key_package.verifying_key);
  }

  bool completed_and_valid(std::size_t i, const std::string& id) {
    const auto* s = session(i, id);
    return s && s->round == sessions::SigningRound::Complete && s->signature &&
           verifies(s->message, *s->signature, s->wallet_id.empty() ? kWallet : s->wallet_id);
  }
};

std::optional<topics::SigningMessage> decode(const Delivery& d) {
  if (d.topic != topics::kSigningTopic) return std::nullopt;
  auto m = base::compact::decode<topics::SigningMessage>(d.data);
  if (!m) return std::nullopt;
  return std::move(m).value();
}

struct CommitteeCase {
  std::size_t n;
  std::uint16_t t;
  CurveType curve;
  std::optional<std::size_t> absent;  // a member that never hears or says anything
};

TEST(SigningTest, ThresholdSignatureVerifiesUnderGroupKey) {
  const CommitteeCase cases[] = {
      {3, 2, CurveType::Secp256k1, {}}, {3, 2, CurveType::Ed25519, {}},
      {5, 3, CurveType::Secp256k1, 4},  {5, 3, CurveType::Ed25519, 4},
      {3, 2, CurveType::Secp256k1, 2},  {3, 2, CurveType::Ed25519, 0},
  };
  std::uint64_t seed = 11;
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.n << "/" << tc.t << " ed=" << (tc.curve == CurveType::Ed25519));
    Net net(tc.n, tc.t, tc.curve, seed++);
    if (tc.absent) net.c.tamper = [a = *tc.absent](Delivery& d) { return d.to != a && d.from != a; };
    const std::size_t coordinator = 1;
    net.submit(coordinator, net.request("req-1"));
    net.c.run();
    EXPECT_TRUE(net.completed_and_valid(coordinator, "req-1"));
    EXPECT_EQ(net.fees[coordinator]->paid.size(), 1u);  // once, by the coordinator
    std::size_t signed_members = 0;
    for (std::size_t i = 0; i < tc.n; ++i) {
      if (i != coordinator) {
        EXPECT_TRUE(net.fees[i]->paid.empty());
      }
      const auto* s = net.session(i, "req-1");
      if (s && s->signature) {
        EXPECT_TRUE(net.verifies(s->message, *s->signature)) << "member " << i;
      }
      signed_members += net.completed_and_valid(i, "req-1");
    }
    EXPECT_GE(signed_members, tc.t);  // at least every selected signer
  }
}

TEST(SigningTest, CoordinatorSelectsFirstThresholdCommitmentsInIdentifierOrder) {
  for (CurveType curve : {CurveType::Secp256k1, CurveType::Ed25519}) {
    Net net(5, 3, curve, 77);
    // All five commitments reach the coordinator before it is allowed to choose.
    net.submit(3, net.request("req-sel"), /*mark=*/false);
    net.c.run();
    std::vector<std::uint16_t> chosen;
    net.c.tamper = [&](Delivery& d) {
      if (auto m = decode(d))
        if (auto* s = std::get_if<sig::SelectedSigners>(&m->body); s && chosen.empty())
          for (const auto& [id, _] : s->selected_commitments) {
            std::string_view text(reinterpret_cast<const char*>(id.data()), id.size());
            if (curve == CurveType::Ed25519)
              chosen.push_back(Ed25519Suite::identifier_to_u16(*frost::json::identifier_from_json<frost::Ed25519Sha512>(text)));
            else
              chosen.push_back(Secp256k1Suite::identifier_to_u16(*frost::json::identifier_from_json<frost::Secp256k1Sha256>(text)));
          }
      return true;
    };
    net.signing[3]->mark_as_coordinator("req-sel");
    net.signing[3]->check_coordinator_threshold("req-sel");
    net.c.run();
    EXPECT_EQ(chosen, (std::vector<std::uint16_t>{1, 2, 3}));
    EXPECT_TRUE(net.completed_and_valid(3, "req-sel"));
  }
}

template <class C>
Bytes bumped_share(const Bytes& json) {
  auto s = frost::json::signature_share_from_json<C>(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
  s->share = s->share + C::Scalar::one();
  auto out = frost::json::to_json(*s);
  return Bytes(out.begin(), out.end());
}

struct Attack {
  const char* name;
  // Rewrites what the network carries; false drops the delivery.
  std::function<bool(Net&, Delivery&, topics::SigningMessage&)> tamper;
  // Members whose session must show no signature at all.
  std::function<std::vector<std::size_t>(Net&)> unsigned_members;
};

TEST(SigningTest, AdversarialMessagesNeverProduceABadSignature) {
  const std::size_t coordinator = 0;
  const Attack attacks[] = {
      {"bogus share from a selected member",
       [](Net& net, Delivery& d, topics::SigningMessage& m) {
         auto* p = std::get_if<sig::PartialSignature>(&m.body);
         if (!p || d.from == coordinator) return true;
         p->signature = net.curve == CurveType::Ed25519 ? bumped_share<frost::Ed25519Sha512>(p->signature)
                                                        : bumped_share<frost::Secp256k1Sha256>(p->signature);
         return true;
       },
       [](Net&) { return std::vector<std::size_t>{}; }},
      {"share under another member's identifier",
       [](Net& net, Delivery& d, topics::SigningMessage& m) {
         auto* p = std::get_if<sig::PartialSignature>(&m.body);
         if (!p || d.from == coordinator) return true;
         // Claims to be the coordinator's share while coming from someone else.
         p->agent_id = net.c.node(coordinator).id;
         return true;
       },
       [](Net&) { return std::vector<std::size_t>{}; }},
      {"forged final signature",
       [](Net&, Delivery&, topics::SigningMessage& m) {
         if (auto* f = std::get_if<sig::FinalSignature>(&m.body)) f->signature.back() ^= 1;
         return true;
       },
       // Forged finals reach everyone; the member left out of the selection records nothing.
       [](Net&) { return std::vector<std::size_t>{}; }},
      {"selection from a non-coordinator",
       [](Net& net, Delivery& d, topics::SigningMessage& m) {
         if (auto* s = std::get_if<sig::SelectedSigners>(&m.body)) s->coordinator_id = net.c.node(2).id;
         (void)d;
         return true;
       },
       [](Net&) { return std::vector<std::size_t>{0, 1, 2}; }},
      {"selection with an altered commitment",
       [](Net& net, Delivery&, topics::SigningMessage& m) {
         auto* s = std::get_if<sig::SelectedSigners>(&m.body);
         if (!s || s->selected_commitments.size() < 2) return true;
         std::swap(s->selected_commitments[0].second, s->selected_commitments[1].second);
         (void)net;
         return true;
       },
       [](Net&) { return std::vector<std::size_t>{0, 1, 2}; }},
  };
  std::uint64_t seed = 500;
  for (CurveType curve : {CurveType::Secp256k1, CurveType::Ed25519}) {
    for (const auto& attack : attacks) {
      SCOPED_TRACE(::testing::Message() << attack.name << " ed=" << (curve == CurveType::Ed25519));
      Net net(3, 2, curve, seed++);
      net.c.tamper = [&](Delivery& d) {
        auto m = decode(d);
        if (!m) return true;
        if (!attack.tamper(net, d, *m)) return false;
        d.data = base::compact::encode<WipedBytes>(*m);
        return true;
      };
      net.submit(coordinator, net.request("req-x"));
      net.c.run();
      for (std::size_t i = 0; i < 3; ++i) {
        const auto* s = net.session(i, "req-x");
        if (s && s->signature) {
          EXPECT_TRUE(net.verifies(s->message, *s->signature)) << "member " << i;
        }
      }
      for (std::size_t i : attack.unsigned_members(net)) {
        const auto* s = net.session(i, "req-x");
        EXPECT_TRUE(!s || !s->signature) << "member " << i;
      }
    }
  }
}

TEST(SigningTest, BogusShareIsDetectedAndHonestSharesStillSign) {
  // 3-of-5: the coordinator and the two other selected members; one of them lies to the coordinator.
  Net net(5, 3, CurveType::Secp256k1, 901);
  std::optional<std::size_t> liar;
  net.c.tamper = [&](Delivery& d) {
    auto m = decode(d);
    if (!m) return true;
    auto* p = std::get_if<sig::PartialSignature>(&m->body);
    if (!p || d.from == 0 || d.to != 0) return true;
    if (!liar) liar = d.from;
    if (d.from != *liar) return true;
    p->signature = bumped_share<frost::Secp256k1Sha256>(p->signature);
    d.data = base::compact::encode<WipedBytes>(*m);
    return true;
  };
  net.submit(0, net.request("req-b"));
  net.c.run();
  ASSERT_TRUE(liar);
  // The coordinator never aggregated the bad share; it holds the signature the honest path made.
  EXPECT_TRUE(net.completed_and_valid(0, "req-b"));
  EXPECT_TRUE(net.completed_and_valid(*liar, "req-b"));
  EXPECT_EQ(net.fees[0]->paid.size(), 1u);  // paid once, on the verified final signature
}

struct AuthCase {
  const char* name;
  std::function<void(Net&, sig::SignRequest&)> change;
  bool admitted;
  Made made = {};  // a wallet made for the net's owner unless the row says otherwise
};

TEST(SigningTest, OwnerProofDecidesAdmission) {
  const AuthCase cases[] = {
      {"valid proof", [](Net&, sig::SignRequest&) {}, true},
      {"no proof", [](Net&, sig::SignRequest& r) { r.owner_signature.reset(); }, false},
      {"no timestamp", [](Net&, sig::SignRequest& r) { r.auth_timestamp.reset(); }, false},
      {"stale timestamp",
       [](Net& net, sig::SignRequest& r) {
         r.auth_timestamp = crypto::auth::unix_now() - 301;
         r.owner_signature = net.owner.prove(kWallet, r.message, *r.auth_timestamp);
       },
       false},
      // A proof dated ahead holds its place in every member's record for as long again.
      {"dated 20 s ahead",
       [](Net& net, sig::SignRequest& r) {
         r.auth_timestamp = crypto::auth::unix_now() + 20;
         r.owner_signature = net.owner.prove(kWallet, r.message, *r.auth_timestamp);
       },
       true},
      {"dated 60 s ahead",
       [](Net& net, sig::SignRequest& r) {
         r.auth_timestamp = crypto::auth::unix_now() + 60;
         r.owner_signature = net.owner.prove(kWallet, r.message, *r.auth_timestamp);
       },
       false},
      {"proof over another message", [](Net&, sig::SignRequest& r) { r.message = Bytes{'x'}; }, false},
      {"a proof by another key, claiming itself",
       [](Net&, sig::SignRequest& r) {
         const Owner other(0x43);
         r.owner_address = other.address;
         r.owner_signature = other.prove(kWallet, r.message, *r.auth_timestamp);
       },
       false},
      // The creator owns the wallet: what the chain says does not change that, nor is it asked.
      {"the chain names another owner",
       [](Net& net, sig::SignRequest&) { net.owners[1]->owner = "0x00000000000000000000000000000000000000bb"; }, true},
      {"the chain is unreachable", [](Net& net, sig::SignRequest&) { net.owners[1]->failure = "timed out after 5000 ms"; },
       true},
      // A wallet stored before creators were kept answers to the chain's owner, as it always did.
      {"stored before creators: signer is not the on-chain owner",
       [](Net& net, sig::SignRequest&) { net.owners[1]->owner = "0x00000000000000000000000000000000000000bb"; }, false,
       kFromChain},
      {"stored before creators: owner lookup fails",
       [](Net& net, sig::SignRequest&) { net.owners[1]->failure = "timed out after 5000 ms"; }, false, kFromChain},
      {"stored before creators: no owner on record",
       [](Net& net, sig::SignRequest&) { net.owners[1]->owner = std::string(kNoOwner); }, true, kFromChain},
      {"stored before creators: the on-chain owner's proof", [](Net&, sig::SignRequest&) {}, true, kFromChain},
  };
  std::uint64_t seed = 300;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Net net(3, 2, CurveType::Secp256k1, seed++, 0, tc.made);
    auto r = net.request("req-a");
    tc.change(net, r);
    // A remote request, as member 1 receives it from member 0.
    net.c.inject(0, std::string(topics::kSigningTopic), base::compact::encode<WipedBytes>(topics::SigningMessage{r}));
    net.c.deliver(1);  // only the copy for member 1 moves; order is random, so deliver until it has
    net.c.run();
    EXPECT_EQ(net.signing[1]->sign_states().contains("req-a") || net.session(1, "req-a") != nullptr, tc.admitted);
  }
}

// Owner proofs made by ethers' signTypedData over the testnet domain, checked in with the script
// that made them (testdata/make_owner_proofs.mjs); the agent's clock is pinned to their timestamp. The
// wallet is made for the fixture's owner: the chain's answer does not change whom it answers to.
TEST(SigningTest, EthersTypedDataOwnerProofs) {
  std::ifstream in(std::string(TL_PROTOCOL_TESTDATA) + "/owner_proofs.json");
  ASSERT_TRUE(in) << "owner_proofs.json missing";
  const auto fx = nlohmann::json::parse(in);
  const std::uint64_t ts = fx.at("timestamp").get<std::uint64_t>();
  const std::string owner = fx.at("owner");
  const std::string stranger = fx.at("stranger");
  struct Case {
    const char* name;
    std::string claimed;
    std::string signature;
    std::uint64_t now;
    std::string on_chain;
    bool admitted;
  };
  const Case cases[] = {
      {"owner's proof", owner, fx.at("by_owner"), ts + 5, owner, true},
      {"owner's proof at the edge of the window", owner, fx.at("by_owner"), ts + 300, owner, true},
      {"owner's proof, the chain naming no owner", owner, fx.at("by_owner"), ts, std::string(kNoOwner), true},
      {"another key's own proof, the chain naming it", stranger, fx.at("by_stranger"), ts + 5, stranger, false},
      {"another key's proof claiming the owner", owner, fx.at("by_stranger"), ts + 5, owner, false},
      {"another key's own proof", stranger, fx.at("by_stranger"), ts + 5, owner, false},
      {"stale timestamp", owner, fx.at("by_owner"), ts + 301, owner, false},
      {"timestamp from the future", owner, fx.at("by_owner"), ts - 301, owner, false},
      {"proof for another action", owner, fx.at("other_action"), ts + 5, owner, false},
  };
  std::uint64_t seed = 700;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Net net(3, 2, CurveType::Secp256k1, seed++, 0, Made{owner});
    SigningDeps deps;
    deps.owner_lookup = net.owners[1];
    deps.unix_clock = [now = tc.now] { return now; };
    net.c.node(1).handler->configure_signing(std::move(deps));
    net.owners[1]->owner = tc.on_chain;
    sig::SignRequest r;
    r.request_id = "req-ethers";
    r.wallet_id = fx.at("wallet_id");
    const std::string message = fx.at("message");
    r.message = Bytes(message.begin(), message.end());
    r.owner_address = tc.claimed;
    r.owner_signature = tc.signature;
    r.auth_timestamp = ts;
    net.c.node(1).handler->handle_message(topics::kSigningTopic, net.c.node(0).identity.peer_id(),
                                          base::compact::encode<WipedBytes>(topics::SigningMessage{r}));
    EXPECT_EQ(net.c.node(1).handler->sign_states().contains("req-ethers"), tc.admitted);
  }
}

TEST(SigningTest, NonMemberDropsRequestWithoutChainLookup) {
  Net net(4, 2, CurveType::Ed25519, 41, /*members=*/3);
  const std::size_t outsider = 3;
  ASSERT_FALSE(net.c.node(outsider).handler->wallets().contains(kWallet));
  net.submit(0, net.request("req-n"));
  net.c.run();
  EXPECT_EQ(net.owners[outsider]->calls, 0);
  EXPECT_EQ(net.session(outsider, "req-n"), nullptr);
  EXPECT_TRUE(net.completed_and_valid(0, "req-n"));
}

// A sign request from a peer outside the wallet's committee is dropped before anything is spent
// on it: the chain is not asked (the wallet answers to the chain's owner here, so a member's
// request would ask it), no proof is recovered (a malformed one draws no refusal) nor recorded (the
// owner's proof it carried still signs when a member publishes it), nobody answers, and it leaves
// one throttled debug line per member, nothing louder.
TEST(SigningTest, AStrangersSignRequestIsDroppedBeforeAnyRecovery) {
  struct Case {
    const char* name;
    std::function<void(sig::SignRequest&)> change;
  };
  const Case cases[] = {
      {"the owner's own proof", [](sig::SignRequest&) {}},
      {"a proof that is no signature", [](sig::SignRequest& r) { r.owner_signature = "0x1234"; }},
      {"no proof at all", [](sig::SignRequest& r) { r.owner_signature.reset(); }},
      {"a delegation", [](sig::SignRequest& r) { r.delegation_id = "grant-1"; }},
  };
  Net net(4, 2, CurveType::Ed25519, 1601, /*members=*/3, kFromChain);
  net.c.duplicate_rate = 0;
  const std::size_t outsider = 3;
  const std::string outsider_id = net.c.node(outsider).id;
  int n = 0;
  std::optional<sig::SignRequest> carried;  // the owner's proof the first stranger carried
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture log("tallowmar_agent::protocol");
    auto r = net.request("req-stranger-" + std::to_string(n++));
    c.change(r);
    if (!carried) carried = r;
    net.c.inject(outsider, std::string(topics::kSigningTopic),
                 base::compact::encode<WipedBytes>(topics::SigningMessage{r}));
    net.c.run();
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(net.owners[i]->calls, 0) << "member " << i << " asked the chain";
      EXPECT_EQ(net.c.node(i).handler->used_proofs().size(), 0u) << "member " << i;
      EXPECT_EQ(net.session(i, r.request_id), nullptr) << "member " << i;
      EXPECT_EQ(net.c.published_by(i, topics::kSigningTopic), 0u) << "member " << i;
    }
    for (const auto& line : log.lines()) EXPECT_TRUE(line.starts_with("debug ")) << line;
    // The first stranger's request of the run is told at each member; those within the next ten
    // seconds only counted.
    const std::string told = "Dropping sign request " + r.request_id + " for wallet " + kWallet + " from " + outsider_id +
                             ": not a member of the wallet's committee";
    if (n == 1) {
      EXPECT_EQ(log.count(told), 3u) << log.dump();
    }
  }
  // What a stranger carried is no one's to spend: the owner's proof signs once a member asks.
  for (auto& o : net.owners) o->owner = net.owner.address;
  carried->request_id = "req-member";
  net.submit(0, *carried);
  net.c.run();
  EXPECT_TRUE(net.completed_and_valid(0, "req-member"));
}

// A flood of strangers' requests costs each member one debug line per ten seconds, with the count
// of those held back.
TEST(SigningTest, StrangersRequestsAreToldAtMostOncePerTenSeconds) {
  Net net(4, 2, CurveType::Ed25519, 1602, /*members=*/3);
  base::testing::LogCapture log("tallowmar_agent::protocol");
  const auto from = net.c.node(3).identity.peer_id();
  const auto began = std::chrono::steady_clock::now();
  constexpr std::size_t kFlood = 500;
  for (std::size_t i = 0; i < kFlood; ++i)
    net.signing[1]->handle_signing_message(
        base::compact::encode<WipedBytes>(topics::SigningMessage{net.request("flood-" + std::to_string(i))}), from);
  const auto tens = (std::chrono::steady_clock::now() - began) / std::chrono::seconds(10);
  const auto told = log.count("not a member of the wallet's committee");
  EXPECT_GE(told, 1u);
  EXPECT_LE(told, 1u + static_cast<std::size_t>(tens)) << log.dump();
  EXPECT_EQ(log.lines().size(), told) << log.dump();
  EXPECT_TRUE(net.signing[1]->sign_states().empty());
}

// Every entry of a member's record of used proofs is charged to the member whose request brought
// it, and each member has its share: member 0 publishing requests fills only its own (its fifth
// is dropped with the figures by both other members and cannot sign), while member 2's requests
// still sign with member 1.
TEST(SigningTest, RequestsFromOneMemberFillOnlyThatMembersShare) {
  Net net(3, 2, CurveType::Ed25519, 1603);
  constexpr std::size_t kShare = 4;
  for (std::size_t i : {1u, 2u}) net.c.node(i).handler->set_used_proofs(std::make_shared<crypto::UsedProofs>(kShare, 64));
  base::testing::LogCapture log("tallowmar_agent::protocol");
  for (std::size_t k = 0; k < kShare; ++k) {
    const std::string id = "from-0-" + std::to_string(k);
    net.submit(0, net.request(id, Bytes{'a', static_cast<std::uint8_t>(k)}));
    net.c.run();
    ASSERT_TRUE(net.completed_and_valid(0, id)) << id;
  }
  const auto zero = crypto::UsedProofs::Author::member(net.c.node(0).id);
  const auto two = crypto::UsedProofs::Author::member(net.c.node(2).id);
  EXPECT_EQ(net.c.node(1).handler->used_proofs().held_by(zero), kShare);
  net.submit(0, net.request("from-0-over", Bytes{'a', 'x'}));
  net.c.run();
  EXPECT_NE(net.session(0, "from-0-over")->round, sessions::SigningRound::Complete);
  for (std::size_t i : {1u, 2u}) EXPECT_FALSE(net.signing[i]->sign_states().contains("from-0-over")) << "member " << i;
  EXPECT_EQ(log.count("Dropping sign request from-0-over for wallet " + kWallet + " from " + net.c.node(0).id +
                      ": too many recent owner proofs: this member holds 4 (max 4)"),
            2u)
      << log.dump();
  for (std::size_t k = 0; k < 2; ++k) {
    const std::string id = "from-2-" + std::to_string(k);
    net.submit(2, net.request(id, Bytes{'b', static_cast<std::uint8_t>(k)}));
    net.c.run();
    EXPECT_TRUE(net.completed_and_valid(2, id)) << id;
    EXPECT_TRUE(net.session(1, id) != nullptr) << "member 1 took part in " << id;
  }
  EXPECT_EQ(net.c.node(1).handler->used_proofs().held_by(two), 2u);
  EXPECT_EQ(net.c.node(1).handler->used_proofs().held_by(zero), kShare);
}

// A request of this agent's own that its own bounds refuse goes out to nobody and gives back the
// proof its API spent: once the bound has room again, the very same proof signs under a new id.
TEST(SigningHandler, ACapacityRefusalGivesTheProofBackAndTheSameProofThenSigns) {
  struct Case {
    const char* name;
    std::function<void(Net&)> fill;     // brings member 0 to the bound
    std::function<void(Net&)> relieve;  // and gives it room again
    std::string reason_prefix;
  };
  auto t = std::make_shared<rate_limit::Clock::time_point>(rate_limit::Clock::now());
  const Case cases[] = {
      {"session cap",
       [](Net& net) {
         auto& sessions = net.c.node(0).handler->session_manager();
         for (std::size_t i = 0; i < kMaxStartedSessionsPerWallet; ++i)
           sessions.start_signing("busy-" + std::to_string(i), kWallet, {}, 2);
       },
       [](Net& net) {
         auto& sessions = net.c.node(0).handler->session_manager();
         for (std::size_t i = 0; i < kMaxStartedSessionsPerWallet; ++i)
           sessions.fail_signing("busy-" + std::to_string(i), "given up");
       },
       std::string("1024 concurrent sessions for wallet ") + kWallet + " (max 1024)"},
      {"rate limit",
       [t](Net& net) {
         SigningDeps deps;
         deps.owner_lookup = net.owners[0];
         deps.rate_limiter.emplace([t] { return *t; });
         net.c.node(0).handler->configure_signing(std::move(deps));
         auto& limiter = net.c.node(0).handler->rate_limiter();
         for (std::uint32_t i = 0; i < limiter.own_sign_per_window; ++i) ASSERT_FALSE(limiter.check_sign(kWallet).has_value());
       },
       [t](Net&) { *t += std::chrono::seconds(2); }, "Rate limit nearly reached for signing on this wallet: 900/1000"},
  };
  std::uint64_t seed = 1610;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Net net(3, 2, CurveType::Ed25519, seed++);
    tc.fill(net);
    auto& used = net.c.node(0).handler->used_proofs();
    const auto client = crypto::UsedProofs::Client{0xc1};
    // What the API does before it hands the request over: spend its proof, charged to the caller.
    auto r = net.request("refused");
    ASSERT_EQ(used.consume(*r.owner_signature, *r.auth_timestamp, crypto::auth::unix_now(), client),
              crypto::UsedProofs::Outcome::Fresh);
    net.submit(0, r);
    net.c.run();
    const auto* own = net.session(0, "refused");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->round, sessions::SigningRound::Failed);
    EXPECT_EQ(own->error.value_or("").rfind(tc.reason_prefix, 0), 0u) << own->error.value_or("");
    EXPECT_FALSE(used.contains(*r.owner_signature));
    EXPECT_EQ(used.held_by(client), 0u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(net.c.published_by(i, topics::kSigningTopic), 0u) << "member " << i;

    tc.relieve(net);
    r.request_id = "again";
    ASSERT_EQ(used.consume(*r.owner_signature, *r.auth_timestamp, crypto::auth::unix_now(), client),
              crypto::UsedProofs::Outcome::Fresh);
    net.submit(0, r);
    net.c.run();
    EXPECT_TRUE(net.completed_and_valid(0, "again"));
  }
}

// Anyone on the network can publish a commitment or a share for a live request. An outsider's is
// dropped before any of it is parsed; a member's oversized identifier is refused before its JSON is
// read. Neither holds the request back.
TEST(SigningTest, OversizedCommitmentsAndSharesAreDroppedUnreadAndTheRequestCompletes) {
  struct Case {
    const char* name;
    std::size_t sender;
    const char* commitment_line;  // what each receiver logs ({} is the sender)
    const char* share_line;
  };
  const Case cases[] = {
      {"outsider", 3, "Dropping commitment from {} for req-deep: not a member of the wallet's committee",
       "Dropping partial sig for req-deep: {} is not a member of the wallet's committee"},
      {"member", 2, "frost_id from {}: identifier is 200000 bytes of JSON; its form takes at most 160",
       "frost_id from {}: identifier is 200000 bytes of JSON; its form takes at most 160"},
  };
  const std::string deep = base::testing::nested_json(100'000, base::testing::Nesting::kArrays);  // 200 kB
  const Bytes attack(deep.begin(), deep.end());
  std::uint64_t seed = 151;
  for (CurveType curve : {CurveType::Secp256k1, CurveType::Ed25519}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (curve == CurveType::Ed25519 ? " (ed25519)" : " (secp256k1)"));
      Net net(4, 2, curve, seed++, /*members=*/3);
      // Every member holds the request and has committed; nobody selects signers yet.
      net.submit(0, net.request("req-deep"), /*mark=*/false);
      net.c.run();
      for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(net.signing[i]->sign_states().contains("req-deep")) << i;

      base::testing::LogCapture log("tallowmar_agent::protocol");
      const std::string sender = net.c.node(c.sender).id;
      std::size_t receivers = 0;
      for (std::size_t i = 0; i < 3; ++i) {
        if (i == c.sender) continue;
        ++receivers;
        for (const auto& m : {topics::SigningMessage{sig::Commitment{"req-deep", sender, attack, attack}},
                              topics::SigningMessage{sig::PartialSignature{"req-deep", sender, attack, attack}}})
          net.signing[i]->handle_signing_message(base::compact::encode<WipedBytes>(m),
                                                 net.c.node(c.sender).identity.peer_id());
      }
      std::map<std::string, std::size_t> expected;
      expected[fmt::format(fmt::runtime(c.commitment_line), sender)] += receivers;
      expected[fmt::format(fmt::runtime(c.share_line), sender)] += receivers;
      for (const auto& [line, n] : expected) EXPECT_EQ(log.count(line), n) << line << "\n" << log.dump();
      if (c.sender == 3) {
        EXPECT_EQ(log.count("Failed to deserialize"), 0u) << log.dump();
      }

      net.signing[0]->mark_as_coordinator("req-deep");
      net.signing[0]->check_coordinator_threshold("req-deep");
      net.c.run();
      EXPECT_TRUE(net.completed_and_valid(0, "req-deep"));
    }
  }
}

TEST(SigningTest, RateLimitRefusesBeyondThePerWalletBudget) {
  Net net(3, 2, CurveType::Secp256k1, 61);
  // Rebuild member 1's signing with a frozen clock so every request falls into one window.
  const auto frozen = rate_limit::Clock::now();
  SigningDeps deps;
  deps.owner_lookup = net.owners[1];
  deps.rate_limiter.emplace([frozen] { return frozen; });
  net.c.node(1).handler->configure_signing(std::move(deps));
  // Its own requests stop at nine tenths of the window; the members' requests have the rest.
  auto send = [&](const std::string& prefix, std::size_t n, std::optional<p2p::PeerId> from) {
    std::size_t admitted = 0;
    for (std::size_t i = 0; i < n; ++i) {
      auto r = net.request(prefix + std::to_string(i));
      net.signing[1]->handle_signing_message(base::compact::encode<WipedBytes>(topics::SigningMessage{r}), from);
      admitted += net.signing[1]->sign_states().contains(r.request_id);
    }
    return admitted;
  };
  auto& h = *net.c.node(1).handler;
  EXPECT_EQ(send("own-", 905, std::nullopt), 900u);
  const auto busy = h.take_busy_wallets();
  ASSERT_FALSE(busy.empty());
  EXPECT_EQ(busy.back().wallet_id, kWallet);
  EXPECT_EQ(busy.back().reason, "900/1000 sign requests in the last second");
  EXPECT_EQ(send("peer-", 105, net.c.node(0).identity.peer_id()), 100u);
  EXPECT_TRUE(h.take_busy_wallets().empty());  // a peer's refused request is only dropped
  // Only the admitted requests' proofs are recorded: the ten the bounds refused hold no entry.
  EXPECT_EQ(h.used_proofs().size(), 1000u);
}

TEST(SigningTest, RepeatedRequestIdIsNotSignedTwice) {
  Net net(3, 2, CurveType::Ed25519, 71);
  const auto r = net.request("req-d");
  net.submit(0, r);
  net.c.run();
  ASSERT_TRUE(net.completed_and_valid(0, "req-d"));
  const Bytes first = *net.session(0, "req-d")->signature;
  std::vector<std::size_t> published;
  for (std::size_t i = 0; i < 3; ++i) published.push_back(net.c.published_by(i, topics::kSigningTopic));
  // The same request again, on every member, before and after the replay filter forgets it.
  for (std::size_t i = 0; i < 3; ++i)
    net.signing[i]->handle_signing_message(base::compact::encode<WipedBytes>(topics::SigningMessage{r}), std::nullopt);
  net.submit(0, r);
  net.c.run();
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(net.c.published_by(i, topics::kSigningTopic), published[i] + (i == 0 ? 1 : 0)) << "member " << i;
  EXPECT_EQ(*net.session(0, "req-d")->signature, first);
  EXPECT_EQ(net.fees[0]->paid.size(), 1u);
  // Still ignored once the results poll has taken the finished sessions away.
  for (std::size_t i = 0; i < 3; ++i) {
    net.c.node(i).handler->session_manager().take_signing_results();
    net.signing[i]->handle_signing_message(base::compact::encode<WipedBytes>(topics::SigningMessage{r}), std::nullopt);
    EXPECT_FALSE(net.c.node(i).handler->sign_states().contains("req-d")) << "member " << i;
    EXPECT_EQ(net.session(i, "req-d"), nullptr);
  }
}

// Commitments member `i` put on the network for `request_id`.
std::size_t commitments_by(Net& net, std::size_t i, const std::string& request_id) {
  std::size_t n = 0;
  for (const Delivery* d : net.c.sent_by(i)) {
    auto m = decode(*d);
    auto* c = m ? std::get_if<sig::Commitment>(&m->body) : nullptr;
    n += c && c->request_id == request_id;
  }
  return n;
}

// An owner's proof authorises one request. Anyone who saw it on the signing topic may publish it
// again under a new request id: a peer outside the committee or a member; every member drops the
// copy, says so, and commits to nothing, while a proof nobody used yet still gets its request signed.
TEST(SigningTest, AProofSeenUnderAnotherRequestIdIsDropped) {
  base::testing::LogCapture log("tallowmar_agent::protocol");
  Net net(4, 2, CurveType::Ed25519, 1301, /*members=*/3);
  const auto first = net.request("req-first", Bytes{'o', 'n', 'c', 'e'});
  net.submit(0, first);
  net.c.run();
  ASSERT_TRUE(net.completed_and_valid(0, "req-first"));
  net.c.duplicate_rate = 0;  // each member hears each copy once, and logs its drop once
  const struct {
    const char* who;
    std::size_t from;
  } copiers[] = {{"a peer outside the committee", 3}, {"a member", 1}};
  for (const auto& copier : copiers) {
    SCOPED_TRACE(copier.who);
    auto copy = first;
    copy.request_id = "req-copy-" + std::to_string(copier.from);
    net.c.inject(copier.from, std::string(topics::kSigningTopic),
                 base::compact::encode<WipedBytes>(topics::SigningMessage{copy}));
    net.c.run();
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_FALSE(net.signing[i]->sign_states().contains(copy.request_id)) << "member " << i;
      EXPECT_EQ(net.session(i, copy.request_id), nullptr) << "member " << i;
      EXPECT_EQ(commitments_by(net, i, copy.request_id), 0u) << "member " << i;
    }
    // The copier itself dropped nothing: a member never hears its own publication.
    EXPECT_EQ(log.count("Dropping sign request " + copy.request_id), copier.from == 3 ? 3u : 2u) << log.dump();
  }
  const auto fresh = net.request("req-fresh", Bytes{'t', 'w', 'i', 'c', 'e'});
  net.submit(0, fresh);
  net.c.run();
  EXPECT_TRUE(net.completed_and_valid(0, "req-fresh"));
}

// Only the request's coordinator (the author of its SignRequest) chooses who signs. Another member
// that publishes a selection of its own, here an empty one that would make member 1 stand down,
// is ignored, and the request completes with the coordinator's selection of members 0 and 1.
TEST(SigningTest, OnlyTheRequestsCoordinatorChoosesItsSigners) {
  std::uint64_t seed = 1401;
  for (CurveType curve : {CurveType::Secp256k1, CurveType::Ed25519}) {
    SCOPED_TRACE(curve == CurveType::Ed25519 ? "ed25519" : "secp256k1");
    Net net(3, 2, curve, seed++);
    const std::string id = "req-choose";
    // The coordinator hears member 1's commitment first, so it selects members 0 and 1; its
    // selection is held back until the other member's has arrived.
    net.c.hold = [&](const Delivery& d) {
      auto m = decode(d);
      if (!m || d.from == 1) return false;
      if (d.from == 0) return std::holds_alternative<sig::SelectedSigners>(m->body);
      return d.to == 0 && std::holds_alternative<sig::Commitment>(m->body);
    };
    net.submit(0, net.request(id));
    while (!net.signing[1]->sign_states().contains(id)) net.c.deliver(1);
    net.c.inject(2, std::string(topics::kSigningTopic),
                 base::compact::encode<WipedBytes>(topics::SigningMessage{sig::SelectedSigners{id, net.c.node(2).id, {}}}));
    net.c.run();
    EXPECT_TRUE(net.completed_and_valid(0, id));
    EXPECT_TRUE(net.completed_and_valid(1, id));
  }
}

TEST(SigningTest, DelegationRejectionFromOutsiderOrForKnownRequestChangesNothing) {
  Net net(4, 2, CurveType::Secp256k1, 81, /*members=*/3);
  net.submit(0, net.request("req-r"));
  net.c.run();
  ASSERT_TRUE(net.completed_and_valid(0, "req-r"));
  auto rejection = base::compact::encode<WipedBytes>(topics::SigningMessage{sig::DelegationRejection{"req-r", "d-1", "no"}});
  net.c.node(0).handler->handle_message(topics::kSigningTopic, net.c.node(2).identity.peer_id(), rejection);
  EXPECT_TRUE(net.completed_and_valid(0, "req-r"));  // an existing session is never replaced
  auto unknown = base::compact::encode<WipedBytes>(topics::SigningMessage{sig::DelegationRejection{"req-q", "d-1", "no"}});
  net.c.node(1).handler->handle_message(topics::kSigningTopic, net.c.node(3).identity.peer_id(), unknown);
  EXPECT_EQ(net.session(1, "req-q"), nullptr);  // the outsider cannot end requests
}

struct RefuseDelegations : SigningPolicy {
  bool has_delegation_engine() const override { return true; }
  std::optional<std::string> verify_delegation(const std::string&, const std::string&, const std::string&) override {
    return "grant expired";
  }
};

TEST(SigningTest, DelegationRejectionIsBelievedOnlyFromTheRequestsCommittee) {
  // Node 0 holds two wallets: kWallet with nodes 1 and 2, "wallet-2" with nodes 3 and 4. Node 5
  // holds none.
  Net net(6, 2, CurveType::Secp256k1, 91, /*members=*/3);
  auto ids = net.c.ids();
  net.c.init_dkg(3, topics::DkgMessage::InitDkg{"wallet-2", {ids[0], ids[3], ids[4]}, 2, CurveType::Secp256k1,
                                                std::string("0x00000000000000000000000000000000000000aa")});
  net.c.run();
  auto& h = *net.c.node(0).handler;
  ASSERT_TRUE(h.wallets().contains(kWallet) && h.wallets().contains("wallet-2"));
  SigningDeps deps;
  deps.owner_lookup = net.owners[0];
  deps.fee_collector = net.fees[0];
  deps.policy = std::make_shared<RefuseDelegations>();
  h.configure_signing(std::move(deps));

  struct Case {
    const char* name;
    bool seen;                    // node 0 refused the delegated request for kWallet itself
    std::optional<std::size_t> from;
    bool fails;
  };
  const Case kCases[] = {
      {"member of the request's committee", true, 1, true},
      {"member of another wallet's committee only", true, 3, false},
      {"member of no committee", true, 5, false},
      {"no sender", true, std::nullopt, false},
      {"unknown request, member of some committee", false, 3, true},
      {"unknown request, member of no committee", false, 5, false},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = "req-dr-" + std::to_string(n++);
    if (c.seen) {
      auto r = net.request(id);
      r.owner_address.reset();
      r.owner_signature.reset();
      r.auth_timestamp.reset();
      r.delegation_id = "grant-1";
      // From a member: a request of node 0's own API that it refuses ends at once instead.
      h.handle_message(topics::kSigningTopic, net.c.node(2).identity.peer_id(),
                       base::compact::encode<WipedBytes>(topics::SigningMessage{r}));
      ASSERT_EQ(net.session(0, id), nullptr);  // refused here, answered with its own rejection
    }
    auto rejection = base::compact::encode<WipedBytes>(topics::SigningMessage{sig::DelegationRejection{id, "grant-1", "no"}});
    std::optional<p2p::PeerId> source;
    if (c.from) source = net.c.node(*c.from).identity.peer_id();
    h.handle_message(topics::kSigningTopic, source, rejection);
    const auto* session = net.session(0, id);
    if (c.fails) {
      ASSERT_NE(session, nullptr);
      EXPECT_EQ(session->error, std::optional<std::string>("Delegation rejected: no"));
    } else {
      EXPECT_EQ(session, nullptr);
    }
  }
}

// A peer publishes sign requests straight onto the signing topic, past every API check. Nodes 0-2
// hold the wallet; node 3 is a peer of the network outside its committee. A request counts only
// from a member (only a member's API takes one): node 3's is dropped whatever it carries, before
// any of it is checked, and no member answers it on the network. A member's gets a commitment only
// with the owner's proof (for a wallet made for its creator) or for a wallet made without a
// creator, whatever the chain names; a delegation id is no way round it while no agent here can
// check grants.
TEST(SigningTest, OnlyTheOwnerOrTheCommitteeGetsRequestsFromTheNetworkSigned) {
  enum class Proof { Owner, Stranger, Delegation };
  enum class Outcome { Signs, Refused, Dropped };
  struct Case {
    const char* name;
    std::size_t author;
    bool zero_owner;  // the wallet made without a creator
    Proof proof;
    Outcome outcome;
    const char* refusal = nullptr;  // the WARN that names a member's refusal
    bool chain_names_stranger = false;  // a registrar's record names the stranger as owner
  };
  const Case kCases[] = {
      {"delegated, from an outsider", 3, false, Proof::Delegation, Outcome::Dropped},
      {"delegated, from a member", 1, false, Proof::Delegation, Outcome::Refused, "no delegation engine configured"},
      {"no owner, outsider with any key", 3, true, Proof::Stranger, Outcome::Dropped},
      {"no owner, outsider whose key the chain names", 3, true, Proof::Stranger, Outcome::Dropped, nullptr, true},
      {"no owner, member with its own key", 1, true, Proof::Stranger, Outcome::Signs},
      {"owned, outsider with a stranger's proof", 3, false, Proof::Stranger, Outcome::Dropped},
      {"owned, outsider whose key the chain names", 3, false, Proof::Stranger, Outcome::Dropped, nullptr, true},
      {"owned, outsider with the owner's proof", 3, false, Proof::Owner, Outcome::Dropped},
      {"owned, member with a stranger's proof", 1, false, Proof::Stranger, Outcome::Refused, "!= wallet creator"},
      {"owned, member with the key the chain names", 1, false, Proof::Stranger, Outcome::Refused, "!= wallet creator",
       true},
      {"owned, member with the owner's proof", 1, false, Proof::Owner, Outcome::Signs},
      {"owned, the owner's proof while the chain names a stranger", 1, false, Proof::Owner, Outcome::Signs, nullptr, true},
  };
  for (CurveType curve : {CurveType::Secp256k1, CurveType::Ed25519}) {
    Net owned(4, 2, curve, 131, /*members=*/3);
    Net unowned(4, 2, curve, 132, /*members=*/3, Made{std::nullopt});
    const Owner stranger(0x17);
    int n = 0;
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(c.name) + (curve == CurveType::Ed25519 ? " (ed25519)" : " (secp256k1)"));
      base::testing::LogCapture log("tallowmar_agent::protocol");
      Net& net = c.zero_owner ? unowned : owned;
      for (auto& o : net.owners) o->owner = c.chain_names_stranger ? stranger.address : std::string(kNoOwner);
      const std::string id = "req-outside-" + std::to_string(n++);
      auto r = net.request(id);
      if (c.proof == Proof::Stranger) {
        r.owner_address = stranger.address;
        r.owner_signature = stranger.prove(kWallet, r.message, *r.auth_timestamp);
      } else if (c.proof == Proof::Delegation) {
        r.owner_address.reset();
        r.owner_signature.reset();
        r.auth_timestamp.reset();
        r.delegation_id = "grant-1";
        r.delegate_address = stranger.address;
      }
      net.c.inject(c.author, std::string(topics::kSigningTopic),
                   base::compact::encode<WipedBytes>(topics::SigningMessage{r}));
      net.c.run();
      std::size_t commitments = 0, rejections = 0;
      for (std::size_t i = 0; i < 3; ++i)
        for (const Delivery* d : net.c.sent_by(i)) {
          auto m = decode(*d);
          if (!m) continue;
          if (auto* x = std::get_if<sig::Commitment>(&m->body); x && x->request_id == id) ++commitments;
          if (auto* x = std::get_if<sig::DelegationRejection>(&m->body); x && x->request_id == id) {
            EXPECT_EQ(x->reason, "Delegation engine not configured on this agent");
            ++rejections;
          }
        }
      switch (c.outcome) {
        case Outcome::Signs:
          // A member never gets its own publish back (its node hands it over locally).
          EXPECT_EQ(commitments, 2u) << log.dump();
          break;
        case Outcome::Refused:
          EXPECT_EQ(commitments, 0u) << log.dump();
          // Nothing to sign with: no session, or (for a delegation, as the other members'
          // rejections arrive) a failed one.
          for (std::size_t i = 0; i < 3; ++i) {
            const auto* session = net.session(i, id);
            EXPECT_TRUE(!session || (session->round == sessions::SigningRound::Failed && !session->signature));
          }
          // Both members that got it said why; of a delegation, a member that heard the other's
          // rejection first took the request as answered.
          if (c.proof == Proof::Delegation) {
            EXPECT_GE(log.count(c.refusal), 1u) << log.dump();
            EXPECT_GE(rejections, 1u);
          } else {
            EXPECT_EQ(log.count(c.refusal), 2u) << log.dump();
          }
          break;
        case Outcome::Dropped:
          // Nobody answered, nobody kept anything, and nothing about it reached the info log.
          EXPECT_EQ(commitments + rejections, 0u) << log.dump();
          for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(net.session(i, id), nullptr) << "member " << i;
          for (const auto& line : log.lines())
            if (line.find(id) != std::string::npos) {
              EXPECT_TRUE(line.starts_with("debug ")) << line;
            }
          break;
      }
    }
    // Both wallets' records name their owner (or nobody): no member had to ask the chain.
    for (const Net* net : {&owned, &unowned})
      for (const auto& o : net->owners) EXPECT_EQ(o->calls, 0);
  }
}

// A wallet made for a creator answers to the creator whatever the wallet factory names: before its
// registration is mined, after it, and when a registrar's record names itself. The creator's proof,
// and only it, gets a member's request signed (so a member's API that signs for a local caller with
// the node's own key gets nothing, and neither does the registrar's own proof).
TEST(SigningTest, AWalletMadeForACreatorAnswersToItWhateverTheChainNames) {
  const Owner creator(0x42), node_key(0x23), registrar(0x31);
  struct Case {
    const char* name;
    std::string chain_owner;
    const Owner* prover;
    bool signs;
  };
  const Case kCases[] = {
      {"registration pending, the node's own key", std::string(kNoOwner), &node_key, false},
      {"registration pending, the creator", std::string(kNoOwner), &creator, true},
      {"registered, the creator", creator.address, &creator, true},
      {"registered, the node's own key", creator.address, &node_key, false},
      {"a registrar's record names itself: its proof", registrar.address, &registrar, false},
      {"a registrar's record names itself: the creator", registrar.address, &creator, true},
  };
  Net net(3, 2, CurveType::Ed25519, 137, 0, Made{creator.address});
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_EQ(net.c.node(i).handler->wallet_metadata().at(kWallet).creator, creator.address);
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::testing::LogCapture log("tallowmar_agent::protocol");
    for (auto& o : net.owners) o->owner = c.chain_owner;
    const std::string id = "req-creator-" + std::to_string(n++);
    auto r = net.request(id);
    r.owner_address = c.prover->address;
    r.owner_signature = c.prover->prove(kWallet, r.message, *r.auth_timestamp);
    net.c.inject(1, std::string(topics::kSigningTopic), base::compact::encode<WipedBytes>(topics::SigningMessage{r}));
    net.c.run();
    std::size_t commitments = 0;
    for (std::size_t i = 0; i < 3; ++i)
      for (const Delivery* d : net.c.sent_by(i))
        if (auto m = decode(*d))
          if (auto* x = std::get_if<sig::Commitment>(&m->body); x && x->request_id == id) ++commitments;
    if (c.signs) {
      EXPECT_EQ(commitments, 2u) << log.dump();
    } else {
      EXPECT_EQ(commitments, 0u) << log.dump();
      EXPECT_EQ(log.count("!= wallet creator " + creator.address), 2u) << log.dump();
    }
  }
  for (const auto& o : net.owners) EXPECT_EQ(o->calls, 0) << "a member asked the chain for a creator's wallet";
}

template <class E>
std::vector<E> events_of(const testing::Node& node) {
  std::vector<E> out;
  for (const auto& e : node.signing_events)
    if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
  return out;
}

TEST(SigningHandler, EventsResultsAndOneFeePerRequest) {
  Net net(3, 2, CurveType::Secp256k1, 111);
  auto& coordinator = net.c.node(0);
  // The coordinator aggregates itself: other members' final signatures reach it last.
  net.c.hold = [](const Delivery& d) {
    auto m = decode(d);
    return d.to == 0 && m && std::holds_alternative<sig::FinalSignature>(m->body);
  };
  net.submit(0, net.request("req-e"));
  net.c.run();
  ASSERT_TRUE(net.completed_and_valid(0, "req-e"));
  const std::string sig_hex = base::to_hex(*net.session(0, "req-e")->signature);

  auto started = events_of<SigningStarted>(coordinator);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].wallet_id, kWallet);
  auto commitments = events_of<CommitmentReceived>(coordinator);
  ASSERT_FALSE(commitments.empty());
  EXPECT_EQ(commitments.back().required, 2u);
  EXPECT_GE(commitments.back().count, 2u);
  auto shares = events_of<PartialSignatureReceived>(coordinator);
  ASSERT_EQ(shares.size(), 1u);  // the other selected signer's; its own share is not "received"
  EXPECT_EQ(shares[0].required, 2u);
  auto complete = events_of<SigningComplete>(coordinator);
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].signature, sig_hex);
  EXPECT_EQ(complete[0].signature.size(), 130u);

  // The payment reports back through the next tick, on the handler's own thread.
  EXPECT_TRUE(events_of<FeeCollected>(coordinator).empty());
  coordinator.handler->tick();
  auto fees = events_of<FeeCollected>(coordinator);
  ASSERT_EQ(fees.size(), 1u);
  EXPECT_EQ(fees[0].tx_hash, "0xfee");
  ASSERT_EQ(net.fees[0]->requests.size(), 1u);
  auto committee = net.c.ids();
  std::sort(committee.begin(), committee.end());
  EXPECT_EQ(net.fees[0]->requests[0].committee, committee);
  EXPECT_EQ(net.fees[0]->requests[0].curve, "secp256k1");
  for (std::size_t i = 1; i < 3; ++i) {
    net.c.node(i).handler->tick();
    EXPECT_TRUE(events_of<FeeCollected>(net.c.node(i)).empty());
  }

  // The results poll reads without taking.
  auto first = coordinator.handler->completed_signing_results();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.at("req-e").status, "complete");
  EXPECT_EQ(first.at("req-e").signature, sig_hex);
  EXPECT_EQ(coordinator.handler->completed_signing_results(), first);
  EXPECT_EQ(coordinator.handler->throughput().total_signatures, 1u);

  // A failed payment is reported as such, never as collected.
  net.fees[0]->failure = "insufficient funds for gas";
  net.submit(0, net.request("req-f"));
  net.c.run();
  coordinator.handler->tick();
  auto failed = events_of<FeeCollectionFailed>(coordinator);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, "insufficient funds for gas");
  EXPECT_EQ(events_of<FeeCollected>(coordinator).size(), 1u);
}

TEST(SigningHandler, RequestsThatCannotFinishFailAtTheirDeadline) {
  Net net(3, 2, CurveType::Ed25519, 121);
  net.c.tamper = [](Delivery&) { return false; };  // the coordinator hears from nobody
  net.submit(0, net.request("req-t"));
  net.c.run();
  auto& h = *net.c.node(0).handler;
  EXPECT_EQ(h.sign_states().size(), 1u);
  h.tick(Clock::now() + sessions::kSigningTimeout);
  EXPECT_TRUE(h.sign_states().empty());
  auto failed = events_of<SigningFailed>(net.c.node(0));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, "Signing timed out after 10s");
  auto results = h.completed_signing_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results.at("req-t").status, "failed");
  EXPECT_EQ(results.at("req-t").signature, "FAILED:Signing timed out after 10s");
}

const std::string kOtherWallet = "wallet-2";

// Members' signing with the owner on chain: wallets stored before creators, and held lookups.
struct HeldNet {
  std::uint64_t now = crypto::auth::unix_now();
  std::vector<std::shared_ptr<HeldOwner>> held;
  Net net;
  explicit HeldNet(std::uint64_t seed)
      : net(3, 2, CurveType::Secp256k1, seed, 0, Made{std::nullopt, true, {kOtherWallet}}) {
    for (std::size_t i = 0; i < 3; ++i) {
      held.push_back(std::make_shared<HeldOwner>());
      SigningDeps deps;
      deps.owner_lookup = held.back();
      deps.unix_clock = [this] { return now; };
      net.c.node(i).handler->configure_signing(std::move(deps));
    }
  }
  void answer_everywhere(const std::string& wallet_id, const base::Result<std::string>& owner) {
    for (auto& h : held) h->answer(wallet_id, owner);
  }
};

// The command loop never waits for the chain: a request whose owner must come from it waits parked
// while other wallets' requests sign, and goes on (or is refused with the lookup's own text) only
// when its answer comes, checked again for what changed meanwhile.
TEST(SigningHandler, ARequestWaitingForItsOwnerHoldsUpNoOtherWallet) {
  struct Case {
    const char* name;
    std::function<void(HeldNet&)> meanwhile;  // while A waits
    std::function<base::Result<std::string>(const HeldNet&)> answer;
    std::string refusal;  // empty: A signs
  };
  const Case cases[] = {
      {"the owner comes", [](HeldNet&) {}, [](const HeldNet& h) { return base::Result<std::string>(h.net.owner.address); },
       ""},
      {"the lookup times out", [](HeldNet&) {},
       [](const HeldNet&) { return base::Result<std::string>(base::Error{"owner lookup timed out"}); },
       "Sign request refused: on-chain lookup failed: owner lookup timed out"},
      {"the chain names someone else", [](HeldNet&) {},
       [](const HeldNet&) { return base::Result<std::string>(Owner(0x43).address); }, "Sign request refused: signer "},
      {"the proof's window closed while it waited", [](HeldNet& h) { h.now += 301; },
       [](const HeldNet& h) { return base::Result<std::string>(h.net.owner.address); },
       "Sign request refused: auth failed: Timestamp too old or too far in the future (diff=301s, max=300s)"},
  };
  std::uint64_t seed = 700;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HeldNet h(seed++);
    Net& net = h.net;
    auto a = net.request("req-a");
    a.auth_timestamp = h.now;  // on the members' clock, which the test moves
    a.owner_signature = net.owner.prove(kWallet, a.message, h.now);
    net.submit(0, a);
    net.c.run();
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(net.signing[i]->parked_requests(kWallet), 1u) << "member " << i;
      EXPECT_EQ(h.held[i]->asked_for(kWallet), 1u);
    }
    // A repeat of the waiting request is no second request, nor a second lookup.
    net.c.node(0).handler->handle_message(topics::kSigningTopic, std::nullopt,
                                          base::compact::encode<WipedBytes>(topics::SigningMessage{a}));
    EXPECT_EQ(net.signing[0]->parked_requests(), 1u);
    EXPECT_EQ(h.held[0]->asked_for(kWallet), 1u);

    // The other wallet is served meanwhile: its owner comes, its request signs; A still waits.
    auto b = net.request("req-b", Bytes{'b'}, kOtherWallet);
    net.submit(0, b);
    net.c.run();
    h.answer_everywhere(kOtherWallet, net.owner.address);
    net.c.run();
    EXPECT_TRUE(net.completed_and_valid(0, "req-b"));
    EXPECT_EQ(net.session(0, "req-a"), nullptr);
    EXPECT_EQ(net.signing[0]->parked_requests(kWallet), 1u);

    tc.meanwhile(h);
    h.answer_everywhere(kWallet, tc.answer(h));
    net.c.run();
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(net.signing[i]->parked_requests(), 0u);
      EXPECT_EQ(h.held[i]->waited, 0) << "member " << i << " waited for the chain";
    }
    if (tc.refusal.empty()) {
      EXPECT_TRUE(net.completed_and_valid(0, "req-a"));
      continue;
    }
    const auto* own = net.session(0, "req-a");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->round, sessions::SigningRound::Failed);
    ASSERT_TRUE(own->error.has_value());
    EXPECT_EQ(own->error->rfind(tc.refusal, 0), 0u) << *own->error;
    // The other members dropped their copies: nothing of A runs anywhere.
    for (std::size_t i = 1; i < 3; ++i) EXPECT_FALSE(net.signing[i]->sign_states().contains("req-a"));
  }
}

// The parked set is bounded per wallet: the newcomer past the bound is refused with the figures,
// the requests already waiting keep their places, and one lookup answers for all of them.
TEST(SigningHandler, RequestsWaitingForOneWalletsOwnerAreBounded) {
  HeldNet h(720);
  Net& net = h.net;
  auto& member = *net.signing[1];
  for (std::size_t i = 0; i < kMaxParkedPerWallet; ++i)
    member.handle_signing_message(
        base::compact::encode<WipedBytes>(topics::SigningMessage{net.request("p-" + std::to_string(i))}),
        net.c.node(0).identity.peer_id());
  EXPECT_EQ(member.parked_requests(kWallet), kMaxParkedPerWallet);
  EXPECT_EQ(h.held[1]->asked_for(kWallet), 1u);

  member.handle_signing_message(base::compact::encode<WipedBytes>(topics::SigningMessage{net.request("own")}),
                                std::nullopt);
  EXPECT_EQ(member.parked_requests(kWallet), kMaxParkedPerWallet);
  const auto* own = net.session(1, "own");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->round, sessions::SigningRound::Failed);
  EXPECT_EQ(own->error.value_or(""), fmt::format("Sign request refused: {} sign requests of wallet {} are waiting for "
                                                 "its owner from the chain (max {})",
                                                 kMaxParkedPerWallet, kWallet, kMaxParkedPerWallet));
  // Another wallet has places of its own.
  member.handle_signing_message(
      base::compact::encode<WipedBytes>(topics::SigningMessage{net.request("other", Bytes{'o'}, kOtherWallet)}),
      net.c.node(0).identity.peer_id());
  EXPECT_EQ(member.parked_requests(kOtherWallet), 1u);

  h.held[1]->answer(kWallet, net.owner.address);
  EXPECT_EQ(member.parked_requests(kWallet), 0u);
  EXPECT_EQ(member.parked_requests(), 1u);
  EXPECT_EQ(member.sign_states().size(), kMaxParkedPerWallet);  // every waiting one was admitted
}

// A request of this agent's own API that admission turns away (the per-wallet rate limit, the cap
// on a wallet's unfinished sessions) fails at once with the refusal as its reason: its caller would
// otherwise see it "pending" for ever. The same refusal of a request heard from a peer only drops
// it, as before: that peer's own coordinator answers its caller.
TEST(SigningHandler, AdmissionRefusalFailsTheAgentsOwnRequestOnly) {
  struct Case {
    const char* name;
    std::function<void(Net&)> fill;  // brings member 1 to the limit
    std::string reason_prefix;
    bool wallet_busy = false;  // reported to the API as busy for a while
    Made made = {};
  };
  const std::vector<Case> cases = {
      {"session cap",
       [](Net& net) {
         auto& sessions = net.c.node(1).handler->session_manager();
         for (std::size_t i = 0; i < kMaxStartedSessionsPerWallet; ++i)
           sessions.start_signing("busy-" + std::to_string(i), kWallet, {}, 2);
       },
       std::string("1024 concurrent sessions for wallet ") + kWallet + " (max 1024)", true},
      {"rate limit",
       [](Net& net) {
         const auto frozen = rate_limit::Clock::now();
         SigningDeps deps;
         deps.owner_lookup = net.owners[1];
         deps.rate_limiter.emplace([frozen] { return frozen; });
         net.c.node(1).handler->configure_signing(std::move(deps));
         for (std::size_t i = 0; i < 1000; ++i)
           net.signing[1]->handle_signing_message(
               base::compact::encode<WipedBytes>(topics::SigningMessage{net.request("rl-" + std::to_string(i))}),
               net.c.node(2).identity.peer_id());
       },
       "Rate limit nearly reached for signing on this wallet: 1000/1000 requests in window", true},
      // The API checked the request before handing it over; what the member's own checks refuse
      // since must end it too, or its caller waits for ever.
      {"a proof by another key than the creator's", [](Net& net) { net.owner = Owner(0x43); },
       "Sign request refused: signer "},
      {"stored before creators: owner lookup failed", [](Net& net) { net.owners[1]->failure = "connection refused"; },
       "Sign request refused: on-chain lookup failed: connection refused", false, kFromChain},
      {"stored before creators: owner changed on chain",
       [](Net& net) { net.owners[1]->owner = Owner(0x43).address; }, "Sign request refused: signer ", false,
       kFromChain},
  };
  std::uint64_t seed = 125;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Net net(3, 2, CurveType::Ed25519, seed++, 0, tc.made);
    tc.fill(net);
    auto& h = *net.c.node(1).handler;
    const std::size_t started = h.session_manager().active_counts().signing;
    const std::size_t failures_before = events_of<SigningFailed>(net.c.node(1)).size();

    net.signing[1]->handle_signing_message(
        base::compact::encode<WipedBytes>(topics::SigningMessage{net.request("from-peer")}),
        net.c.node(0).identity.peer_id());
    EXPECT_EQ(net.session(1, "from-peer"), nullptr);
    EXPECT_EQ(events_of<SigningFailed>(net.c.node(1)).size(), failures_before);

    // Its proof spent first, as the API does before handing a request over.
    const auto own_request = net.request("own");
    ASSERT_EQ(h.used_proofs().consume(*own_request.owner_signature, *own_request.auth_timestamp,
                                      crypto::auth::unix_now(), crypto::UsedProofs::Client{0xc1}),
              crypto::UsedProofs::Outcome::Fresh);
    const auto refused_at = std::chrono::steady_clock::now();
    net.signing[1]->handle_signing_message(base::compact::encode<WipedBytes>(topics::SigningMessage{own_request}),
                                           std::nullopt);
    EXPECT_FALSE(h.sign_states().contains("own"));
    // A refusal for the member's own capacity (the rows that report the wallet busy) gives the
    // proof back; one of the proof itself keeps it spent.
    EXPECT_EQ(h.used_proofs().contains(*own_request.owner_signature), !tc.wallet_busy);
    const auto* own = net.session(1, "own");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->round, sessions::SigningRound::Failed);
    ASSERT_TRUE(own->error.has_value());
    EXPECT_EQ(own->error->rfind(tc.reason_prefix, 0), 0u) << *own->error;
    auto failed = events_of<SigningFailed>(net.c.node(1));
    ASSERT_EQ(failed.size(), failures_before + 1);
    EXPECT_EQ(failed.back().request_id, "own");
    EXPECT_EQ(failed.back().reason, *own->error);
    auto results = h.completed_signing_results();
    ASSERT_TRUE(results.contains("own"));
    EXPECT_EQ(results.at("own").status, "failed");
    EXPECT_EQ(results.at("own").signature, "FAILED:" + *own->error);
    // The refusal holds no place among the wallet's unfinished sessions.
    EXPECT_EQ(h.session_manager().active_counts().signing, started);
    const auto busy = h.take_busy_wallets();
    EXPECT_EQ(busy.size(), tc.wallet_busy ? 1u : 0u);
    if (!busy.empty()) {
      EXPECT_EQ(busy[0].wallet_id, kWallet);
      EXPECT_GE(busy[0].until, refused_at + kWalletBusyFor);
    }
  }
}

TEST(SigningHandler, DelegationRejectionFromAMemberFailsAnUnknownRequest) {
  Net net(3, 2, CurveType::Secp256k1, 131);
  auto rejection = base::compact::encode<WipedBytes>(topics::SigningMessage{sig::DelegationRejection{"req-z", "d-9", "expired"}});
  net.c.node(1).handler->handle_message(topics::kSigningTopic, net.c.node(2).identity.peer_id(), rejection);
  auto results = net.c.node(1).handler->completed_signing_results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results.at("req-z").signature, "FAILED:Delegation rejected: expired");
  auto failed = events_of<SigningFailed>(net.c.node(1));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, "Delegation rejected: expired");
}

// A wallet policy on one member: refuses the message "deny" with its own reason.
struct DenyOnOneMember : SigningPolicy {
  std::string reason;
  explicit DenyOnOneMember(std::string r) : reason(std::move(r)) {}
  std::optional<std::string> evaluate(const std::string&, std::span<const std::uint8_t> message) override {
    if (std::string(message.begin(), message.end()) == "deny") return reason;
    return std::nullopt;
  }
};

void install_policy(Net& net, std::size_t i, std::string reason) {
  SigningDeps deps;
  deps.owner_lookup = net.owners[i];
  deps.fee_collector = net.fees[i];
  deps.policy = std::make_shared<DenyOnOneMember>(std::move(reason));
  net.c.node(i).handler->configure_signing(std::move(deps));
}

// A policy whose verdicts come later, as the agent's do from its policy pool.
struct LaterVerdicts : SigningPolicy {
  std::vector<PolicyDone> waiting;
  void evaluate_then(const std::string&, std::span<const std::uint8_t>, PolicyDone done) override {
    waiting.push_back(std::move(done));
  }
};

// Nothing is admitted before its verdict, and once every member's approval is in the request signs
// as before: the coordinator's mark, given while its own verdict was still out, is not lost.
TEST(SigningHandler, AVerdictThatComesLaterLeavesTheRequestAsItWas) {
  for (bool coordinator_last : {false, true}) {
    SCOPED_TRACE(coordinator_last ? "the coordinator's verdict comes last" : "the coordinator's comes first");
    Net net(3, 2, CurveType::Secp256k1, 171 + coordinator_last);
    std::vector<std::shared_ptr<LaterVerdicts>> policies;
    for (std::size_t i = 0; i < 3; ++i) {
      SigningDeps deps;
      deps.owner_lookup = net.owners[i];
      deps.fee_collector = net.fees[i];
      policies.push_back(std::make_shared<LaterVerdicts>());
      deps.policy = policies.back();
      net.c.node(i).handler->configure_signing(std::move(deps));
    }
    net.submit(0, net.request("req-later"));
    net.c.run();
    for (std::size_t i = 0; i < 3; ++i) {
      ASSERT_EQ(policies[i]->waiting.size(), 1u);
      EXPECT_FALSE(net.session(i, "req-later")) << "node " << i << " admitted it before its verdict";
    }
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t i = coordinator_last ? 2 - k : k;
      std::exchange(policies[i]->waiting, {}).at(0)(std::nullopt);
      net.c.run();
    }
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(net.completed_and_valid(i, "req-later")) << "node " << i;
  }
  // Two members refuse while the third still judges: its late approval leaves the failure alone.
  Net net(3, 2, CurveType::Secp256k1, 181);
  auto later = std::make_shared<LaterVerdicts>();
  for (std::size_t i = 0; i < 3; ++i) {
    if (i < 2) {
      install_policy(net, i, "refused by " + std::to_string(i));
      continue;
    }
    SigningDeps deps;
    deps.owner_lookup = net.owners[i];
    deps.fee_collector = net.fees[i];
    deps.policy = later;
    net.c.node(i).handler->configure_signing(std::move(deps));
  }
  net.submit(0, net.request("req-refused", Bytes{'d', 'e', 'n', 'y'}));
  net.c.run();
  ASSERT_EQ(later->waiting.size(), 1u);
  std::exchange(later->waiting, {}).at(0)(std::nullopt);
  net.c.run();
  auto results = net.c.node(2).handler->completed_signing_results();
  ASSERT_EQ(results.count("req-refused"), 1u);
  EXPECT_TRUE(results.at("req-refused").signature.value_or("").starts_with("FAILED:Policy rejected: refused by "));
  EXPECT_FALSE(net.session(2, "req-refused")->active());
}

TEST(SigningHandler, PolicyRefusalsThatLeaveTooFewMembersFailTheRequestEverywhere) {
  struct Case {
    const char* what;
    std::size_t n;
    std::uint16_t t;
    std::vector<std::size_t> refusing;  // node 0 coordinates
    bool fails;
  };
  const Case cases[] = {
      {"the coordinator and one more of 3 (t=2)", 3, 2, {0, 1}, true},
      {"two others of 3 (t=2)", 3, 2, {1, 2}, true},
      {"one of 3 (t=2): two are left", 3, 2, {1}, false},
      {"two of 4 (t=2): two are left", 4, 2, {1, 2}, false},
      {"one of 3 (t=3)", 3, 3, {2}, true},
  };
  std::uint64_t seed = 141;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Net net(c.n, c.t, CurveType::Secp256k1, seed++);
    for (std::size_t i : c.refusing) install_policy(net, i, "refused by " + std::to_string(i));
    net.submit(0, net.request("req-p", Bytes{'d', 'e', 'n', 'y'}));
    net.c.run();
    const bool coordinator_refused = std::count(c.refusing.begin(), c.refusing.end(), 0u) > 0;
    for (std::size_t i = 0; i < c.n; ++i) {
      SCOPED_TRACE("node " + std::to_string(i));
      const bool refused = std::count(c.refusing.begin(), c.refusing.end(), i) > 0;
      if (!c.fails) {
        if (!refused) {
          EXPECT_TRUE(net.completed_and_valid(i, "req-p"));
        }
        EXPECT_TRUE(events_of<SigningFailed>(net.c.node(i)).empty());
        continue;
      }
      // The coordinator's /sign/:request_id and stream read these; every member says the same.
      auto results = net.c.node(i).handler->completed_signing_results();
      ASSERT_EQ(results.count("req-p"), 1u);
      auto failed = events_of<SigningFailed>(net.c.node(i));
      ASSERT_EQ(failed.size(), 1u) << "failed once, however many refusals follow";
      EXPECT_EQ(results.at("req-p").signature, "FAILED:" + failed[0].reason);
      // A member that refused gives its own reason; another gives one of the refusers'.
      const std::string reason = failed[0].reason;
      if (refused) {
        EXPECT_EQ(reason, "Policy rejected: refused by " + std::to_string(i));
      } else {
        ASSERT_TRUE(reason.starts_with("Policy rejected: refused by ")) << reason;
        const std::size_t by = std::stoul(reason.substr(reason.size() - 1));
        EXPECT_EQ(std::count(c.refusing.begin(), c.refusing.end(), by), 1) << reason;
      }
      if (i == 0 && coordinator_refused) {
        EXPECT_EQ(reason, "Policy rejected: refused by 0");
      }
    }
  }
}

TEST(SigningHandler, OnlyEachMembersOwnPolicyRefusalCounts) {
  // Node 0 coordinates and refuses; nodes 1 to 3 are the other members (4 of them, t=2), node 4 is
  // outside the committee. Nothing is delivered by the network: each rejection below is handed in
  // by the test. Two more distinct refusals leave 1 < 2 members.
  Net net(5, 2, CurveType::Secp256k1, 151, /*members=*/4);
  install_policy(net, 0, "denied here");
  net.c.tamper = [](Delivery&) { return false; };
  net.submit(0, net.request("req-s", Bytes{'d', 'e', 'n', 'y'}));
  net.c.run();
  auto& h = *net.c.node(0).handler;
  auto id = [&](std::size_t i) { return net.c.node(i).identity.peer_id(); };
  auto refusal = [&](std::size_t named) {
    return base::compact::encode<WipedBytes>(
        topics::SigningMessage{sig::PolicyRejection{"req-s", id(named).to_base58(), "denied there"}});
  };
  struct Step {
    const char* what;
    std::size_t named;
    std::optional<std::size_t> from;
  };
  const Step ignored[] = {
      {"a member speaking for two others", 2, 1},
      {"", 3, 1},
      {"an outsider naming members", 2, 4},
      {"", 3, 4},
      {"an outsider naming itself", 4, 4},
      {"no sender", 2, std::nullopt},
      {"", 3, std::nullopt},
      {"this node's own refusal, as if from the network", 0, 0},
      {"one member three times", 1, 1},
      {"", 1, 1},
      {"", 1, 1},
  };
  for (const Step& step : ignored) {
    std::optional<p2p::PeerId> source;
    if (step.from) source = id(*step.from);
    h.handle_message(topics::kSigningTopic, source, refusal(step.named));
    EXPECT_TRUE(events_of<SigningFailed>(net.c.node(0)).empty()) << step.what << " " << step.named;
  }
  h.handle_message(topics::kSigningTopic, id(2), refusal(2));
  auto failed = events_of<SigningFailed>(net.c.node(0));
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, "Policy rejected: denied here") << "this agent's own reason is the one it gives";
  h.handle_message(topics::kSigningTopic, id(3), refusal(3));
  EXPECT_EQ(events_of<SigningFailed>(net.c.node(0)).size(), 1u);
}

struct AdmitDelegations : SigningPolicy {
  bool has_delegation_engine() const override { return true; }
  std::optional<std::string> verify_delegated_request(const std::string&, const std::string&, const std::string&,
                                                      const DelegateProof&) override {
    return std::nullopt;
  }
};

TEST(SigningHandler, AGrantRevokedOnTooManyMembersFailsTheRequestItsCoordinatorAdmitted) {
  // Node 0 still holds the grant and admits the request; nodes 1 and 2 refuse it. Then one refusal
  // (3 members, t=2) leaves enough and the request signs; two leave too few and it fails at once.
  for (std::size_t refusing : {1u, 2u}) {
    SCOPED_TRACE(std::to_string(refusing) + " refusing");
    Net net(3, 2, CurveType::Secp256k1, 161 + refusing);
    auto admit = std::make_shared<AdmitDelegations>();
    for (std::size_t i = 0; i < 3; ++i) {
      SigningDeps deps;
      deps.owner_lookup = net.owners[i];
      deps.fee_collector = net.fees[i];
      deps.policy = i == 0 || i > refusing ? std::shared_ptr<SigningPolicy>(admit)
                                           : std::shared_ptr<SigningPolicy>(std::make_shared<RefuseDelegations>());
      net.c.node(i).handler->configure_signing(std::move(deps));
    }
    // The members hear each other's refusals only after the request itself (the harness may
    // deliver in any order; a refusal of a request a member never saw ends it there unseen).
    net.c.hold = [](const Delivery& d) {
      auto m = decode(d);
      return d.to != 0 && m && std::holds_alternative<sig::DelegationRejection>(m->body);
    };
    auto r = net.request("req-g");
    r.delegation_id = "grant-1";
    r.delegate_address = "0x00000000000000000000000000000000000000d1";
    net.submit(0, r);
    net.c.run();
    auto failed = events_of<SigningFailed>(net.c.node(0));
    if (refusing == 1) {
      EXPECT_TRUE(net.completed_and_valid(0, "req-g"));
      EXPECT_TRUE(failed.empty());
    } else {
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].reason, "Delegation rejected: grant expired");
      EXPECT_EQ(net.c.node(0).handler->completed_signing_results().at("req-g").signature,
                "FAILED:Delegation rejected: grant expired");
    }
  }
}

TEST(SigningHandler, NoncePoolFillsOnTicksAndServesCommitments) {
  for (CurveType curve : {CurveType::Secp256k1, CurveType::Ed25519}) {
    SCOPED_TRACE(curve == CurveType::Ed25519 ? "ed25519" : "secp256k1");
    Net net(3, 2, curve, 141);
    auto& h = *net.c.node(0).handler;
    auto rows = h.wallet_pool_statuses();
    ASSERT_EQ(rows.size(), 1u);  // registered by the key generation itself
    EXPECT_EQ(rows[0].curve, curve == CurveType::Ed25519 ? "ed25519" : "secp256k1");
    EXPECT_EQ(rows[0].target, 500u);
    std::vector<std::size_t> levels;
    for (int tick = 0; tick < 4; ++tick) {
      h.replenish_nonce_pools();
      levels.push_back(h.wallet_pool_statuses()[0].available);
    }
    // One batch per tick while at or below the low-water mark of 250, then nothing.
    EXPECT_EQ(levels, (std::vector<std::size_t>{100, 200, 300, 300}));
    EXPECT_EQ(h.total_pooled_nonces(), 300u);
    net.submit(0, net.request("req-p"));
    net.c.run();
    EXPECT_TRUE(net.completed_and_valid(0, "req-p"));
    rows = h.wallet_pool_statuses();
    EXPECT_EQ(rows[0].available, 299u);
    EXPECT_EQ(rows[0].consumed, 1u);
    EXPECT_FALSE(rows[0].replenishing);
  }
}

TEST(SigningHandler, ThroughputWindowClosesAfterAWholeSecond) {
  const Instant t0 = Clock::now();
  Throughput t;
  t.window_start = t0;
  t.record(t0 + std::chrono::milliseconds(400));
  t.record(t0 + std::chrono::milliseconds(900));
  EXPECT_EQ(t.signatures_in_window, 2u);
  EXPECT_EQ(t.last_tps, 0.0);
  t.record(t0 + std::chrono::milliseconds(1500));
  EXPECT_DOUBLE_EQ(t.last_tps, 3 / 1.5);
  EXPECT_EQ(t.signatures_in_window, 0u);
  EXPECT_EQ(t.window_start, t0 + std::chrono::milliseconds(1500));
  EXPECT_EQ(t.total_signatures, 3u);
}

// The node builds its own signing component on top of the handler: that one takes over for as long
// as it lives, the handler's calls reach it, and the handler's own comes back afterwards.
TEST(SigningHandler, ASigningComponentBuiltOutsideTakesOver) {
  Net net(3, 2, CurveType::Secp256k1, 151);
  auto& h = *net.c.node(0).handler;
  Signing* own = &h.signing();
  {
    SigningDeps deps;
    deps.owner_lookup = net.owners[0];
    deps.nonce_pool.emplace();  // an in-memory pool replaces the in-memory one and keeps its wallets
    Signing outside(h, std::move(deps));
    EXPECT_EQ(&h.signing(), &outside);
    EXPECT_EQ(h.wallet_pool_statuses().size(), 1u);
    net.submit(0, net.request("req-o"));
    net.c.run();
    EXPECT_TRUE(net.completed_and_valid(0, "req-o"));
    EXPECT_TRUE(outside.sign_states().empty());
  }
  EXPECT_EQ(&h.signing(), own);
  net.submit(0, net.request("req-back"));
  net.c.run();
  EXPECT_TRUE(net.completed_and_valid(0, "req-back"));
}

}  // namespace
}  // namespace tallowmar::protocol
