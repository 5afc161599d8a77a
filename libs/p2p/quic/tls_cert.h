// The libp2p TLS handshake's certificate: a fresh self-signed X.509 certificate whose own key has
// nothing to do with the node's identity, carrying an extension (OID 1.3.6.1.4.1.53594.1.1) with
// the identity public key and its signature over "libp2p-tls-handshake:" and the certificate's
// SubjectPublicKeyInfo. Whoever holds the certificate's private key thereby speaks for the peer id.
#pragma once

#include <chrono>
#include <string>

#include "libs/base/result.h"
#include "libs/base/secret.h"
#include "libs/p2p/identity.h"

namespace p2p::quic {

inline constexpr std::string_view kExtensionOid = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view kSignaturePrefix = "libp2p-tls-handshake:";
inline constexpr std::string_view kAlpn = "libp2p";

struct CertificateOptions {
  // Validity is back-dated an hour, so a peer whose clock runs a little behind accepts it.
  std::chrono::system_clock::time_point not_before = std::chrono::system_clock::now() - std::chrono::hours(1);
  std::chrono::system_clock::time_point not_after = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
};

struct Certificate {
  Bytes der;                 // the X.509 certificate
  base::SecretBytes key_der;  // its PKCS#8 private key (P-256), never the identity key
};

base::Result<Certificate> make_certificate(const Identity& identity, const CertificateOptions& options = {});

// Builds the certificate the way make_certificate does but lets the extension's content be chosen,
// so tests can present forged extensions. `signed_key_der` is the DER SignedKey to embed; when
// empty, the extension is left out.
base::Result<Certificate> make_certificate_with_extension(ByteView signed_key_der, const CertificateOptions& options);
// The DER SignedKey { publicKey OCTET STRING, signature OCTET STRING }.
Bytes encode_signed_key(ByteView public_key_protobuf, ByteView signature);
// The DER SubjectPublicKeyInfo of a certificate's own key.
base::Result<Bytes> certificate_spki(ByteView cert_der);

// Checks the certificate (validity at `now`, its self-signature, no unknown critical extension,
// the libp2p extension with an Ed25519 key and a valid signature) and returns the peer id it
// speaks for.
base::Result<PeerId> verify_certificate(ByteView cert_der,
                                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace p2p::quic
