// The signing and wallet-operation routes through the real router, with ethers-made owner proofs:
// statuses, exact error texts, what reaches the command loop and what stays in the shared state.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <tuple>

#include "libs/p2p/multiformats.h"
#include "src/api/rest/callback_url.h"
#include "src/api/rest/record.h"
#include "src/crypto/auth.h"
#include "src/crypto/bound_action.h"
#include "src/network/registry/settings.h"
#include "tests/api/ethers_proofs.h"
#include "tests/api/signing_fixture.h"

namespace tallowmar::api {
namespace {

using testing::Api;
using testing::ethers_sign;
using testing::kOwnerKey;
using testing::ProofCase;
using testing::Proofs;
using J = nlohmann::json;

// Proofs::get() parses the JSON once into a function-local static, so this reference and those
// that sig() hands out stay valid for the whole run and may be kept in the case tables.
const Proofs& P() { return Proofs::get(); }
// The name is looked up with map::at, so a misspelt proof name throws std::out_of_range and stops
// the test, where operator[] semantics would have sent an empty signature and let a refusal case
// pass for the wrong reason.
const std::string& sig(const char* name) { return P().sig.at(name); }

// The exact text /sign gives when either half of the proof is missing or null. /refresh and
// /reshare answer with a shorter sentence that ends at "timestamp fields", so this constant cannot
// be shared with their tables.
constexpr const char* kSignProofRequired =
    "Ownership proof required: include owner_signature and timestamp fields. See SDK docs for details.";
// Builds the refusal for a proof that recovers to some address other than the wallet's owner. The
// owner appears in the spelling the lookup table returned. An atomic manifest's own proof is
// refused with a shorter text that names no owner, so that table does not use this helper for it.
std::string mismatch(const std::string& owner) { return "Signer does not match wallet owner (expected " + owner + ")"; }

class Signing : public ::testing::Test {
 protected:
  // Runs before each test body, so before any Api is built. The tests hand
  // network::registry::wallet_factory() to the proof recovery, so registry settings left over from
  // an earlier test would otherwise carry into this one.
  void SetUp() override { network::registry::testing::reset_settings(); }
};

// Makes the body of a /sign request, which is also one item of a /sign-batch. With a null proof
// the two proof members are left out altogether, which is how a caller without a proof looks. The
// timestamp is the one the stored proofs were made with, since a signature covers its own date.
J sign_body(const std::string& wallet, const std::string& message, const char* proof = nullptr) {
  J b = {{"wallet_id", wallet}, {"message", message}};
  if (proof) {
    b["owner_signature"] = sig(proof);
    b["timestamp"] = P().timestamp;
  }
  return b;
}

// --- /sign: who may sign, checked as the committee will check it ---

struct SignCase {
  // Printed through SCOPED_TRACE when a row fails, so it has to tell the rows apart by itself.
  const char* why;
  std::string peer;
  J body;
  // A positive offset makes the agent's clock later, so the proof looks old; a negative one puts
  // the proof in the agent's future. With -31 the agent reads 31 s less than the proof's date and
  // reports ahead=31s.
  std::int64_t clock_offset;  // seconds added to the proofs' timestamp
  unsigned status;
  std::string error;          // empty: accepted
  std::string owner_address;  // the command's, when accepted
};

// Two limits on a proof's date meet here: at most 300 s away in either direction, and at most 30 s
// ahead. The row at -301 breaks both and gets the 300 s text, while -31 and -60 get the 30 s text,
// so the wider limit is tested first. Rows sitting exactly on a limit (300 and -30) are accepted.
TEST_F(Signing, SignProofTable) {
  // `owner` is what the lookup returns for w-owned. `other` signed the sign_zero_owner proof:
  // w-zero has the zero address as its owner, so the accepted loopback row expects the signer
  // itself as the command's owner_address.
  const std::string owner = P().owner, other = P().other;
  // The stored proof sign_hello covers the action text 0x68656c6c6f, the lower-case hex of the
  // bytes of "hello" (68 65 6c 6c 6f). "hello", "68656C6C6F" and "0x68656c6c6f" all decode to
  // those five bytes and so pass with one signature, while "0x6869" gives another action and the
  // recovered signer no longer matches.
  const SignCase cases[] = {
      {"proof over the canonical action", "10.0.0.1", sign_body("w-owned", "0x68656c6c6f", "sign_hello"), 0, 200, "",
       owner},
      {"text message: its bytes give the same canonical action", "10.0.0.1", sign_body("w-owned", "hello", "sign_hello"),
       0, 200, "", owner},
      {"upper-case hex without prefix", "10.0.0.1", sign_body("w-owned", "68656C6C6F", "sign_hello"), 0, 200, "", owner},
      {"legacy proof format", "10.0.0.1", sign_body("w-owned", "0x68656c6c6f", "sign_hello_legacy"), 0, 200, "", owner},
      {"exactly 300 s old passes", "10.0.0.1", sign_body("w-owned", "0x68656c6c6f", "sign_hello"), 300, 200, "", owner},
      // The members take a proof dated at most 30 s ahead of their clocks; the API no further.
      {"30 s ahead passes", "10.0.0.1", sign_body("w-owned", "0x68656c6c6f", "sign_hello"), -30, 200, "", owner},
      {"31 s ahead", "10.0.0.1", sign_body("w-owned", "0x68656c6c6f", "sign_hello"), -31, 403,
       "Ownership verification failed: Timestamp too far in the future (ahead=31s, max=30s)", ""},
      {"60 s ahead", "10.0.0.1", sign_body("w-owned", "0x68656c6c6f", "sign_hello"), -60, 403,
       "Ownership verification failed: Timestamp too far in the future (ahead=60s, max=30s)", ""},
      {"message 0xABCD checked as 0xabcd", "10.0.0.1", sign_body("w-owned", "0xABCD", "sign_abcd"), 0, 200, "", owner},
      {"a proof over the text as sent is not what the committee checks", "10.0.0.1",
       sign_body("w-owned", "0xABCD", "sign_abcd_as_sent"), 0, 403, mismatch(owner), ""},
      {"wrong signer", "10.0.0.1", sign_body("w-owned", "0x68656c6c6f", "sign_hello_other"), 0, 403, mismatch(owner), ""},
      {"high-s twin of a good proof", "10.0.0.1", sign_body("w-owned", "0x68656c6c6f", "sign_hello_high_s"), 0, 403,
       "Ownership verification failed: Signature verification failed for both EIP-712 and legacy formats", ""},
      {"proof over another message", "10.0.0.1", sign_body("w-owned", "0x6869", "sign_hello"), 0, 403, mismatch(owner),
       ""},
      {"stale by 301 s", "10.0.0.1", sign_body("w-owned", "0x68656c6c6f", "sign_hello"), 301, 403,
       "Ownership verification failed: Timestamp too old or too far in the future (diff=301s, max=300s)", ""},
      {"301 s in the future", "10.0.0.1", sign_body("w-owned", "0x68656c6c6f", "sign_hello"), -301, 403,
       "Ownership verification failed: Timestamp too old or too far in the future (diff=301s, max=300s)", ""},
      {"no proof", "10.0.0.1", sign_body("w-owned", "0x68656c6c6f"), 0, 403, kSignProofRequired, ""},
      {"signature without timestamp", "10.0.0.1",
       J{{"wallet_id", "w-owned"}, {"message", "0x68"}, {"owner_signature", sig("sign_hello")}, {"timestamp", nullptr}},
       0, 403, kSignProofRequired, ""},
      {"64-byte signature", "10.0.0.1",
       J{{"wallet_id", "w-owned"}, {"message", "0x68"}, {"owner_signature", "0x" + std::string(128, '1')},
         {"timestamp", P().timestamp}},
       0, 403, "Ownership verification failed: owner_signature must be 65 bytes (got 64)", ""},
      {"zero owner, remote caller", "10.0.0.1", sign_body("w-zero", "0x68656c6c6f", "sign_zero_owner"), 0, 403,
       "wallet has no registered owner", ""},
      {"zero owner, loopback caller keeps the old rule", "127.0.0.1",
       sign_body("w-zero", "0x68656c6c6f", "sign_zero_owner"), 0, 200, "", other},
      {"loopback caller's own proof is checked too", "127.0.0.1",
       sign_body("w-owned", "0x68656c6c6f", "sign_hello_other"), 0, 403, mismatch(owner), ""},
      {"IPv4-mapped loopback is remote", "::ffff:127.0.0.1", sign_body("w-zero", "0x68656c6c6f", "sign_zero_owner"), 0,
       403, "wallet has no registered owner", ""},
      {"chain unreachable", "10.0.0.1", sign_body("w-down", "0x68656c6c6f", "sign_hello"), 0, 503,
       "On-chain ownership lookup failed: RPC request failed: refused", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Each row needs an agent of its own because accepted proofs are remembered by the app. Many
    // rows use sign_hello, and on a shared Api the second accepted one would be refused as already
    // used.
    Api api;
    // The timestamp is unsigned and the offset signed, so a negative offset is converted and the
    // sum wraps modulo 2^64, which gives the intended subtraction: an offset of -30 ends up 30
    // below the timestamp.
    api.now = P().timestamp + c.clock_offset;
    auto r = api.post("/sign", c.body, c.peer);
    ASSERT_EQ(r.status, c.status) << r.body;
    // Taking the commands out here also empties the queue, so the drain after the replay further
    // down sees only what the replay itself might have queued.
    auto cmds = api.drain();
    // An empty error text marks an accepted row. A refused one must leave nothing behind: no
    // command for the node and no entry in signing_results, which GET /sign/<id> would otherwise
    // report as pending for good.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(cmds.empty());
      EXPECT_TRUE(rest::with_state(*api.app->shared_state, [](auto& s) { return s.signing_results.empty(); }));
      continue;
    }
    auto doc = r.json();
    EXPECT_EQ(doc["status"], "submitted");
    EXPECT_EQ(doc["wallet_id"], c.body["wallet_id"]);
    ASSERT_EQ(cmds.size(), 1u);
    // std::get throws if the queued command is of another kind, so the type of the command is
    // checked along with its members.
    auto& cmd = std::get<rest::RequestSignature>(cmds[0]);
    EXPECT_EQ(cmd.request_id, doc["request_id"]);
    // For w-owned this is the registered owner; for w-zero from loopback it is the address
    // recovered from the proof, because there is no registered owner to name.
    EXPECT_EQ(cmd.owner_address, c.owner_address);
    EXPECT_EQ(cmd.owner_signature, c.body["owner_signature"].get<std::string>());
    EXPECT_EQ(cmd.timestamp, P().timestamp);
    // Comparing with the one literal is enough for this table: the row that uses the IPv4-mapped
    // spelling is refused and never gets here, and the other peers are plain 10.0.0.1.
    EXPECT_EQ(cmd.callback_from_loopback, c.peer == "127.0.0.1");
    // One proof, one request.
    auto replay = api.post("/sign", c.body, c.peer);
    EXPECT_EQ(replay.status, 403u);
    EXPECT_EQ(replay.error(), "Ownership proof already used");
    EXPECT_TRUE(api.drain().empty());
  }
}

// Four requests name w-owned, each with a different proof, since a repeated one would be refused
// as used. The fourth is refused only after its signer was compared with the owner, so it needs
// the owner too and takes it from the cache: the count stays at one.
TEST_F(Signing, OneLookupPerWalletWhileTheCacheIsFresh) {
  Api api;
  ASSERT_EQ(api.post("/sign", sign_body("w-owned", "hello", "sign_hello")).status, 200u);
  ASSERT_EQ(api.post("/sign", sign_body("w-owned", "0xabcd", "sign_abcd")).status, 200u);
  ASSERT_EQ(api.post("/sign", sign_body("w-owned", "hello", "sign_hello_legacy")).status, 200u);
  ASSERT_EQ(api.post("/sign", sign_body("w-owned", "hello", "sign_hello_other")).status, 403u);
  EXPECT_EQ(api.app->owner_cache->fetches(), 1u);
  // A malformed or stale proof never reaches the chain.
  api.hold("w-new-1");
  // The clock moves 1000 s on, far past the 300 s limit, so the proof is refused for its date. The
  // wallet is one the cache has never seen, so a lookup made before that refusal would raise the
  // count to 2. It had to be held first, or the answer would be 404.
  api.now = P().timestamp + 1000;
  ASSERT_EQ(api.post("/sign", sign_body("w-new-1", "hello", "sign_hello")).status, 403u);
  EXPECT_EQ(api.app->owner_cache->fetches(), 1u);
}

// A loopback caller may leave the proof out, and the agent then signs the authorisation with its
// node wallet. That authorisation is held to the same ownership rule as a proof from outside, and
// without a node wallet there is nothing to authorise with.
TEST_F(Signing, LoopbackCallersAreAuthorisedByTheNodeWallet) {
  // The address of this key must equal the owner in the proof file: the first block expects the
  // node wallet to count as the owner of w-owned.
  auto node = crypto::NodeWallet::from_private_key("0x41722a621b64a7d76e3b1e1648d6c78fd7457b50260fd9d158f37c8ffd9ebfb4");
  ASSERT_TRUE(node);
  {
    SCOPED_TRACE("node wallet owns the wallet; a named owner_address is replaced");
    Api api;
    // The wallet is moved out of `node`, so `node` holds nothing usable afterwards. The last block
    // generates a wallet of its own.
    api.app->node_wallet = std::make_shared<crypto::NodeWallet>(std::move(node).value());
    // The owner_address member is given a value that is no address at all. The request is still
    // taken, and the command carries the address recovered from the node's authorisation.
    auto body = J{{"wallet_id", "w-owned"}, {"message", "hello"}, {"owner_address", "0xdead"}};
    auto r = api.post("/sign", body, "127.3.4.5");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto cmds = api.drain();
    ASSERT_EQ(cmds.size(), 1u);
    // `cmd` refers into `cmds`, and it is read again after the second request, so the later drain
    // goes into a vector of its own.
    auto& cmd = std::get<rest::RequestSignature>(cmds[0]);
    EXPECT_EQ(cmd.owner_address, P().owner);
    // The authorisation is dated by the app's clock, which the fixture pins to the proofs'
    // timestamp. That makes an exact comparison possible and keeps the recovery below within its
    // time limits.
    EXPECT_EQ(cmd.timestamp, P().timestamp);
    EXPECT_EQ(cmd.message, (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
    // The authorisation is the one the committee checks: over "0x" + hex of the message bytes.
    auto rec = crypto::auth::recover_owner_both_formats_at("w-owned", "0x68656c6c6f", *cmd.owner_signature,
                                                           *cmd.timestamp, P().timestamp, 800800,
                                                           network::registry::wallet_factory());
    ASSERT_TRUE(rec) << rec.error();
    // Recovery reads the signature under both formats. The eip712 member is the signer when it is
    // read as typed data, and that is the form in which the node signs.
    EXPECT_EQ(rec->eip712, P().owner);
    // Over the digest ethers signs for that action: ethers' own proof passes the same check.
    auto by_ethers = crypto::auth::recover_owner_both_formats_at("w-owned", "0x68656c6c6f", sig("sign_hello"),
                                                                 P().timestamp, P().timestamp, 800800,
                                                                 network::registry::wallet_factory());
    ASSERT_TRUE(by_ethers) << by_ethers.error();
    EXPECT_EQ(by_ethers->eip712, P().owner);
    // Each request gets an authorisation of its own (a proof authorises one request), so the same
    // message again within the second is taken too.
    r = api.post("/sign", body, "127.3.4.5");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto again = api.drain();
    ASSERT_EQ(again.size(), 1u);
    // Wallet, message and second are the same in both requests, yet the signatures differ. Were
    // they equal, the second request would be refused as a used proof.
    EXPECT_NE(std::get<rest::RequestSignature>(again[0]).owner_signature, cmd.owner_signature);

    // Still inside the block of the first trace, so a failure below prints both lines.
    SCOPED_TRACE("a wallet owned by someone else cannot be signed with the node's authorisation");
    // The lookup reads this map through the fixture's callback, so adding an entry is all it takes
    // to give a wallet an owner. The wallet must also be held by the agent, or /sign answers 404
    // before any ownership is considered.
    api.owners["w-theirs"] = P().other;
    api.hold("w-theirs");
    r = api.post("/sign", J{{"wallet_id", "w-theirs"}, {"message", "hello"}}, "127.0.0.1");
    EXPECT_EQ(r.status, 403u);
    // The request brought no proof, so the signature judged here is the node wallet's. It recovers
    // to P().owner, which is not the registered owner P().other, and the refusal is the one a
    // wrong proof from outside gets.
    EXPECT_EQ(r.error(), mismatch(P().other));
    EXPECT_TRUE(api.drain().empty());
  }
  {
    SCOPED_TRACE("no node wallet and no proof: refused, not left pending for ever");
    Api api;
    // w-zero is chosen because its missing owner does not stop a loopback caller, so the absent
    // authorisation is the only thing left to refuse the request for.
    auto r = api.post("/sign", J{{"wallet_id", "w-zero"}, {"message", "hello"}}, "127.0.0.1");
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.error(), kSignProofRequired);
    auto b = api.post("/sign-batch", J{{"items", J::array({J{{"wallet_id", "w-zero"}, {"message", "hello"}}})}},
                      "127.0.0.1");
    // A batch reports the refusal in the item's row, and its text depends on the caller: a local
    // one is told that the agent has no node wallet, a remote one that proofs are required for
    // remote requests.
    EXPECT_EQ(b.json()["results"][0]["error"],
              "owner_signature and timestamp required: this agent has no node wallet to authorise local requests");
    EXPECT_TRUE(api.drain().empty());
  }
  {
    SCOPED_TRACE("a loopback batch item without a proof is authorised like a loopback /sign");
    Api api;
    // Any key will do here. w-zero has no registered owner for the signer to match, so the
    // command's owner_address is simply the address of the wallet generated on this line.
    api.app->node_wallet = std::make_shared<crypto::NodeWallet>(crypto::NodeWallet::generate());
    auto b = api.post("/sign-batch", J{{"items", J::array({J{{"wallet_id", "w-zero"}, {"message", "hello"}}})}},
                      "127.0.0.1");
    EXPECT_EQ(b.json()["submitted"], 1);
    auto cmds = api.drain();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(std::get<rest::RequestSignature>(cmds[0]).owner_address, api.app->node_wallet->address());
  }
}

// An empty error means that the text is not compared: the row is either accepted or a 422, whose
// body is plain text and only has its opening words checked.
struct FieldCase {
  const char* why;
  J body;
  unsigned status;
  std::string error;
};

// The caller is local and the agent has a node wallet, so no row needs a proof and only the field
// under test can decide the answer. The message "0x" is accepted although it decodes to no bytes,
// while an empty text is refused: the required-field rule looks at the text as sent.
TEST_F(Signing, SignFieldChecks) {
  const std::string long_id(257, 'w');
  // 1'048'576 is 1024 times 1024. The letter z is no hex digit, so the text is taken byte for byte
  // and its decoded size equals its length. A run of hex digits would decode to half as many bytes
  // and miss the limit.
  const std::string max_text(1'048'576, 'z');
  const FieldCase cases[] = {
      {"empty wallet id", J{{"wallet_id", ""}, {"message", "0x00"}}, 400, "wallet_id is required"},
      {"wallet id of 257 bytes", J{{"wallet_id", long_id}, {"message", "0x00"}}, 400,
       "wallet_id too long (max 256 chars)"},
      {"empty message", J{{"wallet_id", "w-zero"}, {"message", ""}}, 400, "message is required"},
      {"1 MiB + 1 of non-hex text", J{{"wallet_id", "w-zero"}, {"message", max_text + "z"}}, 400,
       "decoded message too large (max 1MB)"},
      {"exactly 1 MiB", J{{"wallet_id", "w-zero"}, {"message", max_text}}, 200, ""},
      {"wallet id of 256 bytes", J{{"wallet_id", std::string(256, 'w')}, {"message", "0x"}}, 200, ""},
      {"missing message", J{{"wallet_id", "w-zero"}}, 422,
       ""},  // the extractor's refusal, plain text
      {"negative timestamp", J{{"wallet_id", "w-zero"}, {"message", "0x"}, {"timestamp", -1}}, 422, ""},
      {"fractional timestamp", J{{"wallet_id", "w-zero"}, {"message", "0x"}, {"timestamp", 1.5}}, 422, ""},
      {"callback refused", J{{"wallet_id", "w-zero"}, {"message", "0x"}, {"callback_url", "ftp://x.example"}}, 400,
       "Invalid callback_url: Unsupported URL scheme 'ftp': only HTTPS is allowed"},
  };
  // One key is generated for the whole table and cloned for each row, since each Api holds a
  // wallet object of its own.
  auto node = crypto::NodeWallet::generate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Api api;
    api.app->node_wallet = std::make_shared<crypto::NodeWallet>(node.clone());
    // Makes the longest permitted id a wallet this agent holds; without it that row would answer
    // 404. The owner table has no entry for it, so the lookup reports the zero owner, which a
    // loopback caller passes.
    api.hold(std::string(256, 'w'));
    auto r = api.post("/sign", c.body, "127.0.0.1");
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    if (c.status == 422) {
      // The body of a 422 is not JSON, so r.error(), which parses it, would throw. Only the fixed
      // opening is compared here.
      EXPECT_TRUE(r.body.starts_with("Failed to deserialize the JSON body into the target type: ")) << r.body;
    } else if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(api.drain().size(), c.status == 200 ? 1u : 0u);
  }
}

// Follows one request from the POST through the command and the shared state to what GET reports
// as the stored result changes.
TEST_F(Signing, AcceptedRequestIsRecordedAndReadBack) {
  Api api;
  auto body = sign_body("w-owned", "0x68656c6c6f", "sign_hello");
  body["callback_url"] = "https://hooks.example/done?token=1";
  body["chain"] = "ethereum";
  auto r = api.post("/sign", body);
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string id = r.json()["request_id"];
  EXPECT_EQ(id.size(), 36u);
  // The body is compared as text, which pins the order of its members as well as their values.
  EXPECT_EQ(r.body, R"({"status":"submitted","request_id":")" + id + R"(","wallet_id":"w-owned"})");
  auto cmds = api.drain();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(std::get<rest::RequestSignature>(cmds[0]).callback_url, "https://hooks.example/done?token=1");
  // The callback waits in its caller's webhook queue, keyed as the caller's rate limits are.
  const auto caller = rest::client_key(boost::asio::ip::make_address("10.0.0.1"));
  EXPECT_EQ(std::get<rest::RequestSignature>(cmds[0]).callback_client, caller);
  // with_state hands over the shared state for the length of the lambda. The callback is stored
  // under the request id together with who asked and whether that caller was local, and the chain
  // name goes into a map of its own.
  rest::with_state(*api.app->shared_state, [&](rest::SharedState& s) {
    EXPECT_EQ(s.callback_urls.at(id).url, "https://hooks.example/done?token=1");
    EXPECT_FALSE(s.callback_urls.at(id).from_loopback);
    EXPECT_EQ(s.callback_urls.at(id).client, caller);
    EXPECT_EQ(s.chain_by_request.at(id), "ethereum");
  });

  // Two identical requests are two requests.
  auto again = api.post("/sign", body);
  EXPECT_NE(again.json()["request_id"], id);

  struct Read {
    std::string result;
    std::string body_tail;  // after {"request_id":"<id>","wallet_id":"w-owned",
  };
  // An empty result means pending, the prefix "FAILED:" with its colon means failed with the rest
  // as the error text, and anything else is a signature. So "FAILED:" is a failure with an empty
  // reason, while "FAILED" without the colon is handed out as a finished signature.
  const Read reads[] = {
      {"", R"("status":"pending","signature":null})"},
      {"abcd", R"("status":"complete","signature":"abcd"})"},
      {"FAILED:timeout", R"("status":"failed","signature":null,"error":"timeout"})"},
      {"FAILED:", R"("status":"failed","signature":null,"error":""})"},
      {"FAILED", R"("status":"complete","signature":"FAILED"})"},
  };
  for (const auto& rd : reads) {
    // Only the second member is replaced. The first holds the wallet id that the POST recorded,
    // and the answer repeats it.
    rest::with_state(*api.app->shared_state, [&](rest::SharedState& s) { s.signing_results[id].second = rd.result; });
    auto g = api.get("/sign/" + id);
    EXPECT_EQ(g.status, 200u);
    EXPECT_EQ(g.body, R"({"request_id":")" + id + R"(","wallet_id":"w-owned",)" + rd.body_tail);
  }
  std::string upper = id;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which a plain char may have.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Request ids are looked up exactly as written: the same id in capitals is unknown, and the 404
  // repeats it in the spelling of the caller.
  auto missing = api.get("/sign/" + upper);
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.error(), "No signing request found with id " + upper);
  // Path parameters are percent-decoded: atomic request ids embed wallet ids.
  rest::with_state(*api.app->shared_state,
                   [&](rest::SharedState& s) { s.signing_results["atomic-x-w/1"] = {"w/1", "ab"}; });
  // %2F stands for a slash inside the one path parameter. Decoded, it gives atomic-x-w/1, the key
  // stored just above.
  EXPECT_EQ(api.get("/sign/atomic-x-w%2F1").status, 200u);
}

TEST_F(Signing, PendingEntryNeverOverwritesAStoredResult) {
  // The loop may store the result before the handler records the pending entry.
  Api api;
  auto r = api.post("/sign", sign_body("w-owned", "hello", "sign_hello"));
  const std::string id = r.json()["request_id"];
  // Plays both sides under one hold of the state: the result is stored first, and then the pending
  // entry arrives. try_emplace does nothing when the key is already present, so the empty text
  // does not replace "beef"; an assignment through operator[] would have lost the signature.
  rest::with_state(*api.app->shared_state, [&](rest::SharedState& s) {
    s.signing_results[id].second = "beef";
    s.signing_results.try_emplace(id, "w-owned", "");  // what a late handler does
    EXPECT_EQ(s.signing_results[id].second, "beef");
  });
}

// --- refusals that every command route shares ---

struct RouteBody {
  const char* path;
  J body;
};
// Several bodies would be refused on their own merits, such as a key generation with threshold 0
// and no participants, or a reshare without a proof. A route that answers all of them with the
// shutdown text has therefore looked at the shutdown flag before judging the fields.
std::vector<RouteBody> command_routes() {
  return {
      {"/sign", sign_body("w-owned", "hello", "sign_hello")},
      {"/sign-batch", J{{"items", J::array({sign_body("w-owned", "hello", "sign_hello")})}}},
      {"/dkg/initiate", J{{"wallet_id", "w-x"}, {"participants", J::array()}, {"threshold", 0}}},
      {"/refresh", J{{"wallet_id", "w-owned"}, {"owner_signature", sig("refresh")}, {"timestamp", P().timestamp}}},
      {"/reshare", J{{"wallet_id", "w-owned"}, {"removed_members", J::array({"x"})}}},
      {"/recover", J{{"wallet_id", "w-owned"}, {"old_peer_id", "a"}, {"new_peer_id", "b"}}},
  };
}

TEST_F(Signing, ShuttingDownAnswers503AndQueuesNothing) {
  for (const auto& [path, body] : command_routes()) {
    SCOPED_TRACE(path);
    Api api;
    // The flag sits in the shared state, so it takes effect for the next request without touching
    // the router or the command channel.
    rest::with_state(*api.app->shared_state, [](rest::SharedState& s) { s.shutting_down = true; });
    auto r = api.post(path, body);
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.error(), "Agent is shutting down");
    EXPECT_TRUE(api.drain().empty());
  }
}

// Closing the receiving end makes each send fail. The routes must then report the failure and take
// back what they had recorded or spent for the request.
TEST_F(Signing, ClosedCommandChannelIs500) {
  Api api;
  auto [tx, rx] = rest::command_channel();
  rx.close();
  // Replaces the sender that the fixture connected to its own receiver, so from here on nothing
  // reaches api.commands and a drain would prove nothing.
  api.app->command_tx = tx;
  api.app->node_wallet = std::make_shared<crypto::NodeWallet>(crypto::NodeWallet::generate());
  api.owners["w-owned"] = P().owner;
  struct Case {
    const char* path;
    J body;
    const char* peer;
  } cases[] = {
      {"/sign", sign_body("w-owned", "hello", "sign_hello"), "10.0.0.1"},
      {"/dkg/initiate", J{{"wallet_id", "w-x"}, {"participants", J::array({api.peers[0]})}, {"threshold", 1}},
       "127.0.0.1"},
      {"/refresh", J{{"wallet_id", "w-owned"}, {"owner_signature", sig("refresh")}, {"timestamp", P().timestamp}},
       "10.0.0.1"},
      {"/recover",
       J{{"wallet_id", "w-owned"}, {"old_peer_id", api.peers[1]}, {"new_peer_id", api.peers[3]},
         {"agent_peer_id", api.peers[0]}},
       "127.0.0.1"},
  };
  // One Api serves all rows. That works because the two rows with an owner proof use different
  // ones, sign_hello and refresh, and the loopback rows bring none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = api.post(c.path, c.body, c.peer);
    EXPECT_EQ(r.status, 500u) << r.body;
    EXPECT_EQ(r.error(), "Failed to send command to node");
  }
  // /sign keeps a pending entry for requests it handed over. After a failed send there must be
  // none, or a client polling the id would wait for a result nobody works on.
  EXPECT_TRUE(rest::with_state(*api.app->shared_state, [](auto& s) { return s.signing_results.empty(); }));
  // A batch answers 200 with every otherwise valid item failed.
  auto b = api.post("/sign-batch", J{{"items", J::array({sign_body("w-owned", "hello", "sign_hello")})}});
  EXPECT_EQ(b.status, 200u);
  // The /sign row above used this same sign_hello proof. Getting the send failure here, and not
  // "Ownership proof already used", shows that a proof is given back when its command could not be
  // sent.
  EXPECT_EQ(b.json()["results"][0]["error"], "Failed to send command to node");
}

// Each client address has a budget per route or group of routes, and a request is charged before
// its body is parsed. The order of the calls below matters, since each one counts on the units
// spent by those before it.
TEST_F(Signing, LimitersRefuseWith429BeforeTheBodyIsRead) {
  Api api;
  // Three units per hour: small enough to run out in a few calls, and slow enough to refill that
  // no unit comes back while the test runs.
  api.app->sign_limiter = std::make_shared<rest::ClientRateLimiter>(rest::Quota{3, std::chrono::hours(1)});
  // Goes through call() with raw text, because post() serialises a JSON value and so could not
  // send a malformed body.
  auto bad_body = [&](const char* path) { return api.call(boost::beast::http::verb::post, path, "{nope", "10.0.0.9"); };
  // The unit comes first: a body that is not JSON costs one like any other.
  EXPECT_EQ(bad_body("/sign").status, 400u);
  // The second unit goes to a request refused for its empty wallet id: what the answer turns out
  // to be does not matter for the charge.
  EXPECT_EQ(api.post("/sign", J{{"wallet_id", ""}, {"message", "x"}}, "10.0.0.9").status, 400u);
  // The third unit is a three-item batch's first; its second is refused, and the units stay spent.
  J items = J::array();
  for (int i = 0; i < 3; ++i) items.push_back(sign_body("w-owned", "hello", "sign_hello"));
  auto b = api.post("/sign-batch", J{{"items", items}}, "10.0.0.9");
  EXPECT_EQ(b.status, 429u);
  // The item count in the text shows that this refusal came after the body was read. A batch that
  // cannot even pay for its first item, as further down, gets the text with the rate instead.
  EXPECT_EQ(b.error(), "Rate limit exceeded for /sign-batch (3 items)");
  auto s = api.post("/sign", J{{"wallet_id", "w"}, {"message", "x"}}, "10.0.0.9");
  EXPECT_EQ(s.status, 429u);
  // The figure in the text is fixed wording: it says 1000/s although the limiter in use here
  // allows 3 per hour.
  EXPECT_EQ(s.error(), "Rate limit exceeded for /sign (max 1000/s)");
  // Past the limit no body is read: one that is not JSON is refused for the limit, not for its JSON.
  auto unread = bad_body("/sign");
  EXPECT_EQ(unread.status, 429u);
  EXPECT_EQ(unread.error(), "Rate limit exceeded for /sign (max 1000/s)");
  auto unread_batch = bad_body("/sign-batch");
  EXPECT_EQ(unread_batch.status, 429u);
  EXPECT_EQ(unread_batch.error(), "Rate limit exceeded for /sign-batch (max 1000/s)");
  // Another address has its own budget; the port never counts.
  EXPECT_EQ(api.post("/sign", J{{"wallet_id", ""}, {"message", "x"}}, "10.0.0.10").status, 400u);
  EXPECT_TRUE(api.drain().empty());

  // /reshare and /recover share one budget of 5.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(api.post("/reshare", J{{"wallet_id", ""}, {"removed_members", J::array()}}, "10.0.0.11").status, 400u);
  // Two calls to /recover bring the shared budget to 5 after the three calls to /reshare. The
  // sixth and seventh calls, one to each route, are both refused, and each answer names the route
  // that was called.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(api.post("/recover", J{{"wallet_id", ""}, {"old_peer_id", ""}, {"new_peer_id", ""}}, "10.0.0.11").status,
              400u);
  auto rec = api.post("/recover", J{{"wallet_id", ""}, {"old_peer_id", ""}, {"new_peer_id", ""}}, "10.0.0.11");
  EXPECT_EQ(rec.status, 429u);
  EXPECT_EQ(rec.error(), "Rate limit exceeded for /recover (max 5/min)");
  auto res = api.post("/reshare", J{{"wallet_id", ""}, {"removed_members", J::array()}}, "10.0.0.11");
  EXPECT_EQ(res.error(), "Rate limit exceeded for /reshare (max 5/min)");

  // Ten starts, each refused for its fields, still use up the budget of 10, so the eleventh is
  // refused for the limit.
  for (int i = 0; i < 10; ++i) api.post("/dkg/initiate", J{{"wallet_id", ""}, {"participants", J::array()}, {"threshold", 0}}, "10.0.0.12");
  auto d = api.post("/dkg/initiate", J{{"wallet_id", ""}, {"participants", J::array()}, {"threshold", 0}}, "10.0.0.12");
  EXPECT_EQ(d.error(), "Rate limit exceeded for /dkg/initiate (max 10/min)");
  // The same address has just run out on /dkg/initiate, yet /refresh answers on its own budget of
  // 5 and refuses only the sixth call.
  for (int i = 0; i < 5; ++i) api.post("/refresh", J{{"wallet_id", ""}}, "10.0.0.12");
  EXPECT_EQ(api.post("/refresh", J{{"wallet_id", ""}}, "10.0.0.12").error(), "Rate limit exceeded for /refresh (max 5/min)");
}

// --- /sign-batch ---

TEST_F(Signing, BatchVerifiesEveryItemAndReportsFailuresInOrder) {
  Api api;
  // The items line up by index with `expected` below. Item 0 is the only good one; each of the
  // others fails for a different reason or, for the last one, at a different point, and none of
  // them may affect its neighbours.
  J items = J::array({
      sign_body("w-owned", "0x68656c6c6f", "sign_hello"),
      sign_body("w-owned", ""),
      J{{"wallet_id", "w-owned"}, {"message", "0x68"}, {"owner_signature", sig("sign_hello")}},
      sign_body("w-owned", "0x68656c6c6f", "sign_hello_other"),
      sign_body("w-zero", "0x68656c6c6f", "sign_zero_owner"),
      [] {
        // Carries the same proof as item 0, which has already spent it. The answer is about the
        // callback and not about a used proof, so the URL is checked before the proof is spent.
        auto b = sign_body("w-owned", "0x68656c6c6f", "sign_hello");
        b["callback_url"] = "http://hooks.example/x";
        return b;
      }(),
      sign_body("w-owned", std::string(2'000'000, 'q')),
      sign_body(std::string(1000, 'w'), "hello"),
  });
  // A batch sets no length limit on wallet ids, so this id of 1000 bytes has to be a held wallet
  // for its item to get as far as the missing proof.
  api.hold(std::string(1000, 'w'));
  auto r = api.post("/sign-batch", J{{"items", items}});
  // Refused items do not change the status of the batch: with seven of eight refused it still
  // answers 200, and the outcome of each is in its row.
  ASSERT_EQ(r.status, 200u) << r.body;
  auto doc = r.json();
  // A null entry stands for an accepted item. The position in this array is the position in the
  // request, which the results must keep.
  const char* expected[] = {
      nullptr,
      "wallet_id and message are required",
      "owner_signature and timestamp required for remote requests",
      "Signer does not match wallet owner (expected 0x2c7536e3605d9c16a7a3d7b1898e529396a65c23)",
      "wallet has no registered owner",
      "Invalid callback_url: Only HTTPS callback URLs are allowed (http://localhost permitted for development)",
      "message too large",
      "owner_signature and timestamp required for remote requests",  // no wallet-id limit, still needs a proof
  };
  ASSERT_EQ(doc["results"].size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const auto& row = doc["results"][i];
    EXPECT_EQ(row.size(), 4u);  // all four members always present
    if (expected[i]) {
      EXPECT_EQ(row["status"], "error");
      EXPECT_TRUE(row["request_id"].is_null());
      EXPECT_EQ(row["error"], expected[i]);
    } else {
      EXPECT_EQ(row["status"], "submitted");
      EXPECT_TRUE(row["error"].is_null());
    }
  }
  EXPECT_EQ(doc["submitted"], 1);
  EXPECT_EQ(doc["failed"], 7);
  auto cmds = api.drain();
  ASSERT_EQ(cmds.size(), 1u);
  auto& cmd = std::get<rest::RequestSignature>(cmds[0]);
  EXPECT_EQ(cmd.request_id, doc["results"][0]["request_id"]);
  EXPECT_EQ(cmd.owner_address, P().owner);
  rest::with_state(*api.app->shared_state, [&](rest::SharedState& s) {
    // Only the accepted item has a pending entry; the refused ones never got a request id.
    EXPECT_EQ(s.signing_results.size(), 1u);
    EXPECT_TRUE(s.callback_urls.empty());  // the command loop records batch callbacks
  });
}

// A batch is refused as a whole when its size or shape is wrong: 400 for the number of items, 422
// with the index and the field for an item that does not parse.
TEST_F(Signing, BatchSizeAndItemShape) {
  Api api;
  auto empty = api.post("/sign-batch", J{{"items", J::array()}});
  EXPECT_EQ(empty.status, 400u);
  EXPECT_EQ(empty.error(), "batch must contain at least 1 item");
  J many = J::array();
  for (int i = 0; i < 101; ++i) many.push_back(J{{"wallet_id", "w"}, {"message", "x"}});
  // Installed after the empty batch, so that one is not counted. Of the three units the oversized
  // batch takes one and the malformed batch another, which leaves exactly one for the two checks
  // at the end: the first succeeds and the second fails.
  api.app->sign_limiter = std::make_shared<rest::ClientRateLimiter>(rest::Quota{3, std::chrono::hours(1)});
  // There are 101 items and only three units. The answer is 400 for the size and not 429, so the
  // number of items is checked before the remaining items are charged.
  auto big = api.post("/sign-batch", J{{"items", many}});
  EXPECT_EQ(big.status, 400u);
  EXPECT_EQ(big.error(), "batch too large (max 100 items)");
  auto bad_item = api.post("/sign-batch", J{{"items", J::array({J{{"wallet_id", "w"}, {"message", "x"}},
                                                                J{{"wallet_id", "w"}}})}});
  EXPECT_EQ(bad_item.status, 422u);
  EXPECT_EQ(bad_item.body, "Failed to deserialize the JSON body into the target type: items[1]: missing field `message`");
  // Each refused batch took the unit of its first item only, the one taken before its body is read.
  EXPECT_TRUE(api.app->sign_limiter->check(boost::asio::ip::make_address("10.0.0.1")));
  EXPECT_FALSE(api.app->sign_limiter->check(boost::asio::ip::make_address("10.0.0.1")));
}

// --- /dkg/initiate ---

TEST_F(Signing, DkgTable) {
  // Only lends its peer ids. The bodies in the table must name valid ids before the Api of each
  // row exists, and each Api generates ids of its own.
  Api probe;
  const auto& pp = probe.peers;
  // Starts from a valid 2-of-3 start and lays the given members over it, so each row shows just
  // what differs from a good request.
  auto dkg = [&](J extra) {
    J b = {{"wallet_id", "w-new"}, {"participants", J::array({pp[0], pp[1], pp[2]})}, {"threshold", 2}};
    for (auto& [k, v] : extra.items()) b[k] = v;
    return b;
  };
  // The proof dkg_new is bound to the wallet id w-new, which is why the accepted rows keep that
  // id.
  J creator = {{"creator", P().owner}, {"creator_signature", sig("dkg_new")}, {"timestamp", P().timestamp}};
  // Takes both objects by value, so `creator` stays as it is for the next row.
  auto with = [](J a, J b) {
    for (auto& [k, v] : b.items()) a[k] = v;
    return a;
  };
  // The typed-data proof read as a legacy one recovers some unrelated key; the refusal names both.
  auto as_legacy = crypto::auth::recover_owner_both_formats_at("w-new", "dkg", sig("dkg_new"), P().timestamp,
                                                               P().timestamp, 800800, network::registry::wallet_factory());
  ASSERT_TRUE(as_legacy);
  // The refusal names the address recovered under each format. The legacy one depends on the
  // signature in the proof file, so it is computed here with the same function and not written
  // down as a constant.
  const std::string legacy_of_dkg_proof = as_legacy->legacy.value_or("(none)");
  struct Case {
    const char* why;
    J body;
    const char* peer;
    unsigned status;
    std::string error;
    std::string curve;  // the command's, when accepted
  };
  // Where a row breaks two rules, the expected text shows which is tested first: threshold 0 with
  // no members reports the threshold. Threshold 4 with three members is a readable number that
  // breaks a rule, so it gives 400, while 70000 does not fit the field's 16 bits and fails as a
  // malformed body with 422.
  const Case cases[] = {
      {"remote creator with a proof", dkg(creator), "10.0.0.1", 200, "", "secp256k1"},
      {"creator compared ignoring case", dkg(with(creator, {{"creator", "0x2C7536E3605D9C16A7A3D7B1898E529396A65C23"}})),
       "10.0.0.1", 200, "", "secp256k1"},
      {"curve in another case is normalised", dkg(with(creator, {{"curve", "Ed25519"}})), "10.0.0.1", 200, "",
       "ed25519"},
      {"loopback without creator", dkg({}), "127.0.0.1", 200, "", "secp256k1"},
      {"remote without creator", dkg({}), "10.0.0.1", 400, "creator address is required", ""},
      {"remote creator without timestamp", dkg({{"creator", P().owner}, {"creator_signature", sig("dkg_new")}}),
       "10.0.0.1", 403, "Creator proof required: include creator_signature and timestamp fields", ""},
      {"creator is not the signer", dkg(with(creator, {{"creator", P().other}})), "10.0.0.1", 403,
       "Signer does not match creator " + P().other + ". Recovered EIP-712: " + P().owner + ", legacy: " +
           legacy_of_dkg_proof,
       ""},
      {"proof for another action", dkg(with(creator, {{"creator_signature", sig("refresh")}})), "10.0.0.1", 403,
       "", ""},
      {"unknown curve", dkg({{"curve", "ed448"}}), "127.0.0.1", 400,
       "Unsupported curve 'ed448': expected \"secp256k1\" or \"ed25519\"", ""},
      {"null curve", dkg({{"curve", nullptr}}), "127.0.0.1", 422, "", ""},
      {"threshold above 65535", dkg({{"threshold", 70000}}), "127.0.0.1", 422, "", ""},
      {"threshold 0", dkg({{"threshold", 0}}), "127.0.0.1", 400, "threshold must be at least 1", ""},
      {"more signers than members", dkg({{"threshold", 4}}), "127.0.0.1", 400, "participants must be >= threshold", ""},
      {"threshold 0 with no members", dkg({{"threshold", 0}, {"participants", J::array()}}), "127.0.0.1", 400,
       "threshold must be at least 1", ""},
      {"duplicate member", dkg({{"participants", J::array({pp[0], pp[1], pp[0]})}}), "127.0.0.1", 400,
       "Duplicate participant: " + pp[0], ""},
      {"not a peer id", dkg({{"participants", J::array({pp[0], "bob"})}, {"threshold", 1}}), "127.0.0.1", 400,
       "Invalid participant peer id: bob", ""},
      {"a wallet this agent holds", dkg({{"wallet_id", "w-owned"}}), "127.0.0.1", 400,
       "Wallet w-owned already exists on this agent", ""},
      {"this agent not among the members", dkg(with(creator, {{"participants", J::array({pp[1], pp[2], pp[3]})}})),
       "10.0.0.1", 400,
       "This agent (" + pp[0] + ") is not among the participants: a key generation is started by one of its members",
       ""},
      {"wallet id of 257 bytes", dkg({{"wallet_id", std::string(257, 'x')}}), "127.0.0.1", 400,
       "wallet_id too long (max 256 chars)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Api api;
    api.peers = pp;
    // The routes read the agent's own id from the shared state and not from the fixture's list, so
    // it is set apart from api.peers. Without it the agent would not be among the participants
    // that the bodies name.
    rest::with_state(*api.app->shared_state, [&](rest::SharedState& s) { s.peer_id = pp[0]; });
    auto r = api.post("/dkg/initiate", c.body, c.peer);
    ASSERT_EQ(r.status, c.status) << r.body;
    auto cmds = api.drain();
    if (c.status != 200) {
      // Two kinds of row skip the text: a 422, whose body is not JSON, and the proof for another
      // action, whose recovered addresses are not worked out here.
      if (c.status != 422 && !c.error.empty()) {
        EXPECT_EQ(r.error(), c.error);
      }
      EXPECT_TRUE(cmds.empty());
      continue;
    }
    EXPECT_EQ(r.body, R"({"status":"initiated","wallet_id":"w-new","participants":[")" + pp[0] + R"(",")" + pp[1] +
                          R"(",")" + pp[2] + R"("],"threshold":2})");
    ASSERT_EQ(cmds.size(), 1u);
    auto& cmd = std::get<rest::InitiateDkg>(cmds[0]);
    EXPECT_EQ(cmd.curve, c.curve);
    EXPECT_EQ(cmd.threshold, 2);
    EXPECT_EQ(cmd.participants, (std::vector<std::string>{pp[0], pp[1], pp[2]}));
    if (c.body.contains("creator")) {
      // The command keeps the creator in the spelling the caller used. The row with the address in
      // capitals matches its signer without regard to case and is still passed on in capitals.
      EXPECT_EQ(cmd.creator, c.body["creator"].get<std::string>());
    } else {
      EXPECT_FALSE(cmd.creator);
    }
  }
}

// One client cannot take the agent's key generations from the others: past its share of the
// running slots it is refused with the figures and when to come back; another client still starts
// one, and a run whose wallet is held here frees its slot.
TEST_F(Signing, DkgStartsPastAClientsShareAreRefused) {
  // The starts come from loopback addresses, which need no creator proof, so the only thing that
  // can refuse them is the share of running slots.
  Api api;
  auto t = rest::KeygenShares::Clock::time_point{} + std::chrono::hours(1);
  // The lambda holds `t` by reference, so adding to `t` moves the app's clock. With a clock that
  // stands still between steps the Retry-After value can be compared exactly.
  api.app->steady_clock = [&] { return t; };
  auto start = [&](const std::string& wallet, const char* peer) {
    return api.post("/dkg/initiate",
                    J{{"wallet_id", wallet}, {"participants", J::array({api.peers[0], api.peers[1], api.peers[2]})},
                      {"threshold", 2}, {"curve", "ed25519"}},
                    peer);
  };
  EXPECT_EQ(start("w-a", "127.0.0.1").status, 200u);
  t += std::chrono::seconds(1);
  EXPECT_EQ(start("w-b", "127.0.0.1").status, 200u);
  auto third = start("w-c", "127.0.0.1");
  EXPECT_EQ(third.status, 429u);
  EXPECT_EQ(third.error(), "This client has 2 FROST key generations running (max 2 per client of this agent's 8 slots)");
  EXPECT_EQ(third.headers, (std::vector<std::pair<std::string, std::string>>{{"Retry-After", "29"}}));
  EXPECT_EQ(start("w-d", "127.0.0.2").status, 200u);  // another client
  rest::with_state(*api.app->shared_state, [](rest::SharedState& s) { s.wallet_ids.push_back("w-a"); });
  EXPECT_EQ(start("w-c", "127.0.0.1").status, 200u);
  std::vector<std::string> started;
  for (auto& c : api.drain()) started.push_back(std::get<rest::InitiateDkg>(c).wallet_id);
  // w-c appears once, since its refused attempt queued nothing. The order is that of the starts:
  // the fixture takes the queue out to answer each start and puts the commands back in the same
  // order.
  EXPECT_EQ(started, (std::vector<std::string>{"w-a", "w-b", "w-d", "w-c"}));
}

// This agent named in another spelling of its peer id (CIDv1 text) is still this agent.
TEST_F(Signing, DkgStartNamingThisAgentInAnotherSpellingIsTaken) {
  Api api;
  const auto& pp = api.peers;
  rest::with_state(*api.app->shared_state, [&](rest::SharedState& s) { s.peer_id = pp[0]; });
  auto id = p2p::PeerId::parse(pp[0]).value();
  // A CIDv1 is a short prefix followed by the bytes of the id itself; the letter b put in front of
  // the text below marks it as base32.
  p2p::Bytes cid = {0x01, 0x72};
  cid.insert(cid.end(), id.bytes().begin(), id.bytes().end());
  const std::string own_as_cid = "b" + p2p::base32_encode(cid);
  // Checks the premise: the new spelling must parse to the very id the agent has, or the accepted
  // start below would say nothing about spellings.
  ASSERT_EQ(p2p::PeerId::parse(own_as_cid).value().to_base58(), pp[0]);
  auto r = api.post("/dkg/initiate",
                    J{{"wallet_id", "w-new"}, {"participants", J::array({own_as_cid, pp[1], pp[2]})}, {"threshold", 2}},
                    "127.0.0.1");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto cmds = api.drain();
  ASSERT_EQ(cmds.size(), 1u);
  // The participants go to the node as the caller wrote them. The comparison with the agent's own
  // id works on the parsed value, but the command is not rewritten.
  EXPECT_EQ(std::get<rest::InitiateDkg>(cmds[0]).participants, (std::vector<std::string>{own_as_cid, pp[1], pp[2]}));
}

TEST_F(Signing, DkgCreatorProofWorksOnce) {
  Api api;
  J b = {{"wallet_id", "w-new"}, {"participants", J::array({api.peers[0]})}, {"threshold", 1},
         {"creator", P().owner}, {"creator_signature", sig("dkg_new")}, {"timestamp", P().timestamp}};
  EXPECT_EQ(api.post("/dkg/initiate", b).status, 200u);
  // The same proof again, also with v rewritten from 27/28 to 0/1.
  auto again = api.post("/dkg/initiate", b);
  EXPECT_EQ(again.status, 403u);
  EXPECT_EQ(again.error(), "Creator proof already used");
  std::string s = sig("dkg_new");
  // The signature text is 0x and 130 hex digits, 132 characters in all. The first 130 characters
  // hold 0x, r and s, and the last two hold v: 1b (27) becomes 00 and 1c (28) becomes 01. The
  // signer stays the same, so the changed text must still be recognised as the used proof.
  b["creator_signature"] = s.substr(0, 130) + (s.ends_with("1b") ? "00" : "01");
  EXPECT_EQ(api.post("/dkg/initiate", b).error(), "Creator proof already used");
  // Three posts, one command: both repeats stopped before the node.
  EXPECT_EQ(api.drain().size(), 1u);
}

// --- the local-caller rule ---

// Every route that trusts a loopback caller more than a remote one needs the request to be local
// as the operator routes do: a Host naming this machine and no Origin of another site. A page in
// the operator's browser (DNS rebinding, or a cross-site POST) reaches 127.0.0.1 too; its request is
// answered exactly as the same request from a remote peer would be.
TEST_F(Signing, LoopbackTrustNeedsALocalHostAndNoForeignOrigin) {
  // Gives the ids that the bodies name. Each call of `answer` builds a new Api and has to be told
  // to use the same ones, or the bodies would name strangers.
  Api probe;
  const auto& pp = probe.peers;
  struct RouteCase {
    const char* path;
    J body;
  };
  // For each of these bodies the answer depends on whether the caller counts as local: some lack a
  // proof that a remote caller must bring, others are for w-zero, whose missing owner only a local
  // caller may pass.
  const RouteCase routes[] = {
      {"/sign", J{{"wallet_id", "w-zero"}, {"message", "hello"}}},
      {"/sign", sign_body("w-zero", "0x68656c6c6f", "sign_zero_owner")},
      {"/sign-batch", J{{"items", J::array({J{{"wallet_id", "w-zero"}, {"message", "hello"}}})}}},
      {"/dkg/initiate", J{{"wallet_id", "w-new"}, {"participants", J::array({pp[0], pp[1], pp[2]})}, {"threshold", 2}}},
      {"/refresh", J{{"wallet_id", "w-zero"}, {"owner_signature", sig("refresh_zero")}, {"timestamp", P().timestamp}}},
      {"/recover", J{{"wallet_id", "w-owned"}, {"old_peer_id", pp[2]}, {"new_peer_id", pp[3]}, {"agent_peer_id", pp[0]}}},
  };
  struct Caller {
    const char* what;
    const char* peer;
    Api::Headers headers;
    // Says which of the two reference answers the caller must get: the plain loopback one or the
    // remote one.
    bool local;
  };
  const Caller callers[] = {
      {"loopback, local Host, no Origin", "127.0.0.1", {"127.0.0.1:8080", ""}, true},
      {"loopback, localhost and its own page", "127.0.0.1", {"localhost:8080", "http://localhost:8080"}, true},
      {"loopback through a rebound name", "127.0.0.1", {"evil.example", ""}, false},
      {"loopback for a page of another site", "127.0.0.1", {"127.0.0.1:8080", "https://evil.example"}, false},
      {"loopback, opaque origin", "127.0.0.1", {"127.0.0.1:8080", "null"}, false},
      {"loopback, no Host at all", "127.0.0.1", {"", ""}, false},
  };
  // Reduces a whole exchange to a value that can be compared: the status, the body without its
  // request ids, and how many commands reached the node. A new Api each time keeps spent proofs
  // and budgets from leaking into the next comparison.
  auto answer = [&](const RouteCase& route, const char* peer, Api::Headers headers) {
    Api api;
    api.peers = pp;
    api.app->node_wallet = std::make_shared<crypto::NodeWallet>(crypto::NodeWallet::generate());
    rest::with_state(*api.app->shared_state, [&](rest::SharedState& s) {
      s.peer_id = pp[0];
      // The fixture filled the committees with its own generated ids. /recover looks up the old
      // and new peer there, so they are replaced with the ids used in the bodies.
      for (auto& w : s.wallets) w.committee = {pp[0], pp[1], pp[2]};
    });
    auto r = api.post(route.path, route.body, peer, std::move(headers));
    auto doc = r.json();
    // Request ids are new each time; what matters is whether it was accepted and why not.
    if (doc.is_object() && doc.contains("results"))
      for (auto& item : doc["results"]) item.erase("request_id");
    doc.erase("request_id");
    return std::make_tuple(r.status, doc.dump(), api.drain().size());
  };
  for (const auto& route : routes) {
    // The empty headers keep the fixture's default, a local Host and no Origin. The remote
    // reference therefore differs from the local one by its peer address alone, which shows that a
    // local Host does not make a remote caller local.
    const auto remote = answer(route, "10.0.0.1", {});
    const auto local = answer(route, "127.0.0.1", {});
    SCOPED_TRACE(route.path + std::string(" ") + route.body.dump().substr(0, 60));
    ASSERT_NE(local, remote) << "the route does not trust local callers: the rows below would prove nothing";
    for (const auto& caller : callers) {
      SCOPED_TRACE(caller.what);
      EXPECT_EQ(answer(route, caller.peer, caller.headers), caller.local ? local : remote);
    }
  }
}

// --- /refresh, /reshare, /recover ---

TEST_F(Signing, RefreshTable) {
  // The wallet and the proof are chosen separately, so a row can pair a wallet with a proof made
  // for another action or by another signer.
  auto body = [](const char* wallet, const char* proof) {
    return J{{"wallet_id", wallet}, {"owner_signature", sig(proof)}, {"timestamp", P().timestamp}};
  };
  struct Case {
    const char* why;
    J body;
    const char* peer;
    unsigned status;
    std::string error;
    std::string owner;
  };
  // /refresh asks for a proof from every caller: a loopback request without one is refused, where
  // /sign would use the node wallet. Being local matters only for w-zero, whose missing owner is
  // then accepted and whose signer becomes the command's owner.
  const Case cases[] = {
      {"owner's proof", body("w-owned", "refresh"), "10.0.0.1", 200, "", P().owner},
      {"loopback gets no shortcut", J{{"wallet_id", "w-owned"}}, "127.0.0.1", 403,
       "Ownership proof required: include owner_signature and timestamp fields", ""},
      {"null timestamp", J{{"wallet_id", "w-owned"}, {"owner_signature", sig("refresh")}, {"timestamp", nullptr}},
       "10.0.0.1", 403, "Ownership proof required: include owner_signature and timestamp fields", ""},
      {"another signer", body("w-owned", "refresh_other"), "10.0.0.1", 403, mismatch(P().owner), ""},
      {"a reshare proof is not a refresh proof", body("w-owned", "reshare"), "10.0.0.1", 403, mismatch(P().owner), ""},
      {"zero owner, remote", body("w-zero", "refresh_zero"), "10.0.0.1", 403, "wallet has no registered owner", ""},
      {"zero owner, loopback", body("w-zero", "refresh_zero"), "127.0.0.1", 200, "", P().other},
      {"a wallet this agent does not hold", body("w-elsewhere", "refresh"), "10.0.0.1", 404,
       "Wallet w-elsewhere not found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Api api;
    auto r = api.post("/refresh", c.body, c.peer);
    ASSERT_EQ(r.status, c.status) << r.body;
    auto cmds = api.drain();
    if (c.status != 200) {
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(cmds.empty());
      // Tells how far a refused request got. A missing proof and an unknown wallet are settled
      // without asking the chain (0 lookups), while a wrong signer or a missing owner can be known
      // only after one lookup.
      EXPECT_EQ(api.app->owner_cache->fetches(), c.status == 403 && c.error.starts_with("Ownership proof") ? 0u
                                                 : c.status == 404                                          ? 0u
                                                                                                            : 1u);
      continue;
    }
    EXPECT_EQ(r.body, R"({"status":"initiated","wallet_id":")" + c.body["wallet_id"].get<std::string>() + R"("})");
    ASSERT_EQ(cmds.size(), 1u);
    auto& cmd = std::get<rest::Refresh>(cmds[0]);
    EXPECT_EQ(cmd.owner_address, c.owner);
    EXPECT_EQ(cmd.owner_signature, c.body["owner_signature"]);
    EXPECT_EQ(cmd.timestamp, P().timestamp);
    // One proof, one refresh.
    auto replay = api.post("/refresh", c.body, c.peer);
    EXPECT_EQ(replay.status, 403u);
    EXPECT_EQ(replay.error(), "Ownership proof already used");
    EXPECT_TRUE(api.drain().empty());
  }
}

TEST_F(Signing, ReshareTable) {
  Api probe;
  const auto& pp = probe.peers;  // committee of w-owned: pp[0..2], threshold 2
  // The owner's proof over the change the body names, filled in below in one ethers run.
  auto body = [&](J removed, J added) {
    // "bound" is a marker and not a signature: the loop after the table replaces it with a proof
    // over exactly the lists that the row names.
    J b = {{"wallet_id", "w-owned"}, {"removed_members", removed}, {"owner_signature", "bound"},
           {"timestamp", P().timestamp}};
    // A null argument leaves the member out, which means no replacements. Sending an explicit null
    // is another matter and is refused with 422, so that row sets it by hand.
    if (!added.is_null()) b["replacements"] = added;
    return b;
  };
  struct Case {
    const char* why;
    J body;
    unsigned status;
    std::string error;
    bool without_record = false;  // held (its keys), but its committee record is not in the shared state
  };
  // The members that stay deal the new shares: two leaving a 2-of-3 committee leave one dealer, and
  // no replacement makes up for it.
  const std::string too_few_stay =
      "Cannot reshare wallet w-owned: only 1 of its 3 members would stay, and at least the threshold 2 of them must "
      "stay to deal the new shares; remove at most 1 member in one reshare (it may add any number of replacements), "
      "and the others in a later one";
  // With three members and threshold 2, removing one leaves two, which is enough; removing two
  // leaves one, which is not, whatever is added. The row with the same replacement twice also
  // removes two but reports the duplicate, so the lists are checked before the threshold. The
  // array is not const because the signatures are written into it afterwards.
  Case cases[] = {
      {"replace one member", body(J::array({pp[2]}), J::array({pp[3]})), 200, ""},
      {"a held wallet whose committee is unknown", body(J::array({pp[2]}), J::array({pp[3]})), 404,
       "No committee record for wallet w-owned on this agent", true},
      {"a held wallet whose committee is unknown, removal below any threshold",
       body(J::array({pp[0], pp[1], pp[2]}), nullptr), 404, "No committee record for wallet w-owned on this agent", true},
      {"no replacements: the rest still reach the threshold", body(J::array({pp[2]}), nullptr), 200, ""},
      {"empty removal list", body(J::array(), J::array({pp[3]})), 400, "removed_members must not be empty"},
      {"removal below the threshold", body(J::array({pp[1], pp[2]}), nullptr), 400, too_few_stay},
      {"a replacement for each of two removed members", body(J::array({pp[1], pp[2]}), J::array({pp[3], pp[4]})), 400,
       too_few_stay},
      {"the same replacement twice", body(J::array({pp[1], pp[2]}), J::array({pp[3], pp[3]})), 400,
       "Duplicate peer in replacements: " + pp[3]},
      {"the same removal twice", body(J::array({pp[2], pp[2]}), nullptr), 400,
       "Duplicate peer in removed_members: " + pp[2]},
      {"a peer leaving and joining", body(J::array({pp[2]}), J::array({pp[2]})), 400,
       "Peer " + pp[2] + " is in both removed_members and replacements"},
      {"a replacement already in the committee", body(J::array({pp[2]}), J::array({pp[1]})), 400,
       "Replacement " + pp[1] + " is already a committee member"},
      {"a replacement that is no peer id", body(J::array({pp[2]}), J::array({"eve"})), 400,
       "Invalid peer id in replacements: eve"},
      {"null replacements", [&] { auto b = body(J::array({pp[2]}), nullptr); b["replacements"] = nullptr; return b; }(),
       422, ""},
      {"no proof", J{{"wallet_id", "w-owned"}, {"removed_members", J::array({pp[2]})}}, 403,
       "Ownership proof required: include owner_signature and timestamp fields"},
      {"a refresh proof", [&] { auto b = body(J::array({pp[2]}), nullptr); b["owner_signature"] = sig("refresh"); return b; }(),
       403, mismatch(P().owner)},
      {"a proof over the bare action", [&] { auto b = body(J::array({pp[2]}), nullptr); b["owner_signature"] = sig("reshare"); return b; }(),
       403, mismatch(P().owner)},
  };
  std::vector<ProofCase> bound;
  // Points into `cases`, a plain array that is neither copied nor resized, so the pointers stay
  // good until the signatures are filled in.
  std::vector<J*> unsigned_bodies;
  for (auto& c : cases) {
    // Rows with no signature, or with a stored one that is wrong on purpose, are passed over; the
    // default J() stands in where the member is absent.
    if (c.body.value("owner_signature", J()) != "bound") continue;
    // Gives an empty list for a member that is absent or null. The row with null replacements can
    // then still be given a proof, and its 422 comes from the null alone.
    auto list = [&](const char* field) {
      std::vector<std::string> out;
      if (c.body.contains(field) && c.body[field].is_array())
        for (const auto& p : c.body[field]) out.push_back(p);
      return out;
    };
    // The signed action covers both lists, so a proof for one change does not fit another. This is
    // also why the stored "reshare" proof over the bare action is refused.
    bound.push_back({kOwnerKey, "w-owned", crypto::auth::reshare_action(list("removed_members"), list("replacements")),
                     P().timestamp});
    unsigned_bodies.push_back(&c.body);
  }
  auto sigs = ethers_sign(bound);
  // The signatures come back in the order of `bound`, which was filled side by side with the
  // pointers, so one index serves both.
  for (std::size_t i = 0; i < sigs.size(); ++i) (*unsigned_bodies[i])["owner_signature"] = sigs[i];
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Api api;
    api.peers = pp;
    rest::with_state(*api.app->shared_state, [&](rest::SharedState& s) {
      for (auto& w : s.wallets) w.committee = {pp[0], pp[1], pp[2]};
      // Drops the wallet's record but leaves its id in wallet_ids: the agent still holds the
      // wallet and no longer knows its committee. That gives the 404 about the committee record,
      // not the one for an unknown wallet.
      if (c.without_record) std::erase_if(s.wallets, [](const auto& w) { return w.wallet_id == "w-owned"; });
    });
    auto r = api.post("/reshare", c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    auto cmds = api.drain();
    if (c.status != 200) {
      if (!c.error.empty()) {
        EXPECT_EQ(r.error(), c.error);
      }
      EXPECT_TRUE(cmds.empty());
      continue;
    }
    auto doc = r.json();
    EXPECT_EQ(doc["removed"], c.body["removed_members"]);
    // A request without replacements is answered with an empty list, not with a missing member.
    EXPECT_EQ(doc["added"], c.body.value("replacements", J::array()));
    ASSERT_EQ(cmds.size(), 1u);
    auto& cmd = std::get<rest::Reshare>(cmds[0]);
    EXPECT_EQ(cmd.owner_address, P().owner);
    EXPECT_EQ(cmd.removed_members, c.body["removed_members"].get<std::vector<std::string>>());
    // One proof, one reshare.
    auto replay = api.post("/reshare", c.body);
    EXPECT_EQ(replay.status, 403u);
    EXPECT_EQ(replay.error(), "Ownership proof already used");
    EXPECT_TRUE(api.drain().empty());
  }
}

TEST_F(Signing, RecoverTable) {
  Api probe;
  const auto& pp = probe.peers;
  auto base = [&](J extra) {
    J b = {{"wallet_id", "w-owned"}, {"old_peer_id", pp[2]}, {"new_peer_id", pp[3]}};
    for (auto& [k, v] : extra.items()) b[k] = v;
    return b;
  };
  // Bound to this one exchange, pp[2] leaving and pp[3] joining. The rows that name other peers
  // take the loopback path instead and bring no usable proof.
  const std::string recover_proof = ethers_sign(kOwnerKey, "w-owned", crypto::auth::recover_action(pp[2], pp[3]),
                                                P().timestamp);
  J proof = {{"owner_signature", recover_proof}, {"timestamp", P().timestamp}};
  struct Case {
    const char* why;
    J body;
    const char* peer;
    unsigned status;
    std::string error;
    // True when both halves of the proof were sent. With only one of them the route behaves as if
    // there were none and asks for a local caller and this agent's peer id.
    bool proof_supplied;
    std::vector<std::string> committee = {};  // empty: pp[0], pp[1], pp[2]
  };
  // In the row with its own committee, two members with threshold 2 lose one and one stays, which
  // is fewer than 2, so no replacement is possible. The row with two empty peer ids reports the
  // old one, the first to be tested.
  const Case cases[] = {
      {"owner's proof from anywhere", base(proof), "10.0.0.1", 200, "", true},
      {"a committee of only its threshold: nobody can be replaced", base(proof), "10.0.0.1", 400,
       "Cannot recover wallet w-owned: only 1 of its 2 members would stay, and at least the threshold 2 of them must "
       "stay to deal the new shares; with no more members than its threshold, none of them can be removed or replaced",
       true, {pp[0], pp[2]}},
      {"owner's proof, a wrong agent_peer_id is ignored", base({{"owner_signature", recover_proof},
                                                               {"timestamp", P().timestamp},
                                                               {"agent_peer_id", "nobody"}}),
       "10.0.0.1", 200, "", true},
      {"loopback with this agent's peer id", base({{"agent_peer_id", pp[0]}}), "127.0.0.1", 200, "", false},
      {"loopback with the peer_id alias", base({{"peer_id", pp[0]}}), "127.0.0.1", 200, "", false},
      {"half a proof takes the identity path", base({{"owner_signature", recover_proof}, {"agent_peer_id", pp[0]}}),
       "127.0.0.1", 200, "", false},
      {"both names for the peer id", base({{"peer_id", pp[0]}, {"agent_peer_id", pp[0]}}), "127.0.0.1", 422, "", false},
      {"remote without a proof", base({{"agent_peer_id", pp[0]}}), "10.0.0.5", 403,
       "Recovery without owner_signature is only allowed from localhost. Include owner_signature and timestamp for "
       "remote requests.",
       false},
      {"loopback without agent_peer_id", base({}), "127.0.0.1", 403,
       "Localhost recovery requires agent_peer_id field for authentication. Obtain it from /status and include it in "
       "the request.",
       false},
      {"peer id in other letter case", base({{"agent_peer_id", [&] {
                                                std::string s = pp[0];
                                                // Peer ids are base58 text, in which upper and lower
                                                // case are different digits. Put in lower case the
                                                // id is a different text, and it must not pass for
                                                // the agent's own.
                                                for (auto& ch : s) ch = static_cast<char>(std::tolower(ch));
                                                return s;
                                              }()}}),
       "127.0.0.1", 403,
       "agent_peer_id does not match this agent's identity. Localhost recovery requires correct agent_peer_id for auth.",
       false},
      {"old peer id tested first", J{{"wallet_id", "w-owned"}, {"old_peer_id", ""}, {"new_peer_id", ""}}, "127.0.0.1",
       400, "old_peer_id is required", false},
      {"new peer already a member", base({{"new_peer_id", pp[1]}, {"agent_peer_id", pp[0]}}), "127.0.0.1", 400,
       "new_peer_id " + pp[1] + " is already a committee member", false},
      {"old equals new is accepted", base({{"new_peer_id", pp[2]}, {"agent_peer_id", pp[0]}}), "127.0.0.1", 200, "",
       false},
      {"unknown wallet", J{{"wallet_id", "w-elsewhere"}, {"old_peer_id", pp[2]}, {"new_peer_id", pp[3]}}, "127.0.0.1",
       404, "Wallet w-elsewhere not found", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Api api;
    api.peers = pp;
    rest::with_state(*api.app->shared_state, [&](rest::SharedState& s) {
      s.peer_id = pp[0];
      for (auto& w : s.wallets) {
        w.committee = c.committee.empty() ? std::vector<std::string>{pp[0], pp[1], pp[2]} : c.committee;
        // Keeps the recorded size in step with the committee just set, which has two members in
        // one row and three in the others.
        w.size = w.committee.size();
      }
    });
    auto r = api.post("/recover", c.body, c.peer);
    ASSERT_EQ(r.status, c.status) << r.body;
    auto cmds = api.drain();
    if (c.status != 200) {
      if (!c.error.empty()) {
        EXPECT_EQ(r.error(), c.error);
      }
      EXPECT_TRUE(cmds.empty());
      continue;
    }
    EXPECT_EQ(r.body, R"({"status":"initiated","wallet_id":"w-owned","old_peer":")" +
                          c.body["old_peer_id"].get<std::string>() + R"(","new_peer":")" +
                          c.body["new_peer_id"].get<std::string>() + R"("})");
    ASSERT_EQ(cmds.size(), 1u);
    auto& cmd = std::get<rest::Recover>(cmds[0]);
    // Tells the node which path authorised the recovery. On the loopback path the command carries
    // neither owner address nor signature, as the last branch checks.
    EXPECT_EQ(cmd.owner_proof_supplied, c.proof_supplied);
    if (c.proof_supplied) {
      EXPECT_EQ(cmd.owner_address, P().owner);
      EXPECT_EQ(cmd.owner_signature, recover_proof);
      // One proof, one recovery.
      auto replay = api.post("/recover", c.body, c.peer);
      EXPECT_EQ(replay.status, 403u);
      EXPECT_EQ(replay.error(), "Ownership proof already used");
      EXPECT_TRUE(api.drain().empty());
    } else {
      EXPECT_FALSE(cmd.owner_address);
      EXPECT_FALSE(cmd.owner_signature);
    }
  }
}

// --- the node's verdict on a start ---

// A start the node refuses is answered with its status and its own text, at once, and the proof the
// route spent for it is given back: the same request, once the node takes it, goes through.
TEST_F(Signing, StartsTheNodeRefusesAreAnsweredWithItsVerdict) {
  Api probe;
  const auto& pp = probe.peers;
  // Both proofs are made in one ethers run and used by index in the table: 0 is the reshare, 1 the
  // recovery.
  const auto proofs =
      ethers_sign({{kOwnerKey, "w-owned", crypto::auth::reshare_action({pp[2]}, {pp[3]}), P().timestamp},
                   {kOwnerKey, "w-owned", crypto::auth::recover_action(pp[2], pp[3]), P().timestamp}});
  struct Case {
    const char* why;
    std::string path;
    J body;
    const char* peer;
    // The status and text with which the node refuses; the route must pass both on unchanged.
    rest::Refusal refusal;
  };
  const Case cases[] = {
      {"refresh while another operation runs", "/refresh",
       J{{"wallet_id", "w-owned"}, {"owner_signature", sig("refresh")}, {"timestamp", P().timestamp}}, "10.0.0.1",
       {409, "Cannot refresh wallet w-owned: another refresh or reshare is in progress"}},
      {"reshare of an unowned wallet's committee", "/reshare",
       J{{"wallet_id", "w-owned"}, {"removed_members", J::array({pp[2]})}, {"replacements", J::array({pp[3]})},
         {"owner_signature", proofs[0]}, {"timestamp", P().timestamp}},
       "10.0.0.1",
       {403, "Cannot reshare wallet w-owned: wallet has no registered owner, and this member takes part in no "
             "automatic reshare"}},
      {"recovery with the owner's proof", "/recover",
       J{{"wallet_id", "w-owned"}, {"old_peer_id", pp[2]}, {"new_peer_id", pp[3]}, {"owner_signature", proofs[1]},
         {"timestamp", P().timestamp}},
       "10.0.0.1", {400, "Cannot reshare wallet w-owned: " + pp[2] + " is not a member"}},
      {"loopback recovery without a node wallet", "/recover",
       J{{"wallet_id", "w-owned"}, {"old_peer_id", pp[2]}, {"new_peer_id", pp[3]}, {"agent_peer_id", pp[0]}},
       "127.0.0.1", {500, "Failed to sign recovery auth: no node wallet"}},
      {"loopback key generation with a creator that is no address", "/dkg/initiate",
       J{{"wallet_id", "w-new"}, {"participants", J::array({pp[0], pp[1]})}, {"threshold", 2}, {"creator", "0xabc"}},
       "127.0.0.1",
       {400,
        "Cannot start the key generation of wallet w-new: creator 0xabc is not an address (0x and 40 hex digits)"}},
      {"key generation with the creator's proof", "/dkg/initiate",
       J{{"wallet_id", "w-new"}, {"participants", J::array({pp[0], pp[1]})}, {"threshold", 2}, {"creator", P().owner},
         {"creator_signature", sig("dkg_new")}, {"timestamp", P().timestamp}},
       "10.0.0.1", {409, "Cannot start the key generation of wallet w-new: its key generation is already running"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Api api;
    api.peers = pp;
    rest::with_state(*api.app->shared_state, [&](rest::SharedState& s) {
      s.peer_id = pp[0];
      for (auto& w : s.wallets) w.committee = {pp[0], pp[1], pp[2]};
    });
    // Has to be set before the request: post() answers waiting starts with this value from inside
    // its own loop and returns only when the route is done.
    api.verdict = c.refusal;
    auto r = api.post(c.path, c.body, c.peer);
    EXPECT_EQ(r.status, c.refusal.status) << r.body;
    EXPECT_EQ(r.error(), c.refusal.message);
    // Answering a start does not remove it from the queue, so the refused command is still there
    // to be counted. Taking it out now keeps it from being counted again after the second attempt.
    EXPECT_EQ(api.drain().size(), 1u) << "the node was not asked";

    // An empty verdict means that the node took the start. The body sent next is the same one with
    // the same proof, so it can succeed only if the refusal released that proof.
    api.verdict = std::nullopt;
    auto again = api.post(c.path, c.body, c.peer);
    EXPECT_EQ(again.status, 200u) << "the refused start kept its proof: " << again.body;
    EXPECT_EQ(again.json().value("status", ""), "initiated");
    EXPECT_EQ(api.drain().size(), 1u);
  }
}

// A loop that ends before it answers drops the reply: the caller learns that nothing started.
TEST_F(Signing, AStartTheNodeNeverAnsweredIsNotReportedAsInitiated) {
  Api api;
  auto [tx, rx] = rest::command_channel();
  // The route now sends to the channel that the thread reads. The fixture's own answering loop
  // keeps polling its old receiver, finds nothing there, and so cannot answer in place of the
  // thread.
  api.app->command_tx = tx;
  // A loop that takes the command and ends without answering it.
  std::thread loop([rx = std::move(rx)]() mutable {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, [&rx]() -> boost::asio::awaitable<void> { (void)co_await rx.recv(); },
                          boost::asio::detached);
    // Returns once the coroutine has received one command. The command is discarded unread, and
    // its reply goes with it, which is what the waiting route notices.
    io.run();
  });
  auto r = api.post("/refresh",
                    J{{"wallet_id", "w-owned"}, {"owner_signature", sig("refresh")}, {"timestamp", P().timestamp}});
  // The route has its answer by now, so the loop has already taken the command and the thread is
  // on its way out.
  loop.join();
  EXPECT_EQ(r.status, 503u) << r.body;
  EXPECT_EQ(r.error(), rest::kNoVerdict);
}

// --- signing through an agent that does not hold the wallet ---

// Only an agent that holds the wallet coordinates its requests: any other refuses at once, before
// any proof is checked or the chain asked, and hands nothing to the node.
TEST_F(Signing, SignRoutesRefuseAWalletThisAgentDoesNotHold) {
  // The sign routes say "on this agent"; /refresh and /recover answer an unknown wallet without
  // those words.
  const std::string refusal = "Wallet w-elsewhere not found on this agent";
  struct Case {
    const char* why;
    std::string path;
    J body;
  };
  // The proofs here would not hold for this wallet, and some are missing altogether, yet the
  // answer is 404 in each row: holding the wallet is checked first. A batch whose items all fail
  // this way is refused as a whole, and one such operation is enough to refuse a manifest.
  const Case cases[] = {
      {"/sign", "/sign", sign_body("w-elsewhere", "hello", "sign_hello")},
      {"/sign from loopback", "/sign", sign_body("w-elsewhere", "hello")},
      {"/sign-batch, every item", "/sign-batch",
       J{{"items", J::array({sign_body("w-elsewhere", "hello", "sign_hello"), sign_body("w-elsewhere", "abcd")})}}},
      {"/sign-atomic, one operation of two", "/sign-atomic",
       J{{"operations", J::array({J{{"wallet_id", "w-owned"}, {"chain", "ethereum"}, {"message", "abcd"},
                                    {"owner_signature", sig("sign_abcd")}, {"timestamp", P().timestamp}},
                                  J{{"wallet_id", "w-elsewhere"}, {"chain", "ethereum"}, {"message", "abcd"},
                                    {"owner_signature", sig("sign_abcd")}, {"timestamp", P().timestamp}}})},
         {"deadline_blocks", 30},
         {"owner_signature", sig("atomic")},
         {"timestamp", P().timestamp}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Api api;
    // The peer is picked by comparing the row's title, so renaming that title would quietly turn
    // the loopback row into a remote one.
    auto r = api.post(c.path, c.body, c.why == std::string("/sign from loopback") ? "127.0.0.1" : "10.0.0.1");
    EXPECT_EQ(r.status, 404u) << r.body;
    EXPECT_EQ(r.error(), refusal);
    EXPECT_TRUE(api.drain().empty());
    EXPECT_EQ(api.app->owner_cache->fetches(), 0u);
  }

  // In a batch that also names a wallet held here, the other items go on.
  Api api;
  auto r = api.post("/sign-batch", J{{"items", J::array({sign_body("w-elsewhere", "hello", "sign_hello"),
                                                          sign_body("w-owned", "hello", "sign_hello")})}});
  // One held wallet among the items is enough to go back to the usual form, a 200 with a row for
  // each item.
  ASSERT_EQ(r.status, 200u) << r.body;
  auto doc = r.json();
  EXPECT_EQ(doc["results"][0]["error"], refusal);
  EXPECT_EQ(doc["results"][1]["status"], "submitted");
  EXPECT_EQ(doc["submitted"], 1);
  EXPECT_EQ(doc["failed"], 1);
  EXPECT_EQ(api.drain().size(), 1u);
}

// --- /sign-atomic ---

J atomic_op(const std::string& wallet, const std::string& message, const char* proof) {
  // The message of an atomic operation is hex without 0x, while the proof covers the same bytes
  // with the prefix. The proofs made for /sign therefore fit here unchanged.
  J op = {{"wallet_id", wallet}, {"chain", "ethereum"}, {"message", message}};
  if (proof) {
    op["owner_signature"] = sig(proof);
    op["timestamp"] = P().timestamp;
  }
  return op;
}
// Wraps operations into a manifest with a proof of its own, which comes on top of those of the
// operations. A null name leaves that proof out, for the row that must be refused without it.
J atomic_body(J ops, std::uint64_t deadline = 30, const char* proof = "atomic") {
  J b = {{"operations", std::move(ops)}, {"deadline_blocks", deadline}};
  if (proof) {
    b["owner_signature"] = sig(proof);
    b["timestamp"] = P().timestamp;
  }
  return b;
}

// A manifest over operations of w-owned (message hex each) with proofs of its own, made by ethers
// and dated `ts`: every proof authorises one request, so manifests that must all be taken cannot
// share the fixture's.
J owned_manifest(const std::vector<std::string>& messages, std::uint64_t ts, std::uint64_t deadline = 30) {
  // Entry 0 is the manifest's own proof, so the proof of operation i sits at i + 1 in the result.
  // Two messages make three signatures.
  std::vector<ProofCase> cases{{kOwnerKey, "w-owned", "sign_atomic", ts}};
  // The 0x goes in front because an operation's proof covers the canonical action, not the bare
  // hex that the operation itself carries.
  for (const auto& m : messages) cases.push_back({kOwnerKey, "w-owned", "0x" + m, ts});
  const auto sigs = ethers_sign(cases);
  J ops = J::array();
  for (std::size_t i = 0; i < messages.size(); ++i)
    ops.push_back({{"wallet_id", "w-owned"}, {"chain", "ethereum"}, {"message", messages[i]},
                   {"owner_signature", sigs[i + 1]}, {"timestamp", ts}});
  return {{"operations", std::move(ops)}, {"deadline_blocks", deadline}, {"owner_signature", sigs[0]}, {"timestamp", ts}};
}

// Every signing proof authorises one request, whichever route spends it: within a batch, across
// routes, and each proof of an atomic manifest. A request refused for a used proof spends none of
// its others: they are all given back.
TEST_F(Signing, EverySigningProofAuthorisesOneRequest) {
  // One agent lives through the whole test, and each step relies on what the earlier ones have
  // spent: sign_hello goes to /sign, sign_abcd to the batch, then the manifest and the two fresh
  // operations.
  Api api;
  api.owners["w-two"] = P().other;
  api.hold("w-two");
  ASSERT_EQ(api.post("/sign", sign_body("w-owned", "hello", "sign_hello")).status, 200u);
  auto batch = api.post("/sign-batch", J{{"items", J::array({sign_body("w-owned", "hello", "sign_hello"),
                                                             sign_body("w-owned", "0xabcd", "sign_abcd"),
                                                             sign_body("w-owned", "0xabcd", "sign_abcd")})}});
  ASSERT_EQ(batch.status, 200u) << batch.body;
  EXPECT_EQ(batch.json()["submitted"], 1);
  EXPECT_EQ(batch.json()["results"][0]["error"], "Ownership proof already used");
  EXPECT_EQ(batch.json()["results"][1]["status"], "submitted");
  EXPECT_EQ(batch.json()["results"][2]["error"], "Ownership proof already used");
  // One command from /sign and one from the batch, whose first item repeated the /sign proof and
  // whose last repeated its own neighbour's.
  EXPECT_EQ(api.drain().size(), 2u);

  const J fresh_ops = J::array({atomic_op("w-owned", "68656c6c6f", "sign_hello_legacy"),
                                atomic_op("w-two", "68656c6c6f", "sign_two_hello")});
  // Two unused proofs followed by the used sign_abcd. The refusal comes only at index 2, after the
  // proofs before it were already claimed, so this order is what tests that they are released.
  J with_used = fresh_ops;
  with_used.push_back(atomic_op("w-owned", "abcd", "sign_abcd"));
  auto refused = api.post("/sign-atomic", atomic_body(with_used));
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.error(), "operations[2]: Ownership proof already used");
  EXPECT_TRUE(api.drain().empty());
  // The manifest's proof and the fresh operations' were given back.
  auto taken = api.post("/sign-atomic", atomic_body(fresh_ops));
  ASSERT_EQ(taken.status, 200u) << taken.body;
  EXPECT_EQ(api.drain().size(), 2u);

  // The manifest's own proof is used now: another manifest with it is refused, and its operation's
  // proof still signs a request of its own.
  const std::string hi = ethers_sign(kOwnerKey, "w-owned", "0x6869", P().timestamp);
  J op = {{"wallet_id", "w-owned"}, {"chain", "ethereum"}, {"message", "6869"}, {"owner_signature", hi},
          {"timestamp", P().timestamp}};
  auto again = api.post("/sign-atomic", atomic_body(J::array({op})));
  EXPECT_EQ(again.status, 403u);
  // There is no "operations[...]" in front, which marks the manifest's proof as the used one.
  EXPECT_EQ(again.error(), "Ownership proof already used");
  EXPECT_TRUE(api.drain().empty());
  EXPECT_EQ(api.post("/sign", J{{"wallet_id", "w-owned"}, {"message", "0x6869"}, {"owner_signature", hi},
                                {"timestamp", P().timestamp}})
                .status,
            200u);
}

TEST_F(Signing, AtomicManifestIsSignedAndItsStateFollowsTheResults) {
  Api api;
  api.owners["w-two"] = P().other;
  api.hold("w-two");
  // Subscribed before the manifest is posted, so that its creation is among the events read below.
  auto events = api.app->broadcaster->subscribe();
  // The first message is in capitals and still matches a proof over the lower-case form, because
  // both are reduced to the same bytes.
  auto r = api.post("/sign-atomic", atomic_body(J::array({atomic_op("w-owned", "68656C6C6F", "sign_hello"),
                                                          atomic_op("w-two", "68656c6c6f", "sign_two_hello")})));
  ASSERT_EQ(r.status, 200u) << r.body;
  auto doc = r.json();
  const std::string manifest = doc["manifest_id"];
  // "manifest-" has 9 characters and the id after it 36, which makes 45. An operation's request id
  // is built in the same way from "atomic-" (7), 36 and "-w-owned" (8), 51 in all.
  EXPECT_EQ(manifest.size(), 45u);
  EXPECT_TRUE(manifest.starts_with("manifest-"));
  EXPECT_EQ(doc["status"], "signing");
  ASSERT_EQ(doc["request_ids"].size(), 2u);
  const std::string id0 = doc["request_ids"][0], id1 = doc["request_ids"][1];
  EXPECT_TRUE(id0.starts_with("atomic-") && id0.ends_with("-w-owned") && id0.size() == 7 + 36 + 8) << id0;
  auto cmds = api.drain();
  ASSERT_EQ(cmds.size(), 2u);
  auto& c0 = std::get<rest::RequestSignature>(cmds[0]);
  auto& c1 = std::get<rest::RequestSignature>(cmds[1]);
  EXPECT_EQ(c0.request_id, id0);
  EXPECT_EQ(c0.owner_address, P().owner);  // each operation carries its own wallet's owner proof
  EXPECT_EQ(c1.owner_address, P().other);
  EXPECT_EQ(c1.owner_signature, sig("sign_two_hello"));
  EXPECT_EQ(c0.message, (std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_FALSE(c0.callback_url);
  auto ev = events.try_recv();
  ASSERT_TRUE(ev && ev->index() == 0);
  // The deadline is announced as a Unix time: the 30 given as deadline_blocks is added to the
  // pinned clock as 30 seconds.
  EXPECT_EQ(std::get<0>(*ev)->json, R"({"type":"AtomicManifestCreated","manifest_id":")" + manifest +
                                        R"(","operation_count":2,"deadline":)" + std::to_string(P().timestamp + 30) + "}");
  EXPECT_EQ(api.get("/sign/" + id0).json()["status"], "pending");

  EXPECT_EQ(api.get("/sign-atomic/" + manifest).body, R"({"manifest_id":")" + manifest + R"(","status":"signing"})");
  auto set = [&](const std::string& id, const char* result) {
    rest::with_state(*api.app->shared_state, [&](rest::SharedState& s) { s.signing_results[id].second = result; });
  };
  set(id0, "aa");
  // One of two results is in, and the manifest stays in signing until the last one arrives.
  EXPECT_EQ(api.get("/sign-atomic/" + manifest).json()["status"], "signing");
  set(id1, "bb");
  auto done = api.get("/sign-atomic/" + manifest);
  // Compared as JSON values, so the order of members does not matter here. The signatures are
  // keyed by request id.
  EXPECT_EQ(done.json(), (J{{"manifest_id", manifest}, {"status", "committed"}, {"signatures", {{id0, "aa"}, {id1, "bb"}}}}));
  // Decided is decided, also after the results map was cut back.
  rest::with_state(*api.app->shared_state, [](rest::SharedState& s) { s.signing_results.clear(); });
  // The results are gone now, so this status can only come from the decision that the earlier GET
  // left with the coordinator.
  EXPECT_EQ(api.get("/sign-atomic/" + manifest).json()["status"], "committed");
  auto missing = api.get("/sign-atomic/manifest-none");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.error(), "Atomic manifest manifest-none not found");
}

// A sign route's refusal for capacity: 503 with the reason and Retry-After, and nothing handed on.
void expect_refused_at_once(Api& api, const char* path, const J& body, const std::string& reason) {
  // Shared by the capacity test and the busy-wallet test, whose refusals differ only in their
  // reason. Draining at the end also leaves the queue empty for the next route.
  SCOPED_TRACE(path);
  auto r = api.post(path, body);
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.error(), reason);
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"Retry-After", "1"}}));
  EXPECT_TRUE(api.drain().empty());
}

// Past this agent's capacity every sign route refuses at once: 503 with Retry-After, before any
// proof is checked or any command sent, and nothing is recorded. An atomic manifest needs a place
// for every operation; a batch takes what it can and says so of the rest.
TEST_F(Signing, PastItsCapacityEverySignRouteRefusesAtOnceWithRetryAfter) {
  Api api;
  api.owners["w-two"] = P().other;
  api.hold("w-two");
  // Places held by requests still being checked count as in flight; they never end, so the limit
  // stays where it is.
  auto in_flight = [&] {
    return rest::read_state(*api.app->shared_state, [](const rest::SharedState& s) { return s.admission.in_flight(); });
  };
  auto free_one = [&] {
    rest::with_state(*api.app->shared_state, [](rest::SharedState& s) { s.admission.release(1); });
  };
  // Takes up every place without sending a request, so the routes find the agent full while its
  // queue is empty.
  rest::with_state(*api.app->shared_state, [](rest::SharedState& s) { s.admission.hold(s.admission.limit()); });
  const std::string full = "signing capacity reached (64 requests in flight, max 64)";
  // Two items with different proofs, so when just one place is free, the second item fails for
  // capacity and not for a used proof.
  const J two_items = {{"items", J::array({sign_body("w-owned", "hello", "sign_hello"),
                                           sign_body("w-owned", "hello", "sign_hello_legacy")})}};
  const J two_ops = atomic_body(J::array({atomic_op("w-owned", "68656c6c6f", "sign_hello"),
                                          atomic_op("w-two", "68656c6c6f", "sign_two_hello")}));
  const std::pair<const char*, J> routes[] = {
      {"/sign", sign_body("w-owned", "hello", "sign_hello")}, {"/sign-batch", two_items}, {"/sign-atomic", two_ops}};
  // The same sign_hello proof goes to all three routes. It is still good afterwards, as the batch
  // below shows: a refusal for capacity spends nothing.
  for (const auto& [path, body] : routes) expect_refused_at_once(api, path, body, full);
  EXPECT_EQ(api.app->owner_cache->fetches(), 0u);
  EXPECT_EQ(rest::read_state(*api.app->shared_state, [](const rest::SharedState& s) { return s.signing_results.size(); }), 0u);

  // One place: the manifest of two still cannot be taken; of a batch of two, one item is.
  free_one();
  EXPECT_EQ(api.post("/sign-atomic", two_ops).status, 503u);
  auto batch = api.post("/sign-batch", two_items);
  ASSERT_EQ(batch.status, 200u) << batch.body;
  EXPECT_EQ(batch.json()["submitted"], 1);
  EXPECT_EQ(batch.json()["results"][1]["error"], full);
  // The batch as a whole succeeds, and it still carries Retry-After because one of its items was
  // turned away for capacity.
  EXPECT_EQ(batch.headers, (std::vector<std::pair<std::string, std::string>>{{"Retry-After", "1"}}));
  EXPECT_EQ(api.drain().size(), 1u);
  // A request refused after its place was held gives the place back; one refused for capacity
  // left its proof unused (the batch item that was not taken).
  free_one();
  // The count so far: 64 held, one released (63), one batch item taken (64), one released again
  // (63). Taking a command off the queue does not free its place.
  EXPECT_EQ(in_flight(), 63u);
  EXPECT_EQ(api.post("/sign", sign_body("w-owned", "hello", "sign_hello_other")).status, 403u);
  // Still 63: the request refused for its signer had taken the last place and given it back.
  // Otherwise the next request would find the agent full.
  EXPECT_EQ(in_flight(), 63u);
  EXPECT_EQ(api.post("/sign", sign_body("w-owned", "hello", "sign_hello_legacy")).status, 200u);
  EXPECT_EQ(in_flight(), 64u);
}

// A wallet that reported itself busy (its own limits refused one of this agent's requests) is
// refused at once on every sign route, with the reason; other wallets are taken as before.
TEST_F(Signing, ABusyWalletIsRefusedAtOnceOnEverySignRoute) {
  Api api;
  api.owners["w-two"] = P().other;
  api.hold("w-two");
  rest::with_state(*api.app->shared_state, [](rest::SharedState& s) {
    // The mark carries an end time one minute ahead on the real steady clock, long enough to
    // outlast the test, and a reason that the refusal repeats in brackets.
    s.admission.wallet_busy("w-two", std::chrono::steady_clock::now() + std::chrono::minutes(1), "1000/1000 sign requests in the last second");
  });
  const std::string busy = "signing capacity reached for wallet w-two (1000/1000 sign requests in the last second)";
  const J two_ops = atomic_body(J::array({atomic_op("w-owned", "68656c6c6f", "sign_hello"),
                                          atomic_op("w-two", "68656c6c6f", "sign_two_hello")}));
  // One busy wallet is enough to refuse a whole manifest, even though its first operation names a
  // wallet that is free. In a batch, by contrast, only the item of the busy wallet is refused.
  const std::pair<const char*, J> refused[] = {
      {"/sign", sign_body("w-two", "hello", "sign_two_hello")}, {"/sign-atomic", two_ops}};
  for (const auto& [path, body] : refused) expect_refused_at_once(api, path, body, busy);
  const J mixed = {{"items", J::array({sign_body("w-owned", "hello", "sign_hello"), sign_body("w-two", "hello", "sign_two_hello")})}};
  auto batch = api.post("/sign-batch", mixed);
  ASSERT_EQ(batch.status, 200u) << batch.body;
  EXPECT_EQ(batch.json()["submitted"], 1);
  EXPECT_EQ(batch.json()["results"][1]["error"], busy);
  EXPECT_EQ(api.drain().size(), 1u);
  EXPECT_EQ(api.post("/sign", sign_body("w-owned", "hello", "sign_hello_legacy")).status, 200u);
}

// A threshold-ECDSA wallet signs only from a presignature made beforehand. While the loop's last
// count has fewer ready than its waiting requests need, a request is refused at once with the
// figures and a Retry-After, before its proof is spent or a place held; figures not counted yet
// (a wallet newer than the count) are none ready. A FROST wallet has no such figures.
TEST_F(Signing, AnEcdsaWalletWhosePresignaturesAreNotReadyIsRefusedWithTheFigures) {
  struct Case {
    const char* why;
    const char* scheme;
    // The first figure is what is ready and the second what is needed: {2, 3} is refused as "2
    // ready, 3 needed", and {1, 1} is just enough. With no value the row stores no figures for the
    // wallet at all.
    std::optional<rest::PresignReadiness> figures;
    unsigned status;
    std::string error;
  } cases[] = {
      {"not counted yet", "ecdsa", std::nullopt, 503,
       "presignatures for wallet w-owned are being prepared: 0 ready, 1 needed"},
      {"none ready", "ecdsa", rest::PresignReadiness{0, 1}, 503,
       "presignatures for wallet w-owned are being prepared: 0 ready, 1 needed"},
      {"fewer than the waiting requests need", "ecdsa", rest::PresignReadiness{2, 3}, 503,
       "presignatures for wallet w-owned are being prepared: 2 ready, 3 needed"},
      {"enough", "ecdsa", rest::PresignReadiness{1, 1}, 200, ""},
      {"a FROST wallet", "frost_schnorr", std::nullopt, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Api api;
    rest::with_state(*api.app->shared_state, [&](rest::SharedState& s) {
      // The scheme decides whether the figures matter: the ECDSA row and the FROST row both lack
      // them, and only the first is refused.
      s.wallet_schemes["w-owned"] = c.scheme;
      if (c.figures) s.presign_readiness["w-owned"] = *c.figures;
    });
    const J body = sign_body("w-owned", "hello", "sign_hello");
    auto r = api.post("/sign", body);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 200u) {
      EXPECT_EQ(api.drain().size(), 1u);
      continue;
    }
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"Retry-After", "15"}}));
    EXPECT_TRUE(api.drain().empty());
    // These three checks fix how early the refusal comes: no proof is marked used, no owner is
    // looked up and no place is held.
    EXPECT_EQ(api.app->used_proofs->size(), 0u);
    EXPECT_EQ(api.app->owner_cache->fetches(), 0u);
    EXPECT_EQ(rest::read_state(*api.app->shared_state, [](const rest::SharedState& s) { return s.admission.in_flight(); }), 0u);
    // In a batch the item says the same, and the others are taken.
    api.owners["w-two"] = P().other;
    api.hold("w-two");
    const J mixed = {{"items", J::array({body, sign_body("w-two", "hello", "sign_two_hello")})}};
    auto batch = api.post("/sign-batch", mixed);
    ASSERT_EQ(batch.status, 200u) << batch.body;
    EXPECT_EQ(batch.json()["submitted"], 1);
    EXPECT_EQ(batch.json()["results"][0]["error"], c.error);
    EXPECT_EQ(api.drain().size(), 1u);
    // Once the presignatures are there, the same proof is taken.
    rest::with_state(*api.app->shared_state,
                     [](rest::SharedState& s) { s.presign_readiness["w-owned"] = rest::PresignReadiness{3, 1}; });
    // The same body was refused once alone and once in a batch. That it passes now shows that
    // neither refusal spent its proof.
    EXPECT_EQ(api.post("/sign", body).status, 200u);
    EXPECT_EQ(api.drain().size(), 1u);
  }
}

TEST_F(Signing, AtomicManifestAbortsOnAFailureOrTheDeadline) {
  Api api;
  // The last argument is the deadline, 5 in place of the default 30, so that a small step of the
  // clock is enough to pass it.
  auto body = atomic_body(J::array({atomic_op("w-owned", "68656c6c6f", "sign_hello"), atomic_op("w-owned", "abcd", "sign_abcd")}), 5);
  auto a = api.post("/sign-atomic", body).json();
  // Two manifests over one wallet are independent.
  auto b = api.post("/sign-atomic", owned_manifest({"68656c6c6f", "abcd"}, P().timestamp - 1, 5)).json();
  ASSERT_NE(a["manifest_id"], b["manifest_id"]);
  // In the first manifest one operation is signed and the other fails, and that single failure
  // decides the whole manifest.
  rest::with_state(*api.app->shared_state, [&](rest::SharedState& s) {
    s.signing_results[a["request_ids"][0]].second = "aa";
    s.signing_results[a["request_ids"][1]].second = "FAILED:no quorum";
  });
  auto failed = api.get("/sign-atomic/" + a["manifest_id"].get<std::string>()).json();
  EXPECT_EQ(failed["status"], "aborted");
  EXPECT_EQ(failed["error"], "Operation " + a["request_ids"][1].get<std::string>() + " failed: no quorum");
  // The signature "aa" already exists for the first operation, but an aborted manifest hands out
  // none.
  EXPECT_FALSE(failed.contains("signatures"));
  EXPECT_EQ(api.get("/sign-atomic/" + b["manifest_id"].get<std::string>()).json()["status"], "signing");
  // The second manifest has no results at all, so the clock, 6 s on against a deadline of 5, is
  // all that decides it.
  api.now = P().timestamp + 6;
  auto late = api.get("/sign-atomic/" + b["manifest_id"].get<std::string>()).json();
  EXPECT_EQ(late["status"], "aborted");
  EXPECT_EQ(late["error"], "Deadline passed before every operation was signed");
}

// Each decision is announced once, whoever makes it: the GET route or the periodic follower.
TEST_F(Signing, AtomicDecisionsAreAnnouncedOnce) {
  Api api;
  auto events = api.app->broadcaster->subscribe();
  // Ethers signatures are deterministic: two manifests with the same messages and date would carry
  // the same proofs, and the second would be refused. Each one is therefore dated a second before
  // the last, well within the 300 s limit.
  std::uint64_t dated = P().timestamp;
  auto post = [&](std::uint64_t deadline) {
    auto r = api.post("/sign-atomic", owned_manifest({"68656c6c6f", "abcd"}, dated--, deadline));
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.json();
  };
  auto set = [&](const J& id, const char* result) {
    rest::with_state(*api.app->shared_state, [&](rest::SharedState& s) { s.signing_results[id.get<std::string>()].second = result; });
  };
  // The declarators are initialised from left to right, so the manifests are created in this
  // order, and only `late` has the short deadline.
  const J committed = post(30), failed = post(30), late = post(5), quiet = post(30);
  (void)api.drain();
  // Reads away the four creation events, so that `seen` later holds decisions and nothing else.
  std::vector<std::string> created;
  while (auto ev = events.try_recv()) created.push_back(std::get<0>(*ev)->json);
  EXPECT_EQ(created.size(), 4u);

  set(committed["request_ids"][0], "aa");
  set(committed["request_ids"][1], "bb");
  set(failed["request_ids"][1], "FAILED:no quorum");
  // Returns how many manifests it decided in this sweep: one is fully signed and one has a failed
  // operation. The other two have neither results nor a passed deadline.
  EXPECT_EQ(rest::follow_atomic_manifests(*api.app), 2u);  // the follower, without any GET
  // Past the 5 s deadline of `late` and well inside the 30 s of `quiet`. The GET that follows
  // makes the decision this time, not the follower.
  api.now = P().timestamp + 6;
  EXPECT_EQ(api.get("/sign-atomic/" + late["manifest_id"].get<std::string>()).json()["status"], "aborted");
  for (int i = 0; i < 3; ++i) {  // neither more sweeps nor more reads announce anything again
    EXPECT_EQ(rest::follow_atomic_manifests(*api.app), 0u);
    for (const J* m : {&committed, &failed, &late, &quiet}) (void)api.get("/sign-atomic/" + (*m)["manifest_id"].get<std::string>());
  }
  std::vector<std::string> seen;
  while (auto ev = events.try_recv()) seen.push_back(std::get<0>(*ev)->json);
  const auto id = [](const J& m) { return m["manifest_id"].get<std::string>(); };
  // Three events for three decisions, in the order in which they were made. The sweep decided the
  // first two and the GET the third, and the repeated sweeps and reads added none.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"({"type":"AtomicManifestCommitted","manifest_id":")" + id(committed) + R"(","operation_count":2})",
                      R"({"type":"AtomicManifestAborted","manifest_id":")" + id(failed) + R"(","reason":"Operation )" +
                          failed["request_ids"][1].get<std::string>() + R"( failed: no quorum"})",
                      R"({"type":"AtomicManifestAborted","manifest_id":")" + id(late) +
                          R"(","reason":"Deadline passed before every operation was signed"})",
                  }));
  EXPECT_EQ(api.get("/sign-atomic/" + id(quiet)).json()["status"], "signing");
  // The deadline of the quiet one is 30 s away; past it, the follower aborts it too.
  api.now = P().timestamp + 31;
  EXPECT_EQ(rest::follow_atomic_manifests(*api.app), 1u);
  EXPECT_EQ(api.get("/sign-atomic/" + id(quiet)).json()["error"], "Deadline passed before every operation was signed");
}

// The coordinator is optional in the app state. Without it both atomic routes answer 503, and the
// follower finds nothing to do and returns 0 instead of failing.
TEST_F(Signing, AtomicRoutesWithoutTheCoordinatorRefuse) {
  Api api;
  api.app->atomic_coordinator.reset();
  auto r = api.post("/sign-atomic", atomic_body(J::array({atomic_op("w-owned", "68656c6c6f", "sign_hello")})));
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.error(), "Atomic coordinator is not running");
  EXPECT_TRUE(api.drain().empty());
  EXPECT_EQ(api.get("/sign-atomic/manifest-x").status, 503u);
  EXPECT_EQ(rest::follow_atomic_manifests(*api.app), 0u);
}

// A refused manifest must leave no trace: no command, no event and nothing in the coordinator. The
// two accepted rows sit at the upper limits, sixteen operations and a deadline of 100.
TEST_F(Signing, AtomicRefusals) {
  // Sixteen operations, messages 00 to 0f, each with a proof of its own.
  std::vector<ProofCase> sixteen_proofs;
  for (int i = 0; i < 16; ++i) {
    // Room for two hex digits and the terminating zero: the largest value, 15, prints as 0f.
    char message[3];
    std::snprintf(message, sizeof message, "%02x", i);
    sixteen_proofs.push_back({kOwnerKey, "w-owned", std::string("0x") + message, P().timestamp});
  }
  const auto sixteen_sigs = ethers_sign(sixteen_proofs);
  // Only `sixteen` starts as an array; `seventeen` is null until the finished list is copied into
  // it.
  J sixteen = J::array(), seventeen;
  for (int i = 0; i < 16; ++i)
    sixteen.push_back({{"wallet_id", "w-owned"}, {"chain", "ethereum"}, {"message", sixteen_proofs[i].action.substr(2)},
                       {"owner_signature", sixteen_sigs[i]}, {"timestamp", P().timestamp}});
  seventeen = sixteen;
  // The extra operation is a valid one, so the number of entries is the only reason to refuse the
  // list.
  seventeen.push_back(atomic_op("w-owned", "68656c6c6f", "sign_hello"));
  const J one = J::array({atomic_op("w-owned", "68656c6c6f", "sign_hello")});
  struct Case {
    const char* why;
    J body;
    const char* peer;
    unsigned status;
    std::string error;
  };
  // Both manifest rows with a wrong proof get the short text without an owner address, while a
  // wrong proof of an operation names its index and the expected owner. Several rows put a good
  // operation first, so the refusal has to come from the second one and carry the index 1.
  const Case cases[] = {
      {"sixteen operations", atomic_body(sixteen), "10.0.0.1", 200, ""},
      {"deadline 100", atomic_body(one, 100), "10.0.0.1", 200, ""},
      {"seventeen operations", atomic_body(seventeen), "10.0.0.1", 400, "operations must contain 1-16 entries"},
      {"no operations", atomic_body(J::array()), "10.0.0.1", 400, "operations must contain 1-16 entries"},
      {"deadline 0", atomic_body(one, 0), "10.0.0.1", 400, "deadline_blocks must be 1-100"},
      {"deadline 101", atomic_body(one, 101), "10.0.0.1", 400, "deadline_blocks must be 1-100"},
      {"no manifest proof, even from loopback", atomic_body(one, 30, nullptr), "127.0.0.1", 403,
       "owner_signature and timestamp are required for atomic signing"},
      {"manifest proof by another signer", atomic_body(one, 30, "atomic_other"), "10.0.0.1", 403,
       "Signer does not match wallet owner"},
      {"a sign proof is not a manifest proof", atomic_body(one, 30, "sign_hello"), "10.0.0.1", 403,
       "Signer does not match wallet owner"},
      {"message with a prefix", atomic_body(J::array({atomic_op("w-owned", "0x68656c6c6f", "sign_hello")})), "10.0.0.1",
       400, "operations[0]: message must be hexadecimal without a prefix"},
      {"odd digits", atomic_body(J::array({atomic_op("w-owned", "686", "sign_hello")})), "10.0.0.1", 400,
       "operations[0]: message must be hexadecimal without a prefix"},
      {"operation without its proof",
       atomic_body(J::array({atomic_op("w-owned", "68656c6c6f", "sign_hello"), atomic_op("w-owned", "abcd", nullptr)})),
       "10.0.0.1", 403,
       "operations[1]: owner_signature and timestamp are required (a proof over the operation's message, as for /sign)"},
      {"operation proof over another message",
       atomic_body(J::array({atomic_op("w-owned", "68656c6c6f", "sign_hello"), atomic_op("w-owned", "abcd", "sign_hello")})),
       "10.0.0.1", 403, "operations[1]: " + mismatch(P().owner)},
      {"a later wallet with no registered owner",
       atomic_body(J::array({atomic_op("w-owned", "68656c6c6f", "sign_hello"),
                             atomic_op("w-zero", "68656c6c6f", "sign_zero_owner")})),
       "10.0.0.1", 403, "operations[1]: wallet has no registered owner"},
      {"operation without chain", atomic_body(J::array({J{{"wallet_id", "w-owned"}, {"message", "00"}}})), "10.0.0.1",
       422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Api api;
    auto events = api.app->broadcaster->subscribe();
    auto r = api.post("/sign-atomic", c.body, c.peer);
    ASSERT_EQ(r.status, c.status) << r.body;
    auto cmds = api.drain();
    if (c.status == 200) {
      EXPECT_EQ(cmds.size(), c.body["operations"].size());
      EXPECT_TRUE(events.try_recv());
      continue;
    }
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_TRUE(cmds.empty());
    EXPECT_FALSE(events.try_recv());  // no announcement for a refused manifest
    // Checks the coordinator as well as the queue: a manifest registered there before its refusal
    // would otherwise be followed until its deadline.
    EXPECT_EQ(api.app->atomic_coordinator->size(), 0u);
  }
}

// --- callback URLs ---

TEST(CallbackUrl, Rules) {
  struct Case {
    const char* url;
    bool loopback;
    const char* refusal;  // nullptr: allowed
  };
  const Case cases[] = {
      {"https://hooks.example/cb?t=1", false, nullptr},
      {"https://172.32.0.1/", false, nullptr},
      {"https://8.8.8.8:8443/x", false, nullptr},
      {"http://localhost:9999/cb", true, nullptr},
      {"http://127.0.0.1/cb", true, nullptr},
      {"http://[::1]:80/cb", true, nullptr},
      {"http://localhost:8080/shutdown", false, "Local callback URLs are only allowed for requests made on this machine"},
      {"https://localhost/cb", false, "Local callback URLs are only allowed for requests made on this machine"},
      {"https://a.localhost/cb", false, "Local callback URLs are only allowed for requests made on this machine"},
      {"http://10.0.0.5/cb", true, "Only HTTPS callback URLs are allowed (http://localhost permitted for development)"},
      {"ftp://hooks.example/", false, "Unsupported URL scheme 'ftp': only HTTPS is allowed"},
      {"https://10.0.0.5/", false, "Callback URL resolves to private/internal IP: 10.0.0.5"},
      {"https://172.20.1.1/", false, "Callback URL resolves to private/internal IP: 172.20.1.1"},
      {"https://192.168.1.1/", false, "Callback URL resolves to private/internal IP: 192.168.1.1"},
      {"https://169.254.169.254/latest", false, "Callback URL resolves to private/internal IP: 169.254.169.254"},
      {"https://0.0.0.0/", false, "Callback URL resolves to private/internal IP: 0.0.0.0"},
      {"https://127.0.0.1/", true, "Callback URL resolves to private/internal IP: 127.0.0.1"},
      {"https://[::1]/", true, "Callback URL resolves to private/internal IP: ::1"},
      // Numeric host spellings are checked as the address they reach.
      {"https://2130706433/", true, "Callback URL resolves to private/internal IP: 127.0.0.1"},
      {"https://0x7f.1/", true, "Callback URL resolves to private/internal IP: 127.0.0.1"},
      {"https://0177.0.0.1/", true, "Callback URL resolves to private/internal IP: 127.0.0.1"},
      {"https://167772161/", false, "Callback URL resolves to private/internal IP: 10.0.0.1"},
      {"https://[::ffff:10.0.0.1]/", false, "Callback URL resolves to private/internal IP: ::ffff:10.0.0.1"},
      {"https://[fd00::1]/", false, "Callback URL resolves to private/internal IP: fd00::1"},
      {"https://[fe80::1]/", false, "Callback URL resolves to private/internal IP: fe80::1"},
      {"https://100.64.1.1/", false, "Callback URL resolves to private/internal IP: 100.64.1.1"},
      {"https://224.0.0.1/", false, "Callback URL resolves to private/internal IP: 224.0.0.1"},
      {"https://[2606:4700::1111]/", false, nullptr},
      {"not a url", false, nullptr},  // refused below with the parser's text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The result is the refusal text, and an empty optional means allowed, so a true value here is
    // the bad outcome for the URL.
    auto r = rest::check_callback_url(c.url, c.loopback);
    // Handled apart because the rest of that message is the URL parser's wording; only the prefix
    // is fixed by this code.
    if (std::string_view(c.url) == "not a url") {
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->starts_with("Invalid URL: ")) << *r;
    } else if (c.refusal) {
      ASSERT_TRUE(r) << "allowed";
      EXPECT_EQ(*r, c.refusal);
    } else {
      EXPECT_FALSE(r) << *r;
    }
  }
}

// --- request records ---

TEST(RecordReader, ArrayFormNullAndTypes) {
  using OJ = rest::OrderedJson;
  // Reads one record of four fields the way a route does and returns the values together with the
  // reader's error. The reader is not stopped by a bad field: all four are read and the error is
  // looked at afterwards.
  auto read = [](const char* text) {
    OJ doc = OJ::parse(text);
    // The list gives the accepted names and also their places in the array form: ["w", 3, null] is
    // the wallet id, the threshold and a null timestamp.
    rest::RecordReader r(doc, {"wallet_id", "threshold", "timestamp", "agent_peer_id"});
    r.alias("agent_peer_id", "peer_id");
    struct Out {
      std::string wallet;
      std::uint16_t threshold;
      std::optional<std::uint64_t> ts;
      std::optional<std::string> agent;
      std::string error;
    } o{r.string("wallet_id"), r.u16("threshold"), r.opt_u64("timestamp"), r.opt_string("agent_peer_id"), ""};
    // Taken after all the reads, since each of them may set it. Reading it any earlier would miss
    // a fault in a later field.
    o.error = r.error();
    return o;
  };
  // Three values for four fields: the optional one at the end may be left off, and null counts as
  // not given. Five values are refused, as the last but one bad row shows.
  auto a = read(R"(["w", 3, null])");
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(a.wallet, "w");
  EXPECT_EQ(a.threshold, 3);
  EXPECT_FALSE(a.ts);
  // An unknown member is passed over, and peer_id fills agent_peer_id through the alias. Giving
  // both names is an error even when their values agree.
  EXPECT_EQ(read(R"({"wallet_id":"w","threshold":1,"unknown":[1],"peer_id":"p"})").agent, "p");
  // 65536 is one more than a u16 can hold. The messages name the field first and then the value
  // and the type that was expected.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"threshold":1})", "missing field `wallet_id`"},
      {R"({"wallet_id":"w","threshold":65536})", "threshold: invalid type: integer `65536`, expected u16"},
      {R"({"wallet_id":"w","threshold":1,"timestamp":-5})", "timestamp: invalid type: integer `-5`, expected u64"},
      {R"({"wallet_id":7,"threshold":1})", "wallet_id: invalid type: integer `7`, expected a string"},
      {R"({"wallet_id":"w","threshold":1,"peer_id":"a","agent_peer_id":"a"})", "duplicate field `agent_peer_id`"},
      {R"(["w",1,2,"a","extra"])", "invalid length 5, expected at most 4 elements"},
      {R"("w")", "invalid type: string `\"w\"`, expected a record"},
  };
  for (const auto& b : bad) EXPECT_EQ(read(b.text).error, b.error) << b.text;
}

// These rules decide which bytes get signed: an even number of hex digits, with or without 0x, is
// hex, and everything else is text taken byte for byte.
TEST(MessageBytes, Decoding) {
  using B = std::vector<std::uint8_t>;
  EXPECT_EQ(rest::message_bytes("0x"), B{});
  EXPECT_EQ(rest::message_bytes("0xAbCd"), (B{0xab, 0xcd}));
  EXPECT_EQ(rest::message_bytes("abcd"), (B{0xab, 0xcd}));
  EXPECT_EQ(rest::message_bytes("0XAB"), (B{'0', 'X', 'A', 'B'}));  // "0X" is no prefix
  // Three digits make no whole number of bytes, so the text is not cut or padded: all five
  // characters, the 0x included, become the message.
  EXPECT_EQ(rest::message_bytes("0xabc"), (B{'0', 'x', 'a', 'b', 'c'}));
  // The way back is in one fixed form, lower case with 0x, so that all spellings of a message lead
  // to one text to sign.
  EXPECT_EQ(rest::canonical_sign_action(B{0xab, 0xcd}), "0xabcd");
}

// The fixture is ethers' own output: regenerate it and compare (deterministic signatures).
TEST(OwnerProofFixture, MatchesEthers) {
  const std::string dir = TALLOWMAR_API_TEST_DIR;
  // std::system returns nonzero when the directory is absent, and the test is then skipped and not
  // failed, so machines without ethers can still run the rest.
  if (std::system(("test -d " + dir + "/node_modules/ethers").c_str()) != 0) GTEST_SKIP() << "ethers not installed";
  // The script is started from the test directory; the && keeps node from running at all if the
  // change of directory fails.
  std::string cmd = "cd " + dir + " && node owner_proofs.mjs";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::string out;
  char buf[4096];
  while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The output was read to its end first, so the script is not left blocked on a full pipe. A
  // nonzero status, from the script or from the cd before it, fails the test before any
  // half-written output is parsed.
  ASSERT_EQ(pclose(p), 0);
  std::ifstream in(dir + "/testdata/owner_proofs.json");
  // Both sides are parsed before they are compared, so spacing and the order of members may differ
  // while each value must agree.
  EXPECT_EQ(nlohmann::json::parse(out), nlohmann::json::parse(in));
}

}  // namespace
}  // namespace tallowmar::api
