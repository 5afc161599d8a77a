// Slots of something the API holds for its clients (connections, event streams), counted per client
// IP address and in all, so that one client cannot take every slot.
//
// A newcomer past either bound is refused; nothing already held is ever taken back. A slot is held
// for as long as its owner lives (a move-only handle) and given back when it goes, also after the
// table itself has gone. Safe to share between threads.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <variant>

namespace tallowmar::api::rest {

class AddressSlots {
  struct State {
    std::mutex m;
    std::size_t total = 0;
    std::unordered_map<std::string, std::size_t> by_address;
  };

 public:
  struct Limits {
    std::size_t total = 0;
    std::size_t per_address = 0;
  };

  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept = default;
    Slot& operator=(Slot&& o) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }
    explicit operator bool() const { return state_ != nullptr; }

   private:
    friend class AddressSlots;
    Slot(std::shared_ptr<State> state, std::string address) : state_(std::move(state)), address_(std::move(address)) {}
    void release();
    std::shared_ptr<State> state_;
    std::string address_;
  };

  // Why a newcomer was refused, with the figures at that moment. The address's own bound is
  // checked first: a client at its share hears of its share, whatever the total.
  struct Refusal {
    bool per_address = false;  // false: the bound in all
    std::size_t held_by_address = 0;
    std::size_t held = 0;
  };

  std::variant<Slot, Refusal> acquire(std::string address, Limits limits);
  std::size_t held() const;
  std::size_t held_by(const std::string& address) const;

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tallowmar::api::rest
