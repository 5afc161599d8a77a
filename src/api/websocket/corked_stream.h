// A write-buffering layer under a WebSocket stream, so that several queued messages leave in one
// socket write.
//
// While corked, writes are copied into a buffer and complete at once (through the executor, never
// inline). Once uncorked, the next write sends the buffer and its own bytes together in one gather
// write, and completes only after all the buffered bytes and some of its own are out. The layer
// never reorders, splits or joins what the WebSocket stream above it writes: every frame that stream
// produces reaches the socket whole and in order, whichever operation (a message, a pong, a close)
// wrote it. Reads pass straight through.
//
// Whoever corks must uncork before a write that it will wait for, or bytes stay buffered. The
// WebSocket stream's own writes between (pongs, its idle ping, the close answer to a client's close)
// may land in the buffer: they leave with the next write, and a teardown sends them before it shuts
// the socket down, so a close answer is never lost.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <string>
#include <utility>

namespace tallowmar::api::websocket {

template <class NextLayer>
class CorkedStream {
 public:
  using executor_type = typename NextLayer::executor_type;
  using next_layer_type = NextLayer;

  explicit CorkedStream(NextLayer next) : next_(std::move(next)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }

  void cork() noexcept { corked_ = true; }
  // The next write carries the buffered bytes.
  void uncork() noexcept { corked_ = false; }
  bool corked() const noexcept { return corked_; }
  std::size_t buffered() const noexcept { return pending_.size() - sent_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::beast::error_code, std::size_t)>(
        WriteOp<ConstBuffers>{this, buffers}, token, next_);
  }

  // Sends whatever is buffered; completes at once when nothing is.
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::beast::error_code)>(FlushOp{this}, token, next_);
  }

 private:
  template <class ConstBuffers>
  struct WriteOp {
    CorkedStream* s;
    ConstBuffers buffers;
    enum { kStart, kCorked, kWriting } state = kStart;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
      const std::size_t size = boost::asio::buffer_size(buffers);
      switch (state) {
        case kStart:
          if (s->corked_) {
            for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
                 ++it) {
              boost::asio::const_buffer b = *it;
              s->pending_.append(static_cast<const char*>(b.data()), b.size());
            }
            state = kCorked;
            boost::asio::post(s->next_.get_executor(), std::move(self));
            return;
          }
          state = kWriting;
          write(self);
          return;
        case kCorked:
          self.complete({}, size);
          return;
        case kWriting:
          if (ec) {
            self.complete(ec, 0);
            return;
          }
          // What the socket took counts against the buffered bytes first, then the caller's.
          const std::size_t pending = s->buffered();
          if (n < pending || (n == pending && size > 0)) {
            s->consume(n);
            write(self);
            return;
          }
          s->consume(pending);
          self.complete({}, n - pending);
          return;
      }
    }

    template <class Self>
    void write(Self& self) {
      if (s->buffered() == 0) {
        s->next_.async_write_some(buffers, std::move(self));
        return;
      }
      s->next_.async_write_some(
          boost::beast::buffers_cat(boost::asio::const_buffer(s->pending_.data() + s->sent_, s->buffered()), buffers),
          std::move(self));
    }
  };

  struct FlushOp {
    CorkedStream* s;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::beast::error_code ec = {}, std::size_t n = 0) {
      if (!started) {
        started = true;
        if (s->buffered() == 0) {
          boost::asio::post(s->next_.get_executor(), std::move(self));
          return;
        }
        boost::asio::async_write(s->next_, boost::asio::const_buffer(s->pending_.data() + s->sent_, s->buffered()),
                                 std::move(self));
        return;
      }
      if (!ec) s->consume(n);
      self.complete(ec);
    }
  };

  void consume(std::size_t n) {
    sent_ += n;
    if (sent_ == pending_.size()) {
      pending_.clear();  // keeps its capacity for the next batch
      sent_ = 0;
    }
  }

  NextLayer next_;
  bool corked_ = false;
  std::string pending_;
  std::size_t sent_ = 0;  // bytes at the front of pending_ already written
};

// The WebSocket stream tears down its next layer when a close handshake ends; the bytes still
// buffered (a close frame among them) go first.
template <class NextLayer, class TeardownHandler>
void async_teardown(boost::beast::role_type role, CorkedStream<NextLayer>& stream, TeardownHandler&& handler) {
  boost::asio::async_compose<TeardownHandler, void(boost::beast::error_code)>(
      [&stream, role, state = 0](auto& self, boost::beast::error_code ec = {}) mutable {
        switch (state) {
          case 0:
            state = 1;
            stream.async_flush(std::move(self));
            return;
          case 1:
            if (ec) {
              self.complete(ec);
              return;
            }
            state = 2;
            using boost::beast::websocket::async_teardown;
            async_teardown(role, stream.next_layer(), std::move(self));
            return;
          default:
            self.complete(ec);
        }
      },
      handler, stream.next_layer());
}

}  // namespace tallowmar::api::websocket
