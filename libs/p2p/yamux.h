// Yamux ("/yamux/1.0.0"): many flow-controlled streams over one secured connection.
//
// 12-byte headers (version, type, flags, stream id, length; big-endian), SYN/ACK/FIN/RST, a 256 KiB
// receive window per stream that is re-opened as the application reads, ping and go-away. A peer
// that sends past the window it was given, reuses a stream id, or opens more streams than
// Config::max_streams gets the stream refused or the session ended, never unbounded buffering.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <memory>

#include "libs/p2p/noise.h"

namespace p2p::yamux {

inline constexpr std::string_view kProtocolId = "/yamux/1.0.0";

struct Config {
  std::uint32_t initial_window_bytes = 256 * 1024;  // yamux's protocol default; peers assume it too
  std::uint32_t max_window_bytes = 16 * 1024 * 1024;  // a peer's window updates may not grow ours past this
  std::uint32_t max_data_frame_bytes = 64 * 1024;  // what we put in one data frame
  std::size_t max_streams = 512;                   // open at once, both directions
  std::size_t max_accept_backlog = 256;            // inbound streams not yet taken by accept()
};

class Session;

class Stream final : public ByteStream {
 public:
  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override;
  asio::awaitable<base::Result<void>> write(ByteView data) override;
  asio::awaitable<void> close_write() override;
  void reset() override;
  std::uint32_t id() const { return id_; }
  ~Stream() override;

 private:
  friend class Session;
  Stream(std::shared_ptr<Session> s, std::uint32_t id, std::uint32_t window, const asio::any_io_executor& ex);
  void wake();

  std::shared_ptr<Session> session_;
  std::uint32_t id_;
  Bytes inbox_;
  std::size_t inbox_pos_ = 0;
  std::uint32_t recv_window_;      // what the peer may still send us
  std::uint32_t consumed_ = 0;     // read by the application since our last window update
  std::uint32_t send_window_;      // what we may still send
  bool local_fin_ = false, remote_fin_ = false, reset_ = false;
  asio::steady_timer wake_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts the read and write loops on `ex`. `initiator` is the side that dialled: it numbers its
  // streams odd.
  static std::shared_ptr<Session> start(const asio::any_io_executor& ex, std::unique_ptr<noise::SecureStream> conn,
                                        bool initiator, Config config = {});
  ~Session();

  asio::awaitable<base::Result<std::shared_ptr<Stream>>> open();
  // The next inbound stream, or an error once the session has ended.
  asio::awaitable<base::Result<std::shared_ptr<Stream>>> accept();
  // Round trip of a yamux ping.
  asio::awaitable<base::Result<std::chrono::nanoseconds>> ping();
  // Sends go-away and closes the connection; every stream fails from here on.
  void close();

  bool closed() const { return closed_; }
  const std::string& close_reason() const { return close_reason_; }
  const PeerId& remote_peer() const { return conn_->remote_peer(); }
  std::size_t stream_count() const { return streams_.size(); }
  std::chrono::steady_clock::time_point last_stream_activity() const { return last_activity_; }

 private:
  friend class Stream;
  Session(const asio::any_io_executor& ex, std::unique_ptr<noise::SecureStream> conn, bool initiator, Config config);
  void send_frame(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length, ByteView data = {});
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  base::Result<void> handle_frame(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                                  ByteView data);
  std::shared_ptr<Stream> make_stream(std::uint32_t id);
  void forget(std::uint32_t id);
  void fail(std::string reason);

  asio::any_io_executor ex_;
  std::unique_ptr<noise::SecureStream> conn_;
  Config config_;
  std::uint32_t next_id_;
  std::map<std::uint32_t, std::weak_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> backlog_;
  Bytes outq_;   // frames queued, back to back, for the next write
  Bytes frame_;  // the data of the frame being read
  asio::steady_timer write_wake_, accept_wake_, ping_wake_;
  std::uint32_t ping_nonce_ = 0;
  std::optional<std::uint32_t> ping_answered_;
  bool closed_ = false;
  std::string close_reason_;
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();
};

}  // namespace p2p::yamux
