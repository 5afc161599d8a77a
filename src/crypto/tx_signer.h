// The node wallet as the on-chain client's transaction signer: start-up installs a clone with
// network::registry::set_wallet(crypto::make_tx_signer(wallet.clone())).
#pragma once

#include <memory>

#include "src/crypto/wallet.h"
#include "src/network/registry/settings.h"

namespace tallowmar::crypto {

std::shared_ptr<const network::registry::TxSigner> make_tx_signer(NodeWallet wallet);

}  // namespace tallowmar::crypto
