// getBlock replies read straight from the body must give exactly what the general reading of the
// reply gives: the same block, or the same error.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "korbal_base/log.hpp"
#include "korbal_base/runtime.hpp"
#include "korbal_fake_chain/fake_chain.hpp"
#include "korbal_rpc_client/http_sender.hpp"
#include "korbal_rpc_client/nonblocking/rpc_client.hpp"
#include "korbal_sdk/debug.hpp"
#include "korbal_test/async.hpp"
#include "korbal_test_blocks/blocks.hpp"

namespace korbal_rpc_client::nonblocking {
namespace {

using korbal::testing::FakeChain;
using korbal::testing::Reply;
using korbal::testing::run_async;

// The HTTP transport without its own block reading: getBlock takes the general path.
class GeneralSender final : public RpcSender {
 public:
  explicit GeneralSender(std::string url) : inner_(std::move(url)) {}
  boost::asio::awaitable<SendResult> send(korbal_rpc_client_api::RpcRequest request,
                                          boost::json::value params) override {
    return inner_.send(request, std::move(params));
  }
  RpcTransportStats get_transport_stats() const override { return inner_.get_transport_stats(); }
  std::string url() const override { return inner_.url(); }

 private:
  HttpSender inner_;
};

// `reply` with arrays nested inside the first kept `parsed` object, so that the whole reply nests
// exactly `depth` levels deep.
std::string nested_to(std::string reply, std::size_t depth) {
  const std::size_t at = reply.find('{', reply.find("\"parsed\":")) + 1;
  std::size_t open = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < at; ++i) {
    const char c = reply[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++open;
    } else if (c == '}' || c == ']') {
      --open;
    }
  }
  const std::size_t arrays = depth - open;
  return reply.insert(at, "\"deep\":" + std::string(arrays, '[') + std::string(arrays, ']') + ",");
}

std::string outcome(const RpcClient& client) {
  korbal_rpc_client_api::RpcBlockConfig config;
  auto block = run_async(client.get_block_with_config(7, config));
  if (!block) return "error: " + block.error().debug();
  return korbal::sdk::debug::format(*block);
}

TEST(GetBlockReply, ReadInPlaceAgreesWithTheGeneralReading) {
  const std::string block = korbal::testing::block_fixture("legacy_parsed");
  const std::string batched = korbal::testing::block_fixture("batched_raw");
  const std::string bodies[] = {
      R"({"jsonrpc":"2.0","result":)" + block + R"(,"id":0})",
      R"({"jsonrpc":"2.0","id":"x","result":)" + block + "}",
      " {\n \"result\" : " + batched + " ,\n \"id\" : -3 , \"jsonrpc\":\"2.0\" }\n",
      R"({"result":)" + block + "}",
      // A repeated result keeps its last value; an error wins over the result.
      R"({"jsonrpc":"2.0","result":null,"result":)" + block + R"(,"id":0})",
      R"({"jsonrpc":"2.0","result":)" + block + R"(,"result":)" + batched + R"(,"id":0})",
      R"({"jsonrpc":"2.0","result":)" + block + R"(,"error":{"code":-32009,"message":"skipped"},"id":0})",
      R"({"jsonrpc":"2.0","error":{"code":-32004,"message":"gone"},"result":)" + block + "}",
      // Not a block, not a reply, not JSON.
      R"({"jsonrpc":"2.0","result":null,"id":0})",
      R"({"jsonrpc":"2.0","result":{"blockhash":7},"id":0})",
      R"({"jsonrpc":"2.0","result":)" + korbal::testing::block_fixture("bad_entry") + R"(,"id":0})",
      R"({"jsonrpc":"2.0","result":{"x":1,"id":0})",
      R"({"jsonrpc":"2.0","result":)" + block + R"(,"id":0}})",
      R"({"jsonrpc":"2.0","result":)" + block + R"(,"id":01})",
      R"({"jsonrpc":"2.0","result":)" + block + R"(,"id":0} x)",
      R"({"jsonrpc":"2.0","result":)" + block + R"(,"id":nul})",
      R"({"jsonrpc":"2.\u0030","result":)" + block + R"(,"id":0})",
      R"(["result",)" + block + "]",
      "",
      // Raw JSON nested to the depth cap, counted over the whole reply: at it, and past it.
      nested_to(R"({"jsonrpc":"2.0","result":)" + block + R"(,"id":0})", 512),
      nested_to(R"({"jsonrpc":"2.0","result":)" + block + R"(,"id":0})", 513),
  };
  FakeChain chain;
  RpcClient fast(chain.url());
  RpcClient general(std::make_unique<GeneralSender>(chain.url()), fast.commitment());
  for (const auto& body : bodies) {
    chain.set_default("getBlock", Reply::raw(body));
    EXPECT_EQ(outcome(fast), outcome(general)) << body.substr(0, 60);
  }
  chain.set_default("getBlock", Reply::raw(bodies[0]));
  EXPECT_FALSE(outcome(fast).starts_with("error: "));
  // The cap itself: a reply 512 levels deep is read, one level more is not.
  chain.set_default("getBlock", Reply::raw(nested_to(bodies[0], 512)));
  EXPECT_FALSE(outcome(fast).starts_with("error: "));
  chain.set_default("getBlock", Reply::raw(nested_to(bodies[0], 513)));
  EXPECT_TRUE(outcome(fast).starts_with("error: "));
}

TEST(GetBlockReply, LargeGeneratedBlockIsReadInPlace) {
  korbal::testing::LargeBlockOptions options;
  options.transactions = 300;
  options.rpc_envelope = true;
  FakeChain chain;
  chain.set_default("getBlock", Reply::raw(korbal::testing::make_large_block_json(options)));
  RpcClient fast(chain.url());
  RpcClient general(std::make_unique<GeneralSender>(chain.url()), fast.commitment());
  const std::string read = outcome(fast);
  EXPECT_FALSE(read.starts_with("error: ")) << read.substr(0, 200);
  EXPECT_EQ(read, outcome(general));
}

// For each line of the sender's block reads: whether it was written on a thread of the runtime.
class ReadThreads : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<bool> on_runtime() {
    std::lock_guard lock(mutex_);
    return on_runtime_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.payload.data(), msg.payload.size()).starts_with("Read a block reply"))
      on_runtime_.push_back(korbal::testing::test_runtime().executor().running_in_this_thread());
  }
  void flush_() override {}

 private:
  std::vector<bool> on_runtime_;
};

TEST(GetBlockReply, IsReadOffTheRuntimeThreads) {
  auto logger = korbal::log::target("korbal_rpc_client::http_sender");
  // Added before any call of this test logs through the logger.
  auto threads = std::make_shared<ReadThreads>();
  logger->sinks().push_back(threads);
  const auto level = logger->level();
  logger->set_level(spdlog::level::trace);
  FakeChain chain;
  RpcClient client(chain.url());
  // A block read in place, and one read through the general reading.
  chain.push("getBlock", Reply::raw(R"({"jsonrpc":"2.0","result":)" +
                                    korbal::testing::block_fixture("legacy_parsed") + R"(,"id":0})"));
  chain.push("getBlock", Reply::raw(R"({"jsonrpc":"2.0","result":)" +
                                    korbal::testing::block_fixture("bad_entry") + R"(,"id":0})"));
  EXPECT_FALSE(outcome(client).starts_with("error: "));
  EXPECT_TRUE(outcome(client).starts_with("error: "));
  logger->set_level(level);
  logger->sinks().pop_back();
  EXPECT_EQ(threads->on_runtime(), (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace korbal_rpc_client::nonblocking
