/*
 * Makes a reproducible list of deposit accounts, each a key, an account image and the values
 * expected from reading it. One generator runs through the whole list, so the same seed gives the
 * same accounts, and a shorter list is the start of a longer one.
 */
#include "korbal_simulated_chain/deposit_accounts.hpp"

#include <algorithm>
#include <random>
#include <span>

#include "korbal_sdk/base58.hpp"

namespace korbal::testing {

namespace {

constexpr std::size_t owner_at = 8;
constexpr std::size_t evm_at = 48;
constexpr std::size_t evm_size = 20;
constexpr std::size_t svm_at = 72;
constexpr std::size_t sui_at = 104;
constexpr std::size_t key_size = 32;

void fill(std::mt19937_64& rng, std::span<std::uint8_t> bytes) {
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  // A key that starts with a non-zero byte keeps a full-length base58 text.
  if (!bytes.empty() && bytes[0] == 0) bytes[0] = 1;
}

}  // namespace

std::vector<DepositAccount> make_deposit_accounts(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 rng(seed ^ 0x6465706f73697473ULL);
  std::vector<DepositAccount> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    DepositAccount a;
    std::array<std::uint8_t, key_size> key{};
    fill(rng, key);
    a.pubkey = sdk::base58::encode(key);

    a.data.assign(deposit_account_size, 0);
    std::span<std::uint8_t> image(a.data);
    // Bytes the service does not read carry noise, so a reader that strays into them shows it.
    fill(rng, image.subspan(1, 7));
    fill(rng, image.subspan(owner_at, key_size));
    fill(rng, image.subspan(40, 8));
    fill(rng, image.subspan(evm_at, evm_size));
    fill(rng, image.subspan(svm_at, key_size));
    fill(rng, image.subspan(sui_at, key_size));
    fill(rng, image.subspan(136, 64));
    image[0] = 0;
    // At i = 4 both the EVM and SVM keys are unset (4 % 3 = 1, 4 % 5 = 4). The EVM and Sui keys
    // are never unset together, as they fail on different remainders of 3.
    a.evm_set = i % 3 != 1;
    a.sui_set = i % 3 != 2;
    a.svm_set = i % 5 != 4;
    // Unset keys are cleared after filling, so each account takes the same number of draws
    // whatever its flags.
    if (!a.evm_set) std::ranges::fill(image.subspan(evm_at, evm_size), 0);
    if (!a.sui_set) std::ranges::fill(image.subspan(sui_at, key_size), 0);
    if (!a.svm_set) std::ranges::fill(image.subspan(svm_at, key_size), 0);
    a.owner = sdk::base58::encode(image.subspan(owner_at, key_size));
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace korbal::testing
