/*
 * Adapts a NodeWallet to the registry's TxSigner interface: the adapter owns the wallet it is
 * given, forwards each call to it and flattens the signature into one array.
 */
#include "src/crypto/tx_signer.h"

#include <algorithm>

namespace tallowmar::crypto {
namespace {
class NodeWalletSigner final : public network::registry::TxSigner {
 public:
  explicit NodeWalletSigner(NodeWallet wallet) : wallet_(std::move(wallet)) {}
  std::string address() const override { return wallet_.address(); }
  base::Result<network::registry::RecoverableSignature> sign_hash(const ec::Hash32& hash) const override {
    auto sig = wallet_.sign_hash(hash);
    if (!sig) return std::move(sig).take_error();
    network::registry::RecoverableSignature out{};
    std::copy(sig->r.begin(), sig->r.end(), out.begin());
    std::copy(sig->s.begin(), sig->s.end(), out.begin() + 32);
    // The layout is r in bytes 0 to 31, s in 32 to 63 and the recovery id in 64, copied as the
    // wallet gives it with no offset added.
    out[64] = sig->recovery_id;
    return out;
  }

 private:
  NodeWallet wallet_;
};
}  // namespace

std::shared_ptr<const network::registry::TxSigner> make_tx_signer(NodeWallet wallet) {
  return std::make_shared<NodeWalletSigner>(std::move(wallet));
}

}  // namespace tallowmar::crypto
