// The node identity file: created once 0600, reused across restarts, never replaced when damaged.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>

#include "libs/base/files.h"
#include "src/network/p2p/network.h"

namespace tallowmar::network::p2p {
namespace {

namespace fs = std::filesystem;

// The process id and the counter give each instance its own directory, across parallel test
// processes and within one. A leftover under the same name is removed first, so a test starts with
// no identity file.
struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() / ("tl-p2p-identity-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(counter++));
    fs::remove_all(path);
    EXPECT_TRUE(base::ensure_private_dir(path));
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
  static inline int counter = 0;
};

// A failed read marks the test as failed but returns an empty vector, so the caller carries on.
std::vector<std::uint8_t> read_all(const fs::path& p) {
  auto r = base::read_file(p, 1 << 20);
  EXPECT_TRUE(r);
  return r ? r.value() : std::vector<std::uint8_t>{};
}

TEST(IdentityFile, CreatedPrivateAndReusedAcrossRestarts) {
  TempDir dir;
  auto first = load_or_generate_keypair(dir.path);
  ASSERT_TRUE(first);
  const auto file = dir.path / kIdentityFileName;
  auto bytes = read_all(file);
  // A four-byte protobuf header and 64 key bytes: field 1 is the key type (1, Ed25519), field 2
  // the key data, whose length 0x40 is 64.
  ASSERT_EQ(bytes.size(), 68u);
  EXPECT_EQ(bytes[0], 0x08);
  EXPECT_EQ(bytes[1], 0x01);
  EXPECT_EQ(bytes[2], 0x12);
  EXPECT_EQ(bytes[3], 0x40);
  auto mode = base::file_mode(file);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode.value() & 0777, 0600u);

  auto second = load_or_generate_keypair(dir.path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second.value().peer_id(), first.value().peer_id());
  // rfind with position 0 can match only at the start, so this is a prefix test. Ed25519 peer ids
  // begin this way in base58.
  EXPECT_EQ(second.value().peer_id().to_base58().rfind("12D3KooW", 0), 0u);
  EXPECT_EQ(read_all(file), bytes);
}

TEST(IdentityFile, WithoutDataDirEveryStartIsANewPeer) {
  auto a = load_or_generate_keypair(std::nullopt);
  auto b = load_or_generate_keypair(std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.value().peer_id(), b.value().peer_id());
}

void expect_refused_and_untouched(const std::vector<std::uint8_t>& content) {
  TempDir dir;
  const auto file = dir.path / kIdentityFileName;
  {
    // The inner scope closes the stream, so the content is on disk before the loader reads it.
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  auto r = load_or_generate_keypair(dir.path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), NetworkError::Kind::StartFailed);
  EXPECT_NE(r.error().display().find(file.string()), std::string::npos) << r.error().display();
  EXPECT_EQ(r.error().display().rfind("Failed to start network: ", 0), 0u);
  EXPECT_EQ(read_all(file), content);  // the damaged identity is left for the operator

  // Construction stops with the same error rather than starting under a new peer id.
  boost::asio::io_context io;
  NetworkConfig cfg;
  cfg.data_dir = dir.path;
  // The io_context is never run: create() loads the identity before anything else and returns its
  // error at once.
  auto created = P2PNetwork::create(io.get_executor(), cfg);
  ASSERT_FALSE(created);
  EXPECT_NE(created.error().display().find(file.string()), std::string::npos);
  EXPECT_EQ(read_all(file), content);
}

TEST(IdentityFile, DamagedFileStopsStartAndIsNotReplaced) {
  expect_refused_and_untouched({});                               // empty
  // The header promises 64 key bytes and two follow.
  expect_refused_and_untouched({0x08, 0x01, 0x12, 0x40, 1, 2});   // truncated
  // This has the length of a valid file, so its size alone does not give it away.
  std::vector<std::uint8_t> wrong_type(68, 0x11);
  wrong_type[0] = 0x08;
  wrong_type[1] = 0x00;  // RSA
  expect_refused_and_untouched(wrong_type);
}

TEST(IdentityFile, KeyMaterialNeverInTheError) {
  TempDir dir;
  auto good = load_or_generate_keypair(dir.path);
  ASSERT_TRUE(good);
  const auto file = dir.path / kIdentityFileName;
  auto bytes = read_all(file);
  bytes.push_back(0x00);  // one trailing byte: no longer a valid key file
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  auto r = load_or_generate_keypair(dir.path);
  // A successful load leaves no error text to search, so the test is skipped rather than passed.
  if (r) GTEST_SKIP() << "this key decoder tolerates trailing bytes";
  std::string hex;
  static const char* digits = "0123456789abcdef";
  // Bytes 4 to 35 follow the header and are the first half of the key data, the secret seed; the
  // public half after it is left out. They are searched for as 64 lower-case hex digits, high half
  // of each byte first.
  for (std::size_t i = 4; i < 36; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 15];
  }
  EXPECT_EQ(r.error().display().find(hex), std::string::npos);
}

}  // namespace
}  // namespace tallowmar::network::p2p
