#include "korbal_sdk/json/stored_value.hpp"

#include <new>
#include <utility>

#include <boost/json/serialize.hpp>
#include <boost/json/storage_ptr.hpp>

namespace korbal::sdk::json {

namespace bj = boost::json;

StoredValue StoredValue::copy_of(const bj::value& v, BlockStorage& storage) {
  return adopt(bj::value(v, bj::storage_ptr(storage.json_resource())), storage);
}

StoredValue StoredValue::adopt(bj::value&& v, BlockStorage& storage) {
  StoredValue out;
  // The tree is never destroyed: every byte it holds goes with the storage.
  out.v_ = ::new (storage.allocate(sizeof(bj::value), alignof(bj::value))) bj::value(std::move(v));
  return out;
}

const bj::value& StoredValue::raw() const {
  static const bj::value null_value;
  return v_ ? *v_ : null_value;
}

std::string StoredValue::serialize() const {
  return bj::serialize(raw());
}

}  // namespace korbal::sdk::json
