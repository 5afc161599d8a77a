// Noise XX (Noise_XX_25519_ChaChaPoly_SHA256) as libp2p uses it: protocol id "/noise", 2-byte
// big-endian length frames, and a handshake payload binding the Noise static key to the libp2p
// identity by a signature over "noise-libp2p-static-key:" ‖ static key.
//
// secure_outbound / secure_inbound return a SecureStream only after the remote identity signature
// has verified, so holding one means the remote PeerId is proven. Any failed decryption ends the
// stream for good: after a bad frame the nonces can no longer be trusted to line up.
#pragma once

#include <array>
#include <optional>

#include "libs/p2p/identity.h"
#include "libs/p2p/stream.h"

namespace p2p::noise {

inline constexpr std::string_view kProtocolId = "/noise";
inline constexpr std::size_t kMaxFrameBytes = 65535;  // the 2-byte length prefix
inline constexpr std::size_t kTagBytes = 16;

class CipherState {
 public:
  CipherState() = default;
  explicit CipherState(const std::array<std::uint8_t, 32>& key) : key_(key), has_key_(true) {}
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;
  CipherState(CipherState&& o) noexcept;
  CipherState& operator=(CipherState&& o) noexcept;
  ~CipherState();
  bool has_key() const { return has_key_; }
  Bytes encrypt(ByteView ad, ByteView plaintext);
  base::Result<Bytes> decrypt(ByteView ad, ByteView ciphertext);
  // The same into a caller's buffer: plaintext.size() + kTagBytes bytes for encrypt_to; for
  // decrypt_to ciphertext.size() - kTagBytes, and `out` may be where the ciphertext is.
  void encrypt_to(ByteView ad, ByteView plaintext, std::uint8_t* out);
  base::Result<void> decrypt_to(ByteView ad, ByteView ciphertext, std::uint8_t* out);

 private:
  std::array<std::uint8_t, 32> key_{};
  std::uint64_t nonce_ = 0;
  bool has_key_ = false;
};

class SecureStream final : public ByteStream {
 public:
  SecureStream(std::unique_ptr<ByteStream> inner, PeerId remote, CipherState send, CipherState recv)
      : inner_(std::move(inner)), remote_(std::move(remote)), send_(std::move(send)), recv_(std::move(recv)) {}
  const PeerId& remote_peer() const { return remote_; }
  ByteStream& inner() { return *inner_; }

  asio::awaitable<base::Result<std::size_t>> read_some(std::span<std::uint8_t> out) override;
  asio::awaitable<base::Result<void>> write(ByteView data) override;
  asio::awaitable<void> close_write() override { co_await inner_->close_write(); }
  void reset() override { inner_->reset(); }

 private:
  // Reads ahead until `need` bytes past rpos_ are buffered; false when the peer closed with
  // nothing buffered, an error when it closed part way.
  asio::awaitable<base::Result<bool>> buffer_at_least(std::size_t need);

  std::unique_ptr<ByteStream> inner_;
  PeerId remote_;
  CipherState send_, recv_;
  // Ciphertext as read, frames decrypted in place: [plain_pos_, plain_end_) is the plaintext not
  // yet handed out, [rpos_, rend_) the frames not yet decrypted.
  Bytes rbuf_;
  std::size_t plain_pos_ = 0, plain_end_ = 0, rpos_ = 0, rend_ = 0;
  // Kept between writes; a write that starts while another is still under way uses its own.
  std::unique_ptr<std::uint8_t[]> wbuf_;
  std::size_t wbuf_size_ = 0;
  bool writing_ = false;
  bool failed_ = false;
};

namespace detail {
// The remote's handshake payload (a NoiseHandshakePayload): the PeerId whose key signed
// `remote_static`, the Noise static key the handshake carried.
base::Result<PeerId> verify_payload(ByteView payload, ByteView remote_static);
}  // namespace detail

// `expected`, when given, must be the PeerId the remote proves, or the handshake fails.
asio::awaitable<base::Result<std::unique_ptr<SecureStream>>> secure_outbound(std::unique_ptr<ByteStream> raw,
                                                                             const Identity& self,
                                                                             std::optional<PeerId> expected);
asio::awaitable<base::Result<std::unique_ptr<SecureStream>>> secure_inbound(std::unique_ptr<ByteStream> raw,
                                                                            const Identity& self);

}  // namespace p2p::noise
