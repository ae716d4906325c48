// Writing deposit-addresses records into Redis: one at a time, or a batch over one connection.

#include <algorithm>
#include <array>
#include <chrono>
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

// One record's whole write, on the server in one step: reads the owner's hash; for each chain
// whose field holds another address, removes that address's reverse key and its set member, but
// only while the key still names this owner (a key already gone still has its member removed; a
// set key of another type fails the chain before any change; a reverse key of another type is
// left as it is); then writes the hash's three fields and, for each set address, its reverse key
// and set member. The first failing command ends the write with its own error, as if the commands
// had been sent one by one: none after it runs.
// KEYS[1] the hash, KEYS[2..4] the set keys and KEYS[5..7] the new reverse keys (svm, evm, sui);
// ARGV[1] the owner text, ARGV[2..4] the new addresses, ARGV[5] "1" or "0" for each chain whose
// address is set, ARGV[6..8] each chain's reverse key without its address. The old reverse keys
// are named by the hash's content, so they cannot be declared.
// Returns {step, chain, error text}, step 0 when all went well, else the failing one: 1 the
// hash's read, 2 and 3 a stale key's DEL and SREM, 4 the HSET, 5 and 6 a reverse key's SET and
// SADD; chain 1..3 or 0. Then a chain and key for each stale reverse key of another type left
// before the first failure.
const redis::Script& write_script() {
  // Never destroyed: writes on the runtime's threads may still run past static destruction.
  static const redis::Script* const script = new redis::Script(R"(local function err(reply)
  if type(reply) == 'table' then return reply.err end
end
local names = {'svm', 'evm', 'sui'}
local fields = redis.pcall('HGETALL', KEYS[1])
if err(fields) then return {1, 0, err(fields)} end
local old = {}
for i = 1, #fields, 2 do old[fields[i]] = fields[i + 1] end
local left = {}
local function run()
  for c = 1, 3 do
    local was = old[names[c]]
    if was ~= nil and was ~= ARGV[1 + c] then
      local key = ARGV[5 + c] .. was
      local set = KEYS[1 + c]
      local kind = redis.call('TYPE', set).ok
      if kind ~= 'set' and kind ~= 'none' then
        return {3, c, 'WRONGTYPE Operation against a key holding the wrong kind of value'}
      end
      local held = redis.call('TYPE', key).ok
      local removed
      if held == 'none' then
        removed = redis.pcall('SREM', set, key)
      elseif held ~= 'string' then
        left[#left + 1] = c
        left[#left + 1] = key
      elseif redis.call('GET', key) == ARGV[1] then
        local deleted = redis.pcall('DEL', key)
        if err(deleted) then return {2, c, err(deleted)} end
        removed = redis.pcall('SREM', set, key)
      end
      if err(removed) then return {3, c, err(removed)} end
    end
  end
  local written = redis.pcall('HSET', KEYS[1], 'svm', ARGV[2], 'evm', ARGV[3], 'sui', ARGV[4])
  if err(written) then return {4, 0, err(written)} end
  for c = 1, 3 do
    if string.sub(ARGV[5], c, c) == '1' then
      written = redis.pcall('SET', KEYS[4 + c], ARGV[1])
      if err(written) then return {5, c, err(written)} end
      written = redis.pcall('SADD', KEYS[1 + c], KEYS[4 + c])
      if err(written) then return {6, c, err(written)} end
    end
  end
end
local failure = run()
local out = failure or {0, 0, ''}
for i = 1, #left do out[#out + 1] = left[i] end
return out)");
  return *script;
}

// The steps of a write as the script numbers them (0: done).
constexpr std::int64_t read_hash_step = 1;
constexpr std::int64_t write_hash_step = 4;

const std::shared_ptr<spdlog::logger>& cache_log() {
  static const auto logger = korbal::log::target("korbal_program_indexer::deposit_address_cache");
  return logger;
}

struct Chain {
  std::string_view name;         // the hash field and the key part
  std::string_view label;        // as messages name the chain
  std::string_view set_key;      // "deposit_address_owner_keys:" and the name
  std::string_view del_failed;   // the failure texts of its stale key's DEL and SREM
  std::string_view srem_failed;  //
  std::string_view set_failed;   // the failure texts of its SET and SADD
  std::string_view sadd_failed;  //
  std::string address;
  bool set = false;
  std::string reverse_key;
  std::string stale_key_prefix;  // the reverse key of an old address is this and the address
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
  // Never destroyed: writes on the runtime's threads may still hold a turn past static
  // destruction.
  static const OwnerLocks* const locks = new OwnerLocks;
  return *locks;
}

using Clock = std::chrono::steady_clock;

long long micros_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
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
             "Failed to remove stale SVM reverse key",
             "Failed to remove stale SVM reverse key from set",
             "Failed to SET SVM reverse key",
             "Failed to SADD SVM reverse key",
             record.svm_address_text(),
             record.has_svm_address(),
             {},
             {}},
            {"evm",
             "EVM",
             "deposit_address_owner_keys:evm",
             "Failed to remove stale EVM reverse key",
             "Failed to remove stale EVM reverse key from set",
             "Failed to SET EVM reverse key",
             "Failed to SADD EVM reverse key",
             p_shared_lib::normalize_evm_address(record.evm_address()),
             record.has_evm_address(),
             {},
             {}},
            {"sui",
             "Sui",
             "deposit_address_owner_keys:sui",
             "Failed to remove stale Sui reverse key",
             "Failed to remove stale Sui reverse key from set",
             "Failed to SET Sui reverse key",
             "Failed to SADD Sui reverse key",
             p_shared_lib::normalize_sui_address(record.sui_address()),
             record.has_sui_address(),
             {},
             {}},
        }} {
    for (std::size_t c = 0; c < chains.size(); ++c) {
      chains[c].reverse_key = reverse_lookup_key(chains[c].name, chains[c].address);
      chains[c].stale_key_prefix = reverse_lookup_key(chains[c].name, "");
      set_flags[c] = chains[c].set ? '1' : '0';
    }
  }

  // The script's keys and arguments after its name.
  std::vector<std::string_view> script_words() const {
    const auto& c = chains;
    return {"7",
            hash_key,
            c[0].set_key,
            c[1].set_key,
            c[2].set_key,
            c[0].reverse_key,
            c[1].reverse_key,
            c[2].reverse_key,
            owner_text,
            c[0].address,
            c[1].address,
            c[2].address,
            std::string_view(set_flags.data(), set_flags.size()),
            c[0].stale_key_prefix,
            c[1].stale_key_prefix,
            c[2].stale_key_prefix};
  }

  std::string owner_text;
  std::string hash_key;
  std::array<Chain, 3> chains;
  std::array<char, 3> set_flags{};
};

// The replies to the scripts of a batch, in the order of its records, and whether each record's
// script was written to the connection: one that was not cannot have been applied.
struct ScriptRun {
  std::vector<Result<redis::Reply>> replies;
  std::vector<bool> sent;
};

// Runs the write script of every record at once, by its hash; those the server answers NOSCRIPT
// for go again with the script's text.
asio::awaitable<ScriptRun> run_write_script(redis::Connection& redis, std::span<const Prepared> records) {
  const redis::Script& script = write_script();
  auto commands = [&](std::string_view verb, std::string_view body, auto&& wanted) {
    std::vector<std::vector<std::string_view>> out;
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (!wanted(i)) continue;
      auto& words = out.emplace_back(records[i].script_words());
      words.insert(words.begin(), {verb, body});
    }
    return out;
  };
  ScriptRun out;
  out.sent.assign(records.size(), false);
  const auto by_hash = commands("EVALSHA", script.hash(), [](std::size_t) { return true; });
  std::size_t hashed = 0;  // the commands by hash written, the first ones of `by_hash`
  redis::Connection::Written count_hashed = [&hashed](std::size_t n) { hashed = n; };
  auto replies = co_await redis.pipeline(by_hash, std::move(count_hashed));
  for (std::size_t i = 0; i < hashed; ++i) out.sent[i] = true;
  // Refused by its hash, the script did not run: whether it was sent is up to its text's write.
  auto unknown = [&](std::size_t i) { return !replies[i] && redis::is_noscript(replies[i].error()); };
  const auto by_text = commands("EVAL", script.text(), unknown);
  if (!by_text.empty()) {
    std::size_t texted = 0;
    redis::Connection::Written count_texted = [&texted](std::size_t n) { texted = n; };
    auto again = co_await redis.pipeline(by_text, std::move(count_texted));
    for (std::size_t i = 0, next = 0; i < records.size(); ++i) {
      if (!unknown(i)) continue;
      out.sent[i] = next < texted;
      replies[i] = std::move(again[next++]);
    }
  }
  out.replies = std::move(replies);
  co_return out;
}

// The failure text of a step the script reports: a fixed one, or that of the failing chain.
std::optional<std::string_view> step_text(std::int64_t step, const Chain* chain) {
  static constexpr std::string_view Chain::*of_chain[] = {nullptr,
                                                          nullptr,
                                                          &Chain::del_failed,
                                                          &Chain::srem_failed,
                                                          nullptr,
                                                          &Chain::set_failed,
                                                          &Chain::sadd_failed};
  if (step == read_hash_step) return "Failed to read existing deposit address hash";
  if (step == write_hash_step) return "Failed to HSET deposit address";
  if (step < 0 || step >= std::ssize(of_chain) || !of_chain[step] || !chain) return std::nullopt;
  return chain->*of_chain[step];
}

// The outcome of one record from its script reply, with a WARN for each stale reverse key left.
Result<void> outcome_of(const Prepared& record, Result<redis::Reply> reply) {
  // A failure of the whole command (the connection, the server refusing the script) meets the
  // write at its first step.
  if (!reply) return std::unexpected(step_failed(*step_text(read_hash_step, nullptr), reply.error()));
  const auto& e = reply->elements;
  const Result<void> malformed = std::unexpected(
      step_failed(*step_text(read_hash_step, nullptr), Error("unexpected reply to the write")));
  const auto chain_at = [&](std::size_t i) -> const Chain* {
    if (i >= e.size() || e[i].kind != redis::Reply::Kind::Integer || e[i].integer < 1 || e[i].integer > 3)
      return nullptr;
    return &record.chains[static_cast<std::size_t>(e[i].integer - 1)];
  };
  if (reply->kind != redis::Reply::Kind::Array || e.size() < 3 || e.size() % 2 == 0 ||
      e[0].kind != redis::Reply::Kind::Integer || e[2].kind != redis::Reply::Kind::String)
    return malformed;
  for (std::size_t i = 3; i + 1 < e.size(); i += 2)
    if (const Chain* chain = chain_at(i))
      cache_log()->warn("Stale {} reverse key {} holds a value of another type; left as it is", chain->label,
                        e[i + 1].text);
  if (e[0].integer == 0) return {};
  auto text = step_text(e[0].integer, chain_at(1));
  if (!text) return malformed;
  return std::unexpected(step_failed(*text, Error(e[2].text)));
}

// What became of a batch of writes: the outcome of each record, and whether its script was
// written to the connection. A write sent may have been applied whatever its outcome says (its
// reply timed out, the connection broke after the server ran it), so the read order counts it as
// written; one not sent (no connection, a write that failed before its script) cannot have been,
// and keeps no older read out.
struct Written {
  std::vector<Result<void>> outcomes;
  std::vector<bool> sent;
};

// Writes `records` over one connection from the pool, each as upsert_to_redis describes: the
// script of every record goes in one round.
asio::awaitable<Written> write_prepared(const redis::Pool& pool, std::span<const Prepared> records,
                                        Clock::time_point* connected = nullptr) {
  Written out;
  out.outcomes.reserve(records.size());
  out.sent.assign(records.size(), false);
  auto connection = co_await pool.get();
  if (connected) *connected = Clock::now();
  if (!connection) {
    const Result<void> failed =
        std::unexpected(step_failed("Failed to get Redis connection", connection.error()));
    out.outcomes.assign(records.size(), failed);
    co_return out;
  }
  auto run = co_await run_write_script(**connection, records);
  out.sent = std::move(run.sent);
  for (std::size_t i = 0; i < records.size(); ++i)
    out.outcomes.push_back(outcome_of(records[i], std::move(run.replies[i])));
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
                                              const p_shared_lib::DepositAddresses& record,
                                              const ReadTicket& read) {
  // Every text first: a connection is held only while commands are in flight.
  const std::array<Prepared, 1> prepared{Prepared(record)};
  const auto asked = Clock::now();
  auto turn = co_await OwnerTurn::take(record.owner());
  if (!turn) co_return std::unexpected(Error("Failed to get Redis connection: the write was cancelled"));
  if (read.superseded(record.owner())) {
    cache_log()->trace("Left the deposit address of owner {}: a newer read of it is written",
                       prepared.front().owner_text);
    co_return Result<void>{};
  }
  const auto turned = Clock::now();
  auto connected = turned;
  auto written = co_await write_prepared(pool, prepared, &connected);
  const auto done = Clock::now();
  if (written.sent.front()) read.written(record.owner());
  cache_log()->trace(
      "Wrote the deposit address of owner {} in {} us: {} us waiting for its turn, {} us for a connection",
      prepared.front().owner_text, micros_between(asked, done), micros_between(asked, turned),
      micros_between(turned, connected));
  co_return std::move(written.outcomes.front());
}

asio::awaitable<std::vector<Result<void>>> upsert_held_to_redis(
    const redis::Pool& pool, std::span<const p_shared_lib::DepositAddresses> records,
    const ReadTicket& read) {
  std::vector<Result<void>> out(records.size());
  std::vector<Prepared> prepared;
  std::vector<std::size_t> sent;  // the index of each prepared record in `records`
  prepared.reserve(records.size());
  sent.reserve(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (read.superseded(records[i].owner())) continue;  // a newer read of the owner is written
    prepared.emplace_back(records[i]);
    sent.push_back(i);
  }
  if (prepared.empty()) co_return out;
  auto written = co_await write_prepared(pool, prepared);
  for (std::size_t j = 0; j < sent.size(); ++j) {
    if (written.sent[j]) read.written(records[sent[j]].owner());
    out[sent[j]] = std::move(written.outcomes[j]);
  }
  co_return out;
}

}  // namespace korbal::indexer
