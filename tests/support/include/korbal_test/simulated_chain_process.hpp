#pragma once
// The simulated chain executable run from a test: started with its options, ready once it prints
// its URL.
//
//   auto chain = korbal::testing::start_simulated_chain({"--pregenerated", "20"});
//   ASSERT_TRUE(chain) << chain.error().debug();
//   ... --rpc-urls chain->url ...

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "korbal_test/service_process.hpp"

namespace korbal::testing {

struct SimulatedChainProcess {
  ServiceProcess process;
  std::string url;  // "http://127.0.0.1:PORT/"
};

// The korbal-simulated-chain built with this tree.
std::filesystem::path simulated_chain_binary();

// Starts the chain with `arguments` and waits (at most `timeout`: pregenerating large blocks
// takes a while) for its "listening on" line.
Result<SimulatedChainProcess> start_simulated_chain(
    std::vector<std::string> arguments, std::chrono::milliseconds timeout = std::chrono::seconds(120),
    std::filesystem::path executable = simulated_chain_binary());

}  // namespace korbal::testing
