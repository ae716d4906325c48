#pragma once
// The protocol features known to this build (module korbal_feature_set): FEATURE_NAMES, a map from
// feature id to description, and ID, the SHA-256 of all feature ids in ascending byte order. Both
// are built once, on first access, safely from any number of threads.

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>

#include "korbal_sdk/pubkey.hpp"
#include "korbal_sdk/sha256.hpp"

namespace korbal::sdk::feature_set {

// One row of the feature table.
struct FeatureRow {
  std::string_view id;  // base58 text of the 32-byte feature id
  std::string_view description;
};

// The 51 rows of this build's table (deployment data of the followed chain).
std::span<const FeatureRow> feature_rows();

// FEATURE_NAMES: feature id -> description; a repeated id keeps its later row's description.
const std::unordered_map<Pubkey, std::string_view>& feature_names();

// ID: SHA-256 of the concatenated feature ids of feature_names(), sorted ascending.
const sha256::Digest& id();

// The identifier of any set of feature ids (the computation behind id(); order does not matter).
sha256::Digest compute_id(std::span<const Pubkey> ids);

// Bytes 0..3 of id() as a little-endian unsigned 32-bit integer, the feature-set field of the RPC
// client's version record.
std::uint32_t id_prefix_u32();

}  // namespace korbal::sdk::feature_set
