/*
 * Drives the RPC client against a FakeChain serving canned replies, and checks what goes out as
 * params and what comes back as a value or an error. A test sets the reply, runs the call to its
 * end with run_async and then reads the recorded request, because last_params looks only at the
 * newest one. Errors are told apart by kind or text and by the request attached to them, which the
 * account lookup leaves empty while the other calls tested here fill it in.
 */
#include "korbal_rpc_client/nonblocking/rpc_client.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "korbal_fake_chain/fake_chain.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test/log_capture.hpp"

namespace korbal_rpc_client::nonblocking {
namespace {

namespace json = boost::json;
using korbal::testing::FakeChain;
using korbal::testing::Reply;
using korbal::testing::run_async;
using korbal_rpc_client_api::RpcMethod;
using korbal_rpc_client_api::client_error::ErrorKind;

// Parses the newest request's body and serializes its params again, so tests compare compact JSON
// text in which the order of members counts. At least one request must have been recorded, since
// back() has nothing to return on an empty list.
std::string last_params(const FakeChain& chain) {
  return json::serialize(json::parse(chain.requests().back().body).as_object().at("params"));
}

TEST(RpcClient, SlotCallsSendTheDefaultCommitment) {
  FakeChain chain;
  chain.set_default("getSlot", Reply::result(12));
  RpcClient plain(chain.url());
  EXPECT_EQ(run_async(plain.get_slot()).value(), 12u);
  EXPECT_EQ(last_params(chain), R"([{"commitment":"finalized"}])");

  // The commitment given at construction replaces finalized in the params, though get_slot itself
  // is called the same way.
  auto confirmed = RpcClient::new_with_timeout_and_commitment(
      chain.url(), std::chrono::seconds(5),
      korbal::sdk::CommitmentConfig{korbal::sdk::CommitmentLevel::Confirmed});
  EXPECT_EQ(run_async(confirmed.get_slot()).value(), 12u);
  EXPECT_EQ(last_params(chain), R"([{"commitment":"confirmed"}])");
}

TEST(RpcClient, BlockListingSendsStartAndLimitOnly) {
  FakeChain chain;
  chain.set_default("getBlocksWithLimit", Reply::result(json::array{101, 103}));
  RpcClient client(chain.url());
  EXPECT_EQ(run_async(client.get_blocks_with_limit(101, 10000)).value(),
            (std::vector<std::uint64_t>{101, 103}));
  // The client has a default commitment, yet none is appended here, unlike in the slot call.
  EXPECT_EQ(last_params(chain), "[101,10000]");
}

TEST(RpcClient, ResultsOfTheWrongShapeAreJsonErrorsOfTheRequest) {
  FakeChain chain;
  RpcClient client(chain.url());
  chain.push("getBlocksWithLimit", Reply::result(json::array{}));
  // An empty array is a valid listing, so the failures below come from the shape of the result and
  // not from its having no slots.
  EXPECT_EQ(run_async(client.get_blocks_with_limit(1, 10)).value(), std::vector<std::uint64_t>{});
  for (json::value bad : {json::value(nullptr), json::value(json::object{{"a", 1}})}) {
    chain.push("getBlocksWithLimit", Reply::result(bad));
    auto r = run_async(client.get_blocks_with_limit(1, 10));
    ASSERT_FALSE(r.has_value()) << json::serialize(bad);
    EXPECT_TRUE(std::holds_alternative<ErrorKind::Json>(r.error().kind.value)) << r.error().debug();
    EXPECT_EQ(r.error().request, korbal_rpc_client_api::RpcRequest(RpcMethod::GetBlocksWithLimit));
  }
  // A failure at the HTTP level keeps its own kind instead of becoming a Json error, and still
  // names the request it belongs to.
  chain.push("getSlot", Reply::status(500));
  auto failed = run_async(client.get_slot());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(std::holds_alternative<ErrorKind::Http>(failed.error().kind.value));
  EXPECT_EQ(failed.error().request, korbal_rpc_client_api::RpcRequest(RpcMethod::GetSlot));
}

// The data member is a pair of text and encoding name. "AQID" is base64 for the bytes 1, 2, 3,
// which agrees with the space of 3.
json::object account_json(json::array data) {
  return json::object{
      {"lamports", 5},       {"data", std::move(data)}, {"owner", "11111111111111111111111111111111"},
      {"executable", false}, {"rentEpoch", 0},          {"space", 3}};
}
const json::object bytes_123 = account_json(json::array{"AQID", "base64"});
// The same text under an encoding name that the tests expect not to yield an account, so only the
// label differs from bytes_123.
const json::object undecodable = account_json(json::array{"AQID", "jsonParsed"});
const json::object context{{"slot", 9}};

// Fills the whole key with one byte, so different arguments give different keys and a test can
// rebuild an expected key from a number.
korbal::sdk::Pubkey key_of(std::uint8_t b) {
  korbal::sdk::Pubkey key;
  key.bytes.fill(b);
  return key;
}

TEST(RpcClient, GetBlockWithResultNullIsAJsonErrorOfGetBlock) {
  FakeChain chain;
  chain.set_default("getBlock", Reply::result(nullptr));
  RpcClient client(chain.url());
  // Positional initialization: the nullopt is the rewards setting, which goes out as an explicit
  // null rather than being left out, and the final 0 is the highest transaction version accepted.
  korbal_rpc_client_api::RpcBlockConfig config{
      korbal::sdk::UiTransactionEncoding::JsonParsed, korbal::sdk::TransactionDetails::Full, std::nullopt,
      korbal::sdk::CommitmentConfig{korbal::sdk::CommitmentLevel::Finalized}, 0};
  auto r = run_async(client.get_block_with_config(7, config));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<ErrorKind::Json>(r.error().kind.value)) << r.error().debug();
  EXPECT_EQ(r.error().request, korbal_rpc_client_api::RpcRequest(RpcMethod::GetBlock));
  EXPECT_EQ(
      last_params(chain),
      R"([7,{"encoding":"jsonParsed","transactionDetails":"full","rewards":null,"commitment":"finalized","maxSupportedTransactionVersion":0}])");
}

// The optional data selects the branch for a case: nullopt expects an error, an empty vector
// expects success without an account, and bytes expect an account holding them. Undecodable data
// therefore counts as a success with no account, while a null result is an AccountNotFound error.
TEST(RpcClient, AccountInfoAnswers) {
  constexpr const char* target = "korbal_rpc_client::nonblocking::rpc_client";
  const std::string key = key_of(3).to_string();
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::vector<std::uint8_t>> data;  // the account's data on success
    std::string error;                              // the error's text, or its start ending in "…"
    bool json_error = false;
  };
  const Case cases[] = {
      {"account", Reply::result(json::object{{"context", context}, {"value", bytes_123}}),
       std::vector<std::uint8_t>{1, 2, 3}, ""},
      {"no account", Reply::result(json::object{{"context", context}, {"value", nullptr}}),
       std::vector<std::uint8_t>{}, ""},
      {"undecodable data", Reply::result(json::object{{"context", context}, {"value", undecodable}}),
       std::vector<std::uint8_t>{}, ""},
      {"result null", Reply::result(nullptr), std::nullopt, "AccountNotFound: pubkey=" + key},
      {"HTTP 500", Reply::status(500), std::nullopt,
       "AccountNotFound: pubkey=" + key +
           ": HTTP status server error (500 Internal Server Error) for url (…"},
      {"not a response", Reply::result("text"), std::nullopt, "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeChain chain;
    // Made anew for each case and before the call, so the line counts below cover this one lookup
    // only.
    korbal::testing::LogCapture log{target, spdlog::level::trace};
    chain.set_default("getAccountInfo", tc.reply);
    RpcClient client(chain.url());
    auto r = run_async(client.get_account_with_commitment(
        key_of(3), korbal::sdk::CommitmentConfig{korbal::sdk::CommitmentLevel::Confirmed}));
    // Checked before the branches, so failing replies are covered too. The request asks for
    // base64+zstd while the canned accounts are labelled base64: decoding follows the label in the
    // reply, not the encoding asked for.
    EXPECT_EQ(
        last_params(chain),
        "[\"" + key +
            R"(",{"encoding":"base64+zstd","dataSlice":null,"commitment":"confirmed","minContextSlot":null}])");
    if (tc.data) {
      ASSERT_TRUE(r.has_value()) << r.error().debug();
      EXPECT_EQ(r->context.slot, 9u);
      // An empty expectation stands for an absent account.
      if (tc.data->empty())
        EXPECT_FALSE(r->value.has_value());
      else
        EXPECT_EQ(r->value.value().data, *tc.data);
      // A success logs exactly one trace line and a failure none. Only the line for a missing
      // account is compared whole; for the others the prefix with the key is enough.
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_TRUE(log.lines()[0].starts_with("TRACE Response account " + key + " ")) << log.lines()[0];
      if (std::string(tc.name) == "no account") {
        EXPECT_EQ(log.lines()[0], "TRACE Response account " + key + " None");
      }
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // Unlike the other calls, this one returns errors with no request attached, even for a result
    // of the wrong shape.
    EXPECT_FALSE(r.error().request.has_value()) << r.error().debug();
    EXPECT_TRUE(log.lines().empty());
    if (tc.json_error) {
      EXPECT_TRUE(std::holds_alternative<ErrorKind::Json>(r.error().kind.value)) << r.error().debug();
    } else if (tc.error.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its encoded size is cut off, not one
      // character. What remains is compared as a prefix, because the URL that follows depends on
      // the chain started for the case.
      EXPECT_TRUE(r.error().text().starts_with(tc.error.substr(0, tc.error.size() - std::string("…").size())))
          << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), tc.error);
    }
  }
}

// A list is accepted bare or wrapped with a context. One bad entry fails the whole call: the
// 45-character case starts with a good account and still returns an error, not a shorter list. An
// undecodable account is an error here, whereas the single account lookup reports it as absent.
TEST(RpcClient, ProgramAccountsReplies) {
  const std::string first = key_of(1).to_string(), second = key_of(2).to_string();
  auto keyed = [](const std::string& k, const json::object& account) {
    return json::object{{"pubkey", k}, {"account", account}};
  };
  const json::array two{keyed(first, bytes_123), keyed(second, bytes_123)};
  // In base58 each leading 1 stands for a zero byte, so this decodes to 45 bytes, while a key has
  // 32 and never needs more than 44 characters. The "0OIl" case below uses the four characters
  // base58 leaves out.
  const std::string bad_key(45, '1');
  struct Case {
    const char* name;
    json::value result;
    std::size_t accounts;  // on success
    std::string error;     // the error's text, empty on success
  };
  const Case cases[] = {
      {"plain list", two, 2, ""},
      {"list with context", json::object{{"context", context}, {"value", two}}, 2, ""},
      {"empty list", json::array{}, 0, ""},
      {"45-character key", json::array{keyed(first, bytes_123), keyed(bad_key, bytes_123)}, 0,
       "parse error: expected Pubkey"},
      {"key that is no base58", json::array{keyed("0OIl", bytes_123)}, 0, "parse error: expected Pubkey"},
      {"undecodable account", json::array{keyed(first, undecodable)}, 0,
       "parse error: expected Account from rpc"},
  };
  // The full load's configuration, without commitment: the client's default goes out.
  korbal_rpc_client_api::RpcProgramAccountsConfig config;
  // One filter: the single byte 0 at offset 0. It is given as raw bytes, so it goes out as the
  // array [0] with the encoding "bytes" rather than as encoded text.
  config.filters = std::vector<korbal_rpc_client_api::RpcFilterType>{{korbal_rpc_client_api::Memcmp{
      0, korbal_rpc_client_api::MemcmpEncodedBytes{korbal_rpc_client_api::MemcmpEncodedBytes::Bytes{{0}}}}}};
  config.account_config.encoding = korbal::sdk::UiAccountEncoding::Base64;
  // Options left unset are expected as explicit nulls, and commitment is filled in as finalized
  // although config never sets it. The comparison is of text, so the member order here is part of
  // the expectation.
  const std::string params =
      "[\"" + key_of(9).to_string() +
      R"(",{"filters":[{"memcmp":{"offset":0,"encoding":"bytes","bytes":[0]}}],"encoding":"base64",)"
      R"("dataSlice":null,"commitment":"finalized","minContextSlot":null,"withContext":null,"sortResults":null}])";
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeChain chain;
    chain.set_default("getProgramAccounts", Reply::result(tc.result));
    RpcClient client(chain.url());
    auto r = run_async(client.get_program_accounts_with_config(key_of(9), config));
    EXPECT_EQ(last_params(chain), params);
    if (tc.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().debug();
      ASSERT_EQ(r->size(), tc.accounts);
      for (std::size_t i = 0; i < r->size(); ++i) {
        // Accounts must come back in reply order: index 0 is key_of(1) and index 1 is key_of(2).
        EXPECT_EQ((*r)[i].first, key_of(static_cast<std::uint8_t>(i + 1)));
        EXPECT_EQ((*r)[i].second.data, (std::vector<std::uint8_t>{1, 2, 3}));
      }
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), tc.error);
    EXPECT_EQ(r.error().request, korbal_rpc_client_api::RpcRequest(RpcMethod::GetProgramAccounts));
  }
  // A string is neither a list nor an object with a context, so this is checked by error kind,
  // apart from the table, whose failures are compared by their exact text.
  FakeChain chain;
  chain.set_default("getProgramAccounts", Reply::result("text"));
  auto r = run_async(RpcClient(chain.url()).get_program_accounts_with_config(key_of(9), config));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<ErrorKind::Json>(r.error().kind.value)) << r.error().debug();
  EXPECT_EQ(r.error().request, korbal_rpc_client_api::RpcRequest(RpcMethod::GetProgramAccounts));
}

}  // namespace
}  // namespace korbal_rpc_client::nonblocking
