#pragma once
// One reply of the server, as the protocol's reply reader delivered it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "korbal_base/error.hpp"

namespace korbal::redis {

struct Reply {
  enum class Kind : std::uint8_t { Status, Error, Integer, String, Nil, Array };

  Kind kind = Kind::Nil;
  std::string text;  // Status, Error and String
  std::int64_t integer = 0;
  std::vector<Reply> elements;  // Array

  static Reply status(std::string s) { return {Kind::Status, std::move(s), 0, {}}; }
  static Reply string(std::string s) { return {Kind::String, std::move(s), 0, {}}; }
  static Reply error(std::string s) { return {Kind::Error, std::move(s), 0, {}}; }
  static Reply number(std::int64_t n) { return {Kind::Integer, {}, n, {}}; }
  static Reply array(std::vector<Reply> e) { return {Kind::Array, {}, 0, std::move(e)}; }
};

// Field and value texts of a hash.
using FieldMap = std::map<std::string, std::string>;

// Pairs HGETALL's flat array (field, value, field, value, ...) into a map. Fails unless the reply is
// an array of an even number of texts.
Result<FieldMap> to_field_map(const Reply& reply);

}  // namespace korbal::redis
