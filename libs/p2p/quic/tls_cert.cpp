/*
 * Makes and checks self-signed X.509 certificates that tie a throwaway TLS key to a libp2p
 * identity. Creation runs through build, which generates the key, fills in the certificate, asks a
 * callback for the extension bytes once the SubjectPublicKeyInfo (SPKI) is known, and signs last.
 * Verification parses the certificate, checks dates and self-signature, scans the extensions, then
 * takes the SignedKey apart with der_read and checks the identity's signature. Both directions get
 * the SPKI from spki_of, so the signed and the verified message hold the same encoding.
 */
#include "libs/p2p/quic/tls_cert.h"

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <array>
#include <memory>
#include <string>

namespace p2p::quic {
namespace {

std::string gnutls_text(const char* what, int rc) { return std::string(what) + ": " + gnutls_strerror(rc); }

// The deleters name the struct types behind gnutls' handle typedefs, so unique_ptr's pointer is
// the handle itself and get() can go straight into a gnutls call.
struct CrtFree {
  void operator()(gnutls_x509_crt_int* c) const { gnutls_x509_crt_deinit(c); }
};
struct KeyFree {
  void operator()(gnutls_x509_privkey_int* k) const { gnutls_x509_privkey_deinit(k); }
};
struct PubFree {
  void operator()(gnutls_pubkey_st* k) const { gnutls_pubkey_deinit(k); }
};
using Crt = std::unique_ptr<gnutls_x509_crt_int, CrtFree>;
using Key = std::unique_ptr<gnutls_x509_privkey_int, KeyFree>;
using Pub = std::unique_ptr<gnutls_pubkey_st, PubFree>;

// gnutls hands out buffers from its own allocator; they go back through gnutls_free.
Bytes take(gnutls_datum_t& d) {
  // The copy comes before the free, since d.data is the only reference to the buffer.
  Bytes out(d.data, d.data + d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  return out;
}

// Lengths below 128 take one byte; longer ones take a count byte with the top bit set, then the
// length in big-endian order. 300 is 0x012C, so it is written as 82 01 2C.
void der_length(Bytes& out, std::size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  // Filled lowest byte first and written out backwards, which drops leading zero bytes as DER
  // requires. Eight bytes are enough for a 64-bit size.
  std::array<std::uint8_t, 8> be{};
  int len = 0;
  for (std::size_t v = n; v > 0; v >>= 8) be[len++] = static_cast<std::uint8_t>(v & 0xff);
  out.push_back(static_cast<std::uint8_t>(0x80 | len));
  for (int i = len - 1; i >= 0; --i) out.push_back(be[i]);
}

// Appends to `out`. `content` must not view into `out`, because the push_back calls may reallocate
// it.
void der_element(Bytes& out, std::uint8_t tag, ByteView content) {
  out.push_back(tag);
  der_length(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

// One DER element at the front of `in`: its tag, its content, and the whole element's size.
struct DerElement {
  // The first byte as it stands, class and constructed bits included, so a SEQUENCE reads as 0x30.
  std::uint8_t tag;
  // A view into the input of der_read, valid only as long as those bytes are.
  ByteView content;
  std::size_t total;
};
// Bytes after the element are accepted; a caller that allows none has to compare `total` with the
// size it passed in.
std::optional<DerElement> der_read(ByteView in) {
  if (in.size() < 2) return std::nullopt;
  // For 30 82 01 2C the second byte announces two length octets, giving len 300, pos 4 and total
  // 304.
  std::size_t pos = 2, len = in[1];
  if (len & 0x80) {
    std::size_t octets = len & 0x7f;
    // Zero octets would be the indefinite form, which DER forbids. The limit of four keeps the
    // shifts below within 32 bits, and the size test comes before the octets are read.
    if (octets == 0 || octets > 4 || in.size() < 2 + octets) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < octets; ++i) len = (len << 8) | in[2 + i];
    pos += octets;
  }
  // Written as a subtraction so that a huge length cannot wrap around; pos is at most in.size()
  // after the checks above.
  if (in.size() - pos < len) return std::nullopt;
  return DerElement{in[0], in.subspan(pos, len), pos + len};
}

base::Result<Crt> import_crt(ByteView der) {
  gnutls_x509_crt_t raw = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw); rc < 0) return base::Error{gnutls_text("certificate", rc)};
  // Owned from here on, so the error return below frees the handle.
  Crt crt(raw);
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  if (int rc = gnutls_x509_crt_import(crt.get(), &d, GNUTLS_X509_FMT_DER); rc < 0)
    return base::Error{gnutls_text("certificate does not parse", rc)};
  return crt;
}

// The key is re-encoded by gnutls, not cut out of the certificate's bytes.
base::Result<Bytes> spki_of(gnutls_x509_crt_t crt) {
  gnutls_pubkey_t raw = nullptr;
  if (int rc = gnutls_pubkey_init(&raw); rc < 0) return base::Error{gnutls_text("public key", rc)};
  Pub pub(raw);
  if (int rc = gnutls_pubkey_import_x509(pub.get(), crt, 0); rc < 0)
    return base::Error{gnutls_text("certificate key", rc)};
  gnutls_datum_t out{};
  if (int rc = gnutls_pubkey_export2(pub.get(), GNUTLS_X509_FMT_DER, &out); rc < 0)
    return base::Error{gnutls_text("certificate key", rc)};
  return take(out);
}

// The certificate's signature by its own key over the to-be-signed part: gnutls' chain verifier
// would trust a certificate that is its own trust anchor without looking at the signature.
base::Result<void> check_self_signature(gnutls_x509_crt_t crt, ByteView der) {
  auto outer = der_read(der);
  if (!outer || outer->tag != 0x30) return base::Error{"certificate is not a DER sequence"};
  auto tbs = der_read(outer->content);
  if (!tbs || tbs->tag != 0x30) return base::Error{"certificate has no to-be-signed part"};
  // The signature covers the whole to-be-signed element, header included. If it starts with 30 82
  // 01 00, its content is 256 bytes but 260 are verified.
  ByteView tbs_bytes = outer->content.first(tbs->total);
  gnutls_datum_t sig{};
  std::size_t sig_size = 0;
  // The call without a buffer only asks for the size. GNUTLS_E_SHORT_MEMORY_BUFFER is the expected
  // answer and is itself negative, so it has to be excepted from the error test.
  if (int rc = gnutls_x509_crt_get_signature(crt, nullptr, &sig_size); rc != GNUTLS_E_SHORT_MEMORY_BUFFER && rc < 0)
    return base::Error{gnutls_text("certificate signature", rc)};
  Bytes sig_bytes(sig_size);
  if (int rc = gnutls_x509_crt_get_signature(crt, reinterpret_cast<char*>(sig_bytes.data()), &sig_size); rc < 0)
    return base::Error{gnutls_text("certificate signature", rc)};
  sig = {sig_bytes.data(), static_cast<unsigned>(sig_size)};
  gnutls_pubkey_t raw = nullptr;
  if (int rc = gnutls_pubkey_init(&raw); rc < 0) return base::Error{gnutls_text("public key", rc)};
  Pub pub(raw);
  if (int rc = gnutls_pubkey_import_x509(pub.get(), crt, 0); rc < 0)
    return base::Error{gnutls_text("certificate key", rc)};
  int algo = gnutls_x509_crt_get_signature_algorithm(crt);
  if (algo < 0) return base::Error{gnutls_text("certificate signature algorithm", algo)};
  gnutls_datum_t data{const_cast<unsigned char*>(tbs_bytes.data()), static_cast<unsigned>(tbs_bytes.size())};
  // A mismatch and a failure to check both come back negative, so either one refuses the
  // certificate.
  if (int rc = gnutls_pubkey_verify_data2(pub.get(), static_cast<gnutls_sign_algorithm_t>(algo), 0, &data, &sig);
      rc < 0)
    return base::Error{gnutls_text("certificate self-signature does not verify", rc)};
  return {};
}

// Critical extensions other than ours that gnutls itself understands.
bool known_critical(std::string_view oid) {
  // Our own extension has to be in the list, because build marks it critical.
  return oid == kExtensionOid || oid == "2.5.29.15" /* key usage */ || oid == "2.5.29.19" /* basic constraints */ ||
         oid == "2.5.29.37" /* extended key usage */ || oid == "2.5.29.17" /* subject alternative name */;
}

}  // namespace

// The two strings are built first, since the sequence header needs their total length. A 36-byte
// key and a 64-byte signature give 38 + 66 = 104 bytes inside and 106 in all.
Bytes encode_signed_key(ByteView public_key_protobuf, ByteView signature) {
  Bytes inner;
  der_element(inner, 0x04, public_key_protobuf);
  der_element(inner, 0x04, signature);
  Bytes out;
  der_element(out, 0x30, inner);
  return out;
}

// Only parses: neither dates nor signatures are checked here.
base::Result<Bytes> certificate_spki(ByteView cert_der) {
  auto crt = import_crt(cert_der);
  if (!crt) return std::move(crt).take_error();
  return spki_of(crt.value().get());
}

namespace {

// The certificate with its key; `extension` decides what goes in the libp2p extension once the
// SubjectPublicKeyInfo is known (empty: no extension).
template <typename ExtensionFor>
base::Result<Certificate> build(const CertificateOptions& options, ExtensionFor extension) {
  // The order of the steps matters: the key must be set before spki_of can read it, the extension
  // may depend on that SPKI, and the signature has to cover all of it.
  gnutls_x509_privkey_t raw_key = nullptr;
  if (int rc = gnutls_x509_privkey_init(&raw_key); rc < 0) return base::Error{gnutls_text("key", rc)};
  Key key(raw_key);
  // GNUTLS_CURVE_TO_BITS passes the curve itself in the size argument, so the key is on exactly
  // this curve.
  if (int rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0)
    return base::Error{gnutls_text("generating the certificate key", rc)};
  gnutls_x509_crt_t raw_crt = nullptr;
  if (int rc = gnutls_x509_crt_init(&raw_crt); rc < 0) return base::Error{gnutls_text("certificate", rc)};
  Crt crt(raw_crt);
  std::array<std::uint8_t, 16> serial{};
  randombytes_buf(serial.data(), serial.size());
  serial[0] &= 0x7f;  // a positive INTEGER
  auto seconds = [](std::chrono::system_clock::time_point t) {
    return static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  const char* cn = "libp2p";
  // Each step runs only if the one before succeeded, so rc keeps the first failure. Extensions
  // need version 3.
  int rc = gnutls_x509_crt_set_version(crt.get(), 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt.get(), serial.data(), serial.size());
  if (rc >= 0) rc = gnutls_x509_crt_set_activation_time(crt.get(), seconds(options.not_before));
  if (rc >= 0) rc = gnutls_x509_crt_set_expiration_time(crt.get(), seconds(options.not_after));
  // 6 is the length of cn without its terminator; the 0 says the value is plain text, not DER.
  if (rc >= 0) rc = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, cn, 6);
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crt.get(), key.get());
  if (rc < 0) return base::Error{gnutls_text("certificate fields", rc)};
  auto spki = spki_of(crt.get());
  if (!spki) return std::move(spki).take_error();
  Bytes ext = extension(spki.value());
  if (!ext.empty()) {
    // The final 1 marks the extension critical, so a verifier that does not know it must refuse
    // the certificate.
    rc = gnutls_x509_crt_set_extension_by_oid(crt.get(), std::string(kExtensionOid).c_str(), ext.data(), ext.size(), 1);
    if (rc < 0) return base::Error{gnutls_text("certificate extension", rc)};
  }
  // Subject and issuer are the same handle, which makes the certificate self-signed.
  if (rc = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0); rc < 0)
    return base::Error{gnutls_text("signing the certificate", rc)};
  gnutls_datum_t cert_out{}, key_out{};
  if (rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &cert_out); rc < 0)
    return base::Error{gnutls_text("exporting the certificate", rc)};
  Certificate out;
  out.der = take(cert_out);
  if (rc = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN, &key_out);
      rc < 0)
    return base::Error{gnutls_text("exporting the certificate key", rc)};
  // take() is not used here: it would leave the private key in an ordinary buffer and in freed
  // memory. gnutls_memset wipes gnutls' copy in a way that is not optimized away.
  out.key_der = base::SecretBytes(std::span<const std::uint8_t>(key_out.data, key_out.size));
  gnutls_memset(key_out.data, 0, key_out.size);
  gnutls_free(key_out.data);
  return out;
}

}  // namespace

base::Result<Certificate> make_certificate(const Identity& identity, const CertificateOptions& options) {
  return build(options, [&](const Bytes& spki) {
    // verify_certificate rebuilds this same message, prefix then SPKI; a change here has to be
    // made there too.
    Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
    msg.insert(msg.end(), spki.begin(), spki.end());
    auto sig = identity.sign(msg);
    return encode_signed_key(identity.public_key().to_protobuf(), sig);
  });
}

base::Result<Certificate> make_certificate_with_extension(ByteView signed_key_der, const CertificateOptions& options) {
  Bytes ext(signed_key_der.begin(), signed_key_der.end());
  // The SPKI is ignored, so a signature inside signed_key_der was made before this certificate's
  // key existed.
  return build(options, [&](const Bytes&) { return ext; });
}

base::Result<PeerId> verify_certificate(ByteView cert_der, std::chrono::system_clock::time_point now) {
  auto imported = import_crt(cert_der);
  if (!imported) return std::move(imported).take_error();
  gnutls_x509_crt_t crt = imported.value().get();
  // Whole seconds with both ends inclusive: 100.9 s becomes 100 and still passes a not_after of
  // 100.
  auto t = static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  time_t not_before = gnutls_x509_crt_get_activation_time(crt);
  time_t not_after = gnutls_x509_crt_get_expiration_time(crt);
  if (not_before == static_cast<time_t>(-1) || not_after == static_cast<time_t>(-1))
    return base::Error{"certificate has no validity period"};
  if (t < not_before) return base::Error{"certificate is not yet valid"};
  if (t > not_after) return base::Error{"certificate has expired"};
  if (auto r = check_self_signature(crt, cert_der); !r) return std::move(r).take_error();

  // Empty also means "not seen yet", which is why an extension without content is refused at once
  // below.
  Bytes signed_key;
  // Runs through all extensions even after ours is found, so a later duplicate or unknown critical
  // one still refuses the certificate.
  for (unsigned idx = 0;; ++idx) {
    std::array<char, 128> oid{};
    // Capacity on the way in, length on the way out, so it is set afresh for each extension.
    std::size_t oid_size = oid.size();
    unsigned critical = 0;
    int rc = gnutls_x509_crt_get_extension_info(crt, idx, oid.data(), &oid_size, &critical);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rc < 0) return base::Error{gnutls_text("certificate extension", rc)};
    std::string_view name(oid.data());
    if (critical && !known_critical(name)) return base::Error{"certificate has an unknown critical extension " + std::string(name)};
    if (name != kExtensionOid) continue;
    if (!signed_key.empty()) return base::Error{"certificate carries the libp2p extension twice"};
    gnutls_datum_t d{};
    if (rc = gnutls_x509_crt_get_extension_data2(crt, idx, &d); rc < 0)
      return base::Error{gnutls_text("libp2p extension", rc)};
    signed_key = take(d);
    if (signed_key.empty()) return base::Error{"libp2p extension is empty"};
  }
  if (signed_key.empty()) return base::Error{"certificate has no libp2p public key extension"};

  auto seq = der_read(signed_key);
  // The sequence must fill the extension exactly, with no bytes after it.
  if (!seq || seq->tag != 0x30 || seq->total != signed_key.size())
    return base::Error{"libp2p extension is not a SignedKey sequence"};
  auto key_el = der_read(seq->content);
  if (!key_el || key_el->tag != 0x04) return base::Error{"libp2p extension has no public key"};
  // The signature starts where the key element ends: with sizes 38 and 66 the two must add up to a
  // content of 104.
  auto sig_el = der_read(seq->content.subspan(key_el->total));
  if (!sig_el || sig_el->tag != 0x04 || key_el->total + sig_el->total != seq->content.size())
    return base::Error{"libp2p extension has no signature"};
  auto key = PublicKey::from_protobuf(key_el->content);
  if (!key) return base::Error{"libp2p extension key: " + key.error()};
  auto spki = spki_of(crt);
  if (!spki) return std::move(spki).take_error();
  Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
  msg.insert(msg.end(), spki.value().begin(), spki.value().end());
  // The SPKI in msg is this certificate's own, so a SignedKey copied from another certificate
  // fails here.
  if (!key.value().verify(msg, sig_el->content)) return base::Error{"libp2p extension signature does not verify"};
  return PeerId::from_public_key(key.value());
}

}  // namespace p2p::quic
