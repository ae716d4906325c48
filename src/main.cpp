// Process entry of korbal-program-indexer.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include <boost/asio/use_future.hpp>

#include "korbal_base/log.hpp"
#include "korbal_base/runtime.hpp"
#include "korbal_indexer/config.hpp"
#include "korbal_indexer/dotenv.hpp"
#include "korbal_indexer/service_components.hpp"
#include "korbal_indexer/startup.hpp"

namespace {

// Ends the process without running destructors: tasks may still hold what they were given.
[[noreturn]] void end_process(int status, const std::string& report = {}) {
  std::fflush(stdout);
  if (!report.empty()) std::fprintf(stderr, "%s\n", report.c_str());
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korbal::indexer;
  std::unique_ptr<korbal::Runtime> runtime;
  try {
    runtime = std::make_unique<korbal::Runtime>();
  } catch (const std::exception& e) {
    end_process(101, std::string("Failed building the Runtime: ") + e.what());
  }

  (void)dotenv::load();
  korbal::log::install();
  Config config = Config::parse(argc, argv);

  ServiceComponents components(*runtime);
  auto outcome =
      boost::asio::co_spawn(runtime->executor(), run_startup(config, components), boost::asio::use_future);
  StepResult<> result;
  try {
    result = outcome.get();
  } catch (const std::exception& e) {
    result = std::unexpected(Fatal{"start-up failed", korbal::Error(e.what())});
  }
  runtime->shutdown();
  if (!result) end_process(101, result.error().report());
  end_process(0);
}
