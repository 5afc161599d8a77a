// Kept-alive HTTP/1.1 connections waiting for their next request, by client address, so that a
// client at its share of connections makes room by closing its own oldest idle one instead of
// being refused.
//
// While a connection waits it leaves its slot here; when its request comes it takes the slot back,
// unless the slot was handed to a newcomer of the same address meanwhile (then the connection
// closes). Handing the slot over, instead of waiting for the closed connection to give it back,
// keeps the count exact: the newcomer never goes over the share, not even for a moment. The table
// holds only slots taken from the connection table, so it is as bounded as that.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "src/api/rest/address_slots.h"

namespace tallowmar::api::server {

class IdleConnections {
 public:
  using Slot = rest::AddressSlots::Slot;

  // The connection starts waiting for a request; `close` makes it stop waiting (it is called with
  // the table's lock held, so it only posts to the connection's strand). Returns its ticket.
  std::uint64_t park(const std::string& address, Slot slot, std::function<void()> close) {
    std::lock_guard lock(m_);
    const std::uint64_t ticket = next_++;
    by_address_[address].emplace(ticket, Parked{std::move(slot), std::move(close)});
    return ticket;
  }

  // The connection has a request to serve (or is done): its slot back, or an empty one when it was
  // handed to a newcomer.
  Slot unpark(const std::string& address, std::uint64_t ticket) {
    std::lock_guard lock(m_);
    auto it = by_address_.find(address);
    if (it == by_address_.end()) return {};
    auto p = it->second.find(ticket);
    if (p == it->second.end()) return {};
    Slot slot = std::move(p->second.slot);
    it->second.erase(p);
    if (it->second.empty()) by_address_.erase(it);
    return slot;
  }

  // For a newcomer from `address`: the slot of that address's longest-waiting connection, which is
  // told to close; an empty slot when none of its connections is waiting.
  Slot take_oldest(const std::string& address) {
    std::lock_guard lock(m_);
    auto it = by_address_.find(address);
    if (it == by_address_.end()) return {};
    auto oldest = it->second.begin();  // tickets grow: the first was parked first
    Slot slot = std::move(oldest->second.slot);
    oldest->second.close();
    it->second.erase(oldest);
    if (it->second.empty()) by_address_.erase(it);
    return slot;
  }

  std::size_t waiting(const std::string& address) const {
    std::lock_guard lock(m_);
    auto it = by_address_.find(address);
    return it == by_address_.end() ? 0 : it->second.size();
  }

 private:
  struct Parked {
    Slot slot;
    std::function<void()> close;
  };
  mutable std::mutex m_;
  std::uint64_t next_ = 1;
  std::unordered_map<std::string, std::map<std::uint64_t, Parked>> by_address_;
};

}  // namespace tallowmar::api::server
