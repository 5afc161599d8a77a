// Streams that carry a fuzz input to the decoders that read from a connection: a libp2p byte
// stream that hands out the input in pieces and swallows what is written, a connected in-memory
// pair for layers that must first agree on keys, and a runner for the coroutines on an io_context
// of the target's own.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>

#include "fuzz/fuzz.h"
#include "libs/p2p/stream.h"

namespace tallowmar::fuzz {

namespace asio = boost::asio;

// Reads return the input in pieces of `piece` bytes (at least one), then the end of the stream.
class InputStream final : public p2p::ByteStream {
 public:
  InputStream(Input input, std::size_t piece) : in_(input), piece_(std::max<std::size_t>(piece, 1)) {}
  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    if (reset_) co_return base::Error{"stream reset"};
    const std::size_t n = std::min({out.size(), in_.size() - pos_, piece_});
    std::copy_n(in_.data() + pos_, n, out.data());
    pos_ += n;
    co_return n;
  }
  asio::awaitable<base::Result<void>> write(p2p::ByteView data) override {
    if (reset_) co_return base::Error{"stream reset"};
    written_ += data.size();
    co_return base::Result<void>{};
  }
  asio::awaitable<void> close_write() override { co_return; }
  void reset() override { reset_ = true; }
  std::size_t written() const { return written_; }

 private:
  Input in_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  std::size_t written_ = 0;
  bool reset_ = false;
};

// One direction of an in-memory connection, shared by the two ends.
struct Pipe {
  explicit Pipe(const asio::any_io_executor& ex) : ready(ex, asio::steady_timer::time_point::max()) {}
  std::deque<std::uint8_t> bytes;
  bool closed = false;
  asio::steady_timer ready;  // cancelled whenever bytes arrive or the writer closes
};

class PipeEnd final : public p2p::ByteStream {
 public:
  PipeEnd(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}
  ~PipeEnd() override { reset(); }
  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    while (in_->bytes.empty() && !in_->closed) {
      in_->ready.expires_at(asio::steady_timer::time_point::max());
      co_await in_->ready.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    const std::size_t n = std::min(out.size(), in_->bytes.size());
    std::copy_n(in_->bytes.begin(), n, out.data());
    in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  asio::awaitable<base::Result<void>> write(p2p::ByteView data) override {
    if (out_->closed) co_return base::Error{"pipe closed"};
    out_->bytes.insert(out_->bytes.end(), data.begin(), data.end());
    out_->ready.cancel();
    co_return base::Result<void>{};
  }
  asio::awaitable<void> close_write() override {
    out_->closed = true;
    out_->ready.cancel();
    co_return;
  }
  void reset() override {
    for (auto* p : {in_.get(), out_.get()}) {
      p->closed = true;
      p->ready.cancel();
    }
  }

 private:
  std::shared_ptr<Pipe> in_, out_;
};

inline std::pair<std::unique_ptr<PipeEnd>, std::unique_ptr<PipeEnd>> pipe_pair(const asio::any_io_executor& ex) {
  auto a = std::make_shared<Pipe>(ex), b = std::make_shared<Pipe>(ex);
  return {std::make_unique<PipeEnd>(a, b), std::make_unique<PipeEnd>(b, a)};
}

// Runs `io` until it has nothing left to do: everything here is in memory, so that is when the
// decoder has read all it will.
inline void run(asio::io_context& io, asio::awaitable<void> work) {
  asio::co_spawn(io, std::move(work), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

}  // namespace tallowmar::fuzz
