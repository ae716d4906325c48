#pragma once
// A raw JSON value (a member that holds whatever JSON it was given, null included) inside a block:
// its compact JSON text in the block's storage (block_storage.hpp), the text the Boost tree of the
// value serializes to (a repeated key at its first position with its last value). A view, trivially
// destructible like the block's other members; far smaller than a tree. Equality is that of the
// values (json::Document's), the debug form is the text.

#include <expected>
#include <string>

#include "korbal_sdk/block_storage.hpp"
#include "korbal_sdk/json/value.hpp"
#include "korbal_sdk/stored_view.hpp"

namespace korbal::sdk::json {

class StoredValue {
 public:
  StoredValue() = default;  // JSON null
  // The value of `compact`, the compact text of a tree (as Document::serialize writes it), which
  // the caller keeps alive as long as the value (a storage's copy, a literal).
  static StoredValue of_compact_text(Text compact) {
    StoredValue v;
    v.text_ = compact;
    return v;
  }

  Text text() const { return text_; }
  std::string serialize() const { return text_.str(); }
  // The value as a tree of its own; fails for the text of a number past the double range, which
  // is written as Infinity and does not parse back.
  std::expected<Document, ParseError> document() const;

  bool operator==(const StoredValue& other) const;

 private:
  Text text_ = "null";
};

}  // namespace korbal::sdk::json
