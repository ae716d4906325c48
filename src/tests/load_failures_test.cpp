// The failures of a full load: one DEBUG line each, one WARN line per kind at the end.

#include "deposit_address_cache/load_failures.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korbal_base/log.hpp"
#include "korbal_test/log_capture.hpp"

namespace korbal::indexer {
namespace {

using ::testing::ElementsAre;

// A computed line is kept by the failures themselves: the caller's text may change or be gone
// before the report.
TEST(LoadFailures, EachKindIsReportedOnceWithItsCountAndAComputedLineIsKept) {
  constexpr const char* target = "korbal_program_indexer::load_failures_test";
  korbal::testing::LogCapture log(target, spdlog::level::debug);
  auto logger = korbal::log::target(target);
  LoadFailures failures;
  {
    std::string line = std::string("Failed to upsert deposit address") + " to Redis";
    failures.note(*logger, line, "Failed to HSET deposit address", "Failed to HSET deposit address: OOM");
    failures.note(*logger, line, "Failed to HSET deposit address", "Failed to HSET deposit address: OOM 2");
    line.assign(line.size(), 'x');  // the caller's text changes, then goes
  }
  failures.note(*logger, "Failed to deserialize deposit address account", "InvalidAccountData",
                "InvalidAccountData");
  failures.report(*logger);
  EXPECT_THAT(
      log.lines(),
      ElementsAre("DEBUG Failed to upsert deposit address to Redis: Failed to HSET deposit address: OOM",
                  "DEBUG Failed to upsert deposit address to Redis: Failed to HSET deposit address: OOM 2",
                  "DEBUG Failed to deserialize deposit address account: InvalidAccountData",
                  "WARN Failed to upsert deposit address to Redis: Failed to HSET deposit address: OOM "
                  "(1 more like it in this load)",
                  "WARN Failed to deserialize deposit address account: InvalidAccountData"));
}

TEST(LoadFailures, TheFailedStepIsTheMessageUpToItsFirstColon) {
  EXPECT_EQ(failed_step("Failed to HSET deposit address: OOM: more"), "Failed to HSET deposit address");
  EXPECT_EQ(failed_step("no colon"), "no colon");
}

}  // namespace
}  // namespace korbal::indexer
