#pragma once
// The accounts of one getProgramAccounts reply, in reply order. The data bytes of every account lie
// in one buffer: when the reply was read where it lay, that buffer is the reply body itself, each
// account's data decoded over its own JSON text, so a reply of a million accounts is held once.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korbal_sdk/account.hpp"
#include "korbal_sdk/pubkey.hpp"

namespace korbal_rpc_client {

class ProgramAccounts {
 public:
  // One account: its key, its plain record without the data, and where its data lies.
  struct Entry {
    korbal::sdk::Pubkey pubkey;
    std::uint64_t lamports = 0;
    korbal::sdk::Pubkey owner;
    bool executable = false;
    std::uint64_t rent_epoch = 0;
    std::size_t data_at = 0;
    std::size_t data_size = 0;
  };

  ProgramAccounts() = default;
  // `bytes` holds the data of every entry.
  ProgramAccounts(std::string bytes, std::vector<Entry> entries)
      : bytes_(std::move(bytes)), entries_(std::move(entries)) {}
  // Decoded pairs, their data copied into a buffer of its own.
  static ProgramAccounts from_pairs(
      const std::vector<std::pair<korbal::sdk::Pubkey, korbal::sdk::Account>>& pairs);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Entry& entry(std::size_t i) const { return entries_[i]; }
  std::span<const std::uint8_t> data(std::size_t i) const {
    const Entry& e = entries_[i];
    return {reinterpret_cast<const std::uint8_t*>(bytes_.data()) + e.data_at, e.data_size};
  }
  // The account of entry `i` as a plain record, its data copied.
  korbal::sdk::Account account(std::size_t i) const;
  std::vector<std::pair<korbal::sdk::Pubkey, korbal::sdk::Account>> to_pairs() const;

 private:
  std::string bytes_;
  std::vector<Entry> entries_;
};

}  // namespace korbal_rpc_client
