// The on-chain client behind the protocol handler's seams.
//
// The handler runs on the command loop and must never wait for the chain, so a wallet registration
// is handed to the blocking-call pool here. A wallet made for a creator answers to that creator
// whatever the factory says, but others read the factory, so a registration that did not go through
// is not left at a warning: it is tried again with back-off (5 s, doubling to 10 minutes) until the
// factory names the creator as the wallet's owner (and, where it also gives the rest of its record,
// the group key, the committee and the threshold), and until then it is listed in /status (through the shared state) and each failed attempt is
// logged with what comes next. A record that names anything else (any registrar may write one,
// and the group key and committee it would need are public) is a conflict: reported once (an ERROR
// line and /status) and not tried again, since the factory keeps the first record of a wallet id.
// Attempts run one at a time, so a start that resumes many registrations never takes more than one
// thread of the pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/api/rest/shared_state.h"
#include "src/network/registry/wallet_factory.h"
#include "src/protocol/types.h"

namespace tallowmar::node {

inline constexpr std::chrono::seconds kFirstRegistrationRetry{5};
inline constexpr std::chrono::seconds kMaxRegistrationRetry{600};

// The wait after the `failures`-th failed attempt in a row (1 for the first): 5 s, then twice the
// previous wait, never more than 10 minutes.
std::chrono::seconds registration_retry_delay(std::size_t failures);

// One attempt's outcome: done once the factory's record is the wallet's.
struct RegistrationAttempt {
  bool done = false;
  std::string detail;    // what happened, for the log and /status
  bool waiting = false;  // not done, but nothing failed: a registration waits to be mined
  // The factory holds another record of the wallet id: whom it names, and why it does not count.
  std::optional<api::rest::OwnerConflict> conflict = std::nullopt;
};

// The factory's record judged against the wallet: done when its owner is the creator (the zero
// address for a wallet made without one) and whatever more it gives is the wallet's; waiting when
// the id is unknown (a zero owner and nothing more); else a conflict.
RegistrationAttempt judge_record(const network::registry::FactoryRecord& found,
                                 const network::registry::WalletRegistration& registration);

// One attempt against the chain: the factory's record first (a wallet already recorded needs
// nothing), then the registration transaction and the record again. A wallet made without a
// creator, where the factory tells no more than the owner, is done once its transaction succeeded.
RegistrationAttempt attempt_registration(const network::registry::WalletRegistration& registration);

class ChainWalletRegistrar final : public protocol::WalletRegistrar,
                                   public std::enable_shared_from_this<ChainWalletRegistrar> {
 public:
  using Attempt = std::function<RegistrationAttempt(const network::registry::WalletRegistration&)>;
  using RetryDelay = std::function<std::chrono::milliseconds(std::size_t failures)>;

  // `blocking` is the pool for calls that may block (never an I/O thread's executor). Made with
  // make_shared: retries find the registrar through a weak reference. `attempt` and `delay` are
  // for tests.
  explicit ChainWalletRegistrar(boost::asio::any_io_executor blocking, Attempt attempt = attempt_registration,
                                RetryDelay delay = registration_retry_delay);
  ~ChainWalletRegistrar() override;

  // A wallet already waiting keeps its schedule; a second registration of it is dropped.
  void register_wallet(protocol::WalletRegistration registration) override;

  // Where the waiting registrations are listed; those waiting already are listed at once.
  void set_status_sink(api::rest::SharedStateHandle shared);
  std::vector<api::rest::PendingRegistration> pending() const;

 private:
  struct Job {
    network::registry::WalletRegistration registration;
    api::rest::PendingRegistration status;
    std::unique_ptr<boost::asio::steady_timer> timer;
  };
  void run(const std::string& wallet_id);
  void publish_locked();
  std::vector<api::rest::PendingRegistration> listed_locked() const;

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  Attempt attempt_;
  RetryDelay delay_;
  mutable std::mutex mutex_;
  std::map<std::string, Job> jobs_;
  api::rest::SharedStateHandle sink_;
};

}  // namespace tallowmar::node
