/*
 * Turns raw account bytes into a checked record and renders its addresses as text. The length and
 * discriminator are tested once, on entry, and the whole image is then copied, so the getters can
 * read fixed positions with no further checks and outlive the caller's buffer. Each getter returns
 * a fresh copy of its bytes.
 */
#include "p_shared_lib/account.hpp"

#include <algorithm>
#include <cstring>

namespace korbal::p_shared_lib {

namespace {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 + 2 * bytes.size());
  out += "0x";
  for (std::uint8_t b : bytes) {
    // High half first: 0x1f gives "1", then "f", so every byte takes two digits, leading zeros
    // included.
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

}  // namespace

std::string_view debug_name(ProgramError error) {
  switch (error) {
    case ProgramError::InvalidAccountData:
      return "InvalidAccountData";
  }
  return "InvalidAccountData";
}

std::expected<DepositAddresses, ProgramError> DepositAddresses::from_account_data(
    std::span<const std::uint8_t> data) {
  // Must precede the read of data[0], which empty input does not have.
  if (data.size() != size) return std::unexpected(ProgramError::InvalidAccountData);
  if (data[0] != discriminator_value) return std::unexpected(ProgramError::InvalidAccountData);
  // The image is uninitialised until the copy below fills all of it.
  DepositAddresses record;
  std::memcpy(record.image_.data(), data.data(), size);
  return record;
}

sdk::Pubkey DepositAddresses::owner() const {
  sdk::Pubkey key;
  std::memcpy(key.bytes.data(), image_.data() + owner_offset, key.bytes.size());
  return key;
}

sdk::Pubkey DepositAddresses::svm_address() const {
  sdk::Pubkey key;
  std::memcpy(key.bytes.data(), image_.data() + svm_offset, key.bytes.size());
  return key;
}

EvmAddress DepositAddresses::evm_address() const {
  EvmAddress out;
  std::memcpy(out.data(), image_.data() + evm_offset, out.size());
  return out;
}

SuiAddress DepositAddresses::sui_address() const {
  SuiAddress out;
  std::memcpy(out.data(), image_.data() + sui_offset, out.size());
  return out;
}

// The range must lie inside the image; nothing here checks it.
bool DepositAddresses::any_set(std::size_t offset, std::size_t width) const {
  auto begin = image_.begin() + static_cast<std::ptrdiff_t>(offset);
  return std::any_of(begin, begin + static_cast<std::ptrdiff_t>(width),
                     [](std::uint8_t b) { return b != 0; });
}

std::string normalize_evm_address(const EvmAddress& address) {
  return to_hex(address);
}

std::string normalize_sui_address(const SuiAddress& address) {
  return to_hex(address);
}

}  // namespace korbal::p_shared_lib
