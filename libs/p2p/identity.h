// Who a node is: its Ed25519 identity key, the PeerId derived from it, and signed envelopes.
//
// The private key file form is the libp2p protobuf PrivateKey (08 01 12 40, then secret‖public), which
// is libsodium's 64-byte Ed25519 secret-key layout, so loading is a copy and a check that the public
// half matches the seed. A PeerId is the identity multihash of the protobuf PublicKey (36 bytes,
// "12D3KooW…" in base58btc); keys too long to inline (RSA) are sha2-256 hashed per the peer-id spec.
#pragma once

#include <array>
#include <compare>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "libs/base/result.h"
#include "libs/base/secret.h"
#include "libs/p2p/multiaddr.h"
#include "libs/p2p/multiformats.h"

namespace p2p {

// An Ed25519 public key; the only key type this node signs with or accepts from peers.
class PublicKey {
 public:
  static constexpr std::size_t kSize = 32;
  explicit PublicKey(std::array<std::uint8_t, kSize> raw) : raw_(raw) {}
  // From the protobuf PublicKey bytes. Key types other than Ed25519 are refused.
  static base::Result<PublicKey> from_protobuf(ByteView bytes);
  Bytes to_protobuf() const;
  const std::array<std::uint8_t, kSize>& raw() const { return raw_; }
  bool verify(ByteView message, ByteView signature) const;
  bool operator==(const PublicKey&) const = default;

 private:
  std::array<std::uint8_t, kSize> raw_;
};

class PeerId {
 public:
  static PeerId from_public_key(const PublicKey& key);
  // The multihash bytes (what /p2p/ carries and gossipsub's `from` holds).
  static base::Result<PeerId> from_bytes(ByteView bytes);
  // "12D3KooW…" (base58btc multihash) or the CIDv1 form "bafz…".
  static base::Result<PeerId> parse(std::string_view text);

  const Bytes& bytes() const { return mh_; }
  std::string to_base58() const { return base58_encode(mh_); }
  // The key, when it is inlined (identity multihash), which is always so for Ed25519.
  std::optional<PublicKey> public_key() const;

  auto operator<=>(const PeerId&) const = default;

 private:
  explicit PeerId(Bytes mh) : mh_(std::move(mh)) {}
  Bytes mh_;
};

// The node's own key pair. Move-only; the secret lives in locked memory and is wiped on drop.
class Identity {
 public:
  static Identity generate();
  // From the 68-byte protobuf PrivateKey file form.
  static base::Result<Identity> from_protobuf(ByteView bytes);
  // Zero-filled buffer with the protobuf private key; written to the 0600 key file by its owner.
  base::SecretBytes to_protobuf() const;

  const PublicKey& public_key() const { return public_; }
  const PeerId& peer_id() const { return peer_id_; }
  std::array<std::uint8_t, 64> sign(ByteView message) const;

 private:
  Identity(base::SecretBytes secret, PublicKey pub);
  base::SecretBytes secret_;  // libsodium layout: seed(32) ‖ public(32)
  PublicKey public_;
  PeerId peer_id_;
};

// Signed envelopes (libp2p RFC 0002): a payload signed under a domain string, carrying the signer's
// public key.
struct Envelope {
  PublicKey public_key;
  Bytes payload_type;
  Bytes payload;
  Bytes signature;
};
Bytes seal_envelope(const Identity& id, std::string_view domain, ByteView payload_type, ByteView payload);
// Checks the signature under `domain`; refuses an envelope with any other domain or a bad signature.
base::Result<Envelope> open_envelope(ByteView bytes, std::string_view domain);

// A routing record (libp2p RFC 0003), sealed with domain "libp2p-peer-record", type 0x0301.
Bytes make_peer_record(const Identity& id, std::uint64_t seq, const std::vector<Multiaddr>& addrs);
struct PeerRecord {
  PeerId peer;
  std::uint64_t seq = 0;
  std::vector<Multiaddr> addrs;
};
base::Result<PeerRecord> open_peer_record(ByteView envelope_bytes);

}  // namespace p2p

template <>
struct std::hash<p2p::PeerId> {
  std::size_t operator()(const p2p::PeerId& p) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(p.bytes().data()), p.bytes().size()));
  }
};
