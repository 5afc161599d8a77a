// A secured connection that carries many streams: Yamux over Noise on TCP and relayed circuits,
// or QUIC, whose streams are native. The swarm keeps its connections behind this interface so that
// multistream-select and every protocol on top run unchanged whichever transport carries them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "libs/base/result.h"
#include "libs/p2p/identity.h"
#include "libs/p2p/stream.h"

namespace p2p {

class MuxedConnection {
 public:
  virtual ~MuxedConnection() = default;
  virtual asio::awaitable<base::Result<std::shared_ptr<ByteStream>>> open() = 0;
  // The next inbound stream, or an error once the connection has ended.
  virtual asio::awaitable<base::Result<std::shared_ptr<ByteStream>>> accept() = 0;
  // Every stream fails from here on.
  virtual void close() = 0;
  virtual const std::string& close_reason() const = 0;
  virtual const PeerId& remote_peer() const = 0;
  virtual std::size_t stream_count() const = 0;
  virtual std::chrono::steady_clock::time_point last_stream_activity() const = 0;
};

}  // namespace p2p
