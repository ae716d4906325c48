/*
 * Drives KorbalRpcPool over HTTP against fake chain servers and checks what each endpoint is
 * asked, which answer a read returns and what the pool logs. Slot, listing and account reads are
 * put to the endpoints together and the first usable answer decides, while a block read here goes
 * to the first endpoint alone. Where the order of answers matters, a test starts the read in the
 * background and holds one reply. It releases that reply once a log line or the server's request
 * count shows that the other side has got far enough, so the order does not hang on sleeps.
 */
#include "korbal_rpc_pool/korbal_rpc_pool.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zstd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "korbal_base/runtime.hpp"
#include "korbal_fake_chain/fake_chain.hpp"
#include "korbal_sdk/base64.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/log_capture.hpp"

namespace korbal::common {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using korbal::testing::FakeChain;
using korbal::testing::LogCapture;
using korbal::testing::params_of;
using korbal::testing::Reply;
using korbal::testing::run_async;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const KorbalRpcPool::CommitmentConfig finalized{korbal::sdk::CommitmentLevel::Finalized};
constexpr const char* pool_target = "common::korbal_rpc_pool";

// The endpoints keep the order of the list: the first chain is the one the log calls RPC 1 and the
// one a block read goes to. The pool is given only the URLs, so the chains must stay alive for as
// long as calls are made.
KorbalRpcPool pool_over(std::initializer_list<const FakeChain*> chains) {
  std::vector<std::string> urls;
  for (const auto* c : chains) urls.push_back(c->url());
  return KorbalRpcPool(std::move(urls), 3, 300ms, "");
}

// Starts `call` on the test runtime, for tests that release held replies while it runs.
template <class T>
std::future<std::optional<T>> start(asio::awaitable<T> call) {
  // The call is a parameter and not a capture because the coroutine's frame keeps its parameters,
  // whereas the lambda object is gone once start returns. The optional gives asio a result it can
  // build empty when the call ends in an exception, even if T has no default constructor.
  auto wrapped = [](asio::awaitable<T> c) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(c);
  };
  return asio::co_spawn(korbal::testing::test_runtime().executor(), wrapped(std::move(call)),
                        asio::use_future);
}

// Its result; throws when it has not ended within 10 s.
template <class T>
T result_of(std::future<std::optional<T>>& call) {
  if (call.wait_for(10s) != std::future_status::ready)
    throw std::runtime_error("the call did not end in time");
  // get() rethrows whatever the call threw, so the optional is filled whenever it is dereferenced.
  // It also uses the future up: a result can be taken once.
  return *call.get();
}

// Two endpoints, and the pool's lines down to TRACE for the life of the fixture.
class PoolTest : public ::testing::Test {
 protected:
  FakeChain a, b;
  LogCapture log_{pool_target, spdlog::level::trace};
};

// The params are compared as exact JSON text. A slot read without arguments asks for the confirmed
// level, and a listing sends the start slot and the limit alone, although it was called with a
// commitment.
TEST_F(PoolTest, EveryEndpointGetsTheExactParams) {
  a.set_default("getSlot", Reply::result(40));
  b.set_default("getSlot", Reply::result(40));
  a.set_default("getBlocksWithLimit", Reply::result(json::array{101, 102}));
  b.set_default("getBlocksWithLimit", Reply::result(json::array{101, 102}));
  KorbalRpcPool pool = pool_over({&a, &b});

  EXPECT_EQ(run_async(pool.get_slot()).value(), 40u);
  auto slots = run_async(pool.get_blocks_with_limit_with_commitment(101, 10000, finalized));
  EXPECT_EQ(slots.value(), (std::vector<std::uint64_t>{101, 102}));

  // Whichever endpoint lost may have been cancelled before its request arrived; wait for both.
  ASSERT_TRUE(a.wait_until_idle(5s) && b.wait_until_idle(5s));
  for (const FakeChain* c : {&a, &b}) {
    for (const auto& p : params_of(*c, "getSlot")) EXPECT_EQ(p, R"([{"commitment":"confirmed"}])");
    for (const auto& p : params_of(*c, "getBlocksWithLimit")) EXPECT_EQ(p, "[101,10000]");
  }
  // The loops above pass for an endpoint that received nothing. The slot read returned a value, so
  // at least one server must have been asked, and this keeps the check from passing on two empty
  // lists.
  EXPECT_FALSE(params_of(a, "getSlot").empty() && params_of(b, "getSlot").empty());
}

TEST_F(PoolTest, FasterEndpointWinsAndTheSlowerCallIsAbandoned) {
  a.set_default("getSlot", Reply::stall());
  b.set_default("getSlot", Reply::result(77).held("b"));
  KorbalRpcPool pool = pool_over({&a, &b});

  // b answers once both requests are at their servers. The stalled call never answers: the read
  // returns only because it was cancelled, and the cancellation drops its connection.
  auto call = start(pool.get_slot());
  // Both requests must have arrived before b is released. Otherwise b could win before a's request
  // reached its server, and there would be no stalled request whose dropping could be seen.
  ASSERT_TRUE(a.wait_for_requests(1, 10s) && b.wait_for_requests(1, 10s));
  b.release("b");
  EXPECT_EQ(result_of(call).value(), 77u);
  EXPECT_TRUE(a.wait_until_idle(5s)) << "the stalled request is still held";
}

TEST_F(PoolTest, WhenAllFailTheLastFailureIsReturned) {
  a.set_default("getBlocksWithLimit", Reply::status(500));
  b.set_default("getBlocksWithLimit", Reply::error(-32000, "endpoint b is behind").held("b"));
  KorbalRpcPool pool = pool_over({&a, &b});
  // Counts the failure lines by the start they share, which stops before the error's kind, so a's
  // HTTP 500 and b's JSON-RPC error both match.
  auto failures = [](const std::vector<std::string>& lines) {
    return std::ranges::count_if(lines, [](const std::string& l) {
      return l.starts_with(
          "DEBUG RPC get_blocks_with_limit_with_commitment failed: Error { request: "
          "Some(GetBlocksWithLimit)");
    });
  };

  // b fails once a's failure has been taken.
  auto call = start(pool.get_blocks_with_limit_with_commitment(5, 10000, finalized));
  // Waiting for exactly one line fixes which failure is last. With b unheld either endpoint could
  // fail last, and the message expected below would depend on timing.
  ASSERT_TRUE(log_.wait_until([&](const auto& lines) { return failures(lines) == 1; }, 10s));
  b.release("b");
  auto r = result_of(call);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("endpoint b is behind"));
  // Each endpoint's failure is logged, also the one that is not returned.
  EXPECT_EQ(failures(log_.lines()), 2);
}

TEST_F(PoolTest, AListingThatFailsItsCheckIsThatEndpointsFailure) {
  // a answers first with a listing that goes back; b's sound one is sent once a's was refused.
  a.set_default("getBlocksWithLimit", Reply::result(json::array{9, 8}));
  b.set_default("getBlocksWithLimit", Reply::result(json::array{8, 9}).held("b"));
  KorbalRpcPool pool = pool_over({&a, &b});
  // a is RPC 1, since the log counts endpoints from 1. Its slots 9 and 8 both lie above the start
  // slot 5 and within the limit, so only the order check can refuse them, at the second slot.
  const std::string refusal =
      "WARN Refused the slot listing of RPC 1 from slot 5: slot 8 follows slot 9: the slots are not strictly "
      "increasing";
  auto call = start(pool.get_blocks_with_limit_with_commitment(5, 10000, finalized));
  ASSERT_TRUE(log_.wait_until(
      [&](const auto& lines) { return std::ranges::find(lines, refusal) != lines.end(); }, 10s));
  b.release("b");
  EXPECT_EQ(result_of(call).value(), (std::vector<std::uint64_t>{8, 9}));

  // Alone, the bad listing fails the read.
  KorbalRpcPool alone = pool_over({&a});
  // With no other endpoint to wait for, the refusal becomes the read's own error and carries the
  // text of the fault.
  auto r = run_async(alone.get_blocks_with_limit_with_commitment(5, 10000, finalized));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("refused slot listing: slot 8 follows slot 9"));
}

// With no endpoint to ask there is no failure to pass on, so each read returns a fixed text of its
// own. The block read words it differently from the others.
TEST_F(PoolTest, PoolWithoutEndpointsFailsWithItsFallbacks) {
  KorbalRpcPool pool({}, 3, 300ms, "");
  EXPECT_EQ(run_async(pool.get_slot()).error().message(), "All RPC endpoints failed get_slot");
  EXPECT_EQ(run_async(pool.get_blocks_with_limit_with_commitment(1, 10, finalized)).error().message(),
            "All RPC endpoints failed get_blocks_with_limit_with_commitment");
  EXPECT_EQ(run_async(pool.get_block(1, finalized)).error().message(), "No RPC clients configured");
  korbal::sdk::Pubkey key;
  key.bytes.fill(7);
  EXPECT_EQ(run_async(pool.get_account_data(key, std::nullopt)).error().message(),
            "All RPC endpoints failed to get the account data for account address: " + key.to_string());
  // The fallback texts are returned to the caller and not logged.
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PoolTest, ListingSendsNoCommitment) {
  a.set_default("getBlocksWithLimit", Reply::result(json::array{3}));
  KorbalRpcPool pool = pool_over({&a});
  for (auto level : {korbal::sdk::CommitmentLevel::Processed, korbal::sdk::CommitmentLevel::Confirmed,
                     korbal::sdk::CommitmentLevel::Finalized}) {
    auto r = run_async(
        pool.get_blocks_with_limit_with_commitment(3, 10000, KorbalRpcPool::CommitmentConfig{level}));
    EXPECT_EQ(r.value(), std::vector<std::uint64_t>{3});
  }
  // Three different levels give three identical requests. The whole params text is compared, so a
  // commitment added to the listing would show up here.
  EXPECT_THAT(params_of(a, "getBlocksWithLimit"), ElementsAre("[3,10000]", "[3,10000]", "[3,10000]"));
}

// A block read is no race: when the first endpoint fails, the failure is returned, although the
// second holds a good block.
TEST_F(PoolTest, BlockComesFromTheFirstEndpointOnly) {
  const std::string block_params =
      R"([7,{"encoding":"jsonParsed","transactionDetails":"full","rewards":null,"commitment":"processed","maxSupportedTransactionVersion":0}])";
  const json::value block = json::object{
      {"previousBlockhash", "p"}, {"blockhash", "h"}, {"parentSlot", 6}, {"transactions", json::array{}}};
  struct Case {
    const char* name;
    Reply first;
    std::string debug_start;  // the start of the one DEBUG line, empty on success
  };
  const Case cases[] = {
      {"healthy", Reply::result(block), ""},
      {"down", Reply::status(500),
       "DEBUG get_block first RPC failed for slot 7: Error { request: Some(GetBlock), kind: Http("},
      {"result null", Reply::result(nullptr),
       "DEBUG get_block first RPC failed for slot 7: Error { request: Some(GetBlock), kind: Json("},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case has its own chains, pool and log capture, so the requests and lines counted below
    // belong to this case alone and no failure carries over to the next one's choice of endpoint.
    FakeChain first, second;
    LogCapture log{pool_target};
    first.set_default("getBlock", tc.first);
    second.set_default("getBlock", Reply::result(block));
    KorbalRpcPool pool = pool_over({&first, &second});

    auto r = run_async(
        pool.get_block(7, KorbalRpcPool::CommitmentConfig{korbal::sdk::CommitmentLevel::Processed}));
    // Exactly one request, also in the failing cases: the pool does not repeat the call at the
    // same endpoint.
    EXPECT_THAT(params_of(first, "getBlock"), ElementsAre(block_params));
    EXPECT_TRUE(params_of(second, "getBlock").empty());
    // An empty start marks the case that succeeds, which must also leave the log empty. The other
    // cases must leave exactly one line.
    if (tc.debug_start.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], ::testing::StartsWith(tc.debug_start));
  }
}

// An account whose data is the bytes 1, 2, 3, as a getAccountInfo result.
json::value account_reply() {
  // AQID is base64 for the bytes 1, 2, 3. The reply names plain base64 although the pool asks for
  // base64+zstd, so the data has to be decoded by the encoding the reply states.
  json::object account{{"lamports", 5},
                       {"data", json::array{"AQID", "base64"}},
                       {"owner", "11111111111111111111111111111111"},
                       {"executable", false},
                       {"rentEpoch", 0},
                       {"space", 3}};
  return json::object{{"context", json::object{{"slot", 9}}}, {"value", std::move(account)}};
}

// A null value inside a successful result: the endpoint did answer, and says that it has no such
// account. That differs from a request that failed.
json::value no_account_reply() {
  return json::object{{"context", json::object{{"slot", 9}}}, {"value", nullptr}};
}

// A fixed key, so that the params and messages that contain it can be compared as text.
korbal::sdk::Pubkey some_key() {
  korbal::sdk::Pubkey key;
  key.bytes.fill(7);
  return key;
}

// The WARN lines without their five-character level prefix, so that a line can be compared
// directly with an error's message.
std::vector<std::string> warn_lines(const LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.starts_with("WARN ")) out.push_back(l.substr(5));
  return out;
}

TEST_F(PoolTest, AccountDataComesFromAnEndpointThatHasTheAccount) {
  FakeChain c;
  // The answers without the account are read first; they must not end the read.
  a.set_default("getAccountInfo", Reply::result(no_account_reply()));
  c.set_default("getAccountInfo", Reply::result(no_account_reply()));
  b.set_default("getAccountInfo", Reply::result(account_reply()).held("b"));
  KorbalRpcPool pool = pool_over({&a, &b, &c});
  // The client's own trace lines show when a reply has been read, which is the moment the test has
  // to wait for before it lets b answer.
  LogCapture responses{"korbal_rpc_client::nonblocking::rpc_client", spdlog::level::trace};

  auto call = start(pool.get_account_data(some_key(), std::nullopt));
  ASSERT_TRUE(responses.wait_until(
      [](const auto& lines) {
        // The replies of a and c each log a line ending in None, so two such lines mean that both
        // were read while b's is still held.
        return std::ranges::count_if(lines, [](const std::string& l) { return l.ends_with(" None"); }) == 2;
      },
      10s));
  b.release("b");
  auto data = result_of(call);
  ASSERT_TRUE(data.has_value()) << data.error().message();
  EXPECT_EQ(*data, (std::vector<std::uint8_t>{1, 2, 3}));
  // The two answers without the account do not count as failed requests, so they leave no warning.
  EXPECT_TRUE(warn_lines(log_).empty());
}

// An account's data decodes only up to the bound the caller gives: longer data comes back cut
// there, so a reply of a few kilobytes whose data would decode to 64 MiB gives the bound's bytes
// and costs no more, and a caller that bounds one byte past what it takes sees longer data.
TEST_F(PoolTest, AccountDataDecodesNoFurtherThanItsBound) {
  constexpr std::size_t bound = 3304;
  // Builds an account reply whose data is the given number of zero bytes, packed with zstd. Zeros
  // pack so tightly that even the largest case travels as a small reply.
  auto reply_of = [](std::size_t data_bytes) {
    const std::string data(data_bytes, '\0');
    // The buffer starts at the largest size the packed data can need and is then cut to the length
    // that ZSTD_compress reports, so no unused bytes follow the frame.
    std::vector<std::uint8_t> packed(ZSTD_compressBound(data.size()));
    packed.resize(ZSTD_compress(packed.data(), packed.size(), data.data(), data.size(), 3));
    json::object account{
        {"lamports", 5},
        {"data", json::array{json::string(korbal::sdk::base64::encode(packed)), "base64+zstd"}},
        {"owner", "11111111111111111111111111111111"},
        {"executable", false},
        {"rentEpoch", 0},
        {"space", data_bytes}};
    return Reply::result(json::object{{"context", json::object{{"slot", 9}}}, {"value", std::move(account)}});
  };
  // How many bytes the account holds and how many the caller gets. With the bound of 3304, 3303
  // and 3304 bytes come back whole, while 3305 bytes and 64 MiB are both cut to 3304.
  const struct {
    std::size_t data_bytes;
    std::size_t given;
  } cases[] = {{bound - 1, bound - 1}, {bound, bound}, {bound + 1, bound}, {std::size_t{64} << 20, bound}};
  for (const auto& c : cases) {
    FakeChain chain;
    chain.set_default("getAccountInfo", reply_of(c.data_bytes));
    KorbalRpcPool pool = pool_over({&chain});
    auto r = run_async(pool.get_account_data(some_key(), std::nullopt, bound));
    ASSERT_TRUE(r.has_value()) << c.data_bytes << ": " << r.error().message();
    // Data of exactly 3304 bytes and longer data give the same result here, so a result as long as
    // the bound does not tell by itself whether something was cut off.
    EXPECT_EQ(*r, std::vector<std::uint8_t>(c.given, 0)) << c.data_bytes;
  }
}

// No endpoint has the account, and the error depends on why. If both answered without it, the
// fixed text comes back; if one request failed, that failure is returned instead.
TEST_F(PoolTest, AccountDataWithoutAnyAccount) {
  const std::string key = some_key().to_string();
  const std::string request_fallback =
      "All RPC endpoints failed to get the account data for account address: " + key;
  struct Case {
    const char* name;
    Reply second;
    std::optional<KorbalRpcPool::CommitmentConfig> commitment;
    std::string commitment_sent;
  };
  const Case cases[] = {
      {"both without the account", Reply::result(no_account_reply()), std::nullopt, "confirmed"},
      {"one without, one HTTP 500", Reply::status(500), finalized, "finalized"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeChain x, y;
    LogCapture log{pool_target};
    x.set_default("getAccountInfo", Reply::result(no_account_reply()));
    y.set_default("getAccountInfo", tc.second);
    KorbalRpcPool pool = pool_over({&x, &y});

    auto r = run_async(pool.get_account_data(some_key(), tc.commitment));
    ASSERT_FALSE(r.has_value());
    const auto warns = warn_lines(log);
    // The second reply decides what to expect, as it is the only thing that can fail: x answers
    // without the account in both cases.
    if (tc.second.code == 500) {
      // The kept error is the logged text itself.
      ASSERT_EQ(warns.size(), 1u);
      EXPECT_EQ(r.error().message(), warns[0]);
      EXPECT_THAT(
          warns[0],
          ::testing::StartsWith(
              "RPC request failed: Error { request: None, kind: RpcError(ForUser(\"AccountNotFound: pubkey=" +
              key + ": "));
    } else {
      EXPECT_EQ(r.error().message(), request_fallback);
      EXPECT_TRUE(warns.empty());
    }
    // A read called without a commitment asks for confirmed, and one that is given is sent as it
    // is. The unused options go out as explicit nulls, so they are part of the compared text.
    const std::string params = "[\"" + key +
                               R"(",{"encoding":"base64+zstd","dataSlice":null,"commitment":")" +
                               tc.commitment_sent + R"(","minContextSlot":null}])";
    // Neither reply ends the read, so both endpoints are asked, each exactly once.
    EXPECT_THAT(params_of(x, "getAccountInfo"), ElementsAre(params));
    EXPECT_THAT(params_of(y, "getAccountInfo"), ElementsAre(params));
  }
}

}  // namespace
}  // namespace korbal::common
