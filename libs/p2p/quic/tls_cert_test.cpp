/*
 * Tests certificate checking with fixed vectors, with certificates made here, and with forgeries
 * that are each wrong in a chosen way. The forgeries go through make_certificate_with_extension,
 * so they are properly self-signed and get as far as the extension checks. Expected refusals are
 * mostly matched by a piece of the error text, which ties a case to the check meant to catch it.
 */
#include "libs/p2p/quic/tls_cert.h"

#include <gtest/gtest.h>

#include "libs/base/hex.h"

namespace p2p::quic {
namespace {

using namespace std::chrono_literals;

// The certificates of the libp2p TLS handshake's published test vectors, made by other
// implementations: an Ed25519 peer, a secp256k1 peer, and one whose extension signature does not
// match its key.
constexpr std::string_view kEd25519Vector =
    "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c6962703270"
    "2e696f310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a30"
    "2031123010060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a86"
    "48ce3d030107034200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec8785"
    "04c174144fa4b14b66a651691606d8173e55bd37e381569ea37c307a3078060a2b0601040183a25a0101046a306804240801"
    "1220a77f1d92fedb59dddaea5a1c4abd1ac2fbde7d7b879ed364501809923d7c11b90440d90d2769db992d5e6195dbb08e70"
    "6b6651e024fda6cfb8846694a435519941cac215a8207792e42849cccc6cd8136c6e4bde92a58c5e08cfd4206eb5fe0bf909"
    "300a06082a8648ce3d0403020346003043021f50f6b6c52711a881778718238f650c9fb48943ae6ee6d28427dc6071ae55e7"
    "02203625f116a7a454db9c56986c82a25682f7248ea1cb764d322ea983ed36a31b77";
constexpr std::string_view kSecp256k1Vector =
    "308201ba3082015fa0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c6962703270"
    "2e696f310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a30"
    "2031123010060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a86"
    "48ce3d030107034200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec8785"
    "04c174144fa4b14b66a651691606d8173e55bd37e381569ea38184308181307f060a2b0601040183a25a01010471306f0425"
    "080212210206dc6968726765b820f050263ececf7f71e4955892776c0970542efd689d2382044630440220145e15a991961f"
    "0d08cd15425bb95ec93f6ffa03c5a385eedc34ecf464c7a8ab022026b3109b8a3f40ef833169777eb2aa337cfb6282f188de"
    "0666d1bcec2a4690dd300a06082a8648ce3d0403020349003046022100e1a217eeef9ec9204b3f774a08b70849646b6a1e6b"
    "8b27f93dc00ed58545d9fe022100b00dafa549d0f03547878338c7b15e7502888f6d45db387e5ae6b5d46899cef0";
constexpr std::string_view kInvalidVector =
    "308201f73082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c6962703270"
    "2e696f310a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a30"
    "2031123010060355040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a86"
    "48ce3d030107034200040c901d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec8785"
    "04c174144fa4b14b66a651691606d8173e55bd37e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081"
    "aa045f0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f0"
    "93a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f20447"
    "3045022100bb6e03577b7cc7a3cd1558df0da2b117dfdcc0399bc2504ebe7de6f65cade72802206de96e2a5be9b6202adba2"
    "4ee0362e490641ac45c240db71fe955f2c5cf8df6e300a06082a8648ce3d0403020348003045022100e847f267f43717358f"
    "850355bdcabbefb2cfbf8a3c043b203a14788a092fe8db022027c1d04a2d41fd6b57a7e8b3989e470325de4406e52e084e34"
    "a3fd56eef0d0df";

// Unwraps the result directly, so it suits only well-formed constants like those above.
Bytes hex(std::string_view h) { return base::from_hex(h).value(); }

TEST(TlsCertificate, PublishedVectors) {
  // No time is passed, so the current clock applies and the vector's validity period has to cover
  // the moment of the run.
  auto ok = verify_certificate(hex(kEd25519Vector));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok.value().to_base58(), "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv");
  // Only Ed25519 identities take part in this network.
  auto secp = verify_certificate(hex(kSecp256k1Vector));
  ASSERT_FALSE(secp);
  // This text is produced only when PublicKey::from_protobuf refuses the key, so the dates, the
  // self-signature and the SignedKey layout have already passed.
  EXPECT_NE(secp.error().find("libp2p extension key"), std::string::npos) << secp.error();
  auto bad = verify_certificate(hex(kInvalidVector));
  // Only the refusal is asserted, not which check made it.
  ASSERT_FALSE(bad);
}

// The round trip: the peer id read back from the certificate must be that of the identity that
// signed the extension.
TEST(TlsCertificate, OwnCertificateNamesItsIdentity) {
  auto id = Identity::generate();
  auto cert = make_certificate(id);
  ASSERT_TRUE(cert) << cert.error();
  auto peer = verify_certificate(cert.value().der);
  ASSERT_TRUE(peer) << peer.error();
  EXPECT_EQ(peer.value(), id.peer_id());
  // A fresh certificate key every time: nothing ties two certificates of one node together.
  auto again = make_certificate(id);
  ASSERT_TRUE(again);
  EXPECT_NE(certificate_spki(again.value().der).value(), certificate_spki(cert.value().der).value());
}

TEST(TlsCertificate, RefusesBadCertificates) {
  auto id = Identity::generate();
  auto other = Identity::generate();
  auto now = std::chrono::system_clock::now();
  // The fields are not_before and not_after, in that order. Both windows lie a full day away from
  // now, so the time the test takes cannot change the outcome.
  CertificateOptions expired{now - 48h, now - 24h};
  CertificateOptions future{now + 24h, now + 48h};
  // Builds the same message as make_certificate, so the signature is valid in itself and fails
  // only where the key or the SPKI differs.
  auto sign_spki = [](const Identity& who, ByteView spki) {
    Bytes msg(kSignaturePrefix.begin(), kSignaturePrefix.end());
    msg.insert(msg.end(), spki.begin(), spki.end());
    auto s = who.sign(msg);
    return Bytes(s.begin(), s.end());
  };
  // A signature over some other certificate's key: valid for that key, not for this one.
  auto donor = make_certificate(id).value();
  auto donor_sig = sign_spki(id, certificate_spki(donor.der).value());
  // Used as the public key of the "wrong key type" case; from_protobuf has to refuse it before the
  // signature is looked at.
  Bytes rsa_key{0x08, 0x00, 0x12, 0x04, 1, 2, 3, 4};
  struct Case {
    std::string name;
    // Kept as a result so that a failure to build is reported in the loop under the case's name.
    base::Result<Certificate> cert;
    // A part of the expected message, not the whole of it.
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"expired", make_certificate(id, expired), "expired"});
  cases.push_back({"not yet valid", make_certificate(id, future), "not yet valid"});
  // An empty SignedKey makes build leave the extension out; the certificate is otherwise complete,
  // so the scan ends with nothing found.
  cases.push_back({"no extension", make_certificate_with_extension({}, {}), "no libp2p public key extension"});
  // The key and the signer match here, but each build generates a new certificate key, so the
  // donor's SPKI is not the one verified.
  cases.push_back({"signature over another key",
                   make_certificate_with_extension(encode_signed_key(id.public_key().to_protobuf(), donor_sig), {}),
                   "does not verify"});
  // Here the embedded key is not the signer's either, so the signature fails on both counts.
  cases.push_back({"signed by another identity",
                   make_certificate_with_extension(encode_signed_key(other.public_key().to_protobuf(), donor_sig), {}),
                   "does not verify"});
  cases.push_back({"wrong key type", make_certificate_with_extension(encode_signed_key(rsa_key, donor_sig), {}),
                   "libp2p extension key"});
  // The sequence holds three bytes, 04 01 00, which der_read takes whole as the key element.
  // Nothing is left for the signature, so the second read gets an empty view and fails.
  cases.push_back({"garbage extension", make_certificate_with_extension(Bytes{0x30, 0x03, 0x04, 0x01, 0x00}, {}),
                   "no signature"});
  for (auto& c : cases) {
    // Building has to succeed for each case, or the refusal below would say nothing about
    // verify_certificate.
    ASSERT_TRUE(c.cert) << c.name << ": " << c.cert.error();
    auto r = verify_certificate(c.cert.value().der);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.name << ": " << r.error();
  }
  // A certificate whose bytes were changed after signing (here: one bit of the signature).
  auto good = make_certificate(id).value().der;
  // The signature is the certificate's last field, and this byte lies within the number that ends
  // it. Tags and lengths stay intact, so the certificate still parses and check_self_signature has
  // to refuse it.
  good[good.size() - 5] ^= 0x01;
  EXPECT_FALSE(verify_certificate(good));
  // Cut off inside its own length: 0x82 announces two length octets and only one follows, so
  // import_crt already fails.
  EXPECT_FALSE(verify_certificate(Bytes{0x30, 0x82, 0x01}));
}

}  // namespace
}  // namespace p2p::quic
