/*
 * Answers reads from a set of RPC endpoints, one client per URL. Slots, slot listings and account
 * data are raced across all clients and the first success is returned, while get_block sends a
 * block to the one endpoint that EndpointHealth routes it to, joined by a second when a probe is
 * due. Block fetches run through block_of, which reports each outcome to the health and so shapes
 * later routes. Clients, URLs and health entries share one index, and the calls hold shared
 * pointers to clients and health instead of reaching into the pool.
 */
#include "korbal_rpc_pool/korbal_rpc_pool.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "korbal_base/log.hpp"
#include "korbal_base/url.hpp"
#include "korbal_rpc_client/block_budget.hpp"
#include "korbal_rpc_pool/race.hpp"
#include "korbal_rpc_pool/slot_listing.hpp"

namespace korbal::common {
namespace {

using korbal_rpc_client_api::client_error::Error;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = korbal::log::target("common::korbal_rpc_pool");
  return logger;
}

// A client call made into a race entry: a value always counts as a success.
template <class T>
std::expected<std::optional<T>, Error> counted(korbal_rpc_client::nonblocking::ClientResult<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

// A listing that fails its check is the failure of the endpoint that sent it: the other
// endpoints' answers still count.
std::expected<std::optional<std::vector<std::uint64_t>>, Error> checked_listing(
    korbal_rpc_client::nonblocking::ClientResult<std::vector<std::uint64_t>> slots, std::size_t endpoint,
    std::uint64_t start_slot, std::size_t limit) {
  // Only a listing that arrived is checked; a client error passes through counted unchanged.
  if (slots) {
    if (auto fault = slot_listing_fault(*slots, start_slot, limit)) {
      log()->warn("Refused the slot listing of RPC {} from slot {}: {}", endpoint + 1, start_slot, *fault);
      return std::unexpected(Error{
          korbal_rpc_client_api::RpcMethod::GetBlocksWithLimit,
          korbal_rpc_client_api::client_error::ErrorKind{
              korbal_rpc_client_api::client_error::ErrorKind::Custom{"refused slot listing: " + *fault}}});
    }
  }
  return counted(std::move(slots));
}

// Every client's deadline per request.
constexpr std::chrono::seconds request_timeout{30};

// Runs `attempt` and sets `ended` when it ends, however it ends, on the attempt's own executor.
template <class T>
asio::awaitable<T> until_ended(asio::awaitable<T> attempt, std::shared_ptr<bool> ended) {
  // As a local of the coroutine it is destroyed on a return as well as on an exception, before the
  // completion reaches whoever spawned the attempt.
  struct SetWhenDone {
    std::shared_ptr<bool> flag;
    ~SetWhenDone() { *flag = true; }
  } set_when_done{std::move(ended)};
  co_return co_await std::move(attempt);
}

// Numbered from 1 like the endpoints in this pool's log lines. The names end up in the health's
// log lines, so the URL goes through redact_url first.
std::vector<std::string> endpoint_names(const std::vector<std::string>& urls) {
  std::vector<std::string> names;
  names.reserve(urls.size());
  for (std::size_t i = 0; i < urls.size(); ++i)
    names.push_back(fmt::format("RPC {} ({})", i + 1, korbal::redact_url(urls[i])));
  return names;
}

}  // namespace

// Members are initialised in the order of their declaration, so urls_ has to be declared ahead of
// health_, whose names are built from it.
KorbalRpcPool::KorbalRpcPool(std::vector<std::string> urls, std::uint32_t reserved_count,
                             std::chrono::nanoseconds reserved_interval, std::string reserved_text,
                             EndpointHealthSettings health_settings)
    : urls_(std::move(urls)),
      health_(std::make_shared<EndpointHealth>(endpoint_names(urls_), health_settings)),
      reserved_count_(reserved_count),
      reserved_interval_(reserved_interval),
      reserved_text_(std::move(reserved_text)) {
  // Filled in the order of the URLs: index i must mean the same endpoint here and in health_.
  clients_.reserve(urls_.size());
  for (const auto& url : urls_)
    clients_.push_back(std::make_shared<const RpcClient>(RpcClient::new_with_timeout_and_commitment(
        url, request_timeout, CommitmentConfig{korbal::sdk::CommitmentLevel::Confirmed})));
}

// The first slot delivered wins, not the highest one, so a later call answered by another endpoint
// can return a lower slot.
asio::awaitable<Result<std::uint64_t>> KorbalRpcPool::get_slot() const {
  auto call = [clients = clients_](
                  std::size_t i) -> asio::awaitable<std::expected<std::optional<std::uint64_t>, Error>> {
    auto client = clients[i];
    auto slot = co_await client->get_slot();
    co_return counted(std::move(slot));
  };
  auto on_failure = [](Error e) { return e.into_error(); };
  std::string fallback = "All RPC endpoints failed get_slot";
  co_return co_await race_first_success<std::uint64_t>(clients_.size(), std::move(call), on_failure,
                                                       std::move(fallback));
}

// The fastest listing that passes its check wins, even if a slower endpoint would have listed more
// slots. A refused listing is a failure to the race, which goes on waiting for the others.
asio::awaitable<Result<std::vector<std::uint64_t>>> KorbalRpcPool::get_blocks_with_limit_with_commitment(
    std::uint64_t start_slot, std::size_t limit, CommitmentConfig) const {
  using Slots = std::vector<std::uint64_t>;
  auto call = [clients = clients_, start_slot,
               limit](std::size_t i) -> asio::awaitable<std::expected<std::optional<Slots>, Error>> {
    auto client = clients[i];
    auto slots = co_await client->get_blocks_with_limit(start_slot, limit);
    co_return checked_listing(std::move(slots), i, start_slot, limit);
  };
  auto on_failure = [](Error e) {
    log()->debug("RPC get_blocks_with_limit_with_commitment failed: {}", e.debug());
    return e.into_error();
  };
  std::string fallback = "All RPC endpoints failed get_blocks_with_limit_with_commitment";
  co_return co_await race_first_success<Slots>(clients_.size(), std::move(call), on_failure,
                                               std::move(fallback));
}

// Admission comes first, then the route, then a single attempt. Without a probe no second endpoint
// is tried here: if the attempt fails or is cut off because its endpoint was passed over, the
// caller gets that error and decides whether to ask elsewhere.
asio::awaitable<Result<korbal::sdk::UiConfirmedBlock>> KorbalRpcPool::get_block(
    std::uint64_t slot, CommitmentConfig commitment) const {
  if (clients_.empty()) co_return std::unexpected(korbal::Error("No RPC clients configured"));
  // The clients' senders draw on the process's block budget.
  auto admitting = korbal_rpc_client::BlockBudget::process()->admit(request_timeout);
  auto admission = co_await std::move(admitting);
  if (!admission)
    co_return std::unexpected(korbal::Error(fmt::format("The block fetch of slot {} was cancelled", slot)));
  // Asked only after the wait for admission, so that the route reflects the health at the time of
  // sending. A probe named here stays claimed until noted hears of it, so nothing that can return
  // may come between this call and probed_block.
  const auto route = health_->route_block(std::chrono::steady_clock::now());
  if (route.probe)
    co_return co_await probed_block(*route.probe, route.first, slot, commitment, std::move(*admission));
  // The attempt runs on a strand of its own, where the health's cancellation (the endpoint passed
  // over while it is out) and the caller's reach it.
  const std::size_t endpoint = route.first;
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Shared with the cancel handler, because a posted cancellation can still run after this
  // coroutine has returned.
  auto signal = std::make_shared<asio::cancellation_signal>();
  // Set on the strand when the attempt has ended: a cancellation that comes later reaches nothing.
  auto ended = std::make_shared<bool>(false);
  auto cancel = [strand, signal, ended](asio::cancellation_type type) {
    // Posted, not run in place: the health calls this with its mutex held, and the attempt that
    // the signal ends reports to noted, which takes the same mutex. The strand also keeps the
    // emission from running at the same time as the attempt, since a cancellation signal is not
    // made for concurrent use.
    asio::post(strand, [signal, ended, type] {
      if (!*ended) signal->emit(type);
    });
  };
  // Lets other fetches' failures end this one: once they get the endpoint passed over, there is no
  // point in waiting out the rest of the deadline.
  const std::uint64_t attempt =
      health_->first_attempt_out(endpoint, [cancel] { cancel(asio::cancellation_type::terminal); });
  auto caller = co_await asio::this_coro::cancellation_state;
  auto caller_slot = caller.slot();
  // The await below is bound to the signal's slot, so the caller's own cancellation reaches the
  // attempt only through this handler.
  if (caller_slot.is_connected()) caller_slot.assign(cancel);
  auto attempting = asio::co_spawn(
      strand,
      until_ended(block_of(clients_[endpoint], health_, endpoint, slot, commitment, std::move(admission)),
                  ended),
      asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  auto block = co_await std::move(attempting);
  // The caller's slot outlives this fetch; left in place, the handler would still answer a
  // cancellation meant for a later step.
  if (caller_slot.is_connected()) caller_slot.clear();
  // Removes the cancel from the health. If a pass-over has already taken it, this does nothing.
  health_->first_attempt_ended(endpoint, attempt);
  if (!block) co_return std::unexpected(block.error().into_error());
  co_return std::move(*block);
}

// Fetches one block and reports the outcome to the health before returning, so callers must not
// report it again. Set probe only for an endpoint that route_block has claimed: it makes noted
// release the claim and set the time of the next probe.
asio::awaitable<korbal_rpc_client::nonblocking::ClientResult<korbal::sdk::UiConfirmedBlock>>
KorbalRpcPool::block_of(std::shared_ptr<const RpcClient> client, std::shared_ptr<EndpointHealth> health,
                        std::size_t endpoint, std::uint64_t slot, CommitmentConfig commitment,
                        std::optional<korbal_rpc_client::BlockFetchAdmission> admission, bool probe) {
  korbal_rpc_client_api::RpcBlockConfig config{korbal::sdk::UiTransactionEncoding::JsonParsed,
                                               korbal::sdk::TransactionDetails::Full, std::nullopt,
                                               commitment, 0};
  // Taken before the request leaves: the health compares it with the endpoint's last delivery to
  // tell whether anything arrived while this fetch was out.
  const auto sent = std::chrono::steady_clock::now();
  auto block = co_await client->get_block_with_config(slot, std::move(config), std::move(admission));
  health->noted(endpoint, block ? nullptr : &block.error(), sent, std::chrono::steady_clock::now(), probe);
  if (!block) {
    if (endpoint == 0)
      log()->debug("get_block first RPC failed for slot {}: {}", slot, block.error().debug());
    else
      log()->debug("get_block RPC {} failed for slot {}: {}", endpoint + 1, slot, block.error().debug());
  }
  co_return block;
}

// Asks the given endpoint whatever its health says. The outcome still counts, so a delivery here
// brings a passed-over endpoint back, but the fetch is not registered as a first attempt and a
// pass-over does not cancel it. An index past the end gives an error, as does an empty pool.
asio::awaitable<Result<korbal::sdk::UiConfirmedBlock>> KorbalRpcPool::get_block_from(
    std::size_t endpoint, std::uint64_t slot, CommitmentConfig commitment) const {
  if (endpoint >= clients_.size()) co_return std::unexpected(korbal::Error("No RPC clients configured"));
  auto block = co_await block_of(clients_[endpoint], health_, endpoint, slot, commitment, std::nullopt);
  if (!block) co_return std::unexpected(block.error().into_error());
  co_return std::move(*block);
}

// Races the probe against a delayed fetch from the usable endpoint, so that a block does not wait
// long on an endpoint that may still be down. With a hedge of 2 s, a probe that delivers after 1 s
// leaves the second endpoint unasked, one that fails after 0.5 s sends the second fetch at once,
// and one still silent at 2 s gets a rival, the first delivery winning.
asio::awaitable<Result<korbal::sdk::UiConfirmedBlock>> KorbalRpcPool::probed_block(
    std::size_t probe, std::size_t next, std::uint64_t slot, CommitmentConfig commitment,
    korbal_rpc_client::BlockFetchAdmission admission) const {
  using Block = korbal::sdk::UiConfirmedBlock;
  using Admission = std::optional<korbal_rpc_client::BlockFetchAdmission>;
  // The race runs both calls on one strand, so the hedge's timer is only touched there: the probe
  // cuts it short when it ends without the block.
  auto hedge = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  hedge->expires_after(health_->settings().probe_hedge);
  // Maps the race's call numbers to endpoints: with probe 0 and next 2, call 0 asks endpoint 0 and
  // call 1 asks endpoint 2.
  const std::size_t endpoints[] = {probe, next};
  // The fetch's admission goes with the probe; the hedge is admitted on its own.
  auto probe_admission = std::make_shared<Admission>(std::move(admission));
  auto call = [clients = clients_, health = health_, endpoints, hedge, probe_admission, slot,
               commitment](std::size_t i) -> asio::awaitable<std::expected<std::optional<Block>, Error>> {
    const std::size_t endpoint = endpoints[i];
    if (i == 0) {
      // The exchange leaves nullopt behind, so the admission is spent on this fetch alone.
      auto block = co_await block_of(clients[endpoint], health, endpoint, slot, commitment,
                                     std::exchange(*probe_admission, std::nullopt), true);
      // Needed only on an error, where the second fetch should start without waiting out the
      // timer. After a delivery the race itself cancels the other call.
      if (!block) hedge->cancel();
      co_return counted(std::move(block));
    }
    // With as_tuple the error of an aborted wait comes back as a value instead of an exception, so
    // a wait cut short by the probe goes on to the fetch just like one that expired.
    co_await hedge->async_wait(asio::as_tuple(asio::use_awaitable));
    // Cancelled while it waited: the probe delivered.
    auto state = co_await asio::this_coro::cancellation_state;
    // Cutting the timer short does not touch the coroutine's own cancellation state, so only a
    // cancellation sent to this call stops it here. No value means neither a success nor a
    // failure, and the second endpoint's health is left alone.
    if (state.cancelled() != asio::cancellation_type::none) co_return std::optional<Block>{};
    auto block = co_await block_of(clients[endpoint], health, endpoint, slot, commitment, std::nullopt);
    co_return counted(std::move(block));
  };
  auto on_failure = [](Error e) { return e.into_error(); };
  co_return co_await race_first_success<Block>(2, std::move(call), on_failure,
                                               std::string("No RPC clients configured"));
}

// Asks all endpoints at once, passed over or not, at the cost of one request to each. No route is
// taken and so no probe is claimed, yet each fetch that runs is reported: a delivery brings its
// endpoint back, and a loser that ends as cancelled does not count against its own.
asio::awaitable<Result<korbal::sdk::UiConfirmedBlock>> KorbalRpcPool::get_block_from_any(
    std::uint64_t slot, CommitmentConfig commitment) const {
  using Block = korbal::sdk::UiConfirmedBlock;
  auto call = [clients = clients_, health = health_, slot,
               commitment](std::size_t i) -> asio::awaitable<std::expected<std::optional<Block>, Error>> {
    auto block = co_await block_of(clients[i], health, i, slot, commitment, std::nullopt);
    co_return counted(std::move(block));
  };
  auto on_failure = [](Error e) { return e.into_error(); };
  std::string fallback = "No RPC clients configured";
  co_return co_await race_first_success<Block>(clients_.size(), std::move(call), on_failure,
                                               std::move(fallback));
}

// Races the account read over all endpoints. An endpoint that does not have the account neither
// wins nor fails, so one that has it can still answer later.
asio::awaitable<Result<std::vector<std::uint8_t>>> KorbalRpcPool::get_account_data(
    korbal::sdk::Pubkey pubkey, std::optional<CommitmentConfig> commitment,
    std::optional<std::size_t> max_data_bytes) const {
  using Data = std::vector<std::uint8_t>;
  const CommitmentConfig level =
      commitment.value_or(CommitmentConfig{korbal::sdk::CommitmentLevel::Confirmed});
  auto call = [clients = clients_, pubkey, level,
               max_data_bytes](std::size_t i) -> asio::awaitable<std::expected<std::optional<Data>, Error>> {
    auto client = clients[i];
    // Made anew for each call because it is moved into the request; without a bound the default
    // decoder is used.
    korbal::sdk::ReplyAccountDecoder decoder;
    if (max_data_bytes)
      decoder = korbal::sdk::ReplyAccountDecoder(std::nullopt, *max_data_bytes, korbal::sdk::PastBound::Cut);
    auto answer = co_await client->get_account_with_commitment(pubkey, level, std::move(decoder));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // If no endpoint has the account and none failed, the caller gets the fallback error, not
    // empty data. If one of them failed, its error is returned instead.
    if (!answer->value) co_return std::optional<Data>{};
    co_return std::optional<Data>(std::move(answer->value->data));
  };
  // Not called for a call cancelled after another endpoint won, so losing a race leaves no warning
  // in the log.
  auto on_failure = [](Error e) {
    std::string text = "RPC request failed: " + e.debug();
    log()->warn("{}", text);
    return korbal::Error(std::move(text));
  };
  std::string fallback =
      "All RPC endpoints failed to get the account data for account address: " + pubkey.to_string();
  co_return co_await race_first_success<Data>(clients_.size(), std::move(call), on_failure,
                                              std::move(fallback));
}

}  // namespace korbal::common
