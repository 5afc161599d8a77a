// The byte-stream interface every layer of a connection speaks, and the TCP stream at the bottom.
//
// The type says what a connection has proven: a TcpStream knows nothing about the other side, a
// noise::SecureStream has authenticated the remote PeerId, a yamux::Stream is one of many inside a
// secured connection. All of libs/p2p runs on one single-threaded executor (an io_context run by one
// thread, or a strand), so no object here carries a lock; the owner talks to it through channels.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "libs/base/result.h"
#include "libs/p2p/multiformats.h"

namespace p2p {

namespace asio = boost::asio;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte; 0 means the other side finished writing.
  virtual asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> out) = 0;
  // Writes all of `data`. Callers never overlap two writes on one stream.
  virtual asio::awaitable<base::Result<void>> write(ByteView data) = 0;
  // Ends our direction; reads continue until the other side ends too.
  virtual asio::awaitable<void> close_write() = 0;
  // Tears the stream down in both directions at once.
  virtual void reset() = 0;
};

asio::awaitable<base::Result<void>> read_exact(ByteStream& s, std::span<std::uint8_t> out);
// One unsigned-varint length prefix then that many bytes, refusing anything above `max_bytes`.
asio::awaitable<base::Result<Bytes>> read_length_prefixed(ByteStream& s, std::size_t max_bytes);
asio::awaitable<base::Result<void>> write_length_prefixed(ByteStream& s, ByteView message);
// The same messages as read_length_prefixed, one after another from one stream, through a buffer
// of the reader's own: one read_some brings in whatever the peer has sent, however many messages,
// where read_length_prefixed costs a read per prefix byte and an allocation per message.
class LengthPrefixedReader {
 public:
  LengthPrefixedReader(ByteStream& s, std::size_t max_bytes) : s_(s), max_bytes_(max_bytes) {}
  // The next message, valid until the next call; the errors are read_length_prefixed's.
  asio::awaitable<base::Result<ByteView>> next();
  // Bytes already read past the message last handed out: more of what the peer sent is here.
  bool has_buffered() const { return end_ > begin_; }

 private:
  ByteStream& s_;
  std::size_t max_bytes_;
  Bytes buf_;
  std::size_t begin_ = 0, end_ = 0;  // the bytes read and not yet handed out
};

// Reads until the other side closes, refusing more than `max_bytes` in all.
asio::awaitable<base::Result<Bytes>> read_to_end(ByteStream& s, std::size_t max_bytes);

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override;
  asio::awaitable<base::Result<void>> write(ByteView data) override;
  asio::awaitable<void> close_write() override;
  void reset() override;
  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

}  // namespace p2p
