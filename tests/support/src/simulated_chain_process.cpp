/*
 * Launches the simulated chain program and waits until it prints the URL it listens on. The result
 * pairs the running process with that URL, so the program lives as long as the result.
 */
#include "korbal_test/simulated_chain_process.hpp"

namespace korbal::testing {

std::filesystem::path simulated_chain_binary() {
  return KORBAL_SIMULATED_CHAIN_BINARY;
}

Result<SimulatedChainProcess> start_simulated_chain(std::vector<std::string> arguments,
                                                    std::chrono::milliseconds timeout,
                                                    std::filesystem::path executable) {
  ProcessOptions options;
  options.executable = std::move(executable);
  options.arguments = std::move(arguments);
  auto process = ServiceProcess::start(std::move(options));
  if (!process) return std::unexpected(std::move(process.error()));
  constexpr std::string_view listening_prefix = "listening on ";
  auto line = process->wait_for_line(listening_prefix, timeout);
  if (!line) {
    std::string why = process->running() ? "no URL within the timeout" : "it ended";
    // The process is local until success, so returning here kills a program that is still running;
    // its stderr is copied into the message first.
    return fail("The simulated chain did not start (" + why + "): " + process->output(Stream::Stderr));
  }
  // The prefix is 13 characters long and may stand anywhere in the line: found at 5, it makes the
  // URL start at 18.
  std::string url = line->substr(line->find(listening_prefix) + listening_prefix.size());
  return SimulatedChainProcess{std::move(*process), std::move(url)};
}

}  // namespace korbal::testing
