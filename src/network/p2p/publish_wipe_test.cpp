// Publish payloads carry secret shares on direct topics: whichever way a request's buffer is let
// go of along the publish path, its bytes are zero by then.
//
// This binary replaces the global operator delete to look at one watched buffer just before it is
// freed, so it runs apart from the other network tests.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>

#include "src/network/p2p/network.h"
#include "src/network/topics/topics.h"

namespace {

std::atomic<const void*> g_watched{nullptr};
std::atomic<std::size_t> g_watched_size{0};
enum class Freed { No, Zeroed, WithContent };
std::atomic<Freed> g_freed{Freed::No};
void PrintTo(Freed f, std::ostream* os) {
  *os << (f == Freed::No ? "not freed" : f == Freed::Zeroed ? "freed zeroed" : "freed with its content");
}

void inspect(void* p) {
  if (p == nullptr || p != g_watched.load()) return;
  const auto* b = static_cast<const unsigned char*>(p);
  bool zero = true;
  for (std::size_t i = 0; i < g_watched_size.load(); ++i) zero = zero && b[i] == 0;
  g_freed = zero ? Freed::Zeroed : Freed::WithContent;
  g_watched = nullptr;
}

}  // namespace

// The replacements pair malloc with free on purpose; g++ cannot see that they replace the global
// operators and warns at every delete of a new'd pointer.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  inspect(p);
  std::free(p);
}

namespace tallowmar::network::p2p {
namespace {

NetworkTuning quiet() {
  NetworkTuning t;
  t.mdns_enabled = false;
  t.upnp_enabled = false;
  return t;
}

// A share-sized payload whose buffer is the one watched.
PublishRequest watched_request() {
  PublishRequest r{topics::direct_topic(::p2p::Identity::generate().peer_id().to_base58()), {}};
  r.data.assign(96, 0xA5);
  g_freed = Freed::No;
  g_watched_size = r.data.size();
  g_watched = r.data.data();
  return r;
}

TEST(PublishPayload, IsWipedWhereverItsBufferIsReleased) {
  struct Case {
    const char* name;
    // Hands a watched request to a network's publish channel and lets it go.
    std::function<void(asio::io_context&, P2PNetwork::Created&)> release;
  };
  const Case cases[] = {
      {"published by the network task (no peer there: the publish fails)",
       [](asio::io_context& io, P2PNetwork::Created& c) {
         asio::co_spawn(io, P2PNetwork::run(std::move(c.network)), asio::detached);
         c.publish.send(watched_request());
         const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         while (g_freed == Freed::No && std::chrono::steady_clock::now() < end)
           io.run_for(std::chrono::milliseconds(10));
       }},
      {"still queued when the network goes",
       [](asio::io_context&, P2PNetwork::Created& c) {
         c.publish.send(watched_request());
         c.network.reset();
         auto last_sender = std::move(c.publish);  // the queue goes with the last end of the channel
       }},
      {"refused because the network is gone",
       [](asio::io_context&, P2PNetwork::Created& c) {
         c.network.reset();
         EXPECT_FALSE(c.publish.send(watched_request()));
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    {
      asio::io_context io;
      NetworkConfig cfg;
      cfg.listen_addresses = {};
      auto created = P2PNetwork::create(io.get_executor(), cfg, quiet());
      ASSERT_TRUE(created);
      auto c = std::move(created).value();
      tc.release(io, c);
    }
    EXPECT_EQ(g_freed.load(), Freed::Zeroed);
    g_watched = nullptr;
  }
}

}  // namespace
}  // namespace tallowmar::network::p2p
