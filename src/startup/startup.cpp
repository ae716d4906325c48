#include "startup/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "config/dotenv.hpp"
#include "korbal_base/log.hpp"
#include "korbal_base/runtime.hpp"
#include "store/slot_state_store.hpp"

namespace korbal::indexer {

boost::asio::awaitable<StepResult<>> run_startup(const Config& config, Components& components,
                                                 LatestSlotRetry retry, ResumeLookupRetry resume_retry) {
  static const auto log = korbal::log::target("korbal_program_indexer");

  components.create_rpc_pool(config.rpc_urls);

  auto published = co_await components.create_publisher(config.amqp_url, config.events_exchange_name);
  if (!published) co_return std::unexpected(published.error());

  components.create_block_channel();

  auto chosen =
      co_await choose_start_slot(config.start_slot, config.sqlite_path, config.db_commitment, components,
                                 config.rpc_urls.size(), config.resume_from_db, retry, resume_retry);
  // Starting anywhere else than where the last run stopped would skip or repeat slots.
  if (!chosen) co_return std::unexpected(Fatal{chosen.error().what, std::move(chosen.error().cause)});
  // The source "latest" with nobody to ask would wait for ever.
  if (!*chosen) co_return std::unexpected(Fatal{"no RPC URLs configured", std::nullopt});

  if (auto redis = components.create_redis_pool(config.redis_url); !redis)
    co_return std::unexpected(redis.error());

  if (config.rpc_urls.empty()) co_return std::unexpected(Fatal{"no RPC URLs configured", std::nullopt});

  auto loaded = co_await components.initial_load();
  if (loaded)
    log->info("Initial deposit address load complete: {} accounts", *loaded);
  else
    log->error("Failed initial deposit address load: {}", loaded.error().message());

  // The long-running tasks and their names in the fatal report.
  std::vector<JoinHandle> tasks;
  std::vector<std::string> names;
  if (config.full_gpa_refresh_interval_secs != 0) {
    tasks.push_back(components.spawn_refresh(config.full_gpa_refresh_interval_secs));
    names.emplace_back("deposit-address refresh");
  }

  // The poller records every listed slot before it fetches it, so the store is set up first.
  auto sqlite_pool = co_await init_sqlite_pool_with_retries(config.sqlite_path, resume_retry);
  if (!sqlite_pool) co_return std::unexpected(Fatal{"failed to init sqlite", sqlite_pool.error()});

  tasks.push_back(components.spawn_poller(std::move(**chosen), *sqlite_pool, config.db_commitment));
  names.emplace_back("poller");

  tasks.push_back(components.spawn_parser(std::move(*sqlite_pool), config.db_commitment));
  names.emplace_back("parser");

  const std::size_t ended = co_await join_first(tasks);
  for (const JoinHandle& task : tasks) task.cancel();
  co_return std::unexpected(
      Fatal{"long-running task " + names[ended] + " ended: " + tasks[ended].end().describe(), std::nullopt});
}

namespace {

// Ends the process without running destructors: tasks may still hold what they were given.
[[noreturn]] void end_process(int status, const std::string& report = {}) {
  std::fflush(stdout);
  if (!report.empty()) std::fprintf(stderr, "%s\n", report.c_str());
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

void run_process(int argc, char** argv,
                 const std::function<std::unique_ptr<Components>(Runtime&)>& make_components) {
  std::unique_ptr<Runtime> runtime;
  try {
    runtime = std::make_unique<Runtime>();
  } catch (const std::exception& e) {
    end_process(101, std::string("Failed building the Runtime: ") + e.what());
  }

  (void)dotenv::load();
  korbal::log::install();
  Config config = Config::parse(argc, argv);

  std::unique_ptr<Components> components = make_components(*runtime);
  auto outcome =
      boost::asio::co_spawn(runtime->executor(), run_startup(config, *components), boost::asio::use_future);
  StepResult<> result;
  try {
    result = outcome.get();
  } catch (const std::exception& e) {
    result = std::unexpected(Fatal{"start-up failed", korbal::Error(e.what())});
  }
  // Every task is cancelled and waited for before the report.
  runtime->shutdown();
  if (!result) end_process(101, result.error().report());
  end_process(0);
}

}  // namespace korbal::indexer
