#pragma once
// The service's ten options. Each comes from the command line, else from its environment
// variable (an empty value counts as set), else from its default.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korbal::indexer {

// The built-in endpoint used when neither --rpc-urls nor RPC_URL is given.
inline constexpr const char* default_rpc_url = "https://rpc.devnet.korbal.network";

struct Config {
  std::vector<std::string> rpc_urls;
  std::string network;
  std::string amqp_url;
  std::string events_exchange_name;
  std::string sqlite_path;
  bool resume_from_db = true;
  std::optional<std::uint64_t> start_slot;
  std::string db_commitment;
  std::string redis_url;
  std::uint64_t full_gpa_refresh_interval_secs = 300;

  // Reads the process arguments and environment. On a usage error it prints the error on
  // standard error and ends the process with status 2; for --help it prints the help on
  // standard output and ends with status 0.
  static Config parse(int argc, char** argv);
};

// The outcome of reading the options when the process must end instead: the text to print,
// where to print it, and the exit status.
struct ConfigExit {
  int status;
  bool to_stdout;
  std::string text;
};

// Reads the options from `args` (without the program name) and from `env` (nullptr for an
// unset variable). Config::parse is this with the real process inputs.
std::variant<Config, ConfigExit> parse_config(const std::vector<std::string>& args,
                                              const char* (*env)(const char*));

// The help text.
std::string config_help();

}  // namespace korbal::indexer
