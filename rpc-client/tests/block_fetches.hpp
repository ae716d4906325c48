#pragma once
// What the block budget's tests share: a small budget of their own, a client whose block fetches
// draw on it, block replies of a given size, and fetches whose blocks are held until the test
// frees them (or freed at once).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korbal_rpc_client/block_budget.hpp"
#include "korbal_rpc_client/http_sender.hpp"
#include "korbal_rpc_client/nonblocking/rpc_client.hpp"
#include "korbal_test_blocks/blocks.hpp"

namespace korbal_rpc_client::block_fetches {

inline constexpr std::size_t budget_bytes = std::size_t{8} << 20;

inline std::shared_ptr<BlockBudget> small_budget() {
  return std::make_shared<BlockBudget>(BlockBudget::Sizes{.bytes = budget_bytes});
}

// A client whose block fetches draw on `budget`.
inline nonblocking::RpcClient client_on(const std::string& url, const std::shared_ptr<BlockBudget>& budget,
                                        std::chrono::milliseconds timeout = HttpSender::default_timeout) {
  return nonblocking::RpcClient(std::make_unique<HttpSender>(HttpSender::new_with_timeout(
                                    url, timeout, HttpSender::default_max_body_bytes, budget)),
                                korbal_rpc_client_api::CommitmentConfig{});
}

inline std::string block_reply(std::size_t transactions) {
  korbal::testing::LargeBlockOptions options;
  options.transactions = transactions;
  options.rpc_envelope = true;
  return korbal::testing::make_large_block_json(options);
}

inline korbal_rpc_client_api::RpcBlockConfig block_config() {
  korbal_rpc_client_api::RpcBlockConfig config;
  config.encoding = korbal::sdk::UiTransactionEncoding::JsonParsed;
  config.transaction_details = korbal::sdk::TransactionDetails::Full;
  config.max_supported_transaction_version = 0;
  return config;
}

// The fetched blocks, held until the consumer frees them (or freed at once, unless `keep`).
struct Held {
  bool keep = true;
  std::mutex mutex;
  std::deque<korbal::sdk::UiConfirmedBlock> blocks;
  std::size_t most = 0;
  std::atomic<int> fetched{0};
  std::atomic<int> failed{0};
};

inline boost::asio::awaitable<void> fetch(const nonblocking::RpcClient& client, std::uint64_t slot,
                                          std::shared_ptr<Held> held) {
  auto block = co_await client.get_block_with_config(slot, block_config());
  if (!block) {
    held->failed += 1;
  } else if (held->keep) {
    std::lock_guard lock(held->mutex);
    held->blocks.push_back(std::move(*block));
    held->most = std::max(held->most, held->blocks.size());
  }
  held->fetched += 1;
}

}  // namespace korbal_rpc_client::block_fetches
