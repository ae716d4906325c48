// Writing one deposit-addresses record into Redis.

#include <array>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "korbal_indexer/deposit_address_cache.hpp"
#include "korbal_redis/fair_semaphore.hpp"

namespace korbal::indexer {

namespace asio = boost::asio;

namespace {

// Removes a superseded reverse key and its set member in one step, and only while the key still
// names the owner being written: another owner that took the address over keeps its key. Fails
// before any change (returning -1) when the set key holds something other than a set.
// KEYS[1] reverse key, KEYS[2] set key, ARGV[1] owner text.
constexpr std::string_view remove_stale_reverse_key_script = R"(local kind = redis.call('TYPE', KEYS[2]).ok
if kind ~= 'set' and kind ~= 'none' then return -1 end
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('SREM', KEYS[2], KEYS[1])
return 1)";

constexpr std::string_view wrong_type_text =
    "WRONGTYPE Operation against a key holding the wrong kind of value";

struct Chain {
  std::string_view name;   // the hash field and the key part
  std::string_view label;  // as messages name the chain
  std::string address;
  bool set = false;
  std::string reverse_key;
  std::string set_key;
};

// Writes of one owner one at a time: owners are spread over a fixed set of locks.
class OwnerLocks {
 public:
  OwnerLocks() {
    locks_.reserve(stripes);
    for (std::size_t i = 0; i < stripes; ++i) locks_.emplace_back(1);
  }
  const redis::FairSemaphore& of(const sdk::Pubkey& owner) const {
    return locks_[std::hash<sdk::Pubkey>{}(owner) % stripes];
  }

 private:
  static constexpr std::size_t stripes = 64;
  std::vector<redis::FairSemaphore> locks_;
};

const OwnerLocks& owner_locks() {
  static const OwnerLocks locks;
  return locks;
}

Error step_failed(std::string_view step, const Error& cause) {
  return Error(fmt::format("{}: {}", step, cause.message()));
}

}  // namespace

std::string reverse_lookup_key(std::string_view chain, std::string_view address) {
  std::string key;
  key.reserve(22 + chain.size() + 1 + address.size());
  key += "deposit_address_owner:";
  key += chain;
  key += ':';
  key += address;
  return key;
}

asio::awaitable<Result<void>> upsert_to_redis(const redis::Pool& pool,
                                              const p_shared_lib::DepositAddresses& record) {
  // Every text first: a connection is held only while commands are in flight.
  const sdk::Pubkey owner = record.owner();
  const std::string owner_text = owner.to_string();
  const std::string hash_key = "deposit_addresses:" + owner_text;
  std::array<Chain, 3> chains{{
      {"svm", "SVM", record.svm_address_text(), record.has_svm_address(), {}, {}},
      {"evm",
       "EVM",
       p_shared_lib::normalize_evm_address(record.evm_address()),
       record.has_evm_address(),
       {},
       {}},
      {"sui",
       "Sui",
       p_shared_lib::normalize_sui_address(record.sui_address()),
       record.has_sui_address(),
       {},
       {}},
  }};
  for (auto& chain : chains) {
    chain.reverse_key = reverse_lookup_key(chain.name, chain.address);
    chain.set_key = "deposit_address_owner_keys:" + std::string(chain.name);
  }

  auto owner_turn = co_await owner_locks().of(owner).acquire();
  if (!owner_turn)
    co_return std::unexpected(Error("Failed to get Redis connection: the write was cancelled"));

  auto connection = co_await pool.get();
  if (!connection)
    co_return std::unexpected(step_failed("Failed to get Redis connection", connection.error()));
  redis::Connection& redis = **connection;

  const auto hgetall = redis::words("HGETALL", hash_key);
  auto existing_reply = co_await redis.command(hgetall);
  if (!existing_reply)
    co_return std::unexpected(
        step_failed("Failed to read existing deposit address hash", existing_reply.error()));
  auto existing = redis::to_field_map(*existing_reply);
  if (!existing)
    co_return std::unexpected(step_failed("Failed to read existing deposit address hash", existing.error()));

  for (const auto& chain : chains) {
    auto old = existing->find(std::string(chain.name));
    if (old == existing->end() || old->second == chain.address) continue;
    const std::string stale_key = reverse_lookup_key(chain.name, old->second);
    const auto eval =
        redis::words("EVAL", remove_stale_reverse_key_script, "2", stale_key, chain.set_key, owner_text);
    auto removed = co_await redis.command(eval);
    if (!removed)
      co_return std::unexpected(
          step_failed(fmt::format("Failed to remove stale {} reverse key", chain.label), removed.error()));
    if (removed->kind == redis::Reply::Kind::Integer && removed->integer < 0)
      co_return std::unexpected(
          step_failed(fmt::format("Failed to remove stale {} reverse key from set", chain.label),
                      Error(std::string(wrong_type_text))));
  }

  const auto hset_words = redis::words("HSET", hash_key, "svm", chains[0].address, "evm", chains[1].address,
                                       "sui", chains[2].address);
  auto hset = co_await redis.command(hset_words);
  if (!hset) co_return std::unexpected(step_failed("Failed to HSET deposit address", hset.error()));

  for (const auto& chain : chains) {
    if (!chain.set) continue;
    const auto set_words = redis::words("SET", chain.reverse_key, owner_text);
    auto set = co_await redis.command(set_words);
    if (!set)
      co_return std::unexpected(
          step_failed(fmt::format("Failed to SET {} reverse key", chain.label), set.error()));
    const auto sadd_words = redis::words("SADD", chain.set_key, chain.reverse_key);
    auto added = co_await redis.command(sadd_words);
    if (!added)
      co_return std::unexpected(
          step_failed(fmt::format("Failed to SADD {} reverse key", chain.label), added.error()));
  }
  co_return Result<void>{};
}

}  // namespace korbal::indexer
