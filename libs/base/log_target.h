// A module's logger, found once rather than for every line.
//
// A module writes to the logger registered under its name when there is one (a test registers one to
// catch the module's lines, see test_log.h) and to the default logger otherwise. Asking spdlog's
// registry takes its mutex, hashes the name (a heap copy of it first, for names past 15 characters),
// then takes a second lock for the default logger and copies a shared_ptr, and that on every line,
// those below the level too. A LogTarget keeps the answer for its thread and asks again only when
// it may have changed: a logger was registered or dropped through the functions below (they count
// each change), or the default logger is another one. Each thread holds a reference to the logger it
// was given, so one dropped from the registry lives on while a thread may still write to it.
#pragma once

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace base {

namespace log_target_detail {
inline std::atomic<std::uint64_t> registry_changes{0};

// Set once the process has begun to exit: threads still running then (a dispatcher that a test
// never destroyed) would log into the registry's loggers as they are destroyed under them, so
// from then on every target answers a logger that drops its lines. The agent itself leaves with
// _Exit and never gets here.
inline std::atomic<bool> exiting{false};

inline void watch_exit() {
  static const bool watching = [] {
    (void)spdlog::default_logger_raw();  // the registry first, so that it outlives the handler below
    return std::atexit([] { exiting.store(true); }) == 0;
  }();
  (void)watching;
}

inline spdlog::logger* silent() {
  static spdlog::logger* const logger = [] {
    auto* l = new spdlog::logger("silent");  // never destroyed, on purpose
    l->set_level(spdlog::level::off);
    return l;
  }();
  return logger;
}
}  // namespace log_target_detail

// Registers `logger` under its name in place of whatever held it. Every LogTarget sees it from its
// next line on.
inline void register_log_target(std::shared_ptr<spdlog::logger> logger) {
  spdlog::drop(logger->name());
  spdlog::register_logger(std::move(logger));
  log_target_detail::registry_changes.fetch_add(1, std::memory_order_release);
}

// Drops the logger registered under `name`; LogTargets of that name fall back to the default logger.
inline void drop_log_target(const std::string& name) {
  spdlog::drop(name);
  log_target_detail::registry_changes.fetch_add(1, std::memory_order_release);
}

class LogTarget {
 public:
  explicit LogTarget(const char* name) : name_(name) {}

  // Never null while a default logger is installed. Stays valid on this thread until the registry
  // changes and this thread asks again.
  spdlog::logger* get() {
    const std::uint64_t changes = log_target_detail::registry_changes.load(std::memory_order_acquire);
    if (changes != changes_seen_ || spdlog::default_logger_raw() != default_.get() || !logger_) [[unlikely]]
      refresh(changes);
    return logger_.get();
  }

 private:
  // The count is read before the registry, so a change made meanwhile is seen on the next line.
  void refresh(std::uint64_t changes) {
    log_target_detail::watch_exit();
    changes_seen_ = changes;
    default_ = spdlog::default_logger();
    auto named = spdlog::get(name_);
    logger_ = named ? std::move(named) : default_;
  }

  const char* name_;
  std::uint64_t changes_seen_ = 0;
  // Held, not only compared: a default logger freed while this one is cached could otherwise be
  // followed by another at the same address, and the change would go unseen.
  std::shared_ptr<spdlog::logger> default_;
  std::shared_ptr<spdlog::logger> logger_;
};

// A logger name as a template argument, so each name has one LogTarget per thread.
template <std::size_t N>
struct LogName {
  constexpr LogName(const char (&text)[N]) { std::copy_n(text, N, chars); }  // NOLINT: implicit on purpose
  char chars[N];
};

// The logger for `Name` on the calling thread: `inline spdlog::logger* log() { return base::log_target<"x">(); }`.
template <LogName Name>
spdlog::logger* log_target() {
  if (log_target_detail::exiting.load(std::memory_order_relaxed)) [[unlikely]]
    return log_target_detail::silent();
  thread_local LogTarget target{Name.chars};
  return target.get();
}

}  // namespace base
