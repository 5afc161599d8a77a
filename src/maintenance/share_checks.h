// What one member can check alone about the key material it stores for a wallet.
#pragma once

#include "src/maintenance/share_verification.h"
#include "src/storage/keystore.h"

namespace tallowmar::maintenance {

// FROST: signing share · G equals the own verifying share, which is the one the public key package
// lists; the key package names the package's group key; and every run of `threshold` consecutive
// verifying shares (by identifier) interpolates to the group key, which puts all of them on one
// polynomial of degree threshold − 1. Threshold ECDSA: the CGGMP21 key share parses and is sound
// (x_i·G = X_i, the public shares interpolate to Y, N_i = p_i·q_i), and names the stored group key
// and party index.
ShareCheck check_wallet_keys(const storage::WalletKeys& keys);

}  // namespace tallowmar::maintenance
