/*
 * Writes request configs as JSON objects, with keys in the order of the set calls. Absent optional
 * fields appear as null, except the commitment, whose own fields are merged into the same object
 * and so leave no key when it is absent.
 */
#include "korbal_rpc_client_api/config.hpp"

#include "korbal_sdk/json/write.hpp"

namespace korbal_rpc_client_api {

namespace json = korbal::sdk::json;

json::Document RpcBlockConfig::serialize() const {
  json::Document o = json::Document::object();
  o.set("encoding", json::write(encoding));
  o.set("transactionDetails", json::write(transaction_details));
  o.set("rewards", json::write(rewards));
  json::write_fields_into(o, commitment);
  o.set("maxSupportedTransactionVersion", json::write(max_supported_transaction_version));
  return o;
}

// Adds to an object the caller already started, so that the program accounts config can hold these
// keys flat among its own.
void RpcAccountInfoConfig::write_fields_into(json::Document& o) const {
  o.set("encoding", json::write(encoding));
  o.set("dataSlice", json::write(data_slice));
  json::write_fields_into(o, commitment);
  o.set("minContextSlot", json::write(min_context_slot));
}

json::Document RpcAccountInfoConfig::serialize() const {
  json::Document o = json::Document::object();
  write_fields_into(o);
  return o;
}

json::Document RpcProgramAccountsConfig::serialize() const {
  json::Document o = json::Document::object();
  // Stays null when there are no filters set; a set but empty list is written as [] instead.
  json::Document list;
  if (filters) {
    list = json::Document::array();
    for (const auto& f : *filters) list.push_back(f.serialize());
  }
  o.set("filters", std::move(list));
  account_config.write_fields_into(o);
  o.set("withContext", json::write(with_context));
  o.set("sortResults", json::write(sort_results));
  return o;
}

}  // namespace korbal_rpc_client_api
