#include "korbal_sdk/json/stored_value.hpp"

#include <utility>

namespace korbal::sdk::json {

Document StoredValue::document() const {
  // The text was written from a tree, so it parses.
  auto doc = parse(text_);
  return doc ? std::move(*doc) : Document();
}

bool StoredValue::operator==(const StoredValue& other) const {
  // Equal texts are equal values; other texts may still be (objects compare regardless of order).
  return text_ == other.text_ || document() == other.document();
}

}  // namespace korbal::sdk::json
