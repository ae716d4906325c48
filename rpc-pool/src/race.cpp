#include "korbal_rpc_pool/race.hpp"

#include <fmt/format.h>

#include "korbal_base/log.hpp"

namespace korbal::common::detail {

std::string report_thrown_call(std::size_t index, const std::exception_ptr& thrown) {
  std::string what = "an exception of unknown type";
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  static const auto logger = korbal::log::target("common::korbal_rpc_pool");
  logger->error("The call to endpoint {} of a race threw: {}", index, what);
  return fmt::format("The call to endpoint {} threw: {}", index, what);
}

}  // namespace korbal::common::detail
