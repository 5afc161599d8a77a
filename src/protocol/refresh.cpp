/*
 * Renews the key shares of a wallet or moves them to another committee, while the old share stays
 * active until the change commits. A start, local or from gossip, passes admit, which refuses it,
 * parks it until the chain names the wallet's owner, or lets begin publish it and join open a
 * session. Staying members deal to the new committee; each receiver checks the dealings, combines
 * and stages new keys, stores them and only then acknowledges with a transcript. When all new
 * members have acknowledged one transcript, switch_to replaces the keys. tick has to run
 * regularly, since timeouts and repeated acknowledgements depend on it.
 */
#include "src/protocol/refresh.h"

#include <algorithm>
#include <cctype>

#include "libs/base/compact.h"
#include "libs/base/hex.h"
#include "libs/frost/json.h"
#include "libs/frost/redistribute.h"
#include "src/crypto/auth.h"
#include "src/crypto/bound_action.h"
#include "src/frost_trait/committee.h"
#include "src/maintenance/key_rotation.h"
#include "src/network/registry/settings.h"
#include "src/network/topics/topics.h"
#include "src/protocol/handler.h"
#include "src/protocol/log.h"
#include "src/protocol/signing.h"

namespace tallowmar::protocol {

namespace topics = network::topics;
using RM = topics::RefreshMessage;
using Secp = frost::Secp256k1Sha256;
using Ed = frost::Ed25519Sha512;

namespace {

// What a staged record holds: the session's public facts and the new key material (secret).
struct StagedFile {
  // Read back as a number: load_staged takes 0 for a refresh and any other value for a reshare.
  std::uint8_t kind = 0;
  std::uint64_t epoch = 0;
  // The 32 bytes this member acknowledged. load_staged skips a record whose transcript has another
  // length, because it could not be compared with the acknowledgements of the others.
  Bytes transcript;
  std::string initiator;
  std::vector<std::string> old_committee, new_committee, removed, dealers;
  topics::CurveType curve = topics::CurveType::Secp256k1;
  std::uint16_t threshold = 0;
  // The complete WalletKeys in the key store's text form, not just the new share, so a reload
  // needs nothing from the active record to rebuild the staged keys.
  WipedBytes keys;
  // Whom the change answered to (nothing inside: a wallet without an owner), which a member that
  // joins records as the creator when it switches. Absent from records of an older version.
  base::compact::Trailing<std::optional<std::string>> owner;
  // The order given here is the layout on disk. Moving or inserting a field makes the records
  // already stored unreadable, and owner has to stay last because it may be absent at the end of a
  // record.
  BASE_COMPACT_FIELDS(kind, epoch, transcript, initiator, old_committee, new_committee, removed, dealers, curve,
                      threshold, keys, owner)
};

std::string_view op_name(CommitteeOpKind kind) { return kind == CommitteeOpKind::Refresh ? "refresh" : "reshare"; }

// Takes a copy, so the caller's list keeps its order. The order matters well beyond looks: a
// member's place in the sorted committee is its FROST identifier, so all members have to sort the
// same ids the same way.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Compares neighbours only, so the list has to be sorted: a, b, a would pass unnoticed, while a,
// a, b is caught.
bool has_duplicates(const std::vector<std::string>& sorted_list) {
  return std::adjacent_find(sorted_list.begin(), sorted_list.end()) != sorted_list.end();
}

bool contains(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// The members a start adds: the new committee less the old members that stay.
std::vector<std::string> added_members(const CommitteeOpStart& start) {
  std::vector<std::string> out;
  // With old committee A, B, C, removed C and new committee A, B, D this gives D. A member listed
  // both as removed and in the new committee also counts as added; admit refuses such a start
  // later, but the text of the action may be built from any start.
  for (const auto& m : start.new_committee)
    if (!contains(start.old_committee, m) || contains(start.removed, m)) out.push_back(m);
  return out;
}

// Comma-separated without spaces, for logs and for nack reasons: A and B give "A,B", an empty list
// gives an empty text.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

std::string owner_text(const std::optional<std::string>& owner) { return owner ? *owner : "nobody"; }

// The start a session was joined for, as far as the checks made after joining need it.
CommitteeOpStart start_of(const CommitteeOpSession& s) {
  // The owner's signature and timestamp are left out, because the proof was checked and used up
  // when the start was admitted. Whatever reads the result must not try to verify the proof again;
  // settle_owner passes it to check_unowned, which looks at neither.
  return CommitteeOpStart{.kind = s.kind,
                          .wallet_id = s.wallet_id,
                          .epoch = s.epoch,
                          .old_committee = s.old_committee,
                          .new_committee = s.new_committee,
                          .removed = s.removed,
                          .curve = s.curve,
                          .threshold = s.threshold,
                          .owner_address = s.proof_signer};
}

// 1-based position in a sorted committee: the member's FROST identifier.
template <class C>
std::optional<frost::Identifier<C>> identifier_in(const std::vector<std::string>& sorted_committee,
                                                  const std::string& member) {
  // The binary search needs a sorted committee. In A, B, D the member D sits at index 2 and gets
  // identifier 3. The same member can have different identifiers in the old and the new committee:
  // when B leaves A, B, C, member C goes from 3 to 2. Someone outside the committee gets nothing.
  auto it = std::lower_bound(sorted_committee.begin(), sorted_committee.end(), member);
  if (it == sorted_committee.end() || *it != member) return std::nullopt;
  auto id = frost::Identifier<C>::from_u16(static_cast<std::uint16_t>(it - sorted_committee.begin() + 1));
  if (!id) return std::nullopt;
  return *id;
}

template <class C>
std::vector<frost::Identifier<C>> identifiers_of(const std::vector<std::string>& sorted_committee,
                                                 const std::vector<std::string>& members) {
  std::vector<frost::Identifier<C>> out;
  // Dereferenced without a check, so each member must be in the committee given. The callers pass
  // either the committee itself or the dealers, which join picks out of the old committee.
  for (const auto& m : members) out.push_back(*identifier_in<C>(sorted_committee, m));
  return out;
}

topics::CurveType wire_curve(const storage::WalletKeys& keys) {
  return keys.curve == storage::CurveType::Ed25519 ? topics::CurveType::Ed25519 : topics::CurveType::Secp256k1;
}

// A refresh is a redistribution to the stored committee and threshold.
CommitteeOpStart refresh_start(const std::string& wallet_id, const storage::WalletKeys& keys, std::uint64_t epoch,
                               const std::string& owner_address, const std::string& owner_signature,
                               std::uint64_t auth_timestamp) {
  // Built from the wallet stored here and not from the message, so a refresh message needs to
  // carry no more than the wallet, the epoch and the owner's proof. With the old and new committee
  // equal and nobody removed, all members both deal and receive.
  auto committee = keys.participants;
  std::sort(committee.begin(), committee.end());
  return CommitteeOpStart{.kind = CommitteeOpKind::Refresh,
                          .wallet_id = wallet_id,
                          .epoch = epoch,
                          .old_committee = committee,
                          .new_committee = committee,
                          .removed = {},
                          .curve = wire_curve(keys),
                          .threshold = keys.threshold,
                          .owner_address = owner_address,
                          .owner_signature = owner_signature,
                          .auth_timestamp = auth_timestamp};
}

// Turns the variable-length bytes of a message or a record into the fixed array that transcripts
// are compared in. Another length gives nothing, and the caller drops the message or skips the
// record.
std::optional<Transcript> as_transcript(const Bytes& b) {
  if (b.size() != 32) return std::nullopt;
  Transcript t{};
  std::copy(b.begin(), b.end(), t.begin());
  return t;
}

// The Ed25519 package is optional and may be missing, hence the null. The secp256k1 package is
// present in Ed25519 wallets too, under an unrelated key, so C has to be chosen by the wallet's
// curve and not by which package happens to be there.
template <class C>
const frost::KeyPackage<C>* key_package_of(const storage::WalletKeys& keys) {
  if constexpr (std::is_same_v<C, Ed>) {
    return keys.ed_key_package ? &*keys.ed_key_package : nullptr;
  } else {
    return &keys.key_package;
  }
}

template <class C>
const frost::PublicKeyPackage<C>* public_package_of(const storage::WalletKeys& keys) {
  if constexpr (std::is_same_v<C, Ed>) {
    return keys.ed_public_key_package ? &*keys.ed_public_key_package : nullptr;
  } else {
    return &keys.public_key_package;
  }
}

}  // namespace

std::string_view to_string(CommitteeOpStatus status) {
  switch (status) {
    case CommitteeOpStatus::Collecting: return "collecting";
    case CommitteeOpStatus::Staged: return "staged";
    case CommitteeOpStatus::Parked: return "parked";
    case CommitteeOpStatus::Failed: return "failed";
    case CommitteeOpStatus::Switched: return "switched";
  }
  // Reached for a value outside the enum. The switch has no default, so a compiler with enum
  // warnings on points at a status added without its text.
  return "unknown";
}

// The texts an owner may have signed for this change, in the order check_owner tries them. The
// reshare text comes first because it names the change in full, and check_owner quotes the first
// one in its errors. Replacing C by D accepts the recover text as well; removing C without adding
// anyone accepts the reshare text alone.
std::vector<std::string> owner_actions(const CommitteeOpStart& start) {
  if (start.kind == CommitteeOpKind::Refresh) return {"refresh"};
  const auto added = added_members(start);
  std::vector<std::string> out{crypto::auth::reshare_action(start.removed, added)};
  if (start.removed.size() == 1 && added.size() == 1) out.push_back(crypto::auth::recover_action(start.removed[0], added[0]));
  return out;
}

// Wallet w1 at epoch 4 gives "committee-op/4/w1". The epoch comes before the wallet id, so an id
// that contains slashes leaves the front part readable. on_direct_failure knows its own messages
// by the prefix, so the two have to change together.
std::string committee_op_request(std::string_view wallet_id, std::uint64_t epoch) {
  return "committee-op/" + std::to_string(epoch) + "/" + std::string(wallet_id);
}

CommitteeOps::CommitteeOps(ProtocolHandler& handler) : handler_(handler) {}

// Wall-clock time, used for the age of owner proofs. A clock set in unix_clock_ takes precedence.
// Deadlines and cache lifetimes in this class use CommitteeClock instead, so setting this one does
// not move them.
std::uint64_t CommitteeOps::unix_now() const { return unix_clock_ ? unix_clock_() : crypto::auth::unix_now(); }

std::size_t CommitteeOps::used_proofs() const { return handler_.used_proofs().size(); }

void CommitteeOps::publish(RM message) {
  handler_.publish(std::string(topics::kRefreshTopic), base::compact::encode<WipedBytes>(message));
}

// Returns null when there is no such session and adds no empty entry, which operator[] on the maps
// would do. The pointer dies with the session, and switch_to, tick and a replaced join erase
// sessions, so do not keep it across calls that may reach them.
CommitteeOpSession* CommitteeOps::find(const std::string& wallet_id, std::uint64_t epoch) {
  auto w = sessions_.find(wallet_id);
  if (w == sessions_.end()) return nullptr;
  auto s = w->second.find(epoch);
  return s == w->second.end() ? nullptr : &s->second;
}

const CommitteeOpSession* CommitteeOps::session(const std::string& wallet_id, std::uint64_t epoch) const {
  // The cast is sound because find changes nothing, and the result is handed out as const again.
  return const_cast<CommitteeOps*>(this)->find(wallet_id, epoch);
}

// Collecting and Staged count as open, and admit lets no second change start while one is open.
// Parked does not count, so a change that some member never acknowledged does not block the next
// one.
bool CommitteeOps::has_open_session(const std::string& wallet_id) const {
  auto w = sessions_.find(wallet_id);
  if (w == sessions_.end()) return false;
  return std::any_of(w->second.begin(), w->second.end(), [](const auto& kv) {
    return kv.second.status == CommitteeOpStatus::Collecting || kv.second.status == CommitteeOpStatus::Staged;
  });
}

std::optional<std::uint64_t> CommitteeOps::staged_epoch(const std::string& wallet_id) const {
  auto w = sessions_.find(wallet_id);
  if (w == sessions_.end()) return std::nullopt;
  auto held = handler_.wallets_.find(wallet_id);
  const std::uint64_t active = held == handler_.wallets_.end() ? 0 : held->second.epoch;
  // Runs from the highest epoch down and returns the first staged one above the active epoch. With
  // active epoch 3, a parked 5 and a staged 4 the answer is 4. A wallet that is not held counts as
  // epoch 0.
  for (auto it = w->second.rbegin(); it != w->second.rend(); ++it)
    if (it->second.status == CommitteeOpStatus::Staged && it->first > active) return it->first;
  return std::nullopt;
}

// The highest epoch that may already be in use for this wallet; local starts take the next one and
// received starts have to lie above it. Collecting and failed sessions do not raise it, since no
// share of this member was staged in them. With active epoch 3, a parked 4 and a failed 5 the
// floor is 4.
std::uint64_t CommitteeOps::epoch_floor(const std::string& wallet_id) const {
  std::uint64_t floor = 0;
  if (auto it = handler_.wallets_.find(wallet_id); it != handler_.wallets_.end()) floor = it->second.epoch;
  if (auto w = sessions_.find(wallet_id); w != sessions_.end())
    for (const auto& [epoch, s] : w->second)
      if (s.status == CommitteeOpStatus::Staged || s.status == CommitteeOpStatus::Parked ||
          s.status == CommitteeOpStatus::Switched)
        floor = std::max(floor, epoch);
  // Asked separately because the sessions are erased at the switch. For a member that was removed
  // it is the sole trace of the epoch, as the wallet has gone from wallets_ too.
  if (auto sw = switched_.find(wallet_id); sw != switched_.end()) floor = std::max(floor, sw->second.epoch);
  return floor;
}

// ---------------------------------------------------------------------------------------------
// Starting

base::Result<std::uint64_t> CommitteeOps::initiate_refresh(const std::string& wallet_id,
                                                           const std::string& owner_address,
                                                           const std::string& owner_signature,
                                                           std::uint64_t auth_timestamp) {
  // Set before each way out so that a caller who gets an error can also learn its kind. admit
  // overwrites it as its checks go on.
  last_refusal_ = StartRefusal::NotHeld;
  auto it = handler_.wallets_.find(wallet_id);
  if (it == handler_.wallets_.end()) {
    log()->error("Cannot refresh: wallet {} not found", wallet_id);
    return base::Error{"Cannot refresh: wallet " + wallet_id + " not found"};
  }
  const storage::WalletKeys& keys = it->second;
  // The epoch is fixed here, one above the floor, and returned to the caller. The start may still
  // wait for the owner afterwards, and admit then checks the epoch again.
  auto start = refresh_start(wallet_id, keys, epoch_floor(wallet_id) + 1, owner_address, owner_signature, auth_timestamp);
  auto admitted = admit(start, handler_.local_id(), true);
  if (!admitted) return std::move(admitted).take_error();
  // An empty value inside a successful result means the start was parked: nothing is published yet
  // and resume will call begin. The caller still gets the epoch, and a later refusal reaches it as
  // a KeyRefreshFailed event.
  if (*admitted) begin(start, handler_.local_id(), true, std::move(**admitted));
  return start.epoch;
}

// A local start is published before join, because join sends the dealings and a receiver can use
// those only once it knows the start. Dealings that overtake it are held back by buffer_early. A
// received start is joined without being published again.
void CommitteeOps::begin(const CommitteeOpStart& start, const std::string& author, bool local, Authoriser authoriser) {
  if (local) {
    const auto it = handler_.wallets_.find(start.wallet_id);
    const std::uint64_t from = it == handler_.wallets_.end() ? 0 : it->second.epoch;
    if (start.kind == CommitteeOpKind::Refresh) {
      log()->info("🔄 Initiating key refresh for wallet {} — epoch {} → {}, t={}, n={} ({})", start.wallet_id, from,
                  start.epoch, start.threshold, start.new_committee.size(), topics::to_string(start.curve));
      publish(RM{RM::InitRefresh{start.wallet_id, start.epoch, start.owner_address, start.owner_signature,
                                 start.auth_timestamp}});
    } else {
      const auto added = added_members(start);
      log()->info("🔄 Initiating RESHARE for wallet {} — epoch {} → {}, removing [{}], adding [{}], t={}, new n={}",
                  start.wallet_id, from, start.epoch, joined(start.removed), joined(added), start.threshold,
                  start.new_committee.size());
      // Unlike a refresh, this carries both committees, the curve and the threshold, because a
      // member that joins has no stored wallet to take them from. Members that hold the wallet
      // compare the fields with their record in admit.
      publish(RM{RM::InitReshare{start.wallet_id, start.epoch, start.old_committee, start.new_committee, start.removed,
                                 start.curve, start.threshold, start.owner_address, start.owner_signature,
                                 start.auth_timestamp}});
    }
  }
  join(start, author, std::move(authoriser));
}

base::Result<std::uint64_t> CommitteeOps::initiate_reshare(const std::string& wallet_id,
                                                           const std::vector<std::string>& removed_members,
                                                           const std::vector<std::string>& replacements,
                                                           const std::string& owner_address,
                                                           const std::string& owner_signature,
                                                           std::uint64_t auth_timestamp) {
  last_refusal_ = StartRefusal::NotHeld;
  auto it = handler_.wallets_.find(wallet_id);
  if (it == handler_.wallets_.end()) {
    log()->error("Cannot reshare: wallet {} not found", wallet_id);
    return base::Error{"Cannot reshare: wallet " + wallet_id + " not found"};
  }
  const storage::WalletKeys& keys = it->second;
  const auto old_committee = sorted(keys.participants);
  // From here on the wallet is known to be held, so a refusal is about the change that was asked
  // for.
  last_refusal_ = StartRefusal::Invalid;
  // Puts the same wording into the log and into the error the caller gets.
  auto refuse = [&](const std::string& why) -> base::Result<std::uint64_t> {
    log()->error("Cannot reshare wallet {}: {}", wallet_id, why);
    return base::Error{"Cannot reshare wallet " + wallet_id + ": " + why};
  };
  const auto removed = sorted(removed_members);
  const auto added = sorted(replacements);
  // Both lists were just sorted, which has_duplicates needs. A doubled id would otherwise take two
  // places in the new committee and shift the identifiers of those behind it.
  if (has_duplicates(removed) || has_duplicates(added)) return refuse("a member is named twice");
  for (const auto& r : removed)
    if (!contains(old_committee, r)) return refuse(r + " is not a member");
  for (const auto& a : added)
    if (contains(old_committee, a)) return refuse(a + " is already a member");
  std::vector<std::string> new_committee;
  for (const auto& m : old_committee)
    if (!contains(removed, m)) new_committee.push_back(m);
  // Counted before the additions go in, because new members hold no share and cannot deal. With
  // three members and threshold 2, removing two leaves one dealer and is refused even when two
  // replacements are named; removing one leaves two and passes.
  if (new_committee.size() < keys.threshold)
    return refuse("only " + std::to_string(new_committee.size()) + " members would stay, the threshold is " +
                  std::to_string(keys.threshold) + " (add members first, then remove)");
  new_committee.insert(new_committee.end(), added.begin(), added.end());
  // The additions were appended at the end, so the whole list has to be sorted again before places
  // in it can serve as identifiers.
  new_committee = sorted(std::move(new_committee));
  if (removed.empty() && added.empty()) return refuse("nothing to change (use a refresh)");

  CommitteeOpStart start{.kind = CommitteeOpKind::Reshare,
                         .wallet_id = wallet_id,
                         .epoch = epoch_floor(wallet_id) + 1,
                         .old_committee = old_committee,
                         .new_committee = new_committee,
                         .removed = removed,
                         .curve = wire_curve(keys),
                         .threshold = keys.threshold,
                         .owner_address = owner_address,
                         .owner_signature = owner_signature,
                         .auth_timestamp = auth_timestamp};
  auto admitted = admit(start, handler_.local_id(), true);
  if (!admitted) return std::move(admitted).take_error();
  if (*admitted) begin(start, handler_.local_id(), true, std::move(**admitted));
  return start.epoch;
}

// Tells the others that this member will not take part, so that those who joined do not wait for
// its dealing until the deadline. It publishes directly, since nack needs a session and a refused
// start has none.
void CommitteeOps::nack_start(const CommitteeOpStart& start, const std::string& reason) {
  publish(RM{RM::ReshareAborted{start.wallet_id, start.epoch, reason}});
}

// Who authorised the start (nothing: a wallet without an owner), or why this member does not take
// part in it. Cheap checks first, the owner last.
base::Result<std::optional<Authoriser>> CommitteeOps::admit(const CommitteeOpStart& start, const std::string& author,
                                                            bool local, const base::Result<std::string>* factory_owner) {
  // There are three outcomes: an error means refused, a success with nothing inside means parked,
  // and an Authoriser means the caller goes on with begin. factory_owner is set when resume brings
  // a parked start back with the chain's answer; a start judged with it is not parked again.
  const std::string op(op_name(start.kind));
  const std::string& me = handler_.local_id();
  // Logs the refusal, records its kind and returns the error in one step. The paths that do not
  // use it set last_refusal_ themselves or keep the Invalid set below.
  auto refuse = [&](const std::string& why, StartRefusal kind = StartRefusal::Invalid) {
    last_refusal_ = kind;
    log()->warn("Rejecting {} for wallet {} epoch {} from {}: {}", op, start.wallet_id, start.epoch, author, why);
    return base::Error{"Cannot " + op + " wallet " + start.wallet_id + ": " + why};
  };
  last_refusal_ = StartRefusal::Invalid;
  auto wit = handler_.wallets_.find(start.wallet_id);
  const storage::WalletKeys* keys = wit == handler_.wallets_.end() ? nullptr : &wit->second;

  // Role.
  const bool in_old = contains(start.old_committee, me);
  const bool in_new = contains(start.new_committee, me);
  if (start.kind == CommitteeOpKind::Refresh && !keys) {
    log()->warn("Refresh init for unknown wallet {}", start.wallet_id);
    last_refusal_ = StartRefusal::NotHeld;
    return base::Error{"wallet not held"};
  }
  if (!in_old && !in_new) {
    log()->debug("Not involved in {} for wallet {}", op, start.wallet_id);
    return base::Error{"not involved"};
  }
  if (in_old && !keys) return refuse("this member holds no keys for the wallet", StartRefusal::NotHeld);

  // Sender: an old member.
  const auto& old_committee = keys ? sorted(keys->participants) : start.old_committee;
  // With a record the stored committee decides who may initiate. A joining member has none and
  // measures the author against the list in the start; there the owner's proof and the owner its
  // dealers name have to carry the change.
  if (!contains(old_committee, author))
    return refuse("the initiator " + author + " is not a member of the committee", StartRefusal::Unauthorised);

  // The wallet as stored.
  if (keys) {
    // Answered before the comparison with the record. For a start from another member the refusal
    // is also published, so the rest of the committee need not wait for a dealing that will not
    // come.
    if (keys->use_ecdsa) {
      if (!local) nack_start(start, "refused:ecdsa");
      // The handler's refusal names the operation and the wallet itself.
      std::string why = *handler_.ecdsa_maintenance_refusal(start.wallet_id, op);
      log()->warn("Rejecting {} for wallet {} epoch {} from {}: {}", op, start.wallet_id, start.epoch, author, why);
      return base::Error{why};
    }
    if (start.curve != wire_curve(*keys)) return refuse("curve differs from the stored wallet's");
    // Identifiers are places in this list, so two members with different old committees would
    // compute different identifiers for the same dealers and their shares would not combine.
    if (start.old_committee != old_committee) return refuse("old committee differs from the stored one");
    if (start.threshold != keys->threshold)
      return refuse("threshold " + std::to_string(start.threshold) + " differs from the wallet's " +
                    std::to_string(keys->threshold));
  }

  // Structure.
  if (start.old_committee != sorted(start.old_committee) || start.new_committee != sorted(start.new_committee) ||
      start.removed != sorted(start.removed) || has_duplicates(start.old_committee) ||
      has_duplicates(start.new_committee) || has_duplicates(start.removed))
    return refuse("committee lists must be sorted and name each member once");
  std::vector<std::string> dealers;
  for (const auto& r : start.removed)
    if (!contains(start.old_committee, r)) return refuse("removed member " + r + " is not a member");
  // Each old member has to be either kept or removed, and not both. Old A, B, C with removed C and
  // new A, B, D passes and leaves A and B as dealers; leaving C out of both lists, or naming it in
  // both, is refused.
  for (const auto& m : start.old_committee) {
    const bool removed = contains(start.removed, m);
    if (!removed && !contains(start.new_committee, m)) return refuse("member " + m + " is neither kept nor removed");
    if (removed && contains(start.new_committee, m)) return refuse("member " + m + " is both kept and removed");
    if (!removed) dealers.push_back(m);
  }
  // Identifiers are 16-bit numbers starting at 1, which bounds the committee at 0xFFFF. A
  // threshold above the committee's size could never be met.
  if (start.threshold < 2 || start.threshold > start.new_committee.size() || start.new_committee.size() > 0xFFFF)
    return refuse("threshold " + std::to_string(start.threshold) + " does not fit a committee of " +
                  std::to_string(start.new_committee.size()));
  // Recomputing the shares takes at least threshold old shares, and only staying members deal.
  // initiate_reshare checks the same for local requests; this covers starts that come from others.
  if (dealers.size() < start.threshold)
    return refuse("only " + std::to_string(dealers.size()) + " members stay, the threshold is " +
                  std::to_string(start.threshold));

  // Epoch.
  const std::uint64_t floor = epoch_floor(start.wallet_id);
  if (CommitteeOpSession* joined = find(start.wallet_id, start.epoch);
      joined && !keys && replaces_stale_join(*joined, start, author)) {
    // A joiner learns whether the wallet has an owner only from its dealers, so it took the first
    // start it saw; one from a member that cannot propose an automatic reshare gives way to the
    // coordinator's, which the members that hold the wallet are carrying out.
    log()->info("The {} of wallet {} epoch {} from {} replaces the one from {}, who does not coordinate its members",
                op, start.wallet_id, start.epoch, author, joined->initiator);
    // The replaced session has to go before the two checks below, which would otherwise turn the
    // new start away as already joined or as running beside another one. The floor computed above
    // stays right, because the replaced session was still collecting and did not count towards it.
    auto& per_wallet = sessions_[start.wallet_id];
    per_wallet.erase(start.epoch);
    if (per_wallet.empty()) sessions_.erase(start.wallet_id);
  }
  // Gossip may deliver a start again, and a second join would throw away the dealings collected so
  // far. The status does not matter here: a failed session also holds its epoch until tick removes
  // it.
  if (find(start.wallet_id, start.epoch)) {
    log()->debug("Already joined the {} of wallet {} at epoch {}", op, start.wallet_id, start.epoch);
    last_refusal_ = StartRefusal::Conflict;
    return base::Error{"already joined"};
  }
  // The cap counts from the floor, parked sessions included: a member that withholds its
  // acknowledgement leaves sessions parked, and they must never use up the room for the next one.
  // A member that joins holds no epoch to count from.
  if (start.epoch <= floor || (keys && start.epoch > floor + kMaxEpochStep)) {
    if (!local) nack_start(start, "refused:epoch-floor:" + std::to_string(floor));
    return refuse("epoch " + std::to_string(start.epoch) + " is not above " + std::to_string(floor) +
                      (keys ? " or more than " + std::to_string(kMaxEpochStep) + " above it" : ""),
                  StartRefusal::Conflict);
  }
  if (has_open_session(start.wallet_id)) {
    log()->debug("Reshare already in progress for wallet {}", start.wallet_id);
    last_refusal_ = StartRefusal::Conflict;
    return base::Error{"Cannot " + op + " wallet " + start.wallet_id + ": another refresh or reshare is in progress"};
  }
  // A join: nothing stored vouches for the committee the start names, so it counts against its
  // initiator and the joins pending here before anything else is spent on it. A start that waited
  // for its owner was counted against its initiator when it came; it checks only the room again.
  if (!keys) {
    const auto initiator = factory_owner ? std::nullopt : std::optional<std::string>(author);
    // The second field marks an initiator this agent does not otherwise work with, so that
    // strangers can have a tighter limit. A resumed start does not meet its own place in
    // pending_join_runs, because resume takes the wallet's starts out of the parked list first.
    const DkgStarter from{initiator, !handler_.works_with(author)};
    if (auto capped = join_caps_.admit(from, start.new_committee.size(), pending_join_runs(), CommitteeClock::now()))
      return refuse(*capped, StartRefusal::Limited);
  }

  // The owner's proof, last: it may ask the chain. A proof authorises one operation, so one this
  // agent has seen used, by whatever road, is refused before it costs a recovery. This member's own
  // starts come from its API, which spent the proof in this same record before handing the start
  // over, or from its maintenance, with a proof made for that start.
  auto& used = handler_.used_proofs();
  // A plain look that records nothing. The proof is marked as used by consume at the end, after
  // all checks that could still refuse or park the start, so that a start turned away or waiting
  // does not use up its proof.
  if (!local && used.contains(start.owner_signature))
    return refuse("owner proof already used", StartRefusal::Unauthorised);
  auto authoriser = check_owner(start, author, factory_owner);
  if (!authoriser) return refuse(authoriser.error(), StartRefusal::Unauthorised);
  if (!*authoriser) {
    // Its owner must come from the chain: everything above runs again when it has.
    if (auto full = park(start, author, local)) return refuse(*full, StartRefusal::Limited);
    return std::optional<Authoriser>{};
  }
  // Counted only once the proof passed: starts with proofs the owner never made take nothing of
  // the owner's room.
  if (start.kind == CommitteeOpKind::Refresh) {
    // Applies per wallet and to refreshes alone; a reshare does not count here.
    if (auto limited = handler_.rate_limiter().check_refresh(start.wallet_id))
      return refuse(limited->text(), StartRefusal::Limited);
  }
  // Charged to the start's initiator, so no one member fills the record.
  const auto charged = crypto::UsedProofs::Author::member(author);
  // Checks and records in one step. AlreadyUsed is an error for a received start but expected for
  // a local one, whose proof the API has recorded before. Full refuses the start for lack of room,
  // because a proof that cannot be remembered could be presented a second time.
  switch (used.consume(start.owner_signature, start.auth_timestamp, unix_now(), charged)) {
    case crypto::UsedProofs::Outcome::Fresh: break;
    case crypto::UsedProofs::Outcome::AlreadyUsed:
      // Used meanwhile, by this agent's API.
      if (!local) return refuse("owner proof already used", StartRefusal::Unauthorised);
      break;
    case crypto::UsedProofs::Outcome::Full:
      return refuse("too many recent owner proofs: " + used.full_reason(charged), StartRefusal::Limited);
  }
  return authoriser;
}

// Answers without waiting: from the cache while the entry is fresh, else from what the chain
// client already has. Nothing means that the chain has to be asked. With no client the result is
// an error and not nothing, so code that goes on to call owner_lookup_ after an empty answer can
// rely on it being set.
std::optional<base::Result<std::string>> CommitteeOps::factory_owner_now(const std::string& wallet_id) {
  const auto now = CommitteeClock::now();
  if (auto c = owner_cache_.find(wallet_id); c != owner_cache_.end() && now - c->second.second < kCommitteeOwnerCacheTtl)
    return base::Result<std::string>(c->second.first);
  if (!owner_lookup_) return base::Result<std::string>(base::Error{"no chain client configured"});
  if (auto at_hand = owner_lookup_->owner_at_hand(wallet_id)) return base::Result<std::string>(std::move(*at_hand));
  return std::nullopt;
}

// Failed lookups are not kept either, so the next question goes to the chain again.
void CommitteeOps::keep_owner(const std::string& wallet_id, const base::Result<std::string>& owner) {
  // No owner yet is not kept: a wallet a member joins may be registered any moment.
  if (owner && *owner != kNoOwner) owner_cache_.insert_or_assign(wallet_id, std::pair{*owner, CommitteeClock::now()});
}

std::optional<std::string> CommitteeOps::park(const CommitteeOpStart& start, const std::string& author, bool local) {
  // Creates the list if the wallet has none yet; it is erased again below when the start is
  // refused, so refusals leave no empty entries behind.
  auto& waiting = parked_[start.wallet_id];
  const bool first = waiting.empty();
  std::size_t from_sender = 0;
  // Counts the author's waiting starts over all wallets, since a cap per wallet alone would let
  // one sender fill the list by naming many wallets.
  for (const auto& [wallet, starts] : parked_)
    from_sender += static_cast<std::size_t>(
        std::count_if(starts.begin(), starts.end(), [&](const ParkedStart& p) { return p.author == author; }));
  std::optional<std::string> full;
  // Three limits, tested in this order: this wallet, this sender, all together. The text of the
  // first one reached goes back as the reason, and admit reports it as a refusal.
  if (waiting.size() >= kParkedStartsPerWallet) {
    full = std::to_string(waiting.size()) + " starts of this wallet are waiting for its owner from the chain (max " +
           std::to_string(kParkedStartsPerWallet) + ")";
  } else if (from_sender >= kParkedStartsPerSender) {
    full = std::to_string(from_sender) + " starts from " + author +
           " are waiting for their wallets' owners from the chain (max " + std::to_string(kParkedStartsPerSender) + ")";
  } else if (parked_count_ >= kParkedStarts) {
    full = std::to_string(parked_count_) + " starts are waiting for their wallets' owners from the chain (max " +
           std::to_string(kParkedStarts) + ")";
  }
  if (full) {
    if (first) parked_.erase(start.wallet_id);
    return full;
  }
  log()->info("{} of wallet {} epoch {} from {} waits for the wallet's owner from the chain", op_name(start.kind),
              start.wallet_id, start.epoch, author);
  waiting.push_back(ParkedStart{start, author, local});
  // The start and the count have to be in place before the lookup begins, because a lookup that
  // answers at once runs resume inside the call below and takes both back.
  ++parked_count_;
  if (!first) return std::nullopt;  // the lookup under way answers for this one too
  // The answer may come at once: `waiting` is not used after this.
  owner_lookup_->wallet_owner_then(start.wallet_id, kOwnerLookupTimeout,
                                   [this, alive = std::weak_ptr<char>(alive_),
                                    wallet_id = start.wallet_id](base::Result<std::string> owner) {
                                     // The lookup can outlive this object. alive_ goes when the
                                     // object goes, so an expired pointer means that this must not
                                     // be touched any more.
                                     if (alive.expired()) return;
                                     resume(wallet_id, owner);
                                   });
  return std::nullopt;
}

void CommitteeOps::resume(const std::string& wallet_id, const base::Result<std::string>& factory_owner) {
  // Takes the whole list out before any start is judged. The starts then no longer hold places in
  // pending_join_runs, and changes to parked_ cannot disturb the loop.
  auto node = parked_.extract(wallet_id);
  if (node.empty()) return;
  parked_count_ -= node.mapped().size();
  keep_owner(wallet_id, factory_owner);
  for (auto& p : node.mapped()) {
    // All checks run again, because wallets, epochs and sessions may have changed during the wait.
    // When two starts of one wallet waited, the first to be admitted opens a session and the
    // second is then refused as already joined or as a change beside an open one.
    auto admitted = admit(p.start, p.author, p.local, &factory_owner);
    if (admitted && *admitted) {
      begin(p.start, p.author, p.local, std::move(**admitted));
    } else if (!admitted && p.local) {
      // This member's own start was answered with its epoch while it waited: its refusal reaches
      // the caller as the later refusals of a start do.
      handler_.emit(KeyRefreshFailed{p.start.wallet_id, p.start.epoch, admitted.error()});
    }
  }
}

// Used for upkeep, where the caller can come back later: nothing means that a lookup is under way
// and the question should be put again. A value or an error is a final answer for this call.
std::optional<base::Result<std::string>> CommitteeOps::wallet_owner(const std::string& wallet_id) {
  const auto now = CommitteeClock::now();
  // Drops stale answers first, so that take_answer below cannot return one older than the cache
  // lifetime. These answers are held apart from owner_cache_ because they include failures and
  // wallets with no owner, which the cache leaves out.
  std::erase_if(maintenance_answers_, [&](const auto& kv) { return now - kv.second.second >= kCommitteeOwnerCacheTtl; });
  auto take_answer = [&]() -> std::optional<base::Result<std::string>> {
    auto it = maintenance_answers_.find(wallet_id);
    if (it == maintenance_answers_.end()) return std::nullopt;
    auto answer = it->second.first;
    if (!answer) maintenance_answers_.erase(it);  // a failed lookup is reported once, then asked again
    return answer;
  };
  bool asked = false;
  auto owner = handler_.wallet_owner(wallet_id, [&]() -> base::Result<std::string> {
    if (auto known = factory_owner_now(wallet_id)) return std::move(*known);
    if (auto answer = take_answer()) return std::move(*answer);
    // insert reports true for the first question alone, so repeated calls while a lookup runs do
    // not start more of them. The callback removes the mark, after which a new lookup may start.
    if (maintenance_asking_.insert(wallet_id).second) {
      auto done = [this, alive = std::weak_ptr<char>(alive_), wallet_id](base::Result<std::string> answer) {
        if (alive.expired()) return;
        maintenance_asking_.erase(wallet_id);
        keep_owner(wallet_id, answer);
        maintenance_answers_.insert_or_assign(wallet_id, std::pair{std::move(answer), CommitteeClock::now()});
      };
      owner_lookup_->wallet_owner_then(wallet_id, kOwnerLookupTimeout, std::move(done));
    }
    if (auto answer = take_answer()) return std::move(*answer);  // it may have answered at once
    // Tells a pending lookup apart from a real failure. The error on the next line does not reach
    // the caller, because the flag turns the whole result into nothing.
    asked = true;
    return base::Error{"asked"};
  });
  if (asked) return std::nullopt;
  if (!owner) return base::Result<std::string>(std::move(owner).take_error());
  return base::Result<std::string>(std::move(owner->address));
}

// Finds out who signed the start and whether that signer may change this wallet. Success with
// nothing inside asks admit to park the start. The signer is settled before the owner is looked
// up, so a proof that does not recover costs no question to the chain.
base::Result<std::optional<Authoriser>> CommitteeOps::check_owner(const CommitteeOpStart& start,
                                                                  const std::string& author,
                                                                  const base::Result<std::string>* factory_owner) {
  const bool refresh = start.kind == CommitteeOpKind::Refresh;
  // Each text is rebuilt from the start as received: a proof over another change recovers another
  // signer, never the claimed one.
  const auto actions = owner_actions(start);
  std::optional<std::string> signer;
  std::string failure;
  // Tries each text until one yields a signer that resolves to the claimed address. The first
  // failure is the one kept, so for a swap of one member the error speaks of the full reshare text
  // and not of the recover text tried after it.
  for (const auto& action : actions) {
    auto recovered = crypto::auth::recover_owner_both_formats_at(
        start.wallet_id, action, start.owner_signature, start.auth_timestamp, unix_now(),
        network::registry::chain_id(), network::registry::wallet_factory(), start.owner_address);
    if (!recovered) {
      if (failure.empty()) failure = "auth verification failed: " + recovered.error();
      continue;
    }
    signer = recovered->resolve(start.owner_address, start.wallet_id, action);
    if (signer) break;
    // The reshare text names the change in full: that is the one to report.
    if (failure.empty()) failure = "auth mismatch (claimed " + start.owner_address + ") for the action \"" + action + "\"";
  }
  if (!signer) {
    // Only on the way out: say so when the proof is one of the unbound texts a reshare used to take.
    if (!refresh) {
      // Changes the wording of the refusal and nothing else: each path through this block still
      // ends in an error. The caller learns which text has to be signed.
      for (std::string_view plain : {"reshare", "recover"}) {
        auto recovered = crypto::auth::recover_owner_both_formats_at(
            start.wallet_id, plain, start.owner_signature, start.auth_timestamp, unix_now(),
            network::registry::chain_id(), network::registry::wallet_factory(), start.owner_address);
        if (recovered && recovered->resolve(start.owner_address, start.wallet_id, plain))
          return base::Error{"the proof signs the plain action \"" + std::string(plain) +
                             "\", which does not name the committee change; it must sign \"" + actions.front() +
                             "\""};
      }
    }
    return base::Error{failure};
  }

  // A member that joins holds no record, and the factory's may be a registrar's: the dealers, which
  // hold records, name the owner with their dealings, and the signer is checked against that.
  if (!handler_.wallets_.contains(start.wallet_id)) {
    log()->info("Reshare proof of wallet {} verified (signer: {}); the owner is the one its dealers name",
                start.wallet_id, *signer);
    // No owner is known yet; the signer travels with the session until settle_owner compares it
    // with the owner the dealers name. Members that hold the wallet do not come this way.
    return std::optional<Authoriser>(Authoriser{.owner = std::nullopt, .from_dealers = true, .signer = *signer});
  }
  // The record decides without the chain; else the answer the start came back with, or one at hand.
  std::optional<base::Result<std::string>> known;
  // The callback answers when the stored record does not name an owner. known stays empty if the
  // answer was not at hand, and that is what sets a wait apart from a failed lookup on the next
  // line. A resumed start uses the answer it brought, so it cannot be parked twice.
  auto owner = handler_.wallet_owner(start.wallet_id, [&]() -> base::Result<std::string> {
    if (factory_owner) return *factory_owner;
    known = factory_owner_now(start.wallet_id);
    return known ? *known : base::Result<std::string>(base::Error{"not at hand"});
  });
  if (!owner && !factory_owner && !known) return std::optional<Authoriser>{};  // to be asked off the loop
  if (!owner) return base::Error{"on-chain ownership lookup failed: " + owner.error()};
  // Without an owner no signature can decide, so the right to start rests on who the author is and
  // on what check_unowned confirms. The empty Authoriser records that nobody owned the wallet.
  if (owner->address == kNoOwner) {
    if (auto why = check_unowned(start, author)) return base::Error{"wallet has no registered owner, " + *why};
    return std::optional<Authoriser>(Authoriser{});
  }
  const char* whose = owner->recorded ? "the wallet's creator" : "on-chain owner";
  // Compares as addresses and not as text, so a different spelling of the same address does not
  // fail the check.
  if (!crypto::auth::same_address(*signer, owner->address))
    return base::Error{"signer " + *signer + " does not match " + whose + " " + owner->address};
  log()->info("{} authorized for wallet {} (signer: {}, {}: {})", refresh ? "Refresh" : "Reshare", start.wallet_id,
              *signer, whose, owner->address);
  return std::optional<Authoriser>(Authoriser{owner->address});
}

// True when a joining member should drop the start it took first. Both starts have to be reshares,
// and the session in place must still be collecting in a wallet this member did not hold. The
// earlier initiator must not be the coordinator of its own start, and the new author must be that
// of the new one, so two starts cannot displace each other in turn.
bool CommitteeOps::replaces_stale_join(const CommitteeOpSession& joined, const CommitteeOpStart& start,
                                       const std::string& author) const {
  if (start.kind != CommitteeOpKind::Reshare || joined.kind != CommitteeOpKind::Reshare) return false;
  if (!joined.owner_from_dealers || joined.held_wallet || joined.status != CommitteeOpStatus::Collecting) return false;
  if (joined.initiator == author) return false;
  return joined.initiator != maintenance::maintenance_coordinator(joined.old_committee, joined.removed) &&
         author == maintenance::maintenance_coordinator(start.old_committee, start.removed);
}

// A wallet nobody owns: its maintenance coordinator, and only it, keeps it up. Why not, or nothing.
std::optional<std::string> CommitteeOps::check_unowned(const CommitteeOpStart& start, const std::string& author) {
  const auto now = CommitteeClock::now();
  if (start.kind == CommitteeOpKind::Refresh) {
    const std::string coordinator = maintenance::maintenance_coordinator(start.old_committee);
    if (author != coordinator)
      return "and only its maintenance coordinator " + coordinator + " may refresh it, not " + author;
    // The wait counts from the last refresh accepted here. If the spacing were 600 s and 200 s had
    // passed, the text would give both numbers. Entries older than the spacing are dropped by
    // tick.
    if (auto last = unowned_refreshed_.find(start.wallet_id);
        last != unowned_refreshed_.end() && now - last->second < unowned_refresh_spacing_)
      return "and it was refreshed " +
             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - last->second).count()) +
             " s ago: at most one refresh every " + std::to_string(unowned_refresh_spacing_.count()) + " s";
    // Accepting a refresh also records it, so this method is not a pure check: a second call for
    // the same wallet within the spacing is refused. Call it once per start, when nothing but the
    // last checks is left.
    unowned_refreshed_.insert_or_assign(start.wallet_id, now);
    log()->info("Refresh of unowned wallet {} by its maintenance coordinator {} accepted", start.wallet_id, author);
    return std::nullopt;
  }
  // The check is supplied from outside; without it, automatic reshares of unowned wallets are
  // turned down.
  if (!unowned_reshare_check_) return "and this member takes part in no automatic reshare";
  // The proposer has no choice: the coordinator of the members that stay.
  const std::string proposer = maintenance::maintenance_coordinator(start.old_committee, start.removed);
  if (author != proposer)
    return "and only the maintenance coordinator of the members that stay, " + proposer +
           ", may propose its automatic reshare, not " + author;
  // The author's role is not enough. This member also has to reach the same view by itself that
  // the removed members are dead and the replacements are the right ones.
  if (auto refused = unowned_reshare_check_(start))
    return "and this member does not confirm the automatic reshare: " + *refused;
  log()->info("Automatic reshare of unowned wallet {} confirmed here: removed [{}] dead, replacements [{}] as ranked",
              start.wallet_id, joined(start.removed), joined(added_members(start)));
  return std::nullopt;
}

// Opens the session for an admitted start. It relies on admit for sorted lists, a fitting
// threshold and a free epoch and checks none of this again.
void CommitteeOps::join(const CommitteeOpStart& start, const std::string& author, Authoriser authoriser) {
  const std::string& me = handler_.local_id();
  CommitteeOpSession s;
  s.authoriser = std::move(authoriser.owner);
  s.owner_from_dealers = authoriser.from_dealers;
  s.proof_signer = std::move(authoriser.signer);
  s.kind = start.kind;
  s.wallet_id = start.wallet_id;
  s.epoch = start.epoch;
  s.curve = start.curve;
  s.threshold = start.threshold;
  s.initiator = author;
  s.old_committee = start.old_committee;
  s.new_committee = start.new_committee;
  s.removed = start.removed;
  // Keeps the order of the old committee, so the dealers are sorted as well.
  for (const auto& m : start.old_committee)
    if (!contains(start.removed, m)) s.dealers.push_back(m);
  s.held_wallet = handler_.wallets_.contains(start.wallet_id);
  // A dealer needs a share to deal from, so the stored wallet is required as well as the place in
  // the list. A removed member is neither dealer nor receiver; it waits for the acknowledgements
  // to know when to wipe its share.
  s.dealer = s.held_wallet && contains(s.dealers, me);
  s.receiver = contains(s.new_committee, me);
  s.joined_at = CommitteeClock::now();
  log()->info("🔄 Joining {} for wallet {} epoch {} (dealer={}, receiver={}, initiator {})", op_name(s.kind),
              s.wallet_id, s.epoch, s.dealer, s.receiver, author);
  // The session is placed in the map before dealing, since the methods called from deal work on
  // the stored session. The reference survives deal: at least two dealers are needed, so this
  // member's own dealing cannot complete the set and lead to a switch that erases the session.
  auto& slot = sessions_[s.wallet_id][s.epoch];
  slot = std::move(s);
  deal(slot);
  // Comes last, once this member's own dealing is in. A replayed message can complete the change
  // and erase the session, so slot must not be used after this.
  replay_early(start.wallet_id);
}

void CommitteeOps::deal(CommitteeOpSession& session) {
  if (!session.dealer) return;
  const storage::WalletKeys& keys = handler_.wallets_.at(session.wallet_id);
  auto dealt = session.curve == topics::CurveType::Ed25519 ? deal_suite<Ed>(session, keys)
                                                            : deal_suite<Secp>(session, keys);
  if (!dealt) {
    log()->error("Cannot deal for the {} of wallet {}: {}", op_name(session.kind), session.wallet_id, dealt.error());
    // Fails the session here and tells the others. The new shares need all dealers, so they could
    // not finish without this one.
    nack(session, "dealer-error:" + dealt.error());
  }
}

template <class C>
base::Result<void> CommitteeOps::deal_suite(CommitteeOpSession& session, const storage::WalletKeys& keys) {
  const auto* key = key_package_of<C>(keys);
  if (!key) return base::Error{"no key package for the wallet's curve"};
  const std::string& me = handler_.local_id();
  // The stored share belongs to the identifier it was made for. If this member's place in the old
  // committee gave another number, the receivers would combine its dealing at the wrong point, so
  // it does not deal at all.
  if (!(key->identifier == *identifier_in<C>(session.old_committee, me)))
    return base::Error{"stored identifier does not match the committee order"};
  // Dealers are numbered by the old committee and receivers by the new one. When old A, B, C
  // becomes new B, C, D, member B deals as 2 and receives as 1. Mixing the two lists would produce
  // shares that do not verify.
  const auto dealers = identifiers_of<C>(session.old_committee, session.dealers);
  const auto receivers = identifiers_of<C>(session.new_committee, session.new_committee);
  auto shares = frost::redistribute::deal<C>(*key, dealers, receivers, session.threshold);
  if (!shares) return std::move(shares).take_error();
  const auto deadline = session.joined_at + kDealingsDeadline;
  // The shares come in the order of the receivers, which were built from new_committee, so index j
  // names the same member in both.
  for (std::size_t j = 0; j < session.new_committee.size(); ++j) {
    const std::string& to = session.new_committee[j];
    auto json = frost::json::to_json<C>((*shares)[j]);
    WipedBytes text(json.expose().begin(), json.expose().end());
    // The outer value says that this dealer names an owner, the inner one who it is; an empty
    // inner value states that the wallet has none. A joining member has to tell that apart from a
    // dealer that says nothing.
    const std::optional<std::optional<std::string>> owner(std::in_place, session.authoriser);
    if (to == me) {
      // This member's own dealing takes the same path and the same checks as one from outside. If
      // it fails there, the session has already been refused and no more shares are sent.
      take_dealing(session, me, std::move(text), owner);
      if (session.status == CommitteeOpStatus::Failed) return {};
      continue;
    }
    log()->info("   Sending {} dealing to {} ({} bytes) via direct messaging", op_name(session.kind), to, text.size());
    // Each share goes to its receiver's direct topic and not to the shared one, as it is secret.
    // The deadline counts from the moment of joining, as does the receivers' timeout in tick, so a
    // dealing that would come too late is not kept waiting.
    handler_.send_direct(
        to, base::compact::encode<WipedBytes>(RM{RM::ReshareShare{session.wallet_id, session.epoch, me, to, std::move(text), {owner}}}),
        committee_op_request(session.wallet_id, session.epoch), deadline);
  }
  handler_.flush_direct_messages();
  return {};
}

// ---------------------------------------------------------------------------------------------
// Intake

void CommitteeOps::handle(std::span<const std::uint8_t> data, const std::optional<p2p::PeerId>& source) {
  // Entry for all messages on the refresh topic. Bytes that do not decode, or that come without a
  // sender, are dropped before any state changes.
  auto decoded = base::compact::decode<RM>(data);
  if (!decoded) {
    log()->warn("Failed to deserialize refresh message: {}", decoded.error());
    return;
  }
  if (!source) {
    log()->warn("Dropping a refresh message without a sender");
    return;
  }
  // The checks that follow rely on this id, taken from the network's source, and not on names
  // written inside the message.
  const std::string author = handler_.peer_text(*source);
  std::visit(
      [&](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, RM::InitRefresh>) {
          log()->info("Received key refresh init for wallet {} epoch {} (auth: {})", m.wallet_id, m.epoch,
                      m.owner_address);
          // Looked up before admit because refresh_start needs the stored wallet to fill in
          // committee, curve and threshold. The message has none of them.
          auto it = handler_.wallets_.find(m.wallet_id);
          if (it == handler_.wallets_.end()) {
            log()->debug("Refresh init for unknown wallet {}", m.wallet_id);
            return;
          }
          auto start = refresh_start(m.wallet_id, it->second, m.epoch, m.owner_address, m.owner_signature,
                                     m.auth_timestamp);
          // Both levels have to be tested: an error was refused, an empty success was parked and
          // continues in resume. For a received start neither needs an answer from here.
          if (auto admitted = admit(start, author, false); admitted && *admitted)
            begin(start, author, false, std::move(**admitted));
        } else if constexpr (std::is_same_v<M, RM::RefreshRound>) {
          log()->warn("Ignoring legacy RefreshRound for wallet {} from {}", m.wallet_id, author);
        } else if constexpr (std::is_same_v<M, RM::Complete>) {
          on_ack(author, m.wallet_id, m.epoch, m.transcript);
        } else if constexpr (std::is_same_v<M, RM::InitReshare>) {
          log()->info("🔄 Received reshare init for wallet {} epoch {} — removing [{}], new committee size {} (auth: {})",
                      m.wallet_id, m.epoch, joined(m.removed_members), m.new_committee.size(), m.owner_address);
          CommitteeOpStart start{.kind = CommitteeOpKind::Reshare,
                                 .wallet_id = m.wallet_id,
                                 .epoch = m.epoch,
                                 .old_committee = m.old_committee,
                                 .new_committee = m.new_committee,
                                 .removed = m.removed_members,
                                 .curve = m.curve,
                                 .threshold = m.threshold,
                                 .owner_address = m.owner_address,
                                 .owner_signature = m.owner_signature,
                                 .auth_timestamp = m.auth_timestamp};
          if (auto admitted = admit(start, author, false); admitted && *admitted)
            begin(start, author, false, std::move(**admitted));
        } else if constexpr (std::is_same_v<M, RM::ReshareShare>) {
          on_dealing(m, author);
        } else if constexpr (std::is_same_v<M, RM::ReshareComplete>) {
          on_switch_notice(author, m);
        } else {
          on_nack(author, m);
        }
      },
      decoded->body);
}

// Holds a dealing or an acknowledgement that overtook its start. Limits apply to the wallet, to
// all wallets together, to one sender within the wallet and to one sender everywhere, so that one
// peer cannot take the room of the others. A message over a limit is dropped.
void CommitteeOps::buffer_early(const std::string& wallet_id, const std::string& author, RM message) {
  auto& list = early_[wallet_id];
  if (list.size() >= kEarlyCommitteeMessagesPerWallet || early_count_ >= kEarlyCommitteeMessages) {
    log()->warn("Early refresh message for wallet {} from {} dropped: buffer full", wallet_id, author);
    return;
  }
  const auto from_author = [&](const std::vector<Early>& l) {
    return static_cast<std::size_t>(std::count_if(l.begin(), l.end(), [&](const Early& e) { return e.author == author; }));
  };
  if (from_author(list) >= kEarlyCommitteeMessagesPerSender) {
    log()->warn("Early refresh message for wallet {} from {} dropped: {} already held from that peer", wallet_id,
                author, kEarlyCommitteeMessagesPerSender);
    return;
  }
  std::size_t everywhere = 0;
  for (const auto& [_, l] : early_) everywhere += from_author(l);
  if (everywhere >= kEarlyCommitteeMessagesFromOneSender) {
    log()->warn("Early refresh message for wallet {} from {} dropped: {} already held from that peer", wallet_id,
                author, kEarlyCommitteeMessagesFromOneSender);
    return;
  }
  list.push_back(Early{author, std::move(message), CommitteeClock::now()});
  ++early_count_;
}

void CommitteeOps::replay_early(const std::string& wallet_id) {
  auto it = early_.find(wallet_id);
  if (it == early_.end()) return;
  // The list is moved out and its entry erased before the replay, because a message for another
  // epoch still finds no session and goes back into early_ during the loop. It then counts anew
  // and its lifetime starts again.
  auto list = std::move(it->second);
  early_.erase(it);
  // The min keeps the unsigned counter from wrapping below zero, should it ever lag behind the
  // lists.
  early_count_ -= std::min(early_count_, list.size());
  for (auto& e : list) {
    if (auto* share = std::get_if<RM::ReshareShare>(&e.message.body)) {
      on_dealing(*share, e.author);
    } else if (auto* ack = std::get_if<RM::Complete>(&e.message.body)) {
      on_ack(e.author, ack->wallet_id, ack->epoch, ack->transcript);
    }
  }
}

void CommitteeOps::on_dealing(const RM::ReshareShare& m, const std::string& author) {
  const std::string& me = handler_.local_id();
  // Dropped without a log line, as a dealing for somebody else is no concern of this member.
  if (m.for_agent != me) return;
  log()->info("📨 Received dealing for wallet {} epoch {} from {}", m.wallet_id, m.epoch, m.from_agent);
  // The name inside must be the peer that sent the message; otherwise a member could deal in the
  // name of another.
  if (m.from_agent != author) {
    log()->warn("Dropping dealing for wallet {}: it names {} but came from {}", m.wallet_id, m.from_agent, author);
    return;
  }
  CommitteeOpSession* s = find(m.wallet_id, m.epoch);
  if (!s) {
    log()->warn("Dealing for wallet {} epoch {} arrived before its start — buffering", m.wallet_id, m.epoch);
    buffer_early(m.wallet_id, author, RM{m});
    return;
  }
  // After staging, further dealings are of no use: the keys are combined and the transcript is
  // fixed. Failed and parked sessions are left alone as well.
  if (!s->receiver || s->status != CommitteeOpStatus::Collecting) {
    log()->debug("Dealing for wallet {} epoch {} from {} not needed ({})", m.wallet_id, m.epoch, author,
                 to_string(s->status));
    return;
  }
  if (!contains(s->dealers, author)) {
    log()->warn("Dropping dealing for wallet {} epoch {}: {} is not a dealer", m.wallet_id, m.epoch, author);
    return;
  }
  take_dealing(*s, author, m.share_data, m.owner.value);
}

// Takes one dealing, this member's own or a received one. named is the owner the dealer states and
// matters only when this member learns the owner from its dealers. A faulty dealing ends the
// session at once, since the set cannot be completed without that dealer.
void CommitteeOps::take_dealing(CommitteeOpSession& session, const std::string& dealer, WipedBytes json,
                                std::optional<std::optional<std::string>> named) {
  if (session.owner_from_dealers && named && *named) {
    auto address = storage::address_text(**named);
    if (!address || *address == kNoOwner) {
      log()->error("Bad dealing from {} for wallet {} epoch {}: the owner it names is not an account address", dealer,
                   session.wallet_id, session.epoch);
      nack(session, "bad-owner:" + dealer);
      return;
    }
    // Stores the address in one standard spelling, so that dealers who write the same address
    // differently count as agreeing in settle_owner.
    named->emplace(std::move(*address));
  }
  if (auto it = session.dealings.find(dealer); it != session.dealings.end()) {
    // A repeat has to match in the owner too where the owner comes from the dealers. A dealer that
    // sends the same share but names another owner counts as having sent two different dealings.
    const bool same_owner = !session.owner_from_dealers || session.named_owners[dealer] == named;
    if (base::secret_equal(it->second, json) && same_owner) return;  // a repeat
    log()->error("Dealer {} sent two different dealings for wallet {} epoch {}", dealer, session.wallet_id,
                 session.epoch);
    nack(session, "equivocation:" + dealer);
    return;
  }
  const std::string_view text(reinterpret_cast<const char*>(json.data()), json.size());
  auto fault = session.curve == topics::CurveType::Ed25519 ? check_dealing<Ed>(session, dealer, text)
                                                          : check_dealing<Secp>(session, dealer, text);
  if (fault) {
    log()->error("Bad dealing from {} for wallet {} epoch {}: {}", dealer, session.wallet_id, session.epoch, *fault);
    nack(session, *fault);
    return;
  }
  session.dealings.emplace(dealer, std::move(json));
  if (session.owner_from_dealers) session.named_owners.insert_or_assign(dealer, std::move(named));
  // Waits for all dealers and not just for threshold many, because each member has to combine the
  // same set to reach the same transcript. stage can end in a switch that erases the session, so
  // nothing may follow this call that uses it.
  if (session.dealings.size() == session.dealers.size()) stage(session);
}

// Decides for a joining member who owns the wallet and whether the proof came from that owner.
// False has two meanings: the start was refused and the session has failed, or the chain's answer
// is still awaited and the session goes on collecting. In the second case the callback calls stage
// again.
bool CommitteeOps::settle_owner(CommitteeOpSession& session) {
  const std::string op(op_name(session.kind));
  auto refuse = [&](const std::string& why, const std::string& reason) {
    log()->error("Refusing to join the {} of wallet {} epoch {} from {}: {}", op, session.wallet_id, session.epoch,
                 session.initiator, why);
    nack(session, reason);
    return false;
  };
  // An empty key stands for the statement that the wallet has no owner. Dealers that said nothing
  // about it are left out, so they neither support nor contradict anyone.
  std::map<std::optional<std::string>, std::vector<std::string>> naming;  // owner -> the dealers that name it
  for (const auto& [dealer, named] : session.named_owners)
    if (named) naming[*named].push_back(dealer);
  // One dissenting dealer is enough to refuse; a majority does not decide.
  if (naming.size() > 1) {
    std::string who;
    for (const auto& [owner, dealers] : naming)
      who += (who.empty() ? "" : "; ") + joined(dealers) + " name " + owner_text(owner);
    return refuse("its dealers name different owners (" + who + ")", "owner-disagreement:" + who);
  }
  std::optional<std::string> owner;
  std::string whose;
  // Threshold many dealers in agreement settle it without the chain. With threshold 2 and three
  // dealers, two that name X and one that is silent give X; a single one that names X leads to the
  // lookup below.
  if (!naming.empty() && naming.begin()->second.size() >= session.threshold) {
    owner = naming.begin()->first;
    whose = "named by the dealers " + joined(naming.begin()->second);
  } else {
    // Too few dealers name the owner: the others are of an older version and checked the proof
    // against the factory's owner, so this member can only do the same.
    if (!session.factory_owner) {
      if (auto known = factory_owner_now(session.wallet_id)) {
        session.factory_owner = std::move(*known);
      } else if (!session.asking_factory) {
        // Prevents a second lookup for the same session while the first is running.
        session.asking_factory = true;
        log()->info("The {} of wallet {} epoch {} waits for the wallet's owner from the chain: {} of its dealers name "
                    "it, {} needed",
                    op, session.wallet_id, session.epoch, naming.empty() ? 0 : naming.begin()->second.size(),
                    session.threshold);
        // Tells the callback whether it runs inside the call that started the lookup. If so, it
        // just stores the answer and the code below goes on with it; calling stage from there
        // would enter it a second time while the first is still at work.
        auto at_once = std::make_shared<bool>(true);
        owner_lookup_->wallet_owner_then(
            session.wallet_id, kOwnerLookupTimeout,
            [this, alive = std::weak_ptr<char>(alive_), wallet_id = session.wallet_id, epoch = session.epoch,
             at_once](base::Result<std::string> answer) {
              if (alive.expired()) return;
              keep_owner(wallet_id, answer);
              // Looked up again by wallet and epoch, because the session may have been erased or
              // replaced while the chain was asked.
              CommitteeOpSession* s = find(wallet_id, epoch);
              if (!s || !s->asking_factory) return;
              s->asking_factory = false;
              s->factory_owner = std::move(answer);
              if (!*at_once && s->status == CommitteeOpStatus::Collecting) stage(*s);
            });
        *at_once = false;
      }
      // Still waiting, which is no refusal: no nack goes out, and tick ends the session if the
      // answer does not come in time.
      if (!session.factory_owner) return false;
    }
    const auto& factory = *session.factory_owner;
    if (!factory) return refuse("on-chain ownership lookup failed: " + factory.error(), "owner-lookup-failed");
    if (*factory != kNoOwner) owner = storage::address_text(*factory).value_or(*factory);
    whose = "on-chain";
    if (!naming.empty()) {
      const auto& named = naming.begin()->first;
      // Dealers too few to settle the owner still have to agree with the factory. Two addresses
      // are compared as addresses; otherwise the two agree only when neither side has an owner.
      const bool same = named && owner ? crypto::auth::same_address(*named, *owner) : named == owner;
      if (!same)
        return refuse("its dealers " + joined(naming.begin()->second) + " name the owner " + owner_text(named) +
                          ", the wallet factory " + owner_text(owner),
                      "owner-conflict");
    }
  }
  if (owner) {
    // This is where the signer found in check_owner is finally held against the owner. Up to here
    // the session knew merely that somebody had signed this change.
    if (!crypto::auth::same_address(session.proof_signer, *owner))
      return refuse("signer " + session.proof_signer + " does not match the owner " + *owner + " " + whose,
                    "unauthorised:owner-mismatch");
  } else if (auto why = check_unowned(start_of(session), session.initiator)) {
    return refuse("the wallet has no owner (" + whose + "), " + *why, "unauthorised:unowned");
  }
  log()->info("Reshare authorized for wallet {} (signer: {}, owner {}: {})", session.wallet_id, session.proof_signer,
              whose, owner_text(owner));
  // Kept for the staged record and, after the switch, as the creator that a new member writes into
  // its metadata.
  session.authoriser = std::move(owner);
  return true;
}

// Nothing, or the nack reason.
template <class C>
std::optional<std::string> CommitteeOps::check_dealing(const CommitteeOpSession& session, const std::string& dealer,
                                                       std::string_view json) {
  auto share = frost::json::secret_share_from_json<C>(json);
  if (!share) return "bad-share:" + dealer;
  const auto me = *identifier_in<C>(session.new_committee, handler_.local_id());
  const auto dealers = identifiers_of<C>(session.old_committee, session.dealers);
  const auto dealer_id = *identifier_in<C>(session.old_committee, dealer);
  // This first check leaves the expected constant open: it shows that the share fits the dealer's
  // own commitments, this receiver and the threshold, but not that the dealer used its true old
  // share.
  if (!frost::redistribute::verify_dealing<C>(*share, me, session.threshold, dealers, dealer_id, std::nullopt))
    return "bad-share:" + dealer;
  if (session.held_wallet) {
    const auto* pub = public_package_of<C>(handler_.wallets_.at(session.wallet_id));
    if (!pub) return "bad-share:" + dealer;
    auto y = pub->verifying_shares.find(dealer_id);
    // A member that holds the wallet also compares the constant with the dealer's stored verifying
    // share. A joining member cannot, and relies on the commit rule: staying members acknowledge
    // only after this check, and the transcripts must all agree.
    if (y == pub->verifying_shares.end() ||
        !frost::redistribute::verify_dealing<C>(*share, me, session.threshold, dealers, dealer_id, y->second))
      return "constant-mismatch:" + dealer;
  }
  return std::nullopt;
}

void CommitteeOps::stage(CommitteeOpSession& session) {
  // Comes before anything is combined or stored, so a joining member makes no keys for a change it
  // has not seen authorised.
  if (session.owner_from_dealers && !settle_owner(session)) return;
  auto staged = session.curve == topics::CurveType::Ed25519 ? combine_suite<Ed>(session) : combine_suite<Secp>(session);
  if (!staged) {
    log()->error("Cannot stage the {} of wallet {} epoch {}: {}", op_name(session.kind), session.wallet_id,
                 session.epoch, staged.error());
    // The reason is picked by searching the error text for "group key", so rewording that error in
    // the redistribution code would change the nack the others see.
    nack(session, staged.error().find("group key") != std::string::npos ? "group-key-mismatch"
                                                                        : "bad-share:" + staged.error());
    return;
  }
  // The share is stored before the acknowledgement goes out. The others may switch as soon as they
  // have it, and a member that then restarted without the stored share would be left with an old
  // one the committee no longer uses.
  if (handler_.key_store_) {
    persist_staged(session);
    if (session.status == CommitteeOpStatus::Failed) return;
  }
  session.status = CommitteeOpStatus::Staged;
  session.dealings.clear();  // the staged keys hold all that is needed; the dealings are secrets
  log()->info("📦 Staged the new key share for wallet {} epoch {} (transcript {})", session.wallet_id, session.epoch,
              base::to_hex(*session.transcript));
  // Entered directly, because check_commit looks for this member among the acknowledgements like
  // for any other.
  session.acks.insert_or_assign(handler_.local_id(), *session.transcript);
  send_ack(session, CommitteeClock::now());
  // Acknowledgements of the others may have come in before this member was ready, and it may be
  // the last one missing. The call can erase the session, so it stays at the end.
  check_commit(session);
}

template <class C>
base::Result<void> CommitteeOps::combine_suite(CommitteeOpSession& session) {
  const std::string& me = handler_.local_id();
  std::map<frost::Identifier<C>, frost::SecretShare<C>> dealings;
  std::map<frost::Identifier<C>, frost::VssCommitment<C>> commitments;
  for (const auto& [dealer, json] : session.dealings) {
    auto share = frost::json::secret_share_from_json<C>(
        std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
    if (!share) return base::Error{"dealing from " + dealer + ": " + share.error()};
    const auto id = *identifier_in<C>(session.old_committee, dealer);
    // The commitment is copied out before the share is moved in the next statement; the other
    // order would read from a moved-from object.
    commitments.emplace(id, share->commitment);
    dealings.emplace(id, std::move(share).value());
  }
  const storage::WalletKeys* old = nullptr;
  if (auto it = handler_.wallets_.find(session.wallet_id); it != handler_.wallets_.end()) old = &it->second;
  const frost::PublicKeyPackage<C>* old_pub = old ? public_package_of<C>(*old) : nullptr;
  if (old && !old_pub) return base::Error{"the stored wallet lacks its public key package"};
  std::optional<typename C::Point> group_key;
  // With a stored wallet the known group key is handed to combine as the value to keep. A joining
  // member has nothing to compare with and passes none.
  if (old_pub) group_key = old_pub->verifying_key;
  const auto me_id = *identifier_in<C>(session.new_committee, me);
  const auto receivers = identifiers_of<C>(session.new_committee, session.new_committee);
  auto combined = frost::redistribute::combine<C>(dealings, me_id, receivers, session.threshold, group_key, old_pub);
  if (!combined) return std::move(combined).take_error();
  // Made from the commitments of all dealers and not from the secret share, so it can be
  // published, and members with different shares arrive at the same value when they used the same
  // dealings.
  session.transcript = frost::redistribute::transcript<C>(commitments);

  // A secp256k1 identifier even for an Ed25519 wallet, because our_frost_id and the secp256k1 pair
  // use that type for both curves. Its number is the place in the new committee, as for me_id.
  const auto my_id = *identifier_in<Secp>(session.new_committee, me);
  const auto curve =
      session.curve == topics::CurveType::Ed25519 ? storage::CurveType::Ed25519 : storage::CurveType::Secp256k1;
  std::optional<storage::WalletKeys> built;
  if constexpr (std::is_same_v<C, Ed>) {
    // The secp256k1 pair of an Ed25519 wallet belongs to an unrelated random key and never signs; a
    // fresh one at the new identifier, never another wallet's.
    if (old && old->key_package.identifier == my_id) {
      built.emplace(*old);
    } else {
      // Splits a random key for the whole committee and keeps the share at this member's own
      // place. Each member does this by itself, so the pairs of two members do not belong
      // together, which does no harm as they do not sign.
      auto dealt = frost::split<Secp>(Secp::Scalar::random(), static_cast<std::uint16_t>(session.new_committee.size()),
                                      session.threshold);
      if (!dealt) return base::Error{"placeholder key: " + dealt.error()};
      auto placeholder = frost::key_package_from_secret_share<Secp>(dealt->shares.at(my_id));
      if (!placeholder) return base::Error{"placeholder key: " + placeholder.error()};
      if (old) {
        built.emplace(*old);
        built->key_package = std::move(placeholder).value();
        built->public_key_package = dealt->public_key_package;
      } else {
        built.emplace(storage::WalletKeys{.curve = curve,
                                          .key_package = std::move(placeholder).value(),
                                          .public_key_package = dealt->public_key_package,
                                          .participants = session.new_committee,
                                          .our_frost_id = my_id});
      }
    }
    built->ed_key_package = std::move(combined->key_package);
    built->ed_public_key_package = std::move(combined->public_key_package);
  } else {
    if (old) {
      built.emplace(*old);  // the scheme and the other fields carry over
      built->key_package = std::move(combined->key_package);
      built->public_key_package = std::move(combined->public_key_package);
    } else {
      built.emplace(storage::WalletKeys{.curve = curve,
                                        .key_package = std::move(combined->key_package),
                                        .public_key_package = std::move(combined->public_key_package),
                                        .participants = session.new_committee,
                                        .our_frost_id = my_id});
    }
  }
  storage::WalletKeys& keys = *built;
  // Set after the branches, so that these values replace whatever was copied from the old wallet.
  // The result stays in the session; wallets_ is not touched before switch_to.
  keys.curve = curve;
  keys.participants = session.new_committee;
  keys.threshold = session.threshold;
  keys.epoch = session.epoch;
  keys.our_frost_id = my_id;
  session.staged = std::move(built);
  return {};
}

void CommitteeOps::persist_staged(const CommitteeOpSession& session) {
  auto text = storage::KeyStore::wallet_keys_text(*session.staged);
  base::Result<void> saved = base::Error{"cannot serialise the key material"};
  if (text) {
    // Filled by position, so the order has to follow the fields of StagedFile. The owner is
    // written with its outer value set even when there is none, which lets load_staged tell such a
    // record from one without the field.
    StagedFile file{static_cast<std::uint8_t>(session.kind),
                    session.epoch,
                    Bytes(session.transcript->begin(), session.transcript->end()),
                    session.initiator,
                    session.old_committee,
                    session.new_committee,
                    session.removed,
                    session.dealers,
                    session.curve,
                    session.threshold,
                    WipedBytes(text->expose().begin(), text->expose().end()),
                    {std::optional<std::optional<std::string>>(std::in_place, session.authoriser)}};
    const auto plain = base::compact::encode<WipedBytes>(file);
    saved = handler_.key_store_->save_staged(session.wallet_id, session.epoch, plain);
  } else {
    saved = std::move(text).take_error();
  }
  if (!saved) {
    log()->error("Cannot store the staged key share of wallet {} epoch {}: {} — not acknowledging",
                 session.wallet_id, session.epoch, saved.error());
    // stage passes a session that is not const, so the cast is valid. Failing here without a nack
    // means that the others see no acknowledgement from this member and do not switch.
    auto& s = const_cast<CommitteeOpSession&>(session);
    s.status = CommitteeOpStatus::Failed;
    s.failure = "staged share could not be stored";
    // Drops the new key material from memory, as a failed session can no longer use it.
    s.staged.reset();
    report_failure(s);
  }
}

// Needs a transcript, so it may be called for staged or parked sessions alone. The time kept here
// spaces the repeats that tick sends.
void CommitteeOps::send_ack(CommitteeOpSession& session, CommitteeInstant now) {
  session.last_ack_at = now;
  publish(RM{RM::Complete{session.wallet_id, session.epoch, Bytes(session.transcript->begin(), session.transcript->end())}});
}

void CommitteeOps::nack(CommitteeOpSession& session, const std::string& reason) {
  // The failure is recorded and reported once, for a session still collecting; a session that has
  // failed before keeps its first reason. The message to the others goes out in either case.
  if (session.status == CommitteeOpStatus::Collecting) {
    session.status = CommitteeOpStatus::Failed;
    session.failure = reason;
    report_failure(session);
  }
  publish(RM{RM::ReshareAborted{session.wallet_id, session.epoch, reason}});
}

void CommitteeOps::on_ack(const std::string& author, const std::string& wallet_id, std::uint64_t epoch,
                          const Bytes& transcript) {
  log()->info("Key refresh acknowledgement for wallet {} epoch {} from {}", wallet_id, epoch, author);
  auto t = as_transcript(transcript);
  if (!t) {
    log()->warn("Dropping acknowledgement for wallet {} from {}: transcript is {} bytes, not 32", wallet_id, author,
                transcript.size());
    return;
  }
  CommitteeOpSession* s = find(wallet_id, epoch);
  // The session is gone after a switch, but a member that missed this one's acknowledgement keeps
  // repeating its own. It gets an answer if both are in the new committee, which is what lets it
  // switch as well.
  if (!s) {
    // A member that missed our acknowledgement asks again: answer, at most every interval.
    if (auto sw = switched_.find(wallet_id); sw != switched_.end() && sw->second.epoch == epoch) {
      const auto now = CommitteeClock::now();
      if (contains(sw->second.new_committee, author) && contains(sw->second.new_committee, handler_.local_id()) &&
          now - sw->second.last_answer >= kAckRepublishInterval) {
        sw->second.last_answer = now;
        publish(RM{RM::Complete{wallet_id, epoch, Bytes(sw->second.transcript.begin(), sw->second.transcript.end())}});
      }
      return;
    }
    // The others may finish before this member has even seen the start. Dropping the message would
    // leave the commit to wait for a repeat.
    buffer_early(wallet_id, author, RM{RM::Complete{wallet_id, epoch, transcript}});
    return;
  }
  if (!contains(s->new_committee, author)) {
    log()->warn("Dropping acknowledgement for wallet {} epoch {}: {} is not in the new committee", wallet_id, epoch,
                author);
    return;
  }
  // The first transcript from a member stands; a different one later is logged and ignored, so
  // nobody can change its vote.
  auto [it, fresh] = s->acks.try_emplace(author, *t);
  if (!fresh && it->second != *t)
    log()->warn("Member {} acknowledged wallet {} epoch {} with two different transcripts", author, wallet_id, epoch);
  // Logged here for the maintainer; what holds back the switch is check_commit, which compares the
  // transcripts again.
  if (s->transcript && *t != *s->transcript)
    log()->error("Transcript mismatch for wallet {} epoch {}: {} verified against other commitments — no switch",
                 wallet_id, epoch, author);
  check_commit(*s);
}

void CommitteeOps::on_nack(const std::string& author, const RM::ReshareAborted& m) {
  log()->warn("❌ Reshare aborted for wallet {} epoch {}: {}", m.wallet_id, m.epoch, m.reason);
  CommitteeOpSession* s = find(m.wallet_id, m.epoch);
  if (!s) return;
  // The author has to be a member of either committee, so an outsider cannot stop a change.
  if (!contains(s->old_committee, author) && !contains(s->new_committee, author)) {
    log()->warn("Ignoring abort of wallet {} epoch {} from {}: not a participant", m.wallet_id, m.epoch, author);
    return;
  }
  // A member on its way out neither deals nor receives, so nothing it says can stop the change:
  // otherwise it could refuse every reshare that removes it.
  if (contains(s->removed, author)) {
    log()->warn("Ignoring abort of wallet {} epoch {} from {}: it is being removed", m.wallet_id, m.epoch, author);
    return;
  }
  if (s->status == CommitteeOpStatus::Collecting) {
    s->status = CommitteeOpStatus::Failed;
  } else if (s->status == CommitteeOpStatus::Staged) {
    // Staged becomes Parked and not Failed, because this member has already acknowledged and the
    // others may still switch on the strength of that. The keys are kept, and check_commit still
    // lets a parked session switch when the missing acknowledgements arrive.
    s->status = CommitteeOpStatus::Parked;
    log()->warn("Parked the staged share of wallet {} epoch {}: the old share stays active", m.wallet_id, m.epoch);
  } else {
    return;
  }
  s->failure = "aborted by " + author + ": " + m.reason;
  report_failure(*s);
}

// A refusal or fault that comes after the start was answered: the caller hears of it on /ws.
void CommitteeOps::report_failure(const CommitteeOpSession& session) {
  handler_.emit(KeyRefreshFailed{session.wallet_id, session.epoch, session.failure});
}

void CommitteeOps::on_switch_notice(const std::string& author, const RM::ReshareComplete& m) {
  log()->info("✅ Reshare complete for wallet {} epoch {} — new committee: [{}]", m.wallet_id, m.epoch,
              joined(m.new_committee));
  // A notice does not make this member switch; that takes the acknowledgements. It shows that the
  // author needs no more of them, so tick stops repeating once all the others have sent one.
  if (CommitteeOpSession* s = find(m.wallet_id, m.epoch); s && contains(s->new_committee, author))
    s->switch_notices.insert(author);
}

// Commits when each member of the new committee has acknowledged the same transcript. In a
// committee A, B, D the change waits when D has not answered, and also when D answered with
// another transcript than A and B. Parked sessions pass the first test and can still commit.
void CommitteeOps::check_commit(CommitteeOpSession& session) {
  if (session.status == CommitteeOpStatus::Failed || session.status == CommitteeOpStatus::Switched) return;
  std::optional<Transcript> want = session.transcript;
  // A receiver must have staged its own keys first, or there would be nothing to switch to. A
  // removed member has no transcript of its own and takes the first one it finds as the measure
  // for the rest.
  if (session.receiver && (!want || session.status == CommitteeOpStatus::Collecting)) return;
  for (const auto& m : session.new_committee) {
    auto it = session.acks.find(m);
    if (it == session.acks.end()) return;
    if (!want) want = it->second;  // a removed member: every transcript must be the same
    if (it->second != *want) return;
  }
  switch_to(session);
}

void CommitteeOps::switch_to(CommitteeOpSession& session) {
  // Copied, because the session is erased at the end while both values are still needed.
  const std::string wallet_id = session.wallet_id;
  const std::uint64_t epoch = session.epoch;
  // All epochs up to this one are finished by the switch; their staged records go from disk and
  // their sessions from memory. Later epochs are left alone.
  std::vector<std::uint64_t> wipe;
  for (const auto& [e, s] : sessions_[wallet_id])
    if (e <= epoch) wipe.push_back(e);
  std::optional<storage::WalletRecord> record;
  if (auto m = handler_.metadata_.find(wallet_id); m != handler_.metadata_.end()) record = m->second;

  if (!session.receiver) {
    // Removed: the share goes, so what the removed members keep cannot sign even together.
    if (handler_.key_store_) {
      // The disk comes first. If that fails, nothing in memory has changed and the session stays,
      // so a later acknowledgement runs check_commit and tries again. A null key pointer tells the
      // store that no share takes the place of the old one.
      if (auto r = handler_.key_store_->switch_wallet(wallet_id, nullptr, wipe); !r) {
        log()->error("Cannot wipe the key share of wallet {}: {}", wallet_id, r.error());
        return;
      }
    }
    handler_.wallets_.erase(wallet_id);
    ++handler_.wallets_changed_;
    handler_.metadata_.erase(wallet_id);
    // Nonces prepared with the old share have no use after it has gone.
    handler_.nonce_pool_.drop_wallet_nonces(wallet_id);
    log()->info("🗑️ Removed from the committee of wallet {} at epoch {} — key share wiped", wallet_id, epoch);
  } else {
    storage::WalletKeys keys = *session.staged;
    if (handler_.key_store_) {
      // As above, the store switches before memory does, so the two cannot disagree after a failed
      // write: the old share simply goes on being used.
      if (auto r = handler_.key_store_->switch_wallet(wallet_id, &keys, wipe); !r) {
        log()->error("Cannot switch wallet {} to epoch {}: {} — the old share stays active", wallet_id, epoch, r.error());
        return;
      }
    }
    // Has to be read before the keys are inserted below, after which the wallet would seem to have
    // been held all along.
    const bool new_member = !handler_.wallets_.contains(wallet_id);
    // In-flight signatures were started with the old share; their callers retry.
    std::vector<std::string> in_flight;
    // The ids are gathered first and failed in a second loop, so that fail_signing does not change
    // the sessions while they are being walked.
    for (const auto& [request_id, s] : handler_.sessions_.signing_sessions())
      if (s.wallet_id == wallet_id && s.active()) in_flight.push_back(request_id);
    for (const auto& request_id : in_flight) handler_.sessions_.fail_signing(request_id, "key material changed");
    handler_.nonce_pool_.drop_wallet_nonces(wallet_id);
    const std::uint16_t threshold = keys.threshold;
    std::string address = record ? record->address : std::string();
    // A joining member has no metadata and derives the address from the group key. If that fails
    // the address stays empty and the switch goes on.
    if (!record) {
      if (auto derived = frost_trait::derive_chain_address(wallet_group_key(keys), session.curve)) address = *derived;
    }
    // Must come before the next line, which moves the keys away.
    handler_.register_for_signing(wallet_id, keys);
    handler_.wallets_.insert_or_assign(wallet_id, std::move(keys));
    ++handler_.wallets_changed_;
    if (new_member) {
      // An empty payload subscribes to the wallet's signing topic. Members that held the wallet do
      // not need it again.
      if (auto topic = topics::wallet_signing_topic(wallet_id); topic) handler_.publish_tx_.send(PublishRequest{*topic, {}});
    }
    // A member that joins records as creator who authorised the change: every old member checked
    // that against its own record before dealing. One that held the wallet keeps its record's.
    handler_.persist_metadata(wallet_id, std::string(topics::to_string(session.curve)), address,
                              session.new_committee, threshold, epoch, session.authoriser);
    publish(RM{RM::ReshareComplete{wallet_id, epoch, session.new_committee}});
    handler_.emit(KeyRefreshed{wallet_id, epoch});
    log()->info("✅ {} of wallet {} switched to epoch {} — committee of {}, t={}, group key unchanged",
                session.kind == CommitteeOpKind::Refresh ? "Refresh" : "Reshare", wallet_id, epoch,
                session.new_committee.size(), threshold);
  }
  // Kept after the session so that on_ack can answer members that are still waiting and
  // epoch_floor knows the epoch. tick drops it after kAckRepublishFor. A removed member also has
  // an entry, but does not answer from it, being outside the new committee.
  switched_.insert_or_assign(wallet_id, Switched{epoch, session.transcript.value_or(Transcript{}),
                                                 session.new_committee, CommitteeClock::now(), {}});
  auto& per_wallet = sessions_[wallet_id];
  // The session passed in is among those erased, so the reference is dead from here on. Callers
  // must not use theirs after the call either.
  for (auto e : wipe) per_wallet.erase(e);
  if (per_wallet.empty()) sessions_.erase(wallet_id);
}

// ---------------------------------------------------------------------------------------------
// Upkeep

void CommitteeOps::tick(CommitteeInstant now) {
  // Iterators are advanced by hand, since both loops erase as they go. Nothing called inside may
  // erase sessions by itself, which is why no commit is attempted from here.
  for (auto wit = sessions_.begin(); wit != sessions_.end();) {
    for (auto sit = wit->second.begin(); sit != wit->second.end();) {
      CommitteeOpSession& s = sit->second;
      const auto age = now - s.joined_at;
      // For receivers the collecting phase has a deadline of its own. Running into it with all
      // dealings present can only mean that settle_owner still waits for the chain, hence the two
      // cases below.
      if (s.status == CommitteeOpStatus::Collecting && s.receiver && age >= kDealingsDeadline) {
        std::vector<std::string> missing;
        for (const auto& d : s.dealers)
          if (!s.dealings.contains(d)) missing.push_back(d);
        const char* kind = s.kind == CommitteeOpKind::Refresh ? "Refresh" : "Reshare";
        if (missing.empty()) {
          // Every dealing is in; the wallet's owner from the chain is not.
          log()->error("{} of wallet {} epoch {} timed out after {}s waiting for the wallet's owner from the chain — "
                       "the old share stays active",
                       kind, s.wallet_id, s.epoch, kDealingsDeadline.count());
          nack(s, "timeout:owner-lookup");
          s.failure = "timed out waiting for the wallet's owner from the chain";
        } else {
          log()->error("{} of wallet {} epoch {} timed out after {}s: no dealing from [{}] — the old share stays active",
                       kind, s.wallet_id, s.epoch, kDealingsDeadline.count(), joined(missing));
          nack(s, "timeout:missing-dealings:" + joined(missing));
          // nack has already set the short reason and reported it. This replaces it with the
          // readable text for whoever looks at the session later.
          s.failure = "timed out: missing dealings from " + joined(missing);
        }
        // Dealings are secret and a failed session has no use for them, so they do not wait for
        // the session's removal.
        s.dealings.clear();
      } else if (s.status == CommitteeOpStatus::Collecting && !s.receiver && age >= kCommitDeadline) {
        // A removed member expects no dealings and waits for the commit alone. It gives up without
        // a message to the others, since its voice does not count in this change.
        s.status = CommitteeOpStatus::Failed;
        s.failure = "no commit within " + std::to_string(kCommitDeadline.count()) + "s";
        report_failure(s);
      } else if (s.status == CommitteeOpStatus::Staged && age >= kCommitDeadline) {
        // Parked and not erased: others may have switched on this member's acknowledgement, and
        // then the staged share is the one it needs.
        s.status = CommitteeOpStatus::Parked;
        s.failure = "no commit within " + std::to_string(kCommitDeadline.count()) + "s";
        report_failure(s);
        log()->warn("Parked the staged share of wallet {} epoch {}: not every member acknowledged within {}s — the old "
                    "share stays active",
                    s.wallet_id, s.epoch, kCommitDeadline.count());
      }
      // Repeats the acknowledgement until all the others have sent a switch notice; the 1 stands
      // for this member. In a committee of three, one notice gives 2 < 3 and goes on, two give 3 <
      // 3 and stop. The time limit ends it when a member stays silent for good.
      if ((s.status == CommitteeOpStatus::Staged || s.status == CommitteeOpStatus::Parked) &&
          now - s.last_ack_at >= kAckRepublishInterval && age < kAckRepublishFor &&
          s.switch_notices.size() + 1 < s.new_committee.size())
        send_ack(s, now);
      // A failed session stays until the commit deadline has passed, so that late messages and a
      // repeated start for its epoch still find it.
      if (s.status == CommitteeOpStatus::Failed && age >= kCommitDeadline) {
        sit = wit->second.erase(sit);
      } else if ((s.status == CommitteeOpStatus::Staged || s.status == CommitteeOpStatus::Parked) &&
                 age >= kJoinedShareLifetime && !handler_.wallets_.contains(s.wallet_id)) {
        // Applies to joined wallets alone. A member that holds the wallet keeps its parked share,
        // as the others may have moved on with it.
        expire_join(s);
        sit = wit->second.erase(sit);
      } else {
        ++sit;
      }
    }
    wit = wit->second.empty() ? sessions_.erase(wit) : std::next(wit);
  }
  std::erase_if(switched_, [&](const auto& kv) { return now - kv.second.at >= kAckRepublishFor; });
  for (auto it = early_.begin(); it != early_.end();) {
    auto& list = it->second;
    const auto before = list.size();
    std::erase_if(list, [&](const Early& e) { return now - e.at >= kEarlyCommitteeLifetime; });
    // Counts down by what was removed from this list, so the overall limit in buffer_early has
    // room again.
    early_count_ -= std::min(early_count_, before - list.size());
    it = list.empty() ? early_.erase(it) : std::next(it);
  }
  handler_.used_proofs().forget_expired(unix_now());
  // An entry as old as the spacing no longer holds back a refresh, so dropping it changes no
  // decision.
  std::erase_if(unowned_refreshed_, [&](const auto& kv) { return now - kv.second >= unowned_refresh_spacing_; });
  std::erase_if(owner_cache_, [&](const auto& kv) { return now - kv.second.second >= kCommitteeOwnerCacheTtl; });
}

// Counts the joins that hold a place: open and parked sessions of wallets not held here, and
// starts that wait for the chain. Failed sessions are not counted. strangers is the part of all
// whose initiator this agent does not otherwise work with; admit compares both with the limits.
RunningDkgs CommitteeOps::pending_join_runs() const {
  RunningDkgs n;
  for (const auto& [wallet_id, by_epoch] : sessions_) {
    if (handler_.wallets_.contains(wallet_id)) continue;
    for (const auto& [epoch, s] : by_epoch)
      if (s.status == CommitteeOpStatus::Collecting || s.status == CommitteeOpStatus::Staged ||
          s.status == CommitteeOpStatus::Parked) {
        ++n.all;
        if (!handler_.works_with(s.initiator)) ++n.strangers;
      }
  }
  // Joins waiting for their wallet's owner from the chain hold their places too.
  for (const auto& [wallet_id, starts] : parked_) {
    if (handler_.wallets_.contains(wallet_id)) continue;
    for (const auto& p : starts) {
      ++n.all;
      if (!handler_.works_with(p.author)) ++n.strangers;
    }
  }
  return n;
}

// The staged record goes first; the key material in memory goes with the session.
void CommitteeOps::expire_join(const CommitteeOpSession& session) {
  log()->warn("Wiping the joined share of wallet {} epoch {}: it has not switched within {}s of joining ({}) — this "
              "member keeps nothing of the wallet",
              session.wallet_id, session.epoch, kJoinedShareLifetime.count(),
              session.failure.empty() ? std::string(to_string(session.status)) : session.failure);
  // Without a key store nothing was written, and the caller erases the session. If the deletion
  // fails it is just logged, and load_staged will find the record again at the next start.
  if (!handler_.key_store_) return;
  const std::uint64_t epochs[] = {session.epoch};
  if (auto wiped = handler_.key_store_->delete_staged(session.wallet_id, epochs); !wiped)
    log()->error("Cannot delete the staged record of wallet {} epoch {}: {}", session.wallet_id, session.epoch,
                 wiped.error());
}

bool CommitteeOps::on_direct_failure(const std::string& request_id, const std::string& reason) {
  // Other parts of the protocol send direct messages too; false leaves the failure to them.
  if (!request_id.starts_with("committee-op/")) return false;
  log()->error("A dealing of {} could not be delivered: {} — the run will time out and the old shares stay active",
               request_id, reason);
  // The session is left as it is. The receiver that lacks the dealing runs into its own deadline,
  // and its nack ends the change for the rest.
  return true;
}

// Restores the sessions of members that staged a share and then restarted. The active wallets must
// be loaded before, because the epochs and held_wallet are taken from them. A record that cannot
// be read is skipped and stays on disk, and the rest are still loaded.
void CommitteeOps::load_staged(storage::KeyStore& store) {
  for (auto& rec : store.load_all_staged()) {
    auto file = base::compact::decode<StagedFile>(rec.plaintext.expose());
    if (!file) {
      log()->warn("Skipping unreadable staged record of wallet {} epoch {}: {}", rec.wallet_id, rec.epoch, file.error());
      continue;
    }
    auto keys = storage::KeyStore::wallet_keys_from_text(
        rec.wallet_id, std::string_view(reinterpret_cast<const char*>(file->keys.data()), file->keys.size()));
    auto t = as_transcript(file->transcript);
    if (!keys || !t) {
      log()->warn("Skipping unreadable staged record of wallet {} epoch {}", rec.wallet_id, rec.epoch);
      continue;
    }
    if (auto it = handler_.wallets_.find(rec.wallet_id); it != handler_.wallets_.end() && it->second.epoch >= rec.epoch)
      continue;  // switched already; the record is wiped by the next switch
    if (!file->owner.value && !handler_.wallets_.contains(rec.wallet_id)) {
      // A join staged before the owner was kept with it: switching would record the wallet as
      // having no owner. Its committee goes on signing with the old shares.
      log()->warn("Dropping the staged share of wallet {} epoch {}: it joins the wallet and was stored without the "
                  "wallet's owner",
                  rec.wallet_id, rec.epoch);
      const std::uint64_t epochs[] = {rec.epoch};
      if (auto wiped = store.delete_staged(rec.wallet_id, epochs); !wiped)
        log()->error("Cannot delete the staged record of wallet {} epoch {}: {}", rec.wallet_id, rec.epoch,
                     wiped.error());
      continue;
    }
    CommitteeOpSession s;
    s.kind = file->kind == 0 ? CommitteeOpKind::Refresh : CommitteeOpKind::Reshare;
    s.wallet_id = rec.wallet_id;
    s.epoch = rec.epoch;
    s.curve = file->curve;
    s.threshold = file->threshold;
    s.initiator = file->initiator;
    s.old_committee = file->old_committee;
    s.new_committee = file->new_committee;
    s.removed = file->removed;
    s.dealers = file->dealers;
    s.held_wallet = handler_.wallets_.contains(rec.wallet_id);
    // Only receivers stage keys, so a record proves that this member is one. It does not deal
    // again: its dealings were complete when the record was written.
    s.receiver = true;
    s.status = CommitteeOpStatus::Staged;
    // The deadlines start over at the reload, as the time of joining is not in the record. A
    // staged share therefore gets the full commit period again before it is parked.
    s.joined_at = CommitteeClock::now();
    s.last_ack_at = s.joined_at - kAckRepublishInterval;  // acknowledged again at the first tick
    s.transcript = *t;
    // Acknowledgements of the others were not stored. They come back when those members repeat
    // theirs or, having switched, answer this member's own from what they remember.
    s.acks.emplace(handler_.local_id(), *t);
    s.staged = std::move(keys).value();
    // Still empty for a record without the field, which can only be a wallet held here; such a
    // member keeps the creator in its own metadata.
    if (file->owner.value) s.authoriser = *file->owner.value;
    log()->info("📦 Reloaded the staged share of wallet {} epoch {}; acknowledging again", rec.wallet_id, rec.epoch);
    sessions_[rec.wallet_id].insert_or_assign(rec.epoch, std::move(s));
  }
}

}  // namespace tallowmar::protocol
