/*
 * Pins the action texts byte for byte, since signer and checker must build identical strings. The
 * first test covers list ordering and duplicates, the second the complete form of each operation.
 * A failure here means that proofs made over the old text would stop matching.
 */
#include "src/crypto/bound_action.h"

#include <gtest/gtest.h>

namespace tallowmar::crypto::auth {
namespace {

TEST(BoundAction, ListsAreSortedByteWiseAndDeduplicated) {
  struct Case {
    std::vector<std::string> in;
    std::string out;
  } cases[] = {
      {{}, ""},
      {{"b"}, "b"},
      {{"b", "a", "b"}, "a,b"},
      // Upper case sorts before lower case, and a prefix before its extensions.
      {{"12D3KooWb", "12D3KooWB", "12D3KooW"}, "12D3KooW,12D3KooWB,12D3KooWb"},
      // Bytes above 0x7f sort after ASCII (unsigned comparison).
      {{"\xc3\xa9", "z"}, "z,\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(action_list(c.in), c.out);
}

TEST(BoundAction, TextsHaveTheirFixedForms) {
  EXPECT_EQ(reshare_action({"QmB", "QmA"}, {"QmC"}), "reshare:remove=QmA,QmB;add=QmC");
  // An empty list keeps its key with nothing after "=", and a member given twice in one list
  // appears once.
  EXPECT_EQ(reshare_action({}, {"QmC", "QmC"}), "reshare:remove=;add=QmC");
  EXPECT_EQ(recover_action("QmOld", "QmNew"), "recover:old=QmOld;new=QmNew");
  const GrantTerms terms{.delegate = "0xAbCdEF0000000000000000000000000000000001",
                         .start_time = 0,
                         .end_time = 1900000000,
                         .heartbeat_ttl = 60,
                         .allow_sub_delegation = true,
                         .max_operations = 5};
  // Mixed case survives in the delegator but not in the delegate, which shows that only the latter
  // is normalised.
  EXPECT_EQ(delegation_action("0xDeLeGaToR", terms),
            "delegation:delegator=0xDeLeGaToR;delegate=0xabcdef0000000000000000000000000000000001;start=0;"
            "end=1900000000;ttl=60;sub=true;max_ops=5");
  // Fields left at their defaults are still written out, as zeros and "false", never omitted.
  EXPECT_EQ(sub_delegation_action("del-1", GrantTerms{.delegate = "0xAA"}),
            "sub_delegation:parent=del-1;delegate=0xaa;start=0;end=0;ttl=0;sub=false;max_ops=0");
  EXPECT_EQ(heartbeat_action("del-1"), "heartbeat:del-1");
  EXPECT_EQ(revoke_delegation_action("del-1"), "revoke_delegation:del-1");
}

}  // namespace
}  // namespace tallowmar::crypto::auth
