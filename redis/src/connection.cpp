#include "korbal_redis/connection.hpp"

#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <hiredis/hiredis.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "reply_reader.hpp"
#include "stream.hpp"

namespace korbal::redis {

namespace asio = boost::asio;

namespace {

// The wire form of one command, built by the protocol library's formatter.
Result<std::string> format_command(std::span<const std::string_view> args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (auto a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  char* target = nullptr;
  int n = redisFormatCommandArgv(&target, static_cast<int>(args.size()), argv.data(), lengths.data());
  if (n < 0 || target == nullptr) return fail("could not format the command");
  std::string wire(target, static_cast<std::size_t>(n));
  redisFreeCommand(target);
  return wire;
}

}  // namespace

// The deadline of a connection's exchanges. Its timer's handler runs on any thread of the
// runtime, beside the exchange it watches, so it touches nothing but this state, under its lock,
// and ends an exchange past its deadline by shutting the socket down: the pending read or write
// then fails at once. One wait serves many exchanges: the timer is set when an exchange starts and
// no wait is pending, and a wait that ends before the exchange in progress is due waits again for
// that exchange's deadline.
class Deadline : public std::enable_shared_from_this<Deadline> {
 public:
  explicit Deadline(const asio::any_io_executor& executor) : timer_(executor) {}

  void start(std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    in_progress_ = true;
    expired_ = false;
    due_ = Clock::now() + timeout;
    if (!waiting_ && !closed_) wait();
  }
  // Ends the exchange in progress; whether its deadline had passed.
  bool finish() {
    std::lock_guard lock(mutex_);
    in_progress_ = false;
    return expired_;
  }
  // The socket to shut down from now on; at once when the deadline passed while connecting.
  void watch(int descriptor) {
    std::lock_guard lock(mutex_);
    descriptor_ = descriptor;
    if (expired_) shut_down();
  }
  // Before the socket is closed: the handler leaves it alone from here.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    descriptor_ = -1;
    timer_.cancel();
  }

 private:
  using Clock = std::chrono::steady_clock;

  void wait() {
    waiting_ = true;
    timer_.expires_at(due_);
    timer_.async_wait(
        [self = shared_from_this()](const boost::system::error_code& ec) { self->went_off(ec); });
  }
  void went_off(const boost::system::error_code& ec) {
    std::lock_guard lock(mutex_);
    waiting_ = false;
    if (ec || closed_ || !in_progress_) return;
    if (Clock::now() < due_) {
      wait();
      return;
    }
    expired_ = true;
    shut_down();
  }
  void shut_down() {
    if (descriptor_ >= 0) ::shutdown(descriptor_, SHUT_RDWR);
  }

  std::mutex mutex_;
  asio::steady_timer timer_;
  bool waiting_ = false;
  bool in_progress_ = false;
  bool expired_ = false;
  bool closed_ = false;
  Clock::time_point due_;
  int descriptor_ = -1;
};

struct Connection::Impl {
  Impl(asio::any_io_executor executor, ConnectionInfo info, Timeouts timeouts)
      : executor(executor),
        info(std::move(info)),
        timeouts(timeouts),
        address(this->info.address()),
        deadline(std::make_shared<Deadline>(executor)) {}

  ~Impl() {
    deadline->close();
    if (stream) stream->close();
  }

  asio::any_io_executor executor;
  ConnectionInfo info;
  Timeouts timeouts;
  std::string address;
  std::unique_ptr<detail::Stream> stream;
  detail::ReplyReader reader;
  std::array<char, 16 * 1024> buffer{};
  bool broken = false;
  std::shared_ptr<Deadline> deadline;

  Error lost(const boost::system::error_code& ec) {
    broken = true;
    return Error("connection to " + address + " failed: " + ec.message());
  }

  std::unexpected<Error> protocol_error(const Error& e) {
    broken = true;
    return fail("protocol error from " + address + ": " + e.message());
  }

  // The next complete reply: one already buffered, else read until one is complete.
  asio::awaitable<Result<Reply>> read_reply() {
    for (;;) {
      auto ready = reader.next();
      if (!ready) co_return protocol_error(ready.error());
      if (*ready) co_return std::move(**ready);
      auto [ec, n] = co_await stream->read_some(asio::buffer(buffer));
      if (ec) co_return std::unexpected(lost(ec));
      if (auto fed = reader.feed(std::span<const char>(buffer.data(), n)); !fed)
        co_return protocol_error(fed.error());
    }
  }

  asio::awaitable<Result<Reply>> exchange(std::string wire) {
    auto ec = co_await stream->write_all(asio::buffer(wire));
    if (ec) co_return std::unexpected(lost(ec));
    co_return co_await read_reply();
  }

  // A command whose error reply counts as a failure.
  asio::awaitable<Result<Reply>> checked(std::string wire) {
    auto reply = co_await exchange(std::move(wire));
    if (reply && reply->kind == Reply::Kind::Error) co_return fail(reply->text);
    co_return reply;
  }

  // `count` commands written at once, then their replies; a failure of the stream fails the rest.
  asio::awaitable<Result<std::vector<Result<Reply>>>> checked_all(std::string wire, std::size_t count) {
    if (auto ec = co_await stream->write_all(asio::buffer(wire)); ec) co_return std::unexpected(lost(ec));
    std::vector<Result<Reply>> out;
    out.reserve(count);
    while (out.size() < count) {
      auto reply = co_await read_reply();
      if (!reply) {
        out.resize(count, std::unexpected(reply.error()));
        break;
      }
      if (reply->kind == Reply::Kind::Error)
        out.emplace_back(std::unexpect, reply->text);
      else
        out.emplace_back(std::move(*reply));
    }
    co_return out;
  }

  // Runs `body` in the caller's task; past `timeout` the socket is shut down, which ends the body,
  // and the connection is broken. No hand-off to another thread: an exchange is a write and the
  // reads of its reply, and the caller holds the connection alone.
  template <class T>
  asio::awaitable<Result<T>> with_deadline(asio::awaitable<Result<T>> body, std::chrono::milliseconds timeout,
                                           std::string what) {
    deadline->start(timeout);
    Result<T> result = std::unexpected(Error("not run"));
    try {
      result = co_await std::move(body);
    } catch (const std::exception& e) {
      broken = true;
      result = fail("connection to " + address + " failed: " + e.what());
    }
    if (!deadline->finish()) co_return result;
    broken = true;
    co_return fail(what + " timed out after " + std::to_string(timeout.count()) + " ms (" + address + ")");
  }

  asio::awaitable<Result<void>> establish() {
    auto connected = co_await detail::connect_stream(info, executor);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    stream = std::move(*connected);
    deadline->watch(stream->descriptor());
    if (info.password) {
      std::vector<std::string_view> auth{"AUTH"};
      if (info.username) auth.push_back(*info.username);
      auth.push_back(*info.password);
      auto wire = format_command(auth);
      if (!wire) co_return std::unexpected(std::move(wire.error()));
      auto answered = co_await checked(std::move(*wire));
      if (!answered)
        co_return fail("authentication with " + address + " failed: " + answered.error().message());
    }
    if (info.database != 0) {
      std::string db = std::to_string(info.database);
      std::string_view select[] = {"SELECT", db};
      auto wire = format_command(select);
      if (!wire) co_return std::unexpected(std::move(wire.error()));
      auto answered = co_await checked(std::move(*wire));
      if (!answered)
        co_return fail("selecting database " + db + " on " + address +
                       " failed: " + answered.error().message());
    }
    // Nothing later needs the secret.
    info.password.reset();
    co_return Result<void>{};
  }
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::~Connection() = default;

asio::awaitable<Result<std::unique_ptr<Connection>>> Connection::open(ConnectionInfo info,
                                                                      Timeouts timeouts) {
  auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<Connection> connection(
      new Connection(std::make_unique<Impl>(executor, std::move(info), timeouts)));
  Impl* impl = connection->impl_.get();
  auto body = impl->establish();
  auto established = co_await impl->with_deadline(std::move(body), timeouts.connect, "connecting");
  if (!established) co_return std::unexpected(std::move(established.error()));
  co_return std::move(connection);
}

asio::awaitable<Result<Reply>> Connection::command(std::span<const std::string_view> args) {
  // Formatted before the first suspension: the caller's arguments need not outlive this call.
  auto wire = format_command(args);
  std::string name = args.empty() ? std::string("command") : std::string(args.front());
  return [](Impl* impl, Result<std::string> w, std::string n) -> asio::awaitable<Result<Reply>> {
    if (!w) co_return std::unexpected(std::move(w.error()));
    if (impl->broken) co_return fail("connection to " + impl->address + " is no longer usable");
    auto body = impl->checked(std::move(*w));
    co_return co_await impl->with_deadline(std::move(body), impl->timeouts.command, std::move(n));
  }(impl_.get(), std::move(wire), std::move(name));
}

asio::awaitable<std::vector<Result<Reply>>> Connection::pipeline(
    std::span<const std::vector<std::string_view>> commands) {
  // Formatted before the first suspension, like a single command.
  std::string wire;
  Result<void> formatted;
  for (const auto& args : commands) {
    auto one = format_command(args);
    if (!one) {
      formatted = std::unexpected(std::move(one.error()));
      break;
    }
    wire += *one;
  }
  return [](Impl* impl, std::string w, Result<void> f,
            std::size_t count) -> asio::awaitable<std::vector<Result<Reply>>> {
    if (count == 0) co_return std::vector<Result<Reply>>{};
    Result<std::vector<Result<Reply>>> replies = std::unexpected(Error("not sent"));
    if (!f) {
      replies = std::unexpected(std::move(f.error()));
    } else if (impl->broken) {
      replies = fail("connection to " + impl->address + " is no longer usable");
    } else {
      auto body = impl->checked_all(std::move(w), count);
      replies = co_await impl->with_deadline(std::move(body), impl->timeouts.command, "pipeline");
    }
    if (replies) co_return std::move(*replies);
    const Result<Reply> failed = std::unexpected(replies.error());
    co_return std::vector<Result<Reply>>(count, failed);
  }(impl_.get(), std::move(wire), std::move(formatted), commands.size());
}

asio::awaitable<Result<Reply>> Connection::next_reply(std::chrono::milliseconds timeout) {
  if (impl_->broken) co_return fail("connection to " + impl_->address + " is no longer usable");
  auto body = impl_->read_reply();
  co_return co_await impl_->with_deadline(std::move(body), timeout, "reading a reply");
}

bool Connection::broken() const {
  return impl_->broken;
}

bool Connection::input_waiting() const {
  return !impl_->stream || impl_->reader.buffered() || impl_->stream->input_waiting();
}

const std::string& Connection::address() const {
  return impl_->address;
}

}  // namespace korbal::redis
