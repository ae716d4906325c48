#include "korbal_redis/pool.hpp"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "korbal_base/log.hpp"

namespace korbal::redis {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

struct Pool::State {
  State(ConnectionInfo info, std::size_t max_size, Timeouts timeouts,
        std::chrono::milliseconds check_idle_after)
      : info(std::move(info)),
        address(this->info.address()),
        timeouts(timeouts),
        check_idle_after(check_idle_after),
        slots(max_size),
        max_size(max_size) {}

  ConnectionInfo info;
  std::string address;
  Timeouts timeouts;
  std::chrono::milliseconds check_idle_after;
  // One permit per connection that may exist; a holder uses an idle connection or opens one.
  FairSemaphore slots;
  std::size_t max_size;

  // A connection given back, with the time it was given back.
  struct Idle {
    std::unique_ptr<Connection> connection;
    Clock::time_point since;
  };

  mutable std::mutex mutex;
  std::vector<Idle> idle;
  std::size_t open = 0;

  Idle take_idle() {
    std::lock_guard lock(mutex);
    if (idle.empty()) return {};
    auto c = std::move(idle.back());
    idle.pop_back();
    return c;
  }
  void give_back(std::unique_ptr<Connection> c) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    if (c->broken()) {
      --open;
      return;
    }
    idle.push_back({std::move(c), now});
  }
  void dropped() {
    std::lock_guard lock(mutex);
    --open;
  }
};

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = korbal::log::target("korbal_redis");
  return logger;
}

bool answers_ping(const Result<Reply>& reply) {
  return reply && reply->kind == Reply::Kind::Status && reply->text == "PONG";
}

}  // namespace

Result<Pool> Pool::create(std::string_view url, PoolOptions options) {
  auto info = parse_url(url);
  if (!info) return std::unexpected(std::move(info.error()));
  std::size_t size = options.max_size;
  if (size == 0) size = 2 * std::max(1u, std::thread::hardware_concurrency());
  return Pool(std::make_shared<State>(std::move(*info), size, options.timeouts, options.check_idle_after));
}

std::size_t Pool::max_size() const {
  return state_->max_size;
}

std::size_t Pool::open_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}

const std::string& Pool::address() const {
  return state_->address;
}

asio::awaitable<Result<PooledConnection>> Pool::get() const {
  auto permit = co_await state_->slots.acquire();
  if (!permit) co_return fail("cancelled while waiting for a connection to " + state_->address);

  for (auto taken = state_->take_idle(); taken.connection; taken = state_->take_idle()) {
    auto& idle = taken.connection;
    // Given back a moment ago and nothing unasked for arrived since: a PING would only cost a
    // round trip.
    if (Clock::now() - taken.since < state_->check_idle_after && !idle->input_waiting())
      co_return PooledConnection(state_, std::move(idle), std::move(*permit));
    const auto ping = words("PING");
    auto pong = co_await idle->command(ping);
    if (answers_ping(pong)) co_return PooledConnection(state_, std::move(idle), std::move(*permit));
    log()->debug("Dropping a Redis connection to {} that failed its check: {}", state_->address,
                 pong ? "unexpected reply" : pong.error().message());
    idle.reset();
    state_->dropped();
  }

  auto opened = co_await Connection::open(state_->info, state_->timeouts);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  {
    std::lock_guard lock(state_->mutex);
    ++state_->open;
  }
  co_return PooledConnection(state_, std::move(*opened), std::move(*permit));
}

PooledConnection::~PooledConnection() {
  if (pool_ && connection_) pool_->give_back(std::move(connection_));
}

}  // namespace korbal::redis
