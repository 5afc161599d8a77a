// Sign requests that a peer outside a wallet's committee publishes straight onto the signing topic.
// A member drops each before it reads anything in it, and tells of them only in a debug line that
// comes at most once per 10 s (the first of a spell at once, with a count of those held back), so
// the agents must run at debug level, and a test that needs every member to show it met such a
// request sends copies under fresh request ids until each member has named one of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "src/network/topics/messages.h"
#include "src/network/topics/topics.h"
#include "tests/e2e/committee.h"
#include "tests/e2e/outside_peer.h"
#include "tests/process/harness.h"

namespace e2e {

// The arguments that make the members write their debug lines.
inline const std::vector<std::string> kDebugLog = {"--log-level", "debug"};

// The lines of `output` that hold `text`.
inline std::vector<std::string> lines_holding(const std::string& output, const std::string& text) {
  std::vector<std::string> lines;
  for (auto at = output.find(text); at != std::string::npos;) {
    const auto newline = output.rfind('\n', at);
    const auto start = newline == std::string::npos ? 0 : newline + 1;
    const auto end = output.find('\n', at);
    lines.push_back(output.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    at = output.find(text, end);
  }
  return lines;
}

// The line a member writes, at debug level, when it drops `stranger`'s request for `wallet_id`
// whose id begins with `prefix`.
inline bool is_stranger_drop(const std::string& line, const std::string& prefix, const std::string& wallet_id,
                             const std::string& stranger) {
  return line.find("Z debug ") != std::string::npos && line.find("Dropping sign request " + prefix) != std::string::npos &&
         line.find(" for wallet " + wallet_id + " from " + stranger + ": not a member of the wallet's committee (") !=
             std::string::npos;
}

// Publishes `make(k)` for k = 0, 1, … (each a request whose id begins with `prefix` and is its own,
// so gossip takes every one as new), one every half second, until each running member has written
// the drop of one of them, or `limit` passes; whether each did.
inline bool publish_until_each_drops(
    Committee& committee, OutsidePeer& stranger, const std::string& prefix, const std::string& wallet_id,
    const std::function<tallowmar::network::topics::signing::SignRequest(std::size_t)>& make,
    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  namespace topics = tallowmar::network::topics;
  std::size_t sent = 0;
  auto last = std::chrono::steady_clock::time_point{};
  return harness::wait_until(
      [&] {
        bool each = true;
        for (std::size_t i = 0; i < committee.size() && each; ++i) {
          if (!committee[i].running()) continue;
          bool dropped = false;
          for (const auto& line : lines_holding(committee[i].output(), "Dropping sign request " + prefix))
            dropped = dropped || is_stranger_drop(line, prefix, wallet_id, stranger.id());
          each = dropped;
        }
        if (each) return true;
        if (const auto now = std::chrono::steady_clock::now(); now - last >= std::chrono::milliseconds(500)) {
          last = now;
          stranger.publish_message(topics::kSigningTopic, topics::SigningMessage{make(sent++)});
        }
        return false;
      },
      limit);
}

// Every line any member wrote that names `prefix` other than a drop of `stranger`'s request for
// `wallet_id`: a request dropped at the door leaves nothing else behind (no line at info level, no
// proof checked, no refusal published, no commitment).
inline std::vector<std::string> other_lines_naming(Committee& committee, const std::string& prefix,
                                                   const std::string& wallet_id, const std::string& stranger) {
  std::vector<std::string> other;
  for (std::size_t i = 0; i < committee.size(); ++i)
    for (auto& line : lines_holding(committee[i].output(), prefix))
      if (!is_stranger_drop(line, prefix, wallet_id, stranger))
        other.push_back("member " + std::to_string(i) + ": " + std::move(line));
  return other;
}

}  // namespace e2e
