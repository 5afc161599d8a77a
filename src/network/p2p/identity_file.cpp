// Loading and creating the node identity file.
//
// The peer id is how the committee knows this node (party numbering is derived from it), so a file
// that is present but unreadable or undecodable stops start-up with the path in the message; the
// operator decides whether to restore it or remove it. Messages name the file, never its bytes.
#include <sodium.h>

#include <system_error>

#include "libs/base/files.h"
#include "src/network/p2p/log.h"
#include "src/network/p2p/network.h"

namespace tallowmar::network::p2p {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxIdentityFileBytes = 4096;  // the file is 68 bytes; anything far larger is not ours

::p2p::Identity generate_and_save(const fs::path& path) {
  auto identity = ::p2p::Identity::generate();
  auto encoded = identity.to_protobuf();
  auto written = base::write_secret_file(path, encoded.expose());
  if (!written) {
    logger()->warn("Failed to save keypair to {}: {}", path.string(), written.error());
  } else {
    logger()->info("Generated and saved new P2P keypair to {}", path.string());
  }
  return identity;
}

}  // namespace

NetResult<::p2p::Identity> load_or_generate_keypair(const std::optional<fs::path>& data_dir) {
  if (!data_dir) {
    logger()->info("No data_dir configured, using ephemeral P2P keypair");
    return ::p2p::Identity::generate();
  }
  const fs::path path = *data_dir / kIdentityFileName;
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return NetworkError{NetworkError::Kind::StartFailed,
                        "cannot inspect identity file " + path.string() + ": " + ec.message() +
                            " (refusing to replace this node's identity)"};
  }
  if (!fs::exists(status)) return generate_and_save(path);

  auto bytes = base::read_file(path, kMaxIdentityFileBytes);
  if (!bytes) {
    return NetworkError{NetworkError::Kind::StartFailed,
                        "cannot read identity file " + path.string() + ": " + bytes.error() +
                            " (refusing to replace this node's identity)"};
  }
  auto identity = ::p2p::Identity::from_protobuf(bytes.value());
  // The raw bytes hold the secret key: wipe our copy whatever the outcome.
  sodium_memzero(bytes.value().data(), bytes.value().size());
  if (!identity) {
    return NetworkError{NetworkError::Kind::StartFailed,
                        "identity file " + path.string() + " is not a valid Ed25519 key: " + identity.error() +
                            " (refusing to replace this node's identity; restore it or remove it to start with a new peer id)"};
  }
  logger()->info("Loaded persisted P2P keypair from {}", path.string());
  return std::move(identity).value();
}

}  // namespace tallowmar::network::p2p
