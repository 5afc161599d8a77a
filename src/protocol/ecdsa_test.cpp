// Threshold ECDSA through real protocol handlers: an in-process committee (reordering, duplicating
// gossip) runs CGGMP21 key generation with the checked-in Paillier primes, presigning sessions and
// online signing, and the signatures are judged by libsecp256k1's recovery and by ethers. Tests
// whose subject is not key generation start from the checked-in key fixture instead
// (ecdsa_key_fixture.h), which the 2-of-3 key generation test holds to what it generated.
#include "src/protocol/ecdsa.h"

#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "libs/base/files.h"
#include "libs/base/hex.h"
#include "libs/base/test_log.h"
#include "libs/cggmp/key_share.h"
#include "libs/cggmp/keygen.h"
#include "libs/cggmp/signing.h"
#include "libs/cggmp/simulator.h"
#include "libs/cggmp/testing.h"
#include "src/crypto/auth.h"
#include "src/crypto/secp.h"
#include "src/crypto/wallet.h"
#include "src/ecdsa/online_sign.h"
#include "src/protocol/signing.h"
#include "src/protocol/ecdsa_key_fixture.h"
#include "src/protocol/ecdsa_test_harness.h"
#include "src/protocol/refresh.h"
#include "src/protocol/test_harness.h"

namespace tallowmar::protocol {
namespace {

using namespace std::chrono_literals;
using testing::Committee;
using testing::Delivery;
using testing::EcdsaNet;
using testing::KeyFixture;
using testing::kWallet;
using testing::lower;
namespace topics = network::topics;
namespace sig = network::topics::signing;
using Presign = topics::EcdsaPresignMessage;


// Who signed `signature` over `hash`, by libsecp256k1's recovery: "0x" + 40 lower-case hex digits.
std::optional<std::string> secp_recover(const Bytes& signature, const ecdsa::Bytes32& hash) {
  if (signature.size() != 65 || (signature[64] != 27 && signature[64] != 28)) return std::nullopt;
  secp256k1_ecdsa_recoverable_signature s;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(crypto::secp_context(), &s, signature.data(),
                                                           signature[64] - 27)) {
    return std::nullopt;
  }
  secp256k1_pubkey pub;
  if (!secp256k1_ecdsa_recover(crypto::secp_context(), &pub, &s, hash.data())) return std::nullopt;
  return lower(crypto::derive_evm_address(pub));
}

// ethers' recoverAddress over (hash, signature) pairs; nothing when node or ethers is missing.
std::optional<std::vector<std::string>> ethers_recover(const std::vector<std::pair<ecdsa::Bytes32, Bytes>>& pairs) {
  const std::string dir = ETHERS_DIR;
  if (std::system(("test -f " + dir + "/ethers/package.json && command -v node >/dev/null").c_str()) != 0) {
    return std::nullopt;
  }
  const std::string in_path = ::testing::TempDir() + "ecdsa-ethers-" + std::to_string(::getpid()) + ".txt";
  {
    std::ofstream in(in_path);
    for (const auto& [hash, signature] : pairs) in << base::to_hex(hash) << " " << base::to_hex(signature) << "\n";
  }
  const std::string cmd = "ETHERS_DIR=" + dir + " node " + std::string(CGGMP_TESTDATA) + "/ethers_recover.mjs < " + in_path;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return std::nullopt;
  std::vector<std::string> out;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    out.push_back(s);
  }
  EXPECT_EQ(pclose(f), 0);
  std::remove(in_path.c_str());
  return out;
}

bool is_partial_sig(const Delivery& d) {
  if (!topics::route_topic(d.topic) || *topics::route_topic(d.topic) != topics::TopicRoute::EcdsaPresign) return false;
  auto m = base::compact::decode<Presign>(d.data);
  return m && std::holds_alternative<Presign::EcdsaPartialSig>(m->body);
}
std::optional<Presign::InitPresign> as_init_presign(const Delivery& d) {
  if (d.topic != topics::kEcdsaPresignTopic) return std::nullopt;
  auto m = base::compact::decode<Presign>(d.data);
  if (!m || !std::holds_alternative<Presign::InitPresign>(m->body)) return std::nullopt;
  return std::get<Presign::InitPresign>(m->body);
}

class TempDir {
 public:
  TempDir() : path_(std::filesystem::temp_directory_path() / ("tl-ecdsa-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

const std::filesystem::path kKeyFixtureFile = std::filesystem::path(TL_PROTOCOL_TESTDATA) / "ecdsa_key_fixture.txt";
constexpr std::string_view kKeyFixtureHeader =
    "# Key material of finished threshold-ECDSA key generations for the in-process test committees\n"
    "# (src/protocol/ecdsa_key_fixture.h): a 2-of-3 and a 3-of-3, over the Paillier primes of\n"
    "# libs/cggmp/testdata/paillier_primes.txt. Test keys only: whoever reads this file holds them.\n"
    "# The 2-of-3 is what a key generation through the protocol handlers stored; the 3-of-3 shares its\n"
    "# auxiliary information. Regenerate (from the build folder):\n"
    "#   TALLOWMAR_WRITE_ECDSA_KEY_FIXTURE=1 src/protocol/tl_protocol_ecdsa_test \\\n"
    "#     --gtest_filter=EcdsaCommittee.TwoOfThreeCreatesPresignsAndSignsForTheWalletAddress\n";

// The checked-in committee of `n` members and threshold `threshold`.
const KeyFixture& checked_in_keys(std::uint16_t n, std::uint16_t threshold) {
  static const auto all = testing::read_key_fixture(kKeyFixtureFile);
  if (!all) throw std::runtime_error(all.error());
  const KeyFixture* f = testing::find_key_fixture(*all, n, threshold);
  if (!f) {
    throw std::runtime_error("the key fixture holds no " + std::to_string(threshold) + "-of-" + std::to_string(n) +
                             " committee (regenerate it: see its first lines)");
  }
  return *f;
}

// The same committee's key at another threshold: a core key generation as an agent's run makes it
// (src/ecdsa/runs.cpp), combined with each party's auxiliary information from `base`, which does
// not depend on the threshold.
base::Result<KeyFixture> with_threshold(const KeyFixture& base, std::uint16_t t) {
  const std::uint16_t n = base.n;
  std::vector<std::uint16_t> ids(n);
  for (std::uint16_t k = 0; k < n; ++k) ids[k] = k;
  std::vector<cggmp::Keygen> keygens;
  for (std::uint16_t k = 0; k < n; ++k) {
    auto run = cggmp::Keygen::create("tlwm-keygen-" + kWallet, k, t, n);
    if (!run) return base::Error{"keygen: " + run.error()};
    keygens.push_back(std::move(run).value());
  }
  auto cores = cggmp::testing::run<cggmp::CoreKeyShare>(keygens, ids, /*seed=*/t);
  if (!cores) return base::Error{"keygen: " + cores.error()};
  KeyFixture out{n, t, {}};
  for (std::uint16_t k = 0; k < n; ++k) {
    auto old = cggmp::key_share_from_json(base.parties.at(k).key_share_json);
    if (!old) return base::Error{old.error()};
    auto share = cggmp::combine_key_share(std::move(cores.value()[k]), std::move(old.value().aux));
    if (!share) return base::Error{share.error()};
    const base::SecretString json = cggmp::key_share_to_json(share.value());
    auto group_key = ecdsa::extract_group_public_key_from_json(json.view());
    if (!group_key) return base::Error{group_key.error()};
    const ecdsa::DkgResult result{std::string(json.view()), std::move(group_key).value(), k, n, t};
    out.parties.push_back(result.to_key_material());
  }
  return out;
}

// The Paillier prime pairs of a committee, sorted.
std::vector<std::pair<std::string, std::string>> paillier_primes_of(const KeyFixture& f) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : f.parties) {
    auto share = cggmp::key_share_from_json(m.key_share_json);
    if (!share) throw std::runtime_error(share.error());
    out.emplace_back(share->aux.p.get_str(16), share->aux.q.get_str(16));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Checks that what a key generation among the committee stored is what the loader takes back, and
// that the checked-in file holds the same committees over the same Paillier keys (the checked-in
// primes, which the cggmp tests show to be safe primes). With TALLOWMAR_WRITE_ECDSA_KEY_FIXTURE=1
// the file is replaced: `stored` and the 3-of-3 made over its auxiliary information.
void check_key_fixture_against(const KeyFixture& stored) {
  auto three = with_threshold(stored, 3);
  ASSERT_TRUE(three) << three.error();
  const std::vector<KeyFixture> made{stored, *three};
  const std::string text = testing::key_fixture_text(made, kKeyFixtureHeader);
  auto read = testing::parse_key_fixture(text);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), made.size());
  for (std::size_t c = 0; c < made.size(); ++c) {
    EXPECT_EQ((*read)[c].n, made[c].n);
    EXPECT_EQ((*read)[c].threshold, made[c].threshold);
    EXPECT_EQ((*read)[c].parties, made[c].parties);
  }
  if (const char* write = std::getenv("TALLOWMAR_WRITE_ECDSA_KEY_FIXTURE"); write && std::string_view(write) == "1") {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto written = base::write_file_atomic(kKeyFixtureFile, bytes, 0644);
    ASSERT_TRUE(written) << written.error();
    std::fprintf(stderr, "wrote %s\n", kKeyFixtureFile.c_str());
  }
  auto checked_in = testing::read_key_fixture(kKeyFixtureFile);
  ASSERT_TRUE(checked_in) << checked_in.error();
  for (const auto& f : made) {
    SCOPED_TRACE(std::to_string(f.threshold) + "-of-" + std::to_string(f.n));
    const KeyFixture* kept = testing::find_key_fixture(*checked_in, f.n, f.threshold);
    ASSERT_TRUE(kept);
    EXPECT_EQ(paillier_primes_of(*kept), paillier_primes_of(f));
  }
}

// The whole road: key generation (one member's init overtaken by the others' rounds), stored key
// material, presignatures pooled at the two presigning parties, and one signature per request that
// every member records and that libsecp256k1 and ethers recover to the wallet's address. Then a
// restart: the wallet comes back, the pool starts empty and never gives out a consumed id again.
TEST(EcdsaCommittee, TwoOfThreeCreatesPresignsAndSignsForTheWalletAddress) {
  TempDir dir;
  EcdsaNet net(3, 7, dir.path());
  // The third member's init is held back until that member has buffered rounds from the others.
  std::optional<Delivery> held;
  net.c.tamper = [&](Delivery& d) {
    if (d.to == 2 && d.topic == topics::kEcdsaDkgTopic && !held) {
      auto m = base::compact::decode<topics::EcdsaDkgMessage>(d.data);
      if (m && std::holds_alternative<topics::EcdsaDkgMessage::InitEcdsaDkg>(m->body)) {
        held = Delivery{d.to, d.topic, d.from, d.data};
        return false;
      }
    }
    if (d.to == 2 && held && d.topic == topics::kEcdsaDkgTopic) {
      auto m = base::compact::decode<topics::EcdsaDkgMessage>(d.data);
      if (m && std::holds_alternative<topics::EcdsaDkgMessage::InitEcdsaDkg>(m->body)) return false;  // the duplicate
    }
    return true;
  };
  net.init_dkg(0, net.c.ids(), 2);
  net.pump_until([&] { return held && net.h(2).ecdsa().early_rounds(kWallet) > 0; }, "an early round at member 2");
  EXPECT_FALSE(net.h(2).ecdsa().pending_dkg().contains(kWallet));
  net.h(2).handle_message(held->topic, net.c.node(held->from).identity.peer_id(), held->data);
  net.pump_until([&] { return net.all_hold_wallet(); }, "the ECDSA wallet at every member");
  net.c.tamper = nullptr;
  net.settle();  // the completion notices and subscriptions
  for (std::size_t i = 0; i < 3; ++i) net.use_test_clock(i);

  const auto& k0 = net.h(0).wallets().at(kWallet);
  std::set<std::uint16_t> parties;
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto& keys = net.h(i).wallets().at(kWallet);
    ASSERT_TRUE(keys.use_ecdsa);
    ASSERT_TRUE(keys.ecdsa_key_material);
    EXPECT_EQ(keys.ecdsa_key_material->group_public_key, k0.ecdsa_key_material->group_public_key);
    EXPECT_EQ(keys.ecdsa_key_material->group_public_key.size(), 33u);
    EXPECT_EQ(keys.ecdsa_key_material->n_parties, 3);
    EXPECT_EQ(keys.ecdsa_key_material->threshold, 2);
    EXPECT_EQ(keys.participants, net.c.ids());  // init order
    EXPECT_EQ(keys.threshold, 2);
    EXPECT_EQ(keys.our_party_index, keys.ecdsa_key_material->party_index);
    // In the nonce pool at once, as every stored wallet is after a restart.
    const auto pools = net.h(i).wallet_pool_statuses();
    EXPECT_TRUE(std::any_of(pools.begin(), pools.end(), [](const auto& p) { return p.wallet_id == kWallet; }));
    EXPECT_EQ(keys.epoch, 0u);
    parties.insert(keys.ecdsa_key_material->party_index);
    const auto& meta = net.h(i).wallet_metadata().at(kWallet);
    EXPECT_EQ(meta.chain, "secp256k1");
    EXPECT_EQ(meta.address, net.h(0).wallet_metadata().at(kWallet).address);
    auto expected = ecdsa::pubkey_to_eth_address(keys.ecdsa_key_material->group_public_key);
    ASSERT_TRUE(expected);
    EXPECT_EQ(net.address(i), "0x" + base::to_hex(*expected));
    EXPECT_NE(std::find(net.c.node(i).subscriptions.begin(), net.c.node(i).subscriptions.end(),
                        "tallowmar/signing/v1/" + kWallet),
              net.c.node(i).subscriptions.end());
    EXPECT_EQ(net.c.published_by(i, topics::kEcdsaDkgTopic) > 0, true);
    auto created = std::find_if(net.c.node(i).events.begin(), net.c.node(i).events.end(), [](const ProtocolEvent& e) {
      return std::holds_alternative<WalletCreated>(e) && std::get<WalletCreated>(e).wallet_id == kWallet;
    });
    ASSERT_NE(created, net.c.node(i).events.end());
    EXPECT_EQ(std::get<WalletCreated>(*created).public_key, base::to_hex(keys.ecdsa_key_material->group_public_key));
    EXPECT_EQ(std::get<WalletCreated>(*created).curve, "secp256k1");
  }
  EXPECT_EQ(parties, (std::set<std::uint16_t>{0, 1, 2}));
  {
    SCOPED_TRACE("what the members stored is what the checked-in key fixture holds");
    KeyFixture stored{3, 2, {}};
    stored.parties.resize(3);
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& m = *net.h(i).wallets().at(kWallet).ecdsa_key_material;
      stored.parties.at(m.party_index) = m;
    }
    check_key_fixture_against(stored);
  }

  // A second init for the held wallet is refused: it would replace the stored share.
  net.init_dkg(net.node_of_party(1), net.c.ids(), 2);
  EXPECT_TRUE(net.h(net.node_of_party(1)).ecdsa().pending_dkg().empty());

  net.replenish();
  const std::size_t p0 = net.node_of_party(0), p1 = net.node_of_party(1), p2 = net.node_of_party(2);
  EXPECT_EQ(net.pool(p0).available.size(), 3u);
  EXPECT_EQ(net.pool(p1).available.size(), 3u);
  EXPECT_EQ(net.pool(p2).available.size(), 0u);  // not a presigning party
  for (std::size_t i : {p0, p1}) {
    EXPECT_FALSE(net.pool(i).replenishing);
    EXPECT_EQ(net.pool(i).in_flight, 0u);
    EXPECT_EQ(net.pool(i).failures, 0u);
  }

  // A digest is signed as it is; a longer message is hashed with Keccak-256 first.
  const Bytes digest(32, 0xab);
  const Bytes text{'t', 'r', 'a', 'n', 's', 'f', 'e', 'r'};
  std::vector<std::pair<ecdsa::Bytes32, Bytes>> oracle;
  for (const auto& [id, message, at] : {std::tuple{"req-digest", digest, p2}, std::tuple{"req-text", text, p0}}) {
    SCOPED_TRACE(id);
    net.submit(at, net.request(id, message));
    net.pump_until([&] { return net.complete_everywhere(id); }, id);
    const Bytes sig = *net.session(0, id)->signature;
    ASSERT_EQ(sig.size(), 65u);
    for (std::size_t i = 1; i < 3; ++i) EXPECT_EQ(*net.session(i, id)->signature, sig) << "member " << i;
    const auto hash = ecdsa::message_hash(message);
    EXPECT_EQ(secp_recover(sig, hash), net.address(0));
    oracle.emplace_back(hash, sig);
  }
  EXPECT_EQ(oracle[0].first, (ecdsa::Bytes32{0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab,
                                             0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab,
                                             0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab, 0xab}));
  if (auto recovered = ethers_recover(oracle)) {
    ASSERT_EQ(recovered->size(), oracle.size());
    for (const auto& a : *recovered) EXPECT_EQ(a, net.address(0));
  } else {
    std::fprintf(stderr, "note: ethers not installed (tests/chain/node_modules); libsecp256k1 was the oracle\n");
  }
  EXPECT_EQ(net.pool(p0).available.size(), 1u);  // one presignature per request at each signer
  EXPECT_EQ(net.pool(p1).available.size(), 1u);

  // Restart the first presigning party: the wallet is read back from its key store, presignatures
  // are gone (they live in memory only), and ids keep counting past the ones handed out.
  const auto consumed_before = net.pool(p0).consumed_ids;
  ASSERT_EQ(consumed_before.size(), 2u);
  const auto material_before = *net.h(p0).wallets().at(kWallet).ecdsa_key_material;
  net.restart(p0);
  const auto& reloaded = net.h(p0).wallets().at(kWallet);
  EXPECT_TRUE(reloaded.use_ecdsa);
  EXPECT_EQ(*reloaded.ecdsa_key_material, material_before);
  EXPECT_TRUE(net.pool(p0).available.empty());
  EXPECT_EQ(net.pool(p0).consumed_ids, consumed_before);
  EXPECT_GT(net.h(p0).presign_pool().next_id(), *consumed_before.rbegin());
  // Signing right after the restart cannot reuse anything: p0 has no presignature, so the request
  // only completes once a fresh session has filled the pools again.
  net.submit(p2, net.request("req-after-restart", Bytes(32, 0x01)));
  net.settle();
  EXPECT_NE(net.session(p2, "req-after-restart")->round, sessions::SigningRound::Complete);
}


// The loader hands out only whole committees whose every line is the share it claims to be.
// Rounds that beat their start: strangers open at most half of the keys, each source a few, and a
// key a stranger opened gives its room back when it goes.
TEST(EcdsaEarlyBuffer, StrangersOpenAtMostHalfOfTheKeys) {
  EarlyBuffer<int> buffer{EarlyLimits{.keys = 8, .per_key = 4, .keys_per_source = 3}};
  const Instant now = Clock::now();
  std::size_t opened = 0;
  for (int s = 0; s < 4; ++s)
    for (int k = 0; k < 3; ++k)
      opened += buffer.add("s" + std::to_string(s) + "-" + std::to_string(k), "stranger-" + std::to_string(s), 1, 1,
                           now, /*stranger=*/true);
  EXPECT_EQ(opened, 4u);
  EXPECT_TRUE(buffer.add("s0-0", "stranger-9", 2, 1, now, true));  // a key already open takes more
  for (int m = 0; m < 4; ++m) EXPECT_TRUE(buffer.add("m" + std::to_string(m), "member-" + std::to_string(m), 1, 1, now));
  EXPECT_FALSE(buffer.add("m4", "member-4", 1, 1, now));  // all 8 keys taken
  EXPECT_EQ(buffer.take("s0-0").size(), 2u);
  EXPECT_TRUE(buffer.add("s-late", "stranger-9", 1, 1, now, true));
  EXPECT_FALSE(buffer.add("s-later", "stranger-8", 1, 1, now, true));
}

TEST(EcdsaKeyFixture, LoaderRefusesWhatItCouldNotHandOutWhole) {
  std::ifstream in(kKeyFixtureFile);
  ASSERT_TRUE(in) << kKeyFixtureFile;
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);)
    if (!l.empty() && l[0] != '#') lines.push_back(l);
  ASSERT_EQ(lines.size(), 6u);  // 2-of-3, then 3-of-3
  auto joined = [](const std::vector<std::string>& ls) {
    std::string out = "# a comment\n\n";
    for (const auto& l : ls) out += l + "\n";
    return out;
  };
  auto whole = testing::parse_key_fixture(joined(lines));
  ASSERT_TRUE(whole) << whole.error();
  auto other_key = (*whole)[0].parties[1];
  other_key.group_public_key = (*whole)[1].parties[1].group_public_key;
  auto other_index = (*whole)[0].parties[1];
  other_index.party_index = 2;
  auto other_threshold = (*whole)[1].parties[0];
  other_threshold.threshold = 2;
  const struct {
    const char* what;
    std::vector<std::string> lines;
    const char* error;
  } kBroken[] = {
      {"a party missing", {lines[0], lines[2], lines[3], lines[4], lines[5]}, "has no share of party 1"},
      {"a party twice", {lines[0], lines[1], lines[1], lines[2]}, "a second share of party 1"},
      {"another committee's group key", {lines[0], storage::to_json(other_key), lines[2]}, "its group key is not"},
      {"an index that is not its share's", {lines[0], storage::to_json(other_index), lines[2]},
       "differs from its key share's"},
      {"a threshold that is not its share's", {storage::to_json(other_threshold), lines[1], lines[2]},
       "differs from its key share's"},
      {"a line that is no key material", {lines[0], "{}", lines[2]}, "key fixture line 4: "},
      {"nothing", {}, "no key material"},
  };
  for (const auto& b : kBroken) {
    auto r = testing::parse_key_fixture(joined(b.lines));
    ASSERT_FALSE(r) << b.what;
    EXPECT_NE(r.error().find(b.error), std::string::npos) << b.what << ": " << r.error();
  }
}

std::vector<std::string> held_sessions(const ecdsa::WalletPresignPool& pool) {
  std::vector<std::string> out;
  for (const auto& e : pool.available) out.push_back(e.session_id);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return ecdsa::session_precedes(a, b); });
  return out;
}

WipedBytes encode_presign(Presign::Body body) { return base::compact::encode<WipedBytes>(Presign{std::move(body)}); }

// The online round when the committee does not behave: pools in different orders or one collection
// apart, forged final signatures, a member without a presignature, a request that failed at one
// member before the others signed, a partial that overtakes its sign request, and presigning rounds
// that overtake their announcement.
TEST(EcdsaCommittee, SigningSurvivesDivergentPoolsForgeriesAndReordering) {
  EcdsaNet net(3, 11);
  net.load_wallet(checked_in_keys(3, 2));
  net.replenish();
  const std::size_t p0 = net.node_of_party(0), p1 = net.node_of_party(1), p2 = net.node_of_party(2);
  const std::string wallet_address = net.address(0);
  auto sessions = held_sessions(net.pool(p0));
  ASSERT_EQ(sessions.size(), 3u);
  ASSERT_EQ(held_sessions(net.pool(p1)), sessions);

  {
    SCOPED_TRACE("pools holding the same sessions in different arrival orders pick the same one");
    auto moved = net.h(p1).presign_pool().pop_by_session_id(kWallet, sessions[0]);
    ASSERT_TRUE(moved);
    (void)net.h(p1).presign_pool().push_presignature_with_session(kWallet, sessions[0], std::move(moved->second));
    ASSERT_NE(net.pool(p1).available.front().session_id, sessions[0]);  // oldest by arrival is another one
    net.submit(p2, net.request("r-order", Bytes(32, 0x11)));
    net.pump_until([&] { return net.complete_everywhere("r-order"); }, "r-order");
    // Exactly one presignature spent at each signer, the same one.
    EXPECT_EQ(held_sessions(net.pool(p0)), (std::vector<std::string>{sessions[1], sessions[2]}));
    EXPECT_EQ(held_sessions(net.pool(p1)), (std::vector<std::string>{sessions[1], sessions[2]}));
  }
  {
    SCOPED_TRACE("pools one collection apart still combine: the other session is answered");
    ASSERT_TRUE(net.h(p0).presign_pool().pop_by_session_id(kWallet, sessions[1]));
    net.submit(p0, net.request("r-apart", Bytes(32, 0x22)));
    net.pump_until([&] { return net.complete_everywhere("r-apart"); }, "r-apart");
    EXPECT_EQ(secp_recover(*net.session(p2, "r-apart")->signature, ecdsa::message_hash(Bytes(32, 0x22))), wallet_address);
    // Party 1 answered the session party 0 named and spent nothing else.
    EXPECT_EQ(held_sessions(net.pool(p1)), (std::vector<std::string>{sessions[1]}));
  }

  net.replenish();
  ASSERT_EQ(net.pool(p0).available.size(), 3u);
  const Bytes m(32, 0x33);
  const auto hash = ecdsa::message_hash(m);
  {
    SCOPED_TRACE("forged final signatures are ignored; a member without a presignature waits, then fails");
    net.c.tamper = [&](Delivery& d) { return !(d.to == p2 && is_partial_sig(d)); };
    net.h(p2).on_ecdsa_sign_request("r-forged", kWallet, m);
    Bytes random(65, 0x5a);
    random[64] = 27;
    std::array<std::uint8_t, 32> other_key{};
    other_key.fill(0x44);
    secp256k1_ecdsa_recoverable_signature rs;
    ASSERT_EQ(secp256k1_ecdsa_sign_recoverable(crypto::secp_context(), &rs, hash.data(), other_key.data(), nullptr, nullptr), 1);
    Bytes by_other(65);
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(crypto::secp_context(), by_other.data(), &recid, &rs);
    by_other[64] = static_cast<std::uint8_t>(27 + recid);
    const Bytes other_digest = *net.session(p2, "r-apart")->signature;  // the wallet's, over another digest
    for (const Bytes& forged : {random, by_other, other_digest}) {
      net.c.inject(p0, std::string(topics::kEcdsaPresignTopic), encode_presign(Presign::EcdsaFinalSig{"r-forged", forged}));
    }
    net.settle();
    ASSERT_TRUE(net.session(p2, "r-forged"));
    EXPECT_EQ(net.session(p2, "r-forged")->round, sessions::SigningRound::Started) << "no failure while partials can come";
    net.h(p2).tick(Clock::now() + sessions::kSigningTimeout + 1s);
    auto results = net.h(p2).session_manager().take_signing_results();
    ASSERT_EQ(results.size(), 3u);  // r-order, r-apart and r-forged
    auto failed = std::find_if(results.begin(), results.end(), [](const auto& r) { return r.request_id == "r-forged"; });
    ASSERT_NE(failed, results.end());
    EXPECT_TRUE(failed->failed);
    EXPECT_EQ(failed->value, "FAILED:" + std::string(kNoPresignatureText));
  }
  Bytes first;
  {
    SCOPED_TRACE("a signature made after the failure was recorded replaces it");
    net.h(p0).on_ecdsa_sign_request("r-forged", kWallet, m);
    net.h(p1).on_ecdsa_sign_request("r-forged", kWallet, m);
    net.pump_until([&] { return net.session(p2, "r-forged") && net.session(p2, "r-forged")->signature; }, "r-forged at p2");
    first = *net.session(p0, "r-forged")->signature;
    EXPECT_EQ(*net.session(p2, "r-forged")->signature, first);
    auto results = net.h(p2).session_manager().take_signing_results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].failed);
    EXPECT_EQ(results[0].value, base::to_hex(first));
    net.c.tamper = nullptr;
  }
  {
    SCOPED_TRACE("a completed session keeps its signature");
    for (std::size_t i : {p0, p1}) net.h(i).on_ecdsa_sign_request("r-again", kWallet, m);
    net.pump_until([&] { return net.session(p0, "r-again")->signature && net.session(p1, "r-again")->signature; }, "r-again");
    const Bytes second = *net.session(p0, "r-again")->signature;
    ASSERT_NE(second, first);  // another nonce over the same digest: also the wallet's signature
    EXPECT_EQ(secp_recover(second, hash), wallet_address);
    net.c.inject(p1, std::string(topics::kEcdsaPresignTopic), encode_presign(Presign::EcdsaFinalSig{"r-forged", second}));
    net.settle();
    EXPECT_EQ(*net.session(p0, "r-forged")->signature, first);
  }
  {
    SCOPED_TRACE("a partial that overtakes its sign request waits for it");
    net.h(p0).on_ecdsa_sign_request("r-early", kWallet, Bytes(32, 0x55));
    net.settle();
    ASSERT_FALSE(net.session(p1, "r-early"));
    net.h(p1).on_ecdsa_sign_request("r-early", kWallet, Bytes(32, 0x55));
    ASSERT_TRUE(net.session(p1, "r-early"));
    EXPECT_EQ(net.session(p1, "r-early")->round, sessions::SigningRound::Complete) << "combined on the spot";
  }
  {
    SCOPED_TRACE("only a session's lowest party may announce it");
    net.c.inject(p1, std::string(topics::kEcdsaPresignTopic),
                 encode_presign(Presign::InitPresign{kWallet + "-replenish-1-0", kWallet, {0, 1}}));
    net.settle();
    EXPECT_TRUE(net.h(p0).ecdsa().pending_presigning().empty());
  }
  {
    SCOPED_TRACE("rounds that overtake their announcement are replayed when it arrives");
    std::vector<Delivery> held;
    net.c.tamper = [&](Delivery& d) {
      if (d.to == p1 && as_init_presign(d)) {
        held.push_back(Delivery{d.to, d.topic, d.from, d.data});
        return false;
      }
      return true;
    };
    net.pool_clock += 31s;
    net.h(p0).trigger_presigning_replenishment();
    net.pump_until(
        [&] {
          if (held.empty()) return false;
          auto init = as_init_presign(held.front());
          return net.h(p1).ecdsa().early_rounds(init->session_id) > 0;
        },
        "an early presigning round at party 1");
    net.c.tamper = nullptr;
    for (const auto& d : held) net.h(p1).handle_message(d.topic, net.c.node(d.from).identity.peer_id(), d.data);
    net.pump_until([&] { return net.h(p0).ecdsa().pending_presigning().empty() && net.h(p1).ecdsa().pending_presigning().empty(); },
                   "the sessions");
    EXPECT_EQ(net.pool(p0).available.size(), 3u);
    EXPECT_EQ(net.pool(p1).available.size(), 4u);  // with the session party 0 no longer holds
    EXPECT_EQ(net.pool(p1).failures, 0u);
  }
}

// A presigning party restarted between presigning and signing comes back with an empty pool,
// while party 0 still holds its halves of the sessions that were lost. The next requests still
// sign, with presignatures made after the restart, and nothing handed out before the restart is
// handed out again.
TEST(EcdsaCommittee, PartyRestartedBetweenPresigningAndSigningSignsWithFreshPresignatures) {
  TempDir dir;
  EcdsaNet net(3, 17, dir.path());
  net.load_wallet(checked_in_keys(3, 2));
  net.replenish();
  const std::size_t p0 = net.node_of_party(0), p1 = net.node_of_party(1), p2 = net.node_of_party(2);
  net.submit(p2, net.request("r-before", Bytes(32, 0x61)));
  net.pump_until([&] { return net.complete_everywhere("r-before"); }, "r-before");
  const auto lost = held_sessions(net.pool(p1));
  ASSERT_EQ(lost.size(), 2u);
  const auto consumed_before = net.pool(p1).consumed_ids;
  ASSERT_EQ(consumed_before.size(), 1u);

  net.restart(p1);
  EXPECT_TRUE(net.pool(p1).available.empty());
  EXPECT_EQ(net.pool(p1).consumed_ids, consumed_before);
  net.replenish();
  ASSERT_EQ(net.pool(p0).available.size(), 5u);  // two it shares with nobody any more, three fresh
  ASSERT_EQ(net.pool(p1).available.size(), 3u);

  for (const char* id : {"r-after-1", "r-after-2"}) {
    SCOPED_TRACE(id);
    const auto held = held_sessions(net.pool(p1));
    const Bytes m(32, static_cast<std::uint8_t>(id[8]));
    net.submit(p2, net.request(id, m));
    net.settle();
    ASSERT_TRUE(net.complete_everywhere(id)) << "the request waits on a presignature that was lost in the restart";
    EXPECT_EQ(secp_recover(*net.session(p0, id)->signature, ecdsa::message_hash(m)), net.address(0));
    // Party 1 spent exactly one presignature, one made after the restart, under a new id.
    const auto after = held_sessions(net.pool(p1));
    ASSERT_EQ(after.size(), held.size() - 1);
    std::vector<std::string> spent;
    std::set_difference(held.begin(), held.end(), after.begin(), after.end(), std::back_inserter(spent),
                        [](const auto& a, const auto& b) { return ecdsa::session_precedes(a, b); });
    ASSERT_EQ(spent.size(), 1u);
    EXPECT_EQ(std::find(lost.begin(), lost.end(), spent[0]), lost.end());
    EXPECT_GT(*net.pool(p1).consumed_ids.rbegin(), *consumed_before.rbegin());
  }
}

// Party 0 goes away for good: no heartbeat of it arrives any more and nothing reaches it or comes
// from it. Once the others no longer count it live, party 1 announces sessions of parties 1 and 2
// (its sessions with party 0 neither count towards its pool's level nor are named), names the
// presignature of each request, and the wallet signs. A session naming party 0 is refused.
TEST(EcdsaCommittee, PartyZeroGoneForGoodLeavesTheOthersToPresignAndSign) {
  EcdsaNet net(3, 19);
  net.load_wallet(checked_in_keys(3, 2));
  net.replenish();
  const std::size_t p0 = net.node_of_party(0), p1 = net.node_of_party(1), p2 = net.node_of_party(2);
  const auto with_0 = held_sessions(net.pool(p1));
  ASSERT_EQ(with_0.size(), 3u);
  ASSERT_TRUE(net.pool(p2).available.empty());

  net.silent.insert(p0);
  net.c.tamper = [&](Delivery& d) { return d.from != p0 && d.to != p0; };
  net.heartbeat_clock += kHeartbeatLiveWindow + 1s;
  net.heartbeats();
  net.h(p2).handle_message(topics::kEcdsaPresignTopic, net.c.node(p0).identity.peer_id(),
                           encode_presign(Presign::InitPresign{kWallet + "-replenish-1-0", kWallet, {0, 2}}));
  EXPECT_TRUE(net.h(p2).ecdsa().pending_presigning().empty()) << "party 0 is not live at party 2";

  net.replenish();
  EXPECT_EQ(net.pool(p1).available.size(), 6u);
  EXPECT_EQ(net.pool(p2).available.size(), 3u);
  EXPECT_TRUE(net.h(p0).ecdsa().pending_presigning().empty());
  EXPECT_EQ(net.pool(p0).available.size(), 3u) << "party 0 took part in nothing";

  std::vector<std::pair<ecdsa::Bytes32, Bytes>> oracle;
  for (const auto& [id, at] : {std::pair{"r-without-0-a", p2}, std::pair{"r-without-0-b", p1}}) {
    SCOPED_TRACE(id);
    const Bytes m(32, static_cast<std::uint8_t>(id[12]));
    net.submit(at, net.request(id, m));
    net.pump_until(
        [&] {
          for (std::size_t i : {p1, p2})
            if (!net.session(i, id) || net.session(i, id)->round != sessions::SigningRound::Complete) return false;
          return true;
        },
        id);
    const Bytes sig = *net.session(p1, id)->signature;
    EXPECT_EQ(*net.session(p2, id)->signature, sig);
    EXPECT_EQ(secp_recover(sig, ecdsa::message_hash(m)), net.address(p1));
    oracle.emplace_back(ecdsa::message_hash(m), sig);
  }
  if (auto recovered = ethers_recover(oracle)) {
    for (const auto& a : *recovered) EXPECT_EQ(a, net.address(p1));
  }
  EXPECT_EQ(held_sessions(net.pool(p1)).size(), 4u);
  for (const auto& s : with_0) {
    EXPECT_TRUE(net.h(p1).presign_pool().holds_session(kWallet, s)) << "a session with party 0 was spent: " << s;
  }
  EXPECT_EQ(net.pool(p2).available.size(), 1u);
}

// Every member presigns and signs when the threshold is the committee size.
TEST(EcdsaCommittee, ThreeOfThreeSignsWithEveryMember) {
  EcdsaNet net(3, 13);
  net.load_wallet(checked_in_keys(3, 3));
  net.replenish();
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(net.pool(i).available.size(), 3u) << i;
  const Bytes m{'t', 'h', 'r', 'e', 'e'};
  net.submit(1, net.request("r-3of3", m));
  net.pump_until([&] { return net.complete_everywhere("r-3of3"); }, "r-3of3");
  EXPECT_EQ(secp_recover(*net.session(0, "r-3of3")->signature, ecdsa::message_hash(m)), net.address(0));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(net.pool(i).available.size(), 2u) << i;
}

// A partial longer than its form allows is dropped where it arrives, so it takes no member's place
// before that member's real partial: each delivery here is overtaken by a copy padded with
// whitespace (valid JSON, one byte past the bound), and the request still signs everywhere.
TEST(EcdsaCommittee, OversizedPartialFromAMemberIsDroppedAndTheRequestSigns) {
  EcdsaNet net(3, 17);
  net.load_wallet(checked_in_keys(3, 3));
  net.replenish();
  const Bytes m{'b', 'i', 'g'};
  std::size_t padded = 0;
  net.c.tamper = [&](Delivery& d) {
    if (!is_partial_sig(d)) return true;
    auto partial = std::get<Presign::EcdsaPartialSig>(base::compact::decode<Presign>(d.data)->body);
    if (partial.request_id != "r-big") return true;
    partial.partial_sig.resize(cggmp::kMaxPartialJsonBytes + 1, ' ');
    net.h(d.to).handle_message(d.topic, net.c.node(d.from).identity.peer_id(), encode_presign(std::move(partial)));
    ++padded;
    return true;
  };
  net.submit(1, net.request("r-big", m));
  net.pump_until([&] { return net.complete_everywhere("r-big"); }, "r-big");
  net.c.tamper = nullptr;
  EXPECT_GE(padded, 2u);
  EXPECT_EQ(secp_recover(*net.session(0, "r-big")->signature, ecdsa::message_hash(m)), net.address(0));
}

// Refresh and reshare move FROST shares only: for an ECDSA wallet both are refused by the member
// asked, a start that reaches the others anyway is nacked, and the CGGMP21 shares still sign.
TEST(EcdsaCommittee, RefreshAndReshareAreRefusedAndTheSharesStillSign) {
  using RM = topics::RefreshMessage;
  EcdsaNet net(3, 29);
  net.load_wallet(checked_in_keys(3, 2));
  const auto now = crypto::auth::unix_now();
  auto refresh = net.h(0).initiate_refresh(kWallet, net.owner.address, net.owner.prove_action(kWallet, "refresh", now), now);
  ASSERT_FALSE(refresh);
  EXPECT_EQ(refresh.error(), "Cannot refresh ECDSA wallet " + std::string(kWallet) +
                               ": key refresh and reshare are not available for threshold-ECDSA (CGGMP21) shares");
  auto reshare = net.h(0).initiate_reshare(kWallet, {net.c.node(2).id}, {}, net.owner.address,
                                           net.owner.prove_action(kWallet, "reshare", now), now);
  ASSERT_FALSE(reshare);
  EXPECT_EQ(reshare.error(), "Cannot reshare ECDSA wallet " + std::string(kWallet) +
                               ": key refresh and reshare are not available for threshold-ECDSA (CGGMP21) shares");

  net.c.inject(0, std::string(topics::kRefreshTopic),
               base::compact::encode<WipedBytes>(
                   RM{RM::InitRefresh{kWallet, 1, net.owner.address, net.owner.prove_action(kWallet, "refresh", now), now}}));
  net.c.run();
  for (std::size_t i : {std::size_t{1}, std::size_t{2}}) {
    SCOPED_TRACE("member " + std::to_string(i));
    bool nacked = false;
    for (const auto* d : net.c.sent_by(i)) {
      auto m = base::compact::decode_exact<RM>(d->data);
      if (!m) continue;
      if (const auto* a = std::get_if<RM::ReshareAborted>(&m->body); a && a->reason == "refused:ecdsa") nacked = true;
    }
    EXPECT_TRUE(nacked);
    EXPECT_TRUE(net.h(i).committee_ops().sessions().empty());
    const auto& keys = net.h(i).wallets().at(kWallet);
    EXPECT_TRUE(keys.use_ecdsa);
    EXPECT_TRUE(keys.ecdsa_key_material.has_value());
    EXPECT_EQ(keys.epoch, 0u);
  }
  net.replenish();
  const Bytes m{'s', 't', 'i', 'l', 'l'};
  net.submit(1, net.request("r-after-refusal", m));
  net.pump_until([&] { return net.complete_everywhere("r-after-refusal"); }, "r-after-refusal");
  EXPECT_EQ(secp_recover(*net.session(0, "r-after-refusal")->signature, ecdsa::message_hash(m)), net.address(0));
}

// What each member tells the sign routes of the wallet's presignatures: the presigning parties
// count their own pool, the member outside them the sessions the announcing party reported complete
// (a stranger's report does not count), and a partial naming a session takes it off everywhere.
TEST(EcdsaCommittee, EveryMemberKnowsHowManyPresignaturesAreReady) {
  EcdsaNet net(4, 11);
  net.load_wallet(checked_in_keys(3, 2), /*members=*/3);
  auto readiness = [&](std::size_t i) { return net.h(i).ecdsa().presign_readiness().at(kWallet); };
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(readiness(i), (PresignReadiness{0, 1})) << "member " << i;
  EXPECT_TRUE(net.h(3).ecdsa().presign_readiness().empty());  // holds no ECDSA wallet

  net.replenish();
  net.settle();
  const std::size_t leader = net.node_of_party(0), second = net.node_of_party(1), outside = net.node_of_party(2);
  const std::size_t made = net.pool(leader).available.size();
  ASSERT_GT(made, 0u);
  EXPECT_EQ(readiness(leader).ready, made);
  EXPECT_EQ(readiness(second).ready, net.pool(second).available.size());
  EXPECT_EQ(readiness(outside).ready, made) << "the member holding none counts the reports";
  EXPECT_TRUE(net.pool(outside).available.empty());

  // A report from outside the committee, of a session nobody made, changes nothing.
  net.c.inject(3, std::string(topics::kEcdsaPresignTopic),
               base::compact::encode<WipedBytes>(Presign{Presign::PresignComplete{kWallet + "-replenish-1-9", kWallet}}));
  net.settle();
  EXPECT_EQ(readiness(outside).ready, made);

  // One signature, asked at the member holding none: its session is spent at every member.
  const Bytes m{'r', 'e', 'a', 'd', 'y'};
  net.submit(outside, net.request("r-ready", m));
  net.pump_until(
      [&] {
        for (std::size_t i = 0; i < 3; ++i) {
          const auto* s = net.session(i, "r-ready");
          if (!s || s->round != sessions::SigningRound::Complete) return false;
        }
        return true;
      },
      "r-ready at the members");
  net.settle();
  EXPECT_EQ(readiness(leader), (PresignReadiness{made - 1, 1}));
  EXPECT_EQ(readiness(outside), (PresignReadiness{made - 1, 1}));
}

// An ECDSA wallet has no owner on chain, so a request for it from the network is the committee's
// own or nobody's. Nodes 0-2 hold a 2-of-3 wallet with pooled presignatures; node 3 is a peer
// outside the committee. Members answer with partial signatures on gossip, so a refusal must come
// before any of them is issued.
TEST(EcdsaCommittee, RequestsFromOutsideTheCommitteeGetNoPartialSignature) {
  EcdsaNet net(4, 1);
  net.load_wallet(checked_in_keys(3, 2), /*members=*/3);
  net.replenish();
  net.settle();  // the presigning reports are in before the requests come
  for (auto& o : net.owners) o->owner = std::string(kNoOwner);  // never registered

  struct Case {
    const char* name;
    std::size_t author;
    bool delegated;
    bool signs;
  };
  // An outsider's request is dropped before anything is checked or said above debug level, so it
  // leaves no session and no refusal: nothing names a reason it was never read for.
  const Case kCases[] = {
      {"delegated, from an outsider", 3, true, false},
      {"any proof, from an outsider", 3, false, false},
      {"its own proof, from a member", 1, false, true},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = "r-outside-" + std::to_string(n++);
    auto r = net.request(id, Bytes{'o', 'u', 't', static_cast<std::uint8_t>(n)});
    if (c.delegated) {
      r.owner_address.reset();
      r.owner_signature.reset();
      r.auth_timestamp.reset();
      r.delegation_id = "grant-1";
    }
    base::testing::LogCapture log("tallowmar_agent::protocol");
    if (c.author < 3) {
      net.submit(c.author, r);  // a member's node publishes it and hands it to itself
    } else {
      net.c.inject(c.author, std::string(topics::kSigningTopic), base::compact::encode<WipedBytes>(topics::SigningMessage{r}));
    }
    net.settle();
    std::size_t partials = 0;
    for (std::size_t i = 0; i < 3; ++i)
      for (const Delivery* d : net.c.sent_by(i))
        if (is_partial_sig(*d) && std::get<Presign::EcdsaPartialSig>(base::compact::decode<Presign>(d->data)->body).request_id == id)
          ++partials;
    if (c.signs) {
      EXPECT_GE(partials, 1u) << log.dump();
    } else {
      EXPECT_EQ(partials, 0u) << log.dump();
      for (std::size_t i = 0; i < 3; ++i) {
        const auto* session = net.session(i, id);
        EXPECT_TRUE(!session || (session->round == sessions::SigningRound::Failed && !session->signature));
      }
      for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(net.session(i, id), nullptr) << "member " << i;
      EXPECT_EQ(log.count("Received sign request " + id), 0u) << log.dump();
      EXPECT_EQ(log.count("no delegation engine configured"), 0u) << log.dump();
    }
  }
}

// A key generation costs two safe primes and the Paillier proofs at every member, so what cannot
// succeed, or is not wanted, never starts one; a run past 900 s is given up and its prime search
// stopped.
// Two members that never see each other on their direct topics: their point-to-point rounds wait,
// the key generation fails at its deadline with the reason, and none of those rounds ever went
// anywhere but the addressee's direct topic.
TEST(EcdsaDirect, KeyGenerationWithMembersThatNeverMeetFailsAtItsDeadline) {
  base::testing::LogCapture log("tallowmar_agent::protocol");

  EcdsaNet net(3, 21);
  net.c.unsubscribe(0, 2);
  net.c.unsubscribe(2, 0);
  const std::string request = ecdsa_dkg_request(kWallet);
  auto waiting_for = [&](std::size_t at, std::size_t peer) {
    for (const auto& m : net.h(at).direct_messaging().outbox())
      if (m.request_id == request && m.peer_id == net.c.node(peer).id) return true;
    return false;
  };
  net.init_dkg(0, net.c.ids(), 2);
  net.pump_until([&] { return waiting_for(0, 2) && waiting_for(2, 0); }, "rounds held back between members 0 and 2");
  EXPECT_FALSE(net.all_hold_wallet());
  for (std::size_t i : {0u, 2u}) {
    ASSERT_TRUE(net.h(i).ecdsa().pending_dkg().contains(kWallet)) << i;
    net.h(i).tick(Clock::now() + kEcdsaDkgTimeout + 1s);
    EXPECT_FALSE(net.h(i).ecdsa().pending_dkg().contains(kWallet)) << i;
    EXPECT_TRUE(net.h(i).direct_messaging().outbox().empty()) << i;
    EXPECT_EQ(net.h(i).direct_in_flight(), 0u) << i;
  }
  const auto reasons = log.starting_with("error ECDSA DKG failed for wallet " + kWallet + ": ");
  for (const auto& line : reasons) {
    EXPECT_NE(line.find("before its deadline"), std::string::npos) << line;
  }
  EXPECT_EQ(reasons.size(), 2u) << log.dump();
  EXPECT_EQ(net.c.published_by(0, topics::direct_topic(net.c.node(2).id)), 0u);
  EXPECT_EQ(net.c.published_by(2, topics::direct_topic(net.c.node(0).id)), 0u);
  for (std::size_t i = 0; i < 3; ++i)
    for (const Delivery* d : net.c.sent_by(i))
      if (!d->data.empty() && d->data[0] == topics::kEcdsaDkgTag) {
        EXPECT_TRUE(topics::direct_topic_peer(d->topic).has_value()) << "a point-to-point round went out on " << d->topic;
      }
}

TEST(EcdsaDkgStart, RefusesWastefulStartsAndGivesUpAfterTheLimit) {
  Committee c(3, 5);
  auto searches_ended = std::make_shared<std::atomic<int>>(0);
  for (std::size_t i = 0; i < 3; ++i) {
    c.node(i).handler->set_ecdsa_prime_source([searches_ended](const std::atomic<bool>* cancel) -> base::Result<ecdsa::PrimePair> {
      while (!cancel->load()) std::this_thread::sleep_for(1ms);
      ++*searches_ended;
      return base::Error{"cancelled"};
    });
  }
  ProtocolHandler& h = *c.node(0).handler;
  const auto ids = c.ids();
  const auto peer = [&](std::size_t i) { return std::optional(c.node(i).identity.peer_id()); };
  using Init = topics::EcdsaDkgMessage::InitEcdsaDkg;
  struct Refused {
    const char* why;
    Init init;
    std::optional<p2p::PeerId> source;
  };
  const Refused refused[] = {
      {"not a member", Init{"w", {ids[1], ids[2]}, 2, {}}, peer(1)},
      {"threshold 0", Init{"w", ids, 0, {}}, std::nullopt},
      {"threshold above the committee", Init{"w", ids, 4, {}}, std::nullopt},
      {"a member listed twice", Init{"w", {ids[0], ids[1], ids[1]}, 2, {}}, std::nullopt},
      {"sent by a peer outside the committee", Init{"w", {ids[0], ids[1]}, 2, {}}, peer(2)},
      {"an id unfit for a topic", Init{"w w", ids, 2, {}}, std::nullopt},
  };
  for (const auto& r : refused) {
    h.on_ecdsa_dkg_init(r.init, r.source);
    EXPECT_TRUE(h.ecdsa().pending_dkg().empty()) << r.why;
  }

  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    h.on_ecdsa_dkg_init(Init{"w", ids, 2, {}}, peer(1));
    ASSERT_EQ(h.ecdsa().pending_dkg().size(), 1u);
    const Instant started = h.ecdsa().pending_dkg().at("w").started_at;
    h.on_ecdsa_dkg_init(Init{"w", ids, 2, {}}, peer(2));  // already running: untouched
    EXPECT_EQ(h.ecdsa().pending_dkg().at("w").started_at, started);
    h.poll_pending_ecdsa_dkg(started + kEcdsaDkgTimeout);
    EXPECT_TRUE(h.ecdsa().pending_dkg().contains("w")) << "900 s exactly is still in time";
    h.poll_pending_ecdsa_dkg(started + kEcdsaDkgTimeout + 1ms);
    EXPECT_FALSE(h.ecdsa().pending_dkg().contains("w"));
  }
  h.on_ecdsa_dkg_init(Init{"w", ids, 2, {}}, peer(1));
  EXPECT_TRUE(h.ecdsa().pending_dkg().empty()) << "a fourth start within the hour";
  // This node's own start is refused before it goes out, with the reason, not published for
  // every member to drop.
  const auto own = h.dkg_start_refusal("w", ids, 2, /*ed25519=*/false, std::nullopt);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->kind, StartRefusal::Limited);
  EXPECT_EQ(own->message,
            "Cannot start the key generation of wallet w: its key generation was started 3 times within the last "
            "3600 s (max 3)");
  EXPECT_FALSE(h.dkg_start_refusal("other", ids, 2, false, std::nullopt)) << "another wallet's starts are its own";

  // The runs that fill the cap must not hold the prime-search threads, or the last abandoned run
  // might never get one to notice its cancellation on.
  h.set_ecdsa_prime_source([](const std::atomic<bool>*) -> base::Result<ecdsa::PrimePair> {
    return base::Error{"not searched"};
  });
  for (std::size_t k = 0; k < kMaxPendingEcdsaDkgs; ++k) h.on_ecdsa_dkg_init(Init{"x" + std::to_string(k), ids, 2, {}});
  EXPECT_EQ(h.ecdsa().pending_dkg().size(), kMaxPendingEcdsaDkgs);
  h.on_ecdsa_dkg_init(Init{"one-too-many", ids, 2, {}});
  EXPECT_FALSE(h.ecdsa().pending_dkg().contains("one-too-many"));

  // The three abandoned runs stopped searching.
  const auto deadline = Clock::now() + 60s;
  while (searches_ended->load() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_GE(searches_ended->load(), 3);
}

}  // namespace
}  // namespace tallowmar::protocol
