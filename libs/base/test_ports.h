// Ports for tests that start a server process and must tell it its port in advance.
//
// The kernel's own pick (bind to port 0, read it back, close) comes from the ephemeral range, which
// every outgoing connection on the machine draws from too: under a parallel test run another
// process's connect() can take the port before the server binds it. A random port below that range
// is never handed out by the kernel, so only another test picking the very same one can collide.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace base::testing {

namespace detail {

// True when nobody holds `port` for TCP on any address (what a server binding 0.0.0.0 needs).
inline bool tcp_port_unused(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

inline std::uint16_t kernel_pick() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace detail

// A TCP port nobody listens on now, outside the kernel's ephemeral range when there is room below it.
inline std::uint16_t unused_port() {
  int ephemeral_low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> ephemeral_low;
  constexpr int kLowest = 10000;
  if (ephemeral_low - kLowest >= 1000) {
    static thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> pick(kLowest, ephemeral_low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto port = static_cast<std::uint16_t>(pick(rng));
      if (detail::tcp_port_unused(port)) return port;
    }
  }
  return detail::kernel_pick();
}

}  // namespace base::testing
