/*
 * Exercises the presignature pool together with its on-disk record of consumed ids. The store
 * tests run against real RocksDB directories and check that an id is written down before its
 * presignature leaves the pool, that the record survives a restart, and what happens when it
 * cannot be written or opened. The remaining tests mostly use memory-only pools and a hand-driven
 * clock to pin down queue order, refill levels and back-off, giving back by idle wallets, and the
 * limits per owner and for the whole pool. The last ones fix the session order by which members
 * pick the same session independently.
 */
#include "src/ecdsa/presign_pool.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>

namespace tallowmar::ecdsa {

// A real RocksDB that refuses every write, opened read-only over an existing store.
struct PresignStoreTesting {
  // The directory must already hold a database, because a read-only open does not create one. The
  // check is an EXPECT since ASSERT macros return without a value and cannot be used in a function
  // that returns the store.
  static ConsumedPresignStore open_read_only(const std::filesystem::path& dir) {
    rocksdb::DB* raw = nullptr;
    auto s = rocksdb::DB::OpenForReadOnly(rocksdb::Options{}, dir.string(), &raw);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return ConsumedPresignStore(std::unique_ptr<rocksdb::DB>(raw));
  }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test declares its directory before the pool or database that uses it. Destruction runs in
// reverse, so the database is closed before its files are removed.
struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device rd;
    path = fs::temp_directory_path() /
           ("tl-presign-" + std::to_string(::getpid()) + "-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempDir() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Time moves only when a test changes t. The function returned by fn() holds a pointer to this
// object, so the clock must stay in place and outlive the pool, which is why it is declared first.
// The start of 1000 hours keeps the pool's times well away from the epoch.
struct FakeClock {
  PresignPool::Clock::time_point t = PresignPool::Clock::time_point{} + 1000h;
  PresignPool::Now fn() {
    return [this] { return t; };
  }
};

base::SecretString presig(std::string_view text) { return base::SecretString(text); }

// Puts `n` presignatures of distinct sessions into the wallet's queue.
std::vector<std::uint64_t> fill(PresignPool& pool, const std::string& wallet, int n, std::string_view tag = "s") {
  // Session names restart at 0 on each call while ids keep counting across the whole pool. Filling
  // two wallets with four each gives both the names s0 to s3, but ids 1 to 4 and 5 to 8. The
  // returned ids are in push order.
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < n; ++i) {
    auto id = pool.push_presignature_with_session(wallet, std::string(tag) + std::to_string(i),
                                                  presig("presig-" + std::to_string(i)));
    EXPECT_TRUE(id);
    ids.push_back(*id);
  }
  return ids;
}

TEST(PresignPoolStore, FreshDirectoryIsPrivateAndStartsAtOne) {
  TempDir dir;
  auto pool = PresignPool::new_with_storage(dir.path);
  ASSERT_TRUE(pool.persistent());
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "presign_consumed").c_str(), &st), 0);
  // The mask drops the file type bits that stat reports along with the permissions, leaving read,
  // write and search for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  pool.register_wallet("w");
  EXPECT_EQ(pool.push_presignature_with_session("w", "s", presig("p")), 1u);
}

// Pops ids 1 to 7 by both routes, closes the pool and opens a second one on the same directory.
// The new pool must know those ids as consumed and must not issue any of them again.
TEST(PresignPoolStore, RestartNeverRedispensesAConsumedId) {
  TempDir dir;
  std::set<std::uint64_t> handed_out;
  {
    // The inner scope matters: RocksDB locks its directory for a writer, so the first pool has to
    // be destroyed before the second can open it.
    auto pool = PresignPool::new_with_storage(dir.path);
    pool.register_wallet("wa");
    pool.register_wallet("wb");
    fill(pool, "wa", 4);
    fill(pool, "wb", 4);  // ids 5..8
    for (int i = 0; i < 4; ++i) handed_out.insert(pool.pop_presignature("wa")->id);
    for (int i = 0; i < 3; ++i) handed_out.insert(pool.pop_by_session_id("wb", "s" + std::to_string(i))->first);
    EXPECT_EQ(handed_out, (std::set<std::uint64_t>{1, 2, 3, 4, 5, 6, 7}));
    // Dropped here with id 8 still queued: a crash loses it, and that is fine, it was never used.
  }
  auto pool = PresignPool::new_with_storage(dir.path);
  // Checked before any wallet is registered, so the value comes from the whole store: the highest
  // consumed id is 7, hence 8 is next. Id 8 may be issued again because its first presignature was
  // never handed out.
  EXPECT_EQ(pool.next_id(), 8u);
  pool.register_wallet("wa");
  pool.register_wallet("wb");
  // Registering a wallet brings back its own consumed ids, and the two wallets' records stay
  // apart. The queues themselves are not persisted, so both start empty.
  EXPECT_EQ(pool.wallet("wa")->consumed_ids, (std::set<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(pool.wallet("wb")->consumed_ids, (std::set<std::uint64_t>{5, 6, 7}));
  EXPECT_TRUE(pool.wallet("wa")->available.empty());
  EXPECT_EQ(pool.total_available(), 0u);
  // These three get ids 8, 9 and 10. They are checked both when pushed and when popped.
  for (auto id : fill(pool, "wa", 3)) EXPECT_FALSE(handed_out.contains(id)) << id;
  for (int i = 0; i < 3; ++i) {
    auto popped = pool.pop_presignature("wa");
    ASSERT_TRUE(popped);
    EXPECT_FALSE(handed_out.contains(popped->id)) << popped->id;
  }
}

// Reads the record through a plain RocksDB handle instead of the store's own code, so that a
// change of format made on both the writing and the reading side would still be noticed. Existing
// directories depend on this exact key and value.
TEST(PresignPoolStore, KeysAreWrittenAsTheStoreFormatSays) {
  TempDir dir;
  {
    auto pool = PresignPool::new_with_storage(dir.path);
    pool.register_wallet("wallet-1");
    fill(pool, "wallet-1", 1);
    ASSERT_TRUE(pool.pop_presignature("wallet-1"));
  }
  rocksdb::DB* raw = nullptr;
  ASSERT_TRUE(rocksdb::DB::OpenForReadOnly(rocksdb::Options{}, (dir.path / "presign_consumed").string(), &raw).ok());
  // Takes ownership of the raw handle only after the open has succeeded, so the database is closed
  // when the test ends.
  std::unique_ptr<rocksdb::DB> db{raw};
  std::string value;
  ASSERT_TRUE(db->Get(rocksdb::ReadOptions{}, "presign_consumed:wallet-1:1", &value).ok());
  EXPECT_EQ(value, "1");
}

// A pop that cannot record its id must leave everything as it was: nothing returned, the same
// entry at the front, the same totals and no consumed ids. Three attempts show that repeated
// failures do not wear the queue down either.
TEST(PresignPoolStore, FailedWriteDispensesNothing) {
  TempDir dir;
  const auto store_dir = dir.path / "presign_consumed";
  // The opened store is a temporary that is gone by the end of this statement, so the writer is
  // closed before the read-only handle is opened.
  ASSERT_TRUE(ConsumedPresignStore::open(store_dir));  // create it, then reopen read-only
  PresignPool pool(PresignStoreTesting::open_read_only(store_dir));
  pool.register_wallet("w");
  fill(pool, "w", 3);
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_FALSE(pool.pop_presignature("w")) << attempt;
    EXPECT_EQ(pool.wallet("w")->available.size(), 3u);
    EXPECT_EQ(pool.wallet("w")->available.front().id, 1u);
    EXPECT_EQ(pool.total_available(), 3u);
    EXPECT_TRUE(pool.wallet("w")->consumed_ids.empty());
  }
  // A session another member already signed with is handed out even so.
  auto named = pool.pop_by_session_id("w", "s1");
  ASSERT_TRUE(named);
  // Filling gave s0, s1 and s2 the ids 1, 2 and 3, so s1 is id 2 and carries the text with index
  // 1.
  EXPECT_EQ(named->first, 2u);
  EXPECT_EQ(named->second.view(), "presig-1");
  EXPECT_EQ(pool.wallet("w")->available.size(), 2u);
}

// Pins which texts count as an id. A leading plus and leading zeros are accepted, while a sign
// alone, a minus, blanks and trailing letters are not. The largest 64-bit value still parses, and
// one more is refused instead of wrapping round to 0.
TEST(PresignPoolStore, IdParsingTable) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> id;
  };
  const Case cases[] = {
      {"7", 7},          {"+7", 7},   {"007", 7},  {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt},
      {"7a", std::nullopt}, {" 7", std::nullopt}, {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_consumed_id(c.text), c.id) << '"' << c.text << '"';
}

// A key that does not parse must neither stop the store from opening nor hide the good keys beside
// it. For wallet w, 3 and +9 count, whereas x, the empty id and b:12 are passed over.
TEST(PresignPoolStore, OddKeysAreSkippedOnLoad) {
  TempDir dir;
  const auto store_dir = dir.path / "presign_consumed";
  {
    rocksdb::Options o;
    // RocksDB refuses to open a missing database unless told to create it, and this directory does
    // not exist yet.
    o.create_if_missing = true;
    rocksdb::DB* raw = nullptr;
    ASSERT_TRUE(rocksdb::DB::Open(o, store_dir.string(), &raw).ok());
    std::unique_ptr<rocksdb::DB> db{raw};
    for (const char* k : {"presign_consumed:w:3", "presign_consumed:w:+9", "presign_consumed:w:x",
                          "presign_consumed:w:", "presign_consumed:w:b:12", "presign_consumed:v:40"}) {
      ASSERT_TRUE(db->Put(rocksdb::WriteOptions{}, k, "1").ok());
    }
  }
  auto store = ConsumedPresignStore::open(store_dir);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(store->consumed_ids("w"), (std::set<std::uint64_t>{3, 9}));
  EXPECT_EQ(store->max_consumed_id(), 40u);  // "w:b:12" counts by the text after its last colon
}

// Failure to open the store is not fatal: the pool reports that it is not persistent and goes on
// dispensing from memory, with ids starting at 1.
TEST(PresignPoolStore, UnopenableStoreFallsBackToMemory) {
  TempDir dir;
  // A regular file where the directory should be: RocksDB cannot open it.
  { std::ofstream(dir.path / "presign_consumed") << "not a database"; }
  auto pool = PresignPool::new_with_storage(dir.path);
  EXPECT_FALSE(pool.persistent());
  pool.register_wallet("w");
  fill(pool, "w", 2);
  EXPECT_EQ(pool.pop_presignature("w")->id, 1u);
}

// Taking a session by name from the middle must not disturb the order of the rest. With ids 1 to 4
// queued and 3 taken by name, the plain pops give 1, 2 and 4, and both routes record what they
// consumed.
TEST(PresignPoolQueue, OrderAndNamedSessions) {
  PresignPool pool;
  pool.register_wallet("w");
  fill(pool, "w", 4);  // s0..s3, ids 1..4
  auto mid = pool.pop_by_session_id("w", "s2");
  ASSERT_TRUE(mid);
  EXPECT_EQ(mid->first, 3u);
  EXPECT_FALSE(pool.pop_by_session_id("w", "s2")) << "handed out once";
  EXPECT_FALSE(pool.pop_by_session_id("w", "nope"));
  std::vector<std::uint64_t> order;
  while (auto p = pool.pop_presignature("w")) order.push_back(p->id);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2, 4}));
  EXPECT_EQ(pool.total_available(), 0u);
  EXPECT_EQ(pool.wallet("w")->consumed_ids, (std::set<std::uint64_t>{1, 2, 3, 4}));
}

TEST(PresignPoolQueue, UnregisteredWalletsGetNothing) {
  PresignPool pool;
  EXPECT_FALSE(pool.push_presignature_with_session("ghost", "s", presig("p")));
  // A refused push does not use up an id.
  EXPECT_EQ(pool.next_id(), 1u);
  EXPECT_FALSE(pool.pop_presignature("ghost"));
  EXPECT_FALSE(pool.pop_by_session_id("ghost", "s"));
  // Must neither fail nor create an entry for a wallet that was never registered.
  pool.mark_replenishing("ghost", 3);
  EXPECT_EQ(pool.wallet("ghost"), nullptr);
}

// Registration can be repeated without loss. The clock moves on before the second call so that an
// attempt time stamped anew would differ from the one saved here.
TEST(PresignPoolQueue, RegisteringTwiceKeepsTheFirstEntry) {
  FakeClock clock;
  PresignPool pool(std::nullopt, clock.fn());
  pool.register_wallet("w");
  fill(pool, "w", 2);
  pool.mark_replenishing("w", 5);
  const auto attempt = pool.wallet("w")->last_attempt;
  clock.t += 100s;
  pool.register_wallet("w");
  EXPECT_EQ(pool.wallet("w")->available.size(), 2u);
  EXPECT_EQ(pool.wallet("w")->in_flight, 5u);
  EXPECT_TRUE(pool.wallet("w")->replenishing);
  EXPECT_EQ(pool.wallet("w")->last_attempt, attempt);
}

// The wait starts at 30 s and doubles with each failure up to 240 s: 30, 60, 120, 240. The rows
// with 9 and UINT32_MAX failures make sure that the doubling stops at the cap and does not
// overflow.
TEST(PresignPoolRefill, BackoffTable) {
  struct Case {
    std::uint32_t failures;
    std::chrono::seconds wait;
  };
  const Case cases[] = {{0, 30s}, {1, 60s}, {2, 120s}, {3, 240s}, {9, 240s}, {UINT32_MAX, 240s}};
  for (const auto& c : cases) {
    FakeClock clock;
    PresignPool pool(std::nullopt, clock.fn());
    pool.register_wallet("w");
    // Set directly because the largest count could not be reached by recording failures one at a
    // time.
    pool.wallet_mut("w")->failures = c.failures;
    // The three steps add up to exactly the wait. For 60 s they are 59 s, then 59.999 s, then 60
    // s, and the wallet is listed only at the last, so the limit itself is included.
    clock.t += c.wait - 1s;
    EXPECT_TRUE(pool.wallets_needing_replenishment().empty()) << c.failures;
    clock.t += 999ms;  // still short of the next whole second
    EXPECT_TRUE(pool.wallets_needing_replenishment().empty()) << c.failures;
    clock.t += 1ms;
    auto list = pool.wallets_needing_replenishment();
    ASSERT_EQ(list.size(), 1u) << c.failures;
    EXPECT_EQ(list[0], (std::pair<std::string, std::size_t>{"w", 50}));
  }
}

// Held and in-flight presignatures count together against a low-water mark of 100, which is itself
// low enough to refill: 60 + 40 is listed, 61 + 40 is not. One listing asks for 50 here, even when
// the wallet is empty.
TEST(PresignPoolRefill, LevelTable) {
  struct Case {
    const char* why;
    int available;
    std::size_t in_flight;
    std::optional<std::size_t> count;
  };
  const Case cases[] = {
      {"empty", 0, 0, 50},
      {"exactly the low-water mark", 60, 40, 50},
      {"one above it", 61, 40, std::nullopt},
      {"all in flight", 0, 100, 50},
      {"full", 200, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    PresignPool pool(std::nullopt, clock.fn());
    pool.register_wallet("w");
    fill(pool, "w", c.available);
    // Written directly instead of through mark_replenishing, which would also set the flag that
    // keeps a wallet off the list whatever its level.
    pool.wallet_mut("w")->in_flight = c.in_flight;
    // Passes the first back-off, so the level alone decides the outcome.
    clock.t += 30s;
    auto list = pool.wallets_needing_replenishment();
    if (c.count) {
      ASSERT_EQ(list.size(), 1u) << c.why;
      EXPECT_EQ(list[0].second, *c.count) << c.why;
    } else {
      EXPECT_TRUE(list.empty()) << c.why;
    }
  }
}

// Follows one wallet through a batch of three sessions. The in-flight count goes 3, 2 after a
// failure, 1 after a push and its success, then 0, and a further failure leaves it at 0.
TEST(PresignPoolRefill, SessionLifecycle) {
  FakeClock clock;
  PresignPool pool(std::nullopt, clock.fn());
  pool.register_wallet("w");
  clock.t += 30s;
  ASSERT_EQ(pool.wallets_needing_replenishment().size(), 1u);

  pool.mark_replenishing("w", 3);
  // Far beyond the longest back-off of 240 s, so only the replenishing flag can be keeping the
  // wallet off the list.
  clock.t += 1h;
  EXPECT_TRUE(pool.wallets_needing_replenishment().empty()) << "replenishing wallets are never listed";

  pool.record_session_failure("w");  // any end clears replenishing
  EXPECT_EQ(pool.wallet("w")->in_flight, 2u);
  EXPECT_EQ(pool.wallet("w")->failures, 1u);
  EXPECT_FALSE(pool.wallet("w")->replenishing);
  // Measured from the pool's own stamp, so the test does not depend on which earlier call set it.
  clock.t = *pool.wallet("w")->last_attempt + 59s;
  EXPECT_TRUE(pool.wallets_needing_replenishment().empty()) << "one failure: 60 s";
  clock.t += 1s;
  EXPECT_EQ(pool.wallets_needing_replenishment().size(), 1u);

  ASSERT_TRUE(pool.push_presignature_with_session("w", "s", presig("p")));
  pool.record_session_success("w");
  EXPECT_EQ(pool.wallet("w")->in_flight, 1u);
  // One success clears the count of failures, which brings the wait back to its shortest.
  EXPECT_EQ(pool.wallet("w")->failures, 0u);

  pool.record_session_failure("w");
  pool.record_session_failure("w");
  EXPECT_EQ(pool.wallet("w")->in_flight, 0u) << "never below zero";
}

// Presignatures of sessions with a member that is gone neither count towards the level nor are
// handed out: with party 0 down, a pool full of its sessions is as good as empty.
TEST(PresignPoolRefill, OnlyUsableSessionsCountAndAreHandedOut) {
  FakeClock clock;
  PresignPool pool(std::nullopt, clock.fn());
  pool.register_wallet("w");
  for (int k = 0; k < 150; ++k)
    ASSERT_TRUE(pool.push_presignature_with_session("w", "w-replenish-1-" + std::to_string(k), presig("old"), {0, 1}));
  ASSERT_TRUE(pool.push_presignature_with_session("w", "w-replenish-9-0", presig("new"), {1, 2}));
  // A filter sees the wallet and the parties of a session. This one refuses every session that
  // includes party 0, leaving just the one with parties 1 and 2.
  const PresignPool::Usable without_0 = [](std::string_view wallet, const std::vector<std::uint16_t>& parties) {
    return wallet == "w" && std::find(parties.begin(), parties.end(), 0) == parties.end();
  };
  clock.t += 30s;
  EXPECT_TRUE(pool.wallets_needing_replenishment().empty()) << "151 held, all of them usable";
  // The same queue counts as 151 without the filter, above the mark of 100, but as 1 with it, so
  // the wallet is now listed for a refill.
  auto list = pool.wallets_needing_replenishment(without_0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (std::pair<std::string, std::size_t>{"w", 50}));

  auto popped = pool.pop_earliest_session("w", without_0);
  ASSERT_TRUE(popped);
  EXPECT_EQ(popped->session_id, "w-replenish-9-0");
  // 150 presignatures are still held, yet none passes the filter. They are skipped, not discarded:
  // the unfiltered pop below still finds the earliest of them.
  EXPECT_FALSE(pool.pop_earliest_session("w", without_0));
  EXPECT_EQ(pool.pop_earliest_session("w")->session_id, "w-replenish-1-0");

  // A session given up for a member that left gives its slot back without a back-off.
  pool.mark_replenishing("w", 1);
  pool.record_session_abandoned("w");
  EXPECT_EQ(pool.wallet("w")->in_flight, 0u);
  EXPECT_EQ(pool.wallet("w")->failures, 0u);
  EXPECT_FALSE(pool.wallet("w")->replenishing);
}

// The bound on the whole pool takes effect when wallets are listed, not when presignatures are
// pushed: one wallet can be filled with all 20000. While the pool is full even an empty wallet is
// not listed, and a single pop makes enough room for it to appear.
TEST(PresignPoolRefill, FullPoolListsNoWallet) {
  FakeClock clock;
  PresignPool pool(std::nullopt, clock.fn());
  // Two owners, so that only the bound on the whole pool is at play.
  pool.register_wallet("big", "0xa");
  pool.register_wallet("empty", "0xb");
  fill(pool, "big", static_cast<int>(PresignPool::kMaxTotal));
  clock.t += 30s;
  EXPECT_EQ(pool.total_available(), 20000u);
  EXPECT_TRUE(pool.wallets_needing_replenishment().empty());
  ASSERT_TRUE(pool.pop_presignature("big"));
  auto list = pool.wallets_needing_replenishment();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].first, "empty");
}

// A wallet nobody signs with gives back all but its earliest sessions once it has been idle for
// kIdleAfter (the earliest being what every member picks, in whatever order they arrived), and is
// refilled to that floor only, until it signs again.
TEST(PresignPoolIdle, AQuietWalletKeepsOnlyItsEarliestSessions) {
  FakeClock clock;
  PresignPool pool(std::nullopt, clock.fn());
  pool.register_wallet("w");
  for (int k = 199; k >= 0; --k)  // newest first
    ASSERT_TRUE(pool.push_presignature_with_session("w", "w-replenish-7-" + std::to_string(k), presig("p")));
  // The wallet has not signed since it was registered, so its idle time runs from registration.
  // One second short of the limit nothing is given back.
  clock.t += PresignPool::kIdleAfter - 1s;
  EXPECT_EQ(pool.give_back_idle(), 0u) << "not yet idle";
  clock.t += 1s;
  EXPECT_EQ(pool.give_back_idle(), 200u - PresignPool::kIdleFloor);
  EXPECT_EQ(pool.total_available(), PresignPool::kIdleFloor);
  std::set<std::string> kept;
  // Both sides are sets because the test is about which sessions remain, not where they stand in
  // the queue.
  for (const auto& e : pool.wallet("w")->available) kept.insert(e.session_id);
  std::set<std::string> earliest;
  for (std::size_t k = 0; k < PresignPool::kIdleFloor; ++k) earliest.insert("w-replenish-7-" + std::to_string(k));
  EXPECT_EQ(kept, earliest);
  EXPECT_EQ(pool.give_back_idle(), 0u) << "given back once";
  EXPECT_TRUE(pool.wallets_needing_replenishment().empty()) << "at its floor while idle";

  // Its next signature makes it active: refilled towards the full target again.
  ASSERT_EQ(pool.pop_earliest_session("w")->session_id, "w-replenish-7-0");
  // Moves past the back-off. The wallet holds one less than its floor, but as an active wallet it
  // is measured against the low-water mark again and asks for a full 50.
  clock.t += 30s;
  auto list = pool.wallets_needing_replenishment();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (std::pair<std::string, std::size_t>{"w", 50}));
}

// An active wallet at or below 100 asks for 50, while a quiet one asks only for what is missing
// from its floor: one short asks for 1. A quiet wallet above its floor asks for nothing, even at
// 100, where an active one would be refilled.
TEST(PresignPoolIdle, RefillLevelsOfQuietAndActiveWallets) {
  constexpr auto kFloor = PresignPool::kIdleFloor;
  struct Case {
    const char* why;
    bool quiet;
    int available;
    std::optional<std::size_t> count;
  };
  const Case cases[] = {
      {"active and empty", false, 0, 50},
      {"active at the low-water mark", false, 100, 50},
      {"quiet and empty", true, 0, kFloor},
      {"quiet one under its floor", true, static_cast<int>(kFloor) - 1, 1},
      {"quiet at its floor", true, static_cast<int>(kFloor), std::nullopt},
      {"quiet, above its floor, not yet given back", true, 100, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    PresignPool pool(std::nullopt, clock.fn());
    pool.register_wallet("w");
    fill(pool, "w", c.available);
    // Either step is long enough to pass the first back-off, so the rows differ only in level and
    // idleness.
    clock.t += c.quiet ? PresignPool::kIdleAfter : 30s;
    auto list = pool.wallets_needing_replenishment();
    if (c.count) {
      ASSERT_EQ(list.size(), 1u) << c.why;
      EXPECT_EQ(list[0].second, *c.count) << c.why;
    } else {
      EXPECT_TRUE(list.empty()) << c.why;
    }
  }
}

// Sessions with a member that is gone are the first to go: what stays is what can still sign.
TEST(PresignPoolIdle, UnusableSessionsAreGivenBackFirst) {
  FakeClock clock;
  PresignPool pool(std::nullopt, clock.fn());
  pool.register_wallet("w");
  for (int k = 0; k < 10; ++k)
    ASSERT_TRUE(pool.push_presignature_with_session("w", "w-replenish-1-" + std::to_string(k), presig("old"), {0, 1}));
  for (int k = 0; k < 15; ++k)
    ASSERT_TRUE(pool.push_presignature_with_session("w", "w-replenish-2-" + std::to_string(k), presig("new"), {1, 2}));
  const PresignPool::Usable without_0 = [](std::string_view, const std::vector<std::uint16_t>& parties) {
    return std::find(parties.begin(), parties.end(), 0) == parties.end();
  };
  // The ten unusable sessions belong to run 1 and would sort ahead of the fifteen usable ones of
  // run 2. All fifteen must stay nevertheless, and the places left up to the floor go to the
  // earliest unusable sessions, beginning with w-replenish-1-0.
  clock.t += PresignPool::kIdleAfter;
  EXPECT_EQ(pool.give_back_idle(without_0), 25u - PresignPool::kIdleFloor);
  std::size_t usable = 0;
  for (const auto& e : pool.wallet("w")->available) usable += without_0("w", e.parties);
  EXPECT_EQ(usable, 15u);
  ASSERT_EQ(pool.wallet("w")->available.size(), PresignPool::kIdleFloor);
  EXPECT_EQ(pool.wallet("w")->available.front().session_id, "w-replenish-1-0");  // the earliest of the rest
}

// Wallets gone quiet hold the whole pool: once they give back, a wallet in use is refilled.
TEST(PresignPoolIdle, QuietWalletsLeaveTheRoomToOneInUse) {
  FakeClock clock;
  PresignPool pool(std::nullopt, clock.fn());
  // The test needs this division to come out even, which the assertion on the total below
  // confirms.
  const int quiet = static_cast<int>(PresignPool::kMaxTotal / PresignPool::kTargetPerWallet);
  for (int i = 0; i < quiet; ++i) {
    const std::string id = "quiet-" + std::to_string(i);
    pool.register_wallet(id);
    fill(pool, id, static_cast<int>(PresignPool::kTargetPerWallet));
  }
  ASSERT_EQ(pool.total_available(), PresignPool::kMaxTotal);
  clock.t += PresignPool::kIdleAfter;
  // Registered after the long step so that its own idle time starts now. The 30 s that follow
  // cover its back-off without making it quiet.
  pool.register_wallet("hot");
  clock.t += 30s;
  EXPECT_TRUE(pool.wallets_needing_replenishment().empty()) << "the pool is full";
  // Every quiet wallet is cut down to its floor, so the pool keeps the number of quiet wallets
  // times the floor and frees the rest. Being at their floor, those wallets do not compete with
  // the one in use.
  EXPECT_EQ(pool.give_back_idle(), PresignPool::kMaxTotal - quiet * PresignPool::kIdleFloor);
  auto list = pool.wallets_needing_replenishment();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (std::pair<std::string, std::size_t>{"hot", 50}));
}

// One owner's many wallets ask, held and in flight together, for no more than its share of the
// pool; another owner's wallet is refilled as in a pool of its own.
TEST(PresignPoolOwners, OneOwnersWalletsStayWithinItsShare) {
  // Every refill asked for is made at once; the wallets stay in use. What each owner was given.
  auto refill = [](PresignPool& pool, FakeClock& clock) {
    std::map<std::string, std::size_t> given;
    for (int round = 0; round < 10; ++round) {
      for (const auto& [id, count] : pool.wallets_needing_replenishment()) {
        given[pool.wallet(id)->owner] += count;
        pool.mark_replenishing(id, count);
        for (std::size_t k = 0; k < count; ++k)
          pool.push_presignature_with_session(id, id + "-r" + std::to_string(round) + "-" + std::to_string(k),
                                              presig("p"));
        // Ends the batch, which clears the replenishing flag; otherwise the wallet would not be
        // listed in the next round.
        pool.record_session_success(id);
      }
      clock.t += 1h;  // past every back-off
      // The lambda serves two pools with different wallets, and wallet_mut gives null for a name
      // the pool does not hold. Stamping the last use keeps the hours that pass from making the
      // wallets quiet and lowering their refill level.
      for (const auto& name : {"small", "alone"})
        if (auto* w = pool.wallet_mut(name)) w->last_used = clock.t;
      for (int i = 0; i < 100; ++i)
        if (auto* w = pool.wallet_mut("big-" + std::to_string(i))) w->last_used = clock.t;
    }
    return given;
  };
  FakeClock clock;
  PresignPool pool(std::nullopt, clock.fn());
  for (int i = 0; i < 100; ++i) pool.register_wallet("big-" + std::to_string(i), "0xbig");
  pool.register_wallet("small", "0xsmall");
  clock.t += 30s;
  const auto given = refill(pool, clock);
  EXPECT_EQ(given.at("0xbig"), PresignPool::kMaxPerOwner);

  // The yardstick: a wallet of the same owner, refilled by the same steps but with no other owner
  // beside it.
  FakeClock own_clock;
  PresignPool own(std::nullopt, own_clock.fn());
  own.register_wallet("alone", "0xsmall");
  own_clock.t += 30s;
  refill(own, own_clock);
  EXPECT_EQ(pool.wallet("small")->available.size(), own.wallet("alone")->available.size());
  // Without this, the comparison above would also pass if neither wallet had received anything.
  EXPECT_GT(own.wallet("alone")->available.size(), 0u);
}

struct OrderCase {
  const char* why;
  std::string a, b;
  bool a_first;
};
// Names ending in a run and a session number are compared as numbers, run first. As text, 10 would
// sort before 9 and 1000 before 999, which is what the second and fourth rows rule out. Dashes
// inside the wallet id must not upset the reading of the two numbers.
const OrderCase kOrderCases[] = {
    {"same run: by session number", "w-replenish-100-0", "w-replenish-100-1", true},
    {"numbers, not text: 10 after 9", "w-replenish-100-10", "w-replenish-100-9", false},
    {"earlier run first, whatever the number", "w-replenish-99-2", "w-replenish-100-0", true},
    {"a shorter time is a smaller number", "w-replenish-999-0", "w-replenish-1000-0", true},
    {"a wallet id with dashes", "my-w-replenish-5-1", "my-w-replenish-5-0", false},
    {"ids of another form come after", "w-replenish-100-0", "w-manual", true},
    {"two of another form: by text", "w-a", "w-b", true},
};
// GoogleTest finds this by argument-dependent lookup and prints the reason of a case in place of
// its raw bytes, so it has to stay in the same namespace as the struct.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.why; }
class PresignSessionOrder : public ::testing::TestWithParam<OrderCase> {};
TEST_P(PresignSessionOrder, EveryMemberSortsTheSameWay) {
  const auto& c = GetParam();
  EXPECT_EQ(session_precedes(c.a, c.b), c.a_first);
  // Asking in both directions shows that exactly one of two different ids comes first, so members
  // comparing them in either order agree.
  EXPECT_EQ(session_precedes(c.b, c.a), !c.a_first);
}
INSTANTIATE_TEST_SUITE_P(Table, PresignSessionOrder, ::testing::ValuesIn(kOrderCases));

// Sessions arrive as 2, 0, 1 and get ids 1, 2, 3, so the earliest session, 0, carries id 2, and
// the next one taken carries id 3. The second half reopens the store read-only and finds exactly
// these two ids recorded.
TEST(PresignPoolEarliest, TakesTheEarliestSessionWhateverTheArrivalOrderAndWritesAhead) {
  TempDir dir;
  const auto store_dir = dir.path / "presign_consumed";
  {
    auto store = ConsumedPresignStore::open(store_dir);
    ASSERT_TRUE(store) << store.error();
    // The pool takes over the store, so leaving this scope closes the database for the reopening
    // below.
    PresignPool pool(std::move(store).value());
    pool.register_wallet("w");
    for (const char* s : {"w-replenish-7-2", "w-replenish-7-0", "w-replenish-7-1"}) {
      ASSERT_TRUE(pool.push_presignature_with_session("w", s, base::SecretString(std::string("p-") + s)));
    }
    EXPECT_TRUE(pool.holds_session("w", "w-replenish-7-0"));
    auto first = pool.pop_earliest_session("w");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->session_id, "w-replenish-7-0");
    EXPECT_EQ(first->id, 2u);
    EXPECT_EQ(first->presignature.view(), "p-w-replenish-7-0");
    EXPECT_FALSE(pool.holds_session("w", "w-replenish-7-0"));
    EXPECT_EQ(pool.total_available(), 2u);
    EXPECT_EQ(pool.wallet("w")->consumed_ids, (std::set<std::uint64_t>{2}));
    EXPECT_EQ(pool.pop_earliest_session("w")->session_id, "w-replenish-7-1");
    EXPECT_FALSE(pool.pop_earliest_session("unknown"));
  }
  {
    // A store that refuses the write-ahead gives nothing out.
    PresignPool pool(PresignStoreTesting::open_read_only(store_dir));
    pool.register_wallet("w");
    EXPECT_EQ(pool.wallet("w")->consumed_ids, (std::set<std::uint64_t>{2, 3}));
    ASSERT_TRUE(pool.push_presignature_with_session("w", "w-replenish-8-0", base::SecretString("p")));
    // Unlike a pop by session name, which goes ahead when the write fails, choosing the earliest
    // session is refused and the session stays in the pool.
    EXPECT_FALSE(pool.pop_earliest_session("w"));
    EXPECT_TRUE(pool.holds_session("w", "w-replenish-8-0"));
  }
}

}  // namespace
}  // namespace tallowmar::ecdsa
