#include "korbal_redis/connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <hiredis/hiredis.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "deadline.hpp"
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

struct Connection::Impl {
  Impl(asio::any_io_executor executor, ConnectionInfo info, Timeouts timeouts)
      : executor(executor),
        info(std::move(info)),
        timeouts(timeouts),
        address(this->info.address()),
        deadline(std::make_shared<detail::Deadline>(executor)) {}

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
  bool timed_out = false;
  std::shared_ptr<detail::Deadline> deadline;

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
    auto [ec, n] = co_await stream->write_all(asio::buffer(wire));
    (void)n;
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
  // `ends` holds where each command's text ends in `wire`: `written` is told how many of them went
  // wholly to the stream once the write has ended, before any reply is read.
  asio::awaitable<Result<std::vector<Result<Reply>>>> checked_all(std::string wire, std::size_t count,
                                                                  const std::vector<std::size_t>& ends,
                                                                  const Connection::Written& written) {
    auto [ec, n] = co_await stream->write_all(asio::buffer(wire));
    if (written) {
      const std::size_t sent = n;
      written(static_cast<std::size_t>(std::ranges::upper_bound(ends, sent) - ends.begin()));
    }
    if (ec) co_return std::unexpected(lost(ec));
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

  // Runs `body` in the caller's task; past `timeout` what the body waits for is ended (the socket
  // shut down, the name lookup given up), which ends the body, and the connection is broken. No hand-off to
  // another thread: an exchange is a write and the reads of its reply, and the caller holds the connection
  // alone.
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
    timed_out = true;
    co_return fail(what + " timed out after " + std::to_string(timeout.count()) + " ms (" + address + ")");
  }

  asio::awaitable<Result<void>> establish() {
    // The stream's socket is watched by the deadline from its creation on.
    auto connected = co_await detail::connect_stream(info, executor, *deadline);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    stream = std::move(*connected);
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
    // With neither, the server is asked once: an open ends only when the server has answered,
    // so one that accepts connections and answers nothing (stopped, frozen) fails its open.
    if (!info.password && info.database == 0) {
      std::string_view ping[] = {"PING"};
      auto wire = format_command(ping);
      if (!wire) co_return std::unexpected(std::move(wire.error()));
      // Any reply is an answer: a server that wants a password refuses the commands later.
      auto answered = co_await exchange(std::move(*wire));
      if (!answered) co_return fail("PING to " + address + " failed: " + answered.error().message());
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
    std::span<const std::vector<std::string_view>> commands, Written written) {
  // Formatted before the first suspension, like a single command.
  std::string wire;
  std::vector<std::size_t> ends;  // where each command's text ends in `wire`
  ends.reserve(commands.size());
  Result<void> formatted;
  for (const auto& args : commands) {
    auto one = format_command(args);
    if (!one) {
      formatted = std::unexpected(std::move(one.error()));
      break;
    }
    wire += *one;
    ends.push_back(wire.size());
  }
  return [](Impl* impl, std::string w, std::vector<std::size_t> e, Result<void> f, std::size_t count,
            Written told) -> asio::awaitable<std::vector<Result<Reply>>> {
    if (count == 0) co_return std::vector<Result<Reply>>{};
    Result<std::vector<Result<Reply>>> replies = std::unexpected(Error("not sent"));
    if (!f) {
      replies = std::unexpected(std::move(f.error()));
    } else if (impl->broken) {
      replies = fail("connection to " + impl->address + " is no longer usable");
    } else {
      auto body = impl->checked_all(std::move(w), count, e, told);
      replies = co_await impl->with_deadline(std::move(body), impl->timeouts.command, "pipeline");
    }
    if (replies) co_return std::move(*replies);
    const Result<Reply> failed = std::unexpected(replies.error());
    co_return std::vector<Result<Reply>>(count, failed);
  }(impl_.get(), std::move(wire), std::move(ends), std::move(formatted), commands.size(), std::move(written));
}

asio::awaitable<Result<Reply>> Connection::next_reply(std::chrono::milliseconds timeout) {
  if (impl_->broken) co_return fail("connection to " + impl_->address + " is no longer usable");
  auto body = impl_->read_reply();
  co_return co_await impl_->with_deadline(std::move(body), timeout, "reading a reply");
}

bool Connection::broken() const {
  return impl_->broken;
}

bool Connection::timed_out() const {
  return impl_->timed_out;
}

bool Connection::input_waiting() const {
  return !impl_->stream || impl_->reader.buffered() || impl_->stream->input_waiting();
}

const std::string& Connection::address() const {
  return impl_->address;
}

}  // namespace korbal::redis
