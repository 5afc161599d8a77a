// A member SIGKILLed after a spell of signing under load, then started again on its own HOME, is
// heard by the others at once: a 3-of-3 wallet, which needs every member for every signature,
// signs again soon after the restart. The restart falls in a flood: one address holds 100 silent
// TCP sockets to each other member's libp2p port for 30 s (every one the listener drops is opened
// again), so the restarted member and an outside peer have to get in past it.
//
// The spell of load is what makes a killed peer look bad to the others' gossip scores: it had
// been in their topic meshes long enough for its delivery counts to be judged. A minute shows it;
// TALLOWMAR_E2E_RESTART_LOAD_SECONDS sets a longer one for a run by hand.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/hex.h"
#include "tests/e2e/committee.h"
#include "tests/e2e/outside_peer.h"

namespace {
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

std::chrono::seconds load_time() {
  if (const char* s = std::getenv("TALLOWMAR_E2E_RESTART_LOAD_SECONDS"); s && *s) return std::chrono::seconds(std::atol(s));
  return 60s;
}

// One address, 127.0.0.2, holding `per_port` TCP sockets to each of `ports` on 127.0.0.1 that
// never say a word, for as long as it lives: what the listener closes is opened again within half a
// second.
class SilentHold {
 public:
  SilentHold(std::vector<int> ports, std::size_t per_port) {
    for (int port : ports)
      for (std::size_t i = 0; i < per_port; ++i) sockets_.push_back({port, open(port)});
    thread_ = std::thread([this] {
      while (!stop_) {
        for (auto& [port, fd] : sockets_) {
          char buf[512];
          const ssize_t n = fd < 0 ? 0 : ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);  // what it is sent is ignored
          if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
          if (fd >= 0) ::close(fd);
          fd = open(port);
          ++reopened_;
        }
        // Not at once: the sockets past the listener's share are closed as they come, and opening
        // them again in a tight loop would be a connection flood rather than a hold.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
  }
  ~SilentHold() {
    stop_ = true;
    thread_.join();
    for (auto& [port, fd] : sockets_)
      if (fd >= 0) ::close(fd);
  }
  std::size_t reopened() const { return reopened_; }

 private:
  static int open(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }
  std::vector<std::pair<int, int>> sockets_;  // port, descriptor (-1: to be opened again)
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;
};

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
  const auto hold_start = SteadyClock::now();
  auto hold = std::make_unique<SilentHold>(std::vector<int>{committee[0].p2p_port, committee[1].p2p_port}, 100);
  // Another peer connects during the hold.
  e2e::OutsidePeer outsider("/ip4/127.0.0.1/tcp/" + std::to_string(committee[0].p2p_port) + "/p2p/" + committee[0].peer_id);
  const auto launched = SteadyClock::now();
  committee.restart(2);
  const auto connected = SteadyClock::now();
  EXPECT_TRUE(harness::wait_until([&] { return outsider.connections() > 0; }, 30s))
      << "no peer got in during the hold: " << outsider.failure().value_or("") << "\n" << committee.dump();
  // Every attempt is a fresh request: an earlier one may have been made while a member still
  // ignored the restarted one, and that one fails at its own deadline.
  std::optional<std::string> signature;
  for (std::size_t k = 0; !signature && SteadyClock::now() - connected < 30s; ++k) {
    signature = committee.sign(k % 3, wallet, message_hex("after restart " + std::to_string(k)));
    if (!signature) std::this_thread::sleep_for(500ms);
  }
  const auto now = SteadyClock::now();
  std::fprintf(stderr, "signatures under load: %zu; first signature %lld ms after the restart began (%lld ms after it connected)\n",
               signed_count.load(), static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - launched).count()),
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - connected).count()));
  // The hold lasts until the signature is in, and 30 s at least.
  while (SteadyClock::now() - hold_start < 30s) std::this_thread::sleep_for(500ms);
  std::fprintf(stderr, "silent sockets opened again after the listeners dropped them: %zu\n", hold->reopened());
  hold.reset();
  for (std::size_t i : {0u, 1u})
    EXPECT_GE(committee.count_in_output(i, "connection(s) at the bound on pending handshakes from one address"), 1u)
        << "the hold never reached member " << i << "'s bound, so it proves nothing\n" << committee[i].output();
  ASSERT_TRUE(signature) << "no signature within 30 s of the restarted member's reconnection\n" << committee.dump();
}

}  // namespace
