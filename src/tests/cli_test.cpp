// The executable's behaviour at the command line: usage errors and help.

#include <sys/wait.h>
#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "korbal_test/temp_dir.hpp"

namespace {

struct Outcome {
  int status;
  std::string output;
};

// Runs the binary in an empty directory with an empty environment, capturing both streams.
Outcome run_binary(const std::string& args) {
  korbal::testing::TempDir dir;
  std::string cmd =
      "cd '" + dir.path().string() + "' && env -i '" KORBAL_INDEXER_BINARY "' " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Cli, NoOptionsIsAUsageErrorNamingTheRequiredOptions) {
  auto r = run_binary("");
  EXPECT_EQ(r.status, 2);
  for (const char* name :
       {"--amqp-url <AMQP_URL>", "--events-exchange-name <EVENTS_EXCHANGE_NAME>", "--redis-url <REDIS_URL>"})
    EXPECT_NE(r.output.find(name), std::string::npos) << r.output;
}

TEST(Cli, HelpExitsZero) {
  auto r = run_binary("--help");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("--full-gpa-refresh-interval-secs"), std::string::npos);
}

}  // namespace
