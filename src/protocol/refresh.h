// Key refresh and committee reshare of FROST wallets: one redistribution protocol for both.
//
// A start message (InitRefresh, or InitReshare for a changed committee) names the wallet and the
// new epoch. The dealers are the old members that stay, sorted; each deals its Lagrange-weighted
// share to every member of the new committee at its new identifier (libs/frost/redistribute.h),
// one dealing per addressee on that addressee's own direct topic. A receiver that has every dealing
// and whose checks pass stores the new key material as a staged record (sealed like every key
// record), and only then acknowledges with Complete{transcript}: the SHA-256 of the commitments it
// verified against. A member switches to the staged share only once every member of the new
// committee has acknowledged the same transcript; until then the old share stays the active one,
// so a timeout, an abort or a crash leaves the wallet signing with its old shares. A staged share
// is never discarded because of a timeout or a nack: it stays parked, is acknowledged again every
// 90 s, and switches if the missing acknowledgements arrive; a switch to a higher epoch wipes it.
// Removed members observe and wipe their share at the switch.
//
// Every message is checked against its gossip author: a start must come from an old member, a
// dealing from the dealer it names, an acknowledgement or a nack from a participant. Starts are
// checked cheaply first (role, wallet, sender, structure, epoch) and against the owner's proof
// last. ECDSA wallets are refused. A proof authorises one start (the agent's record of used proofs),
// and the refresh rate limit counts a start only once its proof passed, so starts with proofs
// nobody authorised never crowd out the owner's.
//
// The owner's proof binds the change: every member rebuilds the action text from the start it
// received (a reshare's removed and added members, or the one-for-one recovery) and checks the
// proof against that and the wallet's owner (storage::resolve_owner: the creator its record names;
// the factory's record, cached, only for a member whose record was stored before creators were
// kept), so a member that forwards the owner's request cannot attach another committee. A wallet
// nobody owns has no one to ask: only its maintenance coordinator may start a refresh (at most one
// an hour) or an automatic reshare, and the committee maintenance confirms the latter's removals
// and replacements at every member.
//
// A member that joins has no record, and the factory is no substitute: a registrar may have written
// any owner there first, or none. So each dealer names, in its dealing, the owner it checked the
// proof against (or nobody), and the joiner takes the owner that every dealing it uses names alike
// (at least the threshold of them; dealers that disagree are named and the join refused), checks
// the proof against it and records it as the wallet's creator. Only where fewer than the threshold
// name one (dealers of an older version, which name none) is the factory asked, as such dealers
// did, and what the others named must then agree with it.
//
// The command loop never waits for the chain: a start whose wallet's owner is the factory's and not
// at hand (this component's cache, then the agent's) waits parked while one lookup per wallet runs
// off the loop, bounded per wallet, per sender and in all; when the answer comes every check runs
// again, so a start that an epoch, an open session or a used proof has overtaken meanwhile is
// refused as it would have been at once.
//
// A member that withholds its acknowledgement can delay an operation but never lock the wallet:
// the parked sessions it leaves raise the epoch floor, and the epoch cap counts from that floor.
//
// A member that joins holds no committee to check a start against: any peer may name it the new
// member of a reshare of a committee made up for the purpose. So joins are capped like key-
// generation starts (dkg.h: per initiating peer within the hour, the committee's size, and the
// joins pending here in all), before the owner's proof costs a lookup, and a joined wallet that
// has not switched within kJoinedShareLifetime is wiped, its staged record with it: what never
// switched leaves nothing stored.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libs/base/result.h"
#include "libs/p2p/identity.h"
#include "src/network/topics/messages.h"
#include "src/protocol/dkg.h"
#include "src/protocol/seams.h"
#include "src/protocol/types.h"
#include "src/storage/keystore.h"

namespace tallowmar::protocol {

class ProtocolHandler;

using CommitteeClock = std::chrono::steady_clock;
using CommitteeInstant = CommitteeClock::time_point;
using Transcript = std::array<std::uint8_t, 32>;

// A receiver still lacking dealings this long after joining gives up (and says so).
inline constexpr std::chrono::seconds kDealingsDeadline{60};
// A staged member without the commit condition this long after joining parks its staged share.
inline constexpr std::chrono::seconds kCommitDeadline{120};
// Staged and parked members acknowledge again this often (clears gossip's duplicate and replay
// windows), for this long.
inline constexpr std::chrono::seconds kAckRepublishInterval{90};
inline constexpr std::chrono::hours kAckRepublishFor{24};
// A start may skip epochs (retries), but not by more than this above the highest epoch this member
// holds, staged or parked.
inline constexpr std::uint64_t kMaxEpochStep = 16;
inline constexpr std::chrono::seconds kCommitteeOwnerCacheTtl{300};
// A wallet nobody owns is refreshed by its maintenance coordinator at most this often.
inline constexpr std::chrono::seconds kUnownedRefreshSpacing{3600};
// Dealings and acknowledgements that beat their start message. One sender gets a few places per
// wallet (a dealing and an acknowledgement, for two epochs) and a share of the whole, so no peer
// can take the places of the members a wallet is waiting for.
inline constexpr std::size_t kEarlyCommitteeMessagesPerWallet = 64;
inline constexpr std::size_t kEarlyCommitteeMessagesPerSender = 4;  // for one wallet
inline constexpr std::size_t kEarlyCommitteeMessagesFromOneSender = 64;  // over all wallets
inline constexpr std::size_t kEarlyCommitteeMessages = 1024;
inline constexpr std::chrono::seconds kEarlyCommitteeLifetime{120};
// Starts waiting for their wallet's owner from the chain. A joining member has no record to check
// a start's wallet against, so one sender's made-up wallets must not take every place.
inline constexpr std::size_t kParkedStartsPerWallet = 8;
inline constexpr std::size_t kParkedStartsPerSender = 8;
inline constexpr std::size_t kParkedStarts = 256;
// A member that joins a wallet (holds none of it yet) keeps a new share that has not switched this
// long after joining, then wipes it: ten rounds of acknowledgement, enough for a member that only
// missed the others' to hear them again. Its old committee keeps signing with the old shares.
inline constexpr std::chrono::seconds kJoinedShareLifetime{10 * kAckRepublishInterval};

enum class CommitteeOpKind { Refresh, Reshare };
enum class CommitteeOpStatus {
  Collecting,  // waiting for dealings (receivers) or for every acknowledgement (removed members)
  Staged,      // new share stored, acknowledged, waiting for everyone else's acknowledgement
  Parked,      // staged, but timed out or nacked: the old share stays active; may still switch
  Failed,      // never acknowledged; nothing staged
  Switched,
};
std::string_view to_string(CommitteeOpStatus status);

// One refresh or reshare of one wallet as this member sees it.
struct CommitteeOpSession {
  CommitteeOpKind kind = CommitteeOpKind::Refresh;
  std::string wallet_id;
  std::uint64_t epoch = 0;
  network::topics::CurveType curve = network::topics::CurveType::Secp256k1;
  std::uint16_t threshold = 0;  // the new committee's
  std::string initiator;
  std::vector<std::string> old_committee, new_committee, removed, dealers;  // each sorted byte-wise
  bool dealer = false;
  bool receiver = false;
  bool held_wallet = false;
  CommitteeOpStatus status = CommitteeOpStatus::Collecting;
  std::string failure;  // why it failed or parked
  CommitteeInstant joined_at{};
  CommitteeInstant last_ack_at{};
  std::map<std::string, WipedBytes> dealings;  // dealer -> secret-share JSON; the first one counts
  std::optional<Transcript> transcript;        // ours, once staged
  std::map<std::string, Transcript> acks;      // member of the new committee -> its transcript
  std::set<std::string> switch_notices;        // members that announced their switch
  std::optional<storage::WalletKeys> staged;   // the new key material (receivers)
  std::optional<std::string> authoriser;       // the owner whose proof started it; none: an unowned wallet
  // A member that joins: the owner is the dealers' to name, and the proof's signer is checked
  // against it once every dealing is in. What each dealer named (no entry value: a dealer of an
  // older version), and the factory's owner where too few named one.
  bool owner_from_dealers = false;
  std::string proof_signer;
  std::map<std::string, std::optional<std::optional<std::string>>> named_owners;
  bool asking_factory = false;
  std::optional<base::Result<std::string>> factory_owner;
};

// Who authorised an admitted start: the owner whose proof it carries, or nobody for a wallet
// without an owner.
struct Authoriser {
  std::optional<std::string> owner;
  // A member that joins: `owner` is not known yet; the dealers name it, and `signer` (whom the
  // start's proof recovers to) must match it.
  bool from_dealers = false;
  std::string signer;
};

struct CommitteeOpStart {
  CommitteeOpKind kind = CommitteeOpKind::Refresh;
  std::string wallet_id;
  std::uint64_t epoch = 0;
  std::vector<std::string> old_committee, new_committee, removed;
  network::topics::CurveType curve = network::topics::CurveType::Secp256k1;
  std::uint16_t threshold = 0;
  std::string owner_address, owner_signature;
  std::uint64_t auth_timestamp = 0;
};

// The action texts an owner's proof of this start may sign: "refresh"; for a reshare the bound
// reshare text over (removed, added), and for a one-for-one change also the recovery text.
std::vector<std::string> owner_actions(const CommitteeOpStart& start);

class CommitteeOps {
 public:
  explicit CommitteeOps(ProtocolHandler& handler);

  void set_owner_lookup(std::shared_ptr<OwnerLookup> lookup) { owner_lookup_ = std::move(lookup); }
  // Wall-clock seconds for the owner proof's window; unset: the system clock.
  void set_unix_clock(std::function<std::uint64_t()> clock) { unix_clock_ = std::move(clock); }
  // A wallet without an owner can only be reshared automatically, to replace dead
  // members; this check (the committee maintenance's) says why this member does not confirm such a
  // reshare, or nothing when it does. Unset: every reshare of an unowned wallet is refused.
  using UnownedReshareCheck = std::function<std::optional<std::string>(const CommitteeOpStart&)>;
  void set_unowned_reshare_check(UnownedReshareCheck check) { unowned_reshare_check_ = std::move(check); }
  // How often a wallet nobody owns may be refreshed (kUnownedRefreshSpacing; tests shorten it).
  void set_unowned_refresh_spacing(std::chrono::seconds spacing) { unowned_refresh_spacing_ = spacing; }

  // Whom the wallet answers to (ProtocolHandler::wallet_owner; kNoOwner when nobody), for the
  // periodic maintenance, without waiting. The factory is asked only for a wallet whose record
  // leaves the owner to it: from the cache if it is there, else off the loop, and then nothing is
  // returned now and a call after the answer came (kept for kCommitteeOwnerCacheTtl) finds it.
  std::optional<base::Result<std::string>> wallet_owner(const std::string& wallet_id);

  // Every RefreshMessage, with its gossip author (none: dropped).
  void handle(std::span<const std::uint8_t> data, const std::optional<p2p::PeerId>& source);

  // Starts a refresh or reshare of a wallet this member holds; the new epoch, or why not (and then
  // last_refusal() says what kind of refusal it is). A start whose owner must come from the chain
  // first goes out once it has (or is refused with a log line).
  base::Result<std::uint64_t> initiate_refresh(const std::string& wallet_id, const std::string& owner_address,
                                               const std::string& owner_signature, std::uint64_t auth_timestamp);
  base::Result<std::uint64_t> initiate_reshare(const std::string& wallet_id,
                                               const std::vector<std::string>& removed_members,
                                               const std::vector<std::string>& replacements,
                                               const std::string& owner_address, const std::string& owner_signature,
                                               std::uint64_t auth_timestamp);

  StartRefusal last_refusal() const { return last_refusal_; }

  // Deadlines, parking, acknowledgement re-publication and expiry of buffers and caches.
  void tick(CommitteeInstant now = CommitteeClock::now());
  // Staged records left by an earlier run come back as staged sessions and are acknowledged again.
  void load_staged(storage::KeyStore& store);
  // A dealing that could not be delivered; false when the request is not ours.
  bool on_direct_failure(const std::string& request_id, const std::string& reason);

  // Every session held, by wallet and epoch.
  const std::map<std::string, std::map<std::uint64_t, CommitteeOpSession>>& sessions() const { return sessions_; }
  const CommitteeOpSession* session(const std::string& wallet_id, std::uint64_t epoch) const;
  // The epoch of a new share this member has staged for the wallet and not switched to yet, or
  // nothing. Until it switches, its active share may be older than the committee's.
  std::optional<std::uint64_t> staged_epoch(const std::string& wallet_id) const;
  std::size_t early_messages() const { return early_count_; }
  // Starts waiting for their wallet's owner from the chain.
  std::size_t parked_starts() const { return parked_count_; }
  // Joins of wallets this member holds nothing of yet that have not switched, failed or expired,
  // and those waiting for their wallet's owner from the chain.
  std::size_t pending_joins() const { return pending_join_runs().all; }
  // The same, with those whose initiator this node does not work with (dkg.h).
  RunningDkgs pending_join_runs() const;
  // The epoch the next refresh or reshare started here gets.
  std::uint64_t next_epoch(const std::string& wallet_id) const { return epoch_floor(wallet_id) + 1; }
  // Owner proofs this agent still remembers as used (the handler's record, which the operations
  // share with signing and, in a running agent, with the API).
  std::size_t used_proofs() const;

 private:
  struct Early {
    std::string author;
    network::topics::RefreshMessage message;
    CommitteeInstant at;
  };
  struct Switched {
    std::uint64_t epoch = 0;
    Transcript transcript{};
    std::vector<std::string> new_committee;
    CommitteeInstant at{};
    CommitteeInstant last_answer{};
  };

  struct ParkedStart {
    CommitteeOpStart start;
    std::string author;
    bool local = false;
  };

  // Who authorised the start; nothing when it waits parked for its wallet's owner. `factory_owner`:
  // the lookup's answer, when the start comes back with it.
  base::Result<std::optional<Authoriser>> admit(const CommitteeOpStart& start, const std::string& author, bool local,
                                                const base::Result<std::string>* factory_owner = nullptr);
  base::Result<std::optional<Authoriser>> check_owner(const CommitteeOpStart& start, const std::string& author,
                                                      const base::Result<std::string>* factory_owner);
  // The factory's owner of the wallet if it is known without asking the chain (or no chain can be asked).
  std::optional<base::Result<std::string>> factory_owner_now(const std::string& wallet_id);
  // Keeps an owner the factory named for kCommitteeOwnerCacheTtl.
  void keep_owner(const std::string& wallet_id, const base::Result<std::string>& owner);
  // Parks an admitted-so-far start until its wallet's owner comes; why not, when the places are taken.
  std::optional<std::string> park(const CommitteeOpStart& start, const std::string& author, bool local);
  void resume(const std::string& wallet_id, const base::Result<std::string>& factory_owner);
  // What an admitted start does: this member's own publishes it first; every one joins.
  void begin(const CommitteeOpStart& start, const std::string& author, bool local, Authoriser authoriser);
  std::optional<std::string> check_unowned(const CommitteeOpStart& start, const std::string& author);
  // Whether `start` from `author` takes the place of the join this member already made for the same
  // epoch: only a joiner's reshare still collecting, begun by a member that does not coordinate.
  bool replaces_stale_join(const CommitteeOpSession& joined, const CommitteeOpStart& start,
                           const std::string& author) const;
  void join(const CommitteeOpStart& start, const std::string& author, Authoriser authoriser);
  void deal(CommitteeOpSession& session);
  template <class C>
  base::Result<void> deal_suite(CommitteeOpSession& session, const storage::WalletKeys& keys);
  void on_dealing(const network::topics::RefreshMessage::ReshareShare& m, const std::string& author);
  // `named`: the owner the dealing names (nothing: a dealer of an older version).
  void take_dealing(CommitteeOpSession& session, const std::string& dealer, WipedBytes json,
                    std::optional<std::optional<std::string>> named);
  // A joining member's owner from what its dealers name; false when the join was refused or waits
  // for the factory's answer (and then stages when it comes).
  bool settle_owner(CommitteeOpSession& session);
  template <class C>
  std::optional<std::string> check_dealing(const CommitteeOpSession& session, const std::string& dealer,
                                           std::string_view json);
  void stage(CommitteeOpSession& session);
  template <class C>
  base::Result<void> combine_suite(CommitteeOpSession& session);
  void on_ack(const std::string& author, const std::string& wallet_id, std::uint64_t epoch, const Bytes& transcript);
  void on_nack(const std::string& author, const network::topics::RefreshMessage::ReshareAborted& m);
  void on_switch_notice(const std::string& author, const network::topics::RefreshMessage::ReshareComplete& m);
  void check_commit(CommitteeOpSession& session);
  void switch_to(CommitteeOpSession& session);
  void send_ack(CommitteeOpSession& session, CommitteeInstant now);
  void nack(CommitteeOpSession& session, const std::string& reason);
  void report_failure(const CommitteeOpSession& session);
  void nack_start(const CommitteeOpStart& start, const std::string& reason);
  void buffer_early(const std::string& wallet_id, const std::string& author, network::topics::RefreshMessage message);
  void replay_early(const std::string& wallet_id);
  void publish(network::topics::RefreshMessage message);
  // The highest epoch this member holds, has staged or acknowledged for the wallet.
  std::uint64_t epoch_floor(const std::string& wallet_id) const;
  CommitteeOpSession* find(const std::string& wallet_id, std::uint64_t epoch);
  bool has_open_session(const std::string& wallet_id) const;
  std::uint64_t unix_now() const;
  void persist_staged(const CommitteeOpSession& session);
  void expire_join(const CommitteeOpSession& session);

  ProtocolHandler& handler_;
  std::shared_ptr<OwnerLookup> owner_lookup_;
  std::function<std::uint64_t()> unix_clock_;
  UnownedReshareCheck unowned_reshare_check_;
  std::chrono::seconds unowned_refresh_spacing_ = kUnownedRefreshSpacing;
  std::map<std::string, CommitteeInstant> unowned_refreshed_;  // wallet -> last refresh admitted
  StartRefusal last_refusal_ = StartRefusal::Invalid;
  std::map<std::string, std::map<std::uint64_t, CommitteeOpSession>> sessions_;
  std::map<std::string, Switched> switched_;
  std::map<std::string, std::vector<Early>> early_;
  std::size_t early_count_ = 0;
  std::map<std::string, std::pair<std::string, CommitteeInstant>> owner_cache_;
  // The maintenance's own lookups: the answers (no owner and errors too), and the wallets asked about.
  std::map<std::string, std::pair<base::Result<std::string>, CommitteeInstant>> maintenance_answers_;
  std::set<std::string> maintenance_asking_;
  std::map<std::string, std::vector<ParkedStart>> parked_;  // wallet -> starts waiting for its owner
  std::size_t parked_count_ = 0;
  // Owner answers that come after this component has gone find it expired and do nothing.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  // Joins are capped as key-generation starts are: per initiating peer within the hour, strangers'
  // joins to their share, and pending_joins() in all.
  DkgStartCaps join_caps_{"reshare joins"};
};

// The request id of a session's dealings in the handler's outbox.
std::string committee_op_request(std::string_view wallet_id, std::uint64_t epoch);

}  // namespace tallowmar::protocol
