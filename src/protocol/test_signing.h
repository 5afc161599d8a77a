// Test doubles of the signing seams and an owner key that signs proofs the way a wallet's owner
// does, shared by the in-process and the loopback signing tests.
#pragma once

#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "libs/base/hex.h"
#include "src/crypto/auth.h"
#include "src/crypto/secp.h"
#include "src/crypto/wallet.h"
#include "src/protocol/seams.h"
#include "src/protocol/signing.h"

namespace tallowmar::protocol::testing {

inline const std::string kWallet = "wallet-1";

struct FakeOwner : OwnerLookup {
  std::string owner{kNoOwner};
  std::optional<std::string> failure;
  int calls = 0;
  base::Result<std::string> wallet_owner(const std::string&, std::chrono::milliseconds) override {
    ++calls;
    if (failure) return base::Error{*failure};
    return owner;
  }
};

// An owner lookup that answers only when the test says so: nothing it is asked waits, and the
// waiting form, which the signing path must never use, is counted.
struct HeldOwner : OwnerLookup {
  std::vector<std::pair<std::string, OwnerDone>> asked;
  int waited = 0;
  base::Result<std::string> wallet_owner(const std::string&, std::chrono::milliseconds) override {
    ++waited;
    return base::Error{"the signing path waited for the chain"};
  }
  void wallet_owner_then(const std::string& wallet_id, std::chrono::milliseconds, OwnerDone done) override {
    asked.emplace_back(wallet_id, std::move(done));
  }
  std::size_t asked_for(const std::string& wallet_id) const {
    return static_cast<std::size_t>(
        std::count_if(asked.begin(), asked.end(), [&](const auto& a) { return a.first == wallet_id; }));
  }
  // Answers every question about the wallet asked so far.
  void answer(const std::string& wallet_id, const base::Result<std::string>& owner) {
    std::vector<OwnerDone> due;
    for (auto it = asked.begin(); it != asked.end();) {
      if (it->first == wallet_id) {
        due.push_back(std::move(it->second));
        it = asked.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& done : due) done(owner);
  }
};

struct FakeFees : FeeCollector {
  std::vector<FeeRequest> requests;
  std::vector<std::string> paid;
  std::optional<std::string> failure;
  void collect_fee(FeeRequest request, FeeDone done) override {
    paid.push_back(request.wallet_id);
    requests.push_back(std::move(request));
    if (failure) {
      done(base::Error{*failure});
    } else {
      done(FeeReceipt{"0xfee", "30000000000000"});
    }
  }
};

// An owner key that signs proofs the way a wallet's owner does (legacy digest, r || s || v).
struct Owner {
  std::array<std::uint8_t, 32> secret{};
  std::string address;
  // Distinct fills are distinct keys: a stranger is an Owner made with another one.
  explicit Owner(std::uint8_t fill = 0x42) {
    secret.fill(fill);
    secp256k1_pubkey pub;
    if (secp256k1_ec_pubkey_create(crypto::secp_context(), &pub, secret.data()) != 1)
      throw std::runtime_error("owner key");
    address = crypto::derive_evm_address(pub);
    std::transform(address.begin(), address.end(), address.begin(), [](unsigned char ch) { return std::tolower(ch); });
  }
  std::string prove(const std::string& wallet, const Bytes& message, std::uint64_t ts) const {
    return prove_action(wallet, "0x" + base::to_hex(message), ts);
  }
  // A proof for any action text ("refresh", "reshare", "recover", …). Each one is new, as a wallet
  // that draws its nonces makes them: a proof authorises one request, so requests for the same
  // message within one second need proofs of their own.
  std::string prove_action(const std::string& wallet, const std::string& action, std::uint64_t ts) const {
    const auto digest = crypto::auth::legacy_digest(wallet, action, ts);
    secp256k1_ecdsa_recoverable_signature s;
    std::array<std::uint8_t, 32> entropy;
    randombytes_buf(entropy.data(), entropy.size());
    if (secp256k1_ecdsa_sign_recoverable(crypto::secp_context(), &s, digest.data(), secret.data(), nullptr,
                                         entropy.data()) != 1)
      throw std::runtime_error("owner proof");
    std::array<std::uint8_t, 65> out{};
    int recid = 0;
    secp256k1_ecdsa_recoverable_signature_serialize_compact(crypto::secp_context(), out.data(), &recid, &s);
    out[64] = static_cast<std::uint8_t>(27 + recid);
    return "0x" + base::to_hex(out);
  }
};

}  // namespace tallowmar::protocol::testing
