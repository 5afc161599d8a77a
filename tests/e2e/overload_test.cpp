// A committee of three agent processes given far more sign requests than it can carry: a burst of
// POST /sign as fast as twelve keep-alive clients can send them, over the three agents. Each agent
// takes what it can finish and refuses the rest at once (503 with Retry-After); every request it
// took must end complete (the signature checked with libsodium) or failed with a reason, as GET
// /sign/:request_id on the agent that took it says once the burst is over. Nothing is timed.
#include <curl/curl.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libs/base/hex.h"
#include "tests/e2e/committee.h"

namespace {
using namespace std::chrono_literals;
using nlohmann::json;

// Four clients on each of the three agents, 500 posts each, makes 12 threads and 6000 requests in
// the burst.
constexpr std::size_t kClientsPerAgent = 4;
constexpr std::size_t kPostsPerClient = 500;

// Text that isn't hex gives an empty vector, so callers check the size before they use the bytes
// as a key or signature.
std::vector<std::uint8_t> unhex(std::string_view text) {
  auto bytes = base::from_hex(text, /*allow_prefix=*/true);
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// One keep-alive connection's worth of requests: the handle keeps its connection between calls.
class Client {
 public:
  struct Answer {
    // Stays 0 when the transfer itself fails, which matches none of the statuses the test accepts.
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // names in lower case
  };
  // libcurl keeps a pointer to the header list rather than a copy, so the list lives as long as
  // the handle.
  Client() : h_(curl_easy_init()) { json_ = curl_slist_append(nullptr, "Content-Type: application/json"); }
  ~Client() {
    curl_slist_free_all(json_);
    curl_easy_cleanup(h_);
  }
  // A copy would free the same handle and list twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Options stick to the handle between calls, so each call sets the URL, both output pointers and
  // the method again; otherwise libcurl would write into the previous call's dead Answer.
  Answer call(const std::string& url, const std::string* post_body) {
    Answer out;
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, 30000L);
    // Keeps libcurl from using signals for timeouts, which is unsafe with many threads in the
    // process.
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    // The unary plus turns the lambda into a plain function pointer, which a variadic call like
    // this needs. Returning anything but s * n would abort the transfer.
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t s, std::size_t n, void* to) {
      static_cast<std::string*>(to)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, +[](char* p, std::size_t s, std::size_t n, void* to) {
      const std::string line(p, s * n);
      // The status line and the blank line that ends the headers have no colon and are skipped.
      // "Retry-After: 5\r\n" is stored as "retry-after" -> "5"; a repeated header keeps its last
      // value.
      if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // For a value with nothing but blanks, npos + 1 wraps to 0 and the whole string is erased.
        value.erase(value.find_last_not_of("\r\n ") + 1);
        (*static_cast<std::map<std::string, std::string>*>(to))[name] = value;
      }
      return s * n;
    });
    curl_easy_setopt(h_, CURLOPT_HEADERDATA, &out.headers);
    if (post_body) {
      curl_easy_setopt(h_, CURLOPT_HTTPHEADER, json_);
      // libcurl doesn't copy the body, so the caller's string must live until curl_easy_perform
      // returns. Setting it also makes the request a POST.
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, post_body->c_str());
    } else {
      curl_easy_setopt(h_, CURLOPT_HTTPHEADER, nullptr);
      // Turns a handle last used for a POST back to GET.
      curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    }
    if (curl_easy_perform(h_) == CURLE_OK) curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &out.status);
    return out;
  }

 private:
  CURL* h_;
  curl_slist* json_;
};

// The agent's index is kept because the request's outcome is asked of the agent that took it, and
// the message because the signature is checked against it.
struct Taken {
  std::size_t agent;
  std::string message_hex;
  std::string request_id;
};

TEST(Overload, EveryRequestTakenEndsAndEveryOneRefusedSaysWhenToComeBack) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  e2e::Committee committee;
  const std::string wallet = "e2e-overload";
  auto address = committee.create_wallet(wallet, "ed25519");
  ASSERT_TRUE(address) << committee.dump();
  const auto group_key = unhex(*address);
  ASSERT_EQ(group_key.size(), crypto_sign_PUBLICKEYBYTES);

  // Guards taken, refusals and faults while the clients run; after the joins the main thread reads
  // them without it.
  std::mutex m;
  std::vector<Taken> taken;
  std::map<std::string, std::size_t> refusals;  // status and text -> how many
  std::vector<std::string> faults;
  std::atomic<std::size_t> over_capacity{0};
  std::vector<std::thread> clients;
  for (std::size_t agent = 0; agent < committee.size(); ++agent)
    for (std::size_t c = 0; c < kClientsPerAgent; ++c)
      clients.emplace_back([&, agent, c] {
        // One client per thread, since a curl handle must not be used by two threads at once.
        Client client;
        const std::string url = committee[agent].api("/sign");
        for (std::size_t i = 0; i < kPostsPerClient; ++i) {
          // Every message in the burst is distinct. The index needs two bytes as it goes up to
          // 499: agent 2, client 3, post 300 gives the bytes 0e 02 03 01 2c.
          const std::string message_hex =
              "0x" + base::to_hex(std::vector<std::uint8_t>{0x0e, static_cast<std::uint8_t>(agent),
                                                            static_cast<std::uint8_t>(c),
                                                            static_cast<std::uint8_t>(i >> 8),
                                                            static_cast<std::uint8_t>(i)});
          const std::string body = json{{"wallet_id", wallet}, {"message", message_hex}}.dump();
          auto got = client.call(url, &body);
          // With exceptions off, a body that isn't JSON gives a discarded value, for which
          // is_object() is false.
          auto doc = json::parse(got.body, nullptr, false);
          // Locked only after the answer is in, so the posts themselves overlap and just the
          // bookkeeping is serial.
          std::lock_guard lk(m);
          if (got.status == 200 && doc.is_object() && doc.value("status", "") == "submitted") {
            taken.push_back({agent, message_hex, doc.value("request_id", "")});
          } else if (got.status == 503 && doc.is_object() &&
                     // This agent's capacity, or the wallet's own limits ("... for wallet w (...)").
                     doc.value("error", "").starts_with("signing capacity reached ")) {
            ++over_capacity;
            // atoi gives 0 for text that doesn't start with a number, so a Retry-After in date
            // form counts as a fault too.
            if (!got.headers.contains("retry-after") || std::atoi(got.headers["retry-after"].c_str()) < 1)
              faults.push_back("a 503 without a Retry-After of a second or more: " + got.body);
          } else if (got.status == 429) {
            ++refusals[std::to_string(got.status) + " " + doc.value("error", "")];  // the API's own rate limit
          } else {
            // Also reached with status 0, when the connection failed or timed out.
            faults.push_back("POST answered " + std::to_string(got.status) + ": " + got.body);
          }
        }
      });
  for (auto& t : clients) t.join();
  for (const auto& f : faults) ADD_FAILURE() << f;
  for (const auto& [what, n] : refusals) std::printf("refused %zu times: %s\n", n, what.c_str());
  std::printf("%zu taken, %zu refused for capacity\n", taken.size(), over_capacity.load());
  EXPECT_GT(over_capacity.load(), 0u) << "the burst never went past what the committee could take";
  // With nothing taken, the wait below would succeed at once and prove nothing.
  ASSERT_FALSE(taken.empty());

  // Every request taken ends: asked on the agent that took it until none is pending.
  std::map<std::string, std::size_t> failed_by_reason;
  std::size_t complete = 0;
  // Points into taken, which must not grow or move from here on.
  std::vector<const Taken*> pending;
  for (const auto& t : taken) pending.push_back(&t);
  Client client;
  // Each pass asks only about requests still pending, so one that ended is counted once.
  const bool all_ended = harness::wait_until(
      [&] {
        std::vector<const Taken*> still;
        for (const Taken* t : pending) {
          auto got = client.call(committee[t->agent].api("/sign/" + t->request_id), nullptr);
          auto doc = json::parse(got.body, nullptr, false);
          const std::string status = doc.is_object() ? doc.value("status", "") : "";
          if (got.status == 200 && status == "complete") {
            ++complete;
            const auto sig = unhex(doc.value("signature", ""));
            const auto msg = unhex(t->message_hex);
            // The size test comes first so that libsodium never reads past a short or empty
            // signature.
            EXPECT_TRUE(sig.size() == crypto_sign_BYTES &&
                        crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), group_key.data()) == 0)
                << t->request_id;
          } else if (got.status == 200 && status == "failed") {
            const std::string reason = doc.value("error", "");
            EXPECT_FALSE(reason.empty()) << t->request_id;
            ++failed_by_reason[reason];
          } else {
            EXPECT_TRUE(got.status == 200 && status == "pending")
                << t->request_id << " on agent " << t->agent << ": " << got.status << " " << got.body;
            // An answer other than 200 has already failed the test and is dropped here, so it
            // isn't asked again on every pass.
            if (got.status == 200) still.push_back(t);
          }
        }
        // On a timeout this leaves the unfinished requests for the message below.
        pending = std::move(still);
        return pending.empty();
      },
      180s);
  for (const auto& [reason, n] : failed_by_reason) std::printf("%zu failed: %s\n", n, reason.c_str());
  EXPECT_TRUE(all_ended) << pending.size() << " of " << taken.size() << " taken requests still pending\n"
                         << (pending.empty() ? "" : "first: " + pending.front()->request_id);
  // A failure with a reason is a valid end for a single request, but not for all of them.
  EXPECT_GT(complete, 0u);
}

}  // namespace
