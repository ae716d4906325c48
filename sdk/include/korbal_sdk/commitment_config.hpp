#pragma once
// How final the data of an answer must be, as the RPC client writes it into its requests
// (written only, never read).

#include <array>
#include <cstdint>
#include <string_view>

#include "korbal_sdk/describe.hpp"
#include "korbal_sdk/json/write.hpp"

namespace korbal::sdk {

enum class CommitmentLevel : std::uint8_t { Processed, Confirmed, Finalized };

template <>
struct Describe<CommitmentLevel> {
  static constexpr std::string_view name = "CommitmentLevel";
  static constexpr std::array variants{
      Variant{.name = "Processed", .json = "processed"},
      Variant{.name = "Confirmed", .json = "confirmed"},
      Variant{.name = "Finalized", .json = "finalized"},
  };
};

struct CommitmentConfig {
  CommitmentLevel commitment = CommitmentLevel::Finalized;

  // {"commitment":"confirmed"}. A request configuration embeds it with json::write_fields_into.
  json::Document serialize() const { return json::write(*this); }
  bool operator==(const CommitmentConfig&) const = default;
};

template <>
struct Describe<CommitmentConfig> {
  static constexpr auto record =
      record_of<CommitmentConfig>("CommitmentConfig", required("commitment", &CommitmentConfig::commitment));
};

}  // namespace korbal::sdk
