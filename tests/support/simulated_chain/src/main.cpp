// korbal-simulated-chain: the simulated chain as a process, for the demo, the end-to-end tests and
// the pipeline benchmark. Prints "listening on http://127.0.0.1:PORT/" once it answers, runs until
// SIGTERM or SIGINT, then prints the requests it served, the most getBlock replies it had begun and
// not finished at once, overall and before the first block, the most getBlock requests it had
// received and not answered at once (and, with a send timeout, the clients it dropped). With
// --timeline it also prints a line for each slot produced and each getBlock received as they
// happen (SimulatedChainOptions::timeline).

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "korbal_simulated_chain/simulated_chain.hpp"

namespace {

using korbal::testing::SimulatedChainOptions;

// Whole milliseconds from 1 up. assign() refuses 0 for this kind, so an option whose default is 0
// is left off by not giving its flag.
struct Milliseconds {
  std::chrono::milliseconds SimulatedChainOptions::*member;
};
// A decimal fraction from 0 to 1, both ends allowed.
struct Share {
  double SimulatedChainOptions::*member;
};
// A whole number whose upper limit comes from the member's own type, so the port, a 16-bit member,
// takes at most 65535.
template <class T>
struct Count {
  T SimulatedChainOptions::*member;
};
// MIN or MIN-MAX milliseconds (0 allowed).
struct MillisecondRange {
  std::chrono::milliseconds SimulatedChainOptions::*low;
  std::chrono::milliseconds SimulatedChainOptions::*high;
};
// On when given alone; =0 or =1 when given with a value.
struct Switch {
  unsigned SimulatedChainOptions::*member;
};

// One row ties an option's name and help text to the member it sets, and the alternative held in
// target decides how the value is parsed. A new option of an existing kind needs only a row here
// and its member in SimulatedChainOptions; a new kind also needs a branch in assign().
struct Flag {
  std::string_view name;
  std::string_view help;
  std::variant<Count<std::uint64_t>, Count<std::uint16_t>, Count<unsigned>, Milliseconds, Share,
               MillisecondRange, Switch>
      target;
};

// usage() prints the rows in this order. The defaults named in the help are plain text and not
// read from SimulatedChainOptions, so a changed default has to be changed here as well. Names must
// be unique, since the search in main() keeps the last match.
const Flag flags[] = {
    {"--port", "port on 127.0.0.1; 0 picks a free one (default 0)",
     Count<std::uint16_t>{&SimulatedChainOptions::port}},
    {"--first-slot", "first slot with a block (default 1000)",
     Count<std::uint64_t>{&SimulatedChainOptions::first_slot}},
    {"--block-interval-ms", "a new slot every N ms (default 400)",
     Milliseconds{&SimulatedChainOptions::block_interval}},
    {"--transactions", "transactions per block (default 200)",
     Count<std::uint64_t>{&SimulatedChainOptions::transactions}},
    {"--watched-share", "share of transactions touching the watched programs (default 0.1)",
     Share{&SimulatedChainOptions::watched_share}},
    {"--deposit-accounts", "deposit-address accounts served (default 16)",
     Count<std::uint64_t>{&SimulatedChainOptions::deposit_accounts}},
    {"--pregenerated", "N slots exist from the start, served as fast as asked (default 0: timed)",
     Count<std::uint64_t>{&SimulatedChainOptions::pregenerated}},
    {"--distinct-blocks", "pregenerated mode: block texts in rotation (default 8)",
     Count<std::uint64_t>{&SimulatedChainOptions::distinct_blocks}},
    {"--grow-to-transactions",
     "pregenerated mode: after the warm-up the blocks grow to N transactions at the last slot "
     "(default 0: they do not grow)",
     Count<std::uint64_t>{&SimulatedChainOptions::grow_to_transactions}},
    {"--warm-up-share", "share of the slots whose blocks stay at --transactions (default 0.25)",
     Share{&SimulatedChainOptions::warm_up_share}},
    {"--grow-steps", "sizes the blocks grow in after the warm-up (default 8)",
     Count<std::uint64_t>{&SimulatedChainOptions::grow_steps}},
    {"--kept-blocks", "timed mode: recent blocks kept; older ones are generated again (default 64)",
     Count<std::uint64_t>{&SimulatedChainOptions::kept_blocks}},
    {"--skipped-share", "share of slots without a block (default 0)",
     Share{&SimulatedChainOptions::skipped_share}},
    {"--bare-every", "every Nth slot's block carries no transaction list (default 0: none)",
     Count<std::uint64_t>{&SimulatedChainOptions::bare_every}},
    {"--bridge-only",
     "(no value) the watched transactions touch the bridge program alone, with kinds it publishes",
     Switch{&SimulatedChainOptions::bridge_only}},
    {"--seed", "seed of everything generated (default 1)",
     Count<std::uint64_t>{&SimulatedChainOptions::seed}},
    {"--threads", "server threads (default 4)", Count<unsigned>{&SimulatedChainOptions::threads}},
    {"--compression", "1: gzip or deflate replies when the request accepts them; 0: never (default 1)",
     Count<unsigned>{&SimulatedChainOptions::compression}},
    {"--chunked",
     "1: replies carry HTTP/1.1 chunked transfer coding, compressed while sent, no Content-Length "
     "(default 0)",
     Count<unsigned>{&SimulatedChainOptions::chunked}},
    {"--send-timeout-ms", "drop a client whose socket takes no bytes for N ms (default 0: never)",
     Milliseconds{&SimulatedChainOptions::send_timeout}},
    {"--slow-slot", "this slot's block is answered only after --slow-slot-ms (default 0: none)",
     Count<std::uint64_t>{&SimulatedChainOptions::slow_slot}},
    {"--slow-slot-ms", "the delay of --slow-slot", Milliseconds{&SimulatedChainOptions::slow_slot_delay}},
    {"--failing-blocks-ms", "every getBlock fails for N ms from the first one (default 0: none)",
     Milliseconds{&SimulatedChainOptions::failing_blocks}},
    {"--refused-slots",
     "the first N slots' getBlock is refused as missing (-32009) for --refused-ms (default 0)",
     Count<std::uint64_t>{&SimulatedChainOptions::refused_slots}},
    {"--refused-ms", "how long --refused-slots are refused, from the first getBlock",
     Milliseconds{&SimulatedChainOptions::refused_for}},
    {"--empty-first-blocks", "pregenerated mode: the first N slots' blocks have no transactions (default 0)",
     Count<std::uint64_t>{&SimulatedChainOptions::empty_first_blocks}},
    {"--block-first-byte-ms",
     "MIN[-MAX]: every getBlock reply begins after a delay drawn from MIN to MAX ms (default 0)",
     MillisecondRange{&SimulatedChainOptions::block_first_byte_min,
                      &SimulatedChainOptions::block_first_byte_max}},
    {"--block-first-byte-from-bytes",
     "--block-first-byte-ms only for block replies of at least N bytes of JSON (default 0: every "
     "getBlock reply)",
     Count<std::uint64_t>{&SimulatedChainOptions::block_first_byte_from_bytes}},
    {"--stall-blocks",
     "(no value) every getBlock reply is begun (headers and 5 KB of its body) and then held until "
     "the client goes away",
     Switch{&SimulatedChainOptions::stall_blocks}},
    {"--stall-announced-bytes", "the Content-Length of a stalled reply (default 2097152)",
     Count<std::uint64_t>{&SimulatedChainOptions::stall_announced_bytes}},
    {"--trickle-blocks-ms",
     "every getBlock reply is begun as a stalled one, then sends one more byte every N ms until the "
     "client goes away (default 0: none)",
     Milliseconds{&SimulatedChainOptions::trickle_every}},
    {"--stall-for-ms",
     "the stall and the trickle apply only to getBlock requests received within N ms of the first "
     "(default 0: to all)",
     Milliseconds{&SimulatedChainOptions::stall_for}},
};

// Kept out of the table because it installs a function, which none of the target kinds can hold.
// main() and usage() therefore handle it separately.
constexpr std::string_view timeline_flag = "--timeline";
constexpr std::string_view timeline_help =
    "(no value) print \"produced SLOT UNIX_MS SIGNATURES\" for each slot made and \"getBlock SLOT "
    "UNIX_MS block|error|held\" for each getBlock received";

template <class T>
bool read_unsigned(std::string_view text, T& out) {
  // std::stoull would accept leading spaces and signs, so anything but digits is refused first.
  // The limit of 19 digits keeps the value below 2^64, so the conversion cannot throw for being
  // out of range; longer texts are refused even when zeros lead them.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos || text.size() > 19)
    return false;
  unsigned long long v = std::stoull(std::string(text));
  // For a 16-bit member 65535 passes and 65536 is refused, where the cast alone would turn it into
  // 0. On failure out keeps its old value.
  if (v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  return true;
}

// Parses the text by the kind of the flag's target and stores it through the member pointer.
// Returns false for a value that does not fit, and leaves the options as they were in that case,
// so the caller can report it.
bool assign(const Flag& flag, std::string_view text, SimulatedChainOptions& o) {
  return std::visit(
      [&](const auto& t) -> bool {
        using K = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<K, Milliseconds>) {
          std::uint64_t ms = 0;
          if (!read_unsigned(text, ms) || ms == 0) return false;
          o.*t.member = std::chrono::milliseconds(ms);
          return true;
        } else if constexpr (std::is_same_v<K, MillisecondRange>) {
          const auto dash = text.find('-');
          std::uint64_t low = 0;
          std::uint64_t high = 0;
          // For "20-50" the dash is at 2, which gives low 20 and high 50. Without a dash substr
          // takes the whole text and high becomes low, so the delay is fixed. "-50" fails here on
          // its empty first half, and "20-" and "50-20" fail on the second.
          if (!read_unsigned(text.substr(0, dash), low)) return false;
          if (dash == std::string_view::npos)
            high = low;
          else if (!read_unsigned(text.substr(dash + 1), high) || high < low)
            return false;
          // Both ends are stored only after both have been checked, so a refused range does not
          // leave half of itself behind.
          o.*t.low = std::chrono::milliseconds(low);
          o.*t.high = std::chrono::milliseconds(high);
          return true;
        } else if constexpr (std::is_same_v<K, Switch>) {
          if (text != "0" && text != "1") return false;
          o.*t.member = text == "1" ? 1 : 0;
          return true;
        } else if constexpr (std::is_same_v<K, Share>) {
          char* end = nullptr;
          // strtod reads up to a terminating null, which a string_view does not promise, hence the
          // copy.
          std::string s(text);
          double v = std::strtod(s.c_str(), &end);
          // An empty text needs its own test, since strtod then stops at the terminator just as it
          // does after a complete number. The negated comparison also refuses NaN, for which every
          // comparison is false; "0.5x" is refused because end stops at the x.
          if (s.empty() || *end != '\0' || !(v >= 0 && v <= 1)) return false;
          o.*t.member = v;
          return true;
        } else {
          // The three Count kinds end up here, and read_unsigned takes its limit from the type of
          // the member.
          return read_unsigned(text, o.*t.member);
        }
      },
      flag.target);
}

// Hands back the given status so that main() can print and return in one statement: help goes to
// stdout with 0, a wrong option to stderr with 2.
int usage(std::FILE* to, int status) {
  std::fprintf(to, "usage: korbal-simulated-chain [OPTION VALUE]...\n");
  for (const auto& f : flags)
    std::fprintf(to, "  %-20s %s\n", std::string(f.name).c_str(), std::string(f.help).c_str());
  std::fprintf(to, "  %-20s %s\n", std::string(timeline_flag).c_str(), std::string(timeline_help).c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  SimulatedChainOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage(stdout, 0);
    // Compared before the argument is split at "=", so only the bare flag matches; "--timeline=1"
    // goes on to the table search and is reported as unknown.
    if (arg == timeline_flag) {
      options.timeline = [](const std::string& line) {
        // The lock keeps a line and its newline together when several threads report at once.
        // Being static, the mutex is shared by all copies of this function object.
        static std::mutex mutex;
        std::lock_guard lock(mutex);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        // Flushed for each line, so that a program reading through a pipe gets it at once and not
        // when the buffer fills.
        std::fflush(stdout);
      };
      continue;
    }
    std::string_view value;
    bool inline_value = false;
    // Split at the first "=": "--seed=7" gives the name "--seed" and the value "7". For "--seed="
    // the value is empty but still counts as given, so it is refused below and the next argument
    // is not taken in its place.
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      inline_value = true;
    }
    const Flag* flag = nullptr;
    for (const auto& f : flags)
      if (f.name == arg) flag = &f;
    if (flag == nullptr) {
      std::fprintf(stderr, "korbal-simulated-chain: unknown option %s\n", argv[i]);
      return usage(stderr, 2);
    }
    // A switch given alone turns on and does not take the next argument. In "--bridge-only 0" the
    // 0 would thus be read as an option of its own and refused; "--bridge-only=0" turns it off.
    if (!inline_value && std::holds_alternative<Switch>(flag->target)) {
      value = "1";
    } else if (!inline_value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "korbal-simulated-chain: %s needs a value\n", std::string(arg).c_str());
        return 2;
      }
      // Advancing i keeps the value from being read as an option in the next round. It is taken as
      // it stands, even when it begins with dashes.
      value = argv[++i];
    }
    if (!assign(*flag, value, options)) {
      std::fprintf(stderr, "korbal-simulated-chain: invalid value for %s: '%s'\n", std::string(arg).c_str(),
                   std::string(value).c_str());
      return 2;
    }
  }

  // The server threads inherit the blocked signals, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // A signal that arrives while the chain is still being built stays pending, and sigwait returns
  // it as soon as it is reached.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    // Made inside the try block, so an exception from its constructor is printed and ends the
    // process with status 1. The chain lives until the end of that block, which lets the report
    // below still ask it for its figures.
    korbal::testing::SimulatedChain chain(options);
    fmt::print("listening on {}\n", chain.url());
    if (options.pregenerated > 0)
      fmt::print("slots {} to {} with {} transactions per block{}{}, {} deposit-address accounts\n",
                 options.first_slot, chain.current_slot(), options.transactions,
                 options.empty_first_blocks > 0
                     ? fmt::format(" (the first {} without any)", options.empty_first_blocks)
                     : std::string(),
                 options.grow_to_transactions > options.transactions
                     ? fmt::format(" growing to {} after the warm-up", options.grow_to_transactions)
                     : std::string(),
                 options.deposit_accounts);
    else
      fmt::print(
          "slots from {}, a new one every {} ms, {} transactions per block, {} deposit-address accounts\n",
          options.first_slot, options.block_interval.count(), options.transactions, options.deposit_accounts);
    // Output to a pipe is buffered in full, so without this a parent process waiting for the
    // address would see nothing while the chain runs.
    std::fflush(stdout);
    int signal = 0;
    // Takes the signal without running its default action, which would end the process here; the
    // report is printed and main() returns 0.
    sigwait(&stop_signals, &signal);
    std::string served;
    for (const auto& [method, n] : chain.served())
      served += fmt::format("{}{}={}", served.empty() ? "" : " ", method, n);
    fmt::print("served {}; latest slot {}\n", served.empty() ? "nothing" : served, chain.current_slot());
    // Read once, so the figures in the next two lines come from the same reading.
    const auto replies = chain.block_replies();
    fmt::print(
        "getBlock replies begun and unfinished at once: most {}, before the first block {} (of {} "
        "requests received before it)\n",
        replies.most, replies.most_before_first_block, replies.requests_before_first_block);
    fmt::print("getBlock requests received and unanswered at once: most {}\n", replies.requests_open_most);
    if (options.send_timeout.count() > 0)
      fmt::print("dropped clients={} (send timeout {} ms)\n", chain.dropped_clients(),
                 options.send_timeout.count());
    for (const auto& [method, bytes] : chain.served_bytes())
      fmt::print("body bytes {}: json={} wire={}\n", method, bytes.json, bytes.wire);
    std::fflush(stdout);
  } catch (const std::exception& e) {
    // Failures at run time end with 1, while mistakes on the command line end with 2, so a script
    // can tell them apart.
    std::fprintf(stderr, "korbal-simulated-chain: %s\n", e.what());
    return 1;
  }
  return 0;
}
