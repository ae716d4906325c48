/*
 * Drives an HttpSender over real loopback connections and checks both sides of each call: what the
 * scripted FakeChain received, and what came back as a result, transport statistics or DEBUG
 * lines. A test first scripts replies, pushed ones for single requests and a default for the rest,
 * then sends and inspects. Calls run as coroutines on a shared runtime while the test thread
 * blocks on futures. Tests that need overlap or interruption wait until the server has seen the
 * requests before they release, cancel or race them, so they don't depend on guessed sleeps.
 */
#include "korbal_rpc_client/http_sender.hpp"

#include <future>
#include <set>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "korbal_base/runtime.hpp"
#include "korbal_fake_chain/fake_chain.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/log_capture.hpp"

namespace korbal_rpc_client {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using korbal::testing::FakeChain;
using korbal::testing::Reply;
using korbal_rpc_client_api::HttpError;
using korbal_rpc_client_api::RpcError;
using korbal_rpc_client_api::RpcErrorData;
using korbal_rpc_client_api::RpcMethod;
using korbal_rpc_client_api::client_error::ErrorKind;
using ::testing::HasSubstr;
using ::testing::Not;

// The chain and the log capture are new for each test, so request counts, connection counts and
// log lines start from nothing. Only the runtime is shared. Senders are locals of the test bodies
// and so are destroyed before the chain they talk to.
class HttpSenderTest : public ::testing::Test {
 protected:
  // Runs `work` on the runtime and waits for it, at most 20 s.
  template <class T>
  T run(asio::awaitable<T> work) {
    return run_on(runtime_.executor(), std::move(work));
  }
  // Takes the executor as an argument because the race test needs a strand, while the other calls
  // can use the runtime directly. It blocks the calling thread, so it must not be called from the
  // runtime's own threads.
  template <class T, class Executor>
  T run_on(Executor executor, asio::awaitable<T> work) {
    auto future = asio::co_spawn(executor, std::move(work), asio::use_future);
    // The bounded wait turns a call that never completes into a failed test instead of a hung run.
    if (future.wait_for(20s) != std::future_status::ready)
      throw std::runtime_error("call did not end in time");
    // An exception that escaped the coroutine is thrown again here, on the test's thread.
    return future.get();
  }

  // Blocks until the call is over, so consecutive uses reach the server strictly one after another
  // and the requests can be checked by index. The default null params are written out as
  // "params":null.
  SendResult call(HttpSender& sender, RpcMethod method = RpcMethod::GetSlot, json::value params = nullptr) {
    return run(sender.send(method, std::move(params)));
  }

  // The result must be a failure of the Http kind: std::get throws on another kind. The reference
  // points into the result, which must outlive it.
  static const HttpError& http_error(const SendResult& r) {
    return std::get<ErrorKind::Http>(r.error().kind.value).error;
  }
  // As http_error, for a failure that the JSON-RPC reply itself reported.
  static const RpcError& rpc_error(const SendResult& r) {
    return std::get<ErrorKind::RpcError>(r.error().kind.value).error;
  }

  // The shared test runtime: the transport's loop thread holds work on the runtime's executor
  // until a transfer's handler has run, so a runtime per test could be torn down under it.
  korbal::Runtime& runtime_ = korbal::testing::test_runtime();
  FakeChain chain_;
  // The transport's DEBUG lines.
  korbal::testing::LogCapture log_{"korbal_rpc_client::http_sender", spdlog::level::debug};
};

TEST_F(HttpSenderTest, WritesCompactEnvelopesWithPerSenderIds) {
  chain_.set_default("getSlot", Reply::result(7));
  HttpSender sender(chain_.url());
  // One positional parameter, an object, so the envelope must show it wrapped in an array.
  json::value params = json::array{json::object{{"commitment", "confirmed"}}};
  auto first = call(sender, RpcMethod::GetSlot, params);
  ASSERT_TRUE(first.has_value()) << first.error().debug();
  EXPECT_EQ(*first, json::value(7));
  call(sender);
  call(sender);
  HttpSender other(chain_.url());
  call(other);

  // The calls ran one at a time, so requests 0 to 2 belong to the first sender and request 3 to
  // the second.
  auto requests = chain_.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The whole text is compared, not the parsed value, so member order and the absence of spaces
  // are part of what is checked.
  EXPECT_EQ(requests[0].body,
            R"({"jsonrpc":"2.0","id":0,"method":"getSlot","params":[{"commitment":"confirmed"}]})");
  EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","id":1,"method":"getSlot","params":null})");
  EXPECT_EQ(json::parse(requests[2].body).at("id"), json::value(2));
  EXPECT_EQ(json::parse(requests[3].body).at("id"), json::value(0));  // a second endpoint counts on its own
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Korbal-Client"), "cpp/2.1.6");
  EXPECT_EQ(requests[0].header("Expect"), std::nullopt);
  EXPECT_EQ(requests[0].target, "/");
  // The second sender's call is missing from this count, so statistics, like ids, belong to one
  // sender.
  EXPECT_EQ(sender.get_transport_stats().request_count, 3u);
}

TEST_F(HttpSenderTest, ConcurrentCallsGetDistinctIds) {
  // Replies wait behind a named gate until the test releases it, which keeps all 40 calls open
  // together.
  chain_.set_default("getBlock", Reply::result(json::value(nullptr)).held("all"));
  HttpSender sender(chain_.url());
  std::vector<std::future<SendResult>> futures;
  for (int i = 0; i < 40; ++i)
    futures.push_back(
        asio::co_spawn(runtime_.executor(), sender.send(RpcMethod::GetBlock, nullptr), asio::use_future));
  // Every call is at the server at once before any is answered.
  ASSERT_TRUE(chain_.wait_for_requests(40, 20s));
  chain_.release("all");
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(f.get().has_value());
  }
  std::set<std::uint64_t> ids;
  for (const auto& r : chain_.requests()) ids.insert(json::parse(r.body).at("id").to_number<std::uint64_t>());
  // Forty distinct ids with 39 as the largest can only be 0 to 39: none is repeated and none is
  // skipped.
  EXPECT_EQ(ids.size(), 40u);
  EXPECT_EQ(*ids.rbegin(), 39u);
}

// The connections of a burst of calls are kept through a lull of calls one at a time, so that the
// next burst opens none: libcurl's own limit of four idle connections per transfer in progress
// closed them in the lull.
TEST_F(HttpSenderTest, ConnectionsAreKeptThroughALull) {
  HttpSender sender(chain_.url());
  // Sends 32 calls and holds every reply until all have arrived, so no connection can be reused
  // within the burst.
  auto burst = [&](const std::string& gate) {
    chain_.set_default("getSlot", Reply::result(1).held(gate));
    // The chain's count runs on through the test, so each burst waits relative to it: the second
    // starts at 32 + 16 = 48 requests and waits for 80.
    const std::size_t before = chain_.request_count();
    std::vector<std::future<SendResult>> futures;
    for (int i = 0; i < 32; ++i)
      futures.push_back(
          asio::co_spawn(runtime_.executor(), sender.send(RpcMethod::GetSlot, nullptr), asio::use_future));
    // Every call is at the server at once: each has a connection of its own.
    ASSERT_TRUE(chain_.wait_for_requests(before + 32, 20s));
    chain_.release(gate);
    for (auto& f : futures) {
      ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
      EXPECT_TRUE(f.get().has_value());
    }
  };
  burst("first");
  const std::size_t opened = chain_.connection_count();
  EXPECT_EQ(opened, 32u);
  chain_.set_default("getSlot", Reply::result(1));
  // The lull: each call ends before the next begins, so one connection is enough and the other 31
  // sit idle.
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(call(sender).has_value());
  burst("second");
  // An unchanged total means the second burst ran wholly on kept connections; each one closed in
  // the lull would have added a new one.
  EXPECT_EQ(chain_.connection_count(), opened);
}

// Five 429 replies use up every retry and the sixth attempt succeeds. The pauses they ask for are
// 0 s, 1 s, 500 ms, 0 s and 500 ms: a Retry-After that is not a number, or is missing, falls back
// to 500 ms.
TEST_F(HttpSenderTest, RetriesAfter429WithTheSameIdAndPausesAsTold) {
  chain_.push("getSlot", Reply::status(429).retry_after("0"));
  chain_.push("getSlot", Reply::status(429).retry_after("1"));
  chain_.push("getSlot", Reply::status(429).retry_after("soon"));
  chain_.push("getSlot", Reply::status(429).retry_after("0").retry_after("9"));  // only the first counts
  chain_.push("getSlot", Reply::status(429));
  chain_.push("getSlot", Reply::result(5));
  HttpSender sender(chain_.url());
  auto result = call(sender);
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_EQ(*result, json::value(5));

  auto requests = chain_.requests();
  ASSERT_EQ(requests.size(), 6u);
  // Equal bodies mean equal ids, so a retry repeats the request and doesn't draw a new id.
  for (const auto& r : requests) EXPECT_EQ(r.body, requests[0].body);
  // The gap between requests i and i + 1 contains the pause after reply i, so requests 1 and 2 are
  // separated by the second reply's 1 s. Only lower bounds are checked, since a busy machine may
  // add to them.
  EXPECT_GE(requests[2].received_at - requests[1].received_at, 1s);
  EXPECT_GE(requests[3].received_at - requests[2].received_at, 500ms);
  EXPECT_GE(requests[5].received_at - requests[4].received_at, 500ms);

  auto stats = sender.get_transport_stats();
  // Six attempts still make one call in the statistics.
  EXPECT_EQ(stats.request_count, 1u);
  // 0 + 1 + 0.5 + 0 + 0.5 = 2 s exactly: the pauses are added up as they were asked for, not as
  // the clock measured them. The elapsed time below includes them and can only be longer.
  EXPECT_EQ(stats.rate_limited_time, 2s);
  EXPECT_GE(stats.elapsed_time, 2s);

  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 5u);
  // The logged URL is the chain's without its last character.
  EXPECT_THAT(lines[0], HasSubstr("Too many requests: server responded with Response { url: \"" +
                                  chain_.url().substr(0, chain_.url().size() - 1) + "\", status: 429"));
  EXPECT_THAT(lines[0], HasSubstr(", 4 retries left, pausing for 0ns"));
  EXPECT_THAT(lines[1], HasSubstr(", 3 retries left, pausing for 1s"));
  EXPECT_THAT(lines[2], HasSubstr(", 2 retries left, pausing for 500ms"));
  EXPECT_THAT(lines[3], HasSubstr(", 1 retries left, pausing for 0ns"));
  EXPECT_THAT(lines[4], HasSubstr(", 0 retries left, pausing for 500ms"));
}

// One first attempt and five retries make six requests. The last 429 is returned as the error
// without a pause, which is why there are only five log lines. Retry-After of 0 keeps the test
// quick.
TEST_F(HttpSenderTest, SixthRateLimitedReplyEndsTheCall) {
  chain_.set_default("getSlot", Reply::status(429).retry_after("0"));
  HttpSender sender(chain_.url());
  auto result = call(sender);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(),
            "HTTP status client error (429 Too Many Requests) for url (http://127.0.0.1:" +
                std::to_string(chain_.port()) + ")");
  EXPECT_EQ(result.error().request, std::nullopt);
  EXPECT_EQ(chain_.request_count(), 6u);
  EXPECT_EQ(log_.lines().size(), 5u);
}

// Only 429 is retried: a 503 ends the call even with a Retry-After, and a 400 is an error even
// when its body holds a result.
TEST_F(HttpSenderTest, OtherFailureStatusesEndAtOnce) {
  struct Case {
    Reply reply;
    std::string text;
  };
  std::string url = "http://127.0.0.1:" + std::to_string(chain_.port());
  Case cases[] = {
      {Reply::status(500), "HTTP status server error (500 Internal Server Error) for url (" + url + ")"},
      {Reply::status(503).retry_after("1"),
       "HTTP status server error (503 Service Unavailable) for url (" + url + ")"},
      {Reply::status(400).with_body(R"({"result":1})"),
       "HTTP status client error (400 Bad Request) for url (" + url + ")"},
      // A redirect is not followed.
      {Reply::status(307).with_header("Location", chain_.url("elsewhere")),
       "HTTP status redirection (307 Temporary Redirect) for url (" + url + ")"},
  };
  HttpSender sender(chain_.url());
  for (auto& c : cases) {
    std::size_t before = chain_.request_count();
    chain_.push("getSlot", c.reply);
    auto result = call(sender);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().text(), c.text);
    EXPECT_EQ(http_error(result).kind, HttpError::Kind::Status);
    // Exactly one more request rules out a retry and also a followed redirect, since the Location
    // points back to this same chain.
    EXPECT_EQ(chain_.request_count(), before + 1) << c.text;
  }
  EXPECT_TRUE(log_.lines().empty());
}

// The bodies are a cut-off object, trailing text, a second value, nothing at all and a cut-off
// literal. Whitespace around a single value is accepted, as the last call shows.
TEST_F(HttpSenderTest, BodiesThatAreNotOneJsonValueAreDecodeFailures) {
  HttpSender sender(chain_.url());
  for (std::string body : {"{", R"({"result":1} x)", R"({"result":1}{})", "", "nul"}) {
    chain_.push("getSlot", Reply::raw(body));
    auto result = call(sender);
    ASSERT_FALSE(result.has_value()) << body;
    EXPECT_EQ(http_error(result).kind, HttpError::Kind::Decode) << body;
    EXPECT_EQ(result.error().text(), "error decoding response body");
    EXPECT_EQ(result.error().causes().size(), 2u) << "the decoder's own failure lies beneath";
  }
  chain_.push("getSlot", Reply::raw(" {\"result\":3}\r\n\t "));
  auto result = call(sender);
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  EXPECT_EQ(*result, json::value(3));
}

TEST_F(HttpSenderTest, ReadsTheReplyShapes) {
  struct Case {
    std::string body;
    std::string outcome;  // the result as JSON, or the error's debug form
  };
  // The rows fix the reading rules. A missing result reads as null. An error that is a string or
  // null is passed over, while an error object wins even over a result beside it. Data is kept for
  // codes -32005 and -32002 and dropped for -32601. An error object without a message is still an
  // RPC error, but as text that quotes the object and the missing field.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":99,"result":{"a":[1,2]}})", R"({"a":[1,2]})"},  // another id is accepted
      {R"({"jsonrpc":"2.0","id":0})", "null"},
      {"null", "null"},
      {R"({"error":"busy","result":4})", "4"},
      {R"({"error":null})", "null"},
      {R"({"error":{"code":-32005,"message":"Node is behind","data":{"numSlotsBehind":42}},"result":1})",
       R"(Error { request: None, kind: RpcError(RpcResponseError { code: -32005, message: "Node is behind", data: NodeUnhealthy { num_slots_behind: Some(42) } }) })"},
      {R"({"error":{"code":-32005,"message":"Node is unhealthy","data":{}}})",
       R"(Error { request: None, kind: RpcError(RpcResponseError { code: -32005, message: "Node is unhealthy", data: NodeUnhealthy { num_slots_behind: None } }) })"},
      {R"({"error":{"code":-32005,"message":"Node is unhealthy"}})",
       R"(Error { request: None, kind: RpcError(RpcResponseError { code: -32005, message: "Node is unhealthy", data: Empty }) })"},
      {R"({"error":{"code":-32601,"message":"Method not found","data":{"numSlotsBehind":1}}})",
       R"(Error { request: None, kind: RpcError(RpcResponseError { code: -32601, message: "Method not found", data: Empty }) })"},
      {R"({"error":{"code":-32002,"message":"Transaction simulation failed","data":{"err":"AccountInUse","logs":["x"],"accounts":[null],"unitsConsumed":0}}})",
       R"(Error { request: None, kind: RpcError(RpcResponseError { code: -32002, message: "Transaction simulation failed", data: SendTransactionPreflightFailure(RpcSimulateTransactionResult { err: Some(AccountInUse), logs: Some(["x"]), accounts: Some([None]), units_consumed: Some(0), return_data: None, inner_instructions: None, replacement_blockhash: None }) }) })"},
      {R"({"error":{"code":-32002,"message":"m","data":{}}})",
       R"(Error { request: None, kind: RpcError(RpcResponseError { code: -32002, message: "m", data: SendTransactionPreflightFailure(RpcSimulateTransactionResult { err: None, logs: None, accounts: None, units_consumed: None, return_data: None, inner_instructions: None, replacement_blockhash: None }) }) })"},
      {R"({"error":{"code":-32000}})",
       R"(Error { request: None, kind: RpcError(RpcRequestError("Failed to deserialize RPC error response: {\"code\":-32000} [missing field `message`]")) })"},
  };
  HttpSender sender(chain_.url());
  for (const auto& c : cases) {
    chain_.push("getSlot", Reply::raw(c.body));
    auto result = call(sender);
    EXPECT_EQ(result ? json::serialize(*result) : result.error().debug(), c.outcome) << c.body;
  }
  // A 2xx reply that is not an object has no result to take.
  chain_.push("getSlot", Reply::raw("[1]"));
  auto array = call(sender);
  ASSERT_FALSE(array.has_value());
  EXPECT_EQ(http_error(array).kind, HttpError::Kind::Decode);
}

// Losing the data must not lose the error: the code and message still reach the caller, with Empty
// in place of the data. Absent data counts as unreadable for -32002, while an empty object is
// readable because its fields are optional.
TEST_F(HttpSenderTest, UnreadablePreflightDataIsDroppedWithOneDebugLine) {
  HttpSender sender(chain_.url());
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":{"code":-32002,"message":"m"}})",
       R"(Failed to deserialize RpcSimulateTransactionResult: "invalid type: null, expected struct RpcSimulateTransactionResult")"},
      {R"({"error":{"code":-32002,"message":"m","data":{"replacementBlockhash":{"blockhash":"h"}}}})",
       R"(Failed to deserialize RpcSimulateTransactionResult: "missing field `lastValidBlockHeight`")"},
  };
  for (const auto& [body, line] : cases) {
    // Lines accumulate over the test, so each row checks for exactly one more than before.
    const auto before = log_.lines().size();
    chain_.push("getSlot", Reply::raw(body));
    auto result = call(sender);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(std::get<RpcError::RpcResponseError>(rpc_error(result).value).data.value,
              RpcErrorData{RpcErrorData::Empty{}}.value);
    EXPECT_EQ(result.error().text(), "RPC response error -32002: m; ");
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), before + 1) << body;
    EXPECT_EQ(lines.back(), "DEBUG " + line);
  }
  // Readable data, and unreadable data of -32005, log nothing.
  const auto before = log_.lines().size();
  chain_.push("getSlot", Reply::error(-32002, "m", json::object{{"logs", json::array{"a", "b"}}}));
  auto readable = call(sender);
  ASSERT_FALSE(readable.has_value());
  // The simulation's log lines become part of the error text, after a count of them.
  EXPECT_EQ(readable.error().text(), "RPC response error -32002: m; 2 log messages:\n  a\n  b\n");
  // An array can't be read as the data of -32005, yet the call fails without a log line.
  chain_.push("getSlot", Reply::error(-32005, "m", json::array{}));
  EXPECT_FALSE(call(sender).has_value());
  EXPECT_EQ(log_.lines().size(), before);
}

TEST_F(HttpSenderTest, ResponseErrorTextEndsWithTheDataText) {
  chain_.push("getSlot",
              Reply::error(-32005, "Node is behind by 42 slots", json::object{{"numSlotsBehind", 42}}));
  HttpSender sender(chain_.url());
  auto result = call(sender);
  ASSERT_FALSE(result.has_value());
  // Nothing follows the final separator: the 42 in the text comes from the server's message, and
  // the parsed slot count is found only in the data.
  EXPECT_EQ(result.error().text(), "RPC response error -32005: Node is behind by 42 slots; ");
  EXPECT_EQ(std::get<RpcError::RpcResponseError>(rpc_error(result).value).data.value,
            (RpcErrorData{RpcErrorData::NodeUnhealthy{42}}.value));
}

TEST_F(HttpSenderTest, ServerTextIsEscapedBeforeAnyLineOrRowShowsIt) {
  chain_.push("getSlot", Reply::error(-32000, "node is behind\n2026-12-17T00:00:00Z INFO forged\x1b[2J"));
  // The code is a string here, so the error can't be read as a code and message, and its text
  // needs the same protection by another route.
  chain_.push("getSlot", Reply::raw(R"({"jsonrpc":"2.0","error":{"code":"x","message":"a\nb"},"id":0})"));
  HttpSender sender(chain_.url());
  auto result = call(sender);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(),
            "RPC response error -32000: node is behind\\n2026-12-17T00:00:00Z INFO forged\\x1b[2J; ");
  auto unread = call(sender);
  ASSERT_FALSE(unread.has_value());
  EXPECT_THAT(unread.error().text(), Not(HasSubstr("\n")));
}

TEST_F(HttpSenderTest, AttemptsHaveATotalDeadline) {
  chain_.set_default("getSlot", Reply::stall());
  // The limit is far below the 20 s that run_on allows, so the sender's own deadline is what ends
  // the call.
  auto sender = HttpSender::new_with_timeout(chain_.url(), 200ms);
  auto result = call(sender);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(http_error(result).kind, HttpError::Kind::Timeout);
  // A timeout is final: it isn't retried as a 429 would be.
  EXPECT_EQ(chain_.request_count(), 1u);
  EXPECT_TRUE(chain_.wait_until_idle(5s)) << "the timed-out transfer's connection is closed";

  // The deadline covers the body too.
  chain_.push("getSlot", Reply::result(1).after(1s));
  // The pushed reply is served instead of the default stall, but 1 s late against a deadline of
  // 200 ms.
  auto slow = call(sender);
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(http_error(slow).kind, HttpError::Kind::Timeout);
}

TEST_F(HttpSenderTest, ConnectionFailuresNameOnlySchemeHostAndPort) {
  std::uint16_t closed_port;
  {
    // Binding to port 0 makes the system pick a free port. Leaving the scope closes the acceptor,
    // so nothing listens there and the connection attempt fails.
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  std::string base = "http://127.0.0.1:" + std::to_string(closed_port);
  HttpSender sender(base + "/v1/secret-api-key?token=hunter2");
  auto result = call(sender);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(http_error(result).kind, HttpError::Kind::Request);
  EXPECT_EQ(result.error().text(), "error sending request for url (" + base + ")");
  auto general = result.error().into_error();
  EXPECT_EQ(general.chain().size(), 3u);  // the text, the kind again, the connection failure
  // Debug forms print nested causes too, so they are checked as well as the short text for pieces
  // of the path and query.
  for (const std::string& shown : {result.error().debug(), general.debug()}) {
    EXPECT_THAT(shown, Not(HasSubstr("secret-api-key")));
    EXPECT_THAT(shown, Not(HasSubstr("hunter2")));
  }
  // The accessor still returns the full URL; only error output is shortened.
  EXPECT_EQ(sender.url(), base + "/v1/secret-api-key?token=hunter2");

  // An IPv6 bracket that is never closed makes the URL unreadable. The constructor accepts it, and
  // the failure comes from the call.
  HttpSender unparsable("http://[::1");
  auto bad = call(unparsable);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(http_error(bad).kind, HttpError::Kind::Request);
}

TEST_F(HttpSenderTest, OnlyHttpAndHttpsAreSpoken) {
  for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1:1/", "gopher://127.0.0.1:1/",
                                "dict://127.0.0.1:1/", "telnet://127.0.0.1:1/"}) {
    HttpSender sender(url);
    auto result = call(sender);
    ASSERT_FALSE(result.has_value()) << url;
    EXPECT_EQ(http_error(result).kind, HttpError::Kind::Request) << url;
    // The kind alone would not be enough, because a failed connection is a Request error too. The
    // word shows that the scheme was refused before any connection was tried.
    EXPECT_THAT(result.error().debug(), HasSubstr("disabled")) << url << ": " << result.error().debug();
  }
}

TEST_F(HttpSenderTest, CancellingACallFreesItsTransferAndCountsIt) {
  chain_.set_default("getSlot", Reply::stall());
  HttpSender sender(chain_.url());
  asio::cancellation_signal signal;
  // Binding the slot to the completion token lets the signal reach the spawned coroutine. The
  // signal is declared first because it has to outlive the call.
  auto future = asio::co_spawn(runtime_.executor(), sender.send(RpcMethod::GetSlot, nullptr),
                               asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // Waiting for the request makes the cancellation land in the middle of a transfer, not before
  // the call has begun.
  ASSERT_TRUE(chain_.wait_for_requests(1, 5s));
  // Emitted on the runtime, where the call's operations run.
  asio::post(runtime_.executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  // Cancellation comes back as an ordinary failed result, not as an exception from the future.
  auto result = future.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(http_error(result).kind, HttpError::Kind::Cancelled);
  EXPECT_TRUE(chain_.wait_until_idle(5s)) << "the server sees the connection go";
  auto stats = sender.get_transport_stats();
  // The call is counted, with its time, although it never had a reply.
  EXPECT_EQ(stats.request_count, 1u);
  EXPECT_GT(stats.elapsed_time, 0ns);
}

TEST_F(HttpSenderTest, ALosingRaceIsAbandonedAndCounted) {
  using namespace asio::experimental::awaitable_operators;
  chain_.set_default("getSlot", Reply::stall());
  chain_.push("getBlock", Reply::status(429).retry_after("100"));  // the loser waits in a pause
  HttpSender sender(chain_.url());
  // Completes once both calls are where the race should find them: the getSlot request is at the
  // server (stalled) and the getBlock call has had its 429 and logged its pause. It checks the
  // events themselves, so a loaded machine only makes it wait longer; it gives up after 20 s.
  auto both_losers_waiting = [&]() -> asio::awaitable<bool> {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Two requests are one from each call: the retry of getBlock is 100 s away and can't be
      // mistaken for the other call's request.
      bool at_server = chain_.request_count() >= 2;
      bool paused = false;
      for (const auto& line : log_.lines()) paused = paused || line.starts_with("DEBUG Too many requests");
      if (at_server && paused) co_return true;
      tick.expires_after(5ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    co_return false;
  };
  auto race = [&]() -> asio::awaitable<std::pair<std::size_t, bool>> {
    // The first branch to finish cancels the other two, and the race completes only when they have
    // ended as well. Index 2 is the watcher, the only branch meant to win.
    auto winner = co_await (sender.send(RpcMethod::GetSlot, nullptr) ||
                            sender.send(RpcMethod::GetBlock, nullptr) || both_losers_waiting());
    // The index is tested first because std::get<2> throws when another branch has won.
    co_return std::pair{winner.index(), winner.index() == 2 && std::get<2>(winner)};
  };
  // On a strand, so that a branch is cancelled only while it is suspended in an operation (a
  // cancellation signal is not safe against the coroutine running on another thread).
  auto [index, waited] = run_on(asio::make_strand(runtime_.executor()), race());
  EXPECT_EQ(index, 2u);
  // The watcher also wins with index 2 when it gives up, so its own answer has to be checked
  // separately.
  EXPECT_TRUE(waited) << "both calls reached their waiting points";
  EXPECT_TRUE(chain_.wait_until_idle(5s)) << "the stalled transfer is freed";
  auto stats = sender.get_transport_stats();
  EXPECT_EQ(stats.request_count, 2u) << "both abandoned calls are counted";
  EXPECT_GT(stats.elapsed_time, 0ns);
  EXPECT_EQ(stats.rate_limited_time, 0ns) << "an interrupted pause is not counted";
}

}  // namespace
}  // namespace korbal_rpc_client
