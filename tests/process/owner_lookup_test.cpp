// The owner lookup the agent's signing path uses, against a chain endpoint that accepts the
// connection and never answers: the lookup gives up at the signing path's limit and the caller
// goes on, and nothing is cached. Its form for the command loop never holds the loop: the loop
// runs other work while the call hangs, and the timeout comes back on it.
#include "src/main/owner_lookup.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "src/network/registry/rpc.h"
#include "tests/process/harness.h"

namespace {
using namespace std::chrono_literals;
namespace protocol = tallowmar::protocol;
namespace registry = tallowmar::network::registry;

TEST(OwnerLookup, AHungChainEndpointIsALookupFailureAfterTheSigningLimit) {
  // Reads each request and never answers it.
  auto hung = std::make_unique<harness::HttpFixture>(
      [](const harness::HttpFixture::Seen&) { return harness::HttpFixture::Reply{200, "", /*hold=*/true}; });
  // The JSON-RPC call itself would wait longer than the signing path may.
  registry::testing::set_request_timeout(protocol::kOwnerLookupTimeout + 2s);
  {
    boost::asio::thread_pool blocking(2);
    auto cache = std::make_shared<tallowmar::api::rest::WalletOwnerCache>();
    tallowmar::main::ChainOwnerLookup lookup(hung->url(), "0x" + std::string(40, 'f'), cache, blocking.get_executor());

    const auto started = std::chrono::steady_clock::now();
    auto answer = std::async(std::launch::async, [&] { return lookup.wallet_owner("wallet-h", protocol::kOwnerLookupTimeout); });
    ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << "the lookup hangs";
    const auto took = std::chrono::steady_clock::now() - started;
    auto owner = answer.get();
    ASSERT_FALSE(owner);
    EXPECT_EQ(owner.error(), "owner lookup timed out");
    EXPECT_GE(took, protocol::kOwnerLookupTimeout - 50ms);
    EXPECT_LT(took, protocol::kOwnerLookupTimeout + 1500ms);
    EXPECT_EQ(hung->requests().size(), 1u);  // it did reach the endpoint
    EXPECT_EQ(cache->size(), 0u);

  }  // the pool waits for the hung calls to give up on their own limit
  registry::testing::set_request_timeout(registry::kRequestTimeout);
}

TEST(OwnerLookup, TheLoopsFormAnswersOnTheLoopAndNeverHoldsIt) {
  auto hung = std::make_unique<harness::HttpFixture>(
      [](const harness::HttpFixture::Seen&) { return harness::HttpFixture::Reply{200, "", /*hold=*/true}; });
  registry::testing::set_request_timeout(protocol::kOwnerLookupTimeout + 2s);
  {
    // The loop outlives the pool, which waits for the hung call; that call still hands its end back.
    boost::asio::io_context io;
    auto loop = boost::asio::make_strand(io);
    boost::asio::thread_pool blocking(2);
    auto cache = std::make_shared<tallowmar::api::rest::WalletOwnerCache>();
    tallowmar::main::ChainOwnerLookup lookup(hung->url(), "0x" + std::string(40, 'f'), cache, blocking.get_executor(),
                                             loop);
    // The timeout is short here: what is checked is the order of events, not their times.
    std::vector<std::string> seen;
    boost::asio::post(loop, [&] {
      lookup.wallet_owner_then("wallet-h", 200ms, [&](base::Result<std::string> owner) {
        seen.push_back(owner ? "owner " + *owner : owner.error());
      });
      seen.push_back("returned");
      boost::asio::post(loop, [&] { seen.push_back("other work"); });
    });
    io.run();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "returned");
    EXPECT_EQ(seen[1], "other work");
    EXPECT_EQ(seen[2], "owner lookup timed out");
    EXPECT_EQ(cache->size(), 0u);
  }
  registry::testing::set_request_timeout(registry::kRequestTimeout);
}

}  // namespace
