/*
 * Converts keys, shares, commitments and packages to JSON text and back. Writers append to a
 * buffer sized in advance and hand it out as a plain string for public values or as SecretBytes
 * for secret ones. Readers parse into a Doc that wipes its strings when it goes, check the header
 * where the form has one, then decode each field by name and return the first error. Some readers
 * also limit the length of the text before parsing it. Apart from one check in the key package
 * reader, they judge the form of a value, and proofs and shares are verified by the code that uses
 * them.
 */
#include "libs/frost/json.h"

#include <sodium.h>

#include <cassert>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "libs/base/hex.h"
#include "libs/base/json_bounds.h"

namespace frost::json {
namespace {

// Reads one value and passes its error up unchanged; `var` stays the Result, so a secret is not
// copied out of it once more than its use needs.
#define FROST_READ_FIELD(var, expr) \
  auto var = (expr);                \
  if (!var) return std::move(var).take_error()

using Json = nlohmann::json;

// A missing version, one that is not an integer and one other than 0 all give this same text.
constexpr std::string_view kWrongVersion = "wrong format version, only 0 supported";
constexpr std::string_view kWrongSuite = "wrong ciphersuite";

// Builds the text in a buffer reserved up front, so no reallocation leaves a stray copy of a secret
// behind; take_secret() moves it into locked memory and wipes the original.
class Writer {
 public:
  // Callers pass an upper bound on the finished text. The address is kept after the reserve so
  // that take_secret() can tell whether the string had to move.
  explicit Writer(std::size_t capacity) {
    s_.reserve(capacity);
    start_ = s_.data();
  }
  // Nothing is escaped here, so callers may pass only text that is already valid JSON or fits
  // inside the quotes they write.
  Writer& raw(std::string_view v) {
    s_.append(v);
    return *this;
  }
  template <Ciphersuite C>
  Writer& open() {
    // The outer object is left open: the caller adds its members and writes the final brace.
    return raw("{\"header\":{\"version\":0,\"ciphersuite\":\"").raw(C::kContext).raw("\"}");
  }
  // The leading comma is right because the header always comes first. A nested object, such as the
  // verifying shares, has to place its own commas.
  Writer& key(std::string_view name) { return raw(",\"").raw(name).raw("\":"); }
  // Writes two lowercase digits per byte, high half first, inside quotes: 0xA7 becomes a7, and n
  // bytes take 2n + 2 characters.
  Writer& hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    s_.push_back('"');
    for (std::uint8_t b : bytes) {
      s_.push_back(kDigits[b >> 4]);
      s_.push_back(kDigits[b & 15]);
    }
    s_.push_back('"');
    return *this;
  }
  // An element's hex; the identity, which has no encoding, writes "" (readers refuse it).
  template <class Point>
  Writer& element(const Point& p) {
    auto b = p.to_bytes();
    return b ? hex(*b) : raw("\"\"");
  }
  std::string take_public() && { return std::move(s_); }
  // The copy into SecretBytes must come before the wipe. The wipe reaches only the current buffer,
  // so a secret form depends on a capacity that was large enough from the start.
  base::SecretBytes take_secret() && {
    assert(s_.data() == start_ && "reserve() was too small for a secret form");
    base::SecretBytes out(base::as_bytes(s_));
    sodium_memzero(s_.data(), s_.size());
    return out;
  }

 private:
  std::string s_;
  const char* start_ = nullptr;
};

// One pass that builds the DOM through the depth-bounded builder (base/json_bounds.h), refuses
// duplicate keys in any object (the plain parser would silently keep the last one), and wipes the
// lexer's copy of every string value once it has been taken, since some of them are secrets.
class StrictBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit StrictBuilder(Json& out) : dom_(out) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  // The value has to reach the DOM before it is zeroed, or the tree would hold zeros. The length
  // is left alone, as the string belongs to the lexer.
  bool string(string_t& v) {
    bool ok = dom_.string(v);
    sodium_memzero(v.data(), v.size());
    return ok;
  }
  bool binary(binary_t& v) { return dom_.binary(v); }
  // The DOM builder is asked first, so an object it refuses for depth adds no key set.
  bool start_object(std::size_t n) {
    if (!dom_.start_object(n)) return false;
    keys_.emplace_back();
    return true;
  }
  // Keys are compared within the innermost open object: {"a":{"a":1}} passes, while {"a":1,"a":2}
  // fails at the second key. Returning false stops the parser, and the key is cut to 80 characters
  // to keep the error short.
  bool key(string_t& k) {
    if (!keys_.back().insert(k).second) {
      duplicate_ = "duplicate key \"" + k.substr(0, 80) + "\"";
      return false;
    }
    return dom_.key(k);
  }
  bool end_object() {
    // Dropping the inner set brings back the enclosing object's keys, so its later members are
    // still checked against its earlier ones.
    keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& e) {
    return dom_.parse_error(position, token, e);
  }

  // A duplicate key ends the parse from this class, without an error from the DOM builder, so its
  // text is looked at first.
  std::string error() const { return duplicate_.empty() ? dom_.error() : duplicate_; }

 private:
  base::json::BoundedDomBuilder<Json> dom_;
  // One set for each object now open, outermost first.
  std::vector<std::set<std::string>> keys_;
  std::string duplicate_;
};

// Parsed JSON whose string values are wiped when it goes: the secret forms' hex lives in them.
struct Doc {
  Json j;
  ~Doc() { base::json::wipe_strings(j); }
};

// Fills a Doc owned by the caller, so the tree is wiped on whichever path the caller returns.
// Malformed text, text left over after the value and a refusal by the builder all arrive as a
// false result.
Result<void> parse(std::string_view text, Doc& doc) {
  StrictBuilder builder(doc.j);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
    // A failed parse can leave part of a tree behind. Its strings are wiped before the assignment,
    // which would otherwise free them with their contents intact.
    base::json::wipe_strings(doc.j);
    doc.j = Json();
    return Error{builder.error().empty() ? "invalid JSON" : builder.error()};
  }
  return {};
}

// Used by every form that carries a header. Members that no reader asks for are ignored, so an
// extra field does not cause a failure.
template <Ciphersuite C>
Result<void> parse_object(std::string_view text, Doc& doc) {
  BASE_TRY(parse(text, doc));
  if (!doc.j.is_object()) return Error{"expected a JSON object"};
  auto h = doc.j.find("header");
  if (h == doc.j.end() || !h->is_object()) return Error{"missing header"};
  auto v = h->find("version");
  // The type is tested before the value is read, so 0.0 and "0" are refused as well as 1.
  if (v == h->end() || !v->is_number_integer() || v->get<std::int64_t>() != 0) return Error{std::string(kWrongVersion)};
  auto s = h->find("ciphersuite");
  // Checked before any field is decoded, so bytes written for one curve are not read as a scalar
  // or element of the other.
  if (s == h->end() || !s->is_string() || s->get_ref<const std::string&>() != C::kContext)
    return Error{std::string(kWrongSuite)};
  return {};
}

// The name serves the error text alone. The value is never quoted, since it may be secret, and it
// is read by reference to avoid a copy that nothing would wipe.
Result<std::vector<std::uint8_t>> hex_value(const Json& v, std::string_view name) {
  if (!v.is_string()) return Error{"\"" + std::string(name) + "\" must be a hex string"};
  auto b = base::from_hex(v.get_ref<const std::string&>());
  if (!b) return Error{"\"" + std::string(name) + "\" is not valid hex"};
  return std::move(b).value();
}

Result<std::vector<std::uint8_t>> hex_field(const Json& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end()) return Error{"missing \"" + std::string(name) + "\""};
  return hex_value(*it, name);
}

// Decoded bytes that held a secret are wiped before they are freed.
struct WipedBytes {
  std::vector<std::uint8_t> b;
  ~WipedBytes() { sodium_memzero(b.data(), b.size()); }
};

// Serves members that must hold a real element. The empty hex that the writer puts in place of the
// identity ends here as an error.
template <Ciphersuite C>
Result<typename C::Point> element_field(const Json& obj, std::string_view name) {
  FROST_READ_FIELD(b, hex_field(obj, name));
  auto p = C::Point::from_bytes(b.value());
  if (!p) return Error{"\"" + std::string(name) + "\" is not a valid group element"};
  return *p;
}

template <Ciphersuite C>
Result<typename C::Scalar> scalar_field(const Json& obj, std::string_view name) {
  FROST_READ_FIELD(b, hex_field(obj, name));
  // Moving the vector takes over its buffer, so the decoded bytes are wiped on both the failing
  // and the successful return.
  WipedBytes w{std::move(b).value()};
  auto s = C::Scalar::from_bytes(w.b);
  if (!s) return Error{"\"" + std::string(name) + "\" is not a valid scalar"};
  return *s;
}

template <Ciphersuite C>
Result<Identifier<C>> identifier_field(const Json& obj, std::string_view name) {
  FROST_READ_FIELD(b, hex_field(obj, name));
  auto id = Identifier<C>::from_bytes(b.value());
  // The identifier's own message is kept and the field name put in front, so the caller learns
  // both where and why.
  if (!id) return Error{"\"" + std::string(name) + "\": " + id.error()};
  return id;
}

// One element of a list or map, for the lists and maps of group elements.
template <Ciphersuite C>
Result<typename C::Point> element_value(const Json& v, std::string_view name) {
  FROST_READ_FIELD(b, hex_value(v, name));
  auto p = C::Point::from_bytes(b.value());
  if (!p) return Error{"\"" + std::string(name) + "\" holds an invalid group element"};
  return *p;
}

// An empty list is read without error. A caller that needs at least one element has to check for
// it, as the round-1 reader does.
template <Ciphersuite C>
Result<VssCommitment<C>> commitment_field(const Json& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_array()) return Error{"missing \"" + std::string(name) + "\" list"};
  VssCommitment<C> out;
  for (const auto& e : *it) {
    FROST_READ_FIELD(p, element_value<C>(e, name));
    out.push_back(p.value());
  }
  return out;
}

template <Ciphersuite C>
void write_commitment(Writer& w, const VssCommitment<C>& commitment) {
  w.raw("[");
  // Commas follow what has been written, not the index k: when φ_0 is skipped, testing k > 0 would
  // put a comma straight after the bracket. A refreshing commitment of three elements is written,
  // and read back, as two.
  bool first = true;
  for (std::size_t k = 0; k < commitment.size(); ++k) {
    auto b = commitment[k].to_bytes();
    if (!b) {
      // Only a refreshing polynomial's φ_0 is the identity; it is left out (refresh.h).
      assert(k == 0);
      continue;
    }
    if (!first) w.raw(",");
    first = false;
    w.hex(*b);
  }
  w.raw("]");
}

// open() writes 40 fixed characters plus the suite's context string. The rest of this allowance is
// left for closing punctuation.
constexpr std::size_t kHeaderBytes = 96;
// Sized for the larger of the two encodings, a 33-byte compressed point, which makes 98 characters
// a field. Shorter fields leave slack. A new field with a longer name or value must still fit the
// total that its writer reserves.
constexpr std::size_t kHexField = 2 * 33 + 32;  // an element's hex, its quotes, key and punctuation

// For the forms that are a bare string without a header. The text is copied out because the Doc
// wipes its own strings on return.
template <Ciphersuite C>
Result<std::string> json_string(std::string_view text) {
  Doc doc;
  BASE_TRY(parse(text, doc));
  if (!doc.j.is_string()) return Error{"expected a JSON string"};
  return doc.j.get<std::string>();
}

}  // namespace

template <Ciphersuite C>
std::string identifier_to_json(const Identifier<C>& id) {
  // A 32-byte identifier takes 66 characters with its quotes, and a 33-byte element 68, so this
  // size serves both bare forms.
  Writer w(72);
  w.hex(id.to_bytes());
  return std::move(w).take_public();
}

// A bare string does not say which suite it belongs to, so the caller must already know and choose
// C to match.
template <Ciphersuite C>
Result<Identifier<C>> identifier_from_json(std::string_view text) {
  BASE_TRY(base::json::within(text, kMaxIdentifierJsonBytes, "identifier"));
  FROST_READ_FIELD(s, json_string<C>(text));
  auto b = base::from_hex(s.value());
  if (!b) return Error{"identifier is not valid hex"};
  return Identifier<C>::from_bytes(b.value());
}

template <Ciphersuite C>
std::string verifying_key_to_json(const typename C::Point& key) {
  auto b = key.to_bytes();
  // The identity gives an empty text, which is not JSON, so it cannot be read back as a key.
  if (!b) return {};
  Writer w(72);
  w.hex(*b);
  return std::move(w).take_public();
}

template <Ciphersuite C>
Result<typename C::Point> verifying_key_from_json(std::string_view text) {
  BASE_TRY(base::json::within(text, kMaxVerifyingKeyJsonBytes, "verifying key"));
  FROST_READ_FIELD(s, json_string<C>(text));
  auto b = base::from_hex(s.value());
  if (!b) return Error{"verifying key is not valid hex"};
  auto p = C::Point::from_bytes(b.value());
  if (!p) return Error{"verifying key is not a valid group element"};
  return *p;
}

template <Ciphersuite C>
std::string to_json(const dkg::Round1Package<C>& pkg) {
  // One field for each element, and two more for the list's key and the proof, which holds both an
  // element and a scalar.
  Writer w(kHeaderBytes + kHexField * (pkg.commitment.size() + 2));
  w.open<C>().key("commitment");
  write_commitment<C>(w, pkg.commitment);
  w.key("proof_of_knowledge").hex(pkg.proof_of_knowledge.to_bytes()).raw("}");
  return std::move(w).take_public();
}

// Checks that the parts decode, no more. The proof itself and the exact number of commitment
// elements are checked in part2, which knows min_signers.
template <Ciphersuite C>
Result<dkg::Round1Package<C>> round1_package_from_json(std::string_view text) {
  Doc doc;
  BASE_TRY(parse_object<C>(text, doc));
  FROST_READ_FIELD(commitment, commitment_field<C>(doc.j, "commitment"));
  // Code that takes a round-1 package reads commitment[0] as φ_0, so an empty list is refused at
  // the door.
  if (commitment->empty()) return Error{"\"commitment\" is empty"};
  FROST_READ_FIELD(proof_bytes, hex_field(doc.j, "proof_of_knowledge"));
  auto proof = Signature<C>::from_bytes(proof_bytes.value());
  if (!proof) return Error{"\"proof_of_knowledge\": " + proof.error()};
  return dkg::Round1Package<C>{std::move(commitment).value(), proof.value()};
}

template <Ciphersuite C>
base::SecretBytes to_json(const dkg::Round2Package<C>& pkg) {
  // With the secp256k1 suite the text takes 149 characters: 65 for the header, 17 for the key, 66
  // for the scalar and 1 for the brace. The 194 reserved here are enough to keep the secret in one
  // buffer.
  Writer w(kHeaderBytes + kHexField);
  w.open<C>().key("signing_share").hex(pkg.signing_share.to_bytes()).raw("}");
  return std::move(w).take_secret();
}

template <Ciphersuite C>
Result<dkg::Round2Package<C>> round2_package_from_json(std::string_view text) {
  BASE_TRY(base::json::within(text, kMaxScalarFormJsonBytes, "round-2 package"));
  Doc doc;
  BASE_TRY(parse_object<C>(text, doc));
  FROST_READ_FIELD(share, scalar_field<C>(doc.j, "signing_share"));
  return dkg::Round2Package<C>{share.value()};
}

template <Ciphersuite C>
base::SecretBytes to_json(const SecretShare<C>& share) {
  // The three extra fields cover the identifier, the signing share and the commitment's key and
  // brackets, so the room grows with the threshold.
  Writer w(kHeaderBytes + kHexField * (share.commitment.size() + 3));
  w.open<C>().key("identifier").hex(share.identifier.to_bytes());
  w.key("signing_share").hex(share.signing_share.to_bytes()).key("commitment");
  write_commitment<C>(w, share.commitment);
  w.raw("}");
  return std::move(w).take_secret();
}

// The share is not compared with its commitment here. A refreshing share arrives without φ_0, and
// refresh_share puts it back before making that comparison.
template <Ciphersuite C>
Result<SecretShare<C>> secret_share_from_json(std::string_view text) {
  Doc doc;
  BASE_TRY(parse_object<C>(text, doc));
  FROST_READ_FIELD(id, identifier_field<C>(doc.j, "identifier"));
  FROST_READ_FIELD(share, scalar_field<C>(doc.j, "signing_share"));
  FROST_READ_FIELD(commitment, commitment_field<C>(doc.j, "commitment"));
  return SecretShare<C>{id.value(), share.value(), std::move(commitment).value()};
}

template <Ciphersuite C>
base::SecretBytes to_json(const KeyPackage<C>& key) {
  // Four hex fields and room for min_signers give 520 characters. The longest secp256k1 form, with
  // a five-digit min_signers, takes 421.
  Writer w(kHeaderBytes + kHexField * 4 + 32);
  w.open<C>().key("identifier").hex(key.identifier.to_bytes());
  w.key("signing_share").hex(key.signing_share.to_bytes());
  w.key("verifying_share").element(key.verifying_share);
  w.key("verifying_key").element(key.verifying_key);
  w.key("min_signers").raw(std::to_string(key.min_signers)).raw("}");
  return std::move(w).take_secret();
}

template <Ciphersuite C>
Result<KeyPackage<C>> key_package_from_json(std::string_view text) {
  Doc doc;
  BASE_TRY(parse_object<C>(text, doc));
  FROST_READ_FIELD(id, identifier_field<C>(doc.j, "identifier"));
  FROST_READ_FIELD(share, scalar_field<C>(doc.j, "signing_share"));
  FROST_READ_FIELD(vs, element_field<C>(doc.j, "verifying_share"));
  FROST_READ_FIELD(vk, element_field<C>(doc.j, "verifying_key"));
  auto m = doc.j.find("min_signers");
  // The unsigned test turns away negative numbers and fractions. The upper limit makes the cast
  // below exact: 65536 would otherwise become 0.
  if (m == doc.j.end() || !m->is_number_unsigned() || m->get<std::uint64_t>() < 2 || m->get<std::uint64_t>() > 0xFFFF)
    return Error{"\"min_signers\" must be a number from 2 to 65535"};
  // Ties the two halves of the package together, so a damaged share is found on loading and not at
  // signing. The group key has no such test, because one share cannot confirm it.
  if (!(C::Point::mul_base(share.value()) == vs.value())) return Error{"verifying share does not match the signing share"};
  return KeyPackage<C>{id.value(), share.value(), vs.value(), vk.value(), static_cast<std::uint16_t>(m->get<std::uint64_t>())};
}

template <Ciphersuite C>
std::string to_json(const PublicKeyPackage<C>& pkg) {
  // Each map entry has two hex values, the identifier and its element, hence the factor of two.
  // The extra entry leaves room for the group key and the member names.
  Writer w(kHeaderBytes + 2 * kHexField * (pkg.verifying_shares.size() + 1));
  w.open<C>().key("verifying_shares").raw("{");
  bool first = true;
  for (const auto& [id, share] : pkg.verifying_shares) {  // the map's order is ascending
    if (!first) w.raw(",");
    first = false;
    w.hex(id.to_bytes()).raw(":").element(share);
  }
  w.raw("}").key("verifying_key").element(pkg.verifying_key).raw("}");
  return std::move(w).take_public();
}

template <Ciphersuite C>
Result<PublicKeyPackage<C>> public_key_package_from_json(std::string_view text) {
  Doc doc;
  BASE_TRY(parse_object<C>(text, doc));
  auto shares = doc.j.find("verifying_shares");
  if (shares == doc.j.end() || !shares->is_object()) return Error{"missing \"verifying_shares\" object"};
  PublicKeyPackage<C> out;
  // The member names are data here: each is an identifier in hex, decoded and checked like any
  // other identifier field.
  for (auto it = shares->begin(); it != shares->end(); ++it) {
    auto idb = base::from_hex(it.key());
    if (!idb) return Error{"\"verifying_shares\" key is not valid hex"};
    auto id = Identifier<C>::from_bytes(idb.value());
    if (!id) return Error{"\"verifying_shares\" key: " + id.error()};
    FROST_READ_FIELD(p, element_value<C>(it.value(), "verifying_shares"));
    // The parser compares keys as text, this compares them once decoded, so two spellings of the
    // same identifier are refused too.
    if (!out.verifying_shares.emplace(id.value(), p.value()).second) return Error{"duplicate identifier in \"verifying_shares\""};
  }
  FROST_READ_FIELD(vk, element_field<C>(doc.j, "verifying_key"));
  out.verifying_key = vk.value();
  return out;
}

template <Ciphersuite C>
std::string to_json(const SigningCommitments<C>& c) {
  // Two elements are written, and the third field is slack.
  Writer w(kHeaderBytes + 3 * kHexField);
  w.open<C>().key("hiding").element(c.hiding).key("binding").element(c.binding).raw("}");
  return std::move(w).take_public();
}

template <Ciphersuite C>
Result<SigningCommitments<C>> signing_commitments_from_json(std::string_view text) {
  BASE_TRY(base::json::within(text, kMaxSigningCommitmentsJsonBytes, "signing commitments"));
  Doc doc;
  BASE_TRY(parse_object<C>(text, doc));
  // Both elements must decode before a value is returned, so a caller never gets half a pair.
  FROST_READ_FIELD(h, element_field<C>(doc.j, "hiding"));
  FROST_READ_FIELD(b, element_field<C>(doc.j, "binding"));
  return SigningCommitments<C>{h.value(), b.value()};
}

template <Ciphersuite C>
std::string to_json(const SignatureShare<C>& share) {
  Writer w(kHeaderBytes + kHexField);
  w.open<C>().key("share").hex(share.share.to_bytes()).raw("}");
  // Unlike a signing share, a signature share is meant to be sent to whoever aggregates, so it
  // leaves as an ordinary string.
  return std::move(w).take_public();
}

template <Ciphersuite C>
Result<SignatureShare<C>> signature_share_from_json(std::string_view text) {
  BASE_TRY(base::json::within(text, kMaxScalarFormJsonBytes, "signature share"));
  Doc doc;
  BASE_TRY(parse_object<C>(text, doc));
  // Goes through the same reader as the secret scalars, so its decoded bytes are wiped as well,
  // though this value is public.
  FROST_READ_FIELD(s, scalar_field<C>(doc.j, "share"));
  return SignatureShare<C>{s.value()};
}

// The writers can share one name because their argument types differ. The readers all take a
// string_view, so each needs its own. A new form needs a pair of lines here, or its callers will
// not link.
#define FROST_INSTANTIATE_JSON(C)                                                               \
  template std::string identifier_to_json<C>(const Identifier<C>&);                            \
  template Result<Identifier<C>> identifier_from_json<C>(std::string_view);                    \
  template std::string verifying_key_to_json<C>(const C::Point&);                              \
  template Result<C::Point> verifying_key_from_json<C>(std::string_view);                      \
  template std::string to_json<C>(const dkg::Round1Package<C>&);                               \
  template Result<dkg::Round1Package<C>> round1_package_from_json<C>(std::string_view);        \
  template base::SecretBytes to_json<C>(const dkg::Round2Package<C>&);                         \
  template Result<dkg::Round2Package<C>> round2_package_from_json<C>(std::string_view);        \
  template base::SecretBytes to_json<C>(const SecretShare<C>&);                                \
  template Result<SecretShare<C>> secret_share_from_json<C>(std::string_view);                 \
  template base::SecretBytes to_json<C>(const KeyPackage<C>&);                                 \
  template Result<KeyPackage<C>> key_package_from_json<C>(std::string_view);                   \
  template std::string to_json<C>(const PublicKeyPackage<C>&);                                 \
  template Result<PublicKeyPackage<C>> public_key_package_from_json<C>(std::string_view);      \
  template std::string to_json<C>(const SigningCommitments<C>&);                               \
  template Result<SigningCommitments<C>> signing_commitments_from_json<C>(std::string_view);   \
  template std::string to_json<C>(const SignatureShare<C>&);                                   \
  template Result<SignatureShare<C>> signature_share_from_json<C>(std::string_view);

FROST_INSTANTIATE_JSON(Secp256k1Sha256)
FROST_INSTANTIATE_JSON(Ed25519Sha512)

#undef FROST_READ_FIELD

}  // namespace frost::json
