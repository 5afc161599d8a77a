// The chain-side owner lookup against a local JSON-RPC stand-in: the call it makes, the answers it
// reads, and a node that accepts the connection and never answers.
#include "src/protocol/chain_seams.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/network/registry/abi.h"

namespace tallowmar::protocol {
namespace {

// One loopback HTTP server thread that answers every POST with `reply` (or never, when silent).
class StubNode {
 public:
  // The port in the address is left at zero, so the kernel picks a free one and tests can run side
  // by side; getsockname then reads it back for url(). The socket is already listening when the
  // constructor returns, so a client may connect before the thread reaches accept.
  StubNode(std::string reply, bool silent = false) : reply_(std::move(reply)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down the listening socket wakes a thread blocked in accept, but not one blocked in
  // recv on an accepted connection: that one leaves only when the client closes its end. A client
  // must therefore be destroyed before its node, which the tests get by declaring the lookup after
  // it.
  ~StubNode() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rpc"; }
  std::vector<std::string> bodies() {
    std::lock_guard lk(m_);
    return bodies_;
  }
  int connections() const { return connections_; }

 private:
  // Serves one connection at a time until its client closes it; a second client waits in the
  // listen backlog meanwhile.
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      std::string in;
      char buf[4096];
      for (;;) {
        // Requests are cut from the buffered bytes before more are read, so one split over several
        // reads, or two arriving together, both work. With the blank line at offset 100 and a
        // length of 50, the request is whole at 154 bytes.
        auto head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          auto cl = in.find("Content-Length: ");
          // 16 is the length of the header name with its colon and space; without the header the
          // body counts as empty.
          std::size_t length = cl == std::string::npos ? 0 : std::stoul(in.substr(cl + 16));
          if (in.size() >= head_end + 4 + length) {
            {
              // Recorded before the reply goes out, so a test that has its answer also finds the
              // body in bodies().
              std::lock_guard lk(m_);
              bodies_.push_back(in.substr(head_end + 4, length));
            }
            in.erase(0, head_end + 4 + length);
            // The connection stays open and is still read, so the client sees silence rather than
            // a close.
            if (silent_) continue;
            std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(reply_.size()) + "\r\n\r\n" + reply_;
            // Without MSG_NOSIGNAL, a client that has already gone could end the whole test
            // process with SIGPIPE.
            if (::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
            continue;
          }
        }
        auto n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      ::close(c);
    }
  }

  std::string reply_;
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex m_;
  std::vector<std::string> bodies_;
  std::thread thread_;
};

const std::string kFactory = "0x9fe46736679d2d9a65f0992f2272de9f3c7fa6e0";

// 24 zero digits and the 40 of the address make 64, one 32-byte ABI word.
std::string word_result(const std::string& hex40) {
  return R"({"jsonrpc":"2.0","id":1,"result":"0x000000000000000000000000)" + hex40 + R"("})";
}

TEST(ChainOwnerLookup, ReadsTheFactoryRecordOverOneKeptConnection) {
  StubNode node(word_result("2C7536E3605D9C16A7A3D7B1898E529396A65C23"));
  ChainOwnerLookup lookup(node.url(), kFactory);
  for (int i = 0; i < 3; ++i) {
    auto owner = lookup.wallet_owner("wallet-1", std::chrono::milliseconds(5000));
    ASSERT_TRUE(owner) << owner.error();
    // The node answered in upper case; the lookup returns the address in lower case.
    EXPECT_EQ(*owner, "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23");
  }
  // A lookup that reconnected for each call would count three here.
  EXPECT_EQ(node.connections(), 1);
  auto bodies = node.bodies();
  ASSERT_EQ(bodies.size(), 3u);
  const std::string data = network::registry::encode_one_string("2bf82765", "wallet-1");
  EXPECT_NE(bodies[0].find("\"eth_call\""), std::string::npos);
  EXPECT_NE(bodies[0].find(data), std::string::npos);
  EXPECT_NE(bodies[0].find(kFactory), std::string::npos);
}

TEST(ChainOwnerLookup, BadAnswersAreErrors) {
  struct Case {
    const char* name;
    std::string reply;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"revert", R"({"jsonrpc":"2.0","id":1,"error":{"code":3,"message":"execution reverted"}})",
       "RPC error: execution reverted"},
      {"short word", R"({"jsonrpc":"2.0","id":1,"result":"0x1234"})", "Unexpected response length: 2 bytes"},
      {"not hex", R"({"jsonrpc":"2.0","id":1,"result":"0xzz"})", "Invalid hex in RPC result"},
      {"not json", "<html>502</html>", "Invalid JSON in RPC response"},
      {"no result", R"({"jsonrpc":"2.0","id":1})", "Invalid JSON in RPC response"},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output; a failed ASSERT leaves the whole test, so later cases
    // would not run.
    SCOPED_TRACE(c.name);
    StubNode node(c.reply);
    ChainOwnerLookup lookup(node.url(), kFactory);
    auto owner = lookup.wallet_owner("w", std::chrono::milliseconds(5000));
    ASSERT_FALSE(owner);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(owner.error().rfind(c.error_prefix, 0), 0u) << owner.error();
  }
}

// An error member without a message is quoted in the error, but only its start: the answer may be
// 64 KiB.
TEST(ChainOwnerLookup, AnErrorWithoutAMessageIsQuotedCut) {
  StubNode node(R"({"jsonrpc":"2.0","id":1,"error":{"code":3,"data":")" + std::string(20'000, 'a') + R"("}})");
  ChainOwnerLookup lookup(node.url(), kFactory);
  auto owner = lookup.wallet_owner("w", std::chrono::milliseconds(5000));
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().rfind(R"(RPC error: {"code":3,"data":"aaa)", 0), 0u) << owner.error();
  EXPECT_LE(owner.error().size(), 300u);
}

TEST(ChainOwnerLookup, ANodeThatNeverAnswersIsALookupFailure) {
  StubNode node("", /*silent=*/true);
  ChainOwnerLookup lookup(node.url(), kFactory);
  // The stub never closes first, so only this time limit can end the call; it is short to keep the
  // test quick.
  auto owner = lookup.wallet_owner("w", std::chrono::milliseconds(200));
  ASSERT_FALSE(owner);
  EXPECT_EQ(owner.error().rfind("RPC request failed: ", 0), 0u) << owner.error();
  // Nothing listening at all: the same failure path.
  ChainOwnerLookup closed("http://127.0.0.1:1/", kFactory);
  EXPECT_FALSE(closed.wallet_owner("w", std::chrono::milliseconds(1000)));
}

}  // namespace
}  // namespace tallowmar::protocol
