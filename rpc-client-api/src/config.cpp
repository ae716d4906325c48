#include "korbal_rpc_client_api/config.hpp"

#include <boost/json/object.hpp>

namespace korbal_rpc_client_api {
namespace {

std::string_view level_text(CommitmentConfig::Level level) {
  switch (level) {
    case CommitmentConfig::Level::Processed:
      return "processed";
    case CommitmentConfig::Level::Confirmed:
      return "confirmed";
    case CommitmentConfig::Level::Finalized:
      break;
  }
  return "finalized";
}

}  // namespace

boost::json::value commitment_json(const CommitmentConfig& commitment) {
  boost::json::object o;
  o["commitment"] = level_text(commitment.commitment);
  return o;
}

}  // namespace korbal_rpc_client_api
