// Holders of silent TCP sockets on many loopback source addresses (the whole of 127/8 is this
// machine), and a multistream probe, for the tests and benchmarks of a listener under such a hold.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

// A TCP socket from `source` to 127.0.0.1:`port`, or -1; reads time out after `timeout`.
inline int connect_from(const std::string& source, int port, std::chrono::seconds timeout = std::chrono::seconds(10)) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  ::timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `addresses` loopback addresses from 127.0.0.10 on, each holding `per_address` sockets to `port`
// that never say a word; what the listener closes is opened again within a tenth of a second.
class SilentHold {
 public:
  SilentHold(int port, std::size_t addresses, std::size_t per_address) : port_(port) {
    for (std::size_t a = 0; a < addresses; ++a)
      for (std::size_t i = 0; i < per_address; ++i) {
        std::string source = "127.0." + std::to_string((10 + a) / 250) + "." + std::to_string(10 + a % 250);
        sockets_.push_back({source, connect_from(source, port_)});
      }
    thread_ = std::thread([this] {
      while (!stop_) {
        for (auto& [source, fd] : sockets_) {
          char buf[512];
          const ssize_t n = fd < 0 ? 0 : ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);  // what it is sent is ignored
          if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
          if (fd >= 0) ::close(fd);
          fd = connect_from(source, port_);
          ++reopened_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~SilentHold() {
    stop_ = true;
    thread_.join();
    for (auto& [source, fd] : sockets_)
      if (fd >= 0) ::close(fd);
  }
  std::size_t reopened() const { return reopened_; }

 private:
  int port_;
  std::vector<std::pair<std::string, int>> sockets_;  // source, descriptor (-1: to be opened again)
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;
};

// Sends multistream's header from `source` and reads the listener's: true when it answers with
// the same line.
inline bool multistream_probe(int port, const std::string& source = "127.0.0.5") {
  const std::string header = std::string(1, '\x13') + "/multistream/1.0.0\n";
  int fd = connect_from(source, port);
  if (fd < 0) return false;
  bool ok = ::send(fd, header.data(), header.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(header.size());
  std::string got;
  while (ok && got.size() < header.size()) {
    char buf[64];
    const ssize_t n = ::recv(fd, buf, header.size() - got.size(), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok && got == header;
}

}  // namespace e2e
