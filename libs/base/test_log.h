// What modules log, caught for a test to look at.
//
// A LogCapture puts a fresh logger under each name it is given (whatever was registered under that
// name is dropped first) and drops them again when it goes. All of them write into one ring buffer,
// one line per message as "<level> <message>" ("warning Connection pool: ..."), so a test can check
// both what was said and how loudly. The empty name stands for the default logger (what spdlog::warn()
// and friends write to); that one is put back as it was afterwards. Captured from `level` up, trace
// (everything) unless told; the oldest lines go once `capacity` is reached. Safe to read while other
// threads still log.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/log_target.h"

namespace base::testing {

class LogCapture {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;

  explicit LogCapture(std::string_view name, spdlog::level::level_enum level = spdlog::level::trace,
                      std::size_t capacity = kDefaultCapacity)
      : LogCapture({name}, level, capacity) {}

  explicit LogCapture(std::initializer_list<std::string_view> names,
                      spdlog::level::level_enum level = spdlog::level::trace, std::size_t capacity = kDefaultCapacity)
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(capacity)) {
    for (std::string_view name : names) {
      auto logger = std::make_shared<spdlog::logger>(std::string(name), sink_);
      logger->set_level(level);
      logger->set_pattern("%l %v");
      if (name.empty()) {
        if (!replaced_default_) previous_default_ = spdlog::default_logger();
        replaced_default_ = true;
        spdlog::set_default_logger(std::move(logger));
      } else {
        names_.push_back(logger->name());
        register_log_target(std::move(logger));
      }
    }
  }

  ~LogCapture() {
    for (const auto& name : names_) drop_log_target(name);
    if (replaced_default_) spdlog::set_default_logger(previous_default_);
  }

  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The captured lines, oldest first, without their line ends.
  std::vector<std::string> lines() const {
    auto raw = sink_->last_formatted();
    for (auto& line : raw)
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return raw;
  }

  // Whether any line holds `text`.
  bool contains(std::string_view text) const { return count(text) > 0; }

  // How many lines hold `text`.
  std::size_t count(std::string_view text) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  }

  // The lines that begin with `prefix` (a level and the start of a message, say).
  std::vector<std::string> starting_with(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& line : lines())
      if (std::string_view(line).starts_with(prefix)) out.push_back(std::move(line));
    return out;
  }

  // Every line, each ended by '\n': for failure messages.
  std::string dump() const {
    std::string out;
    for (const auto& line : lines()) out += line + "\n";
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::vector<std::string> names_;
  bool replaced_default_ = false;
  std::shared_ptr<spdlog::logger> previous_default_;
};

}  // namespace base::testing
