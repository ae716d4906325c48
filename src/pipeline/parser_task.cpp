#include "pipeline/parser_task.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "deposit_address_cache/deposit_address_cache.hpp"
#include "korbal_base/log.hpp"
#include "korbal_base/runtime.hpp"
#include "korbal_base/task_scope.hpp"
#include "korbal_base/thrown.hpp"
#include "store/slot_state_store.hpp"

namespace korbal::indexer {

namespace asio = boost::asio;

namespace {

spdlog::logger& logger() {
  static const auto log = korbal::log::target("korbal_program_indexer::transaction_parser");
  return *log;
}

std::string key_list(const std::vector<sdk::Pubkey>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += keys[i].to_text().view();
  }
  return out + "]";
}

// The parse of one block, or the exception that ended it.
struct Parsed {
  Result<PackedEnvelopes> packed = fail("not parsed");
  std::optional<std::string> thrown;
  bool out_of_memory = false;  // the exception was the allocator's, not the block's
};

// The outcome of one parse, started when its block was taken and awaited by the block's work.
class PendingParse {
 public:
  explicit PendingParse(asio::any_io_executor executor) : done_(std::move(executor), 1) {}
  // Called once, by the parse.
  void settle(Parsed parsed) { done_.try_send(boost::system::error_code{}, std::move(parsed)); }
  asio::awaitable<Parsed> wait() {
    auto [ec, parsed] = co_await done_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(asio::error::operation_aborted);
    co_return std::move(parsed);
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code, Parsed)> done_;
};

// One parse, inside the pool's arena; the block is then freed by a job of its own, so that
// freeing a large block does not hold up the next parse (when that job cannot be made, the block
// is freed here).
Parsed parse_and_release(ComputePool& pool, const BlockSteps& steps,
                         std::shared_ptr<sdk::UiConfirmedBlock>& block) {
  Parsed parsed;
  try {
    auto parse = [&] { return steps.parse(*block); };
    parsed.packed = pool.execute(parse);
  } catch (const std::bad_alloc& e) {
    parsed.thrown = e.what();
    parsed.out_of_memory = true;
  } catch (const std::exception& e) {
    parsed.thrown = e.what();
  } catch (...) {
    parsed.thrown = "an exception of unknown type";
  }
  try {
    pool.submit([dead = std::move(block)]() mutable { dead.reset(); });
  } catch (...) {
    block.reset();
  }
  return parsed;
}

// The task's parses: one at a time, in the order their blocks were taken, each inside the compute
// pool's arena on a strand of the pool's entry threads. The next parse starts as soon as the
// last one ends, not after a round trip through the runtime's queue, which is long when the
// runtime is busy; the taking of blocks does not wait for them either.
class ParseLine {
 public:
  // The outcomes are delivered on `executor`, the task's.
  ParseLine(asio::any_io_executor executor, std::shared_ptr<const BlockSteps> steps)
      : executor_(std::move(executor)),
        steps_(std::move(steps)),
        pool_(&Runtime::of(executor_).compute_pool()),
        strand_(asio::make_strand(pool_->entry())) {}

  std::shared_ptr<PendingParse> start(sdk::UiConfirmedBlock block) {
    auto pending = std::make_shared<PendingParse>(executor_);
    auto owned = std::make_shared<sdk::UiConfirmedBlock>(std::move(block));
    asio::post(strand_, [pool = pool_, steps = steps_, owned = std::move(owned), pending]() mutable {
      pending->settle(parse_and_release(*pool, *steps, owned));
    });
    return pending;
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<const BlockSteps> steps_;
  ComputePool* pool_;
  asio::strand<asio::thread_pool::executor_type> strand_;
};

// The slot's work stopped short for another reason than its block: its row stays "Pending" and
// the retry lane fetches it again, so that it is parsed and published again in this run. A slot
// that keeps stopping short is said once at ERROR, with its count, and is tried far less often.
void set_aside(const BlockSteps& steps, std::uint64_t slot, const std::string& why) {
  if (!steps.lane) {
    logger().error("Slot {} stopped short ({}); its row stays Pending until a restart", slot, why);
    return;
  }
  const SetAsideNotice notice = steps.lane->set_aside(slot, SetAsideCause::Work, why);
  if (notice.first)
    logger().warn(
        "Slot {} steps aside: its work stopped short ({}); its row stays Pending and it is fetched and "
        "parsed again",
        slot, why);
  if (notice.stuck)
    logger().error(
        "Slot {} has stopped short {} times in this run (last: {}); its row stays Pending, and it is "
        "fetched, parsed and published again after pauses growing to {} s",
        slot, notice.work_stops, why,
        std::chrono::duration_cast<std::chrono::seconds>(steps.lane->settings().stuck_ceiling).count());
}

// Writes the slot's row, trying again until it is written: the block keeps its permit of the
// window meanwhile, so the pipeline backs up behind a database that cannot be written.
asio::awaitable<void> write_state(const BlockSteps& steps, std::uint64_t slot, std::string status,
                                  std::optional<std::string> error, std::optional<std::string> message) {
  auto write = [&] { return steps.write_state(slot, status, error, message); };
  auto warn = [&](const Error& e) {
    logger().warn("Failed to upsert block state ({}) for slot {}: {}", status, slot, e.message());
  };
  auto written = write_until_done(write, warn, steps.row_retry);
  co_await std::move(written);
  if (steps.lane) steps.lane->finished(slot);
}

asio::awaitable<void> publish_into(std::shared_ptr<const BlockSteps> steps,
                                   std::vector<common::GenericOtelEventPayload> payloads, std::uint64_t slot,
                                   std::shared_ptr<std::optional<SlotPublishOutcome>> outcome) {
  auto published = steps->publish(std::move(payloads), slot);
  *outcome = co_await std::move(published);
  logger().trace("Published the envelopes of slot {}", slot);
}

// One account's refresh. An exception is that account's failed refresh (logged at ERROR), never
// the slot's: the slot's publishing and row do not depend on its accounts.
asio::awaitable<Result<void>> refresh_one(const BlockSteps& steps, const sdk::Pubkey& account) {
  std::exception_ptr thrown;
  try {
    co_return co_await steps.refresh_account(account);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (is_cancellation(thrown)) std::rethrow_exception(thrown);
  logger().error("The refresh of deposit address account {} threw: {}", account.to_string(),
                 thrown_text(thrown));
  co_return Result<void>{};
}

asio::awaitable<void> refresh_accounts(std::shared_ptr<const BlockSteps> steps, std::uint64_t slot,
                                       std::vector<sdk::Pubkey> accounts) {
  logger().info("Deposit address accounts: {}", key_list(accounts));
  for (const auto& account : accounts) {
    auto refreshed = co_await refresh_one(*steps, account);
    if (!refreshed)
      logger().debug("Skipping deposit address account {}: {}", account.to_string(),
                     refreshed.error().message());
  }
  logger().trace("Refreshed the deposit address accounts of slot {}", slot);
}

// Publishes the slot's envelopes while its accounts are refreshed, then records the slot. The
// publishing is a child of the slot's own scope: an exception of it fails the block, and a
// cancelled block cancels it and waits for it before the row is read.
asio::awaitable<void> publish_refresh_and_record(std::shared_ptr<const BlockSteps> steps, std::uint64_t slot,
                                                 PackedEnvelopes packed) {
  logger().info("Slot {} parsed {} envelopes", slot, packed.payloads.size());
  if (!packed.payloads.empty())
    logger().info("Enqueing {} publications for slot {}", packed.payloads.size(), slot);

  // Stays empty when the publishing did not end (it was cancelled).
  auto outcome = std::make_shared<std::optional<SlotPublishOutcome>>();
  TaskScope slot_work(co_await asio::this_coro::executor, fmt::format("slot {}", slot));
  auto publish_task = publish_into(steps, std::move(packed.payloads), slot, outcome);
  slot_work.spawn(fmt::format("publishing of slot {}", slot), std::move(publish_task));
  auto refresh = refresh_accounts(steps, slot, std::move(packed.deposit_addresses));
  co_await scoped(slot_work, std::move(refresh));
  const std::optional<SlotPublishOutcome>& ended = *outcome;
  if (!ended || !ended->all_confirmed()) {
    // Publishing ends only once every envelope is confirmed; one that ended otherwise broke
    // down. The row stays "Pending", and the slot is published again.
    const std::string why = ended ? ended->last_error.value_or("none confirmed") : "it did not end";
    logger().error("The publishing of slot {} ended with envelopes unconfirmed ({}); its row stays Pending",
                   slot, why);
    set_aside(*steps, slot, "envelopes unconfirmed: " + why);
    co_return;
  }
  auto record = write_state(*steps, slot, "Completed", std::nullopt, std::nullopt);
  co_await std::move(record);
  logger().trace("Recorded slot {}", slot);
}

// The work on one block once its parse has ended; any exception is caught here, so one bad
// block never stops the task.
asio::awaitable<void> finish_block(std::shared_ptr<const BlockSteps> steps, std::uint64_t slot,
                                   std::shared_ptr<PendingParse> pending) {
  auto wait = pending->wait();
  Parsed parsed = co_await std::move(wait);
  pending.reset();
  logger().trace("Parsed the block of slot {}", slot);
  std::optional<std::string> thrown = std::move(parsed.thrown);
  if (!thrown && !parsed.packed) {
    const std::string message = parsed.packed.error().message();
    logger().warn("Failed to parse block: {}", message);
    auto record = write_state(*steps, slot, "Failed", std::string("Unknown"), message);
    co_await std::move(record);
    co_return;
  }
  if (thrown && parsed.out_of_memory) {
    // Memory pressure, not the block: the slot is parsed again.
    logger().error("The parse of slot {} ran out of memory: {}; its row stays Pending", slot, *thrown);
    set_aside(*steps, slot, "the parse ran out of memory: " + *thrown);
    co_return;
  }
  if (thrown) {
    logger().error("Failed to handle the block of slot {}: {}", slot, *thrown);
    auto record = write_state(*steps, slot, "Failed", std::string("Unknown"), *thrown);
    co_await std::move(record);
    co_return;
  }
  // Past the parse nothing is the block's fault: an exception there leaves the row "Pending", and
  // the slot is handled again.
  std::exception_ptr failed;
  try {
    auto work = publish_refresh_and_record(steps, slot, std::move(*parsed.packed));
    co_await std::move(work);
  } catch (...) {
    failed = std::current_exception();
  }
  if (!failed) co_return;
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failed);
  const std::string why = thrown_text(failed);
  logger().error("Failed to handle the block of slot {}: {}; its row stays Pending", slot, why);
  set_aside(*steps, slot, why);
}

// Takes the blocks until the channel ends, each worked on as a child of `blocks` once its parse
// on `parses` has ended.
asio::awaitable<void> take_blocks(BlockReceiver& receiver, std::shared_ptr<const BlockSteps> shared_steps,
                                  TaskScope& blocks, ParseLine& parses) {
  for (;;) {
    // A block is taken only when it can be worked on at once.
    auto permit = co_await blocks.acquire();
    auto item = co_await receiver.receive();
    if (!item) {
      // A cancelled receive ends the channel too: the task ends as cancelled, not drained.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
      break;
    }
    const std::uint64_t slot = item->first;
    logger().trace("Took the block of slot {} from the channel", slot);
    auto pending = parses.start(std::move(item->second));
    item.reset();
    blocks.spawn(std::move(permit), fmt::format("block of slot {}", slot),
                 finish_block(shared_steps, slot, std::move(pending)));
  }
}

}  // namespace

asio::awaitable<void> consume_blocks(BlockReceiver receiver, BlockSteps steps) {
  logger().debug("Transaction parser started");
  auto shared_steps = std::make_shared<const BlockSteps>(std::move(steps));
  // The blocks in progress: a block whose work throws fails the task, and the task's end waits
  // for every block (cancelled first when the task is).
  const auto executor = co_await asio::this_coro::executor;
  ParseLine parses(executor, shared_steps);
  TaskScope blocks(executor, "parser", blocks_in_progress);
  auto taking = take_blocks(receiver, std::move(shared_steps), blocks, parses);
  co_await scoped(blocks, std::move(taking));
}

BlockSteps service_block_steps(common::AmqpPublisher publisher, SqlitePool sqlite_pool,
                               std::string db_commitment, redis::Pool redis_pool,
                               common::KorbalRpcPool rpc_pool) {
  BlockSteps steps;
  steps.parse = [](const sdk::UiConfirmedBlock& block) { return parse_block(block); };
  steps.publish = [publisher](std::vector<common::GenericOtelEventPayload> payloads, std::uint64_t slot) {
    return publish_envelopes_concurrently(std::move(payloads), publisher, slot);
  };
  steps.refresh_account = [rpc_pool, redis_pool](sdk::Pubkey account) {
    return try_fetch_pda_and_upsert(rpc_pool, redis_pool, account);
  };
  steps.write_state = [sqlite_pool, db_commitment](std::uint64_t slot, std::string status,
                                                   std::optional<std::string> error,
                                                   std::optional<std::string> message) {
    return upsert_block_state(sqlite_pool, slot, db_commitment, std::move(status), std::move(error),
                              std::move(message));
  };
  return steps;
}

asio::awaitable<void> consume_blocks_and_publish(BlockReceiver receiver, common::AmqpPublisher publisher,
                                                 SqlitePool sqlite_pool, std::string db_commitment,
                                                 redis::Pool redis_pool, common::KorbalRpcPool rpc_pool,
                                                 std::shared_ptr<RetryLane> lane) {
  BlockSteps steps =
      service_block_steps(std::move(publisher), std::move(sqlite_pool), std::move(db_commitment),
                          std::move(redis_pool), std::move(rpc_pool));
  steps.lane = std::move(lane);
  auto consume = consume_blocks(std::move(receiver), std::move(steps));
  co_await std::move(consume);
}

}  // namespace korbal::indexer
