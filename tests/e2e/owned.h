// Three real agents on loopback with anvil as their chain and wallets that have an owner: the
// test contracts deployed where the testnet profile expects them, the agents allowed to register
// wallets, a caller outside this host's loopback (a network namespace of the test's own) and
// ethers-made owner proofs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "libs/base/hex.h"
#include "tests/chain/harness.h"
#include "tests/e2e/committee.h"
#include "tests/e2e/outside.h"

namespace e2e::owned {
using nlohmann::json;
using namespace std::chrono_literals;

// The owner and a stranger: fixed development keys, so a failure is easy to replay by hand.
inline constexpr const char* kOwnerKey = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
inline constexpr const char* kStrangerKey = "0x0000000000000000000000000000000000000000000000000000000000000001";

inline std::string word(std::string_view hex_value) {
  if (hex_value.starts_with("0x")) hex_value.remove_prefix(2);
  return std::string(64 - hex_value.size(), '0') + std::string(hex_value);
}

inline std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

inline std::vector<std::uint8_t> unhex(std::string_view text) {
  auto bytes = base::from_hex(text, /*allow_prefix=*/true);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// The action texts of owner proofs that bind a committee change, written here from their
// definition (lists sorted byte-wise, repeats dropped, joined with ","), not by the agent's builder.
inline std::string action_list(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}
inline std::string reshare_text(const std::vector<std::string>& removed, const std::vector<std::string>& added) {
  return "reshare:remove=" + action_list(removed) + ";add=" + action_list(added);
}
inline std::string recover_text(const std::string& old_peer, const std::string& new_peer) {
  return "recover:old=" + old_peer + ";new=" + new_peer;
}

// The wallet factory's owner of `wallet_id`, asked of anvil directly: getWalletOwner(string).
inline std::string chain_owner(const chain_test::Anvil& anvil, const std::string& factory, const std::string& wallet_id) {
  char len[17];
  std::snprintf(len, sizeof len, "%zx", wallet_id.size());
  const std::string data = "0x2bf82765" + word("20") + word(len);
  std::string payload = e2e::hex_of(wallet_id);
  payload.append((64 - payload.size() % 64) % 64, '0');
  const std::string result = anvil.call(factory, data + payload);
  return result.size() >= 66 ? "0x" + lower(result.substr(result.size() - 40)) : "";
}

// anvil with the test contracts at the testnet profile's addresses (the deployer's first three
// contracts), the three agents' node accounts as wallet registrars, the committee on top, and the
// outside caller. `factory_contract` names the wallet factory deployed: the full test one, or one
// with only the calls every network's factory promises; `extra_args` go to every agent.
struct OwnedSetup {
  std::unique_ptr<e2e::Outside> outside;
  std::string skip_reason;
  std::unique_ptr<chain_test::Anvil> anvil;
  std::string factory;
  std::unique_ptr<e2e::Committee> committee;
  std::string owner, stranger;

  explicit OwnedSetup(std::string primes_fixture = {}, const std::string& factory_contract = "WalletFactory",
                      std::vector<std::string> extra_args = {}) {
    outside = e2e::Outside::create(skip_reason);
    if (!outside) return;
    anvil = std::make_unique<chain_test::Anvil>();
    anvil->deploy("AgentRegistry");
    anvil->deploy("FeeCollector", word("0"));
    factory = lower(anvil->deploy(factory_contract));
    for (std::size_t i = 1; i <= 3; ++i)  // the committee's node wallets are anvil's accounts 1..3
      anvil->send_from(chain_test::kDevAddresses[0], factory,
                       "0xc1bf1dcf" + word(chain_test::kDevAddresses[i]) + word("1"));
    committee = std::make_unique<e2e::Committee>(
        e2e::CommitteeOptions{
            .primes_fixture = std::move(primes_fixture), .rpc_url = anvil->url(), .extra_args = std::move(extra_args)});
    auto ids = e2e::ethers_proofs(json::array({{{"key", kOwnerKey}, {"walletId", "-"}, {"action", "-"}, {"timestamp", 0}},
                                               {{"key", kStrangerKey}, {"walletId", "-"}, {"action", "-"}, {"timestamp", 0}}}));
    owner = ids[0]["address"];
    stranger = ids[1]["address"];
  }

  std::string api(std::size_t member, const std::string& path) const { return outside->url((*committee)[member].api_port, path); }

  // An owner proof by `key` over (wallet, action, timestamp), made by ethers.
  std::string proof(const char* key, const std::string& wallet_id, const std::string& action, std::uint64_t ts) const {
    return e2e::ethers_proofs(json::array({{{"key", key}, {"walletId", wallet_id}, {"action", action}, {"timestamp", ts}}}))
        .at(0)["signature"];
  }

  // POST /dkg/initiate from outside, the caller naming itself creator; waits until every member
  // lists the wallet and the factory records the creator as its owner. The wallet's address.
  std::string create_wallet(const std::string& wallet_id, const std::string& curve, std::chrono::seconds limit,
                            bool registered_on_chain = true) {
    const std::uint64_t ts = e2e::unix_now();
    json body{{"wallet_id", wallet_id},  {"participants", committee->peer_ids()},
              {"threshold", 2},          {"curve", curve},
              {"creator", owner},        {"creator_signature", proof(kOwnerKey, wallet_id, "dkg", ts)},
              {"timestamp", ts}};
    auto r = outside->request({.method = "POST", .url = api(0, "/dkg/initiate"), .body = body.dump()});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (json{{"status", "initiated"},
                              {"wallet_id", wallet_id},
                              {"participants", committee->peer_ids()},
                              {"threshold", 2}}));
    std::string address;
    EXPECT_TRUE(harness::wait_until(
        [&] {
          for (std::size_t i = 0; i < 3; ++i) {
            auto w = e2e::request({.url = (*committee)[i].api("/wallets")}).json();
            if (!w.is_object() || !w["wallets"].is_array()) return false;
            auto it = std::find_if(w["wallets"].begin(), w["wallets"].end(),
                                   [&](const json& x) { return x.value("wallet_id", "") == wallet_id; });
            if (it == w["wallets"].end()) return false;
            address = (*it)["address"];
          }
          return true;
        },
        limit))
        << committee->dump();
    if (!registered_on_chain) return address;
    EXPECT_TRUE(harness::wait_until([&] { return chain_owner(*anvil, factory, wallet_id) == owner; }, 20s))
        << "the factory never recorded the creator as owner: " << chain_owner(*anvil, factory, wallet_id) << "\n"
        << committee->dump();
    return address;
  }

  json sign_body(const std::string& wallet_id, const std::string& message_hex, const char* key, std::uint64_t ts,
                 const std::string& action) const {
    return json{{"wallet_id", wallet_id},
                {"message", message_hex},
                {"owner_address", owner},
                {"owner_signature", proof(key, wallet_id, action, ts)},
                {"timestamp", ts}};
  }

  // GET /sign/:request_id from outside until it completes; the signature hex, or empty.
  std::string await_signature(std::size_t member, const std::string& request_id) const {
    std::string signature;
    harness::wait_until(
        [&] {
          auto j = outside->request({.url = api(member, "/sign/" + request_id)}).json();
          if (!j.is_object() || j.value("status", "") != "complete") return false;
          signature = j["signature"];
          EXPECT_EQ(j, (json{{"request_id", request_id}, {"wallet_id", j["wallet_id"]}, {"status", "complete"},
                             {"signature", signature}}));
          return true;
        },
        60s);
    return signature;
  }
};

}  // namespace e2e::owned
