// The HTTP API reference is written by hand; these checks keep it the agent's own route list: one
// section per route the router serves and none for a route it does not, and every request line
// that the README or doc/ names ("GET /path", "POST /path") reaches a route.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "libs/base/files.h"
#include "src/main/run_agent.h"

namespace {

using tallowmar::api::rest::Router;
namespace http = boost::beast::http;

const std::filesystem::path kSource{TALLOWMAR_SOURCE_DIR};

std::string read_doc(const std::filesystem::path& relative) {
  auto text = base::read_text_file(kSource / relative, 4 * 1024 * 1024);
  EXPECT_TRUE(text) << relative << ": " << (text ? std::string() : text.error());
  return text ? text.value() : std::string();
}

std::string method_name(http::verb v) { return std::string(http::to_string(v)); }

// The section headings of doc/api.md that name a route: "### `GET /sign/:request_id`".
std::vector<std::string> documented_routes(const std::string& doc) {
  static const std::regex kHeading(R"(^### `([A-Z]+) (/[^`]*)`\s*$)");
  std::vector<std::string> out;
  std::istringstream lines(doc);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kHeading)) out.push_back(m[1].str() + " " + m[2].str());
  }
  return out;
}

TEST(RouteList, TheApiReferenceHasOneSectionForEachRouteOfTheRouter) {
  const Router router = tallowmar::main::agent_router();
  std::vector<std::string> served;
  for (const auto& r : router.routes()) served.push_back(method_name(r.method) + " " + r.pattern);
  std::vector<std::string> documented = documented_routes(read_doc("doc/api.md"));

  std::set<std::string> seen;
  for (const auto& d : documented) EXPECT_TRUE(seen.insert(d).second) << "doc/api.md has two sections for " << d;
  std::sort(served.begin(), served.end());
  std::sort(documented.begin(), documented.end());
  documented.erase(std::unique(documented.begin(), documented.end()), documented.end());
  std::vector<std::string> missing, extra;
  std::set_difference(served.begin(), served.end(), documented.begin(), documented.end(), std::back_inserter(missing));
  std::set_difference(documented.begin(), documented.end(), served.begin(), served.end(), std::back_inserter(extra));
  for (const auto& m : missing) ADD_FAILURE() << "served but not in doc/api.md: " << m;
  for (const auto& e : extra) ADD_FAILURE() << "in doc/api.md but not served: " << e;
  EXPECT_EQ(served.size(), 59u) << "a route was added or removed: update doc/api.md and this count";
}

TEST(RouteList, EveryRequestLineTheDocsNameReachesARoute) {
  const Router router = tallowmar::main::agent_router();
  // A method, a space and a path in the docs' prose, tables and examples; a query or a sentence's
  // full stop after the path is not part of it.
  static const std::regex kRequest(R"(\b(GET|POST|HEAD) (/[A-Za-z0-9_:./\-]*[A-Za-z0-9_/\-]|/))");
  std::vector<std::filesystem::path> docs{"README.md"};
  for (const auto& e : std::filesystem::directory_iterator(kSource / "doc"))
    if (e.path().extension() == ".md") docs.push_back(std::filesystem::relative(e.path(), kSource));
  ASSERT_GE(docs.size(), 6u) << "README.md and the five files of doc/";
  std::size_t checked = 0;
  for (const auto& doc : docs) {
    const std::string text = read_doc(doc);
    for (std::sregex_iterator it(text.begin(), text.end(), kRequest), end; it != end; ++it) {
      const std::string method = (*it)[1].str(), path = (*it)[2].str();
      auto match = router.match(http::string_to_verb(method), path);
      EXPECT_TRUE(match.route) << doc << " names " << method << " " << path << ", which no route serves";
      ++checked;
    }
  }
  EXPECT_GT(checked, 59u);
}

}  // namespace
