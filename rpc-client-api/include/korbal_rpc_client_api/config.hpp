#pragma once
// The configuration objects of the RPC calls, written as JSON objects with their keys in a fixed
// order: an absent optional is written as null, except the commitment, which is left out.

#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

namespace korbal_rpc_client_api {

// Stand-in for the data model's commitment level until it lands.
struct CommitmentConfig {
  enum class Level : std::uint8_t { Processed, Confirmed, Finalized };
  Level commitment = Level::Finalized;
  static CommitmentConfig processed() { return {Level::Processed}; }
  static CommitmentConfig confirmed() { return {Level::Confirmed}; }
  static CommitmentConfig finalized() { return {Level::Finalized}; }
  bool operator==(const CommitmentConfig&) const = default;
};

// {"commitment": "<level>"}
boost::json::value commitment_json(const CommitmentConfig& commitment);

}  // namespace korbal_rpc_client_api
