// Silent sockets from many loopback addresses held on one member's libp2p port for 30 s, each
// reopened as soon as the agent closes it, do not shut its listener: meanwhile multistream probes
// are answered, fresh peers get in, and a member restarted during the hold is heard again. Two
// shapes of the hold: 8 addresses at their share of 8 pending handshakes, and 64 addresses with 2
// each.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "tests/e2e/committee.h"
#include "tests/e2e/outside_peer.h"
#include "tests/e2e/silent_hold.h"

namespace {
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using e2e::multistream_probe;
using e2e::SilentHold;

TEST(Doors, SilentSocketsFromManyAddressesKeepNobodyOut) {
  struct Hold {
    const char* what;
    std::size_t addresses, per_address;
  };
  const Hold holds[] = {{"8 addresses at their share of 8", 8, 8}, {"64 addresses with 2 each", 64, 2}};
  e2e::Committee committee;
  const int port = committee[0].p2p_port;
  const std::string first = "/ip4/127.0.0.1/tcp/" + std::to_string(port) + "/p2p/" + committee[0].peer_id;
  for (const auto& h : holds) {
    SCOPED_TRACE(h.what);
    SilentHold hold(port, h.addresses, h.per_address);
    const auto end = SteadyClock::now() + 30s;
    std::this_thread::sleep_for(3s);  // past the first sockets' silence: the listener is closing and they reopen
    int probes = 0, answered = 0;
    for (; probes < 3; ++probes) answered += multistream_probe(port);
    EXPECT_EQ(answered, probes) << "multistream probes answered during the hold";
    int joined = 0;
    for (int i = 0; i < 3; ++i) {
      e2e::OutsidePeer fresh(first);
      joined += harness::wait_until([&] { return fresh.connections() > 0; }, 30s);
    }
    EXPECT_EQ(joined, 3) << "fresh peers that got in during the hold\n" << committee.dump();
    // A member restarted during the hold: its own dial to the first member gets in.
    committee.kill(2);
    committee.restart(2);
    EXPECT_TRUE(harness::wait_until(
        [&] { return e2e::http("GET", committee[0].api("/peers")).body.find(committee[2].peer_id) != std::string::npos; },
        30s))
        << committee.dump();
    while (SteadyClock::now() < end) {
      EXPECT_TRUE(multistream_probe(port)) << "a probe late in the hold";
      std::this_thread::sleep_for(2s);
    }
    std::fprintf(stderr, "%s: silent sockets reopened after the listener closed them: %zu\n", h.what, hold.reopened());
    EXPECT_GT(hold.reopened(), 0u) << "the listener closes silent sockets";
  }
  // Neither hold reached the pending-handshake table's bound in all: nobody was refused at it.
  EXPECT_EQ(committee.count_in_output(0, "at the bound on pending handshakes ("), 0u) << committee.dump();
}

}  // namespace
