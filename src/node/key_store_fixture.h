// Test helpers: a dealt 2-of-3 FROST wallet as its first member holds it, and a fresh key store
// written with wallets and their records, for a node started on it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "libs/frost/keys.h"
#include "src/storage/keystore.h"

namespace tallowmar::node::testing {

// A secp256k1 FROST wallet of `participants` (three), threshold 2, as the first of them holds it.
inline storage::WalletKeys dealt_secp_wallet(std::vector<std::string> participants) {
  using C = frost::Secp256k1Sha256;
  auto dealt = frost::split<C>(C::Scalar::random(), 3, 2).value();
  auto key = frost::key_package_from_secret_share<C>(dealt.shares.begin()->second).value();
  const auto id = key.identifier;
  return storage::WalletKeys{.key_package = std::move(key),
                             .public_key_package = std::move(dealt.public_key_package),
                             .participants = std::move(participants),
                             .threshold = 2,
                             .our_frost_id = id,
                             .epoch = 0};
}

// Creates `dir` afresh and stores each wallet's keys and its record (`chain`, committee, threshold
// and size from the keys, the creator from `creators`: a wallet not named there was made without
// one) in <dir>/keys; a store that refuses fails the test.
inline void write_key_store(const std::filesystem::path& dir, const std::map<std::string, storage::WalletKeys>& wallets,
                            const std::string& chain, const std::map<std::string, std::string>& creators = {}) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto store = storage::KeyStore::open(dir / "keys", std::nullopt);
  ASSERT_TRUE(store) << store.error();
  for (const auto& [id, keys] : wallets) {
    ASSERT_TRUE((*store)->save_wallet(id, keys));
    storage::WalletRecord r;
    r.wallet_id = id;
    r.chain = chain;
    r.committee = keys.participants;
    r.threshold = keys.threshold;
    r.size = static_cast<std::uint16_t>(keys.participants.size());
    if (auto c = creators.find(id); c != creators.end()) r.creator = c->second;
    ASSERT_TRUE((*store)->save_metadata(r));
  }
}

}  // namespace tallowmar::node::testing
