// The action texts of owner proofs that authorise a change, not only a kind of operation.
//
// A proof over (wallet id, "reshare", timestamp) says that the owner wants some reshare; whoever
// forwards it could attach any committee. So for every operation that changes who holds a share or
// who may ask for signatures, the action text carries the change itself, and every party that acts on
// a message rebuilds the text from the fields it received and checks the proof against that. One
// form, built here, for the API and the members alike:
//   reshare:remove=<a,b>;add=<c>                     recover:old=<peer>;new=<peer>
//   delegation:delegator=<as sent>;delegate=<0x..>;start=<n>;end=<n>;ttl=<n>;sub=<bool>;max_ops=<n>
//   sub_delegation:parent=<id>;delegate=<0x..>;start=…;end=…;ttl=…;sub=…;max_ops=…
//   heartbeat:<delegation id>                        revoke_delegation:<delegation id>
// Lists are sorted byte-wise ascending with duplicates removed and joined with ","; addresses are
// "0x" + lower-case hex; numbers unsigned decimal; booleans "true"/"false". Peer ids are expected in
// their canonical base58 text: the callers refuse other spellings before building.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmar::crypto::auth {

// Sorted byte-wise ascending, duplicates removed, joined with ",".
std::string action_list(std::vector<std::string> items);

std::string reshare_action(const std::vector<std::string>& removed, const std::vector<std::string>& added);
std::string recover_action(std::string_view old_peer_id, std::string_view new_peer_id);

// The terms a grant's proof binds, as the request sent them (absent fields at their defaults).
struct GrantTerms {
  std::string delegate;  // an address; written lower-case
  std::uint64_t start_time = 0;
  std::uint64_t end_time = 0;
  std::uint64_t heartbeat_ttl = 0;
  bool allow_sub_delegation = false;
  std::uint64_t max_operations = 0;
};

std::string delegation_action(std::string_view delegator, const GrantTerms& terms);
std::string sub_delegation_action(std::string_view parent_delegation_id, const GrantTerms& terms);
std::string heartbeat_action(std::string_view delegation_id);
std::string revoke_delegation_action(std::string_view delegation_id);

// ASCII lower-case: "0xAbC…" -> "0xabc…".
std::string lower_ascii(std::string_view text);

}  // namespace tallowmar::crypto::auth
