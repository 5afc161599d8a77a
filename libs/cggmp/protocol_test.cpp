/*
 * Runs key generation, auxiliary info, presigning and signing with all parties in one process, and
 * checks honest runs as well as refusals. Helpers build one state machine per party, and
 * testing::run passes their messages around, optionally through a callback that can alter them.
 * The end-to-end test chains the stages, sends shares, presignatures and partials through JSON,
 * and lets libsecp256k1, plus ethers where installed, recover the address independently. The
 * remaining tests flip bytes, equivocate, repeat messages or pass bad parameters, and several
 * match the error text to be sure that the intended check fired.
 */
#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <sodium.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>

#include "libs/base/hex.h"
#include "libs/cggmp/aux_info.h"
#include "libs/cggmp/keygen.h"
#include "libs/cggmp/presign.h"
#include "libs/cggmp/signing.h"
#include "libs/cggmp/simulator.h"
#include "libs/cggmp/testing.h"
#include "libs/ec/keccak.h"

namespace cggmp {
namespace testing {
// Has to be called before the run: it makes this Keygen send party `to` a share that the
// receiver's check refuses.
struct KeygenCheat {
  static void corrupt_share(Keygen& k, std::uint16_t to) { k.corrupt_share_for_ = to; }
};
}  // namespace testing

namespace {

// The indices 0 to n − 1: range(3) is {0, 1, 2}.
std::vector<std::uint16_t> range(std::uint16_t n) {
  std::vector<std::uint16_t> v(n);
  for (std::uint16_t k = 0; k < n; ++k) v[k] = k;
  return v;
}

// Party i sits at position i, which is why the runs below can pass range(n) as the list of party
// indices.
std::vector<Keygen> make_keygens(const std::string& sid, std::uint16_t t, std::uint16_t n) {
  std::vector<Keygen> ps;
  for (std::uint16_t i = 0; i < n; ++i) ps.push_back(Keygen::create(sid, i, t, n).value());
  return ps;
}

std::vector<AuxInfoGen> make_aux(const std::string& sid, std::uint16_t n) {
  std::vector<AuxInfoGen> ps;
  for (std::uint16_t i = 0; i < n; ++i) {
    // Ready-made primes spare the tests a slow safe-prime search. A separate index per party gives
    // separate moduli, which the protocol insists on.
    auto [p, q] = testing::fixture_primes(i);
    ps.push_back(AuxInfoGen::create(sid, i, n, p, q).value());
  }
  return ps;
}

// The wallet's Ethereum address from a recovered key: keccak256(X ‖ Y)[12..].
std::array<std::uint8_t, 20> eth_address(const secp256k1_pubkey& pk) {
  std::array<std::uint8_t, 65> u;
  std::size_t len = u.size();
  secp256k1_ec_pubkey_serialize(ec::secp256k1::context(), u.data(), &len, &pk, SECP256K1_EC_UNCOMPRESSED);
  // The uncompressed form is a 0x04 format byte followed by X and Y. The address hash leaves that
  // byte out, hence 64 bytes from offset 1.
  auto h = ec::keccak256(std::span<const std::uint8_t>(u.data() + 1, 64));
  std::array<std::uint8_t, 20> a;
  std::copy(h.begin() + 12, h.end(), a.begin());
  return a;
}

// Recovers the signer of a 65-byte r‖s‖v with libsecp256k1, independently of combine().
std::optional<std::array<std::uint8_t, 20>> recover_address(const std::array<std::uint8_t, 65>& rsv,
                                                            const std::array<std::uint8_t, 32>& hash) {
  const auto* ctx = ec::secp256k1::context();
  // Checked before the subtraction below, because libsecp256k1 treats a recovery id outside 0 to 3
  // as an illegal argument, not as an ordinary failure. 27 becomes id 0 and 28 becomes id 1.
  if (rsv[64] != 27 && rsv[64] != 28) return std::nullopt;
  secp256k1_ecdsa_recoverable_signature rs;
  if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rs, rsv.data(), rsv[64] - 27)) return std::nullopt;
  secp256k1_pubkey pk;
  if (!secp256k1_ecdsa_recover(ctx, &pk, &rs, hash.data())) return std::nullopt;
  return eth_address(pk);
}

// ethers, when a checkout has installed it (tests/chain brings it); std::nullopt when it cannot run.
std::optional<std::vector<std::string>> ethers_recover(const std::vector<std::string>& lines) {
  const std::string dir = CGGMP_ETHERS_DIR;
  // The shell returns non-zero if either the package or the node binary is absent, and the caller
  // then skips this oracle.
  if (std::system(("test -f " + dir + "/ethers/package.json && command -v node >/dev/null").c_str()) != 0)
    return std::nullopt;
  // A writable array, not a string literal, because mkstemp replaces the X characters in place.
  char in_path[] = "/tmp/cggmp-ethers-XXXXXX";
  int fd = mkstemp(in_path);
  if (fd < 0) return std::nullopt;
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  if (write(fd, all.data(), all.size()) != static_cast<ssize_t>(all.size())) return std::nullopt;
  close(fd);
  std::string cmd = "ETHERS_DIR=" + dir + " node " + std::string(CGGMP_TESTDATA) + "/ethers_recover.mjs < " + in_path;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return std::nullopt;
  std::vector<std::string> out;
  char buf[256];
  // fgets returns at most 255 characters at a time, ample for an address line of 42 characters
  // plus its newline.
  while (fgets(buf, sizeof buf, f)) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    out.push_back(line);
  }
  pclose(f);
  // The file is removed after pclose, which waits for the script that reads it.
  unlink(in_path);
  return out;
}

struct Committee {
  std::uint16_t t, n;
};

class EndToEnd : public ::testing::TestWithParam<Committee> {};

// Takes a wallet from key generation to signatures verified outside the library. Each later stage
// works on what was read back from JSON, so a loss in any of the formats would surface as a failed
// signature.
TEST_P(EndToEnd, KeygenAuxPresignSignShuffledVerifiesOutside) {
  const auto [t, n] = GetParam();
  const std::string wallet = "w" + std::to_string(t) + std::to_string(n);
  auto kg = make_keygens("tlwm-keygen-" + wallet, t, n);
  auto cores = testing::run<CoreKeyShare>(kg, range(n), /*seed=*/n);
  ASSERT_TRUE(cores) << cores.error();
  auto ax = make_aux("tlwm-auxinfo-" + wallet, n);
  auto auxes = testing::run<AuxInfo>(ax, range(n), /*seed=*/n + 100);
  ASSERT_TRUE(auxes) << auxes.error();

  std::vector<KeyShare> shares;
  for (std::uint16_t i = 0; i < n; ++i) {
    EXPECT_TRUE(cores.value()[i].shared_public_key == cores.value()[0].shared_public_key);
    auto ks = combine_key_share(std::move(cores.value()[i]), std::move(auxes.value()[i]));
    ASSERT_TRUE(ks) << ks.error();
    // What the agent stores and reads back.
    auto text = key_share_to_json(ks.value());
    auto back = key_share_from_json(text.view());
    ASSERT_TRUE(back) << back.error();
    // Parsed a second time with a plain JSON reader to pin the field's place and hex form, which a
    // round trip through our own code could not show.
    auto j = nlohmann::json::parse(text.view());
    EXPECT_EQ(j["core"]["shared_public_key"].get<std::string>(), point_hex(ks.value().core.shared_public_key));
    shares.push_back(std::move(back).value());
  }
  // The parties agree on this key, so the first share can stand for all of them when signatures
  // are checked.
  const Point y = shares[0].core.shared_public_key;
  secp256k1_pubkey ypk = *y.raw();
  const auto wallet_address = eth_address(ypk);

  // Signers [0 … t−1]; with t = 1 two signers still have to run presigning.
  std::vector<std::uint16_t> signers = range(std::max<std::uint16_t>(t, 2));
  std::vector<std::string> oracle_lines;
  // Two sessions over the same shares show that presigning leaves a share reusable. The session
  // number goes into the id, so the runs have different ids.
  for (int session = 0; session < 2; ++session) {
    std::vector<Presign> ps;
    for (auto s : signers) {
      auto p = Presign::create("tlwm-presign-" + wallet + "-s" + std::to_string(session), shares[s], signers);
      ASSERT_TRUE(p) << p.error();
      ps.push_back(std::move(p).value());
    }
    // The signer list maps positions in ps to protocol indices, as it does for range(n) above.
    auto presigs = testing::run<Presignature>(ps, signers, /*seed=*/session + 7);
    ASSERT_TRUE(presigs) << presigs.error();
    std::array<std::uint8_t, 32> hash;
    randombytes_buf(hash.data(), hash.size());
    std::vector<PartialSignature> partials;
    for (auto& p : presigs.value()) {
      // Through the JSON forms, as the pool and the wire carry them.
      auto text = presignature_to_json(p);
      auto back = presignature_from_json(text.view());
      ASSERT_TRUE(back) << back.error();
      // The presignature is moved in because it may sign one message only; the type cannot be
      // copied.
      auto partial = issue_partial(std::move(back).value(), hash);
      auto ptext = partial_to_json(partial);
      partials.push_back(partial_from_json(ptext).value());
    }
    auto sig = combine(partials, y, hash);
    ASSERT_TRUE(sig) << sig.error();
    // Bytes 0 to 31 are r, 32 to 63 are s and 64 is v, so rsv[32] below is the top byte of s.
    auto rsv = sig.value().to_rsv();
    // Low s: the upper half of n would start with 0x7f… or above.
    EXPECT_LT(rsv[32], 0x80);
    auto recovered = recover_address(rsv, hash);
    ASSERT_TRUE(recovered);
    EXPECT_EQ(*recovered, wallet_address);
    // One line per signature, the hash and then the 65 bytes, in the form the script reads from
    // its input.
    oracle_lines.push_back(base::to_hex(hash) + " " + base::to_hex(rsv));

    // A tampered partial never yields a signature.
    auto bad = partials;
    bad[0].sigma += Scalar::one();
    EXPECT_FALSE(combine(bad, y, hash));
    // Too few partials do not either.
    EXPECT_FALSE(combine(std::span(partials).first(partials.size() - 1), y, hash));
  }
  // ethers' recoverAddress on the 65-byte forms names the wallet's address too.
  if (auto recovered = ethers_recover(oracle_lines)) {
    // A script that breaks off prints fewer lines. Without this check, an empty output would pass
    // the loop below unnoticed.
    ASSERT_EQ(recovered->size(), oracle_lines.size());
    for (const auto& a : *recovered) EXPECT_EQ(a, "0x" + base::to_hex(wallet_address));
  } else {
    // Missing ethers does not fail the test, since the libsecp256k1 recovery above has already run
    // for both sessions.
    std::fprintf(stderr, "note: ethers not installed (tests/chain/node_modules); libsecp256k1 was the oracle\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Committees, EndToEnd, ::testing::Values(Committee{2, 3}, Committee{3, 5}),
                         [](const auto& info) {
                           // gtest accepts only letters, digits and underscores in these names;
                           // the two cases become 2of3 and 3of5.
                           return std::to_string(info.param.t) + "of" + std::to_string(info.param.n);
                         });

// Builds a complete 2-of-3 committee for tests that start after key generation. The fixed seeds
// differ between the two stages.
std::vector<KeyShare> two_of_three(const std::string& wallet) {
  auto kg = make_keygens("tlwm-keygen-" + wallet, 2, 3);
  auto cores = testing::run<CoreKeyShare>(kg, range(3), 11).value();
  auto ax = make_aux("tlwm-auxinfo-" + wallet, 3);
  auto aux = testing::run<AuxInfo>(ax, range(3), 12).value();
  std::vector<KeyShare> out;
  for (std::uint16_t i = 0; i < 3; ++i) out.push_back(combine_key_share(std::move(cores[i]), std::move(aux[i])).value());
  return out;
}

// Misbehaviour after key generation, on one shared 2-of-3 committee (building it is the slow part).
TEST(Committee, RefusesTamperingAndMismatchedInputs) {
  auto shares = two_of_three("neg");
  const std::vector<std::uint16_t> signers{0, 1};
  // Creates new Presign objects on every call, since one object serves one run, and puts the
  // session name into the id. An empty callback gives an honest run.
  auto presign_run = [&](const std::string& session, std::function<bool(testing::InFlight&)> tamper) {
    std::vector<Presign> ps;
    for (auto s : signers) ps.push_back(Presign::create("tlwm-presign-neg-" + session, shares[s], signers).value());
    return testing::run<Presignature>(ps, signers, 3, std::move(tamper));
  };
  // A flipped byte in any round reaches a proof or an echo and ends the run.
  for (std::uint8_t round : {1, 2, 3}) {
    // payload[1] holds the round number, so one round is hit per pass. Only signer 1's messages
    // change, and the flipped bit sits in the middle of the payload, away from that header byte.
    auto r = presign_run("t" + std::to_string(round), [round](testing::InFlight& m) {
      if (m.from == 1 && m.payload[1] == round) m.payload[m.payload.size() / 2] ^= 0x40;
      return true;
    });
    EXPECT_FALSE(r) << "tampered round " << int(round);
  }
  // Partials from two different presigning sessions do not combine.
  auto a = presign_run("a", {});
  auto b = presign_run("b", {});
  ASSERT_TRUE(a && b);
  std::array<std::uint8_t, 32> hash{};
  hash[31] = 1;
  // Both partials sign the same hash with the same key shares, so the differing sessions are the
  // sole reason for combine() to refuse.
  std::vector<PartialSignature> mixed{issue_partial(std::move(a.value()[0]), hash),
                                      issue_partial(std::move(b.value()[1]), hash)};
  EXPECT_FALSE(combine(mixed, shares[0].core.shared_public_key, hash));

  // Signer 1 shows signers 0 and 2 two different, individually valid round-1 messages: the echo
  // carried in round 2 catches it.
  {
    const std::vector<std::uint16_t> all{0, 1, 2};
    auto mk = [&](std::uint16_t k) { return Presign::create("tlwm-presign-neg-eq", shares[k], all).value(); };
    // p1a and p1b are both signer 1 under the same id but draw their own k and γ, so each
    // broadcast is valid alone while the ciphertexts differ.
    Presign p0 = mk(0), p1a = mk(1), p1b = mk(1), p2 = mk(2);
    auto o0 = p0.start().value();
    auto o1a = p1a.start().value();
    auto o1b = p1b.start().value();
    auto o2 = p2.start().value();
    ASSERT_TRUE(p0.on_message(1, true, o1a[0].payload));
    // With three signers, this second peer message completes round 1 for p0, and the returned step
    // carries its round 2 messages.
    auto r2_from_0 = p0.on_message(2, true, o2[0].payload);
    ASSERT_TRUE(r2_from_0) << r2_from_0.error();
    ASSERT_TRUE(p2.on_message(1, true, o1b[0].payload));
    ASSERT_TRUE(p2.on_message(0, true, o0[0].payload));
    ASSERT_TRUE(p1a.on_message(0, true, o0[0].payload));
    auto r2_from_1 = p1a.on_message(2, true, o2[0].payload);
    ASSERT_TRUE(r2_from_1) << r2_from_1.error();
    // Picks the round 2 payload addressed to signer 2; these messages are point to point, so each
    // receiver has its own.
    auto to_2 = [](const std::vector<Outgoing>& out) {
      for (const auto& o : out)
        if (o.to == std::uint16_t{2}) return o.payload;
      return std::vector<std::uint8_t>{};
    };
    // Accepted for now, because p2 still waits for signer 1's round 2 message before it processes
    // the round.
    ASSERT_TRUE(p2.on_message(0, false, to_2(r2_from_0.value().out)));
    // p0 and p1a hashed the ciphertexts from o1a while p2 hashed those from o1b, so completing
    // round 2 at p2 exposes the mismatch.
    auto verdict = p2.on_message(1, false, to_2(r2_from_1.value().out));
    ASSERT_FALSE(verdict);
    EXPECT_NE(verdict.error().find("echo check failed"), std::string::npos) << verdict.error();
  }

  // Bad presigning inputs.
  EXPECT_FALSE(Presign::create("s", shares[2], {0, 1})) << "own index not among the signers";
  // Threshold 2, committee 3: {0} is too short, while {0, 0} and {0, 3} are long enough and fail
  // on the repeat and on index 3.
  EXPECT_FALSE(Presign::create("s", shares[0], {0})) << "fewer than the threshold";
  EXPECT_FALSE(Presign::create("s", shares[0], {0, 0})) << "a repeated signer";
  EXPECT_FALSE(Presign::create("s", shares[0], {0, 3})) << "beyond the committee";

  // Key-share JSON that no longer holds together is refused on reading.
  auto text = key_share_to_json(shares[0]);
  auto j = nlohmann::json::parse(text.view());
  struct Case {
    const char* why;
    std::function<void(nlohmann::json&)> edit;
  };
  // Several edits stay well-formed: the scalar 1, another member's public share and the number 5
  // all parse. Refusing them takes checks of the fields against each other, not just of their
  // format.
  const Case cases[] = {
      {"another secret share", [](nlohmann::json& v) { v["core"]["x"] = std::string(63, '0') + "1"; }},
      {"missing shared key", [](nlohmann::json& v) { v["core"].erase("shared_public_key"); }},
      {"public share moved", [&](nlohmann::json& v) { v["core"]["public_shares"][2] = v["core"]["public_shares"][1]; }},
      {"another prime", [](nlohmann::json& v) { v["aux"]["p"] = "05"; }},
      {"an aux entry short", [](nlohmann::json& v) { v["aux"]["parties"].erase(2); }},
      {"hex that is not hex", [](nlohmann::json& v) { v["core"]["shared_public_key"] = "zz"; }},
  };
  for (const auto& c : cases) {
    // Every case edits its own copy, so one edit cannot hide the effect of the next.
    auto v = j;
    c.edit(v);
    EXPECT_FALSE(key_share_from_json(v.dump())) << c.why;
  }
  EXPECT_FALSE(key_share_from_json("{\"core\": ")) << "truncated";
}

TEST(AuxInfo, RefusesASharedModulus) {
  auto [p, q] = testing::fixture_primes(0);
  std::vector<AuxInfoGen> ax;
  ax.push_back(AuxInfoGen::create("tlwm-auxinfo-dup", 0, 2, p, q).value());
  ax.push_back(AuxInfoGen::create("tlwm-auxinfo-dup", 1, 2, p, q).value());
  // create() accepts both parties because each sees only its own primes. The clash appears once
  // the moduli are exchanged.
  auto r = testing::run<AuxInfo>(ax, range(2));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("same modulus"), std::string::npos) << r.error();
  EXPECT_FALSE(AuxInfoGen::create("s", 0, 2, Int(1019), Int(1031))) << "a modulus far below 3072 bits";
  EXPECT_FALSE(AuxInfoGen::create("s", 0, 2, p, p)) << "equal primes";
}

TEST(Keygen, EchoCheckCatchesEquivocatingSender) {
  auto kg = make_keygens("tlwm-keygen-eq", 2, 3);
  // Party 0 shows party 2 a different round-1 message than party 1 sees.
  auto r = testing::run<CoreKeyShare>(kg, range(3), 3, [](testing::InFlight& m) {
    // Alters only the copy for party 2 and only in round 1. Party 1 keeps the original, so the two
    // receivers hold different views.
    if (m.from == 0 && m.to == 2 && m.payload[1] == 1) m.payload[5] ^= 1;
    return true;
  });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("echo check failed"), std::string::npos) << r.error();
}

TEST(Keygen, WrongShareIsCaughtByItsReceiver) {
  auto kg = make_keygens("tlwm-keygen-bad", 2, 3);
  testing::KeygenCheat::corrupt_share(kg[1], 2);
  auto r = testing::run<CoreKeyShare>(kg, range(3), 5);
  ASSERT_FALSE(r);
  // The text names the party that detected the fault first and then the one it blames, so this
  // also pins down who is accused.
  EXPECT_NE(r.error().find("party 2: party 1: sent a share that does not match"), std::string::npos) << r.error();
}

TEST(Keygen, SecondDifferentMessageInARoundIsAnError) {
  auto kg = make_keygens("tlwm-keygen-dup", 2, 3);
  auto out = kg[0].start().value();
  auto k1 = kg[1].start();
  ASSERT_TRUE(k1);
  // In a committee of three, party 1 still waits for party 2, so the round stays open for the
  // repeated messages that follow.
  auto first = kg[1].on_message(0, true, out[0].payload);
  ASSERT_TRUE(first);
  EXPECT_TRUE(kg[1].on_message(0, true, out[0].payload)) << "the same bytes again are a harmless duplicate";
  auto other = out[0].payload;
  other.back() ^= 1;
  auto second = kg[1].on_message(0, true, other);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("two different messages"), std::string::npos);
  // Wrong flag, unknown sender, unknown round.
  auto kg2 = make_keygens("tlwm-keygen-dup2", 2, 3);
  ASSERT_TRUE(kg2[1].start());
  EXPECT_FALSE(kg2[1].on_message(0, false, out[0].payload));
  EXPECT_FALSE(kg2[1].on_message(7, true, out[0].payload));
  auto bad_round = out[0].payload;
  // Byte 1 is the round number, and 9 is not a round of this protocol.
  bad_round[1] = 9;
  EXPECT_FALSE(kg2[1].on_message(0, true, bad_round));
}

TEST(Keygen, MessagesBeforeStartAreKept) {
  // With two parties, a single early message is all that party 1 needs to complete round 1.
  auto kg = make_keygens("tlwm-keygen-early", 2, 2);
  auto out0 = kg[0].start().value();
  // Party 1 hears party 0's round 1 before it starts: its start must then go on to round 2.
  ASSERT_TRUE(kg[1].on_message(0, true, out0[0].payload));
  auto out1 = kg[1].start();
  ASSERT_TRUE(out1) << out1.error();
  // The first entry is party 1's own round 1 message, the second its round 2 message, both
  // returned by the one start() call.
  ASSERT_EQ(out1.value().size(), 2u);
  EXPECT_EQ(out1.value()[1].payload[1], 2) << "the echo follows at once";
}

TEST(Keygen, RejectsImpossibleParameters) {
  // The numbers are index, threshold and size. In turn: a threshold of zero, a threshold of 4
  // among 3, index 3 where 2 is the highest, and a committee of one.
  EXPECT_FALSE(Keygen::create("s", 0, 0, 3));
  EXPECT_FALSE(Keygen::create("s", 0, 4, 3));
  EXPECT_FALSE(Keygen::create("s", 3, 2, 3));
  EXPECT_FALSE(Keygen::create("s", 0, 1, 1));
}

}  // namespace
}  // namespace cggmp
