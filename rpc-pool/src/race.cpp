/*
 * Turns an exception thrown by one call of a race into error text, logging the same throw at ERROR
 * before the text is returned.
 */
#include "korbal_rpc_pool/race.hpp"

#include <fmt/format.h>

#include "korbal_base/log.hpp"
#include "korbal_base/thrown.hpp"

namespace korbal::common::detail {

std::string report_thrown_call(std::size_t index, const std::exception_ptr& thrown) {
  const std::string what = thrown_text(thrown);
  // Static, so the logger is looked up on the first throw and kept.
  static const auto logger = korbal::log::target("common::korbal_rpc_pool");
  logger->error("The call to endpoint {} of a race threw: {}", index, what);
  return fmt::format("The call to endpoint {} threw: {}", index, what);
}

}  // namespace korbal::common::detail
