#pragma once
// The reader's declaration, for types that define their own `Reader` beside their definition
// (unit.hpp, option_serializer.hpp): the readers themselves live in read.hpp, which only the
// files that instantiate readers include, so a header that merely declares a chain type stays
// light.

#include "korbal_sdk/json/read_error.hpp"

namespace korbal::sdk::json {

// `static Status read(N value, T& out)` for each node view N: fills `out` in place.
template <class T>
struct Reader;

template <class T, class N>
Status read(N value, T& out) {
  return Reader<T>::read(value, out);
}

}  // namespace korbal::sdk::json
