// The agent's log line: time stamp (UTC, to the microsecond), level, target module, message.
//
// kLogPattern is how spdlog spells it, and what the daily file and the terminal lay out with
// spdlog's pattern formatter. That formatter runs one virtual formatter per flag and literal, about
// twenty for this pattern; LogLineFormatter writes the same bytes in one pass, with the date and
// time of day worked out once per second. It is what the headless writer uses, where every line of a
// busy agent passes. Times before 1970 (a clock set far back) go to spdlog's formatter, which has its
// own way of printing them.
#pragma once

#include <spdlog/formatter.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace tallowmar::main {

inline constexpr const char* kLogPattern = "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v";

class LogLineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;

 private:
  bool set_second(std::chrono::seconds second);

  // "YYYY-MM-DDTHH:MM:SS." of cached_second_.
  std::chrono::seconds cached_second_{-1};
  char stamp_[32]{};
  std::size_t stamp_bytes_ = 0;
  std::unique_ptr<spdlog::formatter> spdlog_formatter_;  // made on first use
};

}  // namespace tallowmar::main
