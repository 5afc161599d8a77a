// Select: run several awaitables at once, keep the first to finish, cancel the rest.
//
//   auto r = co_await async::select(commands.recv(), events.recv(), sleep(tick));
//   switch (r.index()) { case 0: ...std::get<0>(r)...; case 1: ...; case 2: ...; }
//
// The result is a variant whose index is the winning branch and whose alternative is that
// branch's value (std::monostate for an awaitable<void>). The branches are started in cyclic order
// from a uniformly random branch, and a branch that is ready at once completes in that order, so
// when several are ready together each wins equally often: a flood on one channel cannot starve
// the others. Every loser is cancelled (terminal cancellation) and awaited before select returns,
// so its destructors have run and, for this library's receives, it took nothing from its queue.
// Cancelling the select cancels every branch. An exception thrown by the winner is rethrown;
// exceptions of cancelled losers are discarded.
//
// All branches run on one strand of the caller's executor, so they never run in parallel with
// each other.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "libs/async/wait.h"

namespace async {

namespace asio = boost::asio;

template <class T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// A uniformly random start branch; thread-local so concurrent selects never share an engine.
inline std::size_t random_start(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>{0, n - 1}(rng);
}

template <class Result, std::size_t N>
struct SelectState {
  using Strand = asio::strand<asio::any_io_executor>;
  static constexpr std::size_t kNone = N;  // an index that matches no branch
  explicit SelectState(Strand s) : strand(std::move(s)) {}

  Strand strand;
  std::array<asio::cancellation_signal, N> signals;
  // Touched only on the strand:
  std::optional<Result> result;
  std::exception_ptr error;
  bool decided = false;
  bool stopping = false;                // set once no branch may start any more
  std::array<bool, N> started{};

  // Guarded by m: the select's own wait for every branch to end.
  std::mutex m;
  std::size_t running = N;
  std::unique_ptr<ParkedHandler<>> done;

  // A branch that has not started yet is never signalled: Asio 1.81 throws a cancellation that
  // arrives before a spawned coroutine's first step out of io_context::run. It sees `stopping`
  // when it starts and ends at once instead.
  void cancel_all_except(std::size_t winner) {
    stopping = true;
    for (std::size_t i = 0; i < N; ++i)
      if (i != winner && started[i]) signals[i].emit(asio::cancellation_type::terminal);
  }

  void branch_ended() {
    std::lock_guard lk(m);
    if (--running == 0 && done) {
      auto h = std::move(done);
      std::move(*h).post();
    }
  }
};

template <class State, class Token>
auto async_wait_all(std::shared_ptr<State> st, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [](auto handler, std::shared_ptr<State> st) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // Forward the caller's cancellation to every branch; the select still waits for them.
          slot.assign([st](asio::cancellation_type) {
            asio::dispatch(st->strand, [st] { st->cancel_all_except(State::kNone); });
          });
        }
        std::unique_lock lk(st->m);
        auto parked = park<>(std::move(handler));
        if (st->running == 0) {
          lk.unlock();
          std::move(*parked).post();
          return;
        }
        st->done = std::move(parked);
      },
      token, std::move(st));
}

}  // namespace detail

template <class... Ts>
asio::awaitable<std::variant<SelectValue<Ts>...>> select(asio::awaitable<Ts>... branches) {
  constexpr std::size_t N = sizeof...(Ts);
  static_assert(N > 0, "select needs at least one branch");
  using Result = std::variant<SelectValue<Ts>...>;
  using State = detail::SelectState<Result, N>;

  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<State>(asio::make_strand(ex));
  std::tuple<asio::awaitable<Ts>...> pending{std::move(branches)...};

  auto launch = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    using V = std::tuple_element_t<I, std::tuple<Ts...>>;
    auto on_end = [st](std::exception_ptr e, auto&&... v) {
      if (!st->decided) {
        st->decided = true;
        if (e) {
          st->error = e;
        } else if constexpr (std::is_void_v<V>) {
          st->result.emplace(std::in_place_index<I>);
        } else {
          st->result.emplace(std::in_place_index<I>, std::forward<decltype(v)>(v)...);
        }
        st->cancel_all_except(I);
      }
      st->branch_ended();
    };
    auto guarded = [](std::shared_ptr<State> st, asio::awaitable<V> branch) -> asio::awaitable<V> {
      if (st->stopping) throw boost::system::system_error(asio::error::operation_aborted);
      st->started[I] = true;
      co_return co_await std::move(branch);
    };
    asio::co_spawn(st->strand, guarded(st, std::move(std::get<I>(pending))),
                   asio::bind_cancellation_slot(st->signals[I].slot(), asio::bind_executor(st->strand, on_end)));
  };
  auto launch_index = [&]<std::size_t... I>(std::size_t idx, std::index_sequence<I...>) {
    ((idx == I ? launch(std::integral_constant<std::size_t, I>{}) : void()), ...);
  };

  // Launched from outside the strand, so each start is queued on it in this order.
  std::size_t start = detail::random_start(N);
  for (std::size_t k = 0; k < N; ++k) launch_index((start + k) % N, std::index_sequence_for<Ts...>{});

  co_await detail::async_wait_all(st, asio::use_awaitable);
  if (st->error) std::rethrow_exception(st->error);
  co_return std::move(*st->result);
}

}  // namespace async
