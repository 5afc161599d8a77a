#include "src/node/loop_clock.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tallowmar::node {

namespace asio = boost::asio;

asio::awaitable<void> SteadyClock::sleep_until(time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A sleeper parks a real timer that never expires on its own; advance() cancels it once virtual
// time reaches its deadline, and a select that drops the sleeper cancels it just the same.
asio::awaitable<void> ManualClock::sleep_until(time_point deadline) {
  if (deadline <= now_) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  const std::uint64_t id = ++next_id_;
  auto it = sleepers_.emplace(deadline, std::pair{id, &timer});
  (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // advance() removes what it wakes; a cancelled sleeper removes itself.
  for (auto i = sleepers_.begin(); i != sleepers_.end(); ++i) {
    if (i->second.first == id) {
      sleepers_.erase(i);
      break;
    }
  }
  (void)it;
}

void ManualClock::advance(duration by) {
  now_ += by;
  while (!sleepers_.empty() && sleepers_.begin()->first <= now_) {
    auto* timer = sleepers_.begin()->second.second;
    sleepers_.erase(sleepers_.begin());
    timer->cancel();
  }
}

std::optional<LoopClock::time_point> ManualClock::next_deadline() const {
  if (sleepers_.empty()) return std::nullopt;
  return sleepers_.begin()->first;
}

}  // namespace tallowmar::node
