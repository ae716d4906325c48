/*
 * Turns one JSON-RPC request body into a ReplyBody, answering from a ledger and a list of deposit
 * accounts that it refers to but does not own. The request is parsed, its id and method are taken
 * out, and a chain of method tests picks the branch, which reads positional params through small
 * tolerant helpers. Block replies wrap shared text in a short head and tail, while program account
 * lists are left to a callback that makes them piece by piece against a size counted beforehand.
 * Delays and stalls are only recorded in the reply, and the caller carries them out. Answering
 * changes just two things in the object: an atomic start time for the fault windows and a random
 * engine behind a mutex.
 */
#include "rpc_methods.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <zstd.h>
#include <boost/json.hpp>

#include "korbal_events/program_ids.hpp"
#include "korbal_sdk/base58.hpp"
#include "korbal_sdk/base64.hpp"

namespace korbal::testing::simulated {

namespace json = boost::json;

namespace {

constexpr std::uint64_t account_lamports = 23'886'000;
constexpr std::uint64_t account_rent_epoch = 18'446'744'073'709'551'615ULL;

const json::value* param(const json::array& params, std::size_t i) {
  return i < params.size() ? &params[i] : nullptr;
}

// Boost.JSON parses a non-negative integer as int64 when it fits and as uint64 only above that, so
// both kinds are accepted: 7 arrives as int64. A missing, negative, fractional or textual value
// gives nullopt.
std::optional<std::uint64_t> unsigned_param(const json::array& params, std::size_t i) {
  const auto* v = param(params, i);
  if (v == nullptr) return std::nullopt;
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<std::uint64_t>(v->as_int64());
  return std::nullopt;
}

const json::object* config_param(const json::array& params, std::size_t i) {
  const auto* v = param(params, i);
  return v != nullptr && v->is_object() ? &v->as_object() : nullptr;
}

// A missing object, a missing key and a non-string value all give empty text, which the encoding
// tests then treat like any other unlisted encoding.
std::string text_member(const json::object* o, std::string_view key) {
  if (o == nullptr) return {};
  const auto* v = o->if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The account data in the asked encoding: "base64+zstd" compressed, anything else plain base64.
json::array encoded_data(const std::vector<std::uint8_t>& data, const std::string& encoding) {
  if (encoding == "base64+zstd") {
    std::vector<std::uint8_t> packed(ZSTD_compressBound(data.size()));
    std::size_t n = ZSTD_compress(packed.data(), packed.size(), data.data(), data.size(), 3);
    // A failed compression yields empty data instead of an error; otherwise the buffer shrinks
    // from its worst-case bound to the bytes written.
    packed.resize(ZSTD_isError(n) ? 0 : n);
    return json::array{json::string(sdk::base64::encode(packed)), "base64+zstd"};
  }
  return json::array{json::string(sdk::base64::encode(data)), "base64"};
}

json::object account_json(const DepositAccount& a, const std::string& encoding) {
  return json::object{
      {"data", encoded_data(a.data, encoding)}, {"executable", false},
      {"lamports", account_lamports},           {"owner", common::program_id_texts().deposit_addresses},
      {"rentEpoch", account_rent_epoch},        {"space", a.data.size()}};
}

json::object listed_json(const DepositAccount& a, const std::string& encoding) {
  return json::object{{"pubkey", a.pubkey}, {"account", account_json(a, encoding)}};
}

// The length of an account's text in a getProgramAccounts list, without encoding its data when
// plain base64 (its length follows from the data's).
std::size_t listed_size(const DepositAccount& a, const std::string& encoding) {
  // A compressed length cannot be worked out from the data's length, so the entry is built in full
  // here and again when its piece is written.
  if (encoding == "base64+zstd") return json::serialize(listed_json(a, encoding)).size();
  // The entry is serialized with empty data, then the length of the padded base64 text is added:
  // 100 bytes make 4 * ((100 + 2) / 3) = 136 characters. The real "space" must be put back first,
  // because its digits count towards the length too.
  json::object shape = listed_json(DepositAccount{a.pubkey, a.owner, {}, true, true, true}, encoding);
  shape["account"].as_object()["space"] = a.data.size();
  return json::serialize(shape).size() + 4 * ((a.data.size() + 2) / 3);
}

// Whether an account passes one getProgramAccounts filter ("dataSize", or "memcmp" with base58 or
// base64 bytes or an array of byte values).
bool passes(const json::object& filter, const std::vector<std::uint8_t>& data) {
  // "dataSize" decides alone when present, even if the filter also holds "memcmp". A filter with
  // neither passes no account.
  if (const auto* size = filter.if_contains("dataSize"))
    return size->is_number() && size->to_number<std::uint64_t>() == data.size();
  const auto* memcmp = filter.if_contains("memcmp");
  if (memcmp == nullptr || !memcmp->is_object()) return false;
  const auto& m = memcmp->as_object();
  const auto* offset = m.if_contains("offset");
  const auto* bytes = m.if_contains("bytes");
  if (offset == nullptr || !offset->is_number() || bytes == nullptr) return false;
  std::string encoding = text_member(&m, "encoding");
  std::optional<std::vector<std::uint8_t>> wanted;
  if (bytes->is_array()) {
    // The "bytes" form: the bytes as an array of numbers.
    wanted.emplace();
    for (const auto& b : bytes->as_array()) {
      if (!b.is_number() || b.to_number<std::uint64_t>() > 255) return false;
      wanted->push_back(static_cast<std::uint8_t>(b.to_number<std::uint64_t>()));
    }
  } else if (!bytes->is_string()) {
    return false;
  } else if (encoding == "base64") {
    wanted = sdk::base64::decode(bytes->as_string());
  } else if (auto d = sdk::base58::decode(bytes->as_string())) {
    wanted = std::move(*d);
  }
  if (!wanted) return false;
  auto at = offset->to_number<std::uint64_t>();
  // The offset is checked before it is subtracted, and the sum of offset and length is never
  // formed, so neither can wrap. With 100 bytes of data, offset 90 and 20 wanted bytes, 20 <= 10
  // fails and nothing past the end is read.
  return at <= data.size() && wanted->size() <= data.size() - at &&
         std::memcmp(data.data() + at, wanted->data(), wanted->size()) == 0;
}

}  // namespace

// The ledger, accounts and options are held by reference and must outlive this object. The key
// index stores positions in the account list, so that list must not be reordered or shrunk
// afterwards. If a pubkey occurs twice, emplace keeps the first position.
RpcMethods::RpcMethods(const Ledger& ledger, const std::vector<DepositAccount>& accounts,
                       const SimulatedChainOptions& options)
    : ledger_(ledger), options_(options), accounts_(accounts), draws_(options.seed) {
  for (std::size_t i = 0; i < accounts_.size(); ++i) by_key_.emplace(accounts_[i].pubkey, i);
}

// The first call swaps its own time in for 0 and returns zero; on later calls the exchange fails
// and loads the stored time into `first`, so a start of 1000 and a now of 1400 give 400 ticks.
// Callers test their options before calling, so a getBlock that concerns none of the timed faults
// does not start the clock.
std::chrono::steady_clock::duration RpcMethods::since_first_block_request() const {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::chrono::steady_clock::rep first = 0;
  if (first_block_request_.compare_exchange_strong(first, now)) first = now;
  return std::chrono::steady_clock::duration(now - first);
}

// An empty or reversed range gives the minimum without advancing the engine. Otherwise both ends
// can be drawn, and the lock is needed because the draw changes the engine while other threads may
// be answering.
std::chrono::milliseconds RpcMethods::block_first_byte_delay() const {
  const auto low = options_.block_first_byte_min.count();
  const auto high = options_.block_first_byte_max.count();
  if (high <= low) return options_.block_first_byte_min;
  std::uniform_int_distribution<std::chrono::milliseconds::rep> draw(low, high);
  std::lock_guard lock(draw_mutex_);
  return std::chrono::milliseconds(draw(draws_));
}

bool RpcMethods::refusing_blocks() const {
  if (options_.failing_blocks.count() == 0) return false;
  return since_first_block_request() < options_.failing_blocks;
}

// A zero `stall_for` means the stall has no end, whereas a zero `failing_blocks` means no failure
// at all.
bool RpcMethods::stalling_blocks() const {
  if (options_.stall_blocks == 0 && options_.trickle_every.count() == 0) return false;
  return options_.stall_for.count() == 0 || since_first_block_request() < options_.stall_for;
}

// Covers `refused_slots` consecutive slots: a first slot of 1000 and a count of 5 refuse 1000 to
// 1004. The lower bound is tested first so that the unsigned subtraction cannot wrap.
bool RpcMethods::refusing_slot(std::uint64_t slot) const {
  if (options_.refused_slots == 0 || slot < options_.first_slot ||
      slot - options_.first_slot >= options_.refused_slots)
    return false;
  return since_first_block_request() < options_.refused_for;
}

ReplyBody RpcMethods::answer(std::string_view request_body) const {
  ReplyBody reply;
  reply.method = "(invalid)";
  json::error_code ec;
  json::value request = json::parse(request_body, ec);
  // Captured by reference in the lambdas below, so errors found before the id is read answer with
  // null and later ones echo it. It is kept as serialized JSON, so a string id keeps its quotes.
  std::string id = "null";
  auto fail = [&](std::int64_t code, std::string_view message) {
    reply.head = fmt::format(R"({{"jsonrpc":"2.0","id":{},"error":{}}})", id,
                             json::serialize(json::object{{"code", code}, {"message", message}}));
    // The reply is moved out, so a caller must return the result at once and not touch `reply`
    // again.
    return std::move(reply);
  };
  if (ec) return fail(-32700, "Parse error");
  if (!request.is_object()) return fail(-32600, "Invalid request");
  const auto& o = request.as_object();
  if (const auto* i = o.if_contains("id")) id = json::serialize(*i);
  const auto* method = o.if_contains("method");
  if (method == nullptr || !method->is_string()) return fail(-32600, "Invalid request");
  reply.method = method->as_string();
  static const json::array no_params;
  const auto* p = o.if_contains("params");
  const json::array& params = p != nullptr && p->is_array() ? p->as_array() : no_params;

  auto result = [&](const json::value& value) {
    reply.head = fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{}}})", id, json::serialize(value));
    return std::move(reply);
  };

  const std::string& m = reply.method;
  if (m == "getSlot") return result(ledger_.current_slot());
  if (m == "getBlocksWithLimit") {
    auto start = unsigned_param(params, 0);
    auto limit = unsigned_param(params, 1);
    if (!start || !limit) return fail(-32602, "Invalid params: expected [start_slot, limit]");
    if (*limit > 500'000) return fail(-32602, "Invalid params: limit too large");
    json::array slots;
    for (auto s : ledger_.blocks_from(*start, *limit)) slots.emplace_back(s);
    return result(slots);
  }
  if (m == "getBlock") {
    auto slot = unsigned_param(params, 0);
    // Drawn once for each getBlock, even one about to fail, before any check. Without a size
    // threshold it applies to errors as well; with one, it is added further down, once the block's
    // size is known.
    const auto first_byte = block_first_byte_delay();
    reply.delay = options_.block_first_byte_from_bytes == 0 ? first_byte : std::chrono::milliseconds(0);
    // Set before the error returns, so an error reply inside the stall window is marked as stalled
    // too.
    reply.stalled = stalling_blocks();
    reply.slot = slot.value_or(0);
    if (!slot) return fail(-32602, "Invalid params: expected [slot, config]");
    if (refusing_blocks()) return fail(-32603, "Internal error: the block store is unavailable");
    if (refusing_slot(*slot))
      return fail(-32009, fmt::format("Slot {} was skipped, or missing in long-term storage", *slot));
    // Added before the lookup, so the slow slot is late even when it has no block, though not when
    // it was refused above.
    if (*slot == options_.slow_slot) reply.delay += options_.slow_slot_delay;
    auto found = ledger_.block(*slot);
    if (!found.block) {
      if (found.missing == Ledger::Missing::Skipped)
        return fail(
            -32007,
            fmt::format("Slot {} was skipped, or missing due to ledger jump to recent snapshot", *slot));
      return fail(-32004, fmt::format("Block not available for slot {}", *slot));
    }
    reply.head = fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":)", id);
    reply.head += found.block->header;
    reply.shared = std::move(found.block->rest);
    reply.tail = "}";
    reply.carries_block = true;
    if (options_.block_first_byte_from_bytes > 0 && reply.size() >= options_.block_first_byte_from_bytes)
      reply.delay += first_byte;
    return reply;
  }
  if (m == "getAccountInfo") {
    const auto* key = param(params, 0);
    if (key == nullptr || !key->is_string()) return fail(-32602, "Invalid params: expected [pubkey, config]");
    std::string encoding = text_member(config_param(params, 1), "encoding");
    // An unknown pubkey is a successful result with a null value, not an error.
    json::object out{{"context", json::object{{"slot", ledger_.current_slot()}}}, {"value", nullptr}};
    if (auto it = by_key_.find(std::string(key->as_string())); it != by_key_.end())
      out["value"] = account_json(accounts_[it->second], encoding);
    return result(out);
  }
  if (m == "getProgramAccounts") {
    const auto* program = param(params, 0);
    if (program == nullptr || !program->is_string())
      return fail(-32602, "Invalid params: expected [program, config]");
    const auto* config = config_param(params, 1);
    std::string encoding = text_member(config, "encoding");
    const json::array* filters = nullptr;
    if (config != nullptr)
      if (const auto* f = config->if_contains("filters"); f != nullptr && f->is_array())
        filters = &f->as_array();
    // Every filter is checked here, before any account is tested, because the loop below calls
    // as_object() on each without looking.
    if (filters != nullptr)
      for (const auto& f : *filters)
        if (!f.is_object()) return fail(-32602, "Invalid params: a filter is not an object");
    std::vector<std::size_t> kept;
    // Any other program gets an empty list, not an error. An account is kept only if it passes all
    // the filters, so no filters keeps them all.
    if (program->as_string() == common::program_id_texts().deposit_addresses) {
      for (std::size_t i = 0; i < accounts_.size(); ++i) {
        bool keep = true;
        if (filters != nullptr)
          for (const auto& f : *filters) keep = keep && passes(f.as_object(), accounts_[i].data);
        if (keep) kept.push_back(i);
      }
    }
    bool with_context = false;
    if (config != nullptr)
      if (const auto* w = config->if_contains("withContext"); w != nullptr && w->is_bool())
        with_context = w->as_bool();
    reply.head = fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":)", id);
    if (with_context)
      reply.head += fmt::format(R"({{"context":{{"slot":{}}},"value":)", ledger_.current_slot());
    reply.head += '[';
    // Closes what the head opened: the list and the envelope, plus the context object between them
    // when there is one.
    reply.tail = with_context ? "]}}" : "]}";
    // The list written a few accounts at a time, each account's text made as it goes out; its
    // length is counted once beforehand, for the reply's Content-Length.
    constexpr std::size_t per_piece = 64;
    auto listed = std::make_shared<const std::vector<std::size_t>>(std::move(kept));
    // Runs after this method has returned, so it owns its encoding and shares the kept positions,
    // but it still reads the accounts through `this`. The comma depends on the position in the
    // whole list, so pieces join correctly: 150 accounts make pieces of 64, 64 and 22, and the
    // second starts with a comma.
    reply.piece = [this, kept = listed, encoding](std::size_t p, std::string& out) {
      for (std::size_t k = p * per_piece; k < std::min(kept->size(), (p + 1) * per_piece); ++k) {
        const auto& a = accounts_[(*kept)[k]];
        if (k > 0) out += ',';
        out += json::serialize(listed_json(a, encoding));
      }
    };
    reply.pieces = (listed->size() + per_piece - 1) / per_piece;
    reply.cache_key =
        fmt::format("{}\n{}\n{}", encoding, filters ? json::serialize(*filters) : "", with_context);
    // This sum must match the bytes the pieces produce exactly, since it is announced before they
    // are made. Any change to an entry's JSON has to keep listed_size in step.
    for (std::size_t i : *listed) reply.generated_size += listed_size(accounts_[i], encoding);
    // The empty case is split off because 0 - 1 would wrap to a huge unsigned size.
    reply.generated_size += listed->empty() ? 0 : listed->size() - 1;  // the commas
    return reply;
  }
  return fail(-32601, "Method not found");
}

}  // namespace korbal::testing::simulated
