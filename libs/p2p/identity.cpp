/*
 * Turns Ed25519 keys into peer ids and uses them to sign and check envelopes. Keys enter through
 * the from_protobuf parsers or generate(), and an Identity derives its peer id from its public key
 * at construction, so the two cannot drift apart. Sealing and opening share
 * envelope_signing_input, which builds the signed bytes on both sides; a peer record is an
 * envelope with a fixed domain and type. Opening one goes from the outside in: parse, check the
 * signature, check the type, then compare the signer with the peer the record names.
 */
#include "libs/p2p/identity.h"

#include <sodium.h>

#include <cstring>

#include "libs/ec/ed25519_verify.h"
#include "libs/p2p/proto/envelope.pb.h"
#include "libs/p2p/proto/keys.pb.h"

namespace p2p {

namespace {
// The peer-id spec inlines keys whose protobuf form is at most 42 bytes.
constexpr std::size_t kMaxInlineKeyBytes = 42;
constexpr std::string_view kPeerRecordDomain = "libp2p-peer-record";
const Bytes kPeerRecordType{0x03, 0x01};

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
}  // namespace

base::Result<PublicKey> PublicKey::from_protobuf(ByteView bytes) {
  pb::PublicKey pk;
  if (!pk.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return base::Error{"public key: not a protobuf PublicKey"};
  // A missing type would read as the enum's default value, so presence is tested before the value.
  if (!pk.has_type() || pk.type() != pb::Ed25519) return base::Error{"public key: only Ed25519 keys are accepted"};
  if (pk.data().size() != kSize) return base::Error{"public key: Ed25519 key is not 32 bytes"};
  std::array<std::uint8_t, kSize> raw{};
  std::memcpy(raw.data(), pk.data().data(), kSize);
  return PublicKey{raw};
}

Bytes PublicKey::to_protobuf() const {
  // Protobuf framing written out: 08 01 is field 1 (type) with value 1, 12 20 is field 2 (data)
  // with length 32. Peer ids are built over these bytes, so they must stay identical for a given
  // key.
  Bytes out{0x08, 0x01, 0x12, 0x20};
  out.insert(out.end(), raw_.begin(), raw_.end());
  return out;
}

// Every key here is Ed25519 (from_protobuf refuses the rest). The check accepts exactly what
// libsodium's crypto_sign_verify_detached does; a peer's key gets a precomputed table once it is in
// steady use, which is what gossip from the committee's few peers is.
bool PublicKey::verify(ByteView message, ByteView signature) const {
  // first<N>() below requires at least N bytes, so the length is settled beforehand.
  if (signature.size() != crypto_sign_BYTES) return false;
  return ec::ed25519::verify_signature(signature.first<crypto_sign_BYTES>(), message, raw_);
}

PeerId PeerId::from_public_key(const PublicKey& key) {
  Bytes pb = key.to_protobuf();
  // An Ed25519 key takes 4 + 32 = 36 bytes, under the limit of 42, so it is inlined and
  // public_key() can recover it later.
  if (pb.size() <= kMaxInlineKeyBytes) return PeerId{multihash::encode(multihash::kIdentity, pb)};
  return PeerId{multihash::sha2_256(pb)};
}

base::Result<PeerId> PeerId::from_bytes(ByteView bytes) {
  auto mh = multihash::decode(bytes);
  if (!mh) return base::Error{"peer id: " + mh.error()};
  if (mh->code == multihash::kIdentity) {
    if (mh->digest.size() > kMaxInlineKeyBytes) return base::Error{"peer id: inlined key too long"};
    // An inlined key must be a key; otherwise the id names nobody who can ever prove it.
    pb::PublicKey pk;
    // Looser than PublicKey::from_protobuf: another known key type still gives an id here, but
    // public_key() returns nothing for it.
    if (!pk.ParseFromArray(mh->digest.data(), static_cast<int>(mh->digest.size())) || !pk.has_type())
      return base::Error{"peer id: identity multihash does not hold a public key"};
  } else if (mh->code != multihash::kSha2_256) {
    return base::Error{"peer id: unsupported multihash"};
  }
  return PeerId{Bytes(bytes.begin(), bytes.end())};
}

base::Result<PeerId> PeerId::parse(std::string_view text) {
  Bytes raw;
  // 'b' is the multibase prefix for base32, left to the Multiaddr parser. In base58btc a leading
  // zero byte is written "1", which is how identity multihashes begin, while sha2-256 ones begin
  // with "Qm". Both branches finish in from_bytes, so text gets the same checks as raw bytes.
  if (!text.empty() && text[0] == 'b') {
    auto ma = Multiaddr::parse("/p2p/" + std::string{text});
    if (!ma) return base::Error{"peer id: " + ma.error()};
    raw = *ma->peer_id_bytes();
  } else if (text.starts_with("Qm") || text.starts_with("1")) {
    auto d = base58_decode(text);
    if (!d) return base::Error{"peer id: " + d.error()};
    raw = std::move(d).value();
  } else {
    return base::Error{"peer id: not a base58btc multihash or CIDv1 text"};
  }
  return from_bytes(raw);
}

std::optional<PublicKey> PeerId::public_key() const {
  auto mh = multihash::decode(mh_);
  if (!mh || mh->code != multihash::kIdentity) return std::nullopt;
  auto k = PublicKey::from_protobuf(mh->digest);
  if (!k) return std::nullopt;
  return k.value();
}

Identity::Identity(base::SecretBytes secret, PublicKey pub)
    : secret_(std::move(secret)), public_(pub), peer_id_(PeerId::from_public_key(pub)) {}

Identity Identity::generate() {
  base::init_sodium();
  base::SecretBytes sk(crypto_sign_SECRETKEYBYTES);
  std::array<std::uint8_t, 32> pk{};
  crypto_sign_keypair(pk.data(), sk.expose_mut().data());
  return Identity{std::move(sk), PublicKey{pk}};
}

base::Result<Identity> Identity::from_protobuf(ByteView bytes) {
  base::init_sodium();
  // Parsed by hand rather than through libprotobuf, so that no std::string copy of the secret is left
  // behind in freed heap memory.
  if (bytes.size() != 68 || bytes[0] != 0x08 || bytes[1] != 0x01 || bytes[2] != 0x12 || bytes[3] != 0x40)
    return base::Error{"identity key: not a 68-byte protobuf Ed25519 private key"};
  // After the 4-byte header come the seed at offsets 4 to 35 and the public half at 36 to 67, 68
  // bytes in total.
  base::SecretBytes sk(bytes.subspan(4, 64));
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 32> derived{};
  std::memcpy(pk.data(), bytes.data() + 36, 32);
  crypto_sign_ed25519_sk_to_pk(derived.data(), sk.expose().data());
  {
    // libsodium signs with the public half stored in the secret key, so a half that does not
    // belong to the seed would give signatures that fail to verify. Only the first 32 bytes of sk
    // are read as the seed; the recomputed secret key is scratch, dropped at the end of this
    // block.
    base::SecretBytes seed_check(crypto_sign_SECRETKEYBYTES);
    std::array<std::uint8_t, 32> from_seed{};
    crypto_sign_seed_keypair(from_seed.data(), seed_check.expose_mut().data(), sk.expose().data());
    if (from_seed != pk) return base::Error{"identity key: public half does not match the secret seed"};
  }
  return Identity{std::move(sk), PublicKey{pk}};
}

base::SecretBytes Identity::to_protobuf() const {
  base::SecretBytes out(68);
  auto m = out.expose_mut();
  m[0] = 0x08;
  m[1] = 0x01;
  m[2] = 0x12;
  m[3] = 0x40;
  std::memcpy(m.data() + 4, secret_.expose().data(), 64);
  return out;
}

std::array<std::uint8_t, 64> Identity::sign(ByteView message) const {
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.expose().data());
  return sig;
}

namespace {
// Each part carries its length so that bytes cannot move between neighbours unnoticed. Domain "ab"
// with type "c" starts 02 61 62 01 63, while "a" with "bc" starts 01 61 02 62 63; without lengths
// both would read 61 62 63.
Bytes envelope_signing_input(std::string_view domain, ByteView type, ByteView payload) {
  Bytes m;
  append_varint(m, domain.size());
  m.insert(m.end(), domain.begin(), domain.end());
  append_varint(m, type.size());
  m.insert(m.end(), type.begin(), type.end());
  append_varint(m, payload.size());
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}
}  // namespace

Bytes seal_envelope(const Identity& id, std::string_view domain, ByteView payload_type, ByteView payload) {
  auto sig = id.sign(envelope_signing_input(domain, payload_type, payload));
  pb::Envelope env;
  env.mutable_public_key()->set_type(pb::Ed25519);
  env.mutable_public_key()->set_data(id.public_key().raw().data(), 32);
  env.set_payload_type(payload_type.data(), payload_type.size());
  env.set_payload(payload.data(), payload.size());
  env.set_signature(sig.data(), sig.size());
  return to_bytes(env.SerializeAsString());
}

base::Result<Envelope> open_envelope(ByteView bytes, std::string_view domain) {
  pb::Envelope env;
  if (!env.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return base::Error{"envelope: malformed"};
  // The embedded key is serialised again so that from_protobuf applies its type and length checks
  // to it.
  auto key = PublicKey::from_protobuf(to_bytes(env.public_key().SerializeAsString()));
  if (!key) return base::Error{"envelope: " + key.error()};
  Bytes type = to_bytes(env.payload_type()), payload = to_bytes(env.payload()), sig = to_bytes(env.signature());
  // This shows only that the embedded key signed; whether it is the expected key is for the caller
  // to decide.
  if (!key->verify(envelope_signing_input(domain, type, payload), sig)) return base::Error{"envelope: bad signature"};
  return Envelope{key.value(), std::move(type), std::move(payload), std::move(sig)};
}

Bytes make_peer_record(const Identity& id, std::uint64_t seq, const std::vector<Multiaddr>& addrs) {
  pb::PeerRecord rec;
  const auto& pid = id.peer_id().bytes();
  rec.set_peer_id(pid.data(), pid.size());
  rec.set_seq(seq);
  for (const auto& a : addrs) {
    auto b = a.to_bytes();
    rec.add_addresses()->set_multiaddr(b.data(), b.size());
  }
  return seal_envelope(id, kPeerRecordDomain, kPeerRecordType, to_bytes(rec.SerializeAsString()));
}

base::Result<PeerRecord> open_peer_record(ByteView envelope_bytes) {
  auto env = open_envelope(envelope_bytes, kPeerRecordDomain);
  if (!env) return std::move(env).take_error();
  if (env->payload_type != kPeerRecordType) return base::Error{"peer record: wrong payload type"};
  pb::PeerRecord rec;
  if (!rec.ParseFromArray(env->payload.data(), static_cast<int>(env->payload.size())))
    return base::Error{"peer record: malformed"};
  auto peer = PeerId::from_bytes(to_bytes(rec.peer_id()));
  if (!peer) return std::move(peer).take_error();
  // The record must be about the key that signed it.
  if (!(peer.value() == PeerId::from_public_key(env->public_key))) return base::Error{"peer record: signer is not the peer"};
  // seq is passed on unjudged: comparing it with an earlier record's is left to the caller.
  PeerRecord out{peer.value(), rec.seq(), {}};
  for (const auto& a : rec.addresses()) {
    auto ma = Multiaddr::from_bytes(to_bytes(a.multiaddr()));
    if (ma) out.addrs.push_back(std::move(ma).value());  // unknown protocols are someone else's addresses
  }
  return out;
}

}  // namespace p2p
