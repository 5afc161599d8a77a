#include "src/network/lookups/release.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <compare>
#include <cstdint>

#include "libs/base/json_bounds.h"
#include "src/network/lookups/http.h"

namespace tallowmar::network::lookups {
namespace {

struct Version {
  std::array<std::uint64_t, 3> numbers{0, 0, 0};
  bool prerelease = false;
  std::string_view tag;  // the pre-release's identifiers ("rc.1"), without any build part
};

Version parse_version(std::string_view s) {
  Version v;
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  std::size_t cut = s.find_first_of("-+");
  if (cut != std::string_view::npos) {
    v.prerelease = s[cut] == '-';
    if (v.prerelease) {
      v.tag = s.substr(cut + 1);
      v.tag = v.tag.substr(0, v.tag.find('+'));
    }
    s = s.substr(0, cut);
  }
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (kept < 3) {
    std::size_t dot = s.find('.', pos);
    std::string_view part = s.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (!part.empty() && part[0] == '+') part.remove_prefix(1);
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (!part.empty() && ec == std::errc{} && p == part.data() + part.size()) v.numbers[kept++] = n;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return v;
}

// A version text we are willing to show and store: "v"? digits and dots, an optional suffix of
// [0-9A-Za-z.-+], at most 64 characters.
bool plausible_version(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  std::size_t i = (s[0] == 'v') ? 1 : 0;
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
  for (char c : s.substr(i))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '+'))
      return false;
  return true;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The order of two pre-release tags of one release, identifier by identifier: numbers as numbers
// (of any length), below words, which compare by their bytes; a tag that is a prefix of the other
// comes first ("rc" < "rc.1").
std::strong_ordering tag_order(std::string_view a, std::string_view b) {
  for (;;) {
    const std::string_view x = a.substr(0, a.find('.')), y = b.substr(0, b.find('.'));
    const bool nx = all_digits(x), ny = all_digits(y);
    std::strong_ordering o = std::strong_ordering::equal;
    if (nx && ny) {
      const std::string_view tx = x.substr(std::min(x.find_first_not_of('0'), x.size()));
      const std::string_view ty = y.substr(std::min(y.find_first_not_of('0'), y.size()));
      o = tx.size() != ty.size() ? tx.size() <=> ty.size() : tx <=> ty;
    } else if (nx != ny) {
      o = nx ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      o = x <=> y;
    }
    if (o != 0) return o;
    const bool more_a = x.size() < a.size(), more_b = y.size() < b.size();
    if (!more_a || !more_b) return more_a <=> more_b;
    a.remove_prefix(x.size() + 1);
    b.remove_prefix(y.size() + 1);
  }
}

}  // namespace

bool is_newer_version(std::string_view candidate, std::string_view current) {
  Version a = parse_version(candidate), b = parse_version(current);
  // A pre-release is offered only to someone already on a pre-release of the same release.
  if (a.prerelease) return b.prerelease && a.numbers == b.numbers && tag_order(a.tag, b.tag) > 0;
  if (a.numbers != b.numbers) return a.numbers > b.numbers;
  return b.prerelease;
}

std::optional<std::string> check_npm_version(const std::string& url, std::chrono::milliseconds timeout) {
  auto v = fetch_latest_version(url, timeout);
  if (!v) return std::nullopt;
  return std::move(v).value();
}

base::Result<std::string> fetch_latest_version(const std::string& url, std::chrono::milliseconds timeout) {
  auto r = http_request("GET", url, timeout);
  if (!r) return base::Error{"no answer from the release server: " + r.error()};
  const std::string answer = "the release server's answer (HTTP " + std::to_string(r->status) + ")";
  auto parsed = base::json::parse_bounded<nlohmann::json>(r->body);
  if (!parsed || !parsed->is_object()) return base::Error{answer + " is not a JSON object"};
  const auto& doc = *parsed;
  auto it = doc.find("version");
  if (it == doc.end() || !it->is_string()) return base::Error{answer + " has no \"version\" text"};
  std::string v = it->get<std::string>();
  if (!plausible_version(v)) return base::Error{answer + " names no version number"};
  return v;
}

}  // namespace tallowmar::network::lookups
