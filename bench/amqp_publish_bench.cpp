// Confirmed publishes per second to a local broker, on the pooled connections' long-lived
// confirm channels, at 1, 16 and 256 concurrent publishers sharing one publisher (and so one
// connection pool). The broker comes from KORBAL_TEST_AMQP_URL (scripts/test-services start
// DIR; . DIR/env). Nothing is bound to the exchange, so every message is also returned as
// unroutable before its ack.
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korbal_amqp/amqp_publisher.hpp"
#include "korbal_base/runtime.hpp"

namespace korbal::common {
namespace {

namespace asio = boost::asio;

Runtime& bench_runtime() {
  static Runtime* runtime = new Runtime();
  return *runtime;
}

// The one publisher of the benchmark, built on first use.
const AmqpPublisher* publisher() {
  static std::optional<AmqpPublisher> built = []() -> std::optional<AmqpPublisher> {
    const char* url = std::getenv("KORBAL_TEST_AMQP_URL");
    if (!url || !*url) return std::nullopt;
    auto create = [](std::string u) -> asio::awaitable<std::optional<AmqpPublisher>> {
      std::string exchange = "bench-" + std::to_string(::getpid());
      auto created = co_await AmqpPublisher::create(std::move(u), std::move(exchange), "fanout", {});
      if (!created) co_return std::nullopt;
      co_return std::move(*created);
    };
    return asio::co_spawn(bench_runtime().executor(), create(url), asio::use_future).get();
  }();
  return built ? &*built : nullptr;
}

void BM_ConfirmedPublish(benchmark::State& state) {
  const AmqpPublisher* p = publisher();
  if (!p) {
    state.SkipWithError("no broker: set KORBAL_TEST_AMQP_URL");
    return;
  }
  const int workers = static_cast<int>(state.range(0));
  const int batch = std::max(workers * 4, 200);
  std::atomic<int> failed{0};
  for (auto _ : state) {
    // The workers run on the runtime; this thread only waits for them.
    std::atomic<int> next{0};
    std::vector<std::future<void>> running;
    for (int i = 0; i < workers; ++i)
      running.push_back(asio::co_spawn(
          bench_runtime().executor(),
          [&]() -> asio::awaitable<void> {
            const std::string body =
                R"({"event_payload_publishing_source":"KorbalProgramIndexer","span_id":"bench"})";
            while (next.fetch_add(1) < batch) {
              auto published = co_await p->publish_message(body);
              if (!published) ++failed;
            }
          },
          asio::use_future));
    for (auto& r : running) r.wait();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["failed"] = failed.load();
  state.counters["connections"] = static_cast<double>(p->connection().pool_connections());
}
BENCHMARK(BM_ConfirmedPublish)->ArgName("publishers")->Arg(1)->Arg(16)->Arg(256)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace korbal::common

BENCHMARK_MAIN();
