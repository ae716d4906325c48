/*
 * Turns command-line arguments and environment variables into a Config, or into the text and exit
 * status the process must end with. One table row per option drives parsing, messages and help, so
 * these agree on names and defaults. parse_config works in three passes over state indexed like
 * the table: it collects raw values from the arguments, fills the gaps from the environment or
 * defaults, then checks and converts everything into the Config members. Any error returns at
 * once, so a Config comes back only when all passes succeed. Config::parse alone prints and exits.
 */
#include "config/config.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <variant>

#include <fmt/format.h>

#include "config/utf8.hpp"
#include "korbal_base/url.hpp"

namespace korbal::indexer {
namespace {

// kind() casts the index of the Target variant to this enum, so a new kind needs its place in both
// lists at the same position.
enum class Kind { Text, List, Flag, Unsigned, OptionalUnsigned };

// One row per option, in the order of the fields of Config, which is also the order of the
// help text.
// The Config member an option fills; its type tells the option's kind (the alternatives are in the
// order of Kind).
using Target = std::variant<std::string Config::*, std::vector<std::string> Config::*, bool Config::*,
                            std::uint64_t Config::*, std::optional<std::uint64_t> Config::*>;

struct OptionSpec {
  const char* long_name;
  const char* env;
  const char* value_name;    // nullptr for the flag
  const char* default_text;  // nullptr: no default (required unless optional)
  const char* help;
  Target target;

  Kind kind() const { return static_cast<Kind>(target.index()); }
};

// A row of an existing kind needs no parser change: the member pointer selects both the conversion
// and the destination.
constexpr OptionSpec option_table[] = {
    {"--rpc-urls", "RPC_URL", "RPC_URLS", default_rpc_url,
     "JSON-RPC endpoint URLs, comma separated; may be repeated", &Config::rpc_urls},
    {"--network", "NETWORK", "NETWORK", "devnet", "Network name (informational)", &Config::network},
    {"--amqp-url", "AMQP_URL", "AMQP_URL", nullptr, "AMQP broker URL", &Config::amqp_url},
    {"--events-exchange-name", "EVENTS_EXCHANGE_NAME", "EVENTS_EXCHANGE_NAME", nullptr,
     "Name of the fanout exchange the events are published to", &Config::events_exchange_name},
    {"--sqlite-path", "SQLITE_PATH", "SQLITE_PATH", "./block_states.db", "Path of the slot-state database",
     &Config::sqlite_path},
    {"--resume-from-db", "RESUME_FROM_DB", nullptr, "true",
     "Resume after the highest completed slot in the database (RESUME_FROM_DB=false turns it off)",
     &Config::resume_from_db},
    {"--start-slot", "START_SLOT", "START_SLOT", nullptr, "Slot to start after when the database gives none",
     &Config::start_slot},
    {"--db-commitment", "DB_COMMITMENT", "DB_COMMITMENT", "Finalized",
     "Commitment label of the stored slot states", &Config::db_commitment},
    {"--redis-url", "REDIS_URL", "REDIS_URL", nullptr, "Redis URL", &Config::redis_url},
    {"--full-gpa-refresh-interval-secs", "FULL_GPA_REFRESH_INTERVAL_SECS", "FULL_GPA_REFRESH_INTERVAL_SECS",
     "300", "Seconds between full deposit-address reloads; 0 turns them off",
     &Config::full_gpa_refresh_interval_secs},
};

// A Text option without a default must be given. The optional number also has no default, but its
// absence is stored as nullopt, so it is not required.
bool required(const OptionSpec& o) {
  return o.default_text == nullptr && o.kind() == Kind::Text;
}

std::string display(const OptionSpec& o) {
  return o.value_name ? fmt::format("{} <{}>", o.long_name, o.value_name) : std::string(o.long_name);
}

std::string usage_line() {
  std::string line = "Usage: korbal-program-indexer [OPTIONS]";
  for (const auto& o : option_table)
    if (required(o)) {
      line += ' ';
      line += display(o);
    }
  return line;
}

// A given text as a usage error echoes it: a URL as scheme://host:port only, since URLs carry
// credentials and API keys.
std::string shown(std::string_view text) {
  // Text without "://" is echoed unchanged.
  return text.find("://") == std::string_view::npos ? std::string(text) : korbal::redact_url(text);
}

ConfigExit usage_error(const std::string& message) {
  return {2, false,
          fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line())};
}

// A decimal unsigned 64-bit number with an optional leading "+"; the error text otherwise.
std::optional<std::string> read_unsigned(std::string_view text, std::uint64_t& out) {
  // Only one sign is dropped: "+5" reads as 5, "++5" fails on the second plus, and "+" alone is
  // reported as empty.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return "cannot parse integer from empty string";
  for (char c : text)
    if (c < '0' || c > '9') return "invalid digit found in string";
  // Only digits reach this call, so the failure left is overflow: 18446744073709551615 still fits,
  // one more gives result_out_of_range.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) return "number too large to fit in target type";
  if (ec != std::errc() || end != text.data() + text.size()) return "invalid digit found in string";
  return std::nullopt;
}

// The raw values of one option and whether they came from the command line.
struct Given {
  // Holds several entries only when a List option is repeated, and stays empty for a Flag, which
  // uses flag_set instead.
  std::vector<std::string> values;
  bool from_command_line = false;
  bool flag_set = false;
};

}  // namespace

std::string config_help() {
  std::string out = "Follows the Korbal chain and publishes the watched programs' instructions as events\n\n";
  out += usage_line() + "\n\nOptions:\n";
  for (const auto& o : option_table) {
    out += fmt::format("      {}\n          {}\n          [env: {}]", display(o), o.help, o.env);
    if (o.default_text) out += fmt::format(" [default: {}]", o.default_text);
    out += "\n";
  }
  out += "  -h, --help\n          Print help\n";
  return out;
}

std::variant<Config, ConfigExit> parse_config(const std::vector<std::string>& args,
                                              const char* (*env)(const char*)) {
  constexpr std::size_t n_options = std::size(option_table);
  Given given[n_options];

  // The command line: long options only, each value after "=" or as the next argument.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help wins over whatever follows it and over missing required options, but an error in an
    // earlier argument has already returned.
    if (arg == "-h" || arg == "--help") return ConfigExit{0, true, config_help()};
    // A bare "--" ends the options; the service takes no other arguments.
    if (arg == "--" && i + 1 == args.size()) break;
    // After the check above, a "--" here has a successor, so reading the next element stays in
    // range and the message names that argument.
    const std::string& stray = arg == "--" ? args[i + 1] : arg;
    if (arg == "--" || !arg.starts_with("--"))
      return usage_error(fmt::format("unexpected argument '{}' found", shown(stray)));
    auto eq = arg.find('=');
    std::string name = arg.substr(0, eq);
    std::size_t k = 0;
    while (k < n_options && name != option_table[k].long_name) ++k;
    if (k == n_options) return usage_error(fmt::format("unexpected argument '{}' found", shown(name)));
    const OptionSpec& o = option_table[k];
    Given& g = given[k];
    if (g.from_command_line && o.kind() != Kind::List)
      return usage_error(fmt::format("the argument '{}' cannot be used multiple times", display(o)));
    // Makes the second pass skip this option, so a list given here replaces the environment's list
    // instead of extending it.
    g.from_command_line = true;
    if (o.kind() == Kind::Flag) {
      if (eq != std::string::npos)
        return usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                       shown(arg.substr(eq + 1)), display(o)));
      g.flag_set = true;
      continue;
    }
    std::string value;
    if (eq != std::string::npos) {
      // "--network=" gives an empty value, which counts as given.
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
      // The increment consumes the value so the loop does not read it as an option. Only a leading
      // "--" is refused, so "-5" or even "-h" is taken as a value here; one that starts with "--"
      // needs the "=" form.
      value = args[++i];
    } else {
      return usage_error(fmt::format("a value is required for '{}' but none was supplied", display(o)));
    }
    g.values.push_back(std::move(value));
  }

  // The environment, then the defaults, for every option not on the command line.
  std::vector<std::string> missing;
  for (std::size_t k = 0; k < n_options; ++k) {
    const OptionSpec& o = option_table[k];
    Given& g = given[k];
    if (g.from_command_line) continue;
    if (const char* v = env(o.env)) {
      if (o.kind() == Kind::Flag) {
        std::string_view text = v;
        // The match is exact: "TRUE", "1" and an empty value are errors.
        if (text != "true" && text != "false")
          return usage_error(fmt::format("invalid value '{}' for '{}'\n  [possible values: true, false]",
                                         shown(text), display(o)));
        g.flag_set = text == "true";
      } else {
        g.values.emplace_back(v);
      }
    } else if (o.kind() == Kind::Flag) {
      g.flag_set = true;  // the default is true
    } else if (o.default_text) {
      g.values.emplace_back(o.default_text);
    } else if (required(o)) {
      // Collected rather than returned, so one message lists every missing option in table order.
      missing.push_back(display(o));
    }
  }
  if (!missing.empty()) {
    std::string text = "the following required arguments were not provided:";
    for (const auto& m : missing) text += "\n  " + m;
    return usage_error(text);
  }

  Config config;
  for (std::size_t k = 0; k < n_options; ++k) {
    const OptionSpec& o = option_table[k];
    Given& g = given[k];
    // Runs before the number is read, so the message below never echoes a numeric value that is
    // not valid UTF-8.
    for (const auto& v : g.values)
      if (!valid_utf8(v))
        return usage_error(fmt::format("invalid UTF-8 was detected in the value of '{}'", display(o)));
    std::uint64_t number = 0;
    if ((o.kind() == Kind::Unsigned || o.kind() == Kind::OptionalUnsigned) && !g.values.empty()) {
      if (auto why = read_unsigned(g.values.front(), number))
        return usage_error(
            fmt::format("invalid value '{}' for '{}': {}", shown(g.values.front()), display(o), *why));
    }
    switch (o.kind()) {
      case Kind::List:
        // Every raw value is split at each ","; empty pieces stay.
        for (const auto& raw : g.values) {
          // "a,,b" becomes "a", "", "b", and an empty value becomes one empty piece. For the last
          // piece comma is npos, and substr cuts the oversized count at the end of the text.
          std::size_t begin = 0;
          for (;;) {
            auto comma = raw.find(',', begin);
            (config.*std::get<std::vector<std::string> Config::*>(o.target))
                .push_back(raw.substr(begin, comma - begin));
            if (comma == std::string::npos) break;
            begin = comma + 1;
          }
        }
        break;
      case Kind::Text:
        // front() is valid because a Text option without any value was reported as missing above.
        config.*std::get<std::string Config::*>(o.target) = g.values.front();
        break;
      case Kind::Flag:
        config.*std::get<bool Config::*>(o.target) = g.flag_set;
        break;
      case Kind::Unsigned:
        config.*std::get<std::uint64_t Config::*>(o.target) = number;
        break;
      case Kind::OptionalUnsigned:
        config.*std::get<std::optional<std::uint64_t> Config::*>(o.target) =
            g.values.empty() ? std::nullopt : std::optional(number);
        break;
    }
  }
  return config;
}

Config Config::parse(int argc, char** argv) {
  // Skips the program name; with argc 0 the range is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // The lambda adapts the return type, since getenv returns char* and the parameter is a pointer
  // to a function returning const char*.
  auto result = parse_config(args, [](const char* name) -> const char* { return std::getenv(name); });
  if (auto* config = std::get_if<Config>(&result)) return std::move(*config);
  const auto& exit = std::get<ConfigExit>(result);
  std::fputs(exit.text.c_str(), exit.to_stdout ? stdout : stderr);
  std::fflush(nullptr);
  std::exit(exit.status);
}

}  // namespace korbal::indexer
