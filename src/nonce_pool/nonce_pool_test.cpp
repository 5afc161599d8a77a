/*
 * Checks a nonce pool that keeps a queue of pre-made signing nonces for each wallet and writes a
 * nonce's id to RocksDB before handing it out. The usual path is register, replenish, then pop,
 * because an unregistered wallet gets no entries and yields none. The first tests run once per
 * curve and sign with real threshold keys. The store tests then restart, break or kill a pool and
 * read back which ids reached the disk. The last group works in memory on refill sizes, caps and
 * idle wallets, with exact queue lengths.
 */
#include "src/nonce_pool/nonce_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <set>
#include <string>

#include "libs/base/files.h"
#include "libs/base/hex.h"
#include "libs/base/test_log.h"

namespace tallowmar::nonce_pool {
namespace {

// ---- helpers ----

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp overwrites the trailing X's in place, so the template has to be a writable string
    // and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "nonce_pool_test.XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  // Tests declare their TempDir ahead of the pool. Locals are destroyed in reverse order, so the
  // store is closed before its files are removed.
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Turns the compile-time curve type into the run-time value that register_wallet takes. Whatever
// is not Secp256k1 maps to Ed25519.
template <frost::Ciphersuite C>
constexpr CurveType kCurve = std::is_same_v<C, Secp256k1> ? CurveType::Secp256k1 : CurveType::Ed25519;

template <frost::Ciphersuite C>
std::size_t replenish(NoncePool& pool, std::string_view wallet, const frost::KeyPackage<C>& key) {
  // The branch not taken is discarded at compile time. With a plain if, a key package of one curve
  // would also have to compile against the other curve's method.
  if constexpr (std::is_same_v<C, Secp256k1>) return pool.replenish_secp256k1(wallet, key);
  else return pool.replenish_ed25519(wallet, key);
}
template <frost::Ciphersuite C>
std::optional<NoncePair<C>> pop(NoncePool& pool, std::string_view wallet) {
  // Here the discarded branch matters for the result too: the two methods return optionals of
  // different types, and just one fits C.
  if constexpr (std::is_same_v<C, Secp256k1>) return pool.pop_secp256k1_nonce(wallet);
  else return pool.pop_ed25519_nonce(wallet);
}

// A 2-of-3 committee dealt by a trusted dealer.
template <frost::Ciphersuite C>
struct Committee {
  // Kept next to the key packages because aggregating and verifying need the group's public key
  // package, which the dealer hands out with the shares.
  frost::DealtKeys<C> dealt;
  std::map<frost::Identifier<C>, frost::KeyPackage<C>> keys;
  Committee() {
    // The secret is random, so each Committee has its own group key. With a minimum of two
    // signers, two of the three members can sign.
    auto d = frost::split<C>(C::Scalar::random(), /*max_signers=*/3, /*min_signers=*/2);
    // A fatal ASSERT cannot be used in a constructor, hence EXPECT.
    EXPECT_TRUE(d) << d.error();
    dealt = std::move(d).value();
    for (const auto& [id, share] : dealt.shares) keys.emplace(id, frost::key_package_from_secret_share<C>(share).value());
  }
  // Takes the member's number as dealt. The tests use 1 and 3, and at() throws for an identifier
  // that was not dealt.
  const frost::KeyPackage<C>& member(std::uint16_t n) const { return keys.at(frost::Identifier<C>::from_u16(n).value()); }
};

// Joins the hiding and binding commitments into one string that serves as a fingerprint of a nonce
// pair. Commitments are public, so they can be written to a file and compared between processes
// without exposing the nonces.
template <frost::Ciphersuite C>
std::string commitment_hex(const frost::SigningCommitments<C>& c) {
  auto h = c.hiding.to_bytes();
  auto b = c.binding.to_bytes();
  return base::to_hex(std::span<const std::uint8_t>(h->data(), h->size())) +
         base::to_hex(std::span<const std::uint8_t>(b->data(), b->size()));
}

// Built on the first call and then shared, which saves dealing keys in each test. It also works
// before main, where kCrashChild calls it during static initialization.
const Committee<Secp256k1>& secp_committee() {
  static const Committee<Secp256k1> c;
  return c;
}

// Wraps a real RocksDB store and makes its writes fail while `failing` is set.
class FlakyStore : public ConsumedNonceStore {
 public:
  // Takes over a store that is already open, so writes that are allowed through land in the same
  // database that stored_ids reads later.
  explicit FlakyStore(ConsumedNonceStore&& real) : ConsumedNonceStore(std::move(real)) {}
  // The error is returned before the base class is reached, so a failed write leaves no trace on
  // disk.
  base::Result<void> mark_consumed(std::string_view wallet_id, std::uint64_t id) override {
    if (*failing) return base::Error{"Failed to persist consumed nonce " + std::to_string(id) + ": IO error: disk full"};
    return ConsumedNonceStore::mark_consumed(wallet_id, id);
  }
  // Shared because the pool takes ownership of the store. A test copies the pointer first and can
  // then switch failures on and off from outside.
  std::shared_ptr<bool> failing = std::make_shared<bool>(false);
};

// Opens the directory afresh to see what is really on disk. RocksDB locks an open database, so the
// pool using this directory must be destroyed or replaced before the call.
std::set<std::uint64_t> stored_ids(const std::filesystem::path& dir, std::string_view wallet) {
  auto store = ConsumedNonceStore::open(dir);
  EXPECT_TRUE(store) << store.error();
  return store.value()->consumed_ids(wallet);
}

// ---- both suites ----

template <class C>
class NoncePoolSuite : public ::testing::Test {};
// Gives each instance the curve's name in the test output, where gtest would otherwise print an
// index.
struct SuiteNames {
  template <class C>
  static std::string GetName(int) {
    return std::is_same_v<C, Secp256k1> ? "secp256k1" : "ed25519";
  }
};
using Suites = ::testing::Types<Secp256k1, Ed25519>;
TYPED_TEST_SUITE(NoncePoolSuite, Suites, SuiteNames);

// Signs with one pooled nonce and one made on the spot, which shows that a pooled entry is as
// usable as a fresh one all the way to a verified signature.
TYPED_TEST(NoncePoolSuite, DispensedNonceSignsAValidSignature) {
  using C = TypeParam;
  TempDir dir;
  Committee<C> committee;
  auto pool = NoncePool::new_with_storage(dir.path);
  ASSERT_TRUE(pool.persistent());
  pool.register_wallet("w", kCurve<C>);
  ASSERT_EQ(replenish<C>(pool, "w", committee.member(1)), 100u);

  auto pooled = pop<C>(pool, "w");
  ASSERT_TRUE(pooled);
  auto& [nonces, commitments] = *pooled;
  // The two halves of an entry must belong together. The other signers see just the commitments,
  // and a share made from different nonces would not fit them.
  EXPECT_EQ(commitments, nonces.commitments());

  auto [fresh_nonces, fresh_commitments] = frost::commit<C>(committee.member(3).signing_share);
  // Members 1 and 3 meet the threshold of two. Both commitments go into the package before anyone
  // signs, since each share depends on the whole set.
  std::map<frost::Identifier<C>, frost::SigningCommitments<C>> chosen{
      {committee.member(1).identifier, commitments}, {committee.member(3).identifier, fresh_commitments}};
  const std::vector<std::uint8_t> message{'p', 'a', 'y'};
  auto package = frost::make_signing_package<C>(chosen, message);
  // The nonces are moved in because they may sign once only. The check for empty nonces further
  // down relies on this call having cleared them.
  auto s1 = frost::sign<C>(package, std::move(nonces), committee.member(1));
  auto s3 = frost::sign<C>(package, std::move(fresh_nonces), committee.member(3));
  ASSERT_TRUE(s1) << s1.error();
  ASSERT_TRUE(s3) << s3.error();
  EXPECT_TRUE(nonces.empty()) << "signing must consume the dispensed nonces";
  std::map<frost::Identifier<C>, frost::SignatureShare<C>> shares{{committee.member(1).identifier, s1.value()},
                                                                   {committee.member(3).identifier, s3.value()}};
  auto sig = frost::aggregate<C>(package, shares, committee.dealt.public_key_package);
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_TRUE(frost::verify_signature<C>(message, sig.value(), committee.dealt.public_key_package.verifying_key));
}

// Asking for the wrong curve must neither return an entry nor use one up: after both pops 99 of
// 100 remain, so just the matching one counted.
TYPED_TEST(NoncePoolSuite, OtherCurvesQueueYieldsNothing) {
  using C = TypeParam;
  using Other = std::conditional_t<std::is_same_v<C, Secp256k1>, Ed25519, Secp256k1>;
  Committee<C> committee;
  NoncePool pool;
  pool.register_wallet("w", kCurve<C>);
  ASSERT_EQ(replenish<C>(pool, "w", committee.member(1)), 100u);
  EXPECT_FALSE(pop<Other>(pool, "w"));
  EXPECT_TRUE(pop<C>(pool, "w"));
  EXPECT_EQ(pool.total_pooled(), 99u);
}

TYPED_TEST(NoncePoolSuite, DroppingOneWalletsNoncesKeepsOtherWalletsAndTheRegistration) {
  using C = TypeParam;
  Committee<C> committee;
  NoncePool pool;
  for (const char* w : {"changed", "kept"}) {
    pool.register_wallet(w, kCurve<C>);
    ASSERT_EQ(replenish<C>(pool, w, committee.member(1)), 100u);
  }
  ASSERT_TRUE(pop<C>(pool, "kept"));
  // Remembered here so that the later comparison shows dropping leaves the id counter alone,
  // whatever value it has reached.
  const auto next_id = pool.next_id();

  pool.drop_wallet_nonces("changed");
  pool.drop_wallet_nonces("changed");       // twice: nothing more to drop
  pool.drop_wallet_nonces("unregistered");  // not there: nothing happens
  EXPECT_FALSE(pop<C>(pool, "changed"));
  // Two refills make 200, one pop leaves 199, and dropping the 100 entries of "changed" leaves 99.
  EXPECT_EQ(pool.total_pooled(), 99u);
  EXPECT_EQ(pool.next_id(), next_id) << "dropping consumes no ids";
  auto rows = pool.status();
  ASSERT_EQ(rows.size(), 2u);
  // Rows are read by index. "changed" comes before "kept" both in registration order and
  // alphabetically.
  EXPECT_EQ(rows[0].wallet_id, "changed");
  EXPECT_EQ(rows[0].available, 0u);
  // Dropped entries were never dispensed, so they do not count as consumed.
  EXPECT_EQ(rows[0].consumed, 0u);
  EXPECT_EQ(rows[1].available, 99u);
  EXPECT_EQ(rows[1].consumed, 1u);

  // The kept wallet's entries are still the ones made before, and still good.
  auto kept = pop<C>(pool, "kept");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->second, kept->first.commitments());
  // The changed wallet is still registered: it is due for a refill and takes one.
  auto due = pool.wallets_needing_replenishment();
  // Searched for and not compared with the whole list, because "kept" is down to 98 entries and is
  // due for a refill as well.
  EXPECT_NE(std::find(due.begin(), due.end(), std::pair<std::string, CurveType>{"changed", kCurve<C>}), due.end());
  EXPECT_EQ(replenish<C>(pool, "changed", committee.member(1)), 100u);
  // "kept" has 98 left after its second pop, and the new batch adds 100.
  EXPECT_EQ(pool.total_pooled(), 198u);
}

// ---- write-ahead consumption against a real RocksDB ----

TEST(NoncePoolStore, FreshDirectoryStartsAtOneAndRecordsBeforeDispensing) {
  TempDir dir;
  {
    auto pool = NoncePool::new_with_storage(dir.path);
    ASSERT_TRUE(pool.persistent());
    EXPECT_EQ(pool.next_id(), 1u);
    // The mask keeps the permission bits alone. 0700 means that the owner and nobody else can
    // enter the store's directory.
    EXPECT_EQ(base::file_mode(dir.path / "nonce_consumed").value() & 0777, 0700u);
    pool.register_wallet("w", CurveType::Secp256k1);
    ASSERT_EQ(pool.replenish_secp256k1("w", secp_committee().member(1)), 100u);
    ASSERT_TRUE(pool.pop_secp256k1_nonce("w"));
  }
  // One pop records just id 1, the oldest entry. The 99 entries still queued leave nothing on
  // disk, and the next check shows that records are kept per wallet.
  EXPECT_EQ(stored_ids(dir.path, "w"), (std::set<std::uint64_t>{1}));
  EXPECT_TRUE(stored_ids(dir.path, "other").empty());
}

// Ids come from one counter shared by the wallets, so a restart has to look at the records of all
// of them and not just of the wallet being registered.
TEST(NoncePoolStore, RestartContinuesAboveHighestConsumedIdOfAnyWallet) {
  TempDir dir;
  {
    auto pool = NoncePool::new_with_storage(dir.path);
    pool.register_wallet("a", CurveType::Secp256k1);
    pool.register_wallet("b", CurveType::Secp256k1);
    ASSERT_EQ(pool.replenish_secp256k1("a", secp_committee().member(1)), 100u);  // ids 1..100
    ASSERT_EQ(pool.replenish_secp256k1("b", secp_committee().member(1)), 100u);  // ids 101..200
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.pop_secp256k1_nonce("a"));
    ASSERT_TRUE(pool.pop_secp256k1_nonce("b"));  // id 101
  }
  // The first run recorded 1, 2 and 3 for "a" and 101 for "b", so counting resumes at 102. Ids 102
  // to 200 were pooled before but never recorded, and now go to newly made nonces.
  auto pool = NoncePool::new_with_storage(dir.path);
  EXPECT_EQ(pool.next_id(), 102u) << "whatever the wallet; ids pooled but never dispensed are simply skipped";
  pool.register_wallet("a", CurveType::Secp256k1);
  EXPECT_EQ(pool.status().at(0).consumed, 3u) << "a registered again reports its own stored count";
  EXPECT_EQ(pool.status().at(0).available, 0u) << "nonces are never persisted";
  ASSERT_EQ(pool.replenish_secp256k1("a", secp_committee().member(1)), 100u);
  // These five pops take ids 102 to 106, which brings the count for "a" from 3 to 8.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.pop_secp256k1_nonce("a"));
  EXPECT_EQ(pool.status().at(0).consumed, 8u);
  pool = NoncePool();  // closes the store
  EXPECT_EQ(stored_ids(dir.path, "a"), (std::set<std::uint64_t>{1, 2, 3, 102, 103, 104, 105, 106}));
}

TEST(NoncePoolStore, FailedConsumedWriteDispensesNothingAndKeepsTheEntryFirst) {
  TempDir dir;
  auto real = ConsumedNonceStore::open(dir.path);
  ASSERT_TRUE(real) << real.error();
  auto flaky = std::make_unique<FlakyStore>(std::move(*real.value()));
  // Copied before the store is moved into the pool, after which flaky no longer points to
  // anything.
  auto failing = flaky->failing;
  NoncePool pool(std::move(flaky));
  pool.register_wallet("w", CurveType::Secp256k1);
  ASSERT_EQ(pool.replenish_secp256k1("w", secp_committee().member(1)), 100u);

  *failing = true;
  // The entry must stay at the front while its write fails. Had each failed pop thrown one away,
  // the pop that finally succeeds would record id 4 and not 1.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(pool.pop_secp256k1_nonce("w"));
  EXPECT_EQ(pool.total_pooled(), 100u);
  EXPECT_EQ(pool.status().at(0).consumed, 0u);

  *failing = false;
  ASSERT_TRUE(pool.pop_secp256k1_nonce("w"));
  EXPECT_EQ(pool.total_pooled(), 99u);
  pool = NoncePool();
  EXPECT_EQ(stored_ids(dir.path, "w"), (std::set<std::uint64_t>{1})) << "the same entry (id 1) was the one dispensed";
}

TEST(NoncePoolStore, UnopenableStoreFallsBackToMemory) {
  TempDir dir;
  // A plain file where the store's directory belongs makes opening fail. The stream is a
  // temporary, so the file is written and closed by the end of this statement.
  std::ofstream(dir.path / "nonce_consumed") << "not a directory";
  auto pool = NoncePool::new_with_storage(dir.path);
  EXPECT_FALSE(pool.persistent());
  // With no records to read, numbering starts at 1, and the pool still fills and dispenses from
  // memory.
  EXPECT_EQ(pool.next_id(), 1u);
  pool.register_wallet("w", CurveType::Secp256k1);
  ASSERT_EQ(pool.replenish_secp256k1("w", secp_committee().member(1)), 100u);
  EXPECT_TRUE(pool.pop_secp256k1_nonce("w"));
}

TEST(NoncePoolStore, StoreThatCannotBeMadePrivateIsClosedAndNotUsed) {
  TempDir dir;
  // RocksDB opens through a symlink happily; the private-directory check refuses it.
  std::filesystem::create_directory(dir.path / "elsewhere");
  std::filesystem::create_directory_symlink(dir.path / "elsewhere", dir.path / "nonce_consumed");
  auto opened = ConsumedNonceStore::open(dir.path);
  ASSERT_FALSE(opened);
  // rfind with position 0 yields 0 only if the text starts with this prefix. The rest is not
  // compared, as it depends on the temporary path.
  EXPECT_EQ(opened.error().rfind("Failed to secure nonce store: Failed to set directory permissions on ", 0), 0u)
      << opened.error();
  // The pool meets the same refusal and falls back to memory instead of failing to start.
  auto pool = NoncePool::new_with_storage(dir.path);
  EXPECT_FALSE(pool.persistent());
  EXPECT_EQ(pool.next_id(), 1u);
}

// A real process dispenses and is killed with SIGKILL, no destructor run; the next run must not hand
// out any id or nonce the dead one did. The child is this binary re-executed, entered before main.
constexpr const char* kCrashChildEnv = "TL_NONCE_POOL_CRASH_CHILD";
// Both the killed run and the run after it dispense this many, which is where the 14 recorded ids
// at the end come from.
constexpr int kChildDispenses = 7;

// The initializer runs each time the binary starts. Without the environment variable it returns
// false at once and the tests go on as usual; with it, the process never gets to main.
[[maybe_unused]] const bool kCrashChild = [] {
  const char* dir = std::getenv(kCrashChildEnv);
  if (dir == nullptr) return false;
  auto pool = NoncePool::new_with_storage(dir);
  // Each exit code marks a different step that went wrong. The parent prints the wait status, so a
  // failed setup can be told from the intended kill.
  if (!pool.persistent()) std::_Exit(3);
  pool.register_wallet("w", CurveType::Secp256k1);
  if (pool.replenish_secp256k1("w", secp_committee().member(1)) != 100) std::_Exit(4);
  std::ofstream out(std::filesystem::path(dir) / "dispensed.txt");
  for (int i = 0; i < kChildDispenses; ++i) {
    // By the time pop returns, the id must already be in the store. The commitment goes to the
    // file after that, so each line stands for a nonce that was really handed out.
    auto pair = pool.pop_secp256k1_nonce("w");
    if (!pair) std::_Exit(5);
    out << commitment_hex<Secp256k1>(pair->second) << std::endl;  // flushed before the next dispense
  }
  std::raise(SIGKILL);  // dies holding nonces it "was about to use"
  // Reached only if the signal did not end the process, in which case the parent sees an exit code
  // where it expects SIGKILL.
  std::_Exit(6);
}();

TEST(NoncePoolStore, SigkillAfterDispensingNeverLeadsToReuse) {
  TempDir dir;
  // The child goes straight on to exec, so it runs as a fresh process and not as a copy of the
  // test runner with its state.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv(kCrashChildEnv, dir.path.c_str(), 1);
    ::execl("/proc/self/exe", "/proc/self/exe", static_cast<char*>(nullptr));
    // Runs only if exec failed. _Exit skips destructors, so the child's copy of dir does not
    // delete the directory the parent is using.
    std::_Exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

  std::set<std::string> used_by_child;
  std::ifstream in(dir.path / "dispensed.txt");
  for (std::string line; std::getline(in, line);) used_by_child.insert(line);
  // A set drops duplicates, so a size of 7 also shows that the child never dispensed the same
  // nonce twice.
  ASSERT_EQ(used_by_child.size(), static_cast<std::size_t>(kChildDispenses));

  auto pool = NoncePool::new_with_storage(dir.path);
  // The child recorded ids 1 to 7 before it died, so the next free id is 8 although nothing was
  // shut down in order.
  EXPECT_EQ(pool.next_id(), kChildDispenses + 1u);
  pool.register_wallet("w", CurveType::Secp256k1);
  ASSERT_EQ(pool.replenish_secp256k1("w", secp_committee().member(1)), 100u);
  for (int i = 0; i < kChildDispenses; ++i) {
    auto pair = pool.pop_secp256k1_nonce("w");
    ASSERT_TRUE(pair);
    EXPECT_FALSE(used_by_child.contains(commitment_hex<Secp256k1>(pair->second)));
  }
  pool = NoncePool();
  // 14 distinct ids: not one of the second run's coincides with one the killed run consumed.
  EXPECT_EQ(stored_ids(dir.path, "w").size(), 2u * kChildDispenses);
}

TEST(NoncePoolStore, RefusalAndProgressLinesNameIdsNeverNonces) {
  // Set up before the pool exists, so that the lines logged on registering and refilling are
  // captured too.
  base::testing::LogCapture captured("tallowmar_agent::nonce_pool");
  TempDir dir;
  auto real = ConsumedNonceStore::open(dir.path);
  ASSERT_TRUE(real) << real.error();
  auto flaky = std::make_unique<FlakyStore>(std::move(*real.value()));
  *flaky->failing = true;
  auto failing = flaky->failing;
  NoncePool pool(std::move(flaky));
  pool.register_wallet("w", CurveType::Secp256k1);
  // Works although writes are set to fail: making nonces records nothing, and only mark_consumed
  // is broken.
  ASSERT_EQ(pool.replenish_secp256k1("w", secp_committee().member(1)), 100u);
  ASSERT_FALSE(pool.pop_secp256k1_nonce("w"));
  *failing = false;
  auto pair = pool.pop_secp256k1_nonce("w");
  ASSERT_TRUE(pair);

  EXPECT_TRUE(captured.contains("debug Nonce pool: registered wallet w (curve=secp256k1, previously consumed=0)"));
  EXPECT_TRUE(captured.contains("debug Nonce pool: generated 100 secp256k1 nonces for wallet w (pool: 100/500) ["));
  // The tail of this line is the text FlakyStore returns, so the store's own reason must show up
  // unchanged in the log.
  EXPECT_TRUE(captured.contains(
      "warning Nonce pool: REFUSING to dispense secp256k1 nonce 1 for wallet w — write-ahead persistence failed: "
      "Failed to persist consumed nonce 1: IO error: disk full. Nonce stays in pool (safe)."));
  EXPECT_TRUE(captured.contains("debug Nonce pool: popped secp256k1 nonce 1 for wallet w (99 remaining)"));
  const std::string public_hex = commitment_hex<Secp256k1>(pair->second);
  // The hiding nonce is secret, unlike its commitment. Both are looked for in the captured log.
  const auto hiding = pair->first.hiding().to_bytes();
  const std::string secret_hex = base::to_hex(std::span<const std::uint8_t>(hiding.data(), hiding.size()));
  EXPECT_FALSE(captured.contains(secret_hex)) << captured.dump();
  // Looks for the first 20 hex digits, so a shortened print of the commitment would be found as
  // well.
  EXPECT_FALSE(captured.contains(public_hex.substr(0, 20))) << captured.dump();
}

// ---- refill sizes and bounds (in memory) ----

struct RefillCase {
  const char* why;
  std::size_t queued;    // queue length before the call
  std::size_t expected;  // entries the call adds
  // gtest finds this by argument-dependent lookup and prints the sentence when a case fails, not
  // the raw bytes of the struct.
  friend void PrintTo(const RefillCase& c, std::ostream* os) { *os << c.why; }
};
// Each row follows the smaller of 100 and 500 - queued: at 200 the gap is 300 and one batch is
// added, at 480 the gap of 20 decides.
const RefillCase kRefillCases[] = {
    {"an empty queue gets one batch", 0, 100},
    {"far below target still gets at most one batch", 200, 100},
    {"close to target only tops up: 480 gets 20", 480, 20},
    {"a full queue gets nothing", 500, 0},
};
struct NoncePoolRefill : ::testing::TestWithParam<RefillCase> {};
TEST_P(NoncePoolRefill, AddsAtMostOneBatchAndNeverPassesTarget) {
  const auto& c = GetParam();
  NoncePool pool;
  // The loops below reach an exact length by overshooting in batches and popping back. For 480
  // that means five refills to 500, then 20 pops.
  pool.register_wallet("w", CurveType::Secp256k1);
  while (pool.total_pooled() < c.queued) pool.replenish_secp256k1("w", secp_committee().member(1));
  while (pool.total_pooled() > c.queued) ASSERT_TRUE(pool.pop_secp256k1_nonce("w"));
  EXPECT_EQ(pool.replenish_secp256k1("w", secp_committee().member(1)), c.expected) << c.why;
  EXPECT_EQ(pool.total_pooled(), c.queued + c.expected);
  // The busy mark has to be cleared even when the call added nothing, as in the full-queue case.
  EXPECT_FALSE(pool.status().at(0).replenishing);
}
INSTANTIATE_TEST_SUITE_P(Table, NoncePoolRefill, ::testing::ValuesIn(kRefillCases));

struct LowWaterCase {
  const char* why;
  std::size_t queued;
  bool listed;
  friend void PrintTo(const LowWaterCase& c, std::ostream* os) { *os << c.why; }
};
// The threshold is half of the 500 target and counts as low itself, so the rows at 250 and 251 pin
// down which side the limit belongs to.
const LowWaterCase kLowWaterCases[] = {
    {"an empty queue is listed", 0, true},
    {"exactly the threshold (250) is listed", 250, true},
    {"one above the threshold is not", 251, false},
};
struct NoncePoolLowWater : ::testing::TestWithParam<LowWaterCase> {};
TEST_P(NoncePoolLowWater, ListsAWalletAtOrBelowTheThreshold) {
  const auto& c = GetParam();
  NoncePool pool;
  pool.register_wallet("w", CurveType::Secp256k1);
  while (pool.total_pooled() < c.queued) pool.replenish_secp256k1("w", secp_committee().member(1));
  while (pool.total_pooled() > c.queued) ASSERT_TRUE(pool.pop_secp256k1_nonce("w"));
  // Just one wallet is registered, so the list's size tells whether it is on it.
  EXPECT_EQ(pool.wallets_needing_replenishment().size(), c.listed ? 1u : 0u) << c.why;
}
INSTANTIATE_TEST_SUITE_P(Table, NoncePoolLowWater, ::testing::ValuesIn(kLowWaterCases));

TEST(NoncePool, PeriodicDriverGrowsANewWalletByBatchesUpToJustAboveTheThreshold) {
  NoncePool pool;
  pool.register_wallet("w", CurveType::Secp256k1);
  std::vector<std::size_t> lengths;
  // Each tick refills only what is listed. At 0, 100 and 200 the wallet is listed and gains a
  // batch; at 300 it is above 250 and stays there, short of the 500 target.
  for (int tick = 0; tick < 5; ++tick) {
    for (const auto& [wallet, curve] : pool.wallets_needing_replenishment()) {
      ASSERT_EQ(curve, CurveType::Secp256k1);
      pool.replenish_secp256k1(wallet, secp_committee().member(1));
    }
    lengths.push_back(pool.status().at(0).available);
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{100, 200, 300, 300, 300}));
}

TEST(NoncePool, GlobalCapBoundsEveryRefillAndEmptiesTheList) {
  // The cap scaled down: 290 over all wallets, three wallets low.
  NoncePool pool(NoncePoolLimits{.global_cap = 290});
  for (const char* w : {"a", "b", "c"}) pool.register_wallet(w, CurveType::Secp256k1);
  EXPECT_EQ(pool.replenish_secp256k1("a", secp_committee().member(1)), 100u);
  EXPECT_EQ(pool.replenish_secp256k1("b", secp_committee().member(1)), 100u);
  EXPECT_EQ(pool.replenish_secp256k1("c", secp_committee().member(1)), 90u) << "only what the cap leaves";
  EXPECT_EQ(pool.total_pooled(), 290u);
  // All three queues are below the threshold, but with no room under the cap a refill could add
  // nothing, so none is listed.
  EXPECT_TRUE(pool.wallets_needing_replenishment().empty());
  EXPECT_EQ(pool.replenish_secp256k1("a", secp_committee().member(1)), 0u);
  ASSERT_TRUE(pool.pop_secp256k1_nonce("c"));
  // One pop frees one place, and that is enough to list all three again. Whichever wallet refills
  // first takes it, here "b" with a single entry.
  EXPECT_EQ(pool.wallets_needing_replenishment().size(), 3u);
  EXPECT_EQ(pool.replenish_secp256k1("b", secp_committee().member(1)), 1u);
}

// Wallets gone quiet hold the whole (scaled-down) pool; once idle they give back all but their
// floor, a wallet in use is refilled, and a quiet wallet's next dispense makes it active again.
TEST(NoncePool, IdleWalletsGiveBackTheirShareToOnesInUse) {
  auto t = NoncePool::Clock::time_point{} + std::chrono::hours(1000);
  const NoncePoolLimits limits{.target_per_wallet = 100, .batch_size = 100, .global_cap = 200, .idle_floor = 10};
  // The pool reads the time through this lambda, which holds t by reference. Adding to t moves the
  // pool's clock without any waiting.
  NoncePool pool(limits, [&] { return t; });
  const auto& key = secp_committee().member(1);
  for (const char* w : {"a", "b"}) {
    pool.register_wallet(w, CurveType::Secp256k1);
    ASSERT_EQ(pool.replenish_secp256k1(w, key), 100u);
  }
  // Exactly kIdleAfter already counts as idle. "hot" is registered after this step, so it is the
  // one active wallet.
  t += kIdleAfter;
  pool.register_wallet("hot", CurveType::Secp256k1);
  EXPECT_TRUE(pool.wallets_needing_replenishment().empty()) << "the pool is full";
  EXPECT_EQ(pool.replenish_secp256k1("hot", key), 0u);

  // Each idle wallet keeps its floor of 10 and gives back 90, so two of them free 180 and leave
  // 20.
  EXPECT_EQ(pool.give_back_idle(), 180u);
  EXPECT_EQ(pool.give_back_idle(), 0u) << "given back once";
  EXPECT_EQ(pool.total_pooled(), 20u);
  // "a" and "b" are far below the target but idle and at their floor, so they do not compete with
  // "hot" for the room.
  EXPECT_EQ(pool.wallets_needing_replenishment(), (std::vector<std::pair<std::string, CurveType>>{
                                                      {"hot", CurveType::Secp256k1}}));
  EXPECT_EQ(pool.replenish_secp256k1("hot", key), 100u);

  ASSERT_TRUE(pool.pop_secp256k1_nonce("a"));
  EXPECT_EQ(pool.status().at(0).available, 9u);
  // That dispense made "a" active: listed at 9 (at or below 50) and refilled towards 100.
  auto listed = pool.wallets_needing_replenishment();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed.front().first, "a");
  // "a" lacks 91 entries to reach its target of 100, but 119 are pooled already, so the cap
  // decides.
  EXPECT_EQ(pool.replenish_secp256k1("a", key), 81u) << "what the cap of 200 leaves: 200 - 9 - 10 - 100";
}

struct IdleRefillCase {
  const char* why;
  std::chrono::seconds since_last_use;
  std::size_t queued;
  bool listed;
  std::size_t added;  // by one refill
};
TEST(NoncePool, IdleWalletsAreRefilledToTheirFloorOnly) {
  // An active wallet gets a full batch, while an idle one is filled up to 50 and no further: 49
  // gets 1, 50 gets nothing. At 100 the refill adds nothing, and taking the surplus away is left
  // to give_back_idle.
  const IdleRefillCase cases[] = {
      {"active and empty", std::chrono::seconds(0), 0, true, 100},
      {"one second short of idle", kIdleAfter - std::chrono::seconds(1), 0, true, 100},
      {"idle and empty", kIdleAfter, 0, true, 50},
      {"idle one under its floor", kIdleAfter, 49, true, 1},
      {"idle at its floor", kIdleAfter, 50, false, 0},
      {"idle above its floor, not yet given back", kIdleAfter, 100, false, 0},
  };
  for (const auto& c : cases) {
    auto t = NoncePool::Clock::time_point{} + std::chrono::hours(1000);
    NoncePool pool(NoncePoolLimits{}, [&] { return t; });
    pool.register_wallet("w", CurveType::Secp256k1);
    while (pool.total_pooled() < c.queued) pool.replenish_secp256k1("w", secp_committee().member(1));
    while (pool.total_pooled() > c.queued) ASSERT_TRUE(pool.pop_secp256k1_nonce("w"));
    // Moved on only after the queue has its length, because a pop counts as use and would make the
    // wallet active again.
    t += c.since_last_use;
    EXPECT_EQ(pool.wallets_needing_replenishment().size(), c.listed ? 1u : 0u) << c.why;
    EXPECT_EQ(pool.replenish_secp256k1("w", secp_committee().member(1)), c.added) << c.why;
  }
}

TEST(NoncePool, WalletsAreIsolated) {
  NoncePool pool;
  pool.register_wallet("a", CurveType::Secp256k1);
  pool.register_wallet("b", CurveType::Secp256k1);
  // A wallet nobody registered is not created by a refill or a pop. The status further down still
  // has two rows.
  EXPECT_EQ(pool.replenish_secp256k1("unregistered", secp_committee().member(1)), 0u);
  EXPECT_FALSE(pool.pop_secp256k1_nonce("unregistered"));
  ASSERT_EQ(pool.replenish_secp256k1("a", secp_committee().member(1)), 100u);
  EXPECT_FALSE(pool.pop_secp256k1_nonce("b")) << "b's queue is its own";
  auto listed = pool.wallets_needing_replenishment();
  ASSERT_EQ(listed.size(), 2u) << "a at 100 and b at 0 are both at or below 250";
  auto rows = pool.status();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].wallet_id, "a");
  EXPECT_EQ(rows[0].available, 100u);
  EXPECT_EQ(rows[1].available, 0u);
}

TEST(NoncePool, RegisteringTwiceKeepsEntriesAndCurve) {
  NoncePool pool;
  pool.register_wallet("w", CurveType::Secp256k1);
  ASSERT_EQ(pool.replenish_secp256k1("w", secp_committee().member(1)), 100u);
  // The second call asks for another curve, yet the first registration stands. Switching would
  // leave 100 secp256k1 entries queued under an ed25519 wallet.
  pool.register_wallet("w", CurveType::Ed25519);
  auto rows = pool.status();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].curve, "secp256k1");
  EXPECT_EQ(rows[0].available, 100u);
  EXPECT_EQ(rows[0].target, 500u);
}

}  // namespace
}  // namespace tallowmar::nonce_pool
