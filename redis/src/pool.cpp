#include "korbal_redis/pool.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "korbal_base/log.hpp"
#include "korbal_base/task.hpp"
#include "korbal_base/thrown.hpp"

namespace korbal::redis {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = korbal::log::target("korbal_redis");
  return logger;
}

bool answers_ping(const Result<Reply>& reply) {
  return reply && reply->kind == Reply::Kind::Status && reply->text == "PONG";
}

}  // namespace

struct Pool::State {
  State(ConnectionInfo info, std::size_t max_size, const PoolOptions& options)
      : info(std::move(info)),
        address(this->info.address()),
        timeouts(options.timeouts),
        check_idle_after(options.check_idle_after),
        retry_pause(options.retry_pause),
        slots(max_size),
        max_size(max_size) {}

  ConnectionInfo info;
  std::string address;
  Timeouts timeouts;
  std::chrono::milliseconds check_idle_after;
  std::chrono::milliseconds retry_pause;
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

  // The server found unreachable: the error gets fail with, until when, and whether the dial that
  // tries again after the pause is under way.
  struct Outage {
    Error error;
    Clock::time_point retry_at;
    bool retrying = false;
  };
  std::optional<Outage> outage;

  // The outage's error while gets are to fail at once. The first call after the pause starts the
  // dial that tries again, in the background on `executor`: no get waits for it.
  std::optional<Error> failing_now(std::shared_ptr<State> self, const asio::any_io_executor& executor) {
    std::unique_lock lock(mutex);
    if (!outage) return std::nullopt;
    Error error = outage->error;
    if (outage->retrying || Clock::now() < outage->retry_at) return error;
    outage->retrying = true;
    lock.unlock();
    try {
      korbal::spawn(executor, retry(std::move(self)), "Redis reconnect");
    } catch (...) {
      // No dial runs: the next get after another pause tries to start one again.
      log()->warn("Could not start a dial to Redis at {}: {}", address,
                  thrown_text(std::current_exception()));
      retry_ended();
    }
    return error;
  }
  void failed(Error error) {
    const auto retry_at = Clock::now() + retry_pause;
    std::lock_guard lock(mutex);
    if (!outage)
      log()->warn("Redis at {} is unreachable, trying again every {} ms: {}", address, retry_pause.count(),
                  error.message());
    outage = Outage{std::move(error), retry_at, false};
  }

  // The dial that tried again ended without a connection: the next get after the pause dials
  // again.
  void retry_ended() {
    std::lock_guard lock(mutex);
    if (!outage || !outage->retrying) return;
    outage->retrying = false;
    outage->retry_at = Clock::now() + retry_pause;
  }

  // Dials in a slot of its own; a connection that answers PING ends the outage and is kept idle.
  // However it ends (cancelled, thrown, failed), a dial never leaves the outage marked as retrying.
  static asio::awaitable<void> retry(std::shared_ptr<State> self) {
    struct Ended {
      State& state;
      ~Ended() { state.retry_ended(); }
    } ended{*self};
    auto permit = co_await self->slots.acquire();
    if (!permit) co_return;
    auto opened = co_await Connection::open(self->info, self->timeouts);
    if (!opened) {
      self->failed(std::move(opened.error()));
      co_return;
    }
    const auto ping = words("PING");
    auto pong = co_await (*opened)->command(ping);
    if (!answers_ping(pong)) {
      self->failed(pong ? Error("unexpected reply to PING from " + self->address) : std::move(pong.error()));
      co_return;
    }
    std::lock_guard lock(self->mutex);
    log()->info("Redis at {} answers again", self->address);
    self->outage.reset();
    ++self->open;
    self->idle.push_back({std::move(*opened), Clock::now()});
  }
  Idle take_idle() {
    std::lock_guard lock(mutex);
    if (idle.empty()) return {};
    auto c = std::move(idle.back());
    idle.pop_back();
    return c;
  }
  // A connection whose command timed out is broken and dropped here; the pool goes on: a slow
  // server fails the commands it is slow for, and only a failed open starts the outage.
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

Result<Pool> Pool::create(std::string_view url, PoolOptions options) {
  auto info = parse_url(url);
  if (!info) return std::unexpected(std::move(info.error()));
  std::size_t size = options.max_size;
  if (size == 0) size = 2 * std::max(1u, std::thread::hardware_concurrency());
  return Pool(std::make_shared<State>(std::move(*info), size, options));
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
  const auto executor = co_await asio::this_coro::executor;
  // While the server is unreachable a get fails at once, even with every slot taken.
  if (auto failing = state_->failing_now(state_, executor)) co_return std::unexpected(std::move(*failing));
  auto permit = co_await state_->slots.acquire();
  if (!permit) co_return fail("cancelled while waiting for a connection to " + state_->address);
  if (auto failing = state_->failing_now(state_, executor)) co_return std::unexpected(std::move(*failing));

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
    const bool timed_out = idle->timed_out();
    idle.reset();
    state_->dropped();
    // A check that ran out of time has cost this get its own deadline already: the get fails
    // rather than checking the next one, but the server is slow, not gone, and later gets go on.
    if (timed_out) co_return std::unexpected(std::move(pong.error()));
  }

  auto opened = co_await Connection::open(state_->info, state_->timeouts);
  if (!opened) {
    state_->failed(opened.error());
    co_return std::unexpected(std::move(opened.error()));
  }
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
