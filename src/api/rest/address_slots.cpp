/*
 * Keeps a total and a count per address in one shared State, changed together under its mutex.
 * acquire() raises both and hands out a Slot, whose release() lowers both again.
 */
#include "src/api/rest/address_slots.h"

namespace tallowmar::api::rest {

std::variant<AddressSlots::Slot, AddressSlots::Refusal> AddressSlots::acquire(std::string address, Limits limits) {
  std::lock_guard lk(state_->m);
  auto it = state_->by_address.find(address);
  const std::size_t mine = it == state_->by_address.end() ? 0 : it->second;
  // Both bounds are tested before any count changes, so a refusal leaves no trace. With
  // per_address 2, a third slot is refused.
  if (mine >= limits.per_address) return Refusal{true, mine, state_->total};
  if (state_->total >= limits.total) return Refusal{false, mine, state_->total};
  ++state_->total;
  // The key is copied here, since address is moved into the Slot below.
  if (it == state_->by_address.end()) it = state_->by_address.emplace(address, 0).first;
  ++it->second;
  return Slot(state_, std::move(address));
}

std::size_t AddressSlots::held() const {
  std::lock_guard lk(state_->m);
  return state_->total;
}

std::size_t AddressSlots::held_by(const std::string& address) const {
  std::lock_guard lk(state_->m);
  auto it = state_->by_address.find(address);
  return it == state_->by_address.end() ? 0 : it->second;
}

AddressSlots::Slot& AddressSlots::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    // The slot held until now is given back first, or its count would never fall.
    release();
    state_ = std::move(o.state_);
    address_ = std::move(o.address_);
  }
  return *this;
}

void AddressSlots::Slot::release() {
  // A default-made or moved-from Slot has no state and gives nothing back.
  if (!state_) return;
  std::lock_guard lk(state_->m);
  --state_->total;
  // An address whose last slot went leaves the table, which so holds only the addresses that hold.
  if (auto it = state_->by_address.find(address_); it != state_->by_address.end() && --it->second == 0)
    state_->by_address.erase(it);
  state_.reset();
}

}  // namespace tallowmar::api::rest
