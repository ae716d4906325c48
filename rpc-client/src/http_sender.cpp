#include "korbal_rpc_client/http_sender.hpp"

#include <atomic>
#include <charconv>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "block_reply.hpp"
#include "compute_job.hpp"
#include "content_coding.hpp"
#include "curl_multi.hpp"
#include "korbal_base/control_text.hpp"
#include "korbal_base/log.hpp"
#include "korbal_base/sleep.hpp"
#include "korbal_base/url.hpp"
#include "korbal_rpc_client/block_budget.hpp"
#include "korbal_sdk/block_read.hpp"
#include "reply.hpp"

namespace korbal_rpc_client {

namespace asio = boost::asio;
namespace json = boost::json;
using detail::http_failure;
using korbal_rpc_client_api::HttpError;
using korbal_rpc_client_api::RpcRequest;
using korbal_rpc_client_api::client_error::Error;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = korbal::log::target("korbal_rpc_client::http_sender");
  return l;
}

// A duration as the pause line shows it: 500ms, 7s, 0ns.
std::string pause_text(std::chrono::milliseconds pause) {
  if (pause.count() == 0) return "0ns";
  if (pause.count() % 1000 == 0) return fmt::format("{}s", pause.count() / 1000);
  return fmt::format("{}ms", pause.count());
}

std::string reply_debug(const std::string& url, long status, const HeaderMap& headers) {
  std::string out = fmt::format("Response {{ url: \"{}\", status: {}, headers: {{", url, status);
  for (std::size_t i = 0; i < headers.size(); ++i)
    out += fmt::format("{}\"{}\": \"{}\"", i ? ", " : "", korbal::escape_controls(headers[i].first),
                       korbal::escape_controls(headers[i].second));
  return out + "} }";
}

std::optional<std::string_view> first_header(const HeaderMap& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  return std::nullopt;
}

}  // namespace

std::string Version::text() const {
  return fmt::format("{}.{}.{}", major, minor, patch);
}

struct HttpSender::Impl {
  std::string url;
  std::string redacted_url;
  long timeout_ms;
  std::size_t max_body_bytes;
  std::shared_ptr<BlockBudget> block_budget;  // what its block fetches draw on
  std::shared_ptr<const curl_slist> headers;
  // Transfer loops, each on a thread of its own, taken in turn by the attempts: receiving large
  // replies is spread over them rather than bound by one thread.
  std::vector<std::shared_ptr<detail::CurlMulti>> loops;
  std::atomic<std::size_t> next_loop{0};
  std::atomic<std::uint64_t> counter{0};
  mutable std::shared_mutex stats_lock;
  RpcTransportStats stats;

  ~Impl() {
    loops.clear();  // stops the loops and their transfers
  }
};

HttpSender HttpSender::new_with_timeout(std::string url, std::chrono::milliseconds timeout,
                                        std::size_t max_body_bytes,
                                        std::shared_ptr<BlockBudget> block_budget) {
  auto impl = std::make_shared<Impl>();
  impl->block_budget = block_budget ? std::move(block_budget) : BlockBudget::process();
  impl->redacted_url = korbal::redact_url(url);
  impl->url = std::move(url);
  impl->timeout_ms = static_cast<long>(timeout.count());
  impl->max_body_bytes = max_body_bytes;
  for (std::size_t i = 0; i < HttpSender::transfer_loops; ++i)
    impl->loops.push_back(detail::CurlMulti::create());
  curl_slist* headers = nullptr;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (!next) {
      logger()->critical("build rpc client");
      std::abort();
    }
    headers = next;
  };
  add("Content-Type: application/json");
  for (const auto& [name, value] : default_headers()) add(name + ": " + value);
  add(std::string(detail::accept_encoding_header));
  // No "Expect: 100-continue" round trip before larger bodies.
  add("Expect:");
  impl->headers = std::shared_ptr<const curl_slist>(
      headers, [](const curl_slist* list) { curl_slist_free_all(const_cast<curl_slist*>(list)); });
  return HttpSender(std::move(impl));
}

std::size_t HttpSender::max_body_bytes_of(RpcRequest request, std::size_t max_body_bytes) {
  using korbal_rpc_client_api::RpcMethod;
  switch (request.method()) {
    case RpcMethod::GetBlock:
      return std::min(max_body_bytes, max_block_body_bytes);
    case RpcMethod::GetSlot:
    case RpcMethod::GetBlocksWithLimit:
    case RpcMethod::GetAccountInfo:
      return std::min(max_body_bytes, max_small_body_bytes);
    default:
      return max_body_bytes;
  }
}

HeaderMap HttpSender::default_headers() {
  return {{"Korbal-Client", "cpp/" + Version::default_version().text()}};
}

RpcTransportStats HttpSender::get_transport_stats() const {
  std::shared_lock lock(impl_->stats_lock);
  return impl_->stats;
}

std::string HttpSender::url() const {
  return impl_->url;
}

StatsUpdater::~StatsUpdater() {
  auto elapsed = std::chrono::steady_clock::now() - start_;
  std::unique_lock lock(lock_);
  stats_.request_count += 1;
  stats_.elapsed_time += std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  stats_.rate_limited_time += rate_limited_time_;
}

std::chrono::milliseconds rate_limit_pause(std::optional<std::string_view> retry_after) {
  constexpr std::chrono::milliseconds fallback{500};
  if (!retry_after) return fallback;
  std::string_view v = *retry_after;
  for (char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return fallback;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return fallback;
  for (char c : v)
    if (c < '0' || c > '9') return fallback;
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), seconds);
  if (ec != std::errc() || end != v.data() + v.size() || seconds >= 120) return fallback;
  return std::chrono::seconds(seconds);
}

namespace {

// A 2xx reply's body as it came (in `coding`), with its charge on the block budget when it draws
// on one, and the limit its decoded bytes are held to; once decoded, the size it came in.
struct ReceivedBody {
  korbal::sdk::ByteBuffer body;
  std::optional<korbal::ByteBudget::Charge> charge;
  detail::ContentCoding coding = detail::ContentCoding::Identity;
  std::size_t limit = 0;
  std::size_t encoded_size = 0;
  // A block body's (none for any other): the budget it draws on, and what its fetch was admitted on.
  std::shared_ptr<BlockBudget> budget;
  std::size_t admitted_on = 0;
};

using BodyResult = std::expected<ReceivedBody, korbal_rpc_client_api::client_error::Error>;

// The attempts of one call until a 2xx reply: its body, received with the block reader's padding.
// A block body is admitted on the block budget before each attempt goes out (the first one's
// admission may come with the call): the request waits for memory there and nowhere after it;
// over a pause the endpoint asks for (429) the admission is given back.
asio::awaitable<BodyResult> fetch_body(std::shared_ptr<HttpSender::Impl> impl, StatsUpdater& stats,
                                       RpcRequest request, json::value params, std::size_t max_body_bytes,
                                       bool whole_length_at_once, bool block_body,
                                       std::optional<BlockFetchAdmission> admission) {
  const std::uint64_t id = impl->counter.fetch_add(1, std::memory_order_relaxed);
  auto body =
      std::make_shared<const std::string>(json::serialize(request.build_request_json(id, std::move(params))));

  unsigned retries_left = HttpSender::max_rate_limit_retries;
  for (;;) {
    if (block_body && !admission) {
      auto admitting = impl->block_budget->admit(std::chrono::milliseconds(impl->timeout_ms));
      admission = co_await std::move(admitting);
      if (!admission) co_return http_failure(HttpError::cancelled(impl->redacted_url));
    }
    // Built outside the co_await expression: g++ 12 destroys temporaries there twice.
    detail::TransferRequest attempt{.url = impl->url,
                                    .body = body,
                                    .headers = impl->headers,
                                    .timeout_ms = impl->timeout_ms,
                                    .max_body_bytes = max_body_bytes,
                                    .whole_length_at_once = whole_length_at_once,
                                    .charge = std::nullopt,
                                    .place = std::nullopt,
                                    .pace = 0};
    if (admission) {
      attempt.charge = std::move(admission->charge);
      attempt.place = std::move(admission->place);
      attempt.pace = admission->pace;
    }
    auto& loop = impl->loops[impl->next_loop.fetch_add(1, std::memory_order_relaxed) % impl->loops.size()];
    auto outcome = co_await loop->async_perform(std::move(attempt), asio::use_awaitable);
    if (outcome.cancelled) co_return http_failure(HttpError::cancelled(impl->redacted_url));
    if (!outcome.receive_failure.empty()) {
      if (!outcome.headers_complete)
        co_return http_failure(HttpError::request(impl->redacted_url, std::move(outcome.receive_failure)));
      co_return http_failure(HttpError::decode(impl->redacted_url, std::move(outcome.receive_failure)));
    }
    if (outcome.body_too_large)
      co_return http_failure(HttpError::decode(
          impl->redacted_url,
          fmt::format("the reply body is larger than the limit of {} bytes", max_body_bytes)));
    if (outcome.content_encoding)
      co_return http_failure(HttpError::decode(
          impl->redacted_url, fmt::format("the reply body is content-encoded ({}), which was not asked for",
                                          korbal::escape_controls(*outcome.content_encoding))));
    if (!outcome.headers_complete) {
      if (outcome.code == CURLE_OPERATION_TIMEDOUT)
        co_return http_failure(HttpError::timeout(impl->redacted_url, outcome.error));
      co_return http_failure(HttpError::request(impl->redacted_url, outcome.error));
    }
    const long status = outcome.status;
    if (status >= 200 && status <= 299) {
      if (outcome.code == CURLE_OPERATION_TIMEDOUT)
        co_return http_failure(HttpError::timeout(impl->redacted_url, outcome.error));
      if (outcome.code != CURLE_OK)
        co_return http_failure(HttpError::decode(impl->redacted_url, outcome.error));
      co_return ReceivedBody{.body = std::move(outcome.body),
                             .charge = std::move(outcome.charge),
                             .coding = outcome.coding,
                             .limit = max_body_bytes,
                             .budget = admission ? impl->block_budget : nullptr,
                             .admitted_on = admission ? admission->admitted_on : 0};
    }
    if (status != 429 || retries_left == 0)
      co_return http_failure(HttpError::status_failure(impl->redacted_url, static_cast<unsigned>(status)));

    // The budget is not held over the pause: the next attempt is admitted afresh.
    admission.reset();
    outcome.charge.reset();
    auto pause = rate_limit_pause(first_header(outcome.headers, "Retry-After"));
    retries_left -= 1;
    logger()->debug("Too many requests: server responded with {}, {} retries left, pausing for {}",
                    reply_debug(impl->redacted_url, status, outcome.headers), retries_left,
                    pause_text(pause));
    if (pause.count() > 0) {
      // A cancelled pause is this call's failure, not an exception.
      bool cancelled = false;
      try {
        auto wait = korbal::sleep_for(pause);
        co_await std::move(wait);
      } catch (const boost::system::system_error&) {
        cancelled = true;
      }
      if (cancelled) co_return http_failure(HttpError::cancelled(impl->redacted_url));
    }
    stats.add_rate_limited_time(pause);
  }
}

// One call: the body fetched, then read by `read` (inside the call's statistics).
template <class Result, class Read>
asio::awaitable<Result> send_attempts(std::shared_ptr<HttpSender::Impl> impl, RpcRequest request,
                                      json::value params, Read read, std::size_t max_body_bytes,
                                      bool whole_length_at_once, bool block_body,
                                      std::optional<BlockFetchAdmission> admission) {
  StatsUpdater stats(impl->stats_lock, impl->stats);
  auto op = fetch_body(impl, stats, request, std::move(params), max_body_bytes, whole_length_at_once,
                       block_body, std::move(admission));
  auto body = co_await std::move(op);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto reading = read(std::move(*body), impl->redacted_url);
  co_return co_await std::move(reading);
}

// The body decoded, when it came compressed, as a compute job: off the transfer loops and the
// runtime's threads. A body on the block budget has its charge grown first to hold the encoded
// and the decoded body and the block together.
asio::awaitable<std::expected<void, korbal_rpc_client_api::client_error::Error>> decode_off_runtime(
    ReceivedBody& received, const std::string& redacted_url) {
  if (received.coding == detail::ContentCoding::Identity) co_return std::expected<void, Error>{};
  auto job = detail::run_compute_job([&received]() -> std::expected<void, std::string> {
    const std::size_t encoded_capacity = received.body.capacity();
    auto charge_decoded = [&received, encoded_capacity](std::size_t capacity) {
      const std::size_t needed = encoded_capacity + block_body_charge(capacity);
      if (received.charge && needed > received.charge->bytes()) received.charge->resize(needed);
    };
    auto decoded = detail::decode_body(received.coding, received.body.view(), received.limit, charge_decoded);
    if (!decoded) return std::unexpected(std::move(decoded.error().message));
    received.encoded_size = received.body.size();
    received.body = std::move(*decoded);
    received.coding = detail::ContentCoding::Identity;
    return {};
  });
  auto decoded = co_await std::move(job);
  if (!decoded) co_return http_failure(HttpError::decode(redacted_url, std::move(decoded.error())));
  co_return std::expected<void, Error>{};
}

asio::awaitable<SendResult> read_result(ReceivedBody received, std::string redacted_url) {
  auto decoding = decode_off_runtime(received, redacted_url);
  if (auto decoded = co_await std::move(decoding); !decoded)
    co_return std::unexpected(std::move(decoded.error()));
  co_return detail::read_reply(received.body, redacted_url);
}

// The block read where the body lies. A result that is JSON but no block is the call's failure as
// it is: the body is then a plain reply with that result, which the general way would only parse
// again into a tree of its own to find the same. Any other body (a result that is not one JSON
// value may be a reply of another form) goes the general way, and its result is read into the
// block here as well.
BlockSendResult read_block_result(const korbal::sdk::ByteBuffer& body, const std::string& redacted_url) {
  using korbal_rpc_client_api::client_error::Error;
  using korbal_rpc_client_api::client_error::ErrorKind;
  if (auto block = detail::read_block_reply(body)) {
    if (*block)
      return BlockSendResult(std::in_place, std::in_place_type<korbal::sdk::UiConfirmedBlock>,
                             std::move(**block));
    if (auto& failure = block->error(); failure.kind == korbal::sdk::BlockReadError::Kind::Read)
      return std::unexpected(Error{std::nullopt, ErrorKind{ErrorKind::Json{{std::move(failure.message)}}}});
  }
  auto sent = detail::read_reply(body, redacted_url);
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto read = korbal::sdk::read_block_tree(korbal::sdk::json::Node(*sent));
  if (!read)
    return std::unexpected(
        Error{std::nullopt, ErrorKind{ErrorKind::Json{{std::move(read.error().message)}}}});
  return BlockSendResult(std::in_place, std::in_place_type<korbal::sdk::UiConfirmedBlock>, std::move(*read));
}

// The block's charge once it is read: its storage alone, kept by the storage. What this body and
// its block needed in all while it was read, `body_bytes` beside the storage's real size (not what
// its fetch was charged, which began at the estimate), is noted for the estimate of the fetches
// after it, once the body has been read as a block.
void settle_charge(BlockSendResult& read, korbal::ByteBudget::Charge& charge, BlockBudget& budget,
                   std::size_t body_bytes, std::size_t admitted_on) {
  if (!read) return;
  auto* block = std::get_if<korbal::sdk::UiConfirmedBlock>(&*read);
  if (!block) return;
  if (!block->storage) {
    budget.note(body_bytes, admitted_on);
    return;
  }
  const std::size_t storage_bytes = block->storage->reserved_bytes();
  budget.note(body_bytes + storage_bytes, admitted_on);
  charge.resize(storage_bytes);
  block->storage->keep(std::make_shared<korbal::ByteBudget::Charge>(std::move(charge)));
}

// The read of a getBlock reply as a compute job: the (decoded) body is read and freed on the
// compute pool; its charge is given back with it unless the block read keeps it.
struct BlockRead {
  korbal::sdk::ByteBuffer body;
  korbal::ByteBudget::Charge charge;
  std::shared_ptr<BlockBudget> budget;
  std::string redacted_url;
  std::size_t encoded_size = 0;  // of a body that came compressed
  std::size_t admitted_on = 0;
  std::chrono::steady_clock::time_point handed_over = std::chrono::steady_clock::now();
  BlockSendResult operator()() {
    using std::chrono::microseconds;
    const auto start = std::chrono::steady_clock::now();
    BlockSendResult read = read_block_result(body, redacted_url);
    const std::size_t size = body.size();
    // The body goes before the charge shrinks to the block alone.
    body = {};
    settle_charge(read, charge, *budget, body_bytes(size, encoded_size), admitted_on);
    logger()->trace(
        "Read a block reply of {} bytes in {} us, {} us after it was handed over", size,
        std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - start).count(),
        std::chrono::duration_cast<microseconds>(start - handed_over).count());
    return read;
  }

  // The pool's bytes for a body of `size` bytes (that came in `encoded` bytes when compressed): the
  // encoded bytes beside the decoded ones while it is decoded. From the bytes received and
  // decoded, never from a buffer's capacity, which the charge handed out may have set.
  static std::size_t body_bytes(std::size_t size, std::size_t encoded) {
    return (encoded > 0 ? detail::decoded_capacity(encoded) : 0) + detail::decoded_capacity(size);
  }
};

asio::awaitable<BlockSendResult> read_block_off_runtime(ReceivedBody received, std::string redacted_url) {
  auto decoding = decode_off_runtime(received, redacted_url);
  if (auto decoded = co_await std::move(decoding); !decoded)
    co_return std::unexpected(std::move(decoded.error()));
  // The reader's working memory, for the read alone (which ends without waiting for anything).
  auto taking = received.budget->readers().acquire(received.body.size() * reader_bytes_per_text_byte);
  auto reading = co_await std::move(taking);
  if (!reading) co_return http_failure(HttpError::cancelled(redacted_url));
  auto job = detail::run_compute_job(BlockRead{.body = std::move(received.body),
                                               .charge = std::move(*received.charge),
                                               .budget = std::move(received.budget),
                                               .redacted_url = std::move(redacted_url),
                                               .encoded_size = received.encoded_size,
                                               .admitted_on = received.admitted_on});
  co_return co_await std::move(job);
}

asio::awaitable<BufferSendResult> hand_over_body(ReceivedBody received, std::string redacted_url) {
  auto decoding = decode_off_runtime(received, redacted_url);
  if (auto decoded = co_await std::move(decoding); !decoded)
    co_return std::unexpected(std::move(decoded.error()));
  co_return std::move(received.body);
}

// Cancellation is seen as an outcome of the call, never as an exception; the caller's own
// setting is restored afterwards, so that a cancelled caller still stops at its next wait.
template <class Result, class Read>
asio::awaitable<Result> send_call(std::shared_ptr<HttpSender::Impl> impl, RpcRequest request,
                                  json::value params, Read read, std::size_t max_body_bytes,
                                  bool whole_length_at_once = false, bool block_body = false,
                                  std::optional<BlockFetchAdmission> admission = std::nullopt) {
  const bool throws_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<Result> result;
  std::exception_ptr failure;
  try {
    auto op = send_attempts<Result>(std::move(impl), std::move(request), std::move(params), read,
                                    max_body_bytes, whole_length_at_once, block_body, std::move(admission));
    result.emplace(co_await std::move(op));
  } catch (...) {
    failure = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(throws_if_cancelled);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

}  // namespace

asio::awaitable<SendResult> HttpSender::send(RpcRequest request, json::value params) {
  // The coroutine keeps the sender's state alive even if this object goes first.
  const std::size_t limit = max_body_bytes_of(request, impl_->max_body_bytes);
  return send_call<SendResult>(impl_, request, std::move(params), &read_result, limit);
}

asio::awaitable<BlockSendResult> HttpSender::send_block(RpcRequest request, json::value params,
                                                        std::optional<BlockFetchAdmission> admission) {
  const std::size_t limit = max_body_bytes_of(request, impl_->max_body_bytes);
  // The body and the block read from it draw on the block budget.
  return send_call<BlockSendResult>(impl_, request, std::move(params), &read_block_off_runtime, limit, false,
                                    true, std::move(admission));
}

asio::awaitable<BufferSendResult> HttpSender::send_for_buffer(RpcRequest request, json::value params,
                                                              std::optional<std::size_t> max_body_bytes) {
  const std::size_t limit = max_body_bytes.value_or(max_body_bytes_of(request, impl_->max_body_bytes));
  // Held whole by the caller: received into one buffer of the announced length.
  return send_call<BufferSendResult>(impl_, request, std::move(params), &hand_over_body, limit, true);
}

}  // namespace korbal_rpc_client
