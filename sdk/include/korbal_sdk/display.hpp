#pragma once
// Display texts of enumerations, taken from their tables (describe.hpp): a kind without payload
// shows its row text; a kind with payload formats its payload values into the row text ({0}, {1}).
// Every such type is printable with fmt ("{}") and with `to_string`.

#include <string>
#include <tuple>
#include <variant>

#include <fmt/format.h>

#include "korbal_sdk/describe.hpp"

namespace korbal::sdk {

template <class T>
concept Displayable = Enumeration<T> && requires {
  requires !Describe<T>::variants[0].display.empty();
};

namespace detail {

template <class P>
std::string format_payload(std::string_view text, const P& payload) {
  if constexpr (std::is_same_v<P, std::monostate>) {
    return std::string(text);
  } else if constexpr (IsTuple<P>::value) {
    return std::apply([&](const auto&... v) { return fmt::format(fmt::runtime(text), v...); }, payload);
  } else if constexpr (Record<P>) {
    return std::apply(
        [&](const auto&... f) { return fmt::format(fmt::runtime(text), payload.*(f.member)...); },
        Describe<P>::record.fields);
  } else {
    return fmt::format(fmt::runtime(text), payload);
  }
}

}  // namespace detail

template <Displayable T>
std::string to_string(const T& value) {
  const Variant& row = variant_of(value);
  if constexpr (std::is_enum_v<T>) {
    return std::string(row.display);
  } else {
    return std::visit([&](const auto& p) { return detail::format_payload(row.display, p); }, value.payload);
  }
}

}  // namespace korbal::sdk

template <korbal::sdk::Displayable T>
struct fmt::formatter<T> : fmt::formatter<fmt::string_view> {
  template <class Ctx>
  auto format(const T& value, Ctx& ctx) const {
    return fmt::formatter<fmt::string_view>::format(korbal::sdk::to_string(value), ctx);
  }
};
