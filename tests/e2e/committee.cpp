#include "tests/e2e/committee.h"

#include <curl/curl.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

namespace e2e {
using namespace std::chrono_literals;

namespace {
// libcurl write callback: it may run several times for one answer, so it appends. Returning
// anything but the full byte count would make libcurl abort the transfer.
size_t collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// anvil's public development keys 1..7: fixed node wallets, so no start derives a password.
constexpr const char* kKeys[] = {"59c6995e998f97a5a0044966f0945389dc9e86dae88c7a8412f4603b6b78690d",
                                 "5de4111afa1a4b94908f83103eb1f1706367c2e68ca870fc3fb9a804cdab365a",
                                 "7c852118294e51e653712a81e05800f419141751be58f605c371e15141b007a6",
                                 "47e179ec197488593b187f80a00eb0da91f1b9d0b13f8733639f19c30a34926a",
                                 "8b3a350cf5c34c9194ca85829a2df0ec3153be0318b5e2d3348e872092edffba",
                                 "92db14e403b83dfe3df233f83dfa3a0d7096f21ca9b0d6d6b8d88b2b4ec1564e",
                                 "4bbbf85ce3377467afe5d46f804f221813b2bb87f24d81f60f1fcdbf7cbf4356"};
// Each member takes the key at its own index, so the number of keys is also the limit on committee
// size.
constexpr std::size_t kMaxMembers = sizeof kKeys / sizeof kKeys[0];

// Returns an empty string when the tag has not been printed. If no line end follows, end is npos
// and substr cuts the oversized length down to the rest of the output.
std::string peer_id_of(const std::string& output) {
  const std::string tag = "Agent peer ID: ";
  auto at = output.find(tag);
  if (at == std::string::npos) return {};
  auto end = output.find_first_of("\r\n", at);
  return output.substr(at + tag.size(), end - at - tag.size());
}

// Any failure reads as 0 peers, so callers that poll treat an agent that is not answering yet like
// one that has no connections.
std::size_t connected(const Member& m) {
  auto r = http("GET", m.api("/status"));
  if (r.status != 200) return 0;
  // With exceptions turned off, a bad body parses to a discarded value, which is_object() rejects.
  // The other polls in this code rely on the same behaviour.
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  return doc.is_object() && doc.contains("connected_peers") ? doc["connected_peers"].get<std::size_t>() : 0;
}
}  // namespace

HttpResult http(const std::string& method, const std::string& url, const std::string& body) {
  HttpResult out;
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  // Keeps libcurl from using signals for its timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.body);
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer here; body has to stay alive until the transfer ends, as it
    // does for this blocking call.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  }
  // The status is set only after a complete transfer, so a timeout or refused connection leaves it
  // at 0, even if part of a body was already collected.
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return out;
}

Committee::Committee(CommitteeOptions options)
    : rpc_url_(options.rpc_url),
      extra_args_(options.extra_args),
      extra_env_(options.env),
      binary_(options.binary),
      owners_(options.owners),
      stalled_chain_(options.stalled_chain),
      bootstrap_over_quic_(options.bootstrap_over_quic) {
  // Checked before anything starts, since each index must have a wallet key.
  if (options.size < 1 || options.size > kMaxMembers) throw std::runtime_error("committee size out of range");
  const bool stalled_chain = options.stalled_chain;
  if (!options.primes_fixture.empty()) {
    std::ifstream in(options.primes_fixture);
    for (std::string line; std::getline(in, line);)
      if (!line.empty() && line[0] != '#') primes_.push_back(line);
    if (primes_.size() < options.size) throw std::runtime_error("too few prime pairs in " + options.primes_fixture);
  }
  // The handler gets its own copies of the flag and the owners, so it depends on neither the
  // options argument nor this object.
  chain_ = std::make_unique<harness::HttpFixture>([stalled_chain, owners = options.owners](
                                                      const harness::HttpFixture::Seen& seen) {
    // The wallet factory's owner look-up (selector 2bf82765) answers one address word: the owner
    // named in `owners` when the call's data holds that wallet id, else zero (no registered owner).
    // Everything else is refused, or with a stalled chain taken and never answered.
    if (seen.body.find("\"eth_call\"") != std::string::npos && seen.body.find("2bf82765") != std::string::npos) {
      std::string word(64, '0');
      for (const auto& [wallet, owner] : owners) {
        // The wallet id is looked for as the lower-case hex of its bytes: "e2" becomes "6532".
        std::string hex;
        for (unsigned char ch : wallet) {
          static const char* digits = "0123456789abcdef";
          hex += digits[ch >> 4];
          hex += digits[ch & 15];
        }
        if (seen.body.find(hex) != std::string::npos) {
          // An address result is one 32-byte word: 24 zeros and the 40 digits left after dropping
          // "0x" make 64 digits. It is lower-cased because the owner may be given in mixed case.
          word = std::string(24, '0') + owner.substr(2);
          for (auto& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
      }
      return harness::HttpFixture::Reply{200, R"({"jsonrpc":"2.0","id":1,"result":"0x)" + word + R"("})"};
    }
    if (stalled_chain) return harness::HttpFixture::Reply{0, "", /*hold=*/true};
    return harness::HttpFixture::Reply{200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"not here"}})"};
  });
  mdns_port_ = std::to_string(harness::free_port());  // the committee's own
  // Sized once before the loop, so the references handed to start() stay valid while member after
  // member comes up.
  members_.resize(options.size);
  for (std::size_t i = 0; i < options.size; ++i) start(members_[i], i, i > 0);
  // An agent does not count itself, hence the + 1: with three members each must report 2 peers,
  // and a committee of one passes at once.
  harness::wait_until(
      [&] {
        for (const auto& m : members_)
          if (connected(m) + 1 < members_.size()) return false;
        return true;
      },
      30s);
}

void Committee::start(Member& m, std::size_t index, bool bootstrap) {
  // The ports are picked free but only taken when the agent binds them, so another test's process
  // can take one in between; the agent then ends at once ("Address already in use") and is started
  // again on other ports.
  constexpr int kAttempts = 3;
  // Each attempt builds the HOME, ports, arguments and environment afresh, so nothing of a failed
  // attempt is carried into the next.
  for (int attempt = 1;; ++attempt) {
    m.home = std::make_unique<harness::TempHome>();
    m.p2p_port = harness::free_port();
    m.api_port = harness::free_port();
    // A stalled chain is met with registry use on, so the command loop's chain jobs (discovery, fee
    // payments, heartbeats) all reach it; start-up's discovery then costs the client's 10 s limit.
    m.args = {"--daemon", "-n", "testnet", stalled_chain_ ? "-linfo" : "--no-registry",
              "--external-ip", "127.0.0.1",
              "-p", std::to_string(m.p2p_port), "-a", std::to_string(m.api_port),
              "--rpc-url", rpc_url_.empty() ? chain_->url("/") : rpc_url_};
    if (bootstrap)
      m.args.insert(m.args.end(), {"--bootstrap", "/ip4/127.0.0.1/" + std::string(bootstrap_over_quic_ ? "udp/" : "tcp/") +
                                                      std::to_string(members_[0].p2p_port) +
                                                      (bootstrap_over_quic_ ? "/quic-v1" : "") + "/p2p/" +
                                                      members_[0].peer_id});
    m.args.insert(m.args.end(), extra_args_.begin(), extra_args_.end());
    m.env = extra_env_;
    // The wallet key and mDNS port replace values of the same name from the options, whereas the
    // primes path below is only added when the options did not set one.
    m.env.insert_or_assign("TALLOWMAR_WALLET_KEY", kKeys[index]);
    m.env.insert_or_assign("TALLOWMAR_MDNS_PORT", mdns_port_);
    // A member added beyond the end of the fixture's list gets no file and no variable.
    if (index < primes_.size()) {
      const auto file = m.home->path() / "paillier-primes.txt";
      // The temporary stream is closed at the end of this statement, so the pair is fully written
      // before the agent is launched.
      std::ofstream(file) << primes_[index] << "\n";
      m.env.emplace("TALLOWMAR_TEST_PAILLIER_PRIMES", file.string());
    }
    m.agent = launch(m);
    const auto ready = [&] { return m.agent->output().find("Press Ctrl+C") != std::string::npos; };
    // The fatal form only ("Error: …" as start-up ends); a QUIC port in use is a warning.
    const auto port_taken = [&] {
      const std::string out = m.agent->output();
      for (auto at = out.find("Error: "); at != std::string::npos; at = out.find("Error: ", at + 1)) {
        // Only an "Error: " at the start of a line counts; the same words in the middle of a log
        // line are passed over.
        if (at > 0 && out[at - 1] != '\n') continue;
        const auto line = out.substr(at, out.find('\n', at) - at);
        if (line.find("Address already in use") != std::string::npos) return true;
      }
      return false;
    };
    harness::wait_until([&] { return ready() || port_taken(); }, 60s);
    // Being ready wins over any error text. A start that fails for another reason is not tried
    // again, and neither is the last attempt; peer_id then shows whether the agent got far enough
    // to print its ID.
    if (ready() || !port_taken() || attempt == kAttempts) break;
    m.agent->wait(15s);
    // The agent goes before the next round replaces the HOME it was launched with.
    m.agent.reset();
  }
  m.peer_id = peer_id_of(m.agent->output());
}

std::unique_ptr<harness::Agent> Committee::launch(const Member& m) const {
  return binary_.empty() ? std::make_unique<harness::Agent>(*m.home, m.args, m.env)
                         : harness::Agent::at(*m.home, binary_, m.args, m.env);
}

// Counts the members that should be visible at the time of the call. A frozen member still has its
// agent and is counted as running.
void Committee::wait_connected(std::size_t i) {
  std::size_t others = 0;
  for (std::size_t j = 0; j < members_.size(); ++j)
    if (j != i && members_[j].running()) ++others;
  harness::wait_until([&] { return connected(members_[i]) >= others; }, 30s);
}

std::size_t Committee::add_member() {
  if (members_.size() >= kMaxMembers) throw std::runtime_error("no node wallet key left for another member");
  // Growing the vector can move the members, so a Member reference taken earlier through
  // operator[] must not be used after this call.
  members_.emplace_back();
  const std::size_t i = members_.size() - 1;
  start(members_[i], i, true);
  wait_connected(i);
  return i;
}

void Committee::kill(std::size_t i) {
  Member& m = members_[i];
  if (!m.agent) return;
  m.agent->signal(SIGKILL);
  m.agent->wait(15s);
  // The output is held by the agent object, so it is saved after the process has ended and before
  // the object is dropped. That keeps count_in_output() and dump() covering every run.
  m.earlier_output += m.agent->output();
  m.agent.reset();
}

void Committee::stop(std::size_t i) {
  Member& m = members_[i];
  if (!m.agent) return;
  m.agent->signal(SIGINT);
  m.agent->wait(15s);
  m.earlier_output += m.agent->output();
  m.agent.reset();
}

void Committee::freeze(std::size_t i) {
  if (members_[i].agent) members_[i].agent->signal(SIGSTOP);
}

void Committee::thaw(std::size_t i) {
  if (members_[i].agent) members_[i].agent->signal(SIGCONT);
}

void Committee::restart(std::size_t i) {
  Member& m = members_[i];
  if (m.agent) throw std::runtime_error("member " + std::to_string(i) + " is still running");
  m.agent = launch(m);
  // m.agent->output() holds the new run only, so the ready line of an earlier run cannot end this
  // wait. The ports are the stored ones and peer_id is kept, so the other members' bootstrap
  // address stays valid.
  harness::wait_until([&] { return m.agent->output().find("Press Ctrl+C") != std::string::npos; }, 60s);
  wait_connected(i);
}

Committee::~Committee() {
  // A process halted by SIGSTOP would not act on SIGINT until continued, so frozen members are
  // woken first.
  for (std::size_t i = 0; i < members_.size(); ++i) thaw(i);
  // All members are signalled before any is waited for, so they shut down side by side and not one
  // after another.
  for (auto& m : members_)
    if (m.agent) m.agent->signal(SIGINT);
  for (auto& m : members_)
    if (m.agent) m.agent->wait(15s);
}

std::size_t Committee::stalled_calls() const {
  std::size_t n = 0;
  for (const auto& r : chain_->requests())
    if (r.body.find("2bf82765") == std::string::npos) ++n;
  return n;
}

std::vector<std::string> Committee::peer_ids() const {
  std::vector<std::string> ids;
  for (const auto& m : members_) ids.push_back(m.peer_id);
  return ids;
}

std::string Committee::dump() const {
  std::string out;
  for (std::size_t i = 0; i < members_.size(); ++i)
    out += "----- agent " + std::to_string(i) + " -----\n" + members_[i].output();
  return out;
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The search runs on one copy, so
// output arriving meanwhile does not disturb it.
std::size_t Committee::count_in_output(std::size_t i, const std::string& text) const {
  std::size_t n = 0;
  const std::string out = members_[i].output();
  for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + text.size())) ++n;
  return n;
}

std::size_t Committee::count_in_output(const std::string& text) const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < members_.size(); ++i) n += count_in_output(i, text);
  return n;
}

std::optional<std::string> Committee::create_wallet(const std::string& wallet_id, const std::string& curve,
                                                    std::chrono::milliseconds limit, std::uint16_t threshold) {
  // Every member is named as a participant, including one that is stopped, while the wait below
  // asks only the running ones.
  nlohmann::json body{{"wallet_id", wallet_id}, {"participants", peer_ids()}, {"threshold", threshold}, {"curve", curve}};
  if (auto owner = owners_.find(wallet_id); owner != owners_.end()) body["creator"] = owner->second;  // loopback: no proof
  auto r = http("POST", members_[0].api("/dkg/initiate"), body.dump());
  if (r.status != 200) return std::nullopt;
  std::optional<std::string> address;
  bool all = harness::wait_until(
      [&] {
        for (const auto& m : members_) {
          if (!m.running()) continue;
          auto w = http("GET", m.api("/wallets"));
          auto doc = nlohmann::json::parse(w.body, nullptr, false);
          // The quotes make this match the whole id, so a listed "e2e-quic" does not pass for
          // "e2e".
          if (w.status != 200 || w.body.find("\"" + wallet_id + "\"") == std::string::npos) return false;
          // Walks the whole answer, so it does not depend on how deeply the wallet entries are
          // nested.
          std::function<void(const nlohmann::json&)> find = [&](const nlohmann::json& j) {
            if (j.is_object()) {
              if (j.contains("wallet_id") && j["wallet_id"] == wallet_id && j.contains("address") && j["address"].is_string())
                address = j["address"].get<std::string>();
              for (const auto& [k, v] : j.items()) find(v);
            } else if (j.is_array()) {
              for (const auto& v : j) find(v);
            }
          };
          find(doc);
        }
        // A wallet can be listed before its address is, in which case the polling goes on.
        return address.has_value();
      },
      limit);
  if (!all) return std::nullopt;
  return address;
}

std::optional<std::string> Committee::sign(std::size_t member, const std::string& wallet_id,
                                           const std::string& message_hex, std::string* request_id,
                                           const nlohmann::json& extra) {
  nlohmann::json body{{"wallet_id", wallet_id}, {"message", message_hex}};
  // Fields in extra override wallet_id and message when they have the same name.
  body.update(extra);
  auto r = http("POST", members_[member].api("/sign"), body.dump());
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  if (r.status != 200 || !doc.is_object() || !doc.contains("request_id")) return std::nullopt;
  const std::string id = doc["request_id"].get<std::string>();
  // Handed out before the wait, so the caller can name the request even when no signature comes.
  if (request_id) *request_id = id;
  std::optional<std::string> signature;
  harness::wait_until(
      [&] {
        auto s = http("GET", members_[member].api("/sign/" + id));
        auto j = nlohmann::json::parse(s.body, nullptr, false);
        if (s.status != 200 || !j.is_object()) return false;
        // A failed signing ends the wait early with signature still empty, so the caller gets
        // nullopt without sitting out the 60 s.
        if (j.value("status", "") == "failed") return true;
        // Indexing a missing "signature" yields null, which is not a string, so an incomplete
        // answer is polled again.
        if (j.value("status", "") != "complete" || !j["signature"].is_string()) return false;
        signature = j["signature"].get<std::string>();
        return true;
      },
      60s);
  return signature;
}

SigningEvents::SigningEvents(const std::string& url) : url_(url) {
  // Each pass opens one connection and blocks in it until the stream ends or on_progress() stops
  // it. No overall timeout is set, because the stream is meant to stay open.
  reader_ = std::thread([this] {
    while (!stop_) {
      CURL* h = curl_easy_init();
      curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &SigningEvents::on_bytes);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &SigningEvents::on_header);
      curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
      // libcurl calls the progress callback only with this set to 0; without it a quiet stream
      // could not be stopped.
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &SigningEvents::on_progress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
      curl_easy_perform(h);
      curl_easy_cleanup(h);
      open_ = false;
      if (!stop_) std::this_thread::sleep_for(100ms);  // the agent is not up yet, or went away
    }
  });
}

SigningEvents::~SigningEvents() {
  // The flag must be set before joining, since the reader leaves its loop only when it sees it.
  stop_ = true;
  reader_.join();
}

std::size_t SigningEvents::on_bytes(char* p, std::size_t s, std::size_t n, void* self) {
  static_cast<SigningEvents*>(self)->take(std::string_view(p, s * n));
  return s * n;
}

// The stream is open once its headers are in: an SSE answer sends nothing more until an event.
std::size_t SigningEvents::on_header(char* p, std::size_t s, std::size_t n, void* self) {
  const std::string_view line(p, s * n);
  // libcurl passes one header line per call, so only a status line such as "HTTP/1.1 200 OK" opens
  // the stream.
  if (line.starts_with("HTTP/") && line.find(" 200") != std::string_view::npos) static_cast<SigningEvents*>(self)->open_ = true;
  return s * n;
}

// The progress callback runs at least once a second while the stream is quiet: the way out.
int SigningEvents::on_progress(void* self, long, long, long, long) {
  // A nonzero return makes libcurl abort the transfer, which lets curl_easy_perform() return to
  // the loop.
  return static_cast<SigningEvents*>(self)->stop_ ? 1 : 0;
}

void SigningEvents::take(std::string_view bytes) {
  // Taken before the lock, so waiting for a caller inside completed() does not make the event look
  // later than it was.
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  pending_.append(bytes);
  // Network chunks need not match events: a frame cut in the middle stays in pending_ until its
  // closing blank line arrives, and one chunk may close several frames.
  for (auto end = pending_.find("\n\n"); end != std::string::npos; end = pending_.find("\n\n")) {
    const std::string frame = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    if (frame.find("event: signing_complete\n") == std::string::npos) continue;
    const auto data = frame.find("data: ");
    if (data == std::string::npos) continue;
    auto doc = nlohmann::json::parse(frame.substr(data + 6), nullptr, false);
    // emplace keeps the first time if the same request is reported again.
    if (doc.is_object() && doc["request_id"].is_string()) completed_.emplace(doc["request_id"].get<std::string>(), now);
  }
}

bool SigningEvents::open(std::chrono::milliseconds limit) const {
  return harness::wait_until([&] { return open_.load(); }, limit);
}

std::optional<SigningEvents::Time> SigningEvents::completed(const std::string& request_id,
                                                           std::chrono::milliseconds limit) const {
  std::optional<Time> at;
  harness::wait_until(
      [&] {
        // The lock is taken for each look and released between polls, so the reader can record the
        // event being waited for.
        std::lock_guard lock(mu_);
        if (auto it = completed_.find(request_id); it != completed_.end()) at = it->second;
        return at.has_value();
      },
      limit);
  return at;
}

}  // namespace e2e
