// What a QUIC peer presents: its transport parameters (decoded by ngtcp2 for the handshake the
// agent runs) and the libp2p certificate whose extension binds the connection to a peer id.
// The certificate is judged at a fixed instant, so an input means the same on any day.
#include <ngtcp2/ngtcp2.h>

#include <chrono>

#include "fuzz/fuzz.h"
#include "libs/p2p/quic/tls_cert.h"

TALLOWMAR_FUZZ_TARGET(quic) {
  if (input.empty()) return;
  const auto rest = input.subspan(1);
  switch (input[0] % 3) {
    case 0:
    case 1: {
      ngtcp2_transport_params params{};
      const auto type = input[0] % 3 == 0 ? NGTCP2_TRANSPORT_PARAMS_TYPE_CLIENT_HELLO
                                          : NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS;
      (void)ngtcp2_decode_transport_params(&params, type, rest.data(), rest.size());
      break;
    }
    default: {
      using namespace std::chrono;
      const auto at = system_clock::time_point(seconds(1'798'761'600));  // 2027-01-01
      auto peer = p2p::quic::verify_certificate(p2p::ByteView(rest.data(), rest.size()), at);
      (void)peer;
      (void)p2p::quic::certificate_spki(p2p::ByteView(rest.data(), rest.size()));
      break;
    }
  }
}

TALLOWMAR_FUZZ_SEEDS(quic) {
  using namespace std::chrono;
  p2p::quic::CertificateOptions valid;  // around the instant the target judges at
  valid.not_before = system_clock::time_point(seconds(1'767'225'600));  // 2026-01-01
  valid.not_after = system_clock::time_point(seconds(2'082'758'400));   // 2036-01-01
  auto cert = p2p::quic::make_certificate(p2p::Identity::generate(), valid);
  if (!cert) tallowmar::fuzz::broken("no certificate for the seeds");
  p2p::Bytes seed{2};
  seed.insert(seed.end(), cert->der.begin(), cert->der.end());
  write("certificate", seed);
  // Transport parameters as a client would send them, written by ngtcp2 itself.
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_data = 1 << 20;
  params.initial_max_streams_bidi = 256;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  std::uint8_t buf[512];
  auto n = ngtcp2_encode_transport_params(buf, sizeof buf, NGTCP2_TRANSPORT_PARAMS_TYPE_CLIENT_HELLO, &params);
  if (n > 0) {
    p2p::Bytes tp{0};
    tp.insert(tp.end(), buf, buf + n);
    write("client_params", tp);
  }
}
