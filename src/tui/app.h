// The dashboard: the full-screen operator view that runs beside the node in interactive mode.
//
// The terminal is handled by one thread of its own: it reads keys, wakes every 250 ms to copy the
// node figures, takes the live events that a coroutine forwards from the event bus, and after each
// wake-up draws one frame, writing only the cells that changed, so an idle dashboard costs a few
// bytes a second. The balance query runs on a short-lived thread of its own, so keys and redraws
// never wait for the chain. The terminal is restored on every way out: quitting, the dashboard
// being cancelled by the agent's final wait, a failed draw, a crash or a fatal signal.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <string>

#include "libs/base/result.h"
#include "libs/term/screen.h"
#include "src/api/rest/events.h"
#include "src/api/rest/shared_state.h"
#include "src/crypto/wallet.h"
#include "src/tui/state.h"

namespace tallowmar::tui::app {

struct TuiConfig {
  api::rest::SharedStateHandle shared;
  api::rest::BroadcasterHandle broadcaster;
  std::string network_name;
  std::string rpc_url;
  std::string fee_collector;
  std::uint64_t chain_id = 0;
  std::uint16_t api_port = 0;
  bool registry_enabled = true;  // false under --no-registry: no withdrawals run
  std::string update_url;        // the latest-release document the dashboard asks at once; empty: not asked
};

// Live events on their way to the dashboard thread, bounded: while the thread is held up (a
// terminal write that blocks) they cannot pile up without end. Beyond the bound the oldest go; what
// went, here or on the event bus, is counted and shown in the activity log when the thread takes
// the rest. The caller serialises access.
class EventInbox {
 public:
  static constexpr std::size_t kCapacity = 1000;
  explicit EventInbox(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  void push(api::rest::BusItem item);
  // Events lost before they got here (the bus moved on without this reader).
  void lost(std::uint64_t n) { dropped_ += n; }

  struct Taken {
    std::deque<api::rest::BusItem> events;
    std::uint64_t dropped = 0;
  };
  Taken take();
  std::size_t size() const { return events_.size(); }

 private:
  std::size_t capacity_;
  std::deque<api::rest::BusItem> events_;
  std::uint64_t dropped_ = 0;
};

// What waited in the inbox, as activity lines: the count of dropped events first, then each event.
void apply_events(TuiApp& app, const EventInbox::Taken& taken);

// Runs until the operator quits (success), the terminal's input ends, or the terminal cannot be
// set up or drawn (an error). Cancelling it stops the dashboard and restores the terminal.
boost::asio::awaitable<base::Result<void>> run_tui(TuiConfig config, crypto::NodeWallet wallet);

// Applies one key; true when the dashboard is to quit.
bool handle_key_event(TuiApp& app, const term::Key& key);
// One live event as at most one activity line.
void handle_ws_event(TuiApp& app, const api::rest::WsEvent& event);
// "0.00003000 ETH" / "1.0000 ETH" for a decimal wei text; "{text} wei" when it is not a u128.
std::string fee_amount_text(std::string_view fee_wei);

}  // namespace tallowmar::tui::app
