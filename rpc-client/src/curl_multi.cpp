#include "curl_multi.hpp"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <new>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "korbal_base/log.hpp"
#include "korbal_rpc_client/block_budget.hpp"
#include "korbal_sdk/block_read.hpp"

namespace korbal_rpc_client::detail {

struct Transfer {
  Transfer(TransferRequest r, asio::any_io_executor ex, std::unique_ptr<Completion> c)
      : request(std::move(r)), executor(std::move(ex)), completion(std::move(c)) {}

  TransferRequest request;
  CURL* easy = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
  TransferOutcome outcome;
  std::size_t content_length = 0;  // of the final reply, when it gave one
  bool finished = false;           // loop thread only
  // Loop thread only: until when its reply keeps its place (its banked time), and what one byte
  // of the body earns of it as it came (plain or compressed), in nanoseconds a byte scaled by
  // `earned_scale`.
  std::chrono::steady_clock::time_point held_until;
  std::uint64_t plain_earning = 0;
  std::uint64_t encoded_earning = 0;
  asio::any_io_executor executor;
  std::unique_ptr<Completion> completion;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
  }
};

namespace {

// libcurl's receive buffer, one per transfer out (so at most a few tens of MiB over the fetch
// window): larger ones read no faster here, even for replies of many megabytes.
constexpr long receive_buffer_bytes = 128L << 10;

// Idle connections a loop keeps for reuse. libcurl's own limit is four per transfer in progress,
// so when the transfers in progress fall, the connections past it are closed, and the next rise
// opens them again: a connect for a good share of the small calls.
constexpr long kept_connections = 256;

void global_init() {
  static const bool done = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      korbal::log::target("korbal_rpc_client::http_sender")->critical("build rpc client");
      std::abort();
    }
    return true;
  }();
  (void)done;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Collects the final reply's status and headers. A reply that is not a success is cut off at
// the end of its headers, so its body is never read.
std::size_t collect_header(Transfer& t, std::string_view line) {
  auto& out = t.outcome;
  if (line.starts_with("HTTP/")) {
    out.headers.clear();
    out.headers_complete = false;
    out.status = 0;
    out.coding = ContentCoding::Identity;
    out.content_encoding.reset();
    t.content_length = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      auto code = line.substr(space + 1);
      std::from_chars(code.data(), code.data() + code.size(), out.status);
    }
  } else if (trim(line).empty()) {
    if (out.status >= 200) {
      out.headers_complete = true;
      if (out.status > 299) return 0;      // stop here: the status decides the call
      if (out.content_encoding) return 0;  // a body in an encoding not asked for is not read
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto& [name, value] = out.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                                   std::string(trim(line.substr(colon + 1))));
    if (name.size() == 14 && strncasecmp(name.c_str(), "content-length", 14) == 0) {
      std::size_t length = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec == std::errc() && end == value.data() + value.size()) t.content_length = length;
    } else if (name.size() == 16 && strncasecmp(name.c_str(), "content-encoding", 16) == 0 &&
               !(value.size() == 8 && strncasecmp(value.c_str(), "identity", 8) == 0)) {
      // One coding of those asked for is decoded; any other, or a second one, is refused.
      auto coding = accepted_coding(value);
      if (coding && out.coding == ContentCoding::Identity)
        out.coding = *coding;
      else
        out.content_encoding = value;
    }
  }
  return line.size();
}

// What a body of `capacity` bytes is charged while it arrives: itself and the block read from it;
// a compressed one, its encoded bytes (its admission charge, which it keeps, stands for what it
// decodes to until its decoded size is charged in full before it is decoded).
std::size_t receive_charge(const Transfer& t, std::size_t capacity) {
  return t.outcome.coding == ContentCoding::Identity ? block_body_charge(capacity) : capacity;
}

// A compressed body without a length is first given room for this share of what its charge covers
// decoded: JSON blocks come to about a fifth of their text.
constexpr std::size_t assumed_compression = 8;

// Grows the request's charge to what a body of `capacity` bytes needs, now: its bytes are on their
// way, and waiting would only make the server wait. What was charged before stays: a smaller
// buffer is not the whole body.
void charge_body(Transfer& t, std::size_t capacity) {
  auto& charge = *t.request.charge;
  const std::size_t bytes = receive_charge(t, capacity);
  if (bytes > charge.bytes()) charge.resize(bytes);
}

// The next size of a body that has a buffer and needs `needed` bytes: twice its buffer, never past
// the request's limit (a body that passes it stops there), nor past the reply's length while the
// bytes fit in it.
std::size_t doubled(const Transfer& t, std::size_t needed, std::size_t announced) {
  const auto& body = t.outcome.body;
  std::size_t want =
      std::min(2 * body.capacity(), t.request.max_body_bytes + korbal::sdk::block_text_padding);
  if (needed <= announced) want = std::min(want, announced);
  return std::max(want, needed);
}

// The room for a body charged on the block budget: its first buffer is what the admission charge
// covers (a compressed body without a length a share of it), within the reply's length when it
// gives one; past it the body doubles, within that length while the bytes fit in it. So the charge
// is at most twice what has arrived, whatever length the reply announces. Each size is the pool's
// real one (whole granules); an idle buffer larger than asked for serves only where the charge
// covers it already.
void make_charged_room(Transfer& t, std::size_t needed, std::size_t announced) {
  auto& body = t.outcome.body;
  const bool plain = t.outcome.coding == ContentCoding::Identity;
  const std::size_t covered = block_body_capacity(t.request.charge->bytes());
  std::size_t want = 0;
  if (body.capacity() > 0) {
    want = doubled(t, needed, announced);
  } else if (t.content_length > 0) {
    want = std::min(announced, covered);
  } else {
    want = plain ? covered : covered / assumed_compression;
  }
  const std::size_t capacity = korbal::sdk::BlockMemory::buffer_size(std::max(want, needed));
  charge_body(t, capacity);
  body.reserve(capacity, 0, plain ? std::max(capacity, covered) : capacity);
  charge_body(t, body.capacity());
}

// The room for `n` more bytes of the body, with the block reader's padding after them. The first
// reservation takes the reply's length (the encoded length when the reply is compressed) only up to
// `first_body_reservation` of new memory, so that many transfers starting at once do not claim the
// whole limit each (an idle pooled buffer of the whole length costs nothing and is taken when there
// is one); past it the body grows geometrically, never beyond the reply's length while the bytes
// fit in it. A body that draws on the block budget is charged as it grows.
void make_room(Transfer& t, std::size_t n) {
  constexpr std::size_t padding = korbal::sdk::block_text_padding;
  auto& body = t.outcome.body;
  const std::size_t needed = body.size() + n + padding;
  if (body.capacity() >= needed) return;
  const std::size_t announced = std::min(t.content_length, t.request.max_body_bytes) + padding;
  if (t.request.charge) return make_charged_room(t, needed, announced);
  std::size_t capacity = 0;
  std::size_t wanted = 0;
  if (body.capacity() == 0) {
    const std::size_t first =
        t.request.whole_length_at_once ? announced : std::min(announced, HttpSender::first_body_reservation);
    capacity = std::max(needed, first);
    wanted = announced;
  } else {
    capacity = doubled(t, needed, announced);
  }
  body.reserve(capacity, wanted);
}

// A body past the request's limit stops the transfer: returning less than was given makes
// libcurl end it with a write error. These are the bytes received; a compressed body's decoded
// bytes are held to the same limit when it is decoded.
std::size_t collect_body(Transfer& t, const char* data, std::size_t n) {
  if (n > t.request.max_body_bytes - std::min(t.request.max_body_bytes, t.outcome.body.size())) {
    t.outcome.body_too_large = true;
    return 0;
  }
  make_room(t, n);
  t.outcome.body.append(data, n);
  return n;
}

// The callbacks run inside libcurl's C frames, which an exception must never cross: a failure
// there (no memory for a header or the body) stops the transfer and is kept as its outcome.
template <class Collect>
std::size_t guarded(Transfer& t, const char* what, Collect&& collect) {
  try {
    return collect();
  } catch (const std::bad_alloc&) {
    t.outcome.receive_failure = fmt::format("out of memory while receiving the reply {}", what);
  } catch (const std::exception& e) {
    t.outcome.receive_failure = fmt::format("receiving the reply {} failed: {}", what, e.what());
  } catch (...) {
    t.outcome.receive_failure = fmt::format("receiving the reply {} failed", what);
  }
  return 0;
}

// What a byte earns of a reply's banked time, in nanoseconds scaled by this (so that a pace of
// many megabytes a second still earns a byte something).
constexpr std::uint64_t earned_scale = 1024;

std::uint64_t earning(std::size_t pace) {
  return std::uint64_t{1'000'000'000} * earned_scale / std::max<std::size_t>(pace, 1);
}

// `n` bytes of the reply have arrived: they earn its banked time, up to the bank; a reply that had
// given its place up takes one back (past the window's size if need be) once it has banked the
// hold again.
void note_progress(Transfer& t, std::size_t n, std::uint64_t earning) {
  if (!t.request.place) return;
  const auto now = std::chrono::steady_clock::now();
  const auto earned = std::chrono::nanoseconds(n * earning / earned_scale);
  t.held_until = std::min(std::max(t.held_until, now) + earned, now + receive_bank);
  if (t.request.place->units() == 0 && t.held_until - now >= receive_hold) t.request.place->grow(1);
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  note_progress(t, size * count, t.plain_earning);
  return guarded(t, "headers", [&] { return collect_header(t, std::string_view(data, size * count)); });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  note_progress(t, size * count,
                t.outcome.coding == ContentCoding::Identity ? t.plain_earning : t.encoded_earning);
  return guarded(t, "body", [&] { return collect_body(t, data, size * count); });
}

}  // namespace

std::shared_ptr<CurlMulti> CurlMulti::create() {
  global_init();
  return std::shared_ptr<CurlMulti>(new CurlMulti());
}

CurlMulti::CurlMulti() : multi_(curl_multi_init()) {
  if (!multi_) {
    korbal::log::target("korbal_rpc_client::http_sender")->critical("build rpc client");
    std::abort();
  }
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kept_connections);
  thread_ = std::thread([this] { run(); });
}

CurlMulti::~CurlMulti() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  // The loop thread never owns a completion (finish() hands each to its executor), so the last
  // owner of this object is never that thread and joining it here cannot wait on itself.
  thread_.join();
  for (auto& [easy, transfer] : active_) curl_multi_remove_handle(multi_, easy);
  active_.clear();
  curl_multi_cleanup(multi_);
}

std::shared_ptr<Transfer> CurlMulti::make_transfer(TransferRequest request, asio::any_io_executor executor,
                                                   std::unique_ptr<Completion> completion) {
  auto t = std::make_shared<Transfer>(std::move(request), std::move(executor), std::move(completion));
  t->plain_earning = earning(t->request.pace);
  t->encoded_earning = earning(std::max(min_receive_pace, t->request.pace / compressed_pace_share));
  t->easy = curl_easy_init();
  if (!t->easy) return t;  // start() reports it
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, t->request.url.c_str());
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request.body->data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request.body->size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, const_cast<curl_slist*>(t->request.headers.get()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, t->request.timeout_ms);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
  // libcurl decodes nothing: a compressed body is kept as it came and decoded off this thread,
  // into one buffer of its decoded size, bounded by the limit (content_coding.hpp).
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // Only HTTP and HTTPS, for the request and (were one followed) a redirect alike.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // A redirect of the POST is not followed: a 3xx reply is a status failure.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  return t;
}

void CurlMulti::start(std::shared_ptr<Transfer> transfer) {
  command({CommandKind::Start, std::move(transfer)});
}

void CurlMulti::cancel(std::shared_ptr<Transfer> transfer) {
  command({CommandKind::Cancel, std::move(transfer)});
}

void CurlMulti::command(Command next) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(std::move(next));
    // A loop that is not waiting finds the command before it waits; a wake-up is a system call on
    // both sides.
    wake = std::exchange(polling_, false);
  }
  if (wake) curl_multi_wakeup(multi_);
}

void CurlMulti::finish(const std::shared_ptr<Transfer>& t) {
  if (t->finished) return;
  t->finished = true;
  t->request.place.reset();
  t->outcome.charge = std::move(t->request.charge);
  // A transfer may outlive its end (held by its caller's cancellation slot): it keeps no work of
  // its caller's executor busy past it.
  auto executor = std::move(t->executor);
  asio::post(executor, [c = std::move(t->completion), outcome = std::move(t->outcome),
                        done = std::chrono::steady_clock::now()]() mutable {
    static const auto log = korbal::log::target("korbal_rpc_client::http_sender");
    if (log->should_log(spdlog::level::trace))
      log->trace(
          "A reply of {} bytes reached its caller {} us after it was complete", outcome.body.size(),
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - done)
              .count());
    c->complete(std::move(outcome));
  });
}

std::chrono::milliseconds CurlMulti::give_up_slow_places(std::chrono::steady_clock::time_point now) {
  auto next = std::chrono::steady_clock::duration::max();
  std::erase_if(windowed_, [&](const std::shared_ptr<Transfer>& t) {
    if (t->finished) return true;  // its place went with it
    auto& place = *t->request.place;
    if (place.units() == 0) return false;
    if (now >= t->held_until)
      place.shrink(place.units());
    else
      next = std::min(next, t->held_until - now);
    return false;
  });
  // Woken when the first place held would be given up, a millisecond late rather than early.
  if (next == std::chrono::steady_clock::duration::max()) return std::chrono::milliseconds(1000);
  return std::chrono::duration_cast<std::chrono::milliseconds>(next) + std::chrono::milliseconds(1);
}

void CurlMulti::run() {
  std::vector<Command> commands;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      polling_ = false;
      if (stopping_) return;
      commands.swap(commands_);
    }
    for (auto& [kind, t] : commands) {
      if (t->finished) continue;
      if (kind == CommandKind::Cancel) {
        // Removing an unfinished transfer closes its connection.
        if (active_.erase(t->easy) > 0) curl_multi_remove_handle(multi_, t->easy);
        t->outcome = TransferOutcome{};
        t->outcome.cancelled = true;
        finish(t);
      } else if (!t->easy || curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
        t->outcome.code = CURLE_FAILED_INIT;
        t->outcome.error = "could not start the transfer";
        finish(t);
      } else {
        active_.emplace(t->easy, t);
        t->held_until = std::chrono::steady_clock::now() + receive_hold;
        if (t->request.place) windowed_.push_back(t);
      }
    }
    commands.clear();

    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active_.find(msg->easy_handle);
      if (it == active_.end()) continue;
      auto t = std::move(it->second);
      active_.erase(it);
      // The message belongs to the handle: its result is read before the handle is removed.
      t->outcome.code = msg->data.result;
      curl_multi_remove_handle(multi_, t->easy);
      if (t->outcome.code != CURLE_OK)
        t->outcome.error = t->error_buffer[0] ? t->error_buffer : curl_easy_strerror(t->outcome.code);
      finish(t);
    }
    const auto wait = give_up_slow_places(std::chrono::steady_clock::now());
    {
      std::lock_guard lock(mutex_);
      if (!commands_.empty() || stopping_) continue;
      polling_ = true;
    }
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

}  // namespace korbal_rpc_client::detail
