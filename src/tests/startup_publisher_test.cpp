// Start-up of the built binary when the event publisher cannot be built: the process stops
// before it asks the chain anything, and its report keeps the broker's password to itself.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include "korbal_test/ports.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "korbal_fake_chain/fake_chain.hpp"
#include "korbal_test/temp_dir.hpp"

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A loopback port where nothing listens.
int refused_port() {
  return korbal::testing::free_loopback_port();
}

TEST(StartupPublisher, ABrokerThatIsDownStopsTheProcessBeforeAnyRpcRequest) {
  korbal::testing::FakeChain chain;
  chain.set_default("getSlot", korbal::testing::Reply::result(100));
  korbal::testing::TempDir dir;
  const std::string password = "s3cret-pw";
  std::string amqp_url =
      "amqp://indexer:" + password + "@127.0.0.1:" + std::to_string(refused_port()) + "/%2f";
  std::string cmd = "cd '" + dir.path().string() + "' && env -i AMQP_URL='" + amqp_url +
                    "' EVENTS_EXCHANGE_NAME=events REDIS_URL=redis://127.0.0.1:1/ RPC_URL='" + chain.url() +
                    "' timeout 60 '" KORBAL_INDEXER_BINARY "' >out.txt 2>err.txt";
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);

  std::string err = read_file(dir / "err.txt");
  std::string out = read_file(dir / "out.txt");
  EXPECT_TRUE(err.starts_with("[AmqpPublisherClient] Failed to declare exchange: ")) << err;
  EXPECT_NE(err.find("amqp://127.0.0.1:"), std::string::npos) << err;
  EXPECT_EQ((err + out).find(password), std::string::npos) << err << out;
  EXPECT_EQ(chain.request_count(), 0u);
}

}  // namespace
