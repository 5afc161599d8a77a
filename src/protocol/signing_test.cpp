#include "src/protocol/signing.h"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "libs/base/hex.h"
#include "libs/frost/frost.h"
#include "src/crypto/auth.h"
#include "src/crypto/secp.h"
#include "src/crypto/wallet.h"
#include "src/protocol/test_harness.h"

namespace tallowmar::protocol {
namespace {

using testing::Committee;
using testing::Delivery;
namespace topics = network::topics;
namespace sig = network::topics::signing;

const std::string kWallet = "wallet-1";

struct FakeOwner : OwnerLookup {
  std::string owner{kNoOwner};
  std::optional<std::string> failure;
  int calls = 0;
  base::Result<std::string> wallet_owner(const std::string&, std::chrono::milliseconds) override {
    ++calls;
    if (failure) return base::Error{*failure};
    return owner;
  }
};

struct FakeFees : FeeCollector {
  std::vector<std::string> paid;
  base::Result<std::string> collect_fee(const std::string& wallet_id, const std::vector<std::string>&) override {
    paid.push_back(wallet_id);
    return std::string("0xfee");
  }
};

// An owner key that signs proofs the way a wallet's owner does (legacy digest, r || s || v).
struct Owner {
  std::array<std::uint8_t, 32> secret{};
  std::string address;
  Owner() {
    secret.fill(0x42);
    secp256k1_pubkey pub;
    EXPECT_EQ(secp256k1_ec_pubkey_create(crypto::secp_context(), &pub, secret.data()), 1);
    address = crypto::derive_evm_address(pub);
    std::transform(address.begin(), address.end(), address.begin(), [](unsigned char ch) { return std::tolower(ch); });
  }
  std::string prove(const std::string& wallet, const Bytes& message, std::uint64_t ts) const {
    const auto digest = crypto::auth::legacy_digest(wallet, "0x" + base::to_hex(message), ts);
    secp256k1_ecdsa_recoverable_signature s;
    EXPECT_EQ(secp256k1_ecdsa_sign_recoverable(crypto::secp_context(), &s, digest.data(), secret.data(), nullptr, nullptr), 1);
    std::array<std::uint8_t, 65> out{};
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(crypto::secp_context(), out.data(), &recid, &s);
    out[64] = static_cast<std::uint8_t>(27 + recid);
    return "0x" + base::to_hex(out);
  }
};

struct Net {
  Committee c;
  CurveType curve;
  std::uint16_t t;
  std::vector<std::shared_ptr<FakeOwner>> owners;
  std::vector<std::shared_ptr<FakeFees>> fees;
  std::vector<std::unique_ptr<Signing>> signing;
  Owner owner;

  Net(std::size_t n, std::uint16_t threshold, CurveType cv, std::uint64_t seed, std::size_t members = 0)
      : c(n, seed), curve(cv), t(threshold) {
    auto ids = c.ids();
    if (members) ids.resize(members);
    c.init_dkg(0, topics::DkgMessage::InitDkg{kWallet, ids, t, curve, std::string("0x00000000000000000000000000000000000000aa")});
    c.run();
    for (std::size_t i = 0; i < n; ++i) {
      owners.push_back(std::make_shared<FakeOwner>());
      owners.back()->owner = owner.address;
      fees.push_back(std::make_shared<FakeFees>());
      SigningDeps deps;
      deps.owner_lookup = owners.back();
      deps.fee_collector = fees.back();
      signing.push_back(std::make_unique<Signing>(*c.node(i).handler, std::move(deps)));
    }
  }

  sig::SignRequest request(const std::string& id, Bytes message = Bytes{'p', 'a', 'y'}) const {
    sig::SignRequest r;
    r.request_id = id;
    r.wallet_id = kWallet;
    r.message = message;
    r.owner_address = owner.address;
    r.auth_timestamp = crypto::auth::unix_now();
    r.owner_signature = owner.prove(kWallet, message, *r.auth_timestamp);
    return r;
  }

  // What the agent node does with a request from its API.
  void submit(std::size_t coordinator, const sig::SignRequest& r, bool mark = true) {
    auto bytes = base::compact::encode<WipedBytes>(topics::SigningMessage{r});
    c.node(coordinator).handler->publish(std::string(topics::kSigningTopic), WipedBytes(bytes));
    c.node(coordinator).handler->handle_message(topics::kSigningTopic, std::nullopt, bytes);
    if (mark) {
      signing[coordinator]->mark_as_coordinator(r.request_id);
      signing[coordinator]->check_coordinator_threshold(r.request_id);
    }
  }

  const sessions::SigningSession* session(std::size_t i, const std::string& id) {
    return c.node(i).handler->session_manager().get_signing(id);
  }

  const storage::WalletKeys& keys() { return c.node(0).handler->wallets().at(kWallet); }

  // The signature verifies under the group key (and, on Ed25519, under libsodium's verifier).
  bool verifies(const Bytes& message, const Bytes& signature) {
    if (curve == CurveType::Ed25519) {
      const auto& pub = *keys().ed_public_key_package;
      auto s = Ed25519Suite::Signature::from_bytes(signature);
      if (!s || !Ed25519Suite::verify_signature(message, *s, pub.verifying_key)) return false;
      auto pk = Ed25519Suite::verifying_key_bytes(pub.verifying_key);
      return signature.size() == 64 && pk.size() == 32 &&
             crypto_sign_verify_detached(signature.data(), message.data(), message.size(), pk.data()) == 0;
    }
    auto s = Secp256k1Suite::Signature::from_bytes(signature);
    return signature.size() == 65 && s && Secp256k1Suite::verify_signature(message, *s, keys().public_key_package.verifying_key);
  }

  bool completed_and_valid(std::size_t i, const std::string& id) {
    const auto* s = session(i, id);
    return s && s->round == sessions::SigningRound::Complete && s->signature && verifies(s->message, *s->signature);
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
      {"proof over another message", [](Net&, sig::SignRequest& r) { r.message = Bytes{'x'}; }, false},
      {"signer is not the on-chain owner",
       [](Net& net, sig::SignRequest&) { net.owners[1]->owner = "0x00000000000000000000000000000000000000bb"; }, false},
      {"owner lookup fails",
       [](Net& net, sig::SignRequest&) { net.owners[1]->failure = "timed out after 5000 ms"; }, false},
      {"no owner on record", [](Net& net, sig::SignRequest&) { net.owners[1]->owner = std::string(kNoOwner); }, true},
  };
  std::uint64_t seed = 300;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Net net(3, 2, CurveType::Secp256k1, seed++);
    auto r = net.request("req-a");
    tc.change(net, r);
    // A remote request, as member 1 receives it from member 0.
    net.c.inject(0, std::string(topics::kSigningTopic), base::compact::encode<WipedBytes>(topics::SigningMessage{r}));
    net.c.deliver(1);  // only the copy for member 1 moves; order is random, so deliver until it has
    net.c.run();
    EXPECT_EQ(net.signing[1]->sign_states().contains("req-a") || net.session(1, "req-a") != nullptr, tc.admitted);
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

TEST(SigningTest, RateLimitRefusesBeyondThePerWalletBudget) {
  Net net(3, 2, CurveType::Secp256k1, 61);
  // Rebuild member 1's signing with a frozen clock so every request falls into one window.
  const auto frozen = rate_limit::Clock::now();
  SigningDeps deps;
  deps.owner_lookup = net.owners[1];
  deps.rate_limiter.emplace([frozen] { return frozen; });
  net.signing[1] = std::make_unique<Signing>(*net.c.node(1).handler, std::move(deps));
  std::size_t admitted = 0;
  const std::size_t sent = 1005;
  for (std::size_t i = 0; i < sent; ++i) {
    auto r = net.request("rl-" + std::to_string(i));
    net.signing[1]->handle_signing_message(base::compact::encode<WipedBytes>(topics::SigningMessage{r}), std::nullopt);
    admitted += net.signing[1]->sign_states().contains(r.request_id);
  }
  EXPECT_EQ(admitted, 1000u);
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

}  // namespace
}  // namespace tallowmar::protocol
