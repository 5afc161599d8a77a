// A member SIGKILLed after a spell of signing under load, then started again on its own HOME, is
// heard by the others at once: a 3-of-3 wallet, which needs every member for every signature,
// signs again soon after the restart.
//
// The spell of load is what makes a killed peer look bad to the others' gossip scores: it had
// been in their topic meshes long enough for its delivery counts to be judged. A minute shows it;
// TALLOWMAR_E2E_RESTART_LOAD_SECONDS sets a longer one for a run by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/hex.h"
#include "tests/e2e/committee.h"

namespace {
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

std::chrono::seconds load_time() {
  if (const char* s = std::getenv("TALLOWMAR_E2E_RESTART_LOAD_SECONDS"); s && *s) return std::chrono::seconds(std::atol(s));
  return 60s;
}

std::string message_hex(const std::string& text) {
  return "0x" + base::to_hex({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(Restart, KilledMemberTakesPartInASignatureSoonAfterItsRestart) {
  e2e::Committee committee;
  const std::string wallet = "e2e-restart";
  ASSERT_TRUE(committee.create_wallet(wallet, "ed25519", 60s, /*threshold=*/3)) << committee.dump();

  // Signing under load: a few clients at once, each on its own member's API.
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> signed_count{0};
  std::vector<std::thread> clients;
  for (std::size_t c = 0; c < 4; ++c) {
    clients.emplace_back([&, c] {
      for (std::size_t k = 0; !stop; ++k) {
        if (committee.sign(c % 3, wallet, message_hex("load " + std::to_string(c) + " " + std::to_string(k))))
          ++signed_count;
      }
    });
  }
  const auto load_end = SteadyClock::now() + load_time();
  while (SteadyClock::now() < load_end) std::this_thread::sleep_for(1s);
  stop = true;
  for (auto& t : clients) t.join();
  ASSERT_GT(signed_count.load(), 0u) << committee.dump();

  committee.kill(2);
  const auto launched = SteadyClock::now();
  committee.restart(2);
  const auto connected = SteadyClock::now();
  // Every attempt is a fresh request: an earlier one may have been made while a member still
  // ignored the restarted one, and that one fails at its own deadline.
  std::optional<std::string> signature;
  for (std::size_t k = 0; !signature && SteadyClock::now() - connected < 30s; ++k) {
    signature = committee.sign(k % 3, wallet, message_hex("after restart " + std::to_string(k)));
    if (!signature) std::this_thread::sleep_for(500ms);
  }
  const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - launched);
  std::fprintf(stderr, "signatures under load: %zu; first signature %lld ms after the restart began (%lld ms after it connected)\n",
               signed_count.load(), static_cast<long long>(taken.count()),
               static_cast<long long>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - connected).count()));
  ASSERT_TRUE(signature) << "no signature within 30 s of the restarted member's reconnection\n" << committee.dump();
}

}  // namespace
