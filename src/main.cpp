// Process entry of korbal-program-indexer.

#include "startup/service_components.hpp"
#include "startup/startup.hpp"

// Hands the command line to run_process, with a factory for the service's components.
int main(int argc, char** argv) {
  using namespace korbal::indexer;
  // The components are built inside the callback because they need the Runtime passed to it.
  run_process(argc, argv, [](korbal::Runtime& runtime) -> std::unique_ptr<Components> {
    return std::make_unique<ServiceComponents>(runtime);
  });
}
