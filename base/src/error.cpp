#include "korbal_base/error.hpp"

namespace korbal {

std::string Error::debug() const {
  std::string out = chain_.front();
  for (std::size_t i = 1; i < chain_.size(); ++i) {
    out += ": ";
    out += chain_[i];
  }
  return out;
}

}  // namespace korbal
