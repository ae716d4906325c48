/*
 * Decides which slots have blocks and supplies their texts, in one of two modes. With pregenerated
 * slots the constructor builds a rotation of texts and no thread runs, so the current slot stays
 * fixed. Otherwise a producer thread adds a slot per interval, stores its text in recent_ under
 * mutex_, and only then advances current_. block() checks the slot against current_, then picks a
 * text and puts a fresh header in front. Whether a slot has a block, and what is in it, follows
 * from the options and the slot number, so a dropped text can be made again.
 */
#include "ledger.hpp"

#include <algorithm>
#include <array>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "korbal_events/program_ids.hpp"
#include "korbal_sdk/base58.hpp"
#include "korbal_test_blocks/blocks.hpp"
#include "timeline.hpp"

namespace korbal::testing::simulated {

namespace {

// Scrambles a number without keeping state: neighbouring slots give unrelated values, and the same
// input gives the same value on every call.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The generated text without its leading members (height, time, hash, parent): the header is
// made per slot instead.
std::shared_ptr<const std::string> without_header(std::string text) {
  auto at = text.find("\"previousBlockhash\"");
  if (at == std::string::npos) throw std::logic_error("generated block without previousBlockhash");
  text.erase(0, at);
  return std::make_shared<const std::string>(std::move(text));
}

std::string header_of(std::uint64_t slot) {
  std::array<std::uint8_t, 32> hash{};
  for (std::size_t i = 0; i < hash.size(); i += 8) {
    // Each slot has four inputs of its own, one per 8 bytes of the hash: slot 1000 uses 4000 to
    // 4003, slot 1001 starts at 4004.
    std::uint64_t v = mix(slot * 4 + i / 8);
    for (std::size_t j = 0; j < 8; ++j) hash[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
  }
  hash[0] |= 1;
  // Slot 1000 gets height 1000 - 50 = 950 and a time 400 s after the base, as a slot counts for
  // 0.4 s. The text ends in a comma, so the rest of the block must follow it.
  return fmt::format(R"({{"blockHeight":{},"blockTime":{},"blockhash":"{}","parentSlot":{},)",
                     slot - slot / 20, 1'718'000'000 + slot * 2 / 5, sdk::base58::encode(hash),
                     slot == 0 ? 0 : slot - 1);
}

}  // namespace

Ledger::Ledger(const SimulatedChainOptions& options, const std::vector<DepositAccount>& accounts)
    : options_(options), current_(options.first_slot) {
  for (const auto& a : accounts) deposit_keys_.push_back(a.pubkey);
  if (options_.pregenerated > 0) {
    current_ = options_.first_slot + options_.pregenerated - 1;
    const bool grows = options_.grow_to_transactions > options_.transactions && options_.grow_steps > 0;
    steps_ = grows ? options_.grow_steps + 1 : 1;
    // A growing chain has at least two texts per size: 8 distinct blocks over 9 steps would round
    // down to 0, so 18 texts are made. Without growth there is one step, with no more texts than
    // slots.
    per_step_ = grows ? std::max<std::size_t>(2, options_.distinct_blocks / steps_)
                      : std::clamp<std::size_t>(options_.distinct_blocks, 1, options_.pregenerated);
    rotation_.resize(steps_ * per_step_);
    // Built in parallel: a 2,000-transaction block takes a while.
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < rotation_.size(); ++i)
      workers.emplace_back([this, i] {
        // Each worker writes only its own element, and the vector already has its full size, so no
        // lock is needed.
        rotation_[i] = generate(options_.first_slot + i, step_transactions(i / per_step_)).text;
      });
    for (auto& w : workers) w.join();
    if (options_.empty_first_blocks > 0) empty_ = generate(options_.first_slot, 0).text;
    return;
  }
  // The first block is stored before the thread starts, because current_ already names its slot.
  keep(options_.first_slot, generate(options_.first_slot, options_.transactions));
  producer_ = std::thread([this] { produce_loop(); });
}

Ledger::~Ledger() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the producer cannot test the flag, miss the notification and then
    // sleep out its interval.
    stopping_ = true;
  }
  stop_signal_.notify_all();
  if (producer_.joinable()) producer_.join();
}

bool Ledger::has_block(std::uint64_t slot) const {
  if (slot < options_.first_slot) return false;
  if (slot == options_.first_slot || options_.skipped_share <= 0) return true;
  // The top 53 bits fit a double exactly, which gives a draw from 0 up to but not including 1.
  double draw = static_cast<double>(mix(slot ^ options_.seed) >> 11) / static_cast<double>(1ULL << 53);
  return draw >= options_.skipped_share;
}

std::vector<std::uint64_t> Ledger::blocks_from(std::uint64_t start, std::uint64_t limit) const {
  std::vector<std::uint64_t> out;
  std::uint64_t last = current_slot();
  for (std::uint64_t s = std::max(start, options_.first_slot); s <= last && out.size() < limit; ++s)
    if (has_block(s)) out.push_back(s);
  return out;
}

Ledger::Lookup Ledger::block(std::uint64_t slot) const {
  // This test comes first because has_block() also answers for slots that are still to come.
  if (slot > current_slot()) return {std::nullopt, Missing::NotYet};
  if (!has_block(slot)) return {std::nullopt, Missing::Skipped};
  if (options_.bare_every > 0 &&
      (slot - options_.first_slot) % options_.bare_every == options_.bare_every - 1) {
    static const auto bare = std::make_shared<const std::string>(
        R"("previousBlockhash":"11111111111111111111111111111111","rewards":null})");
    return {BlockText{header_of(slot), bare}, {}};
  }
  if (!rotation_.empty()) {
    const std::uint64_t index = slot - options_.first_slot;
    if (index < options_.empty_first_blocks) return {BlockText{header_of(slot), empty_}, {}};
    return {BlockText{header_of(slot), rotation_[step_of(index) * per_step_ + index % per_step_]}, {}};
  }
  {
    // The lock covers the lookup but not the generation further down, so remaking an old block
    // does not hold up the producer.
    std::lock_guard lock(mutex_);
    if (auto it = recent_.find(slot); it != recent_.end())
      return {BlockText{header_of(slot), it->second}, {}};
  }
  // An older block: its text follows from the seed and the slot alone.
  return {BlockText{header_of(slot), generate(slot, options_.transactions).text}, {}};
}

std::size_t Ledger::kept() const {
  if (!rotation_.empty()) return rotation_.size() + (empty_ ? 1 : 0);
  std::lock_guard lock(mutex_);
  return recent_.size();
}

void Ledger::keep(std::uint64_t slot, Generated block) {
  if (options_.timeline) {
    std::string signatures;
    for (const auto& s : block.watched_signatures) signatures += (signatures.empty() ? "" : ",") + s;
    options_.timeline(
        fmt::format("produced {} {} {}", slot, unix_ms(), signatures.empty() ? "-" : signatures));
  }
  std::lock_guard lock(mutex_);
  recent_.emplace(slot, std::move(block.text));
  while (recent_.size() > std::max<std::size_t>(1, options_.kept_blocks)) recent_.erase(recent_.begin());
}

std::size_t Ledger::step_of(std::uint64_t index) const {
  if (steps_ == 1) return 0;
  const std::uint64_t slots = options_.pregenerated;
  const auto warm_up = static_cast<std::uint64_t>(options_.warm_up_share * static_cast<double>(slots));
  if (index < warm_up || warm_up >= slots) return 0;
  // The growing slots share the steps evenly; the last slot is in the last step.
  const std::uint64_t growing = slots - warm_up;
  // With 1000 slots, a warm-up of 250 and 9 steps, index 250 gives step 1, index 344 gives 1 + 94
  // * 8 / 750 = 2, and index 999 gives 1 + 749 * 8 / 750 = 8.
  return std::min<std::size_t>(steps_ - 1, 1 + (index - warm_up) * (steps_ - 1) / growing);
}

std::size_t Ledger::step_transactions(std::size_t step) const {
  if (steps_ == 1) return options_.transactions;
  // Multiplying before dividing keeps the last step exact: from 200 to 1000 in 9 steps, step 4 has
  // 200 + 800 * 4 / 8 = 600 and step 8 has 1000.
  return options_.transactions +
         (options_.grow_to_transactions - options_.transactions) * step / (steps_ - 1);
}

Ledger::Generated Ledger::generate(std::uint64_t slot, std::size_t transactions) const {
  const auto& ids = common::program_id_texts();
  LargeBlockOptions o;
  o.transactions = transactions;
  o.watched_share = options_.watched_share;
  o.deposit_account_keys = deposit_keys_;
  if (options_.bridge_only != 0) {
    o.watched_program_ids = {std::string(ids.bridge)};
    o.watched_first_bytes = {0, 1, 2, 3, 4, 5, 6};
  } else {
    o.watched_program_ids = {std::string(ids.bridge), std::string(ids.minter),
                             std::string(ids.deposit_addresses)};
    // Every bridge kind; for the minter its two kinds, bytes that yield nothing, and 8 to 10, which
    // it reports as unsupported.
    o.watched_first_bytes = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10};
  }
  o.slot = slot;
  o.seed = mix(options_.seed ^ slot);
  auto block = make_large_block(o);
  return {without_header(std::move(block.json)), std::move(block.watched_successful_signatures)};
}

void Ledger::produce_loop() {
  auto next = std::chrono::steady_clock::now();
  std::uint64_t slot = options_.first_slot;
  for (;;) {
    // Added to the previous deadline and not to the present time, so time spent generating does
    // not make the slots drift.
    next += options_.block_interval;
    {
      std::unique_lock lock(mutex_);
      if (stop_signal_.wait_until(lock, next, [&] { return stopping_; })) return;
    }
    ++slot;
    if (has_block(slot)) keep(slot, generate(slot, options_.transactions));
    // Published after keep(), so a reader that sees the slot finds its text ready. A slot without
    // a block advances the number too.
    current_.store(slot, std::memory_order_release);
  }
}

}  // namespace korbal::testing::simulated
