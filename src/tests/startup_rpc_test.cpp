// The start-slot choice of start-up over the real RPC pool and a fake chain endpoint.

#include <gtest/gtest.h>

#include "korbal_fake_chain/fake_chain.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/log_capture.hpp"
#include "korbal_test/temp_dir.hpp"
#include "startup/service_components.hpp"
#include "startup/start_slot.hpp"

namespace korbal::indexer {
namespace {

using korbal::testing::FakeChain;
using korbal::testing::Reply;
using korbal::testing::run_async;

TEST(StartupOverThePool, IndexerStartLineCarriesTheLatestSlotForEachSource) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> override_slot;
    const char* line;
  };
  // behind is latest_slot minus start_slot: 5000 - 4200 = 800 for the override, and 0 when the
  // start is the latest slot itself.
  const Case cases[] = {
      {"latest", std::nullopt,
       "INFO Indexer start: source=latest, start_slot=5000, latest_slot=5000, behind=0"},
      {"override", 4200,
       "INFO Indexer start: source=override, start_slot=4200, latest_slot=5000, behind=800"},
  };
  // The first endpoint answers getSlot only with an error, so the 5000 in both expected lines can
  // come only from the second one.
  FakeChain slow, fast;
  slow.set_default("getSlot", Reply::error(-32005, "Node is unhealthy"));
  fast.set_default("getSlot", Reply::result(5000));
  korbal::testing::TempDir dir;
  // Both cases share one database path. That is harmless because resuming is off (the false
  // argument), so the slot comes from the override or the chain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so a line logged by the previous case cannot satisfy this one.
    korbal::testing::LogCapture log("korbal_program_indexer");
    ServiceComponents components(korbal::testing::test_runtime());
    components.create_rpc_pool({slow.url(), fast.url()});
    auto start =
        run_async(choose_start_slot(c.override_slot, (dir / "state.db").string(), "finalized", components, 2,
                                    false, LatestSlotRetry{std::chrono::milliseconds(10), 30}));
    // Two layers to check: the outer result holds a failure or a choice, and the choice itself is
    // an optional start point.
    ASSERT_TRUE(start.has_value() && start->has_value());
    EXPECT_EQ((*start)->slot, c.override_slot.value_or(5000));
    bool found = false;
    // Compares the whole line, level included, so a changed field or a different order fails too.
    for (const auto& l : log.lines()) found = found || l == c.line;
    EXPECT_TRUE(found) << c.line;
  }
}

TEST(StartupRedisPool, AnUnparsableUrlIsFatalAndAGoodOneContactsNobody) {
  ServiceComponents components(korbal::testing::test_runtime());
  auto bad = components.create_redis_pool("redis://:pw-0451@host:notaport/");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "failed to create Redis pool");
  // Searches for a fragment of the password, so a report that quotes only part of it fails as
  // well.
  EXPECT_EQ(bad.error().report().find("0451"), std::string::npos) << bad.error().report();

  // Nobody listens on port 1; building the pool does not notice, and a load of a program without
  // accounts never needs a connection.
  ASSERT_TRUE(components.create_redis_pool("redis://127.0.0.1:1/").has_value());
  FakeChain chain;
  chain.set_default("getProgramAccounts", Reply::result(boost::json::array{}));
  components.create_rpc_pool({chain.url()});
  auto loaded = run_async(components.initial_load());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, 0u);
  // One request covers the whole test: building the pools sent none, and the empty reply was not
  // asked for again.
  EXPECT_EQ(chain.request_count(), 1u);
}

}  // namespace
}  // namespace korbal::indexer
