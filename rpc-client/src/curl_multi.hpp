#pragma once
// One libcurl multi handle driven by its own loop thread (curl_multi_poll, woken by
// curl_multi_wakeup). Transfers are started and cancelled through a command queue; a finished
// transfer's completion handler is posted to the executor of the operation that started it, so
// the awaiting coroutine resumes on the runtime, never on the loop thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>

#include "content_coding.hpp"
#include "korbal_base/byte_budget.hpp"
#include "korbal_rpc_client/http_sender.hpp"
#include "korbal_sdk/block_memory.hpp"

namespace korbal_rpc_client::detail {

namespace asio = boost::asio;

// What one attempt produced.
struct TransferOutcome {
  bool cancelled = false;
  CURLcode code = CURLE_OK;
  std::string error;  // libcurl's description when code is not CURLE_OK
  long status = 0;    // of the final reply, once its headers are complete
  bool headers_complete = false;
  HeaderMap headers;  // of the final reply, in order
  // Read only for 2xx replies, with the block reader's padding; as it came, in `coding`.
  korbal::sdk::ByteBuffer body;
  ContentCoding coding = ContentCoding::Identity;
  bool body_too_large = false;  // the body passed the request's limit; receiving stopped there
  // The content encoding a 2xx reply named that was not asked for: its body was not read.
  std::optional<std::string> content_encoding;
  // Set when receiving failed inside this client (no memory for the headers or the body): the
  // transfer was stopped there.
  std::string receive_failure;
  // The request's charge on the block budget, sized to the body as it was received.
  std::optional<korbal::ByteBudget::Charge> charge;
};

// What one attempt sends.
struct TransferRequest {
  std::string url;
  std::shared_ptr<const std::string> body;
  std::shared_ptr<const curl_slist> headers;  // shared with the sender, so it outlives the transfer
  long timeout_ms = 0;
  std::size_t max_body_bytes = 0;
  // The body's first reservation takes the whole announced length rather than at most
  // HttpSender::first_body_reservation of it: for a single large body held whole, which growing
  // step by step would copy and whose smaller buffers the pool would keep.
  bool whole_length_at_once = false;
  // A block body's charge on the block budget, when it draws on one: it follows the body's buffer,
  // counted as the body and the block read from it, as the bytes arrive and past the budget's
  // limit when it must, so that the body is received whole at the server's pace (block_budget.hpp).
  std::optional<korbal::ByteBudget::Charge> charge;
  // A block fetch's place in the window of replies being received (block_budget.hpp), and the pace
  // in bytes a second its reply keeps it at: given up while the reply falls behind that pace, taken
  // back once it is at it again.
  std::optional<korbal::FairSemaphore::Permit> place;
  std::size_t pace = 0;
};

// A reply holds its place while it has time in hand: `receive_hold` before its first byte, and
// each byte earns 1/pace seconds, banked up to `receive_bank`. So a silent reply gives its place
// up after the hold, one that begins and stalls once its banked time is spent, and one that
// trickles as it does; a reply that gave its place up takes one back once it has banked the hold
// again, which only a reply faster than its pace does.
inline constexpr std::chrono::milliseconds receive_hold{100};
inline constexpr std::chrono::milliseconds receive_bank{1000};
// A compressed reply brings its block in about a fifth of the bytes: it keeps its place at this
// share of the pace (within the floor), so that a block that compresses less still arrives well
// within its deadline.
inline constexpr std::size_t compressed_pace_share = 4;

struct Transfer;

// The type-erased completion handler of one attempt.
struct Completion {
  virtual ~Completion() = default;
  virtual void complete(TransferOutcome outcome) = 0;
};

template <class Handler>
struct CompletionOf final : Completion {
  explicit CompletionOf(Handler h) : handler(std::move(h)) {}
  void complete(TransferOutcome outcome) override { std::move(handler)(std::move(outcome)); }
  Handler handler;
};

class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  static std::shared_ptr<CurlMulti> create();
  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  // Performs one attempt; completes with its outcome (cancelled when the operation's
  // cancellation slot fires before the transfer ends).
  template <class Token>
  auto async_perform(TransferRequest request, Token&& token) {
    return asio::async_initiate<Token, void(TransferOutcome)>(
        [self = shared_from_this()](auto handler, TransferRequest request) mutable {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto executor =
              asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
          auto transfer =
              self->make_transfer(std::move(request), std::move(executor),
                                  std::make_unique<CompletionOf<decltype(handler)>>(std::move(handler)));
          if (slot.is_connected())
            slot.assign([weak = std::weak_ptr<CurlMulti>(self), transfer](asio::cancellation_type) {
              if (auto multi = weak.lock()) multi->cancel(transfer);
            });
          self->start(transfer);
        },
        token, std::move(request));
  }

 private:
  CurlMulti();
  std::shared_ptr<Transfer> make_transfer(TransferRequest request, asio::any_io_executor executor,
                                          std::unique_ptr<Completion> completion);
  void start(std::shared_ptr<Transfer> transfer);
  void cancel(std::shared_ptr<Transfer> transfer);
  void run();
  void finish(const std::shared_ptr<Transfer>& transfer);

  enum class CommandKind : std::uint8_t { Start, Cancel };
  struct Command {
    CommandKind kind;
    std::shared_ptr<Transfer> transfer;
  };
  void command(Command next);

  CURLM* multi_;
  std::mutex mutex_;
  std::vector<Command> commands_;
  bool stopping_ = false;
  bool polling_ = false;  // under mutex_: the loop waits (or is about to) and must be woken
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // loop thread only
  // Loop thread only: transfers that have a place in the window, and the places given up by those
  // whose banked time is spent; how long until the next one would be.
  std::vector<std::shared_ptr<Transfer>> windowed_;
  std::chrono::milliseconds give_up_slow_places(std::chrono::steady_clock::time_point now);
  std::thread thread_;
};

}  // namespace korbal_rpc_client::detail
