#pragma once
// The JSON-RPC transport over HTTP: numbers each request, POSTs the envelope, pauses and retries
// while the endpoint answers 429, and turns the reply into its "result" or a typed error.
//
// One sender per endpoint, shared by every call on it: its request ids count from 0, and its
// HTTP connections and statistics are shared by all calls. `send` may be awaited from any thread
// of the runtime; a call can be abandoned at any time through its cancellation slot, which frees
// its transfer (and closes that connection) at once.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korbal_rpc_client/rpc_sender.hpp"
#include "korbal_rpc_client/version.hpp"

namespace korbal_rpc_client {

class BlockBudget;

using HeaderMap = std::vector<std::pair<std::string, std::string>>;

class HttpSender final : public RpcSender {
 public:
  static constexpr std::chrono::seconds default_timeout{30};
  static constexpr unsigned max_rate_limit_retries = 5;
  // Transfer loop threads of one sender; its attempts are spread over them in turn.
  static constexpr std::size_t transfer_loops = 4;
  // The largest reply body read, in decoded bytes when it comes compressed (gzip and deflate are
  // asked for); a larger one fails the call.
  static constexpr std::size_t default_max_body_bytes = std::size_t{512} << 20;
  // The largest reply body of the small calls the service makes (getSlot, a slot listing,
  // getAccountInfo): a listing of 10,000 slots is under 200 KB.
  static constexpr std::size_t max_small_body_bytes = std::size_t{4} << 20;
  // The largest getBlock reply body. A block in the parsed JSON form with full transaction details
  // runs to a few megabytes; the fullest ones stay within a few tens of megabytes. 128 MiB leaves a
  // wide margin above them while a fetch window of bodies cannot grow each to the general limit.
  static constexpr std::size_t max_block_body_bytes = std::size_t{128} << 20;
  // The most a reply body is given before its bytes arrive, whatever length the reply announces;
  // past it the body grows as they come. A body of send_for_buffer takes the announced length.
  static constexpr std::size_t first_body_reservation = std::size_t{4} << 20;

  // A sender for `url` (stored as given, parsed by every request) whose attempts each have a
  // total deadline of `timeout`, from connecting until the whole body has been read, and whose
  // reply bodies may hold at most `max_body_bytes`. Its block fetches draw on `block_budget` (the
  // process's when none is given).
  static HttpSender new_with_timeout(std::string url, std::chrono::milliseconds timeout,
                                     std::size_t max_body_bytes = default_max_body_bytes,
                                     std::shared_ptr<BlockBudget> block_budget = nullptr);
  explicit HttpSender(std::string url) : HttpSender(new_with_timeout(std::move(url), default_timeout)) {}

  // The client-identification header every request carries.
  static HeaderMap default_headers();
  // The cap of a call of `request` on a sender whose own limit is `max_body_bytes`: getBlock's,
  // the small calls', or the sender's own for any other.
  static std::size_t max_body_bytes_of(korbal_rpc_client_api::RpcRequest request, std::size_t max_body_bytes);

  boost::asio::awaitable<SendResult> send(korbal_rpc_client_api::RpcRequest request,
                                          boost::json::value params) override;
  // Reads the block from the reply body where it was received, without another copy, as a job on
  // the compute pool of the awaiting task's runtime: the runtime's threads only move the bytes.
  // A body that is not a plain block reply is read the general way there too, so the outcome is
  // always the block or the error.
  boost::asio::awaitable<BlockSendResult> send_block(
      korbal_rpc_client_api::RpcRequest request, boost::json::value params,
      std::optional<BlockFetchAdmission> admission = std::nullopt) override;
  // The body itself, with the block reader's padding after its end, received into one buffer of the length
  // the reply announces (it grows only past that), so that it is never copied to grow.
  boost::asio::awaitable<BufferSendResult> send_for_buffer(
      korbal_rpc_client_api::RpcRequest request, boost::json::value params,
      std::optional<std::size_t> max_body_bytes) override;
  RpcTransportStats get_transport_stats() const override;
  std::string url() const override;

  struct Impl;

 private:
  explicit HttpSender(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Folds one call into its sender's statistics when destroyed, whether the call ended or was
// abandoned while it waited.
class StatsUpdater {
 public:
  StatsUpdater(std::shared_mutex& lock, RpcTransportStats& stats)
      : lock_(lock), stats_(stats), start_(std::chrono::steady_clock::now()) {}
  ~StatsUpdater();
  StatsUpdater(const StatsUpdater&) = delete;
  StatsUpdater& operator=(const StatsUpdater&) = delete;

  void add_rate_limited_time(std::chrono::nanoseconds pause) { rate_limited_time_ += pause; }

 private:
  std::shared_mutex& lock_;
  RpcTransportStats& stats_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::nanoseconds rate_limited_time_{0};
};

// The pause after a 429 reply, from the first Retry-After value (absent when the reply has
// none): that many whole seconds when the value is an unsigned decimal below 120 (optional
// leading "+", digits only), else 500 ms.
std::chrono::milliseconds rate_limit_pause(std::optional<std::string_view> retry_after);

}  // namespace korbal_rpc_client
