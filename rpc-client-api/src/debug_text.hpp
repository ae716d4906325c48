#pragma once
// Pieces of debug forms shared by this library's types, on the data model's debug formatter.

#include <string>
#include <string_view>

#include "korbal_sdk/debug.hpp"

namespace korbal_rpc_client_api::detail {

inline std::string debug_quoted(std::string_view text) {
  return korbal::sdk::debug::format(text);
}

// A visitor from lambdas.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelt out for compilers without deduction for aggregates (clang before 17, the fuzz build).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace korbal_rpc_client_api::detail
