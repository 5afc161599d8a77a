// Multistream-select, Noise and Yamux against second instances of themselves over loopback TCP.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "libs/p2p/multistream.h"
#include "libs/base/hex.h"
#include "libs/p2p/noise.h"
#include "libs/p2p/test_util.h"
#include "libs/p2p/yamux.h"

namespace p2p {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using testing::run;
using SecurePair = std::pair<std::unique_ptr<noise::SecureStream>, std::unique_ptr<noise::SecureStream>>;

// Both handshakes run together because each side waits for the other's messages. An error Result
// is an ordinary value to &&, so a failure on one side does not cancel the other. If both fail,
// the dialler's error is the one returned. Only the dialler checks `expect`; nullopt accepts
// whichever peer answers. The identities are held by reference and must outlive the await.
asio::awaitable<base::Result<SecurePair>> secure_pair(const Identity& a, const Identity& b,
                                                     std::optional<PeerId> expect) {
  auto [x, y] = co_await testing::tcp_pair();
  auto [ra, rb] = co_await (noise::secure_outbound(std::move(x), a, expect) && noise::secure_inbound(std::move(y), b));
  if (!ra) co_return std::move(ra).take_error();
  if (!rb) co_return std::move(rb).take_error();
  co_return SecurePair{std::move(ra).value(), std::move(rb).value()};
}

TEST(Multistream, AgreesAfterNa) {
  asio::io_context io;
  run(io, []() -> asio::awaitable<void> {
    auto [x, y] = co_await testing::tcp_pair();
    std::function<bool(const std::string&)> supported = [](const std::string& p) { return p == "/b/1"; };
    // The responder knows only the second proposal, so the dialler must survive one refusal and go
    // on to the next. Both sides have to report the same name.
    std::vector<std::string> proposals{"/a/1", "/b/1"};
    auto [o, i] = co_await (multistream::select_outbound(*x, proposals) &&
                            multistream::select_inbound(*y, supported));
    EXPECT_TRUE(o && i);
    if (o) {
      EXPECT_EQ(o.value(), std::string("/b/1"));
    }
    if (i) {
      EXPECT_EQ(i.value(), std::string("/b/1"));
    }
  }());
}

TEST(Noise, HandshakeAuthenticatesBothSidesAndCarriesData) {
  asio::io_context io;
  auto a = Identity::generate(), b = Identity::generate();
  // The coroutine reaches its captures through the lambda object, a temporary that lives until the
  // end of this full expression. That is long enough because run drives the coroutine to its end
  // before returning; storing the awaitable and running it later would leave the captures
  // dangling.
  run(io, [&]() -> asio::awaitable<void> {
    auto pair = co_await secure_pair(a, b, b.peer_id());
    // ASSERT macros contain a plain return, which a coroutine may not have, so these bodies use
    // EXPECT followed by co_return. The streamed error() is evaluated only when the expectation
    // fails.
    EXPECT_TRUE(pair) << pair.error();
    if (!pair) co_return;
    auto& [x, y] = pair.value();
    EXPECT_EQ(x->remote_peer(), b.peer_id());
    EXPECT_EQ(y->remote_peer(), a.peer_id());
    Bytes big(200000);  // spans several Noise frames
    // A Noise message is at most 65535 bytes, of which 16 are the tag, leaving 65519 for data.
    // That is not a multiple of this pattern's 256-byte period, so frames swapped or lost would
    // show up in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    Bytes got(big.size());
    // Write and read must run together: 200000 bytes may not fit in the socket buffers, and a
    // write awaited alone could then wait for ever.
    auto [w, r] = co_await (x->write(big) && read_exact(*y, got));
    EXPECT_TRUE(w);
    EXPECT_TRUE(r);
    EXPECT_EQ(got, big);
  }());
}

TEST(Noise, WrongExpectedPeerFails) {
  asio::io_context io;
  auto a = Identity::generate(), b = Identity::generate(), c = Identity::generate();
  // The dialler expects c but reaches b. The text of the error is checked too, so that an
  // unrelated handshake failure does not pass for the identity check.
  auto r = run(io, secure_pair(a, b, c.peer_id()));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("expected"), std::string::npos) << r.error();
}

// A stream that flips one bit of the n-th write passing through it.
class Corrupting final : public ByteStream {
 public:
  // corrupt_write counts from zero, so 2 lets two writes through and alters the third. Later
  // writes pass unchanged.
  Corrupting(std::unique_ptr<ByteStream> inner, int corrupt_write) : inner_(std::move(inner)), target_(corrupt_write) {}
  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    co_return co_await inner_->read_some(out);
  }
  asio::awaitable<base::Result<void>> write(ByteView data) override {
    // The view is read-only, so the change is made in a copy, which stays in the coroutine frame
    // until the inner write has finished.
    Bytes copy(data.begin(), data.end());
    // The counter advances on every write, altered or not. The chosen write must not be empty,
    // since back() needs a last byte.
    if (writes_++ == target_) copy.back() ^= 0x01;
    co_return co_await inner_->write(copy);
  }
  asio::awaitable<void> close_write() override { co_await inner_->close_write(); }
  void reset() override { inner_->reset(); }

 private:
  std::unique_ptr<ByteStream> inner_;
  int writes_ = 0, target_;
};

TEST(Noise, CorruptedTransportFrameEndsTheStream) {
  asio::io_context io;
  auto a = Identity::generate(), b = Identity::generate();
  run(io, [&]() -> asio::awaitable<void> {
    auto [x, y] = co_await testing::tcp_pair();
    // Writes 0 and 1 are handshake messages; write 2 is the first transport frame.
    auto cx = std::make_unique<Corrupting>(std::move(x), 2);
    auto [ra, rb] = co_await (noise::secure_outbound(std::move(cx), a, std::nullopt) &&
                              noise::secure_inbound(std::move(y), b));
    EXPECT_TRUE(ra && rb);
    if (!ra || !rb) co_return;
    std::array<std::uint8_t, 5> buf{};
    // The write result is not checked, because the damage happens beneath the sender's Noise
    // layer. The flipped byte is the last of the frame, inside its authentication tag, so it is
    // the receiver that has to notice.
    auto [w, r] = co_await (ra.value()->write(base::as_bytes("hello")) && read_exact(*rb.value(), buf));
    EXPECT_FALSE(r);
    auto again = co_await rb.value()->read_some(buf);
    EXPECT_FALSE(again);  // no resynchronising after a forged frame
  }());
}

// Runs `f` over a fresh secured pair on its own io_context.
void over_secure_pair(const Identity& a, const Identity& b,
                      const std::function<asio::awaitable<void>(noise::SecureStream&, noise::SecureStream&)>& f) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto pair = co_await secure_pair(a, b, std::nullopt);
    EXPECT_TRUE(pair);
    if (!pair) co_return;
    // The streams belong to `pair` in this frame, so `f` may use the references only until its
    // coroutine ends. Awaiting it here keeps them alive that long.
    co_await f(*pair.value().first, *pair.value().second);
  }());
}

// Transport frames come through a read-ahead buffer: many small frames in one socket read, frames
// either side of the largest plaintext, an empty write, writes larger than the buffer, all read
// back in pieces that do not line up with the frames, then a clean end between frames.
TEST(Noise, FramesOfEverySizeSurviveReadAhead) {
  struct Case {
    const char* name;
    std::vector<std::size_t> writes;
    std::size_t read_chunk;
  };
  // 65519 bytes fill one frame exactly, as 65535 less the 16-byte tag; 65520 spills a single byte
  // into a second frame. Reads of 7 bytes cut each 13-byte write in two.
  const Case cases[] = {
      {"many small writes read 7 bytes at a time", std::vector<std::size_t>(500, 13), 7},
      {"an empty write between data", {5, 0, 5}, 3},
      {"a byte either side of a full frame", {65518, 65519, 65520}, 4096},
      {"writes larger than the read buffer", {200000, 1, 300000}, 3 * 65536},
  };
  auto a = Identity::generate(), b = Identity::generate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    over_secure_pair(a, b, [&](noise::SecureStream& x, noise::SecureStream& y) -> asio::awaitable<void> {
      Bytes sent;
      std::vector<Bytes> writes;
      for (std::size_t n : c.writes) {
        Bytes w(n);
        // Each value comes from the byte's position in the whole transfer, taken before it is
        // appended. The shifted term changes every 512 bytes: byte 0 is 0, while byte 512 is 1
        // because 512 * 31 is a multiple of 256. Data that moves between blocks is thereby
        // noticed.
        for (auto& v : w) v = static_cast<std::uint8_t>(sent.size() * 31 + (sent.size() >> 9)), sent.push_back(v);
        writes.push_back(std::move(w));
      }
      auto writer = [&]() -> asio::awaitable<bool> {
        for (const auto& w : writes)
          if (!co_await x.write(w)) co_return false;
        // The reader's loop ends only when it sees the end of the stream, so the close has to
        // follow the last write.
        co_await x.close_write();
        co_return true;
      };
      Bytes got;
      bool clean_end = false;
      auto reader = [&]() -> asio::awaitable<bool> {
        Bytes buf(c.read_chunk);
        for (;;) {
          auto n = co_await y.read_some(buf);
          if (!n) co_return false;
          // A count of zero means the end of the stream, so an empty frame must not be reported as
          // a zero-byte read. In the 5, 0, 5 case that would stop the loop with 5 of 10 bytes.
          if (n.value() == 0) break;
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n.value()));
        }
        clean_end = true;
        co_return true;
      };
      auto [w, r] = co_await (writer() && reader());
      EXPECT_TRUE(w);
      EXPECT_TRUE(r);
      EXPECT_TRUE(clean_end);
      // Compared inside EXPECT_TRUE so that a failure prints two sizes and not hundreds of
      // thousands of bytes.
      EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes";
    });
  }
}

// The peer hanging up part way through a frame is an error, never a clean end of the stream.
TEST(Noise, HangingUpInsideAFrameIsAnError) {
  struct Case {
    const char* name;
    Bytes raw;  // written under the Noise layer, then the writer closes
  };
  // A frame starts with a two-byte big-endian length. The first case supplies half of it; the
  // second announces 0x0040, which is 64 bytes, and delivers three.
  const Case cases[] = {
      {"inside the length", {0x00}},
      {"inside the body", {0x00, 0x40, 1, 2, 3}},
  };
  auto a = Identity::generate(), b = Identity::generate();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    over_secure_pair(a, b, [&](noise::SecureStream& x, noise::SecureStream& y) -> asio::awaitable<void> {
      // Writing to inner() bypasses encryption, so these bytes arrive as the start of a transport
      // frame. The handshake is already over by then.
      EXPECT_TRUE(co_await x.inner().write(c.raw));
      co_await x.inner().close_write();
      std::array<std::uint8_t, 16> buf{};
      auto r = co_await y.read_some(buf);
      EXPECT_FALSE(r);
      if (!r) {
        // The wording separates a cut-off frame from one that arrived whole and failed to decrypt,
        // which would also be an error.
        EXPECT_NE(r.error().find("closed early"), std::string::npos) << r.error();
      }
    });
  }
}

TEST(Noise, CorruptedHandshakeSignatureIsRefused) {
  asio::io_context io;
  auto a = Identity::generate(), b = Identity::generate();
  run(io, [&]() -> asio::awaitable<void> {
    auto [x, y] = co_await testing::tcp_pair();
    auto cy = std::make_unique<Corrupting>(std::move(y), 0);  // the responder's message: e, s, payload
    auto [ra, rb] = co_await (noise::secure_outbound(std::move(x), a, std::nullopt) &&
                              noise::secure_inbound(std::move(cy), b));
    // The initiator must reject the altered message, and the responder cannot complete without the
    // initiator's final message, so neither side may end up with a usable stream.
    EXPECT_FALSE(ra);
    EXPECT_FALSE(rb);
  }());
}

struct Sessions {
  std::shared_ptr<yamux::Session> client, server;
};

// Builds both sessions over one secured connection with the same config. The bool marks the side
// that dialled, which must differ between the two, since Yamux gives odd stream ids to one side
// and even ids to the other.
asio::awaitable<Sessions> yamux_pair(yamux::Config cfg = {}) {
  auto a = Identity::generate(), b = Identity::generate();
  auto pair = co_await secure_pair(a, b, std::nullopt);
  // The sessions run on the executor of the calling coroutine, so they make progress only while
  // that io_context is being run.
  auto ex = co_await asio::this_coro::executor;
  co_return Sessions{yamux::Session::start(ex, std::move(pair.value().first), true, cfg),
                     yamux::Session::start(ex, std::move(pair.value().second), false, cfg)};
}

TEST(Yamux, LargeTransferCrossesManyWindowUpdates) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto s = co_await yamux_pair();
    auto out = co_await s.client->open();
    EXPECT_TRUE(out);
    // 3 MiB is exactly twelve windows of 256 KiB; the extra 17 bytes leave a last piece that does
    // not fill one.
    Bytes big(3 * 1024 * 1024 + 17);  // twelve windows' worth
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    // Has to run beside the reader, since the window reopens only as data is consumed. The close
    // lets read_to_end return, and it is sent even when the write failed.
    auto writer = [&]() -> asio::awaitable<bool> {
      auto w = co_await out.value()->write(big);
      co_await out.value()->close_write();
      co_return bool(w);
    };
    auto reader = [&]() -> asio::awaitable<base::Result<Bytes>> {
      auto in = co_await s.server->accept();
      if (!in) co_return std::move(in).take_error();
      // The 8 MiB cap is well above the 3 MiB sent, so it cannot be what ends the read.
      co_return co_await read_to_end(*in.value(), 8 * 1024 * 1024);
    };
    auto [wok, got] = co_await (writer() && reader());
    EXPECT_TRUE(wok);
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_TRUE(got.value() == big);
    }
    // The ping shows that the session still answers after the stream has been finished.
    auto rtt = co_await s.client->ping();
    EXPECT_TRUE(rtt);
  }());
}

TEST(Yamux, WriterStopsAtTheWindowUntilTheReaderReads) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto s = co_await yamux_pair();
    auto out = (co_await s.client->open()).value();
    bool written = false;
    Bytes big(1024 * 1024, 0xab);
    // Spawned on its own so that this body can go on while the write is blocked. The lambda is
    // handed over uncalled, so co_spawn keeps it alive, but it refers to out, big and written in
    // this frame.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await out->write(big);
      written = true;
    }, asio::detached);
    auto in = (co_await s.server->accept()).value();
    // Take exactly one window: the writer must still be waiting, since we have sent no update yet
    // beyond what reading this much triggers.
    Bytes first(256 * 1024);
    EXPECT_TRUE(co_await read_exact(*in, first));
    // One window has been read, so at most one more can have been granted. That accounts for 512
    // KiB of the 1 MiB, and the writer must still hold the rest.
    EXPECT_FALSE(written);
    Bytes rest(big.size() - first.size());
    EXPECT_TRUE(co_await read_exact(*in, rest));
    asio::steady_timer t(io);
    // The writer needs turns of the event loop to finish, so the wait is an asynchronous timer and
    // not a sleep. It gives up after 500 steps of 10 ms, about five seconds.
    for (int i = 0; i < 500 && !written; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(written);
  }());
}

TEST(Yamux, ResetReachesTheOtherSide) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto s = co_await yamux_pair();
    auto out = (co_await s.client->open()).value();
    // One byte is sent and read first, so the stream is known to exist on the server before it is
    // reset.
    EXPECT_TRUE(co_await out->write(base::as_bytes("x")));
    auto in = (co_await s.server->accept()).value();
    std::array<std::uint8_t, 1> b{};
    EXPECT_TRUE(co_await read_exact(*in, b));
    out->reset();
    // A reset must show up as an error, not as the zero-byte read that marks an orderly end. The
    // side that reset may not write any more either.
    auto r = co_await in->read_some(b);
    EXPECT_FALSE(r);
    EXPECT_FALSE(co_await out->write(base::as_bytes("y")));
    EXPECT_FALSE(s.client->closed());  // one stream's reset leaves the session up
  }());
}

TEST(Yamux, StreamsBeyondTheLimitAreRefused) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    yamux::Config server_cfg;
    auto s = co_await yamux_pair(server_cfg);
    // Server refuses beyond its limit: rebuild with a small limit on the server only.
    yamux::Config small;
    // The small limit goes to the server alone. The client keeps the defaults, so its own limit
    // does not get in the way of the third open.
    small.max_streams = 2;
    auto a = Identity::generate(), b = Identity::generate();
    auto pair = co_await secure_pair(a, b, std::nullopt);
    auto client = yamux::Session::start(io.get_executor(), std::move(pair.value().first), true, {});
    auto server = yamux::Session::start(io.get_executor(), std::move(pair.value().second), false, small);
    std::vector<std::shared_ptr<yamux::Stream>> streams;
    // All three opens succeed on the client, as the refusal comes back later as a reset of the
    // stream. The handles are kept so the first two still occupy the server's two places.
    for (int i = 0; i < 3; ++i) streams.push_back((co_await client->open()).value());
    auto r = co_await streams[2]->read_some(std::span<std::uint8_t>());
    EXPECT_FALSE(r);  // reset by the server
    EXPECT_FALSE(server->closed());
  }());
}

// A hostile peer speaking raw yamux frames: data beyond the 256 KiB window ends the session.
TEST(Yamux, DataPastTheWindowEndsTheSession) {
  asio::io_context io;
  run(io, [&]() -> asio::awaitable<void> {
    auto a = Identity::generate(), b = Identity::generate();
    auto pair = co_await secure_pair(a, b, std::nullopt);
    // Only the server end gets a Yamux session. The other end stays a bare Noise stream, so the
    // test can write frames that a real session would not send.
    auto server = yamux::Session::start(io.get_executor(), std::move(pair.value().second), false, {});
    auto& raw = *pair.value().first;
    std::uint32_t len = 256 * 1024 + 1;
    // The twelve header bytes are version 0, type 0 for data, flags 0x0001 for SYN, stream id 1
    // and a big-endian length. The length 262145 is 0x00040001, encoded as 0, 4, 0, 1. Because of
    // SYN, this one frame both opens the stream and overruns it.
    Bytes frame{0, 0, 0, 1, 0, 0, 0, 1, static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    frame.resize(12 + len, 0x55);
    co_await raw.write(frame);  // may fail part-way: the server hangs up as soon as it sees the header
    asio::steady_timer t(io);
    // The server closes on its own schedule, so its state is polled for up to about five seconds.
    for (int i = 0; i < 500 && !server->closed(); ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(server->closed());
    EXPECT_NE(server->close_reason().find("window"), std::string::npos) << server->close_reason();
  }());
}

}  // namespace
}  // namespace p2p

namespace p2p {
namespace {

// A stream that hands out a fixed byte string in reads of set sizes, then ends.
class ChunkedStream final : public ByteStream {
 public:
  ChunkedStream(Bytes data, std::vector<std::size_t> reads) : data_(std::move(data)), reads_(std::move(reads)) {}
  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override {
    // Bounded by the caller's space and by what is left. Once the data is used up this gives 0,
    // which readers take as the end of the stream.
    std::size_t n = std::min(out.size(), data_.size() - pos_);
    // Each set size caps one read and is then spent. When the list runs out, reads return as much
    // as fits, so an empty list means no splitting at all.
    if (next_ < reads_.size()) n = std::min(n, reads_[next_++]);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    co_return n;
  }
  asio::awaitable<base::Result<void>> write(ByteView) override { co_return base::Result<void>{}; }
  asio::awaitable<void> close_write() override { co_return; }
  void reset() override {}

 private:
  Bytes data_;
  std::vector<std::size_t> reads_;
  std::size_t pos_ = 0, next_ = 0;
};

// Messages and errors, in order, until the first error.
asio::awaitable<std::vector<std::string>> read_all(ByteStream& s, std::size_t max, bool buffered) {
  std::vector<std::string> out;
  // Lives outside the loop because it may hold bytes read ahead for the next message; a new reader
  // per message would lose them. The unbuffered path does not use it.
  LengthPrefixedReader reader(s, max);
  for (;;) {
    std::string got;
    if (buffered) {
      auto m = co_await reader.next();
      if (!m) {
        out.push_back("error: " + m.error());
        co_return out;
      }
      got.assign(m.value().begin(), m.value().end());
    } else {
      auto m = co_await read_length_prefixed(s, max);
      if (!m) {
        out.push_back("error: " + m.error());
        co_return out;
      }
      got.assign(m.value().begin(), m.value().end());
    }
    out.push_back(got);
  }
}

// The buffered reader gives exactly what read_length_prefixed gives, message for message and error
// for error, however the bytes are split across reads: messages of every prefix length, empty
// ones, one over the limit, a prefix that never ends, and ends inside a prefix or a body.
TEST(LengthPrefixedReader, AgreesWithReadLengthPrefixed) {
  // The varint prefix carries seven bits per byte: 127 takes one byte, 128 takes two and 40,000
  // takes three.
  auto framed = [](std::size_t len, std::uint8_t fill) {
    Bytes b = encode_varint(len);
    b.insert(b.end(), len, fill);
    return b;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  constexpr std::size_t kMax = 40'000;
  struct Case {
    const char* name;
    Bytes data;
  };
  // Bytes with the top bit set, such as 0x80 and 0x81, announce another prefix byte, so a run of
  // them never completes a length. In the body case the prefix 0x05 promises five bytes and only
  // two follow.
  const std::vector<Case> cases = {
      {"small ones back to back", cat({framed(1, 'a'), framed(0, 0), framed(127, 'b'), framed(128, 'c')})},
      {"larger than the reader's buffer", cat({framed(3, 'x'), framed(kMax, 'y'), framed(5, 'z')})},
      {"one past the limit", cat({framed(2, 'a'), framed(kMax + 1, 'b')})},
      {"a prefix that does not end", cat({framed(2, 'a'), Bytes(12, 0x80)})},
      {"nine prefix bytes, then the end", cat({framed(2, 'a'), Bytes(9, 0x81)})},
      {"ends inside a prefix", cat({framed(2, 'a'), Bytes{0x80}})},
      {"ends inside a body", cat({framed(2, 'a'), Bytes{0x05, 'q', 'q'}})},
      {"nothing", {}},
  };
  // The sizes cut messages at awkward points. In the first case the opening three messages take 2
  // + 1 + 128 = 131 bytes, so a first read of 130 stops one byte short of the third. The twelve
  // ones deliver a prefix byte by byte.
  const std::vector<std::vector<std::size_t>> splits = {{}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {3, 200, 7}, {130}};
  for (const auto& c : cases) {
    for (const auto& reads : splits) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(reads.size()) + " set reads");
      asio::io_context io;
      // Reading consumes a stream, so each reader gets its own copy with the same splits.
      ChunkedStream plain(c.data, reads), buffered(c.data, reads);
      auto want = testing::run(io, read_all(plain, kMax, false));
      auto got = testing::run(io, read_all(buffered, kMax, true));
      EXPECT_EQ(got, want);
    }
  }
}

}  // namespace
}  // namespace p2p
