/*
 * Reads rewards from JSON objects and arrays through expect_outcomes and compares the debug text
 * or the error.
 */
#include "korbal_sdk/reward.hpp"

#include <gtest/gtest.h>

#include "json_test_support.hpp"

namespace korbal::sdk {
namespace {

// Lamports are signed, so -5 reads, while a postBalance of -1 is refused. In the object form
// rewardType and commission may be missing, and an unknown key such as "x" is ignored; the array
// form needs all five places, with null for an unset one. Variant names are matched by case, so
// "staking" fails, and a commission must fit one byte.
TEST(Reward, ObjectAndArrayForms) {
  testing::expect_outcomes<Reward>({
      {R"({"pubkey":"k","lamports":-5,"postBalance":10,"rewardType":"Staking","commission":100,"x":[]})",
       R"(Reward { pubkey: "k", lamports: -5, post_balance: 10, reward_type: Some(Staking), commission: Some(100) })"},
      {R"({"pubkey":"k","lamports":1,"postBalance":1,"rewardType":null})",
       R"(Reward { pubkey: "k", lamports: 1, post_balance: 1, reward_type: None, commission: None })"},
      {R"({"pubkey":"k","lamports":1,"postBalance":1,"rewardType":{"Fee":null}})",
       R"(Reward { pubkey: "k", lamports: 1, post_balance: 1, reward_type: Some(Fee), commission: None })"},
      {R"({"pubkey":"k","lamports":1})", "error: missing field `postBalance`"},
      {R"({"pubkey":"k","lamports":1,"postBalance":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"pubkey":"k","lamports":1,"postBalance":1,"commission":256})",
       "error: invalid value: integer `256`, expected u8"},
      {R"({"pubkey":"k","lamports":1,"postBalance":1,"rewardType":"staking"})",
       "error: unknown variant `staking`, expected one of `Fee`, `Rent`, `Staking`, `Voting`"},
      {R"(["k",2,3,null,null])",
       R"(Reward { pubkey: "k", lamports: 2, post_balance: 3, reward_type: None, commission: None })"},
      {R"(["k",2,3,"Voting"])", "error: invalid length 4, expected struct Reward with 5 elements"},
      {"7", "error: invalid type: integer `7`, expected struct Reward"},
  });
}

}  // namespace
}  // namespace korbal::sdk
