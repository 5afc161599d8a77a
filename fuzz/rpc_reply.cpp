// A chain node's JSON-RPC replies as the agent reads them: the reply body to its result string,
// an error member to its revert reason, and the ABI-encoded results of the registry's page query
// and the wallet factory's record.
#include "fuzz/fuzz.h"
#include "src/network/registry/abi.h"
#include "src/network/registry/hex_text.h"
#include "src/network/registry/rpc.h"

namespace {

namespace registry = tallowmar::network::registry;

}  // namespace

TALLOWMAR_FUZZ_TARGET(rpc_reply) {
  const std::string body(tallowmar::fuzz::as_text(input));
  auto result = registry::call_result_of(body);
  if (result) {
    const std::string& r = result.value();
    (void)registry::decode_string_arrays(r);
    (void)registry::decode_revert_reason(r);
    (void)registry::quantity_to_decimal(r);
    if (auto bytes = registry::decode_hex(registry::strip_0x(r))) {
      (void)registry::decode_factory_wallet(bytes.value());
      (void)registry::decode_string_array(bytes.value(), 0);
    }
    return;
  }
  try {
    auto doc = nlohmann::json::parse(body);
    if (doc.is_object())
      if (auto it = doc.find("error"); it != doc.end()) (void)registry::transaction_error_of(*it);
  } catch (const nlohmann::json::exception&) {
  }
}
