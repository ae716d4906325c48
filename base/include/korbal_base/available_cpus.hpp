#pragma once
// How many CPUs this process may run on; sizes the connection pools.

#include <cstddef>

namespace korbal::common {

// The CPUs in this process's affinity mask (not every CPU of the machine) at the time of the
// call; at least 1. Each pool counts them once, when it is built.
std::size_t available_cpus();

}  // namespace korbal::common
