// Writing deposit-addresses records into Redis: one at a time, or a batch over one connection.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "deposit_address_cache/deposit_address_cache.hpp"
#include "korbal_base/fair_semaphore.hpp"
#include "korbal_base/log.hpp"
#include "korbal_redis/script.hpp"

namespace korbal::indexer {

namespace asio = boost::asio;

namespace {

// Removes a superseded reverse key and its set member in one step, and only while the key still
// names the owner being written: another owner that took the address over keeps its key. A key
// that is gone already still has its member removed. Returns 1 when both were removed, 0 when the
// key was gone or names another owner, -1 (before any change) when the set key holds something
// other than a set, -2 (leaving it as it is) when the reverse key holds something other than a text.
// KEYS[1] reverse key, KEYS[2] set key, ARGV[1] owner text.
const redis::Script& remove_stale_reverse_key_script() {
  static const redis::Script script(R"(local kind = redis.call('TYPE', KEYS[2]).ok
if kind ~= 'set' and kind ~= 'none' then return -1 end
local held = redis.call('TYPE', KEYS[1]).ok
if held == 'none' then
  redis.call('SREM', KEYS[2], KEYS[1])
  return 0
end
if held ~= 'string' then return -2 end
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('SREM', KEYS[2], KEYS[1])
return 1)");
  return script;
}

constexpr std::int64_t set_key_of_another_type = -1;
constexpr std::int64_t reverse_key_of_another_type = -2;

constexpr std::string_view wrong_type_text =
    "WRONGTYPE Operation against a key holding the wrong kind of value";

const std::shared_ptr<spdlog::logger>& cache_log() {
  static const auto logger = korbal::log::target("korbal_program_indexer::deposit_address_cache");
  return logger;
}

struct Chain {
  std::string_view name;         // the hash field and the key part
  std::string_view label;        // as messages name the chain
  std::string_view set_key;      // "deposit_address_owner_keys:" and the name
  std::string_view set_failed;   // the failure texts of its SET and SADD
  std::string_view sadd_failed;  //
  std::string address;
  bool set = false;
  std::string reverse_key;
};

// Writes of one owner one at a time: owners are spread over a fixed set of locks, enough that
// writes of different owners seldom wait for each other.
class OwnerLocks {
 public:
  OwnerLocks() {
    locks_.reserve(stripes);
    for (std::size_t i = 0; i < stripes; ++i) locks_.emplace_back(1);
  }
  const FairSemaphore& of(const sdk::Pubkey& owner) const {
    return locks_[std::hash<sdk::Pubkey>{}(owner) % stripes];
  }

 private:
  static constexpr std::size_t stripes = 1024;
  std::vector<FairSemaphore> locks_;
};

const OwnerLocks& owner_locks() {
  static const OwnerLocks locks;
  return locks;
}

Error step_failed(std::string_view step, const Error& cause) {
  return Error(fmt::format("{}: {}", step, cause.message()));
}

// Every text of one record's write, built before a connection is taken.
struct Prepared {
  explicit Prepared(const p_shared_lib::DepositAddresses& record)
      : owner_text(record.owner().to_string()),
        hash_key("deposit_addresses:" + owner_text),
        chains{{
            {"svm",
             "SVM",
             "deposit_address_owner_keys:svm",
             "Failed to SET SVM reverse key",
             "Failed to SADD SVM reverse key",
             record.svm_address_text(),
             record.has_svm_address(),
             {}},
            {"evm",
             "EVM",
             "deposit_address_owner_keys:evm",
             "Failed to SET EVM reverse key",
             "Failed to SADD EVM reverse key",
             p_shared_lib::normalize_evm_address(record.evm_address()),
             record.has_evm_address(),
             {}},
            {"sui",
             "Sui",
             "deposit_address_owner_keys:sui",
             "Failed to SET Sui reverse key",
             "Failed to SADD Sui reverse key",
             p_shared_lib::normalize_sui_address(record.sui_address()),
             record.has_sui_address(),
             {}},
        }} {
    for (auto& chain : chains) chain.reverse_key = reverse_lookup_key(chain.name, chain.address);
  }

  std::string owner_text;
  std::string hash_key;
  std::array<Chain, 3> chains;
};

// A stale reverse key to remove: the record it belongs to, the chain and the key of its old address.
struct Stale {
  std::size_t record;
  const Chain* chain;
  std::string key;
};

// Runs the removal script for every stale key at once, by its hash; those the server answers
// NOSCRIPT for go again with the script's text. The replies in the order of `stale`.
asio::awaitable<std::vector<Result<redis::Reply>>> remove_stale(redis::Connection& redis,
                                                                const std::vector<Stale>& stale,
                                                                std::span<const Prepared> records) {
  const redis::Script& script = remove_stale_reverse_key_script();
  auto commands = [&](std::string_view verb, std::string_view body, auto&& wanted) {
    std::vector<std::vector<std::string_view>> out;
    for (std::size_t i = 0; i < stale.size(); ++i)
      if (wanted(i))
        out.push_back(
            {verb, body, "2", stale[i].key, stale[i].chain->set_key, records[stale[i].record].owner_text});
    return out;
  };
  const auto by_hash = commands("EVALSHA", script.hash(), [](std::size_t) { return true; });
  auto replies = co_await redis.pipeline(by_hash);
  auto unknown = [&](std::size_t i) { return !replies[i] && redis::is_noscript(replies[i].error()); };
  const auto by_text = commands("EVAL", script.text(), unknown);
  if (by_text.empty()) co_return replies;
  auto again = co_await redis.pipeline(by_text);
  for (std::size_t i = 0, next = 0; i < stale.size(); ++i)
    if (unknown(i)) replies[i] = std::move(again[next++]);
  co_return replies;
}

// Writes `records` over one connection from the pool, each as upsert_to_redis describes; their
// commands go together in three rounds (the hashes' reads, the stale keys' removals, the writes),
// each record's in its fixed order. A record whose step fails sends nothing in later rounds. The
// outcome of each record.
asio::awaitable<std::vector<Result<void>>> write_prepared(const redis::Pool& pool,
                                                          std::span<const Prepared> records) {
  std::vector<Result<void>> out(records.size());
  auto connection = co_await pool.get();
  if (!connection) {
    const Result<void> failed =
        std::unexpected(step_failed("Failed to get Redis connection", connection.error()));
    std::fill(out.begin(), out.end(), failed);
    co_return out;
  }
  redis::Connection& redis = **connection;

  std::vector<std::vector<std::string_view>> reads;
  for (const auto& r : records) reads.push_back({"HGETALL", r.hash_key});
  auto existing = co_await redis.pipeline(reads);

  // The stale reverse keys, in record and chain order: each needed its hash read above.
  std::vector<Stale> stale;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto fields = existing[i] ? redis::to_field_map(*existing[i])
                              : Result<redis::FieldMap>(std::unexpected(existing[i].error()));
    if (!fields) {
      out[i] = std::unexpected(step_failed("Failed to read existing deposit address hash", fields.error()));
      continue;
    }
    for (const auto& chain : records[i].chains) {
      auto old = fields->find(std::string(chain.name));
      if (old == fields->end() || old->second == chain.address) continue;
      stale.push_back({i, &chain, reverse_lookup_key(chain.name, old->second)});
    }
  }
  if (!stale.empty()) {
    auto removed = co_await remove_stale(redis, stale, records);
    for (std::size_t k = 0; k < stale.size(); ++k) {
      Result<void>& outcome = out[stale[k].record];
      if (!outcome) continue;  // an earlier key of the record failed
      const std::string_view label = stale[k].chain->label;
      if (!removed[k]) {
        outcome = std::unexpected(
            step_failed(fmt::format("Failed to remove stale {} reverse key", label), removed[k].error()));
      } else if (removed[k]->kind == redis::Reply::Kind::Integer) {
        if (removed[k]->integer == set_key_of_another_type)
          outcome = std::unexpected(
              step_failed(fmt::format("Failed to remove stale {} reverse key from set", label),
                          Error(std::string(wrong_type_text))));
        else if (removed[k]->integer == reverse_key_of_another_type)
          cache_log()->warn("Stale {} reverse key {} holds a value of another type; left as it is", label,
                            stale[k].key);
      }
    }
  }

  // For each record still going: the hash, then each set address's reverse key and set member, in
  // this order; the record's first failing command fails it.
  std::vector<std::vector<std::string_view>> writes;
  struct Step {
    std::size_t record;
    std::string_view text;
  };
  std::vector<Step> steps;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!out[i]) continue;
    const auto& r = records[i];
    const auto& c = r.chains;
    writes.push_back({"HSET", r.hash_key, "svm", c[0].address, "evm", c[1].address, "sui", c[2].address});
    steps.push_back({i, "Failed to HSET deposit address"});
    for (const auto& chain : c) {
      if (!chain.set) continue;
      writes.push_back({"SET", chain.reverse_key, r.owner_text});
      steps.push_back({i, chain.set_failed});
      writes.push_back({"SADD", chain.set_key, chain.reverse_key});
      steps.push_back({i, chain.sadd_failed});
    }
  }
  auto written = co_await redis.pipeline(writes);
  for (std::size_t k = 0; k < written.size(); ++k)
    if (!written[k] && out[steps[k].record])
      out[steps[k].record] = std::unexpected(step_failed(steps[k].text, written[k].error()));
  co_return out;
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

struct OwnerTurn::Held {
  FairSemaphore::Permit permit;
};

OwnerTurn::OwnerTurn(std::unique_ptr<Held> held) : held_(std::move(held)) {}
OwnerTurn::OwnerTurn(OwnerTurn&&) noexcept = default;
OwnerTurn& OwnerTurn::operator=(OwnerTurn&&) noexcept = default;
OwnerTurn::~OwnerTurn() = default;

asio::awaitable<std::optional<OwnerTurn>> OwnerTurn::take(const sdk::Pubkey& owner) {
  auto permit = co_await owner_locks().of(owner).acquire();
  if (!permit) co_return std::nullopt;
  co_return OwnerTurn(std::make_unique<Held>(Held{std::move(*permit)}));
}

std::optional<OwnerTurn> OwnerTurn::try_take(const sdk::Pubkey& owner) {
  auto permit = owner_locks().of(owner).try_acquire();
  if (!permit) return std::nullopt;
  return OwnerTurn(std::make_unique<Held>(Held{std::move(*permit)}));
}

asio::awaitable<Result<void>> upsert_to_redis(const redis::Pool& pool,
                                              const p_shared_lib::DepositAddresses& record) {
  // Every text first: a connection is held only while commands are in flight.
  const std::array<Prepared, 1> prepared{Prepared(record)};
  auto turn = co_await OwnerTurn::take(record.owner());
  if (!turn) co_return std::unexpected(Error("Failed to get Redis connection: the write was cancelled"));
  auto written = co_await write_prepared(pool, prepared);
  co_return std::move(written.front());
}

asio::awaitable<std::vector<Result<void>>> upsert_held_to_redis(
    const redis::Pool& pool, std::span<const p_shared_lib::DepositAddresses> records) {
  std::vector<Prepared> prepared;
  prepared.reserve(records.size());
  for (const auto& r : records) prepared.emplace_back(r);
  co_return co_await write_prepared(pool, prepared);
}

}  // namespace korbal::indexer
