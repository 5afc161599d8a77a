/*
 * Builds the text that an owner proof is checked against, with one function for each kind of
 * change. A fixed prefix names the operation and the fields follow in a set order; both grant
 * forms share one tail for their terms, and a reshare puts both member lists through the same
 * sort-and-join step. Nothing is validated here, and a changed prefix, order or separator yields a
 * text that existing proofs no longer match.
 */
#include "src/crypto/bound_action.h"

#include <algorithm>

namespace tallowmar::crypto::auth {

namespace {

// Starts with ";" because it is appended straight after the delegator or parent id.
std::string grant_terms_text(const GrantTerms& t) {
  std::string out;
  out += ";delegate=" + lower_ascii(t.delegate);
  out += ";start=" + std::to_string(t.start_time);
  out += ";end=" + std::to_string(t.end_time);
  out += ";ttl=" + std::to_string(t.heartbeat_ttl);
  out += t.allow_sub_delegation ? ";sub=true" : ";sub=false";
  out += ";max_ops=" + std::to_string(t.max_operations);
  return out;
}

}  // namespace

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return out;
}

std::string action_list(std::vector<std::string> items) {
  // std::string orders by char_traits<char>, which compares as unsigned char: byte-wise.
  std::sort(items.begin(), items.end());
  // std::unique drops only neighbouring equals, so the sort must come first: b,a,b becomes a,b,b
  // and then a,b.
  items.erase(std::unique(items.begin(), items.end()), items.end());
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ',';
    out += item;
  }
  return out;
}

std::string reshare_action(const std::vector<std::string>& removed, const std::vector<std::string>& added) {
  return "reshare:remove=" + action_list(removed) + ";add=" + action_list(added);
}

std::string recover_action(std::string_view old_peer_id, std::string_view new_peer_id) {
  return "recover:old=" + std::string(old_peer_id) + ";new=" + std::string(new_peer_id);
}

std::string delegation_action(std::string_view delegator, const GrantTerms& terms) {
  // The delegator keeps its spelling; only the delegate inside the terms is lower-cased.
  return "delegation:delegator=" + std::string(delegator) + grant_terms_text(terms);
}

std::string sub_delegation_action(std::string_view parent_delegation_id, const GrantTerms& terms) {
  return "sub_delegation:parent=" + std::string(parent_delegation_id) + grant_terms_text(terms);
}

std::string heartbeat_action(std::string_view delegation_id) { return "heartbeat:" + std::string(delegation_id); }

std::string revoke_delegation_action(std::string_view delegation_id) {
  return "revoke_delegation:" + std::string(delegation_id);
}

}  // namespace tallowmar::crypto::auth
