#pragma once
// The accounts of one getProgramAccounts reply, in reply order. When the reply was read where it
// lay, the data bytes of the accounts lie in the reply body itself, the buffer it was received
// into, each account's data decoded over its own JSON text: a reply of a million accounts is held
// once. Data longer than its own text, and the data of accounts read any other way, lie in a
// buffer of their own.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korbal_sdk/account.hpp"
#include "korbal_sdk/block_memory.hpp"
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
  ProgramAccounts(ProgramAccounts&&) noexcept = default;
  ProgramAccounts& operator=(ProgramAccounts&&) noexcept = default;
  // A large set freed leaves the C heap free memory to hand back (a full load is the largest
  // heap user of the process and comes only every few minutes).
  ~ProgramAccounts();
  // `bytes` holds the data of every entry.
  ProgramAccounts(std::string bytes, std::vector<Entry> entries)
      : bytes_(std::move(bytes)), entries_(std::move(entries)) {}
  // An entry's data lies in `body` when it starts inside it, else in `bytes` from body.size() on.
  ProgramAccounts(korbal::sdk::ByteBuffer body, std::string bytes, std::vector<Entry> entries)
      : body_(std::move(body)), bytes_(std::move(bytes)), entries_(std::move(entries)) {}
  // Decoded pairs, their data copied into a buffer of its own.
  static ProgramAccounts from_pairs(
      const std::vector<std::pair<korbal::sdk::Pubkey, korbal::sdk::Account>>& pairs);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Entry& entry(std::size_t i) const { return entries_[i]; }
  std::span<const std::uint8_t> data(std::size_t i) const {
    const Entry& e = entries_[i];
    const char* at =
        e.data_at < body_.size() ? body_.data() + e.data_at : bytes_.data() + (e.data_at - body_.size());
    return {reinterpret_cast<const std::uint8_t*>(at), e.data_size};
  }
  // The account of entry `i` as a plain record, its data copied.
  korbal::sdk::Account account(std::size_t i) const;
  std::vector<std::pair<korbal::sdk::Pubkey, korbal::sdk::Account>> to_pairs() const;

 private:
  korbal::sdk::ByteBuffer body_;
  std::string bytes_;
  std::vector<Entry> entries_;
};

}  // namespace korbal_rpc_client
