// Owner proofs signed by ethers while a test runs (tests/e2e/proofs.mjs), for actions that name
// what only the run knows: peer ids made at start-up, grant ids the API derived. One node process
// per call, so a test signs what it needs in one batch where it can.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#ifndef TALLOWMAR_API_TEST_DIR
#define TALLOWMAR_API_TEST_DIR "tests/api"
#endif

namespace tallowmar::api::testing {

// The keys of the fixtures' parties (owner_proofs.mjs, delegation_proofs.mjs).
inline constexpr const char* kOwnerKey = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
inline constexpr const char* kOtherKey = "0x0000000000000000000000000000000000000000000000000000000000000001";
inline constexpr const char* kD1Key = "0x0000000000000000000000000000000000000000000000000000000000000002";
inline constexpr const char* kD2Key = "0x0000000000000000000000000000000000000000000000000000000000000003";

struct ProofCase {
  std::string key;
  std::string wallet_id;
  std::string action;
  std::uint64_t timestamp;
};

// The typed-data signatures of `cases`, in order, on the testnet profile's domain (the API tests'
// process-wide default). Empty texts, and a test failure, when node cannot make them.
inline std::vector<std::string> ethers_sign(const std::vector<ProofCase>& cases) {
  namespace fs = std::filesystem;
  static std::atomic<int> serial{0};
  const std::string dir = TALLOWMAR_API_TEST_DIR;
  nlohmann::json in = nlohmann::json::array();
  for (const auto& c : cases)
    in.push_back({{"key", c.key}, {"walletId", c.wallet_id}, {"action", c.action}, {"timestamp", c.timestamp}});
  const fs::path file = fs::temp_directory_path() / ("tallowmar-api-proofs-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(serial++) + ".json");
  std::ofstream(file) << in.dump();
  const std::string cmd = "node " + dir + "/../e2e/proofs.mjs " + dir + "/package.json " + file.string();
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (pclose(p) != 0) out.clear();
  }
  fs::remove(file);
  std::vector<std::string> sigs(cases.size());
  auto doc = nlohmann::json::parse(out, nullptr, false);
  if (!doc.is_array() || doc.size() != cases.size()) {
    ADD_FAILURE() << "ethers made no proofs: " << cmd << "\n" << out;
    return sigs;
  }
  for (std::size_t i = 0; i < cases.size(); ++i) sigs[i] = doc[i]["signature"];
  return sigs;
}

inline std::string ethers_sign(std::string key, std::string wallet_id, std::string action, std::uint64_t timestamp) {
  return ethers_sign({{std::move(key), std::move(wallet_id), std::move(action), timestamp}})[0];
}

}  // namespace tallowmar::api::testing
