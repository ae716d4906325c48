#pragma once
// The account of the deposit-addresses program: for one owner key, that owner's deposit addresses
// on the SVM, EVM and Sui chains. The record keeps the account's whole data image and reads its
// fields at fixed positions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "korbal_sdk/pubkey.hpp"

namespace korbal::p_shared_lib {

// The program error of account data that is not a deposit-addresses account.
enum class ProgramError : std::uint8_t { InvalidAccountData };

// The variant name, the error's debug form.
std::string_view debug_name(ProgramError error);

using EvmAddress = std::array<std::uint8_t, 20>;
using SuiAddress = std::array<std::uint8_t, 32>;

class DepositAddresses {
 public:
  static constexpr std::size_t size = 3304;
  static constexpr std::uint8_t discriminator_value = 0;

  // Accepts exactly `size` bytes whose first byte is the discriminator 0; copies them all.
  static std::expected<DepositAddresses, ProgramError> from_account_data(std::span<const std::uint8_t> data);

  std::uint8_t discriminator() const { return image_[0]; }
  sdk::Pubkey owner() const;
  EvmAddress evm_address() const;
  sdk::Pubkey svm_address() const;
  SuiAddress sui_address() const;

  // An address is set when any of its bytes is not zero.
  bool has_svm_address() const { return any_set(svm_offset, 32); }
  bool has_evm_address() const { return any_set(evm_offset, 20); }
  bool has_sui_address() const { return any_set(sui_offset, 32); }

  // Base58 texts of the owner and of the SVM address.
  std::string owner_text() const { return owner().to_string(); }
  std::string svm_address_text() const { return svm_address().to_string(); }

  const std::array<std::uint8_t, size>& image() const { return image_; }

 private:
  static constexpr std::size_t owner_offset = 8;
  static constexpr std::size_t evm_offset = 48;
  static constexpr std::size_t svm_offset = 72;
  static constexpr std::size_t sui_offset = 104;

  DepositAddresses() = default;

  bool any_set(std::size_t offset, std::size_t width) const;

  std::array<std::uint8_t, size> image_;
};

// "0x" and 40 lowercase hexadecimal digits.
std::string normalize_evm_address(const EvmAddress& address);
// "0x" and 64 lowercase hexadecimal digits.
std::string normalize_sui_address(const SuiAddress& address);

}  // namespace korbal::p_shared_lib
