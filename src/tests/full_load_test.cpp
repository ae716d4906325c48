// The full load against the fake chain and the test Redis, the refresh schedule, and the
// per-account refresh.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <zstd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "deposit_address_cache/deposit_address_cache.hpp"
#include "korbal_base/runtime.hpp"
#include "korbal_events/program_ids.hpp"
#include "korbal_fake_chain/fake_chain.hpp"
#include "korbal_rpc_client/nonblocking/rpc_client.hpp"
#include "korbal_sdk/base58.hpp"
#include "korbal_sdk/base64.hpp"
#include "korbal_simulated_chain/simulated_chain.hpp"
#include "korbal_test/log_capture.hpp"
#include "redis_db.hpp"

namespace korbal::indexer {
namespace {

namespace json = boost::json;
using korbal::testing::FakeChain;
using korbal::testing::LogCapture;
using korbal::testing::Reply;
using korbal_rpc_client::nonblocking::RpcClient;
using testing::account_image;
using testing::lines_at;
using testing::RedisDb;

json::object account_json(const std::vector<std::uint8_t>& data) {
  return json::object{{"lamports", 5},
                      {"data", json::array{json::string(sdk::base64::encode(data)), "base64"}},
                      {"owner", common::program_id_texts().deposit_addresses},
                      {"executable", false},
                      {"rentEpoch", 0},
                      {"space", data.size()}};
}

// A getProgramAccounts result: one keyed account per image, keys 1, 2, ...
json::value program_accounts(const std::vector<std::vector<std::uint8_t>>& images) {
  json::array out;
  std::uint8_t n = 0;
  for (const auto& image : images) {
    sdk::Pubkey key;
    key.bytes.fill(++n);
    out.push_back(json::object{{"pubkey", key.to_string()}, {"account", account_json(image)}});
  }
  return out;
}

TEST(InitialLoad, SendsTheExactRequestAndCountsTheWrittenAccounts) {
  RedisDb db(4);
  FakeChain chain;
  std::vector<std::uint8_t> too_long = account_image(3, 0xa3, 0, 0);
  too_long.push_back(0);
  chain.set_default("getProgramAccounts",
                    Reply::result(program_accounts(
                        {account_image(1, 0xa1, 0xe1, 0x51), too_long, account_image(2, 0xa2, 0, 0)})));
  LogCapture log("korbal_program_indexer::deposit_address_cache");
  auto loaded = korbal::testing::run_async(initial_load(chain.url(), db.pool()));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, 2u);

  ASSERT_EQ(chain.request_count(), 1u);
  EXPECT_EQ(
      korbal::testing::params_of(chain, "getProgramAccounts").at(0),
      "[\"" + std::string(common::program_id_texts().deposit_addresses) +
          R"(",{"filters":[{"memcmp":{"offset":0,"encoding":"bytes","bytes":[0]}}],"encoding":"base64",)"
          R"("dataSlice":null,"commitment":"confirmed","minContextSlot":null,"withContext":null,"sortResults":null}])");
  EXPECT_EQ(lines_at(log, "WARN"),
            std::vector<std::string>{"Failed to deserialize deposit address account: InvalidAccountData"});
  EXPECT_EQ(lines_at(log, "INFO"), std::vector<std::string>{"Loaded 2 deposit addresses into Redis"});

  auto keys = db.dump();
  const auto first = testing::record(1, 0xa1, 0xe1, 0x51);
  const auto second = testing::record(2, 0xa2, 0, 0);
  EXPECT_TRUE(keys.contains("deposit_addresses:" + first.owner_text()));
  EXPECT_TRUE(keys.contains("deposit_addresses:" + second.owner_text()));
  EXPECT_EQ(keys.size(), 2u + 4u + 3u);  // two hashes, four reverse keys, three sets
}

TEST(InitialLoad, AFailedWriteIsLoggedAndNotCounted) {
  RedisDb db(5);
  FakeChain chain;
  chain.set_default(
      "getProgramAccounts",
      Reply::result(program_accounts({account_image(1, 0xa1, 0, 0), account_image(2, 0xa2, 0, 0)})));
  const auto blocked = testing::record(2, 0xa2, 0, 0);
  testing::run(db.admin(), {"SET", "deposit_addresses:" + blocked.owner_text(), "not a hash"});
  LogCapture log("korbal_program_indexer::deposit_address_cache");
  auto loaded = korbal::testing::run_async(initial_load(chain.url(), db.pool()));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, 1u);
  auto warns = lines_at(log, "WARN");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with(
      "Failed to upsert deposit address to Redis: Failed to read existing deposit address hash: WRONGTYPE"))
      << warns[0];
  EXPECT_EQ(lines_at(log, "INFO"), std::vector<std::string>{"Loaded 1 deposit addresses into Redis"});
}

TEST(InitialLoad, AFailedRequestWritesNothingAndAnEmptyProgramCountsZero) {
  RedisDb db(6);
  FakeChain chain;
  chain.push("getProgramAccounts", Reply::error(-32000, "node is behind"));
  LogCapture log("korbal_program_indexer::deposit_address_cache");
  auto failed = korbal::testing::run_async(initial_load(chain.url(), db.pool()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("node is behind"), std::string::npos) << failed.error().message();
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(db.dump().empty());
  EXPECT_EQ(db.pool().open_count(), 0u);

  chain.set_default("getProgramAccounts", Reply::result(json::array{}));
  auto empty = korbal::testing::run_async(initial_load(chain.url(), db.pool()));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, 0u);
  EXPECT_EQ(lines_at(log, "INFO"), std::vector<std::string>{"Loaded 0 deposit addresses into Redis"});
}

// The full load over a pool's endpoints goes on to the next URL when its request fails, and the
// failure counts toward that endpoint's health: passed over, it is asked last by the next load.
TEST(FullLoadEndpoints, AFailedEndpointHandsTheLoadToTheNextAndCountsAgainstIt) {
  RedisDb db(4);
  FakeChain down, healthy;
  down.set_default("getProgramAccounts", Reply::status(503));
  healthy.set_default("getProgramAccounts", Reply::result(program_accounts({account_image(1, 0xa1, 0, 0)})));
  common::KorbalRpcPool rpc_pool({down.url(), healthy.url()}, 3, std::chrono::milliseconds(300), "",
                                 common::EndpointHealthSettings{.failures_to_pass_over = 1});
  FullLoadEndpoints endpoints(rpc_pool);
  LogCapture log("korbal_program_indexer::deposit_address_cache");

  for (int load = 0; load < 2; ++load) {
    auto loaded = korbal::testing::run_async(endpoints.load(db.pool()));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, 1u);
  }
  EXPECT_EQ(down.request_count(), 1u) << "passed over, it is asked last";
  EXPECT_EQ(healthy.request_count(), 2u);
  EXPECT_TRUE(rpc_pool.health().passed_over(0));
  const auto warns = lines_at(log, "WARN");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].starts_with("The full deposit address load failed at RPC 1, asking RPC 2 (" +
                                   healthy.url().substr(0, healthy.url().size() - 1) + "): "))
      << warns[0];

  // Every endpoint failing fails the load with the last failure.
  healthy.set_default("getProgramAccounts", Reply::error(-32010, "excluded from account secondary indexes"));
  auto failed = korbal::testing::run_async(endpoints.load(db.pool()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("503"), std::string::npos) << failed.error().message();
}

TEST(InitialLoad, AnAccountInAnotherEncodingThanAskedForFailsTheLoadWithoutDecodingIt) {
  RedisDb db(6);
  FakeChain chain;
  const auto good = account_image(1, 0xa1, 0, 0);
  // A bomb: 64 MiB of zeros in a few kilobytes of base64+zstd.
  const std::vector<std::uint8_t> zeros(std::size_t{64} << 20, 0);
  std::vector<std::uint8_t> compressed(ZSTD_compressBound(zeros.size()));
  compressed.resize(ZSTD_compress(compressed.data(), compressed.size(), zeros.data(), zeros.size(), 1));
  auto with_data = [&](json::array data) {
    json::value accounts = program_accounts({good, good});
    accounts.as_array()[1].as_object()["account"].as_object()["data"] = std::move(data);
    return accounts;
  };
  const json::value replies[] = {
      with_data(json::array{json::string(sdk::base64::encode(compressed)), "base64+zstd"}),
      with_data(json::array{json::string(sdk::base58::encode(good)), "base58"}),
      with_data(json::array{json::string(sdk::base58::encode(good)), "binary"}),
  };
  for (const auto& reply : replies) {
    chain.push("getProgramAccounts", Reply::result(reply));
    auto loaded = korbal::testing::run_async(initial_load(chain.url(), db.pool()));
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), "parse error: expected Account from rpc");
    EXPECT_TRUE(db.dump().empty());
  }
}

// The accounts of a load that fail alike are one WARN line with their count (each one is at
// DEBUG), not a line each.
TEST(InitialLoad, WithRedisDownTheFailuresAreOneLineAndTheCountIsZero) {
  // A port nobody listens on.
  auto unused = [] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }();
  auto pool = redis::Pool::create("redis://:pw-0451@127.0.0.1:" + std::to_string(unused) + "/");
  ASSERT_TRUE(pool.has_value());
  FakeChain chain;
  chain.set_default("getProgramAccounts", Reply::result(program_accounts({account_image(1, 0xa1, 0, 0),
                                                                          account_image(2, 0xa2, 0, 0),
                                                                          account_image(3, 0, 0, 0)})));
  LogCapture log("korbal_program_indexer::deposit_address_cache", spdlog::level::debug);
  auto loaded = korbal::testing::run_async(initial_load(chain.url(), *pool));
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, 0u);
  const std::string expected =
      "Failed to upsert deposit address to Redis: Failed to get Redis connection: could not "
      "connect to 127.0.0.1:" +
      std::to_string(unused) + ": Connection refused";
  EXPECT_EQ(lines_at(log, "DEBUG"), std::vector<std::string>(3, expected));
  EXPECT_EQ(lines_at(log, "WARN"), std::vector<std::string>{expected + " (2 more like it in this load)"});
  EXPECT_EQ(lines_at(log, "INFO"), std::vector<std::string>{"Loaded 0 deposit addresses into Redis"});
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("0451"), std::string::npos) << l;
}

// A Redis that stops answering for longer than a command's timeout (CLIENT PAUSE, as a fork or
// a disk stall does) is slow, not down: the writes in flight when it stopped fail, and the load
// writes every account after them once it answers again.
TEST(InitialLoad, ARedisPausedLongerThanTheCommandTimeoutGetsTheAccountsAfterThePause) {
  using namespace std::chrono_literals;
  RedisDb db(9);
  constexpr std::size_t accounts = 1000;
  std::vector<std::vector<std::uint8_t>> images;
  for (std::size_t i = 0; i < accounts; ++i) {
    auto image = account_image(1, 0xa1, 0, 0);
    // A distinct owner each, in the owner's first two bytes.
    image[8] = static_cast<std::uint8_t>(i >> 8);
    image[9] = static_cast<std::uint8_t>(i);
    images.push_back(std::move(image));
  }
  FakeChain chain;
  chain.set_default("getProgramAccounts", Reply::result(program_accounts(images)));
  constexpr std::size_t connections = 2;
  auto pool = redis::Pool::create(db.url(),
                                  redis::PoolOptions{.max_size = connections, .timeouts = {10'000ms, 300ms}});
  ASSERT_TRUE(pool.has_value());
  // A first load leaves the pool's connections open, as a running service has them.
  auto first = korbal::testing::run_async(initial_load(chain.url(), *pool));
  ASSERT_TRUE(first.has_value() && *first == accounts);
  LogCapture log("korbal_program_indexer::deposit_address_cache");
  testing::run(db.admin(), {"CLIENT", "PAUSE", "1500", "ALL"});
  auto loaded = korbal::testing::run_async(initial_load(chain.url(), *pool));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // At most the batches in flight on each connection when the server stopped answering fail.
  EXPECT_GE(*loaded, accounts - 2 * connections * 64);
  EXPECT_LT(*loaded, accounts);
  const auto warns = lines_at(log, "WARN");
  ASSERT_EQ(warns.size(), 1u) << ::testing::PrintToString(warns);
  EXPECT_TRUE(
      warns[0].starts_with("Failed to upsert deposit address to Redis: Failed to read existing "
                           "deposit address hash: pipeline timed out after 300 ms"))
      << warns[0];
  const auto last = p_shared_lib::DepositAddresses::from_account_data(images.back());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(RedisDb::text(testing::run(db.admin(), {"EXISTS", "deposit_addresses:" + last->owner_text()})),
            "1");
}

TEST(InitialLoad, WritesConcurrentlyYetEachOwnersRecordsInReplyOrder) {
  RedisDb db(8);
  FakeChain chain;
  // Owner 9 six times in a row, its SVM address changing each time, so that the writers take
  // them at once; around them 60 other owners, one account of the wrong size and one owner whose
  // hash key holds a text.
  std::vector<std::vector<std::uint8_t>> images;
  for (std::uint8_t svm = 0xb0; svm < 0xb6; ++svm) images.push_back(account_image(9, svm, 0xe9, 0));
  for (std::uint8_t owner = 20; owner < 80; ++owner) images.push_back(account_image(owner, owner, 0, owner));
  images[30].push_back(0);
  images.push_back(account_image(9, 0xb6, 0, 0x59));  // the last record of owner 9
  chain.set_default("getProgramAccounts", Reply::result(program_accounts(images)));
  const auto blocked = testing::record(40, 40, 0, 40);
  testing::run(db.admin(), {"SET", "deposit_addresses:" + blocked.owner_text(), "not a hash"});

  LogCapture log("korbal_program_indexer::deposit_address_cache");
  const RpcClient client(chain.url());
  auto loaded = korbal::testing::run_async(initial_load(client, db.pool()));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, images.size() - 2);
  auto warns = lines_at(log, "WARN");
  std::sort(warns.begin(), warns.end());
  ASSERT_EQ(warns.size(), 2u) << ::testing::PrintToString(warns);
  EXPECT_EQ(warns[0], "Failed to deserialize deposit address account: InvalidAccountData");
  EXPECT_TRUE(warns[1].starts_with(
      "Failed to upsert deposit address to Redis: Failed to read existing deposit address hash: WRONGTYPE"))
      << warns[1];
  EXPECT_EQ(lines_at(log, "INFO"), std::vector<std::string>{fmt::format(
                                       "Loaded {} deposit addresses into Redis", images.size() - 2)});

  // The last record of owner 9 won, and every address it had before was taken back.
  const auto last = testing::record(9, 0xb6, 0, 0x59);
  auto keys = db.dump();
  EXPECT_EQ(keys.at("deposit_addresses:" + last.owner_text()),
            "hash:evm=" + p_shared_lib::normalize_evm_address(last.evm_address()) + ",sui=" +
                p_shared_lib::normalize_sui_address(last.sui_address()) + ",svm=" + last.svm_address_text());
  std::size_t owner_keys = 0;
  for (const auto& [key, value] : keys)
    if (key.starts_with("deposit_address_owner:") && value == "string:" + last.owner_text()) ++owner_keys;
  EXPECT_EQ(owner_keys, 2u);  // the last SVM and Sui addresses
  EXPECT_TRUE(keys.contains(reverse_lookup_key("svm", last.svm_address_text())));
  const std::string& svm_members = keys.at("deposit_address_owner_keys:svm");
  for (std::uint8_t svm = 0xb0; svm < 0xb6; ++svm)
    EXPECT_EQ(svm_members.find(reverse_lookup_key("svm", testing::record(9, svm, 0, 0).svm_address_text())),
              std::string::npos);
}

TEST(InitialLoad, AReplyOfTwoHundredThousandAccountsIsReadAndWrittenWhole) {
  RedisDb db(0);
  // ThreadSanitizer's slowdown takes the read of the whole reply past the request's deadline; a
  // quarter of it still spans many of the load's batches.
#if defined(__SANITIZE_THREAD__)
  constexpr std::size_t accounts = 50'000;
#else
  constexpr std::size_t accounts = 200'000;
#endif
  korbal::testing::SimulatedChainOptions options;
  options.deposit_accounts = accounts;
  options.pregenerated = 1;
  korbal::testing::SimulatedChain chain(options);
  std::size_t reverse_keys = 0;
  for (const auto& a : chain.deposit_accounts()) reverse_keys += a.svm_set + a.evm_set + a.sui_set;

  LogCapture log("korbal_program_indexer::deposit_address_cache");
  const RpcClient client(chain.url());
  auto loaded = korbal::testing::run_async(initial_load(client, db.pool()));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, accounts);
  EXPECT_TRUE(lines_at(log, "WARN").empty());
  // Every owner's hash, every reverse key and the three sets.
  EXPECT_EQ(RedisDb::text(testing::run(db.admin(), {"DBSIZE"})), std::to_string(accounts + reverse_keys + 3));
  const auto& sample = chain.deposit_accounts()[accounts / 2 + 7];
  const auto sample_record = p_shared_lib::DepositAddresses::from_account_data(sample.data);
  ASSERT_TRUE(sample_record.has_value());
  const std::string sui_key =
      reverse_lookup_key("sui", p_shared_lib::normalize_sui_address(sample_record->sui_address()));
  EXPECT_EQ(RedisDb::text(testing::run(db.admin(), {"GET", sui_key})), sample.sui_set ? sample.owner : "");
  testing::run(db.admin(), {"FLUSHDB"});
}

TEST(PeriodicRefresh, TicksOnAnAnchoredScheduleAndSkipsMissedTicks) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the schedule is checked to within 100 ms, which ThreadSanitizer's slowdown of the "
                  "loads does not keep";
#endif
  using namespace std::chrono_literals;
  const auto period = 150ms;
  FakeChain chain;
  // Every load fails at once, except the first, which takes two and a half periods.
  chain.set_default("getProgramAccounts", Reply::error(-32000, "unavailable"));
  chain.push("getProgramAccounts", Reply::error(-32000, "unavailable").after(375ms));
  auto pool = redis::Pool::create("redis://127.0.0.1:1/");
  LogCapture log("korbal_program_indexer");
  const auto start = std::chrono::steady_clock::now();
  // The task never ends: it is cancelled once the fourth load has ended (at most after 3 s), while
  // it waits for the next tick.
  auto run = [](std::shared_ptr<const RpcClient> client, redis::Pool p, std::chrono::nanoseconds t,
                const LogCapture& log) -> asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto watch = [](const LogCapture& l) -> asio::awaitable<void> {
      boost::asio::steady_timer poll(co_await asio::this_coro::executor);
      for (int i = 0; i < 600 && lines_at(l, "ERROR").size() < 4; ++i) {
        poll.expires_after(5ms);
        co_await poll.async_wait(asio::use_awaitable);
      }
    };
    auto both = periodic_gpa_refresh_every(std::move(client), std::move(p), t) || watch(log);
    auto outcome = co_await std::move(both);
    co_return outcome.index() == 1;
  };
  // On a strand: a branch of the operator that ends on another thread could otherwise complete it
  // while it is still being started.
  auto on_strand = asio::co_spawn(asio::make_strand(korbal::testing::test_runtime().executor()),
                                  run(std::make_shared<const RpcClient>(chain.url()), *pool, period, log),
                                  asio::use_awaitable);
  EXPECT_TRUE(korbal::testing::run_async(std::move(on_strand)));

  std::vector<long> at;
  std::vector<std::int64_t> ids;
  for (const auto& r : chain.requests()) {
    at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(r.received_at - start).count());
    ids.push_back(json::parse(r.body).as_object().at("id").as_int64());
  }
  // Every load went through the one client, which numbers its requests.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{0, 1, 2, 3}));
  // Loads at 150; then at once when the slow one ends (525), the ticks of 300 and 450 skipped and
  // not made up; then on the schedule fixed at the start again, at 600 and 750.
  ASSERT_EQ(at.size(), 4u) << ::testing::PrintToString(at);
  const long slack = 100;
  EXPECT_GE(at[0], 150);
  EXPECT_LT(at[0], 150 + slack);
  EXPECT_GE(at[1], at[0] + 375);
  EXPECT_LT(at[1], at[0] + 375 + 60) << "the load after a slow one waited for a tick";
  EXPECT_GE(at[2], 600) << "a missed tick was made up";
  EXPECT_LT(at[2], 600 + slack);
  EXPECT_GE(at[3], 750);
  EXPECT_LT(at[3], 750 + slack);
  auto errors = lines_at(log, "ERROR");
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_TRUE(errors[0].starts_with("Failed periodic deposit address GPA refresh: ")) << errors[0];
  EXPECT_NE(errors[0].find("unavailable"), std::string::npos) << errors[0];
}

TEST(TryFetchPdaAndUpsert, EmptyDataFailsWithoutTouchingRedisAndGoodDataIsWritten) {
  RedisDb db(7);
  FakeChain chain;
  auto reply = [](std::vector<std::uint8_t> data) {
    return json::object{{"context", json::object{{"slot", 9}}}, {"value", account_json(data)}};
  };
  chain.push("getAccountInfo", Reply::result(reply({})));
  chain.push("getAccountInfo", Reply::result(reply(account_image(4, 0xa4, 0, 0))));
  common::KorbalRpcPool rpc({chain.url()}, 3, std::chrono::milliseconds(300), "");
  sdk::Pubkey account;
  account.bytes.fill(9);

  auto empty = korbal::testing::run_async(try_fetch_pda_and_upsert(rpc, db.pool(), account));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "Failed to deserialize DepositAddresses: InvalidAccountData");
  EXPECT_EQ(db.pool().open_count(), 0u);
  EXPECT_TRUE(db.sent().empty());

  auto written = korbal::testing::run_async(try_fetch_pda_and_upsert(rpc, db.pool(), account));
  ASSERT_TRUE(written.has_value()) << written.error().message();
  const auto r = testing::record(4, 0xa4, 0, 0);
  EXPECT_EQ(db.dump().at(reverse_lookup_key("svm", r.svm_address_text())), "string:" + r.owner_text());
}

// An account longer than the layout fails the layout's check with the layout's own text, as an
// empty one does, also in the compressed form the refresh asks for, where it decodes to far more
// than its text: its decoding stops one byte past the layout. Redis is not touched.
TEST(TryFetchPdaAndUpsert, AnAccountLongerThanTheLayoutFailsItsCheck) {
  RedisDb db(7);
  FakeChain chain;
  std::vector<std::uint8_t> long_image = account_image(4, 0xa4, 0, 0);
  long_image.resize(3400, 0);
  ASSERT_EQ(p_shared_lib::DepositAddresses::size, 3304u);
  std::vector<std::uint8_t> packed(ZSTD_compressBound(long_image.size()));
  packed.resize(ZSTD_compress(packed.data(), packed.size(), long_image.data(), long_image.size(), 3));
  ASSERT_LT(sdk::base64::encode(packed).size(), 3304u) << "decoded past its text";
  json::object compressed = account_json(long_image);
  compressed["data"] = json::array{json::string(sdk::base64::encode(packed)), "base64+zstd"};
  for (const json::object& account : {compressed, account_json(long_image)}) {
    chain.push("getAccountInfo",
               Reply::result(json::object{{"context", json::object{{"slot", 9}}}, {"value", account}}));
  }
  common::KorbalRpcPool rpc({chain.url()}, 3, std::chrono::milliseconds(300), "");
  sdk::Pubkey key;
  key.bytes.fill(9);
  for (const char* form : {"base64+zstd", "base64"}) {
    SCOPED_TRACE(form);
    auto refreshed = korbal::testing::run_async(try_fetch_pda_and_upsert(rpc, db.pool(), key));
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error().message(), "Failed to deserialize DepositAddresses: InvalidAccountData");
  }
  EXPECT_EQ(db.pool().open_count(), 0u);
  EXPECT_TRUE(db.sent().empty());
}

// Newer wins: a read answered late with an older state never overwrites a newer one already
// written, whichever of a refresh of the account and a full load each read is.
TEST(NewerReadWins, ALateOlderReplyLeavesTheNewerStateInRedis) {
  RedisDb db(8);
  const auto older = testing::record(5, 0xa1, 0, 0);
  const auto newer = testing::record(5, 0xb2, 0, 0);
  sdk::Pubkey account;
  account.bytes.fill(5);
  enum class Read { Refresh, FullLoad };
  struct Case {
    const char* name;
    Read late;   // sent first, answered with the older state once the newer one is written
    Read newer;  // sent second, answered at once with the newer state
  };
  const Case cases[] = {{"two refreshes", Read::Refresh, Read::Refresh},
                        {"a full load, then a refresh", Read::FullLoad, Read::Refresh},
                        {"a refresh, then a full load", Read::Refresh, Read::FullLoad}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::run(db.admin(), {"FLUSHDB"});
    FakeChain chain;
    common::KorbalRpcPool rpc({chain.url()}, 3, std::chrono::milliseconds(300), "");
    // One read of the account's state `image`, its reply held on the gate "late" when `held`;
    // whether it succeeded.
    auto read = [&](Read kind, std::uint8_t image, bool held) -> asio::awaitable<bool> {
      if (kind == Read::FullLoad) {
        auto reply = Reply::result(program_accounts({account_image(5, image, 0, 0)}));
        chain.set_default("getProgramAccounts", held ? std::move(reply).held("late") : std::move(reply));
        auto loaded = co_await initial_load(chain.url(), db.pool());
        co_return loaded.has_value();
      }
      auto reply = Reply::result(json::object{{"context", json::object{{"slot", 9}}},
                                              {"value", account_json(account_image(5, image, 0, 0))}});
      chain.push("getAccountInfo", held ? std::move(reply).held("late") : std::move(reply));
      auto refreshed = co_await try_fetch_pda_and_upsert(rpc, db.pool(), account);
      co_return refreshed.has_value();
    };
    auto late = asio::co_spawn(korbal::testing::test_runtime().executor(), read(tc.late, 0xa1, true),
                               asio::use_future);
    ASSERT_TRUE(chain.wait_for_requests(1, std::chrono::seconds(10)));
    ASSERT_TRUE(korbal::testing::run_async(read(tc.newer, 0xb2, false)));
    chain.release("late");
    ASSERT_TRUE(late.get());
    const auto keys = db.dump();
    EXPECT_EQ(keys.at("deposit_addresses:" + newer.owner_text()).find(older.svm_address_text()),
              std::string::npos);
    EXPECT_EQ(keys.count(reverse_lookup_key("svm", older.svm_address_text())), 0u);
    EXPECT_EQ(keys.at(reverse_lookup_key("svm", newer.svm_address_text())), "string:" + newer.owner_text());
  }
}

// A write whose reply timed out may still be applied: here its script waits behind another
// client's long script and runs once that one ends, after the write gave up. It counts as written
// for the read order, so an older read of the owner, answered later, does not land over it.
TEST(NewerReadWins, AWriteWhoseReplyTimedOutKeepsAnOlderReadOut) {
  using namespace std::chrono_literals;
  RedisDb db(8);
  // One connection, opened before the server is kept busy and handed out again without a check.
  auto pool = redis::Pool::create(
      db.url(), redis::PoolOptions{.max_size = 1, .timeouts = {10'000ms, 200ms}, .check_idle_after = 60s});
  ASSERT_TRUE(pool.has_value());
  ASSERT_TRUE(
      korbal::testing::run_async(testing::upsert_now(*pool, testing::record(7, 0xc3, 0, 0))).has_value());
  const auto older = testing::record(6, 0xa1, 0, 0);
  const auto newer = testing::record(6, 0xb2, 0, 0);
  const ReadTicket older_read = ReadTicket::take();
  const ReadTicket newer_read = ReadTicket::take();

  // Another client keeps the server busy for 2 s with a script of its own; a third one checks
  // that it is.
  auto info = redis::parse_url(db.url());
  ASSERT_TRUE(info.has_value());
  auto busy_client = korbal::testing::run_async(redis::Connection::open(*info));
  ASSERT_TRUE(busy_client.has_value());
  auto probe = korbal::testing::run_async(redis::Connection::open(*info, {10'000ms, 100ms}));
  ASSERT_TRUE(probe.has_value());
  auto keep_busy = [](redis::Connection& c) -> asio::awaitable<Result<redis::Reply>> {
    const auto script = redis::words("EVAL", R"(local function now()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000000 + tonumber(t[2])
end
local start = now()
while now() - start < 2000000 do end
return 1)",
                                     "0");
    co_return co_await c.command(script);
  };
  auto busy =
      asio::co_spawn(korbal::testing::test_runtime().executor(), keep_busy(**busy_client), asio::use_future);
  ASSERT_TRUE(korbal::testing::run_async([](redis::Connection& c) -> asio::awaitable<bool> {
    const auto ping = redis::words("PING");
    for (int i = 0; i < 100; ++i) {
      auto pong = co_await c.command(ping);
      if (!pong && c.timed_out()) co_return true;
      asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return false;
  }(**probe)));

  auto timed_out = korbal::testing::run_async(upsert_to_redis(*pool, newer, newer_read));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_NE(timed_out.error().message().find("timed out"), std::string::npos) << timed_out.error().message();
  auto late = korbal::testing::run_async(upsert_to_redis(*pool, older, older_read));
  EXPECT_TRUE(late.has_value()) << late.error().message();
  ASSERT_TRUE(busy.get().has_value());

  const auto keys = db.dump();
  EXPECT_EQ(keys.at("deposit_addresses:" + newer.owner_text()).find(older.svm_address_text()),
            std::string::npos);
  EXPECT_EQ(keys.count(reverse_lookup_key("svm", older.svm_address_text())), 0u);
  EXPECT_EQ(keys.at(reverse_lookup_key("svm", newer.svm_address_text())), "string:" + newer.owner_text());
}

// A Redis server on loopback that answers the PING of a connection's open, then reads nothing
// more from it, with a small receive buffer: a write past what the buffers hold stalls, and ends
// part-way at the command's deadline. One connection; it is closed when the server goes.
class StalledRedis {
 public:
  StalledRedis() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    server_ = std::thread([this] {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buffer[256];
      while (got.find("PING\r\n") == std::string::npos) {
        const auto n = ::read(c, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
      }
      [[maybe_unused]] const auto sent = ::write(c, "+PONG\r\n", 7);
      std::unique_lock lock(mutex_);
      ended_.wait(lock, [this] { return ending_; });
      ::close(c);
    });
  }
  ~StalledRedis() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    ended_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);  // ends an accept still waiting
    server_.join();
    ::close(listener_);
  }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool ending_ = false;
  std::thread server_;
};

// A write counts as sent once its script has been written to the connection, not before: of a
// batch whose write stalls and ends at its deadline part-way, the records written first keep an
// older read of their owners out (the server may have run them), and those never written keep
// none out, since they cannot have been applied.
TEST(NewerReadWins, AWriteLostBeforeItsScriptWasWrittenKeepsNoOlderReadOut) {
  using namespace std::chrono_literals;
  StalledRedis server;
  auto pool =
      redis::Pool::create(server.url(), redis::PoolOptions{.max_size = 1, .timeouts = {5000ms, 300ms}});
  ASSERT_TRUE(pool.has_value());
  // Far more than the socket buffers hold, each of its own owner.
  std::vector<p_shared_lib::DepositAddresses> records;
  for (std::size_t i = 0; i < 4000; ++i) {
    auto image = testing::account_image(0, 0xa1, 0, 0);
    const std::size_t owner_at = 8;  // as account_image lays it out
    image[owner_at] = static_cast<std::uint8_t>(i);
    image[owner_at + 1] = static_cast<std::uint8_t>(i >> 8);
    image[owner_at + 2] = 0x77;
    records.push_back(*p_shared_lib::DepositAddresses::from_account_data(image));
  }
  const ReadTicket older_read = ReadTicket::take();
  const ReadTicket newer_read = ReadTicket::take();
  auto outcomes = korbal::testing::run_async(upsert_held_to_redis(*pool, records, newer_read));
  ASSERT_EQ(outcomes.size(), records.size());
  for (const auto& outcome : outcomes) EXPECT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcomes.back().error().message().starts_with("Failed to read existing deposit address hash"))
      << outcomes.back().error().message();
  EXPECT_TRUE(older_read.superseded(records.front().owner())) << "written: it may have run";
  EXPECT_FALSE(older_read.superseded(records.back().owner())) << "never written: it cannot have run";
}

}  // namespace
}  // namespace korbal::indexer
