#include "src/crypto/used_proofs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>


namespace tallowmar::crypto {
namespace {

using Outcome = UsedProofs::Outcome;
constexpr std::uint64_t T = 1'760'000'000;

// A 65-byte signature text whose r || s is `n`.
std::string proof_text(unsigned n, const char* v = "1b") {
  char rs[129];
  std::snprintf(rs, sizeof rs, "%0128x", n);
  return std::string("0x") + rs + v;
}

UsedProofs::Client client(std::uint8_t last) {
  UsedProofs::Client c{};
  c[15] = last;
  return c;
}

TEST(UsedProofs, AProofIsOneProofHoweverItIsSpelled) {
  UsedProofs used(100);
  ASSERT_EQ(used.consume(proof_text(0xabc), T, T), Outcome::Fresh);
  std::string upper = proof_text(0xabc).substr(2);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& spelling : {proof_text(0xabc, "00"), proof_text(0xabc, "1c").substr(2), upper}) {
    EXPECT_TRUE(used.contains(spelling)) << spelling;
    EXPECT_EQ(used.consume(spelling, T, T), Outcome::AlreadyUsed) << spelling;
  }
  // Texts that are no signature are never recorded, nor found.
  for (const std::string& text : {std::string("0xzz"), proof_text(0xabc) + "00", std::string(), std::string("0X") + upper}) {
    EXPECT_EQ(used.consume(text, T, T), Outcome::Fresh) << text;
    EXPECT_FALSE(used.contains(text)) << text;
  }
  EXPECT_EQ(used.size(), 1u);
}

// The total bound holds whoever records: the agent's own entries (charged to nobody) and the
// clients' together. A proof already used stays "used" when the record is full, and room comes
// back as windows close.
TEST(UsedProofs, TheRecordIsBoundedAsAWholeAndPerClient) {
  UsedProofs used(/*per_author=*/3, /*total=*/5);
  EXPECT_EQ(used.consume(proof_text(1), T, T), Outcome::Fresh);
  EXPECT_EQ(used.consume(proof_text(2), T + 10, T), Outcome::Fresh);
  for (unsigned n = 3; n <= 5; ++n) EXPECT_EQ(used.consume(proof_text(n), T, T, client(1)), Outcome::Fresh);
  EXPECT_EQ(used.consume(proof_text(6), T, T, client(1)), Outcome::Full) << "the client's share";
  EXPECT_EQ(used.consume(proof_text(6), T, T, client(2)), Outcome::Full) << "the whole record";
  EXPECT_EQ(used.consume(proof_text(7), T, T), Outcome::Full);
  EXPECT_EQ(used.consume(proof_text(1), T, T, client(2)), Outcome::AlreadyUsed);
  EXPECT_FALSE(used.contains(proof_text(6)));
  EXPECT_EQ(used.size(), 5u);
  EXPECT_EQ(used.held_by(client(1)), 3u);
  EXPECT_EQ(used.held_by(client(2)), 0u);
  // T + 300 is the last second of the windows dated T: one second later four entries leave.
  used.forget_expired(T + 300);
  EXPECT_EQ(used.size(), 5u);
  used.forget_expired(T + 301);
  EXPECT_EQ(used.size(), 1u);
  EXPECT_EQ(used.held_by(client(1)), 0u);
  EXPECT_TRUE(used.contains(proof_text(2)));
  EXPECT_EQ(used.consume(proof_text(6), T + 1, T + 301, client(2)), Outcome::Fresh);
  used.release(proof_text(2));
  EXPECT_FALSE(used.contains(proof_text(2)));
  EXPECT_EQ(used.size(), 1u);
}

// Each author holds its share alone: a client, a member and another member, each at its bound,
// leave room for the next, and a client whose 16 bytes are a member's digest is still not that
// member. The refusal's figures name whose share it is, or the whole record's.
TEST(UsedProofs, EachAuthorHasItsOwnShareAndTheRefusalSaysWhose) {
  using Author = UsedProofs::Author;
  const Author m1 = Author::member("12D3KooWMemberOne"), m2 = Author::member("12D3KooWMemberTwo");
  ASSERT_FALSE(m1 == m2);
  ASSERT_TRUE(m1 == Author::member("12D3KooWMemberOne"));
  const Author twin{m1.key};  // a client whose address has the member's bytes
  UsedProofs used(/*per_author=*/2, /*total=*/9);
  unsigned n = 0;
  const struct {
    const char* who;
    Author author;
    const char* empty;
    const char* full;
  } authors[] = {{"client", client(1), "this client holds 0 (max 2)", "this client holds 2 (max 2)"},
                 {"member", m1, "this member holds 0 (max 2)", "this member holds 2 (max 2)"},
                 {"another member", m2, "this member holds 0 (max 2)", "this member holds 2 (max 2)"},
                 {"a client with the member's bytes", twin, "this client holds 0 (max 2)", "this client holds 2 (max 2)"}};
  for (const auto& a : authors) {
    SCOPED_TRACE(a.who);
    EXPECT_EQ(used.full_reason(a.author), a.empty);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(used.consume(proof_text(++n), T, T, a.author), Outcome::Fresh);
    EXPECT_EQ(used.consume(proof_text(100 + n), T, T, a.author), Outcome::Full);
    EXPECT_EQ(used.held_by(a.author), 2u);
    EXPECT_EQ(used.full_reason(a.author), a.full);
  }
  // Eight entries of four authors; the ninth fills the record, whoever's share still has room.
  EXPECT_EQ(used.consume(proof_text(++n), T, T), Outcome::Fresh);
  const Author newcomer = Author::member("12D3KooWNewcomer");
  EXPECT_EQ(used.consume(proof_text(++n), T, T, newcomer), Outcome::Full);
  EXPECT_EQ(used.full_reason(newcomer), "the agent holds 9 in all (max 9)");
  EXPECT_EQ(used.full_reason(std::nullopt), "the agent holds 9 in all (max 9)");
  // A member's entry given back frees its share only.
  used.release(proof_text(3));
  EXPECT_EQ(used.held_by(m1), 1u);
  EXPECT_EQ(used.consume(proof_text(++n), T, T, m2), Outcome::Full);
  EXPECT_EQ(used.consume(proof_text(++n), T, T, m1), Outcome::Fresh);
}

// How far ahead a proof that goes to the committee may be dated; the past is not this rule's.
TEST(UsedProofs, AProofDatedMoreThanThirtySecondsAheadIsRefused) {
  const struct {
    std::uint64_t timestamp;
    std::optional<std::string> refusal;
  } cases[] = {
      {T - 300, std::nullopt},
      {T, std::nullopt},
      {T + 20, std::nullopt},
      {T + 30, std::nullopt},
      {T + 31, "Timestamp too far in the future (ahead=31s, max=30s)"},
      {T + 60, "Timestamp too far in the future (ahead=60s, max=30s)"},
      {UINT64_MAX, "Timestamp too far in the future (ahead=" + std::to_string(UINT64_MAX - T) + "s, max=30s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(proof_lead_refusal(c.timestamp, T), c.refusal) << c.timestamp;
}

// Against a plain map that forgets every entry whose window closed before each use: the same
// answers and the same size at every step, over a clock that runs forward in small steps and in
// jumps of more than a turn of the wheel, with releases, repeats and many entries a second.
TEST(UsedProofs, AgreesWithAPlainMapOverARunningClock) {
  std::mt19937_64 rng(20261217);
  UsedProofs used(1'000'000);
  std::map<unsigned, std::uint64_t> model;  // proof -> last second
  std::uint64_t now = T, forgotten_at = 0;
  auto forget = [&] {
    if (forgotten_at == now) return;
    std::erase_if(model, [&](const auto& e) { return e.second < now; });
    forgotten_at = now;
  };
  for (int step = 0; step < 100'000; ++step) {
    const auto roll = rng() % 10'000;
    if (roll < 50) {
      now += roll < 1 ? 700 + rng() % 2000 : 1 + rng() % 20;  // now and then a jump past the wheel
    } else if (roll < 300 && !model.empty()) {
      auto it = std::next(model.begin(), static_cast<long>(rng() % model.size()));
      used.release(proof_text(it->first));
      model.erase(it);
    } else {
      const unsigned n = static_cast<unsigned>(rng() % 20'000);
      const std::uint64_t ts = now - 300 + rng() % 601;
      forget();
      const Outcome want = model.contains(n) ? Outcome::AlreadyUsed : Outcome::Fresh;
      if (want == Outcome::Fresh) model.emplace(n, ts + 300);
      ASSERT_EQ(used.consume(proof_text(n), ts, now), want) << "step " << step;
      ASSERT_EQ(used.size(), model.size()) << "step " << step;
    }
  }
}

// A clock that steps back never makes an entry leave early: it leaves once the clock has passed
// its window and the cursor again.
TEST(UsedProofs, AClockSteppingBackKeepsEntriesAtLeastAsLong) {
  UsedProofs used(100);
  used.forget_expired(T + 100);
  ASSERT_EQ(used.consume(proof_text(1), T - 250, T + 40), Outcome::Fresh);  // last second T + 50
  used.forget_expired(T + 60);
  EXPECT_TRUE(used.contains(proof_text(1)));  // the cursor is at T + 100 still
  used.forget_expired(T + 101);
  EXPECT_FALSE(used.contains(proof_text(1)));
  // Dated further ahead than any check admits: still kept for its whole window.
  ASSERT_EQ(used.consume(proof_text(2), T + 2000, T + 101), Outcome::Fresh);
  used.forget_expired(T + 1500);
  EXPECT_TRUE(used.contains(proof_text(2)));
  used.forget_expired(T + 2300);
  EXPECT_TRUE(used.contains(proof_text(2)));
  used.forget_expired(T + 2301);
  EXPECT_FALSE(used.contains(proof_text(2)));
}

}  // namespace
}  // namespace tallowmar::crypto
