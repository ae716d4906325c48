#include "korbal_base/error.hpp"

namespace korbal {

std::string Error::debug() const {
  std::string out = chain_.front();
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    // A cause that the text so far ends with already (a message that repeats its cause's text,
    // or a cause printing the same text as the error it is the cause of) is said once.
    const std::string& cause = chain_[i];
    const bool said =
        out.ends_with(cause) && (out.size() == cause.size() ||
                                 std::string_view(out).substr(0, out.size() - cause.size()).ends_with(": "));
    if (said) continue;
    out += ": ";
    out += cause;
  }
  return out;
}

}  // namespace korbal
