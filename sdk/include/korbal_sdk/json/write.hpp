#pragma once
// Writing chain types to a dynamic JSON value, driven by their descriptions (describe.hpp), the
// counterpart of read.hpp for the few types the service sends:
//   plain enumeration   the JSON string of the variant's JSON text
//   record              an object of its keys in declaration order; an empty optional is null
//   optional            null, or the value
//   integers, booleans and texts as themselves
//
//   json::Document v = json::write(CommitmentConfig{CommitmentLevel::Confirmed});
//   json::write_fields_into(config_object, commitment);   // a record's keys inside another object

#include <concepts>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include "korbal_sdk/describe.hpp"
#include "korbal_sdk/json/value.hpp"

namespace korbal::sdk::json {

template <class T>
Document write(const T& value);

// Writes the keys of a record into an existing object, in declaration order.
template <Record T>
void write_fields_into(Document& object, const T& value) {
  constexpr auto& desc = Describe<T>::record;
  static_assert(desc.form == RecordForm::Struct, "only an object-form record has keys");
  std::apply([&](const auto&... f) { (object.set(f.key, json::write(value.*(f.member))), ...); },
             desc.fields);
}

// Writes an optional record's keys into an existing object; nothing at all when it is empty (an
// embedded commitment is omitted, not null).
template <Record T>
void write_fields_into(Document& object, const std::optional<T>& value) {
  if (value) write_fields_into(object, *value);
}

template <class T>
Document write(const T& value) {
  if constexpr (IsOptional<T>::value) {
    return value ? json::write(*value) : Document();
  } else if constexpr (std::is_same_v<T, bool>) {
    return Document::boolean(value);
  } else if constexpr (std::unsigned_integral<T>) {
    return Document::unsigned_integer(value);
  } else if constexpr (std::signed_integral<T>) {
    return Document::signed_integer(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Document::string(value);
  } else if constexpr (PlainEnumeration<T>) {
    return Document::string(json_name(variant_of(value)));
  } else if constexpr (Record<T>) {
    Document object = Document::object();
    write_fields_into(object, value);
    return object;
  } else {
    static_assert(sizeof(T) == 0, "no JSON writer for this type");
  }
}

}  // namespace korbal::sdk::json
