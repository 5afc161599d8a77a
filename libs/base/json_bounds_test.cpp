// The depth bound and the iterative wipe that every reader of outside JSON relies on.
#include "libs/base/json_bounds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/base/test_json.h"

namespace {

using base::testing::Nesting;
using base::testing::nested_json;

struct DepthCase {
  const char* why;
  std::string text;
  std::string error;  // empty: the text parses
};

std::vector<DepthCase> depth_cases() {
  const std::string too_deep(base::json::kTooDeep);
  return {
      {"arrays at the bound", nested_json(64, Nesting::kArrays), ""},
      {"arrays one past it", nested_json(65, Nesting::kArrays), too_deep},
      {"objects at the bound", nested_json(64, Nesting::kObjects), ""},
      {"objects one past it", nested_json(65, Nesting::kObjects), too_deep},
      {"a string at the bound", nested_json(64, Nesting::kObjects, "\"leaf\""), ""},
      {"a scalar inside the 65th array", nested_json(65, Nesting::kArrays, "1"), too_deep},
      // Depth is what is open at once, not how many containers the text holds.
      {"siblings each at the bound", "[" + nested_json(63, Nesting::kArrays) + "," + nested_json(63, Nesting::kArrays) + "]",
       ""},
      {"200 kB of nested arrays", nested_json(100'000, Nesting::kArrays), too_deep},
      {"200 kB of nested objects", nested_json(33'000, Nesting::kObjects), too_deep},
      {"200 kB of arrays never closed", std::string(200'000, '['), too_deep},
      {"not JSON", "[1,]", "invalid JSON at byte 4"},
  };
}

template <class Json>
void check_depth_cases() {
  for (const auto& c : depth_cases()) {
    auto r = base::json::parse_bounded<Json>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.why << ": " << r.error();
      // A tree within the bound can be compared and written again (both recurse).
      if (r) {
        EXPECT_EQ(r->dump(), Json::parse(c.text).dump()) << c.why;
      }
    } else {
      ASSERT_FALSE(r) << c.why;
      EXPECT_EQ(r.error(), c.error) << c.why;
    }
  }
}

TEST(JsonBounds, ParseRefusesNestingPastTheBound) {
  check_depth_cases<nlohmann::json>();
  check_depth_cases<nlohmann::ordered_json>();
}

TEST(JsonBounds, ParseTakesOneValueWithWhitespaceAround) {
  auto r = base::json::parse_bounded<nlohmann::json>(" {\"a\":[1,\"x\"]}\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), "{\"a\":[1,\"x\"]}");
  EXPECT_FALSE(base::json::parse_bounded<nlohmann::json>("{} {}"));
  EXPECT_FALSE(base::json::parse_bounded<nlohmann::json>(""));
}

// However deep a tree a caller built, the wipe reaches every string without recursing.
TEST(JsonBounds, WipeReachesTheBottomOfATreeTooDeepToRecurseInto) {
  constexpr std::size_t kDepth = 100'000;
  nlohmann::json tree = "secret";
  for (std::size_t i = 0; i < kDepth; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(tree));
    outer.push_back(i % 2 ? nlohmann::json("sibling") : nlohmann::json(nlohmann::json::object({{"k", "v"}})));
    tree = std::move(outer);
  }
  base::json::wipe_strings(tree);
  const nlohmann::json* v = &tree;
  for (std::size_t i = 0; i < kDepth; ++i) {
    const auto& sibling = (*v)[1];
    const std::string& s = sibling.is_string() ? sibling.get_ref<const std::string&>() : sibling["k"].get_ref<const std::string&>();
    ASSERT_EQ(s, std::string(s.size(), '\0')) << "level " << i;
    v = &(*v)[0];
  }
  EXPECT_EQ(v->get_ref<const std::string&>(), std::string(6, '\0'));
}

}  // namespace
