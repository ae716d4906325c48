// getProgramAccounts replies read where the body lies must give exactly what the general reading
// gives (the result read as a tree, then as either reply form, then decoded entry by entry): the
// same accounts, or the same error.

#include <zstd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "korbal_fake_chain/fake_chain.hpp"
#include "korbal_rpc_client/http_sender.hpp"
#include "korbal_rpc_client/nonblocking/rpc_client.hpp"
#include "korbal_sdk/base64.hpp"
#include "korbal_sdk/json/read.hpp"
#include "korbal_test/async.hpp"

namespace korbal_rpc_client::nonblocking {
namespace {

namespace api = korbal_rpc_client_api;
using api::RpcMethod;
using korbal::sdk::Account;
using korbal::sdk::Pubkey;
using korbal::testing::FakeChain;
using korbal::testing::Reply;
using korbal::testing::run_async;

using Pairs = std::vector<std::pair<Pubkey, Account>>;

// The HTTP transport without bodies of its own: the reply is rebuilt around the result it read.
class BodilessSender final : public RpcSender {
 public:
  explicit BodilessSender(std::string url) : inner_(std::move(url)) {}
  boost::asio::awaitable<SendResult> send(api::RpcRequest request, boost::json::value params) override {
    // Passes the inner sender's answer on unchanged. Whatever else RpcSender offers keeps the base
    // class's behaviour here, because HttpSender's own versions are not forwarded. Forwarding more
    // would defeat the purpose of this class.
    return inner_.send(request, std::move(params));
  }
  RpcTransportStats get_transport_stats() const override { return inner_.get_transport_stats(); }
  std::string url() const override { return inner_.url(); }

 private:
  HttpSender inner_;
};

// Fills the whole key with one byte, so different values of `b` give different keys.
Pubkey key_of(std::uint8_t b) {
  Pubkey k;
  k.bytes.fill(b);
  return k;
}

const std::string program = key_of(7).to_string();

std::string base64_of(const std::vector<std::uint8_t>& bytes) {
  return korbal::sdk::base64::encode(bytes);
}

// An account's text with the given data member text and lamports text.
std::string account(const std::string& data, const std::string& lamports = "5") {
  // Both texts are spliced in as raw JSON, so a case can pass another shape or even extra members.
  // "space" stays 3 however long the data is, and the rent epoch is the largest unsigned 64-bit
  // value.
  return R"({"lamports":)" + lamports + R"(,"data":)" + data + R"(,"owner":")" + program +
         R"(","executable":false,"rentEpoch":18446744073709551615,"space":3})";
}

// The key text goes between the quotes unescaped: a backslash sequence in it reaches the reader as
// a JSON escape, and text that is no key is possible too.
std::string keyed(const std::string& key_text, const std::string& account_text) {
  return R"({"pubkey":")" + key_text + R"(","account":)" + account_text + "}";
}

// One keyed account's text: key `k`, the given data member text, lamports `lamports`.
std::string entry(std::uint8_t k, const std::string& data, const std::string& lamports = "5") {
  return keyed(key_of(k).to_string(), account(data, lamports));
}

std::string b64(const std::vector<std::uint8_t>& bytes) {
  return R"([")" + base64_of(bytes) + R"(","base64"])";
}

std::string reply_of(const std::string& result) {
  return R"({"jsonrpc":"2.0","result":)" + result + R"(,"id":0})";
}

// The reading the client did before reading in place.
api::client_error::Error general_error(RpcMethod method, api::client_error::ErrorKind kind) {
  return api::client_error::Error{api::RpcRequest(method), std::move(kind)};
}

// Fails at the first of three stages: the call itself, the shape of the result, then the decoding
// of the entries. The tests compare that error with the in-place one, so the order of the stages
// matters.
ClientResult<Pairs> read_generally(const RpcClient& client, const api::RpcProgramAccountsConfig& config) {
  auto params = boost::json::array{boost::json::string(key_of(9).to_string()), config.serialize().raw()};
  auto sent = run_async(client.send<boost::json::value>(RpcMethod::GetProgramAccounts, std::move(params)));
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto read = korbal::sdk::json::read_as<api::RpcProgramAccountsResult>(korbal::sdk::json::Node(*sent));
  // A result of the wrong shape keeps the reader's own message, which is part of the error text
  // compared later.
  if (!read)
    return std::unexpected(general_error(
        RpcMethod::GetProgramAccounts,
        api::client_error::ErrorKind{api::client_error::ErrorKind::Json{{read.error().message}}}));
  return parse_keyed_accounts(read->value(), RpcMethod::GetProgramAccounts);
}

TEST(ProgramAccountsInPlace, GivesWhatTheGeneralReadingGives) {
  const std::vector<std::uint8_t> small{1, 2, 3};
  std::vector<std::uint8_t> large(3304, 0);  // compresses to far less than its own text
  large[0] = 0;
  large[100] = 9;
  // The bound is the largest size the compressed form can take, so the buffer has room for it; the
  // resize then trims it to the bytes written.
  std::vector<std::uint8_t> packed(ZSTD_compressBound(large.size()));
  packed.resize(ZSTD_compress(packed.data(), packed.size(), large.data(), large.size(), 3));
  const std::string zstd_data = R"([")" + base64_of(packed) + R"(","base64+zstd"])";
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // These bytes encode to "//79/Pv6", which has slashes to escape; after the loop the text is
  // "\/\/79\/Pv6", the same string to a JSON reader.
  std::string escaped = base64_of(std::vector<std::uint8_t>{0xff, 0xfe, 0xfd, 0xfc, 0xfb, 0xfa});
  // The step of 2 passes the backslash and the slash just written. A step of 1 would find the same
  // slash again and never end.
  for (std::size_t i = 0; (i = escaped.find('/', i)) != std::string::npos; i += 2)
    escaped.replace(i, 1, "\\/");

  struct Case {
    const char* name;
    // The whole HTTP body, envelope included, so that a case can also break the envelope.
    std::string body;
  };
  const Case cases[] = {
      {"plain list", reply_of("[" + entry(1, b64(small)) + "," + entry(2, b64({4, 5})) + "]")},
      {"empty list", reply_of("[ ]")},
      {"spaces everywhere", " {\n \"jsonrpc\" : \"2.0\" ,\"result\" : [ \n" + entry(1, b64(small)) + " ,\n " +
                                entry(2, b64(small)) + " ] , \"id\" : 0 }\n"},
      {"escapes in texts", reply_of("[" + entry(1, R"([")" + escaped + R"(","base64"])") + "]")},
      {"escaped key text",
       reply_of("[" + keyed("\\u0034" + key_of(1).to_string().substr(1), account(b64(small))) + "]")},
      {"repeated member", reply_of("[" + entry(1, b64(small), "5,\"lamports\":6") + "]")},
      {"minus zero lamports", reply_of("[" + entry(1, b64(small), "-0") + "]")},
      {"decompressed data longer than its text",
       reply_of("[" + entry(1, b64(small)) + "," + entry(2, zstd_data) + "," + entry(3, b64({8})) + "]")},
      {"legacy base58 data", reply_of("[" + entry(1, "\"Ldp\"") + "]")},
      {"an entry that is a list", reply_of("[" + entry(1, b64(small)) + ",[1,2]]")},
      {"a key that is no public key, then an entry of another shape",
       reply_of("[" + keyed("0OIl", account(b64(small))) + R"(,{"pubkey":1}])")},
      {"a key that is no public key, then data that does not decode",
       reply_of("[" + keyed("0OIl", account(b64(small))) + "," + entry(2, R"(["!!","base64"])") + "]")},
      {"data that does not decode",
       reply_of("[" + entry(1, R"({"program":"p","parsed":{},"space":1})") + "]")},
      {"context form", reply_of(R"({"context":{"slot":3},"value":[)" + entry(1, b64(small)) + "]}")},
      {"null result", reply_of("null")},
      {"error object", R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"node is behind"},"id":0})"},
      {"truncated", reply_of("[" + entry(1, b64(small))).substr(0, 120)},
      {"too deep", reply_of("[" + entry(1, b64(small)).insert(1, "\"deep\":" + deep + ",") + "]")},
      {"text after the reply", reply_of("[" + entry(1, b64(small)) + "]") + "x"},
  };
  api::RpcProgramAccountsConfig config;
  config.account_config.encoding = korbal::sdk::UiAccountEncoding::Base64;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeChain chain;
    chain.set_default("getProgramAccounts", Reply::raw(tc.body));
    RpcClient client(chain.url());
    // The expected outcome is computed, not written down: a case passes when both readings agree,
    // even if both fail. A new case therefore needs no expected value.
    auto expected = read_generally(client, config);
    auto in_place = run_async(client.get_program_accounts_in_place(key_of(9), config));
    // The message is built only when the two disagree, so exactly one side holds an error, and the
    // condition picks that side.
    ASSERT_EQ(in_place.has_value(), expected.has_value())
        << (expected ? in_place.error().debug() : expected.error().debug());
    // For a failed reply the error's text and request must match; the other two ways of reading
    // are tried only with good replies.
    if (!expected) {
      EXPECT_EQ(in_place.error().text(), expected.error().text());
      EXPECT_EQ(in_place.error().request, expected.error().request);
      continue;
    }
    // Compares vectors, so the order and number of accounts count as well as their contents.
    EXPECT_EQ(in_place->to_pairs(), *expected);
    RpcClient bodiless(std::make_unique<BodilessSender>(chain.url()),
                       api::commitment_of(api::CommitmentLevel::Finalized));
    auto rebuilt = run_async(bodiless.get_program_accounts_in_place(key_of(9), config));
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().debug();
    EXPECT_EQ(rebuilt->to_pairs(), *expected);
    auto pairs = run_async(client.get_program_accounts_with_config(key_of(9), config));
    ASSERT_TRUE(pairs.has_value());
    EXPECT_EQ(*pairs, *expected);
  }
}

TEST(ProgramAccountsInPlace, TheBodyLimitIsTheCallsOwn) {
  FakeChain chain;
  // Each account has 300 data bytes, which are 400 characters in base64, so twenty make a body of
  // more than 8,000 bytes.
  std::string list = "[";
  for (std::uint8_t k = 1; k <= 20; ++k)
    list += (k > 1 ? "," : "") + entry(k, b64(std::vector<std::uint8_t>(300, k)));
  const std::string body = reply_of(list + "]");
  chain.set_default("getProgramAccounts", Reply::raw(body));
  api::RpcProgramAccountsConfig config;
  // The client's transport allows less than the reply; the call's own limit allows it.
  auto sender = std::make_unique<HttpSender>(
      HttpSender::new_with_timeout(chain.url(), std::chrono::seconds(5), body.size() - 1));
  RpcClient client(std::move(sender), api::commitment_of(api::CommitmentLevel::Confirmed));
  // This call names no limit, so the transport's applies, and that is one byte short of the body.
  auto limited = run_async(client.get_program_accounts_with_config(key_of(9), config));
  ASSERT_FALSE(limited.has_value());
  EXPECT_NE(limited.error().debug().find("larger than the limit of " + std::to_string(body.size() - 1)),
            std::string::npos)
      << limited.error().debug();
  // A limit equal to the body's size still lets it through: the limit is inclusive.
  auto allowed = run_async(client.get_program_accounts_in_place(key_of(9), config, body.size()));
  ASSERT_TRUE(allowed.has_value()) << allowed.error().debug();
  ASSERT_EQ(allowed->size(), 20u);
  // The index counts from zero, so 19 is the account made with k = 20. Checking the last one shows
  // that the end of the body was read.
  EXPECT_EQ(allowed->account(19).data, std::vector<std::uint8_t>(300, 20));
  // The call's own limit also works downwards: 1000 is below what the transport would allow.
  auto smaller = run_async(client.get_program_accounts_in_place(key_of(9), config, 1000));
  ASSERT_FALSE(smaller.has_value());
  EXPECT_NE(smaller.error().debug().find("larger than the limit of 1000 bytes"), std::string::npos)
      << smaller.error().debug();
  EXPECT_EQ(smaller.error().request, api::RpcRequest(RpcMethod::GetProgramAccounts));
}

}  // namespace
}  // namespace korbal_rpc_client::nonblocking
