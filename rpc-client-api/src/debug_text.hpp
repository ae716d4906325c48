#pragma once
// Pieces of debug forms shared by this library's types.

#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace korbal_rpc_client_api::detail {

// Stand-in until the data model's debug formatter is merged: quotes without escapes.
inline std::string debug_quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A visitor from lambdas.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

template <class T, class F>
std::string debug_optional(const std::optional<T>& v, F&& inner) {
  return v ? "Some(" + inner(*v) + ")" : std::string("None");
}

}  // namespace korbal_rpc_client_api::detail
