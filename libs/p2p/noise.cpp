/*
 * Performs the Noise XX handshake over a raw stream and then carries data in encrypted,
 * length-prefixed frames. secure_outbound and secure_inbound drive a SymmetricState through the
 * same sequence of hash and key steps, seen from opposite ends, and prove each side's libp2p
 * identity with a signature over its Noise static key. The two CipherStates from split() then go
 * to a SecureStream, one for each direction. Each CipherState counts its own nonces, so frames
 * must be opened in the order they were sealed.
 */
#include "libs/p2p/noise.h"

#include <sodium.h>

#include <cstring>

#include "libs/base/hex.h"
#include "libs/p2p/proto/noise.pb.h"

namespace p2p::noise {
namespace {

constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
constexpr std::string_view kSignaturePrefix = "noise-libp2p-static-key:";
using Key = std::array<std::uint8_t, 32>;

// Zeroes a buffer on every way out of the scope. Declare it after the buffer it covers, so that it
// is destroyed first, while the memory is still alive.
struct Wipe {
  std::span<std::uint8_t> s;
  ~Wipe() { sodium_memzero(s.data(), s.size()); }
};

void hmac(const Key& key, ByteView data, Key& out) {
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
}

// HKDF as the Noise spec defines it, two outputs.
void hkdf2(const Key& ck, ByteView ikm, Key& out1, Key& out2) {
  Key temp{};
  Wipe w{temp};
  hmac(ck, ikm, temp);
  std::uint8_t one = 1;
  // mix_key passes its chaining key as both `ck` and `out1`. That works because `ck` is fully
  // absorbed into `temp` before this line overwrites it.
  hmac(temp, {&one, 1}, out1);
  std::array<std::uint8_t, 33> in{};
  Wipe w2{in};
  // The second output is the HMAC of the first output followed by the byte 2.
  std::memcpy(in.data(), out1.data(), 32);
  in[32] = 2;
  hmac(temp, in, out2);
}

// The running state of a handshake: h_ hashes everything exchanged so far and ck_ accumulates the
// DH results. Both peers must make the same calls with the same bytes in the same order; after any
// difference the next encrypted field fails to authenticate.
class SymmetricState {
 public:
  SymmetricState() {
    // A name of exactly the hash length is used as the initial hash directly, with no padding or
    // hashing, so another name length would need different code.
    static_assert(kProtocolName.size() == 32);
    std::memcpy(h_.data(), kProtocolName.data(), 32);
    ck_ = h_;
    // Even an empty prologue changes h_, to the hash of itself, so leaving this out would break
    // the handshake with other implementations.
    mix_hash({});  // empty prologue
  }
  ~SymmetricState() { sodium_memzero(ck_.data(), ck_.size()); }
  void mix_hash(ByteView data) {
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    crypto_hash_sha256_update(&st, h_.data(), h_.size());
    crypto_hash_sha256_update(&st, data.data(), data.size());
    crypto_hash_sha256_final(&st, h_.data());
  }
  // Each DH result replaces both the chaining key and the cipher, so later fields depend on every
  // exchange made before them.
  void mix_key(ByteView ikm) {
    Key k{};
    Wipe w{k};
    hkdf2(ck_, ikm, ck_, k);
    cipher_ = CipherState{k};
  }
  // Until the first mix_key there is no key and the text passes through in the clear, but it is
  // still hashed. Afterwards h_ serves as associated data, which ties each field to the whole
  // exchange before it.
  Bytes encrypt_and_hash(ByteView pt) {
    Bytes ct = cipher_.has_key() ? cipher_.encrypt(h_, pt) : Bytes(pt.begin(), pt.end());
    mix_hash(ct);
    return ct;
  }
  base::Result<Bytes> decrypt_and_hash(ByteView ct) {
    Bytes pt;
    if (cipher_.has_key()) {
      auto r = cipher_.decrypt(h_, ct);
      if (!r) return std::move(r).take_error();
      pt = std::move(r).value();
    } else {
      pt.assign(ct.begin(), ct.end());
    }
    // Hashes the ciphertext, as the sender did, and only after it has been authenticated against
    // the earlier h_.
    mix_hash(ct);
    return pt;
  }
  std::pair<CipherState, CipherState> split() {
    Key k1{}, k2{};
    Wipe w1{k1}, w2{k2};
    hkdf2(ck_, {}, k1, k2);
    return {CipherState{k1}, CipherState{k2}};
  }

 private:
  Key ck_{}, h_{};
  CipherState cipher_;
};

// An X25519 key pair. The handshakes below create a new one for the static key as well as for the
// ephemeral, so the static key lives for one connection and only the signed payload links it to
// the lasting identity.
struct KeyPair {
  Key sk{}, pk{};
  KeyPair() {
    randombytes_buf(sk.data(), sk.size());
    crypto_scalarmult_base(pk.data(), sk.data());
  }
  ~KeyPair() { sodium_memzero(sk.data(), sk.size()); }
};

// The length check matters because the peer's key may come straight out of a decrypted field,
// while crypto_scalarmult reads 32 bytes regardless.
base::Result<Key> dh(const Key& sk, ByteView pk) {
  if (pk.size() != 32) return base::Error{"noise: public key is not 32 bytes"};
  Key out{};
  // libsodium refuses a low-order point (all-zero shared secret), which Noise lets us treat as fatal.
  if (crypto_scalarmult(out.data(), sk.data(), pk.data()) != 0) return base::Error{"noise: bad DH public key"};
  return out;
}

asio::awaitable<base::Result<void>> write_frame(ByteStream& s, ByteView msg) {
  if (msg.size() > kMaxFrameBytes) co_return base::Error{"noise: frame too large"};
  // The length prefix is big-endian: 300 bytes are announced as 01 2c.
  Bytes f{static_cast<std::uint8_t>(msg.size() >> 8), static_cast<std::uint8_t>(msg.size())};
  f.insert(f.end(), msg.begin(), msg.end());
  co_return co_await s.write(f);
}

asio::awaitable<base::Result<Bytes>> read_frame(ByteStream& s) {
  std::array<std::uint8_t, 2> len{};
  auto r = co_await read_exact(s, len);
  if (!r) co_return std::move(r).take_error();
  // The two-byte prefix limits this allocation to 65535 bytes.
  Bytes f((len[0] << 8) | len[1]);
  auto r2 = co_await read_exact(s, f);
  if (!r2) co_return std::move(r2).take_error();
  co_return f;
}

// Signs the prefix followed by our Noise static key. detail::verify_payload rebuilds the same
// bytes, so the two must change together.
Bytes make_payload(const Identity& self, const Key& static_pk) {
  Bytes to_sign(kSignaturePrefix.begin(), kSignaturePrefix.end());
  to_sign.insert(to_sign.end(), static_pk.begin(), static_pk.end());
  auto sig = self.sign(to_sign);
  pb::NoiseHandshakePayload p;
  auto key = self.public_key().to_protobuf();
  p.set_identity_key(key.data(), key.size());
  p.set_identity_sig(sig.data(), sig.size());
  auto s = p.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

}  // namespace

// Returns the peer id only if its key signed `remote_static`. Callers must pass the static key
// received in this same handshake, or the signature would say nothing about the connection.
base::Result<PeerId> detail::verify_payload(ByteView payload, ByteView remote_static) {
  pb::NoiseHandshakePayload p;
  if (!p.ParseFromArray(payload.data(), static_cast<int>(payload.size())))
    return base::Error{"noise: malformed handshake payload"};
  auto key = PublicKey::from_protobuf(base::as_bytes(p.identity_key()));
  if (!key) return base::Error{"noise: " + key.error()};
  Bytes signed_msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  signed_msg.insert(signed_msg.end(), remote_static.begin(), remote_static.end());
  if (!key->verify(signed_msg, base::as_bytes(p.identity_sig())))
    return base::Error{"noise: identity signature over the static key does not verify"};
  return PeerId::from_public_key(key.value());
}

// The source loses its key as well as its has_key_ flag, so only one object goes on using a given
// key and nonce sequence.
CipherState::CipherState(CipherState&& o) noexcept : key_(o.key_), nonce_(o.nonce_), has_key_(o.has_key_) {
  sodium_memzero(o.key_.data(), o.key_.size());
  o.has_key_ = false;
}
CipherState& CipherState::operator=(CipherState&& o) noexcept {
  // Without this test, self-assignment would wipe the key it had just kept.
  if (this != &o) {
    key_ = o.key_;
    nonce_ = o.nonce_;
    has_key_ = o.has_key_;
    sodium_memzero(o.key_.data(), o.key_.size());
    o.has_key_ = false;
  }
  return *this;
}
CipherState::~CipherState() { sodium_memzero(key_.data(), key_.size()); }

// `out` needs room for the plaintext plus kTagBytes. The nonce is four zero bytes and then the
// counter in little-endian order, so counter 1 puts 01 in byte 4. The counter moves on with each
// call, so successive messages get different nonces.
void CipherState::encrypt_to(ByteView ad, ByteView plaintext, std::uint8_t* out) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(nonce_ >> (8 * i));
  ++nonce_;
  unsigned long long n = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &n, plaintext.data(), plaintext.size(), ad.data(), ad.size(), nullptr,
                                            nonce.data(), key_.data());
}

Bytes CipherState::encrypt(ByteView ad, ByteView plaintext) {
  Bytes out(plaintext.size() + kTagBytes);
  encrypt_to(ad, plaintext, out.data());
  return out;
}

// `out` may be the ciphertext's own start, which is how SecureStream decrypts in place.
base::Result<void> CipherState::decrypt_to(ByteView ad, ByteView ciphertext, std::uint8_t* out) {
  if (ciphertext.size() < kTagBytes) return base::Error{"noise: frame shorter than its tag"};
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(nonce_ >> (8 * i));
  unsigned long long n = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out, &n, nullptr, ciphertext.data(), ciphertext.size(), ad.data(),
                                                ad.size(), nonce.data(), key_.data()) != 0)
    return base::Error{"noise: frame failed authentication"};
  // Reached only after authentication, so a rejected frame leaves the counter unchanged.
  ++nonce_;
  return {};
}

base::Result<Bytes> CipherState::decrypt(ByteView ad, ByteView ciphertext) {
  // Avoids wrapping below zero on input shorter than a tag; decrypt_to then reports the error.
  Bytes out(ciphertext.size() >= kTagBytes ? ciphertext.size() - kTagBytes : 0);
  auto r = decrypt_to(ad, ciphertext, out.data());
  if (!r) return std::move(r).take_error();
  return out;
}

namespace {
// Room for two whole frames, so that one socket read brings in every small frame the peer sent.
constexpr std::size_t kSecureReadBufferBytes = 2 * (2 + kMaxFrameBytes);
// The most a connection keeps allocated for its writes between them.
constexpr std::size_t kSecureKeptWriteBytes = 2 * 1024 * 1024;
}  // namespace

// Makes at least `need` unread bytes available from rpos_ on. Gives true when they are there,
// false if the stream ended with nothing buffered, and an error if it ended partway through.
asio::awaitable<base::Result<bool>> SecureStream::buffer_at_least(std::size_t need) {
  if (rbuf_.empty()) rbuf_.resize(kSecureReadBufferBytes);
  while (rend_ - rpos_ < need) {
    // Only called with the plaintext all handed out, so what lies before rpos_ is spent.
    if (rbuf_.size() - rpos_ < need) {
      std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
      // The move has overwritten the bytes these positions referred to, so the empty plaintext
      // range is reset too.
      plain_pos_ = plain_end_ = 0;
    }
    // Asks for all the free space rather than just `need`, so later frames may already be buffered
    // when read_some wants them.
    auto n = co_await inner_->read_some({rbuf_.data() + rend_, rbuf_.size() - rend_});
    if (!n) co_return std::move(n).take_error();
    if (n.value() == 0) {
      if (rend_ == rpos_) co_return false;
      co_return base::Error{"stream closed early"};
    }
    rend_ += n.value();
  }
  co_return true;
}

asio::awaitable<base::Result<std::size_t>> SecureStream::read_some(std::span<std::uint8_t> out) {
  if (failed_) co_return base::Error{"noise: stream failed earlier"};
  // A loop, because a frame may hold no plaintext, such as the one written for empty data.
  // Returning its zero bytes would look like the end of the stream.
  while (plain_pos_ >= plain_end_) {
    // A clean close between frames is the end of the stream; inside a frame it is an error.
    auto head = co_await buffer_at_least(2);
    if (!head) co_return std::move(head).take_error();
    if (!head.value()) co_return std::size_t{0};
    const std::size_t len = (std::size_t{rbuf_[rpos_]} << 8) | rbuf_[rpos_ + 1];
    // Cannot give false here, since the two length bytes are already buffered; an end of stream
    // inside the frame comes back as an error.
    auto body = co_await buffer_at_least(2 + len);
    if (!body) co_return std::move(body).take_error();
    // Computed only after the body has arrived, because buffer_at_least may move the data and
    // change rpos_.
    std::uint8_t* frame = rbuf_.data() + rpos_ + 2;
    auto pt = recv_.decrypt_to({}, {frame, len}, frame);
    if (!pt) {
      // The failure is remembered so that later reads stop at once instead of trying the following
      // bytes as a new frame.
      failed_ = true;
      inner_->reset();
      co_return std::move(pt).take_error();
    }
    plain_pos_ = rpos_ + 2;
    // Does not underflow: decrypt_to has already refused any frame shorter than its tag.
    plain_end_ = plain_pos_ + len - kTagBytes;
    // rpos_ passes the frame while its plaintext still waits in the buffer before it, so the
    // buffer must not be compacted until plain_pos_ reaches plain_end_.
    rpos_ += 2 + len;
  }
  std::size_t n = std::min(out.size(), plain_end_ - plain_pos_);
  std::memcpy(out.data(), rbuf_.data() + plain_pos_, n);
  plain_pos_ += n;
  co_return n;
}

asio::awaitable<base::Result<void>> SecureStream::write(ByteView data) {
  constexpr std::size_t kMaxPlain = kMaxFrameBytes - kTagBytes;
  // Frames are gathered into one buffer so that a large write costs one system call, not one each.
  const std::size_t frames = data.empty() ? 1 : (data.size() + kMaxPlain - 1) / kMaxPlain;
  // Each frame adds two length bytes and one tag to its share of the data.
  const std::size_t total = data.size() + frames * (2 + kTagBytes);
  std::unique_ptr<std::uint8_t[]> own;
  std::uint8_t* out = nullptr;
  // The kept buffer stays in use across the co_await below, so a write that starts meanwhile gets
  // its own. Writes over the limit do too, which stops one large message from pinning its memory
  // to the connection.
  const bool shared = !writing_ && total <= kSecureKeptWriteBytes;
  if (shared) {
    if (wbuf_size_ < total) {
      wbuf_ = std::make_unique_for_overwrite<std::uint8_t[]>(total);
      wbuf_size_ = total;
    }
    out = wbuf_.get();
    writing_ = true;
  } else {
    own = std::make_unique_for_overwrite<std::uint8_t[]>(total);
    out = own.get();
  }
  std::size_t at = 0;
  // Runs at least once, so empty data still produces the single frame counted above. Nothing
  // suspends inside the loop, so the frames of one write take consecutive nonces.
  do {
    std::size_t n = std::min(data.size(), kMaxPlain);
    const std::size_t ct = n + kTagBytes;
    out[at] = static_cast<std::uint8_t>(ct >> 8);
    out[at + 1] = static_cast<std::uint8_t>(ct);
    send_.encrypt_to({}, data.first(n), out + at + 2);
    at += 2 + ct;
    data = data.subspan(n);
  } while (!data.empty());
  auto w = co_await inner_->write({out, total});
  // Released on failure too, before the result is passed on.
  if (shared) writing_ = false;
  co_return w;
}

// The initiator's side. Every mix_hash, mix_key, encrypt and decrypt here has its counterpart at
// the same place in secure_inbound, so a step moved on one side must move on the other.
asio::awaitable<base::Result<std::unique_ptr<SecureStream>>> secure_outbound(std::unique_ptr<ByteStream> raw,
                                                                             const Identity& self,
                                                                             std::optional<PeerId> expected) {
  SymmetricState ss;
  KeyPair s, e;
  // -> e
  ss.mix_hash(e.pk);
  Bytes m1(e.pk.begin(), e.pk.end());
  // There is no key yet and the payload is empty, so this adds no bytes to the message, but the
  // hash step must still happen.
  auto p1 = ss.encrypt_and_hash({});
  m1.insert(m1.end(), p1.begin(), p1.end());
  if (auto w = co_await write_frame(*raw, m1); !w) co_return std::move(w).take_error();
  // <- e, ee, s, es
  auto m2 = co_await read_frame(*raw);
  if (!m2) co_return base::Error{"noise: " + m2.error()};
  // Covers the clear ephemeral key and the encrypted static key with its tag. A missing payload is
  // caught later, when decryption finds no tag.
  if (m2->size() < 32 + 32 + kTagBytes) co_return base::Error{"noise: second handshake message too short"};
  ByteView in = m2.value();
  auto re = in.first(32);
  ss.mix_hash(re);
  auto ee = dh(e.sk, re);
  if (!ee) co_return std::move(ee).take_error();
  ss.mix_key(ee.value());
  auto rs = ss.decrypt_and_hash(in.subspan(32, 32 + kTagBytes));
  if (!rs) co_return std::move(rs).take_error();
  auto es = dh(e.sk, rs.value());
  if (!es) co_return std::move(es).take_error();
  ss.mix_key(es.value());
  auto payload = ss.decrypt_and_hash(in.subspan(64 + kTagBytes));
  if (!payload) co_return std::move(payload).take_error();
  auto remote = detail::verify_payload(payload.value(), rs.value());
  if (!remote) co_return std::move(remote).take_error();
  // Without an expected id, any peer that proves its identity is accepted. The check comes before
  // the third message, so a wrong peer never receives our identity payload.
  if (expected && !(remote.value() == *expected))
    co_return base::Error{"noise: remote is " + remote->to_base58() + ", expected " + expected->to_base58()};
  // -> s, se
  Bytes m3 = ss.encrypt_and_hash(s.pk);
  // `s.pk` had to be encrypted before this key is mixed in, because the responder needs it to
  // compute the same secret.
  auto se = dh(s.sk, re);
  if (!se) co_return std::move(se).take_error();
  ss.mix_key(se.value());
  auto p3 = ss.encrypt_and_hash(make_payload(self, s.pk));
  m3.insert(m3.end(), p3.begin(), p3.end());
  if (auto w = co_await write_frame(*raw, m3); !w) co_return std::move(w).take_error();
  auto [c1, c2] = ss.split();
  co_return std::make_unique<SecureStream>(std::move(raw), remote.value(), std::move(c1), std::move(c2));
}

asio::awaitable<base::Result<std::unique_ptr<SecureStream>>> secure_inbound(std::unique_ptr<ByteStream> raw,
                                                                            const Identity& self) {
  SymmetricState ss;
  KeyPair s, e;
  // -> e
  auto m1 = co_await read_frame(*raw);
  if (!m1) co_return base::Error{"noise: " + m1.error()};
  // Only the ephemeral key is required; whatever follows it is an optional payload.
  if (m1->size() < 32) co_return base::Error{"noise: first handshake message too short"};
  Key re{};
  std::memcpy(re.data(), m1->data(), 32);
  ss.mix_hash(re);
  // A payload here is unencrypted and its content is not used, but it must enter the hash to match
  // the initiator's.
  auto p1 = ss.decrypt_and_hash(ByteView(m1.value()).subspan(32));
  if (!p1) co_return std::move(p1).take_error();
  // <- e, ee, s, es
  ss.mix_hash(e.pk);
  Bytes m2(e.pk.begin(), e.pk.end());
  auto ee = dh(e.sk, re);
  if (!ee) co_return std::move(ee).take_error();
  ss.mix_key(ee.value());
  auto cs = ss.encrypt_and_hash(s.pk);
  m2.insert(m2.end(), cs.begin(), cs.end());
  // Gives the same secret as the initiator's dh(e.sk, rs), computed from the opposite halves of
  // the two key pairs.
  auto es = dh(s.sk, re);
  if (!es) co_return std::move(es).take_error();
  ss.mix_key(es.value());
  auto p2 = ss.encrypt_and_hash(make_payload(self, s.pk));
  m2.insert(m2.end(), p2.begin(), p2.end());
  if (auto w = co_await write_frame(*raw, m2); !w) co_return std::move(w).take_error();
  // -> s, se
  auto m3 = co_await read_frame(*raw);
  if (!m3) co_return base::Error{"noise: " + m3.error()};
  if (m3->size() < 32 + kTagBytes) co_return base::Error{"noise: third handshake message too short"};
  ByteView in = m3.value();
  auto rs = ss.decrypt_and_hash(in.first(32 + kTagBytes));
  if (!rs) co_return std::move(rs).take_error();
  auto se = dh(e.sk, rs.value());
  if (!se) co_return std::move(se).take_error();
  ss.mix_key(se.value());
  auto payload = ss.decrypt_and_hash(in.subspan(32 + kTagBytes));
  if (!payload) co_return std::move(payload).take_error();
  // The first point at which the responder knows who is calling. It has no expected id to compare,
  // so the caller must judge the returned peer.
  auto remote = detail::verify_payload(payload.value(), rs.value());
  if (!remote) co_return std::move(remote).take_error();
  auto [c1, c2] = ss.split();
  // The pair is passed in the opposite order to secure_outbound, so that the key one side sends
  // with is the key the other receives with.
  co_return std::make_unique<SecureStream>(std::move(raw), remote.value(), std::move(c2), std::move(c1));
}

}  // namespace p2p::noise
