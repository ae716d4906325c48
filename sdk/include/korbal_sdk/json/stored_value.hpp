#pragma once
// A kept JSON value (a member that holds whatever JSON it was given, null included) inside a block:
// a Boost tree built in the block's storage (block_storage.hpp), seen through a view that is
// trivially destructible like the block's other members. Equality and the debug form (its compact
// JSON text) are those of json::Document.

#include <string>

#include <boost/json/value.hpp>

#include "korbal_sdk/block_storage.hpp"
#include "korbal_sdk/json/value.hpp"

namespace korbal::sdk::json {

class StoredValue {
 public:
  StoredValue() = default;  // JSON null
  // A copy of `v` built in `storage`.
  static StoredValue copy_of(const boost::json::value& v, BlockStorage& storage);
  // Takes `v`, whose memory is already the storage's (built with storage.json_resource()).
  static StoredValue adopt(boost::json::value&& v, BlockStorage& storage);

  Node root() const { return Node(raw()); }
  const boost::json::value& raw() const;
  std::string serialize() const;

  bool operator==(const StoredValue& other) const { return raw() == other.raw(); }

 private:
  const boost::json::value* v_ = nullptr;
};

}  // namespace korbal::sdk::json
