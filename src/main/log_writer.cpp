/*
 * Queues log lines as packed bytes and formats them later in batches, on the writer thread or on a
 * thread that calls flush(). Two mutexes split the work: queue_m_ covers the short append, io_m_
 * the formatting and output. Where both are needed, io_m_ is taken first, and holding it from the
 * swap to the last write keeps batches in order.
 */
#include "src/main/log_writer.h"

#include <spdlog/pattern_formatter.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

namespace tallowmar::main {

namespace {

// One queued line: this head, then the logger name's bytes, then the message's. The source location
// is kept as the two pointers spdlog has (string literals of the call site), so a pattern that
// shows it still can.
struct QueuedLineHead {
  spdlog::log_clock::rep time;
  std::size_t thread_id;
  const char* file;
  const char* function;
  int line;
  spdlog::level::level_enum level;
  std::uint32_t name_bytes;
  std::uint32_t text_bytes;
};

// Copies the name and message bytes, since the views in msg need not outlive the log() call.
void append_queued_line(std::vector<char>& out, const spdlog::details::log_msg& msg) {
  const QueuedLineHead head{msg.time.time_since_epoch().count(),
                            msg.thread_id,
                            msg.source.filename,
                            msg.source.funcname,
                            msg.source.line,
                            msg.level,
                            static_cast<std::uint32_t>(msg.logger_name.size()),
                            static_cast<std::uint32_t>(msg.payload.size())};
  const char* head_bytes = reinterpret_cast<const char*>(&head);
  out.insert(out.end(), head_bytes, head_bytes + sizeof head);
  out.insert(out.end(), msg.logger_name.data(), msg.logger_name.data() + head.name_bytes);
  out.insert(out.end(), msg.payload.data(), msg.payload.data() + head.text_bytes);
}

}  // namespace

BatchingSink::BatchingSink(std::FILE* out, std::chrono::milliseconds interval)
    : out_(out), interval_(interval), formatter_(std::make_unique<spdlog::pattern_formatter>()) {
  writer_ = std::thread([this] { run_writer(); });
}

BatchingSink::~BatchingSink() { stop(); }

void BatchingSink::log(const spdlog::details::log_msg& msg) {
  {
    std::unique_lock lk(queue_m_);
    // The size is tested before the append, so the queue can pass the limit by one line.
    if (queued_.size() >= kMaxQueuedBytes)
      room_.wait(lk, [this] { return queued_.size() < kMaxQueuedBytes || !accepting_; });
    if (accepting_) {
      const bool was_small = queued_.size() < kWriteChunkBytes;
      append_queued_line(queued_, msg);
      // True just for the line that crosses the threshold, so a growing batch doesn't notify the
      // writer again with each line.
      const bool wake = was_small && queued_.size() >= kWriteChunkBytes;
      lk.unlock();
      if (wake) writer_wake_.notify_one();
      return;
    }
  }
  // No writer: what is still queued goes first, so the order holds across stop().
  std::lock_guard io(io_m_);
  write_queued_locked();
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  std::fwrite(line.data(), 1, line.size(), out_);
}

void BatchingSink::flush() {
  std::lock_guard io(io_m_);
  write_queued_locked();
  std::fflush(out_);
}

void BatchingSink::set_pattern(const std::string& pattern) {
  set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
}

void BatchingSink::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  std::lock_guard io(io_m_);
  formatter_ = std::move(formatter);
}

void BatchingSink::stop() {
  {
    // Changed under the mutex so that a thread between testing its condition and going to sleep
    // can't miss the notification.
    std::lock_guard lk(queue_m_);
    accepting_ = false;
  }
  writer_wake_.notify_one();
  room_.notify_all();
  // After the first join the thread is no longer joinable, so the destructor can call stop()
  // again.
  if (writer_.joinable()) writer_.join();
  flush();
}

void BatchingSink::run_writer() {
  std::unique_lock lk(queue_m_);
  while (accepting_) {
    writer_wake_.wait_for(lk, interval_, [this] { return !accepting_ || queued_.size() >= kWriteChunkBytes; });
    if (queued_.empty()) continue;
    // flush() locks queue_m_ itself, so keeping it here would deadlock.
    lk.unlock();
    flush();
    lk.lock();
  }
}

void BatchingSink::write_queued_locked() {
  {
    std::lock_guard lk(queue_m_);
    if (queued_.empty()) return;
    // The swap keeps queue_m_ held briefly whatever the batch size, and both vectors keep their
    // capacity for reuse.
    writing_.swap(queued_);
  }
  room_.notify_all();
  text_.clear();
  for (std::size_t at = 0; at < writing_.size();) {
    QueuedLineHead head;
    // Heads follow text of varying length: name "t" and message "first" put the next one 6 bytes
    // past the end of this head, perhaps misaligned, so it is copied out rather than read in
    // place.
    std::memcpy(&head, writing_.data() + at, sizeof head);
    const char* name = writing_.data() + at + sizeof head;
    const char* text = name + head.name_bytes;
    // The message only points into writing_, which must stay unchanged until format() returns.
    spdlog::details::log_msg msg(spdlog::log_clock::time_point(spdlog::log_clock::duration(head.time)),
                                 spdlog::source_loc{head.file, head.line, head.function},
                                 spdlog::string_view_t(name, head.name_bytes), head.level,
                                 spdlog::string_view_t(text, head.text_bytes));
    msg.thread_id = head.thread_id;
    formatter_->format(msg, text_);
    at += sizeof head + head.name_bytes + head.text_bytes;
    if (text_.size() >= kWriteChunkBytes) {
      std::fwrite(text_.data(), 1, text_.size(), out_);
      text_.clear();
    }
  }
  writing_.clear();
  // Writes the remainder that stayed below the chunk size.
  std::fwrite(text_.data(), 1, text_.size(), out_);
}

}  // namespace tallowmar::main
