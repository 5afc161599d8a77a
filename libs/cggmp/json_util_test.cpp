// The JSON readers of key shares, presignatures and partial signatures keep to the depth bound, and
// a partial, which comes from another member, is size-checked before it is parsed.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "libs/base/json_bounds.h"
#include "libs/base/test_json.h"
#include "libs/cggmp/json_util.h"
#include "libs/cggmp/key_share.h"
#include "libs/cggmp/presign.h"
#include "libs/cggmp/signing.h"

namespace cggmp {
namespace {

using base::testing::Nesting;
using base::testing::nested_json;

// Checks two limits on untrusted JSON. The first test feeds documents of varying depth and bracket
// kind to three readers and expects the depth error exactly for the cases marked as refused. The
// second pads a valid partial signature up to and just past its size limit, then sends a huge
// nested document to show which check comes first.
TEST(JsonUtil, ReadersRefuseNestingPastTheBound) {
  auto error_of = [](const auto& r) { return r ? std::string() : r.error(); };
  const std::pair<const char*, std::function<std::string(std::string_view)>> readers[] = {
      {"parse", [&](std::string_view t) { return error_of(json_util::parse(t)); }},
      {"key share", [&](std::string_view t) { return error_of(key_share_from_json(t)); }},
      {"presignature", [&](std::string_view t) { return error_of(presignature_from_json(t)); }},
  };
  for (const auto& [name, read] : readers) {
    for (const auto& c : base::testing::kDepthCases) {
      SCOPED_TRACE(::testing::Message() << name << ", " << base::testing::describe(c));
      const std::string error = read(nested_json(c.depth, c.kind));
      // Compares two booleans: a document of permitted depth may still fail for other reasons,
      // such as missing fields, as long as the error is not the depth one.
      EXPECT_EQ(error == base::json::kTooDeep, c.refused) << error;
    }
  }
}

TEST(JsonUtil, PartialIsSizeCheckedBeforeItIsParsed) {
  const std::string good = partial_to_json(PartialSignature{Scalar::random(), Scalar::random()});
  ASSERT_GE(kMaxPartialJsonBytes, 2 * good.size());  // room for another writer's whitespace
  // Leading spaces are legal JSON whitespace, so only the size changes. The assertion above keeps
  // the subtraction from wrapping.
  auto padded = [&](std::size_t bytes) { return std::string(bytes - good.size(), ' ') + good; };
  auto at_bound = partial_from_json(padded(kMaxPartialJsonBytes));
  EXPECT_TRUE(at_bound) << at_bound.error();
  auto over = partial_from_json(padded(kMaxPartialJsonBytes + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "partial signature is 321 bytes of JSON; its form takes at most 320");
  // One opening and one closing bracket per level make 200000 bytes. Getting the size error
  // instead of the depth error proves that the size is tested first.
  auto attack = partial_from_json(nested_json(100'000, Nesting::kArrays));
  ASSERT_FALSE(attack);
  EXPECT_EQ(attack.error(), "partial signature is 200000 bytes of JSON; its form takes at most 320");
}

}  // namespace
}  // namespace cggmp
