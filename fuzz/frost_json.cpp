// The readers of the FROST values that travel inside wire messages (identifiers, commitments,
// packages, shares), for both ciphersuites: the first byte picks the reader, the rest is the text.
// What a reader accepts it writes back in the same form, and that form reads back to it.
#include "fuzz/fuzz.h"
#include "libs/frost/json.h"
#include "libs/frost/keys.h"
#include "libs/frost/signing.h"

namespace {

namespace json = frost::json;

// Brings both kinds of writer result to one std::string: SecretBytes is copied out through
// as_text, while other results are returned as they are. The if constexpr keeps each branch from
// having to compile for the other type.
template <class T>
std::string text_of(const T& written) {
  if constexpr (std::is_same_v<T, base::SecretBytes>) {
    return std::string(json::as_text(written));
  } else {
    return written;
  }
}

// Text that read refuses ends the check quietly. For accepted text the comparison is between the
// first and second written forms, never with the input, so input may differ in layout from what
// the writer produces.
template <class Read, class Write>
void read_write(std::string_view text, Read read, Write write) {
  tallowmar::fuzz::round_trip(text, read, write, [](const auto& written) { return text_of(written); });
}

// Taking which modulo 9 gives every selector a reader: 12 reaches case 3, the round 2 package. The
// case numbers are shared with the put calls in seeds_of, so a change to either, or to the
// modulus, has to be made in both.
template <frost::Ciphersuite C>
void suite(unsigned which, std::string_view text) {
  switch (which % 9) {
    case 0:
      read_write(text, json::identifier_from_json<C>, [](const auto& v) { return json::identifier_to_json<C>(v); });
      break;
    case 1:
      read_write(text, json::verifying_key_from_json<C>,
                 [](const auto& v) { return json::verifying_key_to_json<C>(v); });
      break;
    case 2:
      read_write(text, json::round1_package_from_json<C>, [](const auto& v) { return json::to_json(v); });
      break;
    case 3:
      read_write(text, json::round2_package_from_json<C>, [](const auto& v) { return json::to_json(v); });
      break;
    case 4:
      read_write(text, json::secret_share_from_json<C>, [](const auto& v) { return json::to_json(v); });
      break;
    case 5:
      read_write(text, json::key_package_from_json<C>, [](const auto& v) { return json::to_json(v); });
      break;
    case 6:
      read_write(text, json::public_key_package_from_json<C>, [](const auto& v) { return json::to_json(v); });
      break;
    case 7:
      read_write(text, json::signing_commitments_from_json<C>, [](const auto& v) { return json::to_json(v); });
      break;
    // Only remainder 8 arrives here.
    default:
      read_write(text, json::signature_share_from_json<C>, [](const auto& v) { return json::to_json(v); });
      break;
  }
}

}  // namespace

TALLOWMAR_FUZZ_TARGET(frost_json) {
  // The selector byte must exist before it is read; a one-byte input goes on with empty text.
  if (input.empty()) return;
  const unsigned selector = input[0];
  const auto text = tallowmar::fuzz::as_text(input.subspan(1));
  if (selector & 0x80) {
    // The suite bit is masked off before the modulo. Left in, 0x80 would give 128 % 9 = 2 and
    // choose the round 1 package reader instead of the identifier one.
    suite<frost::Ed25519Sha512>(selector & 0x7f, text);
  } else {
    suite<frost::Secp256k1Sha256>(selector, text);
  }
}

namespace {

// Runs a small key dealing, a signing and the first two key generation rounds, and stores one
// written value for each of the nine readers.
template <frost::Ciphersuite C>
void seeds_of(unsigned selector, const char* suite, void (*write)(std::string_view, std::span<const std::uint8_t>)) {
  auto put = [&](unsigned which, const std::string& name, std::string_view text) {
    // The OR loses nothing because which stays at 8 or below and selector holds just the top bit:
    // 0x80 | 5 is 0x85, which the target takes apart into Ed25519 and case 5.
    std::string seed(1, static_cast<char>(selector | which));
    seed += text;
    write(std::string(suite) + "_" + name, tallowmar::fuzz::bytes_of(seed));
  };
  // The secret is random, so seed contents change from run to run while their names stay the same.
  auto dealt = frost::split<C>(C::Scalar::random(), 3, 2);
  if (!dealt) tallowmar::fuzz::broken("dealing keys for the seeds failed");
  const auto& [id, share] = *dealt->shares.begin();
  auto key = frost::key_package_from_secret_share<C>(share);
  if (!key) tallowmar::fuzz::broken("a dealt share gave no key package");
  put(0, "identifier", json::identifier_to_json<C>(id));
  put(1, "verifying_key", json::verifying_key_to_json<C>(dealt->public_key_package.verifying_key));
  put(4, "secret_share", json::as_text(json::to_json(share)));
  put(5, "key_package", json::as_text(json::to_json(key.value())));
  put(6, "public_key_package", json::to_json(dealt->public_key_package));
  auto [nonces, commitments] = frost::commit<C>(key->signing_share);
  put(7, "signing_commitments", json::to_json(commitments));
  // A second signer joins below, making the two that a threshold of 2 needs.
  std::map<frost::Identifier<C>, frost::SigningCommitments<C>> all{{id, commitments}};
  auto other = std::next(dealt->shares.begin());
  auto other_key = frost::key_package_from_secret_share<C>(other->second);
  auto [other_nonces, other_commitments] = frost::commit<C>(other_key->signing_share);
  all.emplace(other->first, other_commitments);
  const std::uint8_t message[] = {1, 2, 3};
  auto package = frost::make_signing_package<C>(std::move(all), message);
  // The nonces are moved into the signing, so they must not be used after this call.
  auto sig = frost::sign<C>(package, std::move(nonces), key.value());
  if (sig) put(8, "signature_share", json::to_json(sig.value()));
  auto r1 = frost::dkg::part1<C>(id, 3, 2);
  if (r1) {
    put(2, "round1_package", json::to_json(r1->second));
    // Packages from participants 2 and 3 go to part2, which with the one made for id add up to the
    // three that part1 was given.
    std::map<frost::Identifier<C>, frost::dkg::Round1Package<C>> others;
    for (std::uint16_t i = 2; i <= 3; ++i) {
      auto oid = frost::Identifier<C>::from_u16(i);
      auto o = frost::dkg::part1<C>(oid.value(), 3, 2);
      others.emplace(oid.value(), o->second);
    }
    auto r2 = frost::dkg::part2<C>(std::move(r1->first), others);
    if (r2) put(3, "round2_package", json::as_text(json::to_json(r2->second.begin()->second)));
  }
}

}  // namespace

TALLOWMAR_FUZZ_SEEDS(frost_json) {
  // These selectors must match the target's test of the top bit: clear for secp256k1, set for
  // Ed25519.
  seeds_of<frost::Secp256k1Sha256>(0, "secp256k1", write);
  seeds_of<frost::Ed25519Sha512>(0x80, "ed25519", write);
}
