#include "src/node/chain_ticks/chain_ticks.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "libs/base/log_text.h"
#include "src/network/registry/fees.h"
#include "src/network/registry/log.h"
#include "src/network/registry/registry.h"
#include "src/upgrade_monitor/upgrade_monitor.h"

namespace tallowmar::node::chain_ticks {

namespace asio = boost::asio;
namespace registry = network::registry;

namespace {
constexpr std::size_t kKinds = 4;
std::size_t index_of(JobKind k) { return static_cast<std::size_t>(k); }
}  // namespace

std::string_view job_name(JobKind kind) {
  switch (kind) {
    case JobKind::Discovery: return "registry discovery";
    case JobKind::Heartbeat: return "heartbeat transaction";
    case JobKind::Withdraw: return "earnings withdrawal";
    case JobKind::UpgradePoll: return "upgrade poll";
  }
  return "chain job";
}

DialTargets select_dial_targets(std::vector<DiscoveredPeer> entries, std::string_view own_peer_id,
                                std::string_view own_multiaddr, std::size_t max_dials) {
  // A node that the internet can reach must not be steered by a stranger's entry into probing its
  // own LAN or loopback services. A node that is itself on a private network dials private peers.
  bool own_public = !own_multiaddr.empty() && !registry::is_non_public_address(own_multiaddr);
  DialTargets out;
  std::set<std::string> seen;
  std::size_t over = 0;
  for (auto& e : entries) {
    if (e.peer_id == own_peer_id) continue;
    std::optional<std::string> why = registry::check_registry_entry(e);
    if (!why && seen.contains(e.peer_id)) why = "peer id listed more than once";
    if (!why && own_public && registry::is_non_public_address(e.multiaddr))
      why = "private or loopback address, not dialled from a public node";
    if (why) {
      out.refused.push_back(RefusedEntry{std::move(e), std::move(*why)});
      continue;
    }
    if (out.dial.size() >= max_dials) {
      ++over;
      continue;
    }
    seen.insert(e.peer_id);
    out.dial.push_back(std::move(e));
  }
  auto log = registry::logger();
  for (const auto& r : out.refused)
    log->warn("⚠️ Not dialling registry entry {} → {}: {}", base::log_safe(r.peer.peer_id, 128),
              base::log_safe(r.peer.multiaddr, 256), r.reason);
  if (over > 0) log->warn("⚠️ Registry lists {} more dialable agent(s) than the {} dialled per round", over, max_dials);
  return out;
}

void apply_upgrade_poll(const UpgradePolled& report, api::rest::SharedStateCell& shared,
                        const api::rest::WsBroadcaster& bus) {
  for (const auto& a : report.raised)
    bus.broadcast(api::rest::ev::UpgradeProposed{a.contract_name, std::string(upgrade_monitor::display_text(a.proposal_type)),
                                                 a.details, a.executable_at});
  api::rest::with_state(shared, [&](api::rest::SharedState& s) {
    s.upgrade_alerts = report.active;
    s.paused_contracts = report.paused;
  });
}

void announce_fee(const ChainReport& report, const api::rest::WsBroadcaster& bus) {
  if (const auto* paid = std::get_if<FeePaid>(&report))
    bus.broadcast(api::rest::ev::FeeCollected{paid->wallet_id, paid->tx_hash, paid->fee_wei});
  else if (const auto* failed = std::get_if<FeeFailed>(&report))
    bus.broadcast(api::rest::ev::FeeCollectionFailed{failed->wallet_id, failed->reason});
}

struct ChainJobs::Shared {
  Shared(asio::any_io_executor ex, async::Sender<ChainReport> tx) : strand(asio::make_strand(ex)), reports(std::move(tx)) {}

  // The job threads may outlive this ChainJobs and the io_context behind it, so they reach the
  // executor only under this lock and only while it is set; the destructor clears it.
  std::mutex exec_m;
  std::optional<asio::strand<asio::any_io_executor>> strand;  // the time-limit timers live here
  std::array<std::weak_ptr<asio::steady_timer>, kKinds> timers;

  async::Sender<ChainReport> reports;
  std::atomic<bool> closed{false};
  std::array<std::atomic<bool>, kKinds> running{};
  std::shared_ptr<upgrade_monitor::UpgradeMonitor> monitor;

  // Job threads and fee payments under way; shutdown gives them a moment to finish so that none
  // is left logging while the process tears down.
  std::mutex idle_m;
  std::condition_variable idle_cv;
  std::size_t busy = 0;
  void enter() {
    std::lock_guard lk(idle_m);
    ++busy;
  }
  void leave() {
    std::lock_guard lk(idle_m);
    if (--busy == 0) idle_cv.notify_all();
  }

  std::mutex fees_m;
  std::condition_variable fees_cv;
  std::deque<registry::FeeTaskInputs> fees;
  std::atomic<std::size_t> fees_queued{0};  // fees.size(), readable without fees_m
  std::size_t fees_in_flight = 0;
  bool fees_stopping = false;
};

namespace {

// One fee worker: pays queued fees one after the other until told to stop.
void fee_worker(std::shared_ptr<ChainJobs::Shared> s);

}  // namespace

ChainJobs::ChainJobs(ChainSettings settings, asio::any_io_executor timers, async::Sender<ChainReport> reports,
                     JobLimits limits)
    : settings_(std::move(settings)), limits_(limits), shared_(std::make_shared<Shared>(std::move(timers), std::move(reports))) {
  shared_->monitor = std::make_shared<upgrade_monitor::UpgradeMonitor>(settings_.rpc_url, settings_.registry,
                                                                       settings_.fee_collector, settings_.wallet_factory);
  // Detached: a worker waiting on a hung endpoint must not hold up shutdown. It owns what it uses.
  for (std::size_t i = 0; i < kFeeWorkers; ++i) std::thread(fee_worker, shared_).detach();
}

void ChainJobs::stop() {
  shared_->closed = true;
  std::lock_guard lk(shared_->exec_m);
  if (!shared_->strand) return;
  for (auto& w : shared_->timers)
    if (auto t = w.lock()) asio::post(*shared_->strand, [t] { t->cancel(); });
  shared_->strand.reset();
}

ChainJobs::~ChainJobs() {
  stop();
  // Fees already owed are still paid while the grace lasts; so are calls under way allowed to end.
  std::size_t still_busy = 0;
  {
    std::unique_lock lk(shared_->idle_m);
    shared_->idle_cv.wait_for(lk, limits_.shutdown_grace,
                              [&] { return shared_->busy == 0 && shared_->fees_queued.load() == 0; });
    still_busy = shared_->busy;
  }
  std::size_t dropped = 0;
  {
    std::lock_guard lk(shared_->fees_m);
    shared_->fees_stopping = true;
    dropped = shared_->fees.size();
    shared_->fees.clear();
    shared_->fees_queued = 0;
  }
  shared_->fees_cv.notify_all();
  if (dropped > 0) registry::logger()->warn("⚠️ {} fee payment(s) not sent before shutdown", dropped);
  if (still_busy > 0)
    registry::logger()->warn("⚠️ {} chain call(s) still waiting on the endpoint at shutdown", still_busy);
}

bool ChainJobs::running(JobKind kind) const { return shared_->running[index_of(kind)].load(); }

std::size_t ChainJobs::fees_pending() const {
  std::lock_guard lk(shared_->fees_m);
  return shared_->fees.size() + shared_->fees_in_flight;
}

bool ChainJobs::start(JobKind kind, std::chrono::milliseconds limit, std::function<ChainReport()> work) {
  auto s = shared_;
  std::size_t k = index_of(kind);
  bool idle = false;
  if (s->closed || !s->running[k].compare_exchange_strong(idle, true)) {
    registry::logger()->debug("Skipping {}: the previous one is still waiting on the chain", job_name(kind));
    return false;
  }
  // Whichever comes first, the answer or the time limit, reports; the other is dropped.
  auto decided = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<asio::steady_timer> watch;
  {
    std::lock_guard lk(s->exec_m);
    auto timer = std::make_shared<asio::steady_timer>(*s->strand, limit);
    s->timers[k] = timer;
    watch = timer;
    // The handler owns the timer: it lives inside the io_context until it fires or is cancelled.
    timer->async_wait([s, decided, kind, limit, timer](boost::system::error_code ec) {
      if (ec || decided->exchange(true)) return;
      if (s->closed) return;
      registry::logger()->warn("⚠️ {} did not finish within {} s; its answer will be ignored", job_name(kind),
                               std::chrono::duration<double>(limit).count());
      s->reports.send(TimedOut{kind, limit});
    });
  }
  s->enter();
  std::thread([s, decided, watch, kind, k, work = std::move(work)]() mutable {
    struct Leave {
      Shared& s;
      ~Leave() { s.leave(); }
    } leave{*s};
    std::optional<ChainReport> report;
    try {
      report = work();
    } catch (const std::exception& e) {
      registry::logger()->warn("⚠️ {} failed: {}", job_name(kind), e.what());
    }
    bool late = decided->exchange(true);
    {
      std::lock_guard lk(s->exec_m);
      if (s->strand)
        asio::post(*s->strand, [watch] {
          if (auto t = watch.lock()) t->cancel();
        });
    }
    s->running[k] = false;  // before the report: the loop may start the next one as soon as it reads it
    if (late || s->closed) {
      registry::logger()->debug("Dropping the late answer of {}", job_name(kind));
      return;
    }
    s->reports.send(report ? std::move(*report) : ChainReport{JobFinished{kind}});
  }).detach();
  return true;
}

bool ChainJobs::start_discovery() {
  return start(JobKind::Discovery, limits_.discovery, [st = settings_] {
    auto listed = registry::discover_peers(st.rpc_url, st.registry, st.own_peer_id);
    return ChainReport{Discovered{select_dial_targets(std::move(listed), st.own_peer_id, st.own_multiaddr).dial}};
  });
}

bool ChainJobs::start_heartbeat() {
  return start(JobKind::Heartbeat, limits_.heartbeat, [st = settings_] {
    registry::send_heartbeat(st.rpc_url, st.registry, st.own_peer_id);
    return ChainReport{JobFinished{JobKind::Heartbeat}};
  });
}

bool ChainJobs::start_withdraw() {
  if (registry::fees_off(settings_.fee_collector)) return false;
  return start(JobKind::Withdraw, limits_.withdraw, [st = settings_] {
    registry::claim_earnings(st.rpc_url, st.fee_collector);
    return ChainReport{JobFinished{JobKind::Withdraw}};
  });
}

bool ChainJobs::start_upgrade_poll() {
  return start(JobKind::UpgradePoll, limits_.upgrade_poll, [monitor = shared_->monitor] {
    UpgradePolled r;
    r.raised = monitor->poll();
    r.active = monitor->active_alerts();
    r.paused = monitor->paused_contracts();
    return ChainReport{std::move(r)};
  });
}

bool ChainJobs::spawn_fee_collection(std::string wallet_id, std::vector<std::string> committee) {
  // Nothing to pay: no worker is woken for it (one signature, one wake-up otherwise).
  if (registry::fees_off(settings_.fee_collector)) return true;
  registry::FeeTaskInputs in{
      .rpc_url = settings_.rpc_url,
      .fee_collector = settings_.fee_collector,
      .registry = settings_.registry,
      .own_address = settings_.own_address,
      .wallet_id = std::move(wallet_id),
      .committee = std::move(committee),
  };
  {
    std::lock_guard lk(shared_->fees_m);
    if (shared_->fees.size() >= kMaxQueuedFees) {
      registry::logger()->warn("⚠️ Fee payment for {} not queued: {} payments already waiting",
                               base::log_safe(in.wallet_id, 256), kMaxQueuedFees);
      return false;
    }
    shared_->fees.push_back(std::move(in));
    ++shared_->fees_queued;
  }
  shared_->fees_cv.notify_one();
  return true;
}

namespace {

void fee_worker(std::shared_ptr<ChainJobs::Shared> s) {
  for (;;) {
    registry::FeeTaskInputs in;
    {
      std::unique_lock lk(s->fees_m);
      s->fees_cv.wait(lk, [&] { return s->fees_stopping || !s->fees.empty(); });
      if (s->fees_stopping) return;
      s->enter();  // before the queue shrinks, so shutdown never sees neither queued nor busy
      in = std::move(s->fees.front());
      s->fees.pop_front();
      --s->fees_queued;
      ++s->fees_in_flight;
    }
    std::optional<ChainReport> outcome;
    try {
      auto paid = registry::fee_collection_task(in);
      if (!paid) outcome = FeeFailed{in.wallet_id, paid.error()};
      else if (!paid->tx_hash.empty()) outcome = FeePaid{in.wallet_id, paid->tx_hash, paid->fee_wei};
      // An empty hash: fees are off, nothing was attempted and there is nothing to tell.
    } catch (const std::exception& e) {
      registry::logger()->warn("⚠️ Fee collection failed for {}: {}", base::log_safe(in.wallet_id, 256), e.what());
      outcome = FeeFailed{in.wallet_id, e.what()};
    }
    if (outcome) s->reports.send(std::move(*outcome));
    {
      std::lock_guard lk(s->fees_m);
      --s->fees_in_flight;
    }
    s->leave();
  }
}

}  // namespace

}  // namespace tallowmar::node::chain_ticks
