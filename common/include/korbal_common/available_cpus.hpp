#pragma once
// How many CPUs this process may run on; sizes the connection pools.

#include <cstddef>

namespace korbal::common {

// The CPUs in this process's affinity mask (not every CPU of the machine), counted once per
// process; at least 1.
std::size_t available_cpus();

}  // namespace korbal::common
