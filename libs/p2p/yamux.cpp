/*
 * Carries many independent byte streams over one encrypted connection. Writers cut their data into
 * frames that send_frame appends to one queue, which write_loop sends; read_loop takes frames off
 * the connection and handle_frame passes their bytes or credit to the right stream. Waiting
 * coroutines sleep on timers, and whoever changes the state they wait for cancels the timer.
 * Streams hold the session strongly, while its id map holds them weakly. Protocol and connection
 * errors end in fail, which closes the session for all streams.
 */
#include "libs/p2p/yamux.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

namespace p2p::yamux {
namespace {

constexpr std::uint8_t kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3;
constexpr std::uint16_t kSyn = 1, kAck = 2, kFin = 4, kRst = 8;
constexpr std::size_t kHeaderBytes = 12;

// Sleeps until someone cancels the timer; as_tuple turns the cancellation into a return value
// instead of an exception. A cancel with nobody waiting is not remembered, and a return does not
// say what changed, so callers test their condition before and after each wait.
asio::awaitable<void> wait_on(asio::steady_timer& t) {
  t.expires_at(asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// --- Stream ---

Stream::Stream(std::shared_ptr<Session> s, std::uint32_t id, std::uint32_t window, const asio::any_io_executor& ex)
    : session_(std::move(s)), id_(id), recv_window_(window), send_window_(window), wake_(ex) {}

Stream::~Stream() {
  // Dropped without a clean close on both sides: tell the peer, so it does not keep buffering for us.
  if (!reset_ && !(local_fin_ && remote_fin_) && !session_->closed_) session_->send_frame(kWindowUpdate, kRst, id_, 0);
  session_->forget(id_);
}

void Stream::wake() { wake_.cancel(); }

// The checks have a fixed order: buffered bytes are handed out first, even after a reset, a FIN or
// a closed session. Only an empty inbox lets the end show, as 0 for the peer's FIN and as an error
// for the others.
asio::awaitable<base::Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> out) {
  for (;;) {
    if (inbox_pos_ < inbox_.size()) break;
    if (reset_) co_return base::Error{"yamux: stream reset"};
    if (remote_fin_) co_return std::size_t{0};
    if (session_->closed_) co_return base::Error{"yamux: session closed: " + session_->close_reason_};
    co_await wait_on(wake_);
  }
  std::size_t n = std::min(out.size(), inbox_.size() - inbox_pos_);
  std::memcpy(out.data(), inbox_.data() + inbox_pos_, n);
  inbox_pos_ += n;
  if (inbox_pos_ == inbox_.size()) {
    inbox_.clear();
    inbox_pos_ = 0;
  }
  consumed_ += static_cast<std::uint32_t>(n);
  // Re-open the window once half of it is used, so a steady sender never stalls on a round trip.
  if (consumed_ >= session_->config_.initial_window_bytes / 2 && !remote_fin_ && !reset_) {
    // recv_window_ grows by exactly the credit announced, because read_loop measures the peer
    // against it. With a window of 262144, a read of 100000 sends nothing, and a further 40000
    // sends one update for 140000.
    recv_window_ += consumed_;
    session_->send_frame(kWindowUpdate, 0, id_, consumed_);
    consumed_ = 0;
  }
  co_return n;
}

// Returns once all data is queued, not when it is sent, and suspends only while the send window is
// 0. With a window of 40000 and frames of at most 16384, 50000 bytes go as 16384, 16384 and 7232,
// and 10000 wait for credit. The caller's bytes must stay valid until then.
asio::awaitable<base::Result<void>> Stream::write(ByteView data) {
  while (!data.empty()) {
    if (reset_) co_return base::Error{"yamux: stream reset"};
    if (local_fin_) co_return base::Error{"yamux: write after close"};
    if (session_->closed_) co_return base::Error{"yamux: session closed: " + session_->close_reason_};
    if (send_window_ == 0) {
      co_await wait_on(wake_);
      continue;
    }
    std::size_t n = std::min<std::size_t>({data.size(), send_window_, session_->config_.max_data_frame_bytes});
    session_->send_frame(kData, 0, id_, static_cast<std::uint32_t>(n), data.first(n));
    send_window_ -= static_cast<std::uint32_t>(n);
    data = data.subspan(n);
  }
  co_return base::Result<void>{};
}

asio::awaitable<void> Stream::close_write() {
  if (local_fin_ || reset_ || session_->closed_) co_return;
  local_fin_ = true;
  session_->send_frame(kWindowUpdate, kFin, id_, 0);
  if (remote_fin_) session_->forget(id_);
}

void Stream::reset() {
  if (reset_) return;
  reset_ = true;
  if (!session_->closed_) session_->send_frame(kWindowUpdate, kRst, id_, 0);
  session_->forget(id_);
  wake();
}

// --- Session ---

Session::Session(const asio::any_io_executor& ex, std::unique_ptr<noise::SecureStream> conn, bool initiator,
                 Config config)
    : ex_(ex),
      conn_(std::move(conn)),
      config_(config),
      next_id_(initiator ? 1 : 2),
      write_wake_(ex),
      accept_wake_(ex),
      ping_wake_(ex) {}

Session::~Session() = default;

// The loops are spawned after construction, because shared_from_this needs an owning shared_ptr.
// Each loop holds a reference, so dropping the returned pointer does not end the session; close or
// a failure does.
std::shared_ptr<Session> Session::start(const asio::any_io_executor& ex, std::unique_ptr<noise::SecureStream> conn,
                                        bool initiator, Config config) {
  std::shared_ptr<Session> s{new Session(ex, std::move(conn), initiator, config)};
  asio::co_spawn(ex, [s]() -> asio::awaitable<void> { co_await s->read_loop(); }, asio::detached);
  asio::co_spawn(ex, [s]() -> asio::awaitable<void> { co_await s->write_loop(); }, asio::detached);
  return s;
}

// Builds the whole frame without suspending, so frames cannot interleave. length is apart from
// data because its meaning follows the type: byte count for data, credit for a window update,
// nonce for a ping.
void Session::send_frame(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                         ByteView data) {
  if (closed_) return;
  const std::size_t at = outq_.size();
  outq_.resize(at + kHeaderBytes + data.size());
  std::uint8_t* f = outq_.data() + at;
  f[0] = 0;
  f[1] = type;
  f[2] = static_cast<std::uint8_t>(flags >> 8);
  f[3] = static_cast<std::uint8_t>(flags);
  put32(&f[4], id);
  put32(&f[8], length);
  if (!data.empty()) std::memcpy(f + kHeaderBytes, data.data(), data.size());
  write_wake_.cancel();
}

asio::awaitable<void> Session::write_loop() {
  auto self = shared_from_this();
  Bytes batch;
  while (!closed_) {
    if (outq_.empty()) {
      co_await wait_on(write_wake_);
      continue;
    }
    // Everything queued goes out in one Noise write: small frames from many streams share a packet.
    // The two buffers trade places, so neither is allocated again once grown.
    batch.clear();
    std::swap(batch, outq_);
    // send_frame may append to outq_ while this write is suspended; batch is a separate buffer, so
    // that cannot move the bytes being written.
    auto w = co_await conn_->write(batch);
    if (!w) {
      fail(w.error());
      co_return;
    }
  }
}

asio::awaitable<void> Session::read_loop() {
  auto self = shared_from_this();
  std::array<std::uint8_t, kHeaderBytes> h{};
  while (!closed_) {
    auto r = co_await read_exact(*conn_, h);
    if (!r) {
      fail(r.error());
      co_return;
    }
    if (h[0] != 0) {
      fail("yamux: unknown version " + std::to_string(h[0]));
      co_return;
    }
    std::uint8_t type = h[1];
    std::uint16_t flags = static_cast<std::uint16_t>((h[2] << 8) | h[3]);
    std::uint32_t id = get32(&h[4]), length = get32(&h[8]);
    ByteView data;
    // Only data frames have a body. It is read even if the stream is gone, or the next header
    // would be looked for in the middle of it.
    if (type == kData) {
      // Checked before reading: the window is the most a peer may have in flight on this stream.
      auto it = streams_.find(id);
      std::uint32_t allowed = config_.initial_window_bytes;
      if (it != streams_.end())
        if (auto st = it->second.lock()) allowed = st->recv_window_;
      if (length > allowed) {
        fail("yamux: peer sent " + std::to_string(length) + " bytes past a window of " + std::to_string(allowed));
        co_return;
      }
      frame_.resize(length);
      auto rd = co_await read_exact(*conn_, frame_);
      if (!rd) {
        fail(rd.error());
        co_return;
      }
      data = frame_;
    }
    auto handled = handle_frame(type, flags, id, length, data);
    if (!handled) {
      fail(handled.error());
      co_return;
    }
  }
}

std::shared_ptr<Stream> Session::make_stream(std::uint32_t id) {
  std::shared_ptr<Stream> st{new Stream(shared_from_this(), id, config_.initial_window_bytes, ex_)};
  streams_[id] = st;
  last_activity_ = std::chrono::steady_clock::now();
  return st;
}

void Session::forget(std::uint32_t id) {
  if (streams_.erase(id) > 0) last_activity_ = std::chrono::steady_clock::now();
}

base::Result<void> Session::handle_frame(std::uint8_t type, std::uint16_t flags, std::uint32_t id,
                                         std::uint32_t length, ByteView data) {
  switch (type) {
    case kPing:
      if (flags & kSyn) send_frame(kPing, kAck, 0, length);
      if ((flags & kAck) && length == ping_nonce_) {
        ping_answered_ = length;
        ping_wake_.cancel();
      }
      return {};
    case kGoAway:
      fail("yamux: peer sent go-away (code " + std::to_string(length) + ")");
      return {};
    case kData:
    case kWindowUpdate:
      break;
    default:
      return base::Error{"yamux: unknown frame type " + std::to_string(type)};
  }
  std::shared_ptr<Stream> st;
  if (flags & kSyn) {
    // Each side numbers its streams with its own parity. If next_id_ is 7, the peer may open 2 or
    // 4, but 5 is refused as ours.
    bool theirs = (id % 2) != (next_id_ % 2);
    if (id == 0 || !theirs) return base::Error{"yamux: peer opened stream " + std::to_string(id) + " with our parity"};
    if (streams_.count(id) > 0) return base::Error{"yamux: peer reused stream id " + std::to_string(id)};
    if (streams_.size() >= config_.max_streams || backlog_.size() >= config_.max_accept_backlog) {
      send_frame(kWindowUpdate, kRst, id, 0);
      return {};
    }
    st = make_stream(id);
    send_frame(kWindowUpdate, kAck, id, 0);
    // The backlog holds the strong reference until accept takes the stream. The code then goes on
    // below, because the opening frame may also carry data, credit or a FIN.
    backlog_.push_back(st);
    accept_wake_.cancel();
  } else {
    auto it = streams_.find(id);
    if (it != streams_.end()) st = it->second.lock();
  }
  if (!st) return {};  // a late frame for a stream we already dropped
  if (type == kWindowUpdate) {
    // Summed in 64 bits, as in 32 bits 4294967295 + 1 would wrap to 0 and pass the limit.
    if (std::uint64_t{st->send_window_} + length > config_.max_window_bytes)
      return base::Error{"yamux: peer grew a send window past " + std::to_string(config_.max_window_bytes)};
    st->send_window_ += length;
  } else if (!data.empty()) {
    // Cannot go below zero: read_loop has checked length against this window, and only this line
    // lowers it.
    st->recv_window_ -= length;
    if (st->inbox_pos_ > 0 && st->inbox_pos_ == st->inbox_.size()) {
      st->inbox_.clear();
      st->inbox_pos_ = 0;
    }
    st->inbox_.insert(st->inbox_.end(), data.begin(), data.end());
  }
  if (flags & kFin) {
    st->remote_fin_ = true;
    if (st->local_fin_) forget(id);
  }
  if (flags & kRst) {
    st->reset_ = true;
    forget(id);
  }
  st->wake();
  return {};
}

// Does not wait for the peer's answer: the caller can write at once up to the initial window, and
// a refusal shows later as a reset stream.
asio::awaitable<base::Result<std::shared_ptr<Stream>>> Session::open() {
  if (closed_) co_return base::Error{"yamux: session closed: " + close_reason_};
  if (streams_.size() >= config_.max_streams) co_return base::Error{"yamux: too many open streams"};
  std::uint32_t id = next_id_;
  next_id_ += 2;
  auto st = make_stream(id);
  send_frame(kWindowUpdate, kSyn, id, 0);
  co_return st;
}

asio::awaitable<base::Result<std::shared_ptr<Stream>>> Session::accept() {
  auto self = shared_from_this();
  while (backlog_.empty()) {
    if (closed_) co_return base::Error{"yamux: session closed: " + close_reason_};
    co_await wait_on(accept_wake_);
  }
  auto st = std::move(backlog_.front());
  backlog_.pop_front();
  co_return st;
}

// The nonce ties the answer to this ping, so a late reply to an earlier one does not end the wait.
asio::awaitable<base::Result<std::chrono::nanoseconds>> Session::ping() {
  auto self = shared_from_this();
  ping_nonce_++;
  ping_answered_.reset();
  auto start = std::chrono::steady_clock::now();
  send_frame(kPing, kSyn, 0, ping_nonce_);
  while (ping_answered_ != ping_nonce_) {
    if (closed_) co_return base::Error{"yamux: session closed: " + close_reason_};
    co_await wait_on(ping_wake_);
  }
  co_return std::chrono::steady_clock::now() - start;
}

void Session::close() {
  if (closed_) return;
  // Best effort: the go-away frame goes straight out before the socket is shut.
  Bytes f(kHeaderBytes, 0);
  // Written straight to the connection, because fail below clears outq_ and send_frame drops
  // everything once closed_ is set.
  f[1] = kGoAway;
  auto self = shared_from_this();
  asio::co_spawn(ex_, [self, f]() -> asio::awaitable<void> {
    co_await self->conn_->write(f);
    self->conn_->reset();
  }, asio::detached);
  fail("closed locally");
}

void Session::fail(std::string reason) {
  if (closed_) return;
  // Set before backlog_.clear(), since streams destroyed there look at closed_ and would otherwise
  // queue RST frames.
  closed_ = true;
  close_reason_ = std::move(reason);
  outq_.clear();
  backlog_.clear();
  // The exact text from close acts as a switch: it leaves the connection open for the go-away
  // frame, and the coroutine spawned there resets it. Change both strings together.
  if (close_reason_ != "closed locally") conn_->reset();
  write_wake_.cancel();
  accept_wake_.cancel();
  ping_wake_.cancel();
  for (auto& [id, w] : streams_)
    if (auto st = w.lock()) st->wake();
}

}  // namespace p2p::yamux
