// The readers of the threshold-ECDSA forms: a partial signature as members send it, a
// presignature and a key share as the store holds them, and the bounded JSON reader under them.
// The first byte picks the reader. A value that reads writes back to a text that reads again as
// the same value.
#include "fuzz/fuzz.h"
#include "libs/cggmp/json_util.h"
#include "libs/cggmp/key_share.h"
#include "libs/cggmp/presign.h"
#include "libs/cggmp/signing.h"

namespace {


std::string text_of(const base::SecretString& s) { return std::string(s.view()); }
std::string text_of(const std::string& s) { return s; }

template <class Read, class Write>
void read_write(std::string_view text, Read read, Write write) {
  tallowmar::fuzz::round_trip(text, read, write, [](const auto& written) { return text_of(written); });
}

}  // namespace

TALLOWMAR_FUZZ_TARGET(cggmp_json) {
  if (input.empty()) return;
  const auto text = tallowmar::fuzz::as_text(input.subspan(1));
  switch (input[0] % 4) {
    case 0: read_write(text, cggmp::partial_from_json, cggmp::partial_to_json); break;
    case 1: read_write(text, cggmp::presignature_from_json, cggmp::presignature_to_json); break;
    case 2: read_write(text, cggmp::key_share_from_json, cggmp::key_share_to_json); break;
    default: {
      auto doc = cggmp::json_util::parse(text);
      if (doc) cggmp::json_util::wipe_strings(doc.value());
      break;
    }
  }
}

TALLOWMAR_FUZZ_SEEDS(cggmp_json) {
  auto put = [&](char which, const char* name, std::string_view text) {
    std::string seed(1, which);
    seed += text;
    write(name, tallowmar::fuzz::bytes_of(seed));
  };
  put(0, "partial", cggmp::partial_to_json({cggmp::Scalar::random(), cggmp::Scalar::random()}));
  cggmp::Presignature p;
  p.k = cggmp::Scalar::random();
  p.chi = cggmp::Scalar::random();
  p.r = cggmp::Point::mul_base(p.k);
  put(1, "presignature", cggmp::presignature_to_json(p).view());
  put(3, "nested", R"({"a":[{"b":"x"},["y",{"c":null}]],"d":"0x00"})");
}
