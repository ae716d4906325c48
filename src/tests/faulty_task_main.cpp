// The service with one long-running task replaced by a task that throws at once, for the tests of
// how the process ends. KORBAL_TEST_FAULTY_TASK names the task: "poller" or "parser"; every other
// step is the service's own.

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "korbal_base/runtime.hpp"
#include "startup/service_components.hpp"
#include "startup/startup.hpp"

namespace korbal::indexer {
namespace {

boost::asio::awaitable<void> throws(std::string what) {
  throw std::runtime_error(what);
  co_return;
}

class FaultyComponents final : public ServiceComponents {
 public:
  FaultyComponents(Runtime& runtime, std::string faulty)
      : ServiceComponents(runtime), faulty_(std::move(faulty)) {}

  JoinHandle spawn_poller(StartPoint start, SqlitePool sqlite_pool, std::string db_commitment) override {
    if (faulty_ != "poller")
      return ServiceComponents::spawn_poller(std::move(start), std::move(sqlite_pool),
                                             std::move(db_commitment));
    return runtime_.tasks().spawn("poller", throws("injected poller fault"), TaskKind::LongRunning);
  }
  JoinHandle spawn_parser(SqlitePool sqlite_pool, std::string db_commitment) override {
    if (faulty_ != "parser")
      return ServiceComponents::spawn_parser(std::move(sqlite_pool), std::move(db_commitment));
    return runtime_.tasks().spawn("parser", throws("injected parser fault"), TaskKind::LongRunning);
  }

 private:
  std::string faulty_;
};

}  // namespace
}  // namespace korbal::indexer

int main(int argc, char** argv) {
  using namespace korbal::indexer;
  const char* faulty = std::getenv("KORBAL_TEST_FAULTY_TASK");
  run_process(argc, argv, [faulty](korbal::Runtime& runtime) -> std::unique_ptr<Components> {
    return std::make_unique<FaultyComponents>(runtime, faulty ? faulty : "");
  });
}
