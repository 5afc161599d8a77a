// QUIC v1 ("/ip4|ip6/<addr>/udp/<port>/quic-v1") for the swarm, secured by the libp2p TLS handshake
// (TLS 1.3, ALPN "libp2p", the certificate of tls_cert.h checked on both sides). QUIC's own streams
// are the connection's streams: multistream-select runs on each, with no Noise and no Yamux.
//
// Runs on the swarm's executor, like TCP: one UDP socket per listener (dials leave from the
// listener of their family, so peers see the port they can dial back; without a listener, from one
// shared ephemeral socket), one timer per connection for the library's loss-recovery and idle
// deadlines, no threads. What a remote can make us hold is bounded: handshakes in progress,
// connections, streams per connection and the flow-control windows; packets that do not decode or
// name no connection of ours are dropped before anything is allocated. A UDP source proves nothing
// until the client answers us from it, so until then a connection sends one datagram for each it
// received, and once half the handshake slots are taken a new client is first sent a Retry (one
// small datagram, no state kept) whose token it must bring back from the same address.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "libs/p2p/quic/tls_cert.h"
#include "libs/p2p/swarm.h"

namespace p2p::quic {

struct Config {
  // Inbound handshakes in progress, in all and from one IP address (the swarm's pending bounds on
  // TCP), and the time each has to finish: a silent client holds its slot no longer than that.
  std::size_t max_pending_handshakes = 64;
  std::size_t max_pending_handshakes_per_address = 8;
  std::chrono::seconds inbound_handshake_timeout{5};
  // Past this many handshakes in progress a client without a Retry token gets one instead of a
  // slot, so sources that never answer (spoofed ones) hold at most these; the slots above are for
  // validated addresses, whose share per address is counted apart from the unproven ones'.
  std::size_t unvalidated_handshakes = 32;
  std::chrono::seconds retry_token_lifetime{10};
  // A ceiling on everything the transport holds. Who keeps an established connection is the
  // swarm's to decide (its bounds by direction, address and peer keep room for the peers it wants),
  // so this sits above those and the handshakes together.
  std::size_t max_connections = 1024;
  std::uint64_t max_streams = 256;                    // streams a peer may have open towards us at once
  std::uint64_t stream_window_bytes = 1024 * 1024;     // per stream
  std::uint64_t connection_window_bytes = 16 * 1024 * 1024;
  std::chrono::seconds handshake_timeout{20};  // a dial's
  // The transport-level idle limit; keep-alives hold a connection open for the swarm's own
  // (much longer) idle timeout, which closes connections without streams.
  std::chrono::seconds idle_timeout{30};
  std::chrono::seconds keep_alive{10};
  // Makes the certificate this node presents; unset, a fresh one from make_certificate. Tests
  // set it to present forged ones.
  std::function<base::Result<Certificate>(const Identity&)> certificate;
};

// True for /ip4|ip6|dns|dns4|dns6/<host>/udp/<port>/quic-v1, with or without a trailing /p2p/<id>.
bool is_quic_address(const Multiaddr& addr);

struct Stats {
  std::uint64_t packets_dropped = 0;   // undecodable, unknown connection, or over a limit
  std::size_t handshakes_in_progress = 0;
  std::size_t connections = 0;         // established and handshaking, both directions
  std::uint64_t retries_sent = 0;      // Retry packets: clients asked to prove their address
};

class QuicTransport final : public p2p::Transport {
 public:
  // Adds itself to `swarm`'s transports.
  static std::shared_ptr<QuicTransport> attach(const std::shared_ptr<Swarm>& swarm, Config config = {});
  ~QuicTransport() override;

  bool can_dial(const Multiaddr& addr) const override { return is_quic_address(addr); }
  asio::awaitable<base::Result<PeerId>> dial(Multiaddr addr) override;
  bool can_listen(const Multiaddr& addr) const override { return is_quic_address(addr); }
  asio::awaitable<base::Result<Multiaddr>> listen(Multiaddr addr) override;
  void close() override;
  Stats stats() const;

  struct Impl;

 private:
  explicit QuicTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace p2p::quic
