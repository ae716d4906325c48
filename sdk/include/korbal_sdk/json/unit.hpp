#pragma once
// The unit value `()`: the payload of a variant that carries a value which can only be JSON null,
// such as the success side "Ok" of a transaction's status. Unlike a no-payload variant, its name
// alone (a bare string) does not read: the one-key object with a null value is needed.

#include <string>

#include "korbal_sdk/debug.hpp"
#include "korbal_sdk/json/reader.hpp"

namespace korbal::sdk {

struct Unit {
  bool operator==(const Unit&) const = default;
};

template <>
struct json::Reader<Unit> {
  template <class N>
  static Status read(N value, Unit&) {
    if (!value.is_null()) return invalid_type(value, "unit");
    return {};
  }
};

template <>
struct debug::Debug<Unit> {
  static void write(std::string& out, const Unit&) { out.append("()"); }
};

}  // namespace korbal::sdk
