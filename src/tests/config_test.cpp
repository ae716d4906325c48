#include "config/config.hpp"

#include <map>

#include <gtest/gtest.h>

namespace korbal::indexer {
namespace {

const std::map<std::string, std::string>* g_env = nullptr;

const char* fake_env(const char* name) {
  auto it = g_env->find(name);
  return it == g_env->end() ? nullptr : it->second.c_str();
}

const std::map<std::string, std::string> required_options = {
    {"AMQP_URL", "amqp://b"}, {"EVENTS_EXCHANGE_NAME", "events"}, {"REDIS_URL", "redis://r"}};

std::variant<Config, ConfigExit> parse(std::vector<std::string> args,
                                       std::map<std::string, std::string> env) {
  g_env = &env;
  auto result = parse_config(args, fake_env);
  g_env = nullptr;
  return result;
}

Config parse_ok(std::vector<std::string> args, std::map<std::string, std::string> env) {
  auto r = parse(std::move(args), std::move(env));
  if (auto* exit = std::get_if<ConfigExit>(&r)) ADD_FAILURE() << exit->text;
  return std::get_if<Config>(&r) ? std::get<Config>(r) : Config{};
}

std::map<std::string, std::string> with_required(std::map<std::string, std::string> extra) {
  extra.insert(required_options.begin(), required_options.end());
  return extra;
}

TEST(Config, DefaultsWithOnlyTheRequiredOptions) {
  Config c = parse_ok({}, required_options);
  EXPECT_EQ(c.rpc_urls, std::vector<std::string>{default_rpc_url});
  EXPECT_EQ(c.network, "devnet");
  EXPECT_EQ(c.amqp_url, "amqp://b");
  EXPECT_EQ(c.events_exchange_name, "events");
  EXPECT_EQ(c.sqlite_path, "./block_states.db");
  EXPECT_TRUE(c.resume_from_db);
  EXPECT_EQ(c.start_slot, std::nullopt);
  EXPECT_EQ(c.db_commitment, "Finalized");
  EXPECT_EQ(c.redis_url, "redis://r");
  EXPECT_EQ(c.full_gpa_refresh_interval_secs, 300u);
}

TEST(Config, RpcUrlsSplitAndPrecedence) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> urls;
  } cases[] = {
      {{}, {{"RPC_URL", "a,b"}}, {"a", "b"}},
      {{"--rpc-urls", "c"}, {{"RPC_URL", "a,b"}}, {"c"}},
      {{}, {{"RPC_URL", ""}}, {""}},
      {{}, {{"RPC_URL", "a,"}}, {"a", ""}},
      {{}, {{"RPC_URL", "a,,b"}}, {"a", "", "b"}},
      {{"--rpc-urls", "a,b", "--rpc-urls=c"}, {}, {"a", "b", "c"}},
      {{"--rpc-urls", " a , b"}, {}, {" a ", " b"}},
      {{"--rpc-urls", "c", "--"}, {{"RPC_URL", "a"}}, {"c"}},  // a bare "--" ends the options
      {{"--"}, {{"RPC_URL", "a"}}, {"a"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ok(c.args, with_required(c.env)).rpc_urls, c.urls);
}

TEST(Config, ValuesFromEachSource) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    bool resume;
    std::optional<std::uint64_t> start;
    std::uint64_t interval;
  } cases[] = {
      {{}, {{"RESUME_FROM_DB", "false"}}, false, std::nullopt, 300},
      {{"--resume-from-db"}, {{"RESUME_FROM_DB", "false"}}, true, std::nullopt, 300},
      {{}, {{"RESUME_FROM_DB", "true"}}, true, std::nullopt, 300},
      {{}, {{"START_SLOT", "+7"}}, true, 7, 300},
      {{}, {{"START_SLOT", "18446744073709551615"}}, true, 18446744073709551615ull, 300},
      {{"--start-slot", "5"}, {{"START_SLOT", "9"}}, true, 5, 300},
      {{"--start-slot=0"}, {}, true, 0, 300},
      {{}, {{"FULL_GPA_REFRESH_INTERVAL_SECS", "0"}}, true, std::nullopt, 0},
      {{"--full-gpa-refresh-interval-secs", "+12"}, {}, true, std::nullopt, 12},
  };
  for (const auto& c : cases) {
    Config cfg = parse_ok(c.args, with_required(c.env));
    EXPECT_EQ(cfg.resume_from_db, c.resume);
    EXPECT_EQ(cfg.start_slot, c.start);
    EXPECT_EQ(cfg.full_gpa_refresh_interval_secs, c.interval);
  }
}

TEST(Config, TextOptionsAreTakenUnchanged) {
  Config c = parse_ok({"--amqp-url=", "--network", "anything", "--db-commitment", "whatever"},
                      with_required({{"AMQP_URL", "from-env"}, {"EVENTS_EXCHANGE_NAME", ""}}));
  EXPECT_EQ(c.amqp_url, "");  // the command line wins, and an empty value meets the requirement
  EXPECT_EQ(c.events_exchange_name, "");
  EXPECT_EQ(c.network, "anything");
  EXPECT_EQ(c.db_commitment, "whatever");
  EXPECT_EQ(parse_ok({}, with_required({{"AMQP_URL", "from-env"}})).amqp_url, "from-env");
}

TEST(Config, UsageErrorsExitWithStatus2AndNameTheOption) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::vector<std::string> texts;
    std::vector<std::string> hidden = {};  // parts of the arguments the text must not show
  } cases[] = {
      {{},
       {},
       {"error: the following required arguments were not provided:\n  --amqp-url <AMQP_URL>\n"
        "  --events-exchange-name <EVENTS_EXCHANGE_NAME>\n  --redis-url <REDIS_URL>\n",
        "Usage: korbal-program-indexer", "--help"}},
      {{}, with_required({{"RESUME_FROM_DB", "FALSE"}}), {"'FALSE'", "--resume-from-db", "true, false"}},
      {{}, with_required({{"RESUME_FROM_DB", "0"}}), {"'0'", "--resume-from-db"}},
      {{}, with_required({{"RESUME_FROM_DB", ""}}), {"''", "--resume-from-db"}},
      {{"--resume-from-db=false"}, required_options, {"'false'", "--resume-from-db"}},
      {{"--resume-from-db", "--resume-from-db"}, required_options, {"cannot be used multiple times"}},
      {{}, with_required({{"START_SLOT", "-1"}}), {"'-1'", "--start-slot <START_SLOT>"}},
      {{}, with_required({{"START_SLOT", ""}}), {"''", "--start-slot <START_SLOT>"}},
      {{}, with_required({{"START_SLOT", "18446744073709551616"}}), {"'18446744073709551616'", "too large"}},
      {{}, with_required({{"START_SLOT", " 5"}}), {"' 5'"}},
      {{}, with_required({{"START_SLOT", "0x10"}}), {"'0x10'"}},
      {{"--full-gpa-refresh-interval-secs", "1.5"},
       required_options,
       {"'1.5'", "--full-gpa-refresh-interval-secs"}},
      {{"--amqp-url", "a", "--amqp-url", "b"},
       required_options,
       {"'--amqp-url <AMQP_URL>' cannot be used multiple times"}},
      {{"--redis-url"}, required_options, {"a value is required for '--redis-url <REDIS_URL>'"}},
      {{"--redis-url", "--network", "x"},
       required_options,
       {"a value is required for '--redis-url <REDIS_URL>'"}},
      {{"--bogus"}, required_options, {"unexpected argument '--bogus'"}},
      {{"positional"}, required_options, {"unexpected argument 'positional'"}},
      {{"-x"}, required_options, {"unexpected argument '-x'"}},
      // What follows a bare "--" is an argument, and the service takes none.
      {{"--", "x"}, required_options, {"unexpected argument 'x' found"}},
      {{"--network", "n", "--", "--rpc-urls", "a"},
       required_options,
       {"unexpected argument '--rpc-urls' found"}},
      // An echoed URL shows its scheme, host and port only.
      {{"https://user:secret@rpc.example:8899/v1/api-key?token=t"},
       required_options,
       {"unexpected argument 'https://rpc.example:8899' found"},
       {"secret", "api-key", "token", "user"}},
      {{"--", "https://rpc.example/v1/api-key"}, required_options, {"'https://rpc.example'"}, {"api-key"}},
      {{"--start-slot", "http://h:1/api-key"}, required_options, {"'http://h:1'"}, {"api-key"}},
      {{"--amqp-url", "\xff\xfe"}, required_options, {"invalid UTF-8", "--amqp-url <AMQP_URL>"}},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args, c.env);
    auto* exit = std::get_if<ConfigExit>(&r);
    ASSERT_NE(exit, nullptr) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(exit->status, 2);
    EXPECT_FALSE(exit->to_stdout);
    EXPECT_TRUE(exit->text.starts_with("error: ")) << exit->text;
    for (const auto& t : c.texts)
      EXPECT_NE(exit->text.find(t), std::string::npos) << exit->text << "\nwants: " << t;
    for (const auto& t : c.hidden) EXPECT_EQ(exit->text.find(t), std::string::npos) << exit->text;
  }
}

TEST(Config, HelpListsEveryOptionInOrderAndExits0) {
  for (const char* flag : {"-h", "--help"}) {
    auto r = parse({flag}, {});
    auto& exit = std::get<ConfigExit>(r);
    EXPECT_EQ(exit.status, 0);
    EXPECT_TRUE(exit.to_stdout);
    std::size_t at = 0;
    for (const char* name :
         {"--rpc-urls <RPC_URLS>", "[env: RPC_URL]", "--network", "--amqp-url", "--events-exchange-name",
          "--sqlite-path", "--resume-from-db", "--start-slot", "--db-commitment", "--redis-url",
          "--full-gpa-refresh-interval-secs <FULL_GPA_REFRESH_INTERVAL_SECS>", "[default: 300]"}) {
      auto found = exit.text.find(name, at);
      ASSERT_NE(found, std::string::npos) << name;
      at = found;
    }
  }
}

}  // namespace
}  // namespace korbal::indexer
