#include "deposit_address_cache/read_order.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <unordered_map>

namespace korbal::indexer {

namespace {

class ReadOrder {
 public:
  std::uint64_t take() {
    std::lock_guard lock(mutex_);
    const std::uint64_t ticket = ++last_;
    in_flight_.insert(ticket);
    return ticket;
  }
  void drop(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    in_flight_.erase(ticket);
  }
  bool superseded(const sdk::Pubkey& owner, std::uint64_t ticket) const {
    std::lock_guard lock(mutex_);
    const auto found = written_.find(owner);
    return found != written_.end() && found->second > ticket;
  }
  void written(const sdk::Pubkey& owner, std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    // Only a read older than this one, still in flight, could write after it: none, no record.
    if (in_flight_.empty() || *in_flight_.begin() >= ticket) return;
    auto& recorded = written_[owner];
    recorded = std::max(recorded, ticket);
    if (written_.size() >= forget_at_) forget();
  }

 private:
  // Drops the records that no read in flight is older than: no later write can be superseded by
  // them.
  void forget() {
    const std::uint64_t oldest = in_flight_.empty() ? last_ + 1 : *in_flight_.begin();
    std::erase_if(written_, [&](const auto& entry) { return entry.second < oldest; });
    forget_at_ = std::max<std::size_t>(minimum_forget_at, 2 * written_.size());
  }

  static constexpr std::size_t minimum_forget_at = 4096;

  mutable std::mutex mutex_;
  std::uint64_t last_ = 0;
  std::set<std::uint64_t> in_flight_;
  std::unordered_map<sdk::Pubkey, std::uint64_t> written_;
  std::size_t forget_at_ = minimum_forget_at;
};

ReadOrder& order() {
  // Never destroyed: reads and writes on the runtime's threads may still end past static
  // destruction.
  static ReadOrder* const instance = new ReadOrder;
  return *instance;
}

}  // namespace

ReadTicket ReadTicket::take() {
  return ReadTicket(order().take());
}

ReadTicket::~ReadTicket() {
  if (value_ != 0) order().drop(value_);
}

bool ReadTicket::superseded(const sdk::Pubkey& owner) const {
  return order().superseded(owner, value_);
}

void ReadTicket::written(const sdk::Pubkey& owner) const {
  order().written(owner, value_);
}

}  // namespace korbal::indexer
