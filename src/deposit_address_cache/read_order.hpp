#pragma once
// The order of the reads that feed the mirror, so that a write never puts back an owner's state
// older than one already written. Every read (an account's refresh, a full load's request) takes
// a ticket just before it is sent; tickets rise with time. Under the owner's turn, a write (of a
// refresh or of a full load) records its ticket for the owner once it was sent, and any write
// whose ticket is older than the one recorded is dropped: the newer state is in Redis. A write
// records only while a read older than it is still in flight (no other could come after it), so
// a full load records few owners, and a record is forgotten once no read older than it is in
// flight.

#include <cstdint>

#include "korbal_sdk/pubkey.hpp"

namespace korbal::indexer {

class ReadTicket {
 public:
  // A ticket for a read about to be sent, newer than every ticket taken before; in flight until
  // dropped.
  static ReadTicket take();

  ReadTicket(ReadTicket&& other) noexcept : value_(other.value_) { other.value_ = 0; }
  ReadTicket& operator=(ReadTicket&&) = delete;
  ~ReadTicket();

  // Under the owner's turn: whether a newer read of the owner is written already.
  bool superseded(const sdk::Pubkey& owner) const;
  // Under the owner's turn, once a write of the owner was sent: succeeded, or failed in a way
  // that may have left it applied (a reply that timed out).
  void written(const sdk::Pubkey& owner) const;

 private:
  explicit ReadTicket(std::uint64_t value) : value_(value) {}
  std::uint64_t value_;  // 0: moved from
};

}  // namespace korbal::indexer
