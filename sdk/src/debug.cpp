/*
 * Appends values to a string as readable debug text, leaving what the string already holds.
 * Strings and single characters share one escaping routine, while the number writers format into a
 * small stack buffer first.
 */
#include "korbal_sdk/debug.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace korbal::sdk::debug {

namespace {

// Only the enclosing quote is escaped, so an apostrophe stays bare inside a string. Bytes from
// 0x80 up pass through unchanged, which keeps UTF-8 sequences whole.
void write_escaped(std::string& out, char c, char quote) {
  switch (c) {
    case '\t':
      out.append("\\t");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\\':
      out.append("\\\\");
      return;
    default:
      break;
  }
  if (c == quote) {
    out.push_back('\\');
    out.push_back(c);
  } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                   static_cast<unsigned>(static_cast<unsigned char>(c)));
  } else {
    out.push_back(c);
  }
}

}  // namespace

void write_quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The control characters U+0080 to U+009F are the UTF-8 pairs C2 80 to C2 9F.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
    if (static_cast<unsigned char>(text[i]) == 0xc2 && next >= 0x80 && next <= 0x9f) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", next);
      ++i;
    } else {
      write_escaped(out, text[i], '"');
    }
  }
  out.push_back('"');
}

void write_char(std::string& out, char c) {
  out.push_back('\'');
  write_escaped(out, c, '\'');
  out.push_back('\'');
}

void write_uint(std::string& out, std::uint64_t v) {
  // Twenty characters fit the largest value, 18446744073709551615, exactly.
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_int(std::string& out, std::int64_t v) {
  // The longest value, -9223372036854775808, takes nineteen digits and a sign.
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest text that reads back as the same float, always with a decimal point or an exponent:
// 1.0, 0.5, 1e300, 1e-7.
void write_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view text(buf, r.ptr);
  auto e = text.find('e');
  if (e == std::string_view::npos) {
    out.append(text);
    if (text.find('.') == std::string_view::npos) out.append(".0");
    return;
  }
  // to_chars writes a sign and at least two exponent digits, so 1e-07 is shortened to 1e-7 and
  // 1e+300 to 1e300.
  out.append(text.substr(0, e + 1));
  std::string_view exponent = text.substr(e + 1);
  if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
    if (exponent.front() == '-') out.push_back('-');
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out.append(exponent);
}

// Each capital gets its own underscore: blockTime becomes block_time, but a leading capital gives
// a leading underscore and ID becomes _i_d.
void write_snake_case(std::string& out, std::string_view key) {
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back('_');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace korbal::sdk::debug
