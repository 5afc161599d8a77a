// The signing routes over real HTTP: the peer address the handlers see is the TCP peer's, loopback
// or not, and a request waiting for the chain holds no I/O thread.
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <future>
#include <thread>

#include "src/network/registry/settings.h"
#include "tests/api/served.h"

namespace tallowmar::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using J = nlohmann::json;
using testing::Proofs;

// The first non-loopback IPv4 address of this machine, if it has one.
std::optional<std::string> outside_address() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (auto* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto a = asio::ip::address_v4(ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr));
    if (!a.is_loopback()) found = a.to_string();
  }
  freeifaddrs(list);
  return found;
}

using testing::Served;

testing::HttpAnswer call(const std::string& host, unsigned short port, http::verb method, std::string target,
                         std::string body = {}) {
  return testing::http_call(host, port, method, std::move(target), std::move(body));
}

J proof_body() {
  return {{"wallet_id", "w-owned"},
          {"message", "0x68656c6c6f"},
          {"owner_signature", Proofs::get().sig.at("sign_hello")},
          {"timestamp", Proofs::get().timestamp},
          {"callback_url", "http://localhost:9/cb"}};
}

TEST(SigningOverHttp, LoopbackAndOutsideCallersAreToldApartByTheirTcpAddress) {
  network::registry::testing::reset_settings();
  Served s;
  // From 127.0.0.1: a local callback is allowed and the command says the caller was local.
  auto local = call("127.0.0.1", s.port, http::verb::post, "/sign", proof_body().dump());
  ASSERT_EQ(local.status, 200u) << local.body;
  auto cmd = std::get<rest::RequestSignature>(*s.api.commands->try_recv());
  EXPECT_TRUE(cmd.callback_from_loopback);
  EXPECT_EQ(cmd.owner_address, Proofs::get().owner);
  auto id = J::parse(local.body)["request_id"].get<std::string>();
  EXPECT_EQ(call("127.0.0.1", s.port, http::verb::get, "/sign/" + id).body,
            R"({"request_id":")" + id + R"(","wallet_id":"w-owned","status":"pending","signature":null})");

  auto outside = outside_address();
  if (!outside) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  auto remote = call(*outside, s.port, http::verb::post, "/sign", proof_body().dump());
  EXPECT_EQ(remote.status, 400u);
  EXPECT_EQ(J::parse(remote.body)["error"],
            "Invalid callback_url: Local callback URLs are only allowed for requests made on this machine");
  // The loopback call spent the proof above (a proof authorises one request): the outside caller's
  // own request carries another.
  auto body = proof_body();
  body.erase("callback_url");
  body["owner_signature"] = Proofs::get().sig.at("sign_hello_legacy");
  auto ok = call(*outside, s.port, http::verb::post, "/sign", body.dump());
  ASSERT_EQ(ok.status, 200u) << ok.body;
  auto remote_cmd = std::get<rest::RequestSignature>(*s.api.commands->try_recv());
  EXPECT_FALSE(remote_cmd.callback_from_loopback);
  body.erase("owner_signature");
  auto unproven = call(*outside, s.port, http::verb::post, "/sign", body.dump());
  EXPECT_EQ(unproven.status, 403u);
}

TEST(SigningOverHttp, AWaitingOwnerLookupHoldsNoIoThread) {
  network::registry::testing::reset_settings();
  Served s;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> asked{false};
  s.api.app->owner_cache = std::make_shared<rest::WalletOwnerCache>(
      rest::OwnerCacheConfig{}, [&](std::string_view, std::string_view, std::string_view) -> base::Result<std::string> {
        asked = true;
        released.wait();
        return Proofs::get().owner;
      });
  auto slow = std::async(std::launch::async, [&] {
    auto b = proof_body();
    b.erase("callback_url");
    return call("127.0.0.1", s.port, http::verb::post, "/sign", b.dump());
  });
  while (!asked) std::this_thread::yield();
  // The only I/O thread still answers while the lookup hangs.
  auto other = call("127.0.0.1", s.port, http::verb::get, "/sign/none");
  EXPECT_EQ(other.status, 404u);
  release.set_value();
  EXPECT_EQ(slow.get().status, 200u);
}

}  // namespace
}  // namespace tallowmar::api
