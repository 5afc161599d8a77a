// External-IP detection against loopback stand-ins for the what-is-my-IP services: the services
// are asked in order and the first public IPv4 answer wins, whatever came before it (a hung
// service, an HTML page, an IPv6 or private answer, a closed port).
#include "src/main/external_ip.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/process/harness.h"

namespace {
using namespace std::chrono_literals;
using harness::HttpFixture;
using tallowmar::main::detect_external_ip;

std::unique_ptr<HttpFixture> answering(int status, std::string body) {
  return std::make_unique<HttpFixture>([status, body](const HttpFixture::Seen&) {
    return HttpFixture::Reply{status, body};
  });
}

// A per-request limit that a hung service reaches quickly; the services here answer at once.
constexpr auto kLimit = 700ms;

TEST(ExternalIpServices, TheFirstPublicAnswerWinsAndLaterServicesAreNotAsked) {
  auto hung = HttpFixture::silent();
  auto html = answering(200, "<html><p>Your address: 203.0.113.9.</p></html>");
  auto ipv6 = answering(200, "2001:db8::7\n");
  auto lan = answering(200, "192.168.0.12\n");
  auto good = answering(404, "198.51.100.7\n");  // the status code is not examined
  auto never = answering(200, "8.8.8.8");
  std::vector<std::string> urls{"http://127.0.0.1:1/", hung->url(), html->url(), ipv6->url(), lan->url(),
                                good->url(), never->url()};
  EXPECT_EQ(detect_external_ip(urls, kLimit), "198.51.100.7");
  for (const auto* asked : {html.get(), ipv6.get(), lan.get(), good.get()}) EXPECT_EQ(asked->requests().size(), 1u);
  EXPECT_TRUE(never->requests().empty());
}

TEST(ExternalIpServices, NoUsefulAnswerFallsBackToLoopback) {
  auto hung = HttpFixture::silent();
  auto garbage = answering(200, "1.2.3");
  auto loopback = answering(200, "127.0.0.1");
  std::vector<std::string> urls{hung->url(), garbage->url(), loopback->url()};
  EXPECT_EQ(detect_external_ip(urls, kLimit), "127.0.0.1");
  EXPECT_EQ(detect_external_ip({}, kLimit), "127.0.0.1");
}

}  // namespace
