#include "korbal_base/control_text.hpp"

#include "korbal_base/utf8.hpp"

namespace korbal {
namespace {

bool is_c0(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

// What the text starts with, past plain characters: a C0 control or DEL (one byte), a C1 control
// (U+0080 to U+009F, two bytes), another character kept as it is, or a byte that begins no
// well-formed UTF-8 character.
enum class Unit { Kept, C0, C1, NotUtf8 };

Unit unit_at(std::string_view rest, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(rest[0]);
  if (lead < 0x80) {
    length = 1;
    return is_c0(lead) ? Unit::C0 : Unit::Kept;
  }
  length = utf8_length(rest);
  if (length == 0) {
    length = 1;
    return Unit::NotUtf8;
  }
  if (lead == 0xC2 && static_cast<unsigned char>(rest[1]) < 0xA0) return Unit::C1;
  return Unit::Kept;
}

constexpr char hex[] = "0123456789abcdef";

void append_hex(std::string& out, const char* prefix, unsigned char u) {
  out += prefix;
  out.push_back(hex[u >> 4]);
  out.push_back(hex[u & 0xF]);
}

}  // namespace

bool has_controls(std::string_view text) {
  for (std::size_t i = 0, length = 0; i < text.size(); i += length)
    if (unit_at(text.substr(i), length) != Unit::Kept) return true;
  return false;
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0, length = 0; i < text.size(); i += length) {
    const std::string_view rest = text.substr(i);
    switch (unit_at(rest, length)) {
      case Unit::Kept:
        out.append(rest.substr(0, length));
        break;
      case Unit::C1:
        append_hex(out, "\\u00", static_cast<unsigned char>(rest[1]));
        break;
      case Unit::NotUtf8:
        append_hex(out, "\\x", static_cast<unsigned char>(rest[0]));
        break;
      case Unit::C0:
        if (rest[0] == '\n')
          out += "\\n";
        else if (rest[0] == '\r')
          out += "\\r";
        else if (rest[0] == '\t')
          out += "\\t";
        else
          append_hex(out, "\\x", static_cast<unsigned char>(rest[0]));
        break;
    }
  }
  return out;
}

}  // namespace korbal
