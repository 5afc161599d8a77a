// Drawing one dashboard frame and diffing it against the previous one, at three terminal sizes,
// with a node serving 1,000 wallets (and as many committee-health records) and a new activity line
// before every frame, as when the event bus is busy; and the 250 ms copy of the node figures, with
// how long the API side waits for the shared lock meanwhile. Report medians:
//   tui_render_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "src/tui/app.h"
#include "src/tui/commands.h"
#include "src/tui/ui.h"

namespace {
using namespace tallowmar;
using tui::app::TuiApp;

constexpr const char* kBenchKey = "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";

void fill_shared(api::rest::SharedState& s, int wallets, int peers) {
  s.peer_id = "12D3KooWAbCdEfGhIjKlMnOpQrStUvWxYz0123456789abcdefgh";
  s.connected_peers = static_cast<std::uint64_t>(peers);
  for (int i = 0; i < peers; ++i) s.connected_peer_ids.push_back("12D3KooWPeer" + std::to_string(i) + std::string(40, 'x'));
  for (int i = 0; i < wallets; ++i) {
    s.wallet_ids.push_back("wallet-" + std::to_string(i));
    api::rest::CommitteeHealth h;
    h.wallet_id = "wallet-" + std::to_string(i);
    h.status = i % 7 == 0 ? "at_risk" : "healthy";
    h.total_members = 3, h.threshold = 2, h.alive_count = i % 7 == 0 ? 2 : 3, h.dead_count = i % 7 == 0 ? 1 : 0;
    if (h.dead_count) h.dead_members = {"12D3KooWDead" + std::to_string(i)};
    s.committee_health.push_back(std::move(h));
  }
}

TuiApp busy_app(int wallets, int peers) {
  auto w = crypto::NodeWallet::from_private_key(kBenchKey);
  TuiApp app(api::rest::make_shared_state(), std::move(w).value(), "testnet", 800800, 18080, "http://127.0.0.1:8545", "");
  {
    std::lock_guard lk(app.shared_state->mutex);
    fill_shared(app.shared_state->state, wallets, peers);
  }
  app.refresh_stats();
  for (int i = 0; i < 200; ++i) tui::app::handle_ws_event(app, api::rest::ev::SigningComplete{"r", "wallet-" + std::to_string(i), "sig"});
  return app;
}

// One frame as the loop draws it after an event: a new activity line, the figures' pulse, a fresh
// buffer, the diff against the frame on screen.
void BM_RenderAndDiff(benchmark::State& state) {
  const auto w = static_cast<std::uint16_t>(state.range(0)), h = static_cast<std::uint16_t>(state.range(1));
  TuiApp app = busy_app(1000, 200);
  if (state.range(2) != 0)
    app.focus = tui::app::focus::ShowResult{
        std::get<tui::app::action::ShowResult>(tui::app::execute_command(app, tui::app::cmd::Health{})).result};
  term::Buffer shown(w, h);
  tui::ui::render(shown, app);
  std::size_t bytes = 0, n = 0;
  for (auto _ : state) {
    tui::app::handle_ws_event(app, api::rest::ev::FeeCollected{"wallet-" + std::to_string(n % 1000), "0x", "30000000000000"});
    ++app.pulse;
    term::Buffer next(w, h);
    const auto cursor = tui::ui::render(next, app);
    const std::string out = term::render_diff(shown, next, cursor.x, cursor.y, false);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
    shown = std::move(next);
    ++n;
  }
  state.counters["bytes_per_frame"] = benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(n ? n : 1));
}
BENCHMARK(BM_RenderAndDiff)
    ->ArgNames({"w", "h", "health_overlay"})
    ->Args({80, 24, 0})
    ->Args({120, 50, 0})
    ->Args({250, 80, 0})
    ->Args({250, 80, 1})
    ->Unit(benchmark::kMicrosecond);

// A full repaint (after a resize): the diff against an empty frame.
void BM_FullRepaint(benchmark::State& state) {
  const auto w = static_cast<std::uint16_t>(state.range(0)), h = static_cast<std::uint16_t>(state.range(1));
  TuiApp app = busy_app(1000, 200);
  std::size_t bytes = 0;
  for (auto _ : state) {
    term::Buffer next(w, h);
    const auto cursor = tui::ui::render(next, app);
    const std::string out = term::render_diff(term::Buffer{}, next, cursor.x, cursor.y, true);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = benchmark::Counter(static_cast<double>(bytes));
}
BENCHMARK(BM_FullRepaint)->ArgNames({"w", "h"})->Args({80, 24})->Args({250, 80})->Unit(benchmark::kMicrosecond);

// The 250 ms copy of the node figures (1,000 health records, 200 peers, 100 log lines written
// back), and the longest and median waits of a thread that takes the shared lock meanwhile, as the
// API's handlers and the command loop do.
void BM_RefreshStatsLockWait(benchmark::State& state) {
  TuiApp app = busy_app(1000, 200);
  std::atomic<bool> stop{false};
  std::vector<double> waits;
  waits.reserve(1 << 20);
  std::thread probe([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      const auto t0 = std::chrono::steady_clock::now();
      { std::lock_guard lk(app.shared_state->mutex); }
      const auto t1 = std::chrono::steady_clock::now();
      if (waits.size() < waits.capacity()) waits.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      std::this_thread::yield();
    }
  });
  for (auto _ : state) app.refresh_stats();
  stop = true;
  probe.join();
  std::sort(waits.begin(), waits.end());
  if (!waits.empty()) {
    state.counters["probe_wait_p50_us"] = waits[waits.size() / 2];
    state.counters["probe_wait_p99_us"] = waits[waits.size() * 99 / 100];
    state.counters["probe_wait_max_us"] = waits.back();
  }
}
BENCHMARK(BM_RefreshStatsLockWait)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
