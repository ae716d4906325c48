#pragma once
// Descriptions of the chain types: one table per record (JSON key, member, key class) and one row
// table per enumeration. The JSON readers, the debug formatter and the display texts are all driven
// by these tables, so a new chain type is described here and never gets a hand-written reader.
//
// A type T is described by specialising `Describe<T>` with one of:
//   static constexpr auto record = record_of<T>("Name", required("key", &T::member), ...);
//   static constexpr std::string_view name = "Enum";  static constexpr std::array variants{...};
//   static constexpr std::string_view untagged = "Union";   (T derives from std::variant<...>)
//     optionally with  static constexpr std::array<std::string_view, N> alternatives{...};
//     naming each alternative in the debug form

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace korbal::sdk {

template <class T>
struct Describe;

// How a record key behaves when absent: required keys fail the read, optional keys (an optional
// member) stay empty, defaulted keys keep the member's default value.
enum class KeyClass : std::uint8_t { Required, Optional, Defaulted };

template <class T, class M>
struct Field {
  using record_type = T;
  using member_type = M;
  std::string_view key;
  M T::*member;
  KeyClass key_class;
  // Name in the debug form; empty means the key written in snake case.
  std::string_view debug_name;
};

template <class T, class M>
constexpr Field<T, M> required(std::string_view key, M T::*member, std::string_view debug_name = {}) {
  return {key, member, KeyClass::Required, debug_name};
}
template <class T, class M>
constexpr Field<T, std::optional<M>> optional(std::string_view key, std::optional<M> T::*member,
                                              std::string_view debug_name = {}) {
  return {key, member, KeyClass::Optional, debug_name};
}
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member, std::string_view debug_name = {}) {
  return {key, member, KeyClass::Defaulted, debug_name};
}

// Which JSON shapes a record accepts. `Struct` is an object or the array of its values; `Tuple` is
// only the array, with the expectation texts of a tuple variant (an untagged alternative written as
// an array, such as encoded data with its encoding name).
enum class RecordForm : std::uint8_t { Struct, Tuple };

template <class T, class... F>
struct RecordDesc {
  std::string_view name;
  RecordForm form;
  std::tuple<F...> fields;
  static constexpr std::size_t size = sizeof...(F);
};

template <class T, class... M>
constexpr auto record_of(std::string_view name, Field<T, M>... fields) {
  static_assert(sizeof...(M) <= 64, "a record has at most 64 keys");
  return RecordDesc<T, Field<T, M>...>{name, RecordForm::Struct, {fields...}};
}
template <class T, class... M>
constexpr auto tuple_of(std::string_view name, Field<T, M>... fields) {
  return RecordDesc<T, Field<T, M>...>{name, RecordForm::Tuple, {fields...}};
}

// One row of an enumeration table, in declaration order (the row index is the kind's value).
// `alternative` is the index of the payload alternative in the type's payload variant (0 is the
// no-payload alternative std::monostate). `display` is the display text, a fmt format string whose
// arguments are the payload's values; empty for enumerations without display texts. `json` is the
// variant's JSON text where it differs from its name (the debug form always shows the name).
struct Variant {
  std::string_view name;
  std::uint8_t alternative = 0;
  std::string_view display = {};
  std::string_view json = {};
};

// The text that names a variant in JSON.
constexpr std::string_view json_name(const Variant& v) {
  return v.json.empty() ? v.name : v.json;
}

template <class T>
concept Record = requires {
  Describe<T>::record;
};

// Calls f(index, field) for the fields of a record description in order until f returns true;
// returns whether it did.
template <class Desc, class F>
constexpr bool find_field(const Desc& desc, F&& f) {
  return std::apply(
      [&](const auto&... field) {
        [[maybe_unused]] std::size_t i = 0;
        return (f(i++, field) || ...);
      },
      desc.fields);
}

// A name-tagged enumeration: either a plain C++ enum (no payloads), or a struct holding `kind`
// (an enum whose values index the table) and `payload` (a std::variant starting with monostate).
template <class T>
concept Enumeration = requires {
  Describe<T>::name;
  Describe<T>::variants;
};

template <class T>
concept PlainEnumeration = Enumeration<T> && std::is_enum_v<T>;

template <class T>
concept PayloadEnumeration = Enumeration<T> && requires(const T& t) {
  t.kind;
  t.payload;
};

// An untagged union: T derives from std::variant<Alternatives...>, tried in their order.
template <class T>
concept Untagged = requires {
  Describe<T>::untagged;
  typename T::variant_alternatives;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class... A>
struct UntaggedUnion : std::variant<A...> {
  using variant_alternatives = std::variant<A...>;
  using std::variant<A...>::variant;
  const variant_alternatives& as_variant() const { return *this; }
  variant_alternatives& as_variant() { return *this; }
};

template <class T>
struct IsTuple : std::false_type {};
template <class... A>
struct IsTuple<std::tuple<A...>> : std::true_type {};

// The row of an enumeration value.
template <Enumeration T>
constexpr const Variant& variant_of(const T& value) {
  if constexpr (std::is_enum_v<T>) {
    return Describe<T>::variants[static_cast<std::size_t>(value)];
  } else {
    return Describe<T>::variants[static_cast<std::size_t>(value.kind)];
  }
}

// Calls f.template operator()<I>() for the runtime index i < N.
template <std::size_t N, class F>
constexpr void with_index(std::size_t i, F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((i == I ? (f.template operator()<I>(), true) : false) || ...);
  }
  (std::make_index_sequence<N>{});
}

}  // namespace korbal::sdk
