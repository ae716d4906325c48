/*
 * Counts the CPUs the calling thread may run on, falling back to the hardware's count, and to 1 if
 * that is unknown.
 */
#include "korbal_base/available_cpus.hpp"

#include <algorithm>
#include <thread>

#include <sched.h>

namespace korbal::common {

std::size_t available_cpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  std::size_t n = 0;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0) n = static_cast<std::size_t>(CPU_COUNT(&cpus));
  if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
  return n;
}

}  // namespace korbal::common
