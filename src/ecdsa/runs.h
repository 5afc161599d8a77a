// The CGGMP21 runs of an agent as tasks: key generation (primes, keygen, auxiliary information,
// combined key share) and presigning, each driven over its bridges, plus the drainers that publish
// what a run sends.
//
// A run owns its protocol state and its half of the bridges and nothing else, so the protocol
// handler never waits for it and never shares memory with it: it pushes received rounds into the
// incoming channel, and it learns the outcome from a one-shot channel on its timer. Round
// computation runs on the compute executor and the safe-prime search on the blocking one, never on
// an I/O thread or the command loop's strand. A run whose incoming sender is dropped (its pending
// entry was given up) ends after the queued messages; its prime search is stopped through the
// shared cancel flag, so an abandoned key generation does not burn a core for seconds more.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "libs/async/channel.h"
#include "libs/async/oneshot.h"
#include "libs/base/compact.h"
#include "libs/base/result.h"
#include "libs/base/secret_string.h"
#include "libs/cggmp/bigint.h"
#include "src/ecdsa/bridge.h"
#include "src/ecdsa/types.h"

namespace tallowmar::ecdsa {

// Where the runs execute.
struct Runtime {
  boost::asio::any_io_executor compute;   // protocol rounds (CPU-heavy: Paillier and proofs)
  boost::asio::any_io_executor blocking;  // the safe-prime search (seconds per prime)
};

using PrimePair = std::pair<cggmp::Int, cggmp::Int>;
// One party's two Paillier primes. The default searches for safe primes; tests hand out fixtures.
using PrimeSource = std::function<base::Result<PrimePair>(const std::atomic<bool>* cancel)>;
PrimeSource safe_prime_source();

// For test runs only: the pairs of a fixture file ("p q" in hex per line; blank lines and lines
// starting with '#' are skipped), handed out in turn, so that a test committee does not spend a
// safe-prime search per member. Each pair is checked before it is handed out (two distinct safe
// primes of the Paillier size); a pair that is not is refused, and that key generation fails.
// Fails when the file cannot be read or holds no pair.
base::Result<PrimeSource> fixture_prime_source(const std::filesystem::path& file);

// A drainer's way to the network: one publish request (topic, payload).
using PublishFn = std::function<void(std::string topic, base::compact::WipedBytes payload)>;

struct DkgParams {
  std::string wallet_id;
  std::uint16_t party_index = 0;
  std::uint16_t n_parties = 0;
  std::uint16_t threshold = 0;
};

struct DkgBridgeHandles {
  async::Sender<RawIncoming> keygen_incoming;
  async::Sender<RawIncoming> auxinfo_incoming;
  async::Receiver<RawOutgoing> keygen_outgoing;
  async::Receiver<RawOutgoing> auxinfo_outgoing;
  async::OneshotReceiver<base::Result<DkgResult>> result;
};

// Opens both bridges and starts the key-generation task; returns at once.
DkgBridgeHandles setup_ecdsa_dkg(const Runtime& rt, DkgParams params, PrimeSource primes,
                                 std::shared_ptr<std::atomic<bool>> cancel);

// Publishes what a key generation sends: broadcasts as KeygenRound/AuxInfoRound on the ECDSA
// key-generation topic, point-to-point ones behind the 0xE1 tag on the receiver's direct topic.
// Ends once the run has dropped both sinks.
void spawn_dkg_drainer(const boost::asio::any_io_executor& ex, std::string wallet_id, PartyMap parties,
                       std::uint16_t own_index, async::Receiver<RawOutgoing> keygen_out,
                       async::Receiver<RawOutgoing> auxinfo_out, PublishFn publish);

struct PresignResult {
  base::SecretString presignature;  // JSON; holds k_i and χ_i
  std::string session_id;
  std::string wallet_id;
};

struct PresignParams {
  std::string session_id;
  std::string wallet_id;
  std::uint16_t party_index = 0;
  std::vector<std::uint16_t> party_indices;
};

struct PresignBridgeHandles {
  async::Sender<RawIncoming> incoming;
  async::Receiver<RawOutgoing> outgoing;
  async::OneshotReceiver<base::Result<PresignResult>> result;
};

// The CGGMP21 execution id of a presigning session; every member derives the same one.
std::string presign_execution_id(std::string_view wallet_id, std::string_view session_id);

// Opens the session's bridge and starts the presigning task; returns at once. The key share text
// is parsed inside the task, off the caller's thread.
PresignBridgeHandles setup_presigning(const Runtime& rt, PresignParams params, base::SecretString key_share_json);

// Publishes what a presigning run sends: PresignRound on the presign topic, or behind the 0xE2 tag
// on the receiver's direct topic. Without a party map point-to-point rounds cannot be addressed
// and are dropped.
void spawn_presign_drainer(const boost::asio::any_io_executor& ex, std::string session_id, std::string wallet_id,
                           std::uint16_t own_index, std::optional<PartyMap> parties,
                           async::Receiver<RawOutgoing> outgoing, PublishFn publish);

}  // namespace tallowmar::ecdsa
