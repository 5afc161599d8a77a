// The completion token of coroutines that take an operation's error code as a value instead of an
// exception: `auto [ec, n] = co_await sock.async_read_some(buf, async::kNoThrow);`.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace async {

inline constexpr auto kNoThrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace async
