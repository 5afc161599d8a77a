// What the relay protocols share on the wire: length-prefixed protobuf messages on a stream, and a
// deadline that resets a stream whose peer stops talking mid-exchange.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/hex.h"
#include "libs/p2p/swarm.h"

namespace p2p::relay::wire {

// Built outside the coroutines: g++ 12 miscompiles braced lists of strings inside a co_await.
inline std::vector<std::string> only(std::string_view protocol) { return {std::string{protocol}}; }

// Resets `stream` unless destroyed in time: a peer that opens a stream and then says nothing must
// not hold it (and what it reserved) forever.
class Watchdog {
 public:
  Watchdog(const asio::any_io_executor& ex, std::chrono::steady_clock::duration limit, const Swarm::StreamPtr& stream)
      : timer_(ex, limit) {
    timer_.async_wait([w = std::weak_ptr(stream)](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = w.lock()) s->reset();
    });
  }
  ~Watchdog() { timer_.cancel(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  asio::steady_timer timer_;
};

template <class Message>
asio::awaitable<base::Result<Message>> read_message(ByteStream& s, std::size_t max_bytes) {
  auto raw = co_await read_length_prefixed(s, max_bytes);
  if (!raw) co_return std::move(raw).take_error();
  Message m;
  if (!m.ParseFromArray(raw->data(), static_cast<int>(raw->size()))) co_return base::Error{"malformed message"};
  co_return m;
}

template <class Message>
asio::awaitable<base::Result<void>> write_message(ByteStream& s, const Message& m) {
  // Every temporary is named before the co_await: g++ 12 may destroy one inside it twice.
  const std::string bytes = m.SerializeAsString();
  co_return co_await write_length_prefixed(s, base::as_bytes(bytes));
}

}  // namespace p2p::relay::wire
