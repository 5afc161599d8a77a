/*
 * Moves whole messages over a byte stream and implements that stream for a TCP socket. The free
 * functions and LengthPrefixedReader are built on read_some, which may return fewer bytes than
 * asked for, so each of them loops until it has enough, meets an error or sees the 0 that marks
 * the end. Lengths are checked against the caller's limit before a buffer is sized from them.
 */
#include "libs/p2p/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "libs/async/no_throw.h"

#include <algorithm>
#include <cstring>

namespace p2p {

namespace {
using ::async::kNoThrow;
}

asio::awaitable<base::Result<void>> read_exact(ByteStream& s, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = co_await s.read_some(out.subspan(got));
    if (!n) co_return std::move(n).take_error();
    if (n.value() == 0) co_return base::Error{"stream closed early"};
    got += n.value();
  }
  co_return base::Result<void>{};
}

// Reads the prefix a byte at a time so that nothing past this message is taken from the stream.
// Each byte adds seven bits, lowest first: 0xAC 0x02 gives 44 + (2 << 7) = 300. Nine bytes make 63
// bits, so the shifts stay inside the 64-bit length.
asio::awaitable<base::Result<Bytes>> read_length_prefixed(ByteStream& s, std::size_t max_bytes) {
  std::uint64_t len = 0;
  for (int i = 0;; ++i) {
    if (i == 9) co_return base::Error{"length prefix too long"};
    std::uint8_t b = 0;
    auto r = co_await read_exact(s, {&b, 1});
    if (!r) co_return std::move(r).take_error();
    len |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  if (len > max_bytes) co_return base::Error{"message of " + std::to_string(len) + " bytes exceeds the limit of " +
                                             std::to_string(max_bytes)};
  Bytes out(static_cast<std::size_t>(len));
  auto r = co_await read_exact(s, out);
  if (!r) co_return std::move(r).take_error();
  co_return out;
}

asio::awaitable<base::Result<void>> write_length_prefixed(ByteStream& s, ByteView message) {
  // Prefix and message go out in a single write, so they cannot be separated by another one.
  Bytes framed = encode_varint(message.size());
  framed.insert(framed.end(), message.begin(), message.end());
  co_return co_await s.write(framed);
}

namespace {
// What a reader keeps between messages; a larger message grows it for as long as it is being read.
constexpr std::size_t kReaderBufferBytes = 16 * 1024;
constexpr std::size_t kMaxPrefixBytes = 9;
}  // namespace

asio::awaitable<base::Result<ByteView>> LengthPrefixedReader::next() {
  for (;;) {
    // The prefix, as far as it has arrived: its bytes, the length so far, and whether it is whole.
    std::size_t prefix = 0;
    std::uint64_t len = 0;
    bool whole = false;
    for (; prefix < end_ - begin_; ++prefix) {
      // Reached with more than nine bytes buffered, all nine of the prefix asking for another; the
      // check after the loop covers exactly nine.
      if (prefix == kMaxPrefixBytes) co_return base::Error{"length prefix too long"};
      const std::uint8_t b = buf_[begin_ + prefix];
      len |= static_cast<std::uint64_t>(b & 0x7f) << (7 * prefix);
      if ((b & 0x80) == 0) {
        whole = true;
        ++prefix;
        break;
      }
    }
    if (!whole && prefix == kMaxPrefixBytes) co_return base::Error{"length prefix too long"};
    if (whole && len > max_bytes_)
      co_return base::Error{"message of " + std::to_string(len) + " bytes exceeds the limit of " +
                            std::to_string(max_bytes_)};
    // The loop never counts past the buffered bytes, so this subtraction cannot wrap. A zero
    // length passes at once and yields an empty view.
    if (whole && end_ - begin_ - prefix >= len) {
      ByteView out{buf_.data() + begin_ + prefix, static_cast<std::size_t>(len)};
      begin_ += prefix + static_cast<std::size_t>(len);
      co_return out;
    }
    // More is needed: what is left moves to the front, and the buffer holds at least this message.
    const std::size_t need = whole ? prefix + static_cast<std::size_t>(len) : kMaxPrefixBytes + 1;
    // Moving the bytes overwrites the message handed out last, which is why its view ends with the
    // next call.
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buf_.size() < std::max(need, kReaderBufferBytes)) {
      buf_.resize(std::max(need, kReaderBufferBytes));
    } else if (buf_.size() > kReaderBufferBytes && need <= kReaderBufferBytes) {
      // Shrinking loses nothing: the unread bytes are fewer than `need`, which fits in the smaller
      // buffer.
      buf_.resize(kReaderBufferBytes);
      buf_.shrink_to_fit();
    }
    // The buffer holds at least `need` bytes and fewer are unread, so the span is never empty and
    // a 0 can only mean the end of the stream.
    auto n = co_await s_.read_some({buf_.data() + end_, buf_.size() - end_});
    if (!n) co_return std::move(n).take_error();
    if (n.value() == 0) co_return base::Error{"stream closed early"};
    end_ += n.value();
  }
}

asio::awaitable<base::Result<Bytes>> read_to_end(ByteStream& s, std::size_t max_bytes) {
  Bytes out;
  std::array<std::uint8_t, 4096> buf{};
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return std::move(n).take_error();
    if (n.value() == 0) co_return out;
    // Checked before appending, so a stream of exactly max_bytes is still accepted.
    if (out.size() + n.value() > max_bytes) co_return base::Error{"message exceeds the limit of " + std::to_string(max_bytes) + " bytes"};
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value()));
  }
}

asio::awaitable<base::Result<std::size_t>> TcpStream::read_some(std::span<std::uint8_t> out) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(out.data(), out.size()), kNoThrow);
  // The end of the stream is not an error here: it becomes the 0 that the readers above look for.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return base::Error{"tcp read: " + ec.message()};
  co_return n;
}

asio::awaitable<base::Result<void>> TcpStream::write(ByteView data) {
  auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kNoThrow);
  if (ec) co_return base::Error{"tcp write: " + ec.message()};
  co_return base::Result<void>{};
}

asio::awaitable<void> TcpStream::close_write() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  co_return;
}

void TcpStream::reset() {
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace p2p
