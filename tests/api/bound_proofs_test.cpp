// Owner proofs bind what they authorise: a proof for one reshare, recovery, grant, heartbeat or
// revocation authorises that change and no other, over the real router with ethers-made proofs.
// And a proof is recorded as used only once it has authorised something, so strangers' self-signed
// proofs cannot crowd the owner's out.
#include <gtest/gtest.h>

#include "libs/p2p/multiformats.h"
#include "src/api/engines/engine_routes.h"
#include "src/crypto/bound_action.h"
#include "src/crypto/wallet.h"
#include "src/delegation/routes.h"
#include "src/network/registry/settings.h"
#include "tests/api/ethers_proofs.h"
#include "tests/api/signing_fixture.h"

namespace tallowmar::api::testing::bound {
namespace {

using J = nlohmann::json;
namespace auth = crypto::auth;

const Proofs& P() { return Proofs::get(); }
// Most proofs here are signed at this second, so a row that sends T() + 1 with such a proof
// changes a signed value and little else.
std::uint64_t T() { return P().timestamp; }

// Lower-cased so that the text signed into a grant's terms and the text sent as its delegate are
// the same string.
std::string address_of(const char* key) {
  return auth::lower_ascii(crypto::NodeWallet::from_private_key(key).value().address());
}

// The tests post to /delegations and /universal/deactivate as well as to /reshare and /recover, so
// one router has to carry all three groups.
std::vector<rest::Route> all_routes() {
  auto routes = rest::signing_routes();
  for (auto part : {delegation::delegation_routes(), rest::engine_routes()})
    routes.insert(routes.end(), part.begin(), part.end());
  return routes;
}

// One member's API: every route, a delegation engine and the cross-chain engines. "w-owned" and
// "w-owned-2" belong to the owner; peers[0..2] hold both.
struct Member : Api {
  std::shared_ptr<delegation::DelegationEngine> engine;
  // Pass a committee when the proofs were made over another Member's peer ids: reshare and
  // recovery actions name peers, so the fresh member must list the same ones. An empty list keeps
  // the peers the base class set up.
  explicit Member(const std::vector<std::string>& committee = {}) {
    // The settings are reached through free functions and outlive a Member, so they are put back
    // before anything is built on them; otherwise values set by an earlier test could change what
    // a proof is checked against.
    network::registry::testing::reset_settings();
    router = rest::create_router(all_routes());
    if (!committee.empty()) peers = committee;
    // The engine reads this member's clock on each call, so a change to `now` reaches it at once.
    // The lambda holds `this`, so a Member must stay where it was built for as long as its engine
    // is used.
    engine = std::make_shared<delegation::DelegationEngine>(std::nullopt, [this] { return now.load(); });
    app->delegation_engine = engine;
    rest::add_cross_chain_engines(*app);
    // The second wallet has the same owner, so when a proof for "w-owned" is refused on it, the
    // cause is the wallet id that was signed and not a different owner.
    owners["w-owned-2"] = P().owner;
    rest::with_state(*app->shared_state, [&](rest::SharedState& s) {
      // The node is the first member of both committees. The reshare and recovery tables take out
      // only peers 1 and 2, so it is never asked to remove itself.
      s.peer_id = peers[0];
      s.wallet_ids.push_back("w-owned-2");
      s.wallets.push_back(s.wallets.front());
      s.wallets.back().wallet_id = "w-owned-2";
      // Peers 3 and 4 stay outside both committees, which leaves them free to join as
      // replacements.
      for (auto& w : s.wallets) w.committee = {peers[0], peers[1], peers[2]};
    });
  }
};

// A table row: a request whose proof was made for `signed_for` but which sends `sent`.
struct Row {
  std::string why;
  J sent;
  unsigned status;
};

// Each row on a fresh member: the request as sent, with the proof over the base request's action.
void run_rows(const std::vector<std::string>& committee, const char* path, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // Rows share their proofs, and an accepted request records its proof as used. On a common
    // member the second row that expects 200 would be refused for reuse, whatever it sent.
    Member m(committee);
    auto r = m.post(path, row.sent, "10.1.0.1");
    EXPECT_EQ(r.status, row.status) << r.body;
    // A changed field changes the text the signature is checked over, so the signature recovers to
    // some other address. Checking the message keeps a 403 given for another reason from passing
    // as this one.
    if (row.status == 403u) EXPECT_TRUE(r.error().starts_with("Signer does not match")) << r.body;
    if (row.status != 200u) {
      // A refusal must leave no trace: no command queued for the node, and no proof recorded, so
      // the owner can still use the same proof for the request it was made for.
      EXPECT_TRUE(m.drain().empty());
      EXPECT_EQ(m.app->used_proofs->size(), 0u);
    }
  }
}

// A null value removes the key, which is how a row leaves a field out: with(base,
// {{"replacements", nullptr}}) sends no replacements at all. Other values overwrite or add. The
// base is taken by value, so rows built from one base do not affect each other.
J with(J base, const J& changes) {
  for (auto& [k, v] : changes.items()) {
    if (v.is_null()) base.erase(k);
    else base[k] = v;
  }
  return base;
}

TEST(BoundProofs, AReshareProofAuthorisesItsOwnChangeOnly) {
  // Built only for its peer ids, which the proofs below name; the rows themselves run on members
  // of their own that are given this list.
  Member probe;
  const auto pp = probe.peers;
  // One out, two in: the lists are signed sorted, so their order in the request does not matter.
  const std::vector<std::string> removed = {pp[2]}, added = {pp[4], pp[3]};
  const std::string proof = ethers_sign(kOwnerKey, "w-owned", auth::reshare_action(removed, added), T());
  // Signs the wallet and the word alone, with neither list. If it were accepted, one signature
  // would cover any change of members.
  const std::string bare = ethers_sign(kOwnerKey, "w-owned", "reshare", T());
  J base = {{"wallet_id", "w-owned"}, {"removed_members", removed}, {"replacements", added},
            {"owner_signature", proof}, {"timestamp", T()}};
  // The altered rows stay well formed, so they get as far as the proof: pp[1] is a real member,
  // and pp[3] alone is a possible replacement for pp[2]. The changed timestamp fails on the signer
  // too, because the time is part of what is signed.
  run_rows(pp, "/reshare",
           {
               {"the request signed", base, 200},
               {"its replacements in another order", with(base, {{"replacements", {pp[3], pp[4]}}}), 200},
               {"another wallet", with(base, {{"wallet_id", "w-owned-2"}}), 403},
               // Two of three leaving would leave one dealer: refused before the proof is looked at.
               {"one member more removed", with(base, {{"removed_members", {pp[1], pp[2]}}}), 400},
               {"another member removed", with(base, {{"removed_members", {pp[1]}}}), 403},
               {"one replacement less", with(base, {{"replacements", {pp[3]}}}), 403},
               {"no replacements", with(base, {{"replacements", nullptr}}), 403},
               {"another timestamp", with(base, {{"timestamp", T() + 1}}), 403},
               {"a proof over the bare action", with(base, {{"owner_signature", bare}}), 403},
           });
}

// The leaving and the joining peer are swapped one at a time, each for a plausible other: pp[1] is
// a member and pp[4] is not. If the action left either of them out, that row would come back as
// 200.
TEST(BoundProofs, ARecoveryProofNamesBothPeers) {
  Member probe;
  const auto pp = probe.peers;
  const std::string proof = ethers_sign(kOwnerKey, "w-owned", auth::recover_action(pp[2], pp[3]), T());
  // The same wallet, time and key as the full proof, so the missing peer ids are the only
  // difference.
  const std::string bare = ethers_sign(kOwnerKey, "w-owned", "recover", T());
  J base = {{"wallet_id", "w-owned"}, {"old_peer_id", pp[2]}, {"new_peer_id", pp[3]}, {"owner_signature", proof},
            {"timestamp", T()}};
  run_rows(pp, "/recover",
           {
               {"the request signed", base, 200},
               {"another wallet", with(base, {{"wallet_id", "w-owned-2"}}), 403},
               {"another member leaves", with(base, {{"old_peer_id", pp[1]}}), 403},
               {"another peer joins", with(base, {{"new_peer_id", pp[4]}}), 403},
               {"another timestamp", with(base, {{"timestamp", T() + 1}}), 403},
               {"a proof over the bare action", with(base, {{"owner_signature", bare}}), 403},
           });
}

// The CIDv1 text of a peer id: the same peer, but not the spelling the members rebuild actions from.
std::string cid_text(const std::string& peer) {
  auto id = p2p::PeerId::parse(peer).value();
  // The two leading bytes go in front of the id's own bytes, which are kept whole, so parsing the
  // text gives back the same peer. The "b" added below is the multibase mark for lower-case
  // base32.
  p2p::Bytes cid = {0x01, 0x72};
  cid.insert(cid.end(), id.bytes().begin(), id.bytes().end());
  return "b" + p2p::base32_encode(cid);
}

TEST(BoundProofs, PeerIdsOnlyInTheirCanonicalText) {
  Member m;
  const auto& pp = m.peers;
  const std::string cid = cid_text(pp[3]);
  ASSERT_EQ(p2p::PeerId::parse(cid).value().to_base58(), pp[3]);  // the same peer
  // The refusal quotes the text that was sent and the base58 form to write instead, so a caller
  // can correct the request from the message alone. Each case puts its own field name in front of
  // this.
  const std::string refusal = " is not in its canonical form: " + cid + " (write " + pp[3] + ")";
  struct Case {
    const char* path;
    J body;
    std::string error;
  } cases[] = {
      {"/reshare", J{{"wallet_id", "w-owned"}, {"removed_members", {pp[2]}}, {"replacements", {cid}}},
       "Peer id in replacements" + refusal},
      {"/reshare", J{{"wallet_id", "w-owned"}, {"removed_members", {pp[2], cid}}}, "Peer id in removed_members" + refusal},
      {"/recover", J{{"wallet_id", "w-owned"}, {"old_peer_id", cid}, {"new_peer_id", pp[4]}}, "Peer id in old_peer_id" + refusal},
      {"/recover", J{{"wallet_id", "w-owned"}, {"old_peer_id", pp[2]}, {"new_peer_id", cid}}, "Peer id in new_peer_id" + refusal},
  };
  for (const auto& c : cases) {
    // The signature is filler, 130 letters "a", so a 400 that names the field shows that spelling
    // is checked before the proof. Otherwise the caller would only learn that the signer does not
    // match. Each case posts from a client address of its own, ending in 1 to 4 by its index.
    auto r = m.post(c.path, with(c.body, {{"owner_signature", std::string(130, 'a')}, {"timestamp", T()}}),
                    "10.1.0." + std::to_string(&c - cases + 1));
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_EQ(r.error(), c.error);
  }
}

// The terms of a grant as a request sends them; fields left out of `sent` are absent.
J grant_body(const std::string& delegate, const J& sent) {
  J b = {{"wallet_id", "w-owned"}, {"delegator", P().owner}, {"delegate", delegate}};
  // Copied last, so a field in `sent` also replaces any of the three set above.
  for (auto& [k, v] : sent.items()) b[k] = v;
  return b;
}

TEST(BoundProofs, AGrantProofBindsItsTerms) {
  const std::string d1 = address_of(kD1Key), d2 = address_of(kD2Key);
  const std::uint64_t start = T() + 10, end = T() + 3600;
  // The terms stand in the order delegate, start, end, heartbeat, sub-grants allowed, use limit.
  // The 60 is sent below as heartbeat_ttl and the 7 as scope.max_operations; the two sides must
  // agree for the proof to hold.
  auth::GrantTerms terms{d1, start, end, 60, false, 7};
  // Zero means no start, end, heartbeat or use limit was given, and a root grant allows sub-grants
  // unless told otherwise. Dropping `scope` from the full request therefore turns a signed 7 into
  // 0, which is why the "no use limit" row is refused.
  auth::GrantTerms defaults{d1, 0, 0, 0, true, 0};
  // The proofs are used by position: [0] covers the full terms, [1] the defaults and [2] only the
  // bare word.
  auto proofs = ethers_sign({{kOwnerKey, "w-owned", auth::delegation_action(P().owner, terms), T()},
                             {kOwnerKey, "w-owned", auth::delegation_action(P().owner, defaults), T()},
                             {kOwnerKey, "w-owned", "delegation", T()}});
  J base = grant_body(d1, {{"start_time", start},
                           {"end_time", end},
                           {"heartbeat_ttl", 60},
                           {"allow_sub_delegation", false},
                           {"scope", {{"max_operations", 7}}},
                           {"owner_signature", proofs[0]},
                           {"timestamp", T()}});
  J bare = grant_body(d1, {{"owner_signature", proofs[1]}, {"timestamp", T()}});
  // No committee is passed because a grant's action names addresses and a wallet, never peers, so
  // the member's own peers will do.
  run_rows({}, "/delegations",
           {
               {"the grant signed", base, 200},
               {"another wallet", with(base, {{"wallet_id", "w-owned-2"}}), 403},
               {"another delegator named", with(base, {{"delegator", d2}}), 403},
               {"another delegate", with(base, {{"delegate", d2}}), 403},
               {"another start", with(base, {{"start_time", start + 1}}), 403},
               {"no end", with(base, {{"end_time", 0}}), 403},
               {"a longer heartbeat", with(base, {{"heartbeat_ttl", 61}}), 403},
               {"sub-grants allowed", with(base, {{"allow_sub_delegation", true}}), 403},
               {"no use limit", with(base, {{"scope", nullptr}}), 403},
               {"another timestamp", with(base, {{"timestamp", T() + 1}}), 403},
               {"the bare action", with(base, {{"owner_signature", proofs[2]}}), 403},
               // Absent fields are signed as their defaults, before the agent fills in a start.
               {"every term left out", bare, 200},
               {"the defaults written out", with(bare, {{"start_time", 0}, {"end_time", 0}, {"heartbeat_ttl", 0},
                                                       {"allow_sub_delegation", true}, {"scope", {{"max_operations", 0}}}}),
                200},
               {"the start the agent fills in", with(bare, {{"start_time", T()}}), 403},
           });
}

// Unlike the tables above, these cases run one after another on a single member, because the later
// requests need the grants filed by the earlier ones.
TEST(BoundProofs, ASubGrantHeartbeatAndRevocationNameTheirGrant) {
  Member m;
  const std::string d1 = address_of(kD1Key), d2 = address_of(kD2Key);
  // Two roots with the same parties and terms, signed one second apart. Nothing but the id tells
  // them apart in a later action, so a proof refused on the second is refused for the id it names.
  auto roots = ethers_sign({{kOwnerKey, "w-owned", auth::delegation_action(P().owner, {d1, 0, 0, 0, true, 0}), T()},
                            {kOwnerKey, "w-owned", auth::delegation_action(P().owner, {d1, 0, 0, 0, true, 0}), T() + 1}});
  std::string ids[2];
  for (int i = 0; i < 2; ++i) {
    // The timestamp has to follow the index, since roots[1] was signed at T() + 1.
    auto r = m.post("/delegations", grant_body(d1, {{"owner_signature", roots[i]}, {"timestamp", T() + i}}),
                    "10.1.1." + std::to_string(i));
    ASSERT_EQ(r.status, 200u) << r.body;
    ids[i] = r.json()["delegation_id"];
  }
  const std::string& root = ids[0];
  const std::string& other_root = ids[1];
  auth::GrantTerms terms{d2, 0, T() + 600, 0, false, 3};
  // Each proof comes from the party entitled to the act: d1, who holds the root grant, signs the
  // sub-grant and the heartbeat, and the wallet's owner signs the revocation.
  auto proofs = ethers_sign({{kD1Key, "w-owned", auth::sub_delegation_action(root, terms), T()},
                             {kD1Key, "w-owned", auth::heartbeat_action(root), T()},
                             {kOwnerKey, "w-owned", auth::revoke_delegation_action(root), T()}});
  // The body leaves out allow_sub_delegation, yet the proof over `false` is accepted. For a
  // sub-grant an absent flag counts as false, whereas for a root grant it counts as true.
  J sub = {{"parent_delegation_id", root}, {"delegate", d2}, {"end_time", T() + 600}, {"scope", {{"max_operations", 3}}},
           {"delegator_signature", proofs[0]}, {"timestamp", T()}};
  // The order matters. The refused variants come before the request that was signed, so its 200
  // also shows that seven refusals did not spend the proof. The revocation of the root comes last,
  // because the sub-grant and the heartbeat need it active.
  struct Case {
    const char* why;
    std::string path;
    J body;
    unsigned status;
  } cases[] = {
      {"a sub-grant under another parent", "/delegations/sub", with(sub, {{"parent_delegation_id", other_root}}), 403},
      {"a sub-grant to another delegate", "/delegations/sub", with(sub, {{"delegate", d1}}), 403},
      {"a sub-grant without its end", "/delegations/sub", with(sub, {{"end_time", nullptr}}), 403},
      {"a sub-grant with more uses", "/delegations/sub", with(sub, {{"scope", {{"max_operations", 4}}}}), 403},
      {"a sub-grant that may pass itself on", "/delegations/sub", with(sub, {{"allow_sub_delegation", true}}), 403},
      {"a sub-grant with a start", "/delegations/sub", with(sub, {{"start_time", T()}}), 403},
      {"a sub-grant with heartbeats", "/delegations/sub", with(sub, {{"heartbeat_ttl", 5}}), 403},
      {"the sub-grant signed", "/delegations/sub", sub, 200},
      {"a heartbeat for another grant", "/delegations/heartbeat",
       J{{"delegation_id", other_root}, {"delegate_signature", proofs[1]}, {"timestamp", T()}}, 403},
      {"the heartbeat signed", "/delegations/heartbeat",
       J{{"delegation_id", root}, {"delegate_signature", proofs[1]}, {"timestamp", T()}}, 200},
      {"a revocation of another grant", "/delegations/" + other_root + "/revoke",
       J{{"owner_signature", proofs[2]}, {"timestamp", T()}}, 403},
      {"the revocation signed", "/delegations/" + root + "/revoke",
       J{{"owner_signature", proofs[2]}, {"timestamp", T()}}, 200},
  };
  std::uint8_t client = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The counter is raised first, so the twelve cases come from clients 1 to 12. std::to_string
    // takes the small integer as a number, not as a character.
    auto r = m.post(c.path, c.body, "10.1.2." + std::to_string(++client));
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  // The refused revocation changed nothing, and revoking the first root did not reach its twin.
  EXPECT_EQ(m.get("/delegations/" + other_root + "/status").json()["status"], "active");
}

TEST(BoundProofs, AGrantSeenOnOneMemberCannotBeFiledOnAnotherForAnotherDelegate) {
  // Two members with separate engines and separate records of used proofs: B cannot know that A
  // has already accepted this one. Only the terms inside the signature can stop it from being
  // filed for someone else.
  Member a, b;
  const std::string d1 = address_of(kD1Key), d2 = address_of(kD2Key);
  const std::string proof = ethers_sign(kOwnerKey, "w-owned", auth::delegation_action(P().owner, {d1, 0, 0, 0, true, 0}), T());
  J grant = grant_body(d1, {{"owner_signature", proof}, {"timestamp", T()}});
  auto first = a.post("/delegations", grant, "10.1.3.1");
  ASSERT_EQ(first.status, 200u) << first.body;
  // A's operator, or anyone who saw the request, names itself on B with no end and no use limit.
  auto replay = b.post("/delegations", with(grant, {{"delegate", d2}}), "10.1.3.2");
  EXPECT_EQ(replay.status, 403u) << replay.body;
  EXPECT_TRUE(replay.error().starts_with("Signer does not match wallet owner")) << replay.body;
  // The refused replay left nothing on B under the id that A gave out.
  EXPECT_EQ(b.get("/delegations/" + first.json()["delegation_id"].get<std::string>() + "/status").status, 404u);
  // The owner's own request still files the same grant on B.
  auto same = b.post("/delegations", grant, "10.1.3.3");
  ASSERT_EQ(same.status, 200u) << same.body;
  // Both members give the grant the same id, so a call that names it means the same grant on
  // either one.
  EXPECT_EQ(same.json()["delegation_id"], first.json()["delegation_id"]);
}

TEST(BoundProofs, AnEcdsaWalletIsRefusedBeforeItsProofIsSpent) {
  Member m;
  const auto& pp = m.peers;
  // Only the wallet's scheme is changed. Its owner, its committee and the proofs below remain
  // good, so the scheme is the one reason left for a refusal.
  rest::with_state(*m.app->shared_state, [](rest::SharedState& s) { s.wallet_schemes["w-owned"] = "ecdsa"; });
  auto proofs = ethers_sign({{kOwnerKey, "w-owned", "refresh", T()},
                             {kOwnerKey, "w-owned", auth::reshare_action({pp[2]}, {pp[3]}), T()},
                             {kOwnerKey, "w-owned", auth::recover_action(pp[2], pp[3]), T()}});
  const J refresh = {{"wallet_id", "w-owned"}, {"owner_signature", proofs[0]}, {"timestamp", T()}};
  const J reshare = {{"wallet_id", "w-owned"}, {"removed_members", {pp[2]}}, {"replacements", {pp[3]}},
                     {"owner_signature", proofs[1]}, {"timestamp", T()}};
  const J recover = {{"wallet_id", "w-owned"}, {"old_peer_id", pp[2]}, {"new_peer_id", pp[3]},
                     {"owner_signature", proofs[2]}, {"timestamp", T()}};
  // The three routes share this text after "Cannot " and the name of the operation, so /recover
  // answers "Cannot recover ECDSA wallet w-owned: ...".
  const std::string why = " ECDSA wallet w-owned: key refresh and reshare are not available for threshold-ECDSA "
                          "(CGGMP21) shares";
  const std::pair<const char*, const J*> routes[] = {{"refresh", &refresh}, {"reshare", &reshare}, {"recover", &recover}};
  for (auto [op, body] : routes) {
    auto r = m.post(std::string("/") + op, *body, "10.1.4.1");
    EXPECT_EQ(r.status, 400u) << r.body;
    EXPECT_EQ(r.error(), std::string("Cannot ") + op + why);
  }
  EXPECT_TRUE(m.drain().empty());
  EXPECT_EQ(m.app->used_proofs->size(), 0u);
  // No owner was fetched, so the scheme is checked before the owner lookup as well as before the
  // proof. A request that can never succeed costs neither.
  EXPECT_EQ(m.app->owner_cache->fetches(), 0u);
  // The same proof still serves the owner, here once the wallet is one a refresh can change.
  rest::with_state(*m.app->shared_state, [](rest::SharedState& s) { s.wallet_schemes["w-owned"] = "frost_schnorr"; });
  // This is the very body that was refused above. Had the refusal recorded its proof, it would now
  // be turned away as already used.
  auto r = m.post("/refresh", refresh, "10.1.4.2");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(m.drain().size(), 1u);
}

// Strangers sign deactivations of accounts that do not exist, each with a key of its own and from
// as many addresses as it takes to pass the per-client limit: more than the old shared record held.
// None of it is recorded, and the owner's and a creator's requests from elsewhere all go through.
TEST(BoundProofs, SelfSignedProofsForNothingFillNothing) {
  Member m;
  const auto& pp = m.peers;
  // Read after the Member is built, because its constructor resets the settings that these two
  // values come from.
  const std::string chain_factory = network::registry::wallet_factory();
  const std::uint64_t chain = network::registry::chain_id();
  constexpr int kRequests = 70'000;
  // Ten requests from each client make 70,000 / 10 = 7,000 clients, none of which goes over its
  // own limit.
  constexpr int kPerClient = 10;  // the universal writes' burst
  auto stranger = crypto::NodeWallet::generate();
  const std::string signer = stranger.address();
  int refused = 0;
  for (int i = 0; i < kRequests; ++i) {
    const std::string account = "ua-" + std::to_string(i);
    // Each proof is a real signature by the address sent as owner_address and covers that one
    // account, so what the request lacks is the account itself.
    auto proof = stranger.sign_auth_message_at(account, "universal_deactivate", T(), chain, chain_factory).value();
    const int client = i / kPerClient;
    // Spreads the client number over the address. The last request, i = 69,999, is client 6,999:
    // 6,999 / 65,536 is 0, so the second part stays 2, and the last two parts are 27 and 87, since
    // 27 * 256 + 87 = 6,999.
    const std::string peer = "10." + std::to_string(2 + client / 65536) + "." + std::to_string(client / 256 % 256) +
                             "." + std::to_string(client % 256);
    auto r = m.post("/universal/deactivate",
                    J{{"account_id", account}, {"owner_address", signer}, {"owner_signature", proof.signature},
                      {"timestamp", T()}},
                    peer);
    // The message is compared as well as the status, so a 400 for any other reason, or a 429 from
    // the rate limit, counts as a failure.
    if (r.status == 400u && r.error() == "Account " + account + " not found") ++refused;
    else ADD_FAILURE() << i << ": " << r.status << " " << r.body;
    // Stops at the first wrong answer; otherwise one fault could be reported 70,000 times.
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(refused, kRequests);
  EXPECT_EQ(m.app->used_proofs->size(), 0u);
  // One client's limit still holds: the eleventh within the minute is refused before any check.
  for (int i = 0; i < kPerClient; ++i) m.post("/universal/deactivate", J{{"account_id", "x"}, {"owner_address", signer},
                                                                        {"owner_signature", "0x"}, {"timestamp", T()}}, "10.9.9.9");
  // The ten requests before this one carry "0x" as their signature and still use up the limit, so
  // a request counts whether or not it succeeds.
  auto limited = m.post("/universal/deactivate",
                        J{{"account_id", "x"}, {"owner_address", signer}, {"owner_signature", "0x"}, {"timestamp", T()}},
                        "10.9.9.9");
  EXPECT_EQ(limited.status, 429u);
  EXPECT_EQ(limited.error(), "Rate limit exceeded for /universal/deactivate (max 10/min)");

  // From here on the owner acts on the same member that took the flood, from client addresses it
  // has not seen, so neither the record of proofs nor a used-up limit may stand in the way.
  auto proofs = ethers_sign({{kOwnerKey, "w-owned", auth::reshare_action({pp[2]}, {pp[3]}), T()},
                             {kOwnerKey, "w-owned", auth::delegation_action(P().owner, {address_of(kD1Key), 0, 0, 0, true, 0}), T()}});
  auto reshare = m.post("/reshare",
                        J{{"wallet_id", "w-owned"}, {"removed_members", {pp[2]}}, {"replacements", {pp[3]}},
                          {"owner_signature", proofs[0]}, {"timestamp", T()}},
                        "192.0.2.10");
  EXPECT_EQ(reshare.status, 200u) << reshare.body;
  auto grant = m.post("/delegations",
                      grant_body(address_of(kD1Key), {{"owner_signature", proofs[1]}, {"timestamp", T()}}), "192.0.2.11");
  EXPECT_EQ(grant.status, 200u) << grant.body;
  // The creator's proof is one of the stored ones, made for the new wallet "w-new"; the wallet
  // does not exist yet, so there is no owner on record to compare with.
  auto dkg = m.post("/dkg/initiate",
                    J{{"wallet_id", "w-new"}, {"participants", {pp[0], pp[1], pp[3]}}, {"threshold", 2},
                      {"creator", P().owner}, {"creator_signature", P().sig.at("dkg_new")}, {"timestamp", T()}},
                    "192.0.2.12");
  EXPECT_EQ(dkg.status, 200u) << dkg.body;
  // One record for each accepted request: the reshare, the grant and the key generation. The flood
  // and the rate-limited client added none.
  EXPECT_EQ(m.app->used_proofs->size(), 3u);
}

}  // namespace
}  // namespace tallowmar::api::testing::bound
