// What a libp2p peer sends on a fresh connection, read by the agent's side of each layer:
// multistream-select agreeing on a protocol, the Noise handshake (its frames and the identity
// payload), and Yamux frames over a secured connection.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "fuzz/streams.h"
#include "libs/p2p/identity.h"
#include "libs/p2p/multistream.h"
#include "libs/p2p/noise.h"
#include "libs/p2p/yamux.h"

namespace {

namespace asio = boost::asio;
namespace fz = tallowmar::fuzz;
using fz::check;
using fz::Input;
using namespace boost::asio::experimental::awaitable_operators;

const p2p::Identity* g_self = nullptr;
const p2p::Identity* g_remote = nullptr;

void make_identities() {
  g_self = new p2p::Identity(p2p::Identity::generate());
  g_remote = new p2p::Identity(p2p::Identity::generate());
}

// The protocols an agent serves on a connection and on its streams.
const std::vector<std::string>& served() {
  static const std::vector<std::string> all = {"/noise", "/yamux/1.0.0", "/meshsub/1.1.0", "/meshsub/1.0.0",
                                               "/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/ipfs/kad/1.0.0",
                                               "/libp2p/circuit/relay/0.2.0/hop"};
  return all;
}

// First byte: the piece size each read hands out and which side reads.
struct Framing {
  std::size_t piece;
  bool inbound;
  Input rest;
};
Framing framing(Input input) {
  if (input.empty()) return {1, true, input};
  return {static_cast<std::size_t>(input[0] & 0x7f) + 1, (input[0] & 0x80) == 0, input.subspan(1)};
}

}  // namespace

TALLOWMAR_FUZZ_TARGET(multistream) {
  const auto f = framing(input);
  asio::io_context io;
  fz::InputStream s(f.rest, f.piece);
  fz::run(io, [&]() -> asio::awaitable<void> {
    if (f.inbound) {
      auto chosen = co_await p2p::multistream::select_inbound(s, [](const std::string& p) {
        return std::find(served().begin(), served().end(), p) != served().end();
      });
      if (chosen) check(std::find(served().begin(), served().end(), chosen.value()) != served().end(),
                        "agreed on a protocol that is not served");
    } else {
      const std::vector<std::string> wanted = {"/noise", "/yamux/1.0.0"};
      auto chosen = co_await p2p::multistream::select_outbound(s, wanted);
      if (chosen) check(chosen.value() == wanted[0] || chosen.value() == wanted[1], "agreed on a protocol not asked for");
    }
  }());
}

TALLOWMAR_FUZZ_TARGET_INIT(noise, make_identities) {
  if (input.empty()) return;
  if (input[0] == 0) {
    // The identity payload of a handshake message: the static key is the first 32 bytes.
    const auto rest = input.subspan(1);
    if (rest.size() < 32) return;
    auto peer = p2p::noise::detail::verify_payload(rest.subspan(32), rest.first(32));
    (void)peer;
    return;
  }
  const auto f = framing(input);
  asio::io_context io;
  auto raw = std::make_unique<fz::InputStream>(f.rest, f.piece);
  fz::run(io, [&]() -> asio::awaitable<void> {
    // Nobody else knows the keys of this handshake: it must fail, and cleanly.
    if (f.inbound) {
      auto secured = co_await p2p::noise::secure_inbound(std::move(raw), *g_self);
      check(!secured.ok(), "a handshake completed without the remote's keys");
    } else {
      auto secured = co_await p2p::noise::secure_outbound(std::move(raw), *g_self, std::nullopt);
      check(!secured.ok(), "a handshake completed without the remote's keys");
    }
  }());
}

namespace {

// Takes the session's inbound streams and reads each to its end in small reads, so that the
// windows reopen as an application's would.
asio::awaitable<void> drain(std::shared_ptr<p2p::yamux::Stream> st) {
  std::uint8_t buf[4096];
  for (;;) {
    auto n = co_await st->read_some(buf);
    if (!n || n.value() == 0) break;
  }
  co_await st->close_write();
}

asio::awaitable<void> accept_all(std::shared_ptr<p2p::yamux::Session> session) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto st = co_await session->accept();
    if (!st) break;
    asio::co_spawn(ex, drain(std::move(st).value()), asio::detached);
  }
}

}  // namespace

namespace {

// The two ends of a secured connection. Without FUZZ_YAMUX_NOISE they are keyed directly with
// fixed keys, so that an input costs two ChaCha20-Poly1305 passes instead of a Noise handshake;
// with it, they run the handshake the agent runs, for a search that wants the real thing.
struct Secured {
  std::unique_ptr<p2p::noise::SecureStream> ours, theirs;
};

asio::awaitable<Secured> secure_pair(std::unique_ptr<fz::PipeEnd> ours, std::unique_ptr<fz::PipeEnd> theirs) {
  static const bool noise = std::getenv("FUZZ_YAMUX_NOISE") != nullptr;
  if (noise) {
    auto [peer, secured] = co_await (p2p::noise::secure_outbound(std::move(theirs), *g_remote, std::nullopt) &&
                                     p2p::noise::secure_inbound(std::move(ours), *g_self));
    check(peer.ok() && secured.ok(), "the in-memory handshake failed");
    co_return Secured{std::move(secured).value(), std::move(peer).value()};
  }
  std::array<std::uint8_t, 32> k1{}, k2{};
  k1.fill(0x11);
  k2.fill(0x22);
  using p2p::noise::CipherState;
  Secured out;
  out.ours = std::make_unique<p2p::noise::SecureStream>(std::move(ours), g_remote->peer_id(), CipherState(k1),
                                                        CipherState(k2));
  out.theirs = std::make_unique<p2p::noise::SecureStream>(std::move(theirs), g_self->peer_id(), CipherState(k2),
                                                          CipherState(k1));
  co_return out;
}

}  // namespace

// The peer's Yamux frames, in the pieces it chose, into a session on a secured in-memory connection.
TALLOWMAR_FUZZ_TARGET_INIT(yamux, make_identities) {
  const auto f = framing(input);
  asio::io_context io;
  auto [ours, theirs] = fz::pipe_pair(io.get_executor());
  fz::run(io, [&, ours = std::move(ours), theirs = std::move(theirs)]() mutable -> asio::awaitable<void> {
    auto secured = co_await secure_pair(std::move(ours), std::move(theirs));
    auto session = p2p::yamux::Session::start(co_await asio::this_coro::executor, std::move(secured.ours), f.inbound);
    asio::co_spawn(co_await asio::this_coro::executor, accept_all(session), asio::detached);
    // The peer's bytes, in the pieces it chose, then the end of its side.
    auto& sender = *secured.theirs;
    for (std::size_t at = 0; at < f.rest.size(); at += f.piece * 64) {
      const auto n = std::min(f.piece * 64, f.rest.size() - at);
      if (!co_await sender.write(f.rest.subspan(at, n))) break;
    }
    co_await sender.close_write();
    // The session ends when it reads the end of the connection; nothing waits on it after that.
    while (!session->closed()) {
      std::uint8_t sink[4096];
      auto n = co_await sender.read_some(sink);
      if (!n || n.value() == 0) break;
    }
    session->close();
  }());
}
