/*
 * Lays out one log line straight into the caller's buffer, giving the same text as kLogPattern.
 * The stamp up to the fraction's dot is kept between calls and rebuilt by set_second() when the
 * second changes, so format() writes to members and calls on one instance must not overlap. A time
 * it can't handle goes to a pattern formatter instead.
 */
#include "src/main/log_line.h"

#include <spdlog/pattern_formatter.h>

#include <time.h>

#include <charconv>
#include <cstdint>
#include <ctime>
#include <string_view>

namespace tallowmar::main {

namespace {

constexpr std::size_t kLevelWidth = 5;  // the 5 of %5l: shorter names are padded on the left

// Needs n from 0 to 99; 7 becomes "07". Returns the position after the two digits.
char* put_two_digits(char* out, int n) {
  out[0] = static_cast<char>('0' + n / 10);
  out[1] = static_cast<char>('0' + n % 10);
  return out + 2;
}

void append(spdlog::memory_buf_t& dest, std::string_view text) { dest.append(text.data(), text.data() + text.size()); }

}  // namespace

bool LogLineFormatter::set_second(std::chrono::seconds second) {
  const std::time_t t = static_cast<std::time_t>(second.count());
  std::tm tm{};
  // Failure leaves the cached stamp and its second as they were, still matching each other.
  if (::gmtime_r(&t, &tm) == nullptr) return false;
  char* p = stamp_;
  // As %Y prints it: the year's digits, however many.
  p = std::to_chars(p, stamp_ + 12, tm.tm_year + 1900).ptr;
  *p++ = '-';
  p = put_two_digits(p, tm.tm_mon + 1);
  *p++ = '-';
  p = put_two_digits(p, tm.tm_mday);
  *p++ = 'T';
  p = put_two_digits(p, tm.tm_hour);
  *p++ = ':';
  p = put_two_digits(p, tm.tm_min);
  *p++ = ':';
  p = put_two_digits(p, tm.tm_sec);
  *p++ = '.';
  stamp_bytes_ = static_cast<std::size_t>(p - stamp_);
  cached_second_ = second;
  return true;
}

void LogLineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  using std::chrono::duration_cast;
  const auto since_epoch = msg.time.time_since_epoch();
  const auto second = duration_cast<std::chrono::seconds>(since_epoch);
  // duration_cast rounds toward zero, so one microsecond before the epoch would give second 0 and
  // a negative fraction; the sign is tested first for that reason.
  if (since_epoch.count() < 0 || (second != cached_second_ && !set_second(second))) [[unlikely]] {
    if (!spdlog_formatter_)
      spdlog_formatter_ = std::make_unique<spdlog::pattern_formatter>(kLogPattern, spdlog::pattern_time_type::utc);
    spdlog_formatter_->format(msg, dest);
    return;
  }
  // The fraction as %f has it: whole microseconds past the second, six digits.
  auto micros = static_cast<std::uint32_t>(
      (duration_cast<std::chrono::microseconds>(since_epoch) - duration_cast<std::chrono::microseconds>(second)).count());
  char fraction[8] = {'0', '0', '0', '0', '0', '0', 'Z', ' '};
  // Filled from the right, so 42 microseconds become "000042".
  for (int i = 5; i >= 0; --i, micros /= 10) fraction[i] = static_cast<char>('0' + micros % 10);

  const spdlog::string_view_t level_name = spdlog::level::to_string_view(msg.level);
  const std::string_view level(level_name.data(), level_name.size());
  dest.append(stamp_, stamp_ + stamp_bytes_);
  dest.append(fraction, fraction + sizeof fraction);
  // Offsets count from the start of dest, which may already hold earlier lines.
  msg.color_range_start = dest.size();
  // "info" gets one space; "warning" is longer than the width and stays whole.
  if (level.size() < kLevelWidth) append(dest, std::string_view("     ", kLevelWidth - level.size()));
  append(dest, level);
  msg.color_range_end = dest.size();
  dest.push_back(' ');
  append(dest, std::string_view(msg.logger_name.data(), msg.logger_name.size()));
  append(dest, ": ");
  append(dest, std::string_view(msg.payload.data(), msg.payload.size()));
  dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> LogLineFormatter::clone() const { return std::make_unique<LogLineFormatter>(); }

}  // namespace tallowmar::main
