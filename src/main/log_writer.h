// Log lines to a stream through a writer thread: headless output that is no terminal.
//
// A busy agent writes tens of thousands of lines a second. The thread that logs only copies a line's
// parts (time, level, logger name, the message its logger already formatted) onto a batch; a writer
// thread lays the pattern over the batch and hands the text to the stream in large writes, every
// `interval`, or sooner once the batch is large. flush() writes everything pending from the calling
// thread before it returns, so a logger that flushes on warnings has each warning, and every line
// before it, in the stream when the call returns. Lines come out in the order they entered the sink,
// and none is dropped: when the writer falls far behind (a blocked pipe), the logging threads wait
// for it, as they would on the pipe itself. After stop() each line is formatted by its caller and
// left in the stream's buffer until the next flush; the bytes of a line are the same either way.
#pragma once

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/sink.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallowmar::main {

class BatchingSink final : public spdlog::sinks::sink {
 public:
  // Past this many bytes of queued lines the writer is woken before its interval is up; it also
  // hands the stream this much text at a time. Small enough to stay in the cache.
  static constexpr std::size_t kWriteChunkBytes = 128 * 1024;
  // Past this many the logging threads wait for the writer.
  static constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;

  // `out` must outlive the sink; it is flushed after every write of the writer.
  BatchingSink(std::FILE* out, std::chrono::milliseconds interval);
  BatchingSink(const BatchingSink&) = delete;
  BatchingSink& operator=(const BatchingSink&) = delete;
  ~BatchingSink() override;  // stop()

  void log(const spdlog::details::log_msg& msg) override;
  void flush() override;
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  // Writes what is queued and ends the writer thread; later lines are written by their callers.
  void stop();

 private:
  void run_writer();
  // Formats everything queued and hands it to `out_` in chunks. Called with io_m_ held.
  void write_queued_locked();

  std::FILE* const out_;
  const std::chrono::milliseconds interval_;

  std::mutex queue_m_;  // queued_, accepting_
  std::condition_variable writer_wake_;
  std::condition_variable room_;
  std::vector<char> queued_;
  bool accepting_ = true;

  std::mutex io_m_;  // formatter_, writing_, text_ and every write to out_: one batch at a time, in order
  std::unique_ptr<spdlog::formatter> formatter_;
  std::vector<char> writing_;
  spdlog::memory_buf_t text_;

  std::thread writer_;  // last: started once everything above exists
};

}  // namespace tallowmar::main
