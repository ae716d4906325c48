#include "korbal_base/control_text.hpp"

#include <algorithm>

namespace korbal {
namespace {

bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

}  // namespace

bool has_controls(std::string_view text) {
  return std::ranges::any_of(text, is_control);
}

std::string escape_controls(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!is_control(c)) {
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const auto u = static_cast<unsigned char>(c);
        out += "\\x";
        out.push_back(hex[u >> 4]);
        out.push_back(hex[u & 0xF]);
      }
    }
  }
  return out;
}

}  // namespace korbal
