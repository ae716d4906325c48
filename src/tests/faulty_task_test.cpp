// The built service when a long-running task dies: the process reports which task ended and why
// on standard error and exits with status 101, the other tasks cancelled, whichever task it is.

#include <string>

#include <gtest/gtest.h>

#include "korbal_fake_chain/fake_chain.hpp"
#include "korbal_test/service_process.hpp"
#include "korbal_test/services.hpp"
#include "korbal_test/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using korbal::testing::Reply;

TEST(FaultyTask, APollerOrParserThatThrowsEndsTheProcessWith101AndTheReport) {
  struct Case {
    std::string task, report;
  } cases[] = {
      {"poller", "long-running task poller ended: it threw: injected poller fault"},
      {"parser", "long-running task parser ended: it threw: injected parser fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    korbal::testing::FakeChain chain;
    chain.set_default("getSlot", Reply::result(100));
    chain.set_default("getBlocksWithLimit", Reply::result(boost::json::array{}));
    korbal::testing::TempDir dir;
    korbal::testing::ProcessOptions options;
    options.executable = KORBAL_FAULTY_TASK_BINARY;
    options.environment = {{"KORBAL_TEST_FAULTY_TASK", c.task},
                           {"AMQP_URL", korbal::testing::amqp_url()},
                           {"EVENTS_EXCHANGE_NAME", "korbal-faulty-task-test"},
                           {"REDIS_URL", korbal::testing::redis_url()},
                           {"RPC_URL", chain.url()},
                           {"SQLITE_PATH", (dir / "state.db").string()},
                           {"FULL_GPA_REFRESH_INTERVAL_SECS", "3600"}};
    options.working_directory = dir.path();
    auto process = korbal::testing::ServiceProcess::start(std::move(options));
    ASSERT_TRUE(process) << process.error().debug();
    auto status = process->wait_exit(60s);
    ASSERT_TRUE(status) << "still running; output: " << process->output();
    EXPECT_EQ(*status, korbal::testing::ExitStatus::exit_code(101)) << status->describe();
    const std::string err = process->output(korbal::testing::Stream::Stderr);
    // The report is the last line, written once every task has ended.
    EXPECT_TRUE(err.ends_with(c.report + "\n")) << err;
  }
}

}  // namespace
