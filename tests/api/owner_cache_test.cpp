// The wallet-owner cache: freshness in whole seconds, its bound, failures never stored, one chain
// call for concurrent misses, and the lookup itself against a JSON-RPC node on loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <thread>

#include "src/api/rest/owner_cache.h"
#include "src/api/server/server.h"
#include "src/network/registry/rpc.h"

namespace tallowmar::api {
namespace {

namespace asio = boost::asio;
using rest::WalletOwnerCache;
using Clock = std::chrono::steady_clock;

struct Counted {
  std::atomic<int> calls{0};
  std::string owner = "0x00000000000000000000000000000000000000aa";
  bool fail = false;
  rest::OwnerFetch fetch() {
    return [this](std::string_view, std::string_view, std::string_view) -> base::Result<std::string> {
      ++calls;
      if (fail) return base::Error{"RPC request failed: down"};
      return owner;
    };
  }
};

// co_spawn needs a default-constructible result.
template <class T>
asio::awaitable<std::optional<T>> opt(asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

base::Result<std::string> get(WalletOwnerCache& cache, const std::string& wallet) {
  asio::io_context io;
  auto f = asio::co_spawn(io, opt(cache.get("http://rpc", "0xf", wallet)), asio::use_future);
  io.run();
  return *f.get();
}

TEST(OwnerCache, FreshForTtlInWholeSecondsAndFailuresAreNotStored) {
  Counted chain;
  WalletOwnerCache cache({}, chain.fetch());
  auto t0 = Clock::now();
  Clock::time_point now = t0;
  cache.set_clock([&] { return now; });
  ASSERT_EQ(get(cache, "w1").value(), chain.owner);
  now = t0 + std::chrono::milliseconds(299'900);  // 299 whole seconds: served from the cache
  EXPECT_TRUE(get(cache, "w1"));
  EXPECT_EQ(chain.calls, 1);
  EXPECT_TRUE(get(cache, "W1"));  // keys are exact bytes
  EXPECT_EQ(chain.calls, 2);
  now = t0 + std::chrono::seconds(300);  // expired: asked again, and a failure is not stored
  chain.fail = true;
  auto r = get(cache, "w1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "RPC request failed: down");
  EXPECT_EQ(chain.calls, 3);
  EXPECT_FALSE(cache.cached("w1"));  // the expired entry went when it was read
  chain.fail = false;
  EXPECT_TRUE(get(cache, "w1"));
  EXPECT_EQ(chain.calls, 4);
}

TEST(OwnerCache, BoundedLeastRecentlyUsedFirst) {
  Counted chain;
  rest::OwnerCacheConfig cfg;
  cfg.max_entries = 3;
  WalletOwnerCache cache(cfg, chain.fetch());
  for (const char* w : {"a", "b", "c"}) cache.store(w, "0x1");
  EXPECT_TRUE(cache.cached("a"));  // a is now the most recent
  cache.store("d", "0x1");
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_FALSE(cache.cached("b"));
  EXPECT_TRUE(cache.cached("a"));
  EXPECT_TRUE(cache.cached("d"));
}

// A wallet whose record gives its owner (a creator, or nobody) answers to it at once, whatever the
// chain says, even while the chain is down; the chain is still asked in the background, a record
// naming someone else is told to the conflict sink, and a zero answer is never kept for such a
// wallet for a few seconds only, so a registration made later is seen on the first request after
// them. Other wallets take the chain's answer and keep it for the whole TTL.
TEST(OwnerCache, ARecordedOwnerStandsAndTheFactoryIsOnlyCheckedAgainstIt) {
  Counted chain;
  chain.owner = std::string(rest::kZeroOwner);
  const std::string creator = "0x00000000000000000000000000000000000000cc";
  const std::string registrar = "0x00000000000000000000000000000000000000dd";
  std::map<std::string, std::string> recorded{
      {"made", creator}, {"unowned", std::string(rest::kZeroOwner)}, {"made-too", creator}};
  std::mutex mu;
  std::vector<std::string> conflicts;
  WalletOwnerCache cache({}, chain.fetch());
  std::atomic<Clock::time_point> now{Clock::now()};  // read by the lookup threads too
  cache.set_clock([&] { return now.load(); });
  const auto recheck = rest::OwnerCacheConfig{}.recorded_recheck;
  cache.set_recorded_owner_source([&](const std::string& id) -> std::optional<std::string> {
    auto it = recorded.find(id);
    return it == recorded.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  cache.set_conflict_sink([&](const std::string& id, const std::string& owner, const std::string& why) {
    std::lock_guard lock(mu);
    conflicts.push_back(id + " " + owner + ": " + why);
  });
  // The background call is over once its flight is: its answer has been stored or judged then.
  auto calls_reach = [&](int n) {
    for (int i = 0; i < 1000 && (chain.calls < n || cache.lookups_in_flight() > 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return chain.calls == n && cache.lookups_in_flight() == 0;
  };
  EXPECT_EQ(get(cache, "made").value(), creator);
  ASSERT_TRUE(calls_reach(1));
  EXPECT_EQ(get(cache, "made").value(), creator);  // within the recheck: the chain is not asked again
  EXPECT_EQ(chain.calls, 1);
  now = now.load() + recheck;
  EXPECT_EQ(get(cache, "made").value(), creator);
  ASSERT_TRUE(calls_reach(2)) << "the zero answer was kept past the recheck for a wallet with a recorded owner";

  chain.owner = registrar;  // a registrar's record names itself
  now = now.load() + recheck;
  EXPECT_EQ(get(cache, "made").value(), creator);
  ASSERT_TRUE(calls_reach(3));
  EXPECT_EQ(get(cache, "unowned").value(), rest::kZeroOwner);
  ASSERT_TRUE(calls_reach(4));
  EXPECT_EQ(get(cache, "made").value(), creator);  // judged again from the cache, told once more
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(conflicts, (std::vector<std::string>{
                             "made " + registrar + ": the wallet answers to its creator " + creator,
                             "unowned " + registrar + ": the wallet was made without a creator and has no owner",
                             "made " + registrar + ": the wallet answers to its creator " + creator}));
  }

  chain.fail = true;  // the chain is down: a recorded owner does not need it, others do
  EXPECT_EQ(get(cache, "made-too").value(), creator);
  auto plain = get(cache, "plain");
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "RPC request failed: down");

  ASSERT_TRUE(calls_reach(6));
  chain.fail = false;
  chain.owner = std::string(rest::kZeroOwner);
  EXPECT_EQ(get(cache, "later").value(), rest::kZeroOwner);
  const int before = chain.calls;
  EXPECT_EQ(get(cache, "later").value(), rest::kZeroOwner);
  EXPECT_EQ(chain.calls, before) << "a wallet without a recorded owner keeps the zero answer";
  recorded.emplace("later", creator);  // its key generation completes after a lookup
  EXPECT_EQ(get(cache, "later").value(), creator);
  EXPECT_FALSE(cache.cached("later")) << "the zero answer stored before the record is dropped";
  recorded.emplace("tried", creator);
  const int calls_before = chain.calls;
  EXPECT_EQ(get(cache, "tried").value(), creator);
  ASSERT_TRUE(calls_reach(calls_before + 1));
  cache.recheck("http://rpc", "0xf", "tried");  // a proof refused for it asks at once, inside the recheck
  ASSERT_TRUE(calls_reach(calls_before + 2));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(conflicts.size(), 3u) << "agreeing answers are no conflict";
  }
}

TEST(OwnerCache, ConcurrentMissesShareOneCallAndSlowCallsTimeOut) {
  std::mutex gate;
  gate.lock();
  std::atomic<int> calls{0};
  rest::OwnerCacheConfig cfg;
  cfg.wait_limit = std::chrono::milliseconds(200);
  WalletOwnerCache cache(cfg, [&](std::string_view, std::string_view, std::string_view) -> base::Result<std::string> {
    ++calls;
    std::lock_guard wait(gate);  // held until the test lets the chain answer
    return std::string("0x00000000000000000000000000000000000000bb");
  });
  asio::io_context io;
  std::vector<std::future<std::optional<base::Result<std::string>>>> waiting;
  for (int i = 0; i < 8; ++i) waiting.push_back(asio::co_spawn(io, opt(cache.get("u", "f", "w")), asio::use_future));
  io.run();  // all eight give up at the wait limit while the call hangs
  for (auto& f : waiting) EXPECT_EQ(f.get()->error(), "owner lookup timed out");
  EXPECT_EQ(calls, 1);
  gate.unlock();
  // The late answer is still stored, and the next request is served from it.
  for (int i = 0; i < 100 && !cache.cached("w"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(get(cache, "w").value(), "0x00000000000000000000000000000000000000bb");
  EXPECT_EQ(calls, 1);
}

TEST(OwnerCache, PendingLookupsAreBounded) {
  std::mutex gate;
  gate.lock();
  rest::OwnerCacheConfig cfg;
  cfg.max_pending_lookups = 2;
  cfg.wait_limit = std::chrono::milliseconds(100);
  WalletOwnerCache cache(cfg, [&](std::string_view, std::string_view, std::string_view) -> base::Result<std::string> {
    std::lock_guard wait(gate);
    return std::string("0x1");
  });
  asio::io_context io;
  auto a = asio::co_spawn(io, opt(cache.get("u", "f", "a")), asio::use_future);
  auto b = asio::co_spawn(io, opt(cache.get("u", "f", "b")), asio::use_future);
  auto c = asio::co_spawn(io, opt(cache.get("u", "f", "c")), asio::use_future);
  io.run();
  EXPECT_EQ(c.get()->error(), "too many owner lookups in progress");
  EXPECT_EQ(a.get()->error(), "owner lookup timed out");
  (void)b.get();
  gate.unlock();
}

// Calls to the chain are bounded per client as well as in all: each row is a miss while every
// call hangs, in order, with what it gets. Joining a call under way costs nothing; the newcomer
// past its own share is refused with the figures, and no other client's call is dropped for it.
TEST(OwnerCache, LookupsAreBoundedPerClientAndInAll) {
  const rest::ClientKey a = rest::client_key(asio::ip::make_address("10.0.0.1"));
  const rest::ClientKey b = rest::client_key(asio::ip::make_address("10.0.0.2"));
  const rest::ClientKey c = rest::client_key(asio::ip::make_address("::ffff:10.0.0.3"));
  const std::string kTimedOut = "owner lookup timed out";
  struct Row {
    const char* why;
    std::optional<rest::ClientKey> client;
    std::string wallet;
    std::string outcome;
  };
  const std::vector<Row> rows = {
      {"a's first call", a, "a1", kTimedOut},
      {"a's second call: its share", a, "a2", kTimedOut},
      {"a past its share", a, "a3", "too many owner lookups in progress for this client (2 of 2)"},
      {"a joins its own call under way", a, "a1", kTimedOut},
      {"b is not held back by a's share", b, "a3", kTimedOut},
      {"b joins a's call", b, "a2", kTimedOut},
      {"c takes the last place in all", c, "c1", kTimedOut},
      {"c joins a call past the total", c, "a1", kTimedOut},
      {"a caller without a client past the total", std::nullopt, "n1", "too many owner lookups in progress"},
      {"b, within its share, past the total", b, "b2", "too many owner lookups in progress"},
  };
  std::mutex gate;
  gate.lock();
  rest::OwnerCacheConfig cfg;
  cfg.max_pending_lookups = 4;
  cfg.max_lookups_per_client = 2;
  cfg.lookup_threads = 4;
  cfg.wait_limit = std::chrono::milliseconds(100);
  std::atomic<int> calls{0};
  WalletOwnerCache cache(cfg, [&](std::string_view, std::string_view, std::string_view) -> base::Result<std::string> {
    ++calls;
    std::lock_guard wait(gate);
    return std::string("0x00000000000000000000000000000000000000cc");
  });
  asio::io_context io;
  std::vector<std::future<std::optional<base::Result<std::string>>>> got;
  for (const auto& row : rows) got.push_back(asio::co_spawn(io, opt(cache.get("u", "f", row.wallet, row.client)), asio::use_future));
  io.run();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].why);
    auto r = *got[i].get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), rows[i].outcome);
  }
  EXPECT_EQ(cache.lookups_in_flight(), 4u);
  EXPECT_EQ(cache.lookups_in_flight(a), 2u);
  EXPECT_EQ(cache.lookups_in_flight(b), 1u);
  gate.unlock();
  // Once the calls end, the shares are free again.
  for (int i = 0; i < 500 && cache.lookups_in_flight() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(cache.lookups_in_flight(), 0u);
  EXPECT_EQ(cache.lookups_in_flight(a), 0u);
  asio::io_context again;
  auto later = asio::co_spawn(again, opt(cache.get("u", "f", "a4", a)), asio::use_future);
  again.run();
  EXPECT_EQ(later.get()->value(), "0x00000000000000000000000000000000000000cc");
  EXPECT_EQ(calls, 5);
}

// A JSON-RPC node on loopback with one canned answer, counting requests.
struct FakeNode {
  asio::io_context io;
  std::shared_ptr<server::ApiServer> server;
  std::thread thread;
  std::mutex mutex;
  std::string answer;
  std::string last_request;
  int requests = 0;

  FakeNode() {
    auto [tx, rx] = rest::command_channel();
    auto app = std::make_shared<rest::AppState>(rest::make_shared_state(), tx, std::make_shared<rest::WsBroadcaster>());
    rest::Router router;
    router.add({boost::beast::http::verb::post, "/rpc", [this](const rest::AppState&, const rest::Request& req,
                                                               const rest::Params&) {
                  std::lock_guard lock(mutex);
                  ++requests;
                  last_request = req.body;
                  return rest::Response{200, "application/json", answer, {}};
                }});
    server::ServerConfig cfg;
    cfg.endpoint = {asio::ip::make_address("127.0.0.1"), 0};
    server = server::ApiServer::start(io, app, std::move(router), cfg).value();
    thread = std::thread([this] { io.run(); });
  }
  ~FakeNode() {
    server->stop();
    io.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server->local_endpoint().port()) + "/rpc"; }
  void set(std::string a) {
    std::lock_guard lock(mutex);
    answer = std::move(a);
  }
};

std::string word(char fill, std::size_t n = 64) { return std::string(n, fill); }

TEST(OwnerLookup, AgainstAJsonRpcNode) {
  FakeNode node;
  const std::string owner_word = std::string(24, '0') + "2C7536E3605D9C16A7A3D7B1898E529396A65C23";
  struct Case {
    const char* why;
    std::string answer;
    std::string expect;  // owner, or error text
  };
  const Case cases[] = {
      {"one word, upper-case hex", R"({"jsonrpc":"2.0","id":1,"result":"0x)" + owner_word + R"("})",
       "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23"},
      {"no prefix", R"({"jsonrpc":"2.0","id":1,"result":")" + owner_word + R"("})",
       "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23"},
      {"two words: the first gives the owner", R"({"result":"0x)" + owner_word + word('f') + R"("})",
       "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23"},
      {"unknown wallet", R"({"result":"0x)" + word('0') + R"("})", "0x0000000000000000000000000000000000000000"},
      {"an account without code answers 0x", R"({"result":"0x"})", "Unexpected response length: 0 bytes (expected 32)"},
      {"error without message", R"({"error":{"code":-32000}})", "RPC error: unknown"},
      {"error with message", R"({"error":{"code":3,"message":"execution reverted"}})", "RPC error: execution reverted"},
      {"no result", R"({"id":1})", "No result"},
      {"not JSON", "<html>", "Invalid JSON: "},
      {"bad hex", R"({"result":"0xzz"})", "Invalid hex in RPC result: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    node.set(c.answer);
    auto r = rest::get_wallet_owner(node.url(), "0x9fe46736679d2d9a65f0992f2272de9f3c7fa6e0", "w1");
    std::string got = r ? r.value() : r.error();
    EXPECT_TRUE(got.starts_with(c.expect)) << got;
  }
  // The request: eth_call to the factory with getWalletOwner("w1"), keys in ascending order.
  EXPECT_EQ(node.last_request,
            R"({"id":1,"jsonrpc":"2.0","method":"eth_call","params":[{"data":"0x2bf82765)" +
                std::string(62, '0') + "20" + std::string(63, '0') + "2" + "7731" + std::string(60, '0') +
                R"(","to":"0x9fe46736679d2d9a65f0992f2272de9f3c7fa6e0"},"latest"]})");

  // Through the cache: the second request within the TTL does not reach the node.
  WalletOwnerCache cache;
  node.set(R"({"result":"0x)" + owner_word + R"("})");
  const int before = node.requests;
  asio::io_context io;
  auto first = asio::co_spawn(io, opt(rest::get_wallet_owner_cached(node.url(), "0xf", "w2", cache)), asio::use_future);
  io.run();
  auto first_owner = *first.get();
  ASSERT_TRUE(first_owner) << first_owner.error();
  io.restart();
  auto second = asio::co_spawn(io, opt(rest::get_wallet_owner_cached(node.url(), "0xf", "w2", cache)), asio::use_future);
  io.run();
  ASSERT_TRUE(*second.get());
  EXPECT_EQ(node.requests, before + 1);
}

TEST(OwnerLookup, UnreachableNodeIsAnError) {
  // A port nobody listens on: bind one, note it, close it.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  auto r = rest::get_wallet_owner("http://127.0.0.1:" + std::to_string(port) + "/", "0xf", "w");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("RPC request failed: ")) << r.error();
}

}  // namespace
}  // namespace tallowmar::api
