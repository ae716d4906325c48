#pragma once
// Generated deposit-address accounts for the simulated chain: 3304-byte account images whose
// account kind byte is 0 and whose owner and addresses come from a seed. Some addresses are left
// all zero (unset), in a fixed pattern, so a mirror of them shows set and unset addresses.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korbal::testing {

inline constexpr std::size_t deposit_account_size = 3304;

struct DepositAccount {
  std::string pubkey;              // base58 text of the account's own key
  std::string owner;               // base58 text of the owner key stored at bytes 8 to 39
  std::vector<std::uint8_t> data;  // the 3304-byte image
  bool svm_set = true;
  bool evm_set = true;
  bool sui_set = true;
};

// `count` accounts, the same for the same seed. Account i leaves its EVM address unset when
// i % 3 == 1, its Sui address unset when i % 3 == 2 and its SVM address unset when i % 5 == 4.
std::vector<DepositAccount> make_deposit_accounts(std::size_t count, std::uint64_t seed);

}  // namespace korbal::testing
