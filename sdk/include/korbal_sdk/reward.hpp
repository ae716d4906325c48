#pragma once
// One reward credited to an account, as listed in a block and in a transaction's status record.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "korbal_sdk/describe.hpp"
#include "korbal_sdk/stored_view.hpp"

namespace korbal::sdk {

namespace reward_type {
enum class RewardType : std::uint8_t { Fee, Rent, Staking, Voting };
}  // namespace reward_type
using reward_type::RewardType;

template <>
struct Describe<RewardType> {
  static constexpr std::string_view name = "RewardType";
  static constexpr std::array variants{Variant{"Fee"}, Variant{"Rent"}, Variant{"Staking"},
                                       Variant{"Voting"}};
};

struct Reward {
  Text pubkey;  // base58 text, not parsed
  std::int64_t lamports = 0;
  std::uint64_t post_balance = 0;
  std::optional<RewardType> reward_type;
  std::optional<std::uint8_t> commission;

  bool operator==(const Reward&) const = default;
};

template <>
struct Describe<Reward> {
  static constexpr auto record = record_of<Reward>(
      "Reward", required("pubkey", &Reward::pubkey), required("lamports", &Reward::lamports),
      required("postBalance", &Reward::post_balance), optional("rewardType", &Reward::reward_type),
      optional("commission", &Reward::commission));
};

}  // namespace korbal::sdk
