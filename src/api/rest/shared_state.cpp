/*
 * Keeps signing requests, logs and counters in memory, and carries the counters from one run to
 * the next in a JSON file. load_stats fills them from that file and remembers the text they would
 * be saved as; save_stats later compares against that text and writes only when something differs.
 * The SharedState methods here take no lock themselves, while the free functions that receive a
 * SharedStateCell lock its mutex, so a caller must not already hold it.
 */
#include "src/api/rest/shared_state.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <system_error>

#include "libs/base/files.h"

namespace tallowmar::api::rest {

namespace {

constexpr std::size_t kMaxStatsBytes = 64 * 1024 * 1024;
constexpr unsigned kStatsFileMode = 0644;

// Accepts whole numbers from zero up: 5 gives 5, while -1, 2.0 and "5" give nullopt, so a caller
// can skip a bad value instead of failing.
std::optional<std::uint64_t> as_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// An entry read here replaces the count already held for its key, it is not added to it. A member
// with an unusable value is skipped and the rest still load.
void merge_counts(const nlohmann::json& doc, const char* key, std::unordered_map<std::string, std::uint64_t>& into) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_object()) return;
  for (auto m = it->begin(); m != it->end(); ++m)
    if (auto n = as_u64(m.value())) into[m.key()] = *n;
}

// save_stats compares dumps as text, so equal counts must give equal strings whatever order the
// hash map iterates in.
nlohmann::json sorted_counts(const std::unordered_map<std::string, std::uint64_t>& counts) {
  // nlohmann::json objects are std::map backed: members come out in ascending byte order.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : counts) out[k] = v;
  return out;
}

// Moves a statistics file the agent cannot use out of the way, to the first free one of
// "<path><suffix>", "<path><suffix>.1", ..., so an older file kept aside is never overwritten.
// The name it now has, or why it could not be moved.
base::Result<std::filesystem::path> move_aside(const std::filesystem::path& path, const std::string& suffix) {
  for (unsigned n = 0; n < 1000; ++n) {
    auto aside = path;
    aside += suffix;
    if (n > 0) aside += "." + std::to_string(n);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling symlink also counts as a taken name and
    // is not replaced by the rename.
    if (std::filesystem::exists(std::filesystem::symlink_status(aside, ec))) continue;
    std::filesystem::rename(path, aside, ec);
    if (ec) return base::Error{ec.message()};
    return aside;
  }
  return base::Error{"too many files already kept aside"};
}

}  // namespace

SignOutcome read_sign_result(std::string_view result) {
  constexpr std::string_view kFailed = "FAILED:";
  if (result.empty()) return {SignStatus::Pending, {}};
  // substr clamps to the text's length, so a result shorter than the prefix is compared without
  // throwing. "FAILED:timeout" gives Failed with "timeout".
  if (result.substr(0, kFailed.size()) == kFailed) return {SignStatus::Failed, result.substr(kFailed.size())};
  return {SignStatus::Complete, result};
}

std::string_view sign_status_name(SignStatus status) {
  switch (status) {
    case SignStatus::Pending: return "pending";
    case SignStatus::Failed: return "failed";
    case SignStatus::Complete: return "complete";
  }
  return "pending";
}

std::uint64_t SharedState::uptime_secs() const {
  auto d = std::chrono::steady_clock::now() - start_time;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

void SharedState::add_pending(const std::string& request_id, const std::string& wallet_id,
                              std::chrono::steady_clock::time_point at) {
  // try_emplace leaves a known id untouched, so a repeat keeps its first wallet and any result,
  // and pending_order gets no second entry. The empty string is what read_sign_result reports as
  // Pending.
  if (signing_results.try_emplace(request_id, wallet_id, std::string()).second) pending_order.emplace_back(at, request_id);
}

void SharedState::push_log(LogEntry entry) {
  logs.push_back(std::move(entry));
  while (logs.size() > kLogCapacity) logs.pop_front();
}

void SharedState::load_stats() {
  if (!stats_path) return;
  const std::filesystem::path path{*stats_path};
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  auto text = base::read_text_file(path, kMaxStatsBytes);
  if (!text) {
    // Whatever it holds must survive the saves that follow: it is moved aside like a corrupt one.
    auto aside = move_aside(path, ".unreadable");
    if (!aside)
      spdlog::warn("Statistics file {} cannot be read ({}) and could not be moved aside: {}", path.string(),
                   text.error(), aside.error());
    else
      spdlog::warn("Statistics file {} cannot be read ({}); kept as {}, counters start from 0", path.string(),
                   text.error(), aside->string());
    return;
  }
  nlohmann::json doc = nlohmann::json::parse(text.value(), nullptr, /*allow_exceptions=*/false);
  // Valid JSON that is not an object, such as [1], is set aside too, since the counters are looked
  // up by key.
  if (doc.is_discarded() || !doc.is_object()) {
    auto aside = move_aside(path, ".corrupt");
    if (!aside)
      spdlog::warn("Statistics file {} does not parse and could not be moved aside: {}", path.string(), aside.error());
    else
      spdlog::warn("Statistics file {} does not parse; kept as {}, counters start from 0", path.string(),
                   aside->string());
    return;
  }
  // Each total is read on its own: a missing or unusable one keeps its current value.
  if (auto it = doc.find("total_signings"); it != doc.end())
    if (auto n = as_u64(*it)) total_signings = *n;
  if (auto it = doc.find("total_dkg"); it != doc.end())
    if (auto n = as_u64(*it)) total_dkg = *n;
  merge_counts(doc, "wallet_counts", wallet_counts);
  merge_counts(doc, "chain_counts", chain_counts);
  // Taken from the counters, not the file's text, so different spacing in the file does not cause
  // a write before a count changes.
  last_saved_stats = stats_json();
  spdlog::info("📊 Loaded persistent stats: {} signings, {} DKG, {} chains tracked", total_signings, total_dkg,
               chain_counts.size());
}

std::string SharedState::stats_json() const {
  nlohmann::json doc = nlohmann::json::object();
  doc["chain_counts"] = sorted_counts(chain_counts);
  doc["total_dkg"] = total_dkg;
  doc["total_signings"] = total_signings;
  doc["wallet_counts"] = sorted_counts(wallet_counts);
  // With the replace handler, a key holding invalid UTF-8 is written with replacement characters;
  // the default handler would throw.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void report_owner_conflict(SharedStateCell& cell, OwnerConflict conflict) {
  {
    std::lock_guard lock(cell.mutex);
    auto& listed = cell.state.owner_conflicts;
    // A conflict already listed neither raises the version nor logs again.
    if (std::find(listed.begin(), listed.end(), conflict) != listed.end()) return;
    listed.push_back(conflict);
    ++cell.version;
  }
  spdlog::error("🚨 Wallet {}: the wallet factory's record names {} as its owner and does not count ({}); the wallet "
                "keeps answering to its own owner. A registrar wrote that record.",
                conflict.wallet_id, conflict.factory_owner, conflict.detail);
}

void save_stats(SharedStateCell& cell) {
  std::optional<std::string> path;
  std::string text;
  {
    std::lock_guard lock(cell.mutex);
    if (!cell.state.stats_path) return;
    // Text and path are copied under the lock so that the disk write below can run without holding
    // up other users of the state.
    text = cell.state.stats_json();
    if (text == cell.state.last_saved_stats) return;
    path = cell.state.stats_path;
  }
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (auto r = base::write_file_atomic(*path, bytes, kStatsFileMode); !r) {
    spdlog::warn("Failed to save stats to {}: {}", *path, r.error());
    // last_saved_stats stays as it was, so the next call sees the difference and tries again.
    return;
  }
  std::lock_guard lock(cell.mutex);
  // Records what was written, not the current counters: if an 11th signing lands while 10 is being
  // written, the next call still finds a difference and saves 11.
  cell.state.last_saved_stats = std::move(text);
}

}  // namespace tallowmar::api::rest
