#include "korbal_sdk/json/stored_value.hpp"

#include <utility>

namespace korbal::sdk::json {

std::expected<Document, ParseError> StoredValue::document() const {
  return parse(text_);
}

bool StoredValue::operator==(const StoredValue& other) const {
  // Equal texts are equal values; other texts may still be (objects compare regardless of order).
  // A text that does not parse back (a number past the double range is written as Infinity)
  // equals only itself.
  if (text_ == other.text_) return true;
  auto a = document();
  auto b = other.document();
  return a && b && *a == *b;
}

}  // namespace korbal::sdk::json
