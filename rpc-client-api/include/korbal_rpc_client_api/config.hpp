#pragma once
// The configuration objects of the RPC calls. Each is written as a JSON object whose keys follow
// the field order; an absent optional is written as null, except the commitment, which is not a
// nested object but the key "commitment" of the object itself, left out when absent.

#include <cstdint>
#include <optional>
#include <vector>

#include "korbal_rpc_client_api/filter.hpp"
#include "korbal_sdk/account.hpp"
#include "korbal_sdk/commitment_config.hpp"
#include "korbal_sdk/json/value.hpp"
#include "korbal_sdk/transaction_encoding.hpp"

namespace korbal_rpc_client_api {

using korbal::sdk::CommitmentConfig;
using korbal::sdk::CommitmentLevel;

// The configuration of getBlock.
struct RpcBlockConfig {
  std::optional<korbal::sdk::UiTransactionEncoding> encoding;
  std::optional<korbal::sdk::TransactionDetails> transaction_details;
  std::optional<bool> rewards;
  std::optional<CommitmentConfig> commitment;
  std::optional<std::uint8_t> max_supported_transaction_version;

  korbal::sdk::json::Document serialize() const;
};

// The configuration of getAccountInfo, and the account part of getProgramAccounts'.
struct RpcAccountInfoConfig {
  std::optional<korbal::sdk::UiAccountEncoding> encoding;
  std::optional<korbal::sdk::UiDataSliceConfig> data_slice;
  std::optional<CommitmentConfig> commitment;
  std::optional<std::uint64_t> min_context_slot;

  korbal::sdk::json::Document serialize() const;
  // Writes the keys into an existing object, in order.
  void write_fields_into(korbal::sdk::json::Document& object) const;
};

// The configuration of getProgramAccounts: the account keys stand directly after "filters".
struct RpcProgramAccountsConfig {
  std::optional<std::vector<RpcFilterType>> filters;
  RpcAccountInfoConfig account_config;
  std::optional<bool> with_context;
  std::optional<bool> sort_results;

  korbal::sdk::json::Document serialize() const;
};

inline CommitmentConfig commitment_of(CommitmentLevel level) {
  return CommitmentConfig{level};
}

}  // namespace korbal_rpc_client_api
