/*
 * Parses a semver string into an RpcApiVersion and plugs that parser into the JSON reader. A
 * Parser walks the text once, left to right, through one shared position: three dotted numbers,
 * then an optional pre-release part after '-' and optional build metadata after '+'. Each
 * successful step leaves the position just past what it took, so the steps must run in this order,
 * and the first failure message ends the parse. The JSON reader accepts only strings and passes
 * the parser's message on as its own error.
 */
#include <fmt/format.h>

#include "korbal_rpc_client_api/response.hpp"

namespace korbal_rpc_client_api {
namespace {

// These names go into the failure messages; identifiers() also compares against pre_part to choose
// the stricter rule for pre-release identifiers.
constexpr std::string_view major_part = "major version number";
constexpr std::string_view minor_part = "minor version number";
constexpr std::string_view patch_part = "patch version number";
constexpr std::string_view pre_part = "pre-release identifier";
constexpr std::string_view build_part = "build metadata";

using Failure = std::unexpected<std::string>;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ident(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<RpcApiVersion, std::string> parse() {
    if (text_.empty()) return Failure("empty string, expected a semver version");
    RpcApiVersion v;
    if (auto e = number(major_part, v.major); !e.empty()) return Failure(e);
    if (auto e = dot(major_part); !e.empty()) return Failure(e);
    if (auto e = number(minor_part, v.minor); !e.empty()) return Failure(e);
    if (auto e = dot(minor_part); !e.empty()) return Failure(e);
    if (auto e = number(patch_part, v.patch); !e.empty()) return Failure(e);
    // A plain "1.2.3" ends here, with pre and build untouched.
    if (at_end()) return v;
    if (peek() == '-') {
      ++pos_;
      if (auto e = identifiers(pre_part, v.pre, '+'); !e.empty()) return Failure(e);
      if (at_end()) return v;
    } else if (peek() != '+') {
      return Failure(fmt::format("unexpected character {} after {}", quoted(peek()), patch_part));
    }
    // The current character must be '+' here: either the test above saw it, or identifiers()
    // stopped at it after the pre-release part.
    ++pos_;  // '+'
    if (auto e = identifiers(build_part, v.build, '\0'); !e.empty()) return Failure(e);
    return v;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // The index is not checked, so callers test at_end() first.
  char peek() const { return text_[pos_]; }
  static std::string quoted(char c) { return korbal::sdk::debug::format(c); }

  // Each step returns the failure message, empty on success.
  std::string number(std::string_view part, std::uint64_t& out) {
    if (at_end()) return fmt::format("unexpected end of input while parsing {}", part);
    if (!is_digit(peek()))
      return fmt::format("unexpected character {} while parsing {}", quoted(peek()), part);
    std::size_t start = pos_;
    out = 0;
    while (!at_end() && is_digit(peek())) {
      unsigned d = static_cast<unsigned>(peek() - '0');
      // Tests before multiplying, so the sum cannot wrap. With out at 1844674407370955161, a next
      // digit of 5 gives exactly UINT64_MAX and passes, while 6 lowers the limit to
      // 1844674407370955160 and fails.
      if (out > (UINT64_MAX - d) / 10) return fmt::format("value of {} exceeds u64::MAX", part);
      out = out * 10 + d;
      ++pos_;
    }
    // Needs the full digit count, hence after the loop: "0" passes and "01" fails.
    if (pos_ - start > 1 && text_[start] == '0') return fmt::format("invalid leading zero in {}", part);
    return {};
  }

  std::string dot(std::string_view after) {
    if (at_end()) return fmt::format("unexpected end of input while parsing {}", after);
    if (peek() != '.') return fmt::format("unexpected character {} after {}", quoted(peek()), after);
    ++pos_;
    return {};
  }

  // Dot-separated identifiers up to the end or `stop`.
  std::string identifiers(std::string_view part, std::vector<std::string>& out, char stop) {
    if (at_end()) return fmt::format("unexpected end of input while parsing {}", part);
    for (;;) {
      std::size_t start = pos_;
      while (!at_end() && is_ident(peek())) ++pos_;
      std::string_view id = text_.substr(start, pos_ - start);
      // A stop of '\0' means there is no stop character, so a second '+' inside build metadata is
      // rejected.
      bool boundary = at_end() || peek() == '.' || (stop && peek() == stop);
      if (!boundary) return fmt::format("unexpected character in {}", part);
      if (id.empty()) return fmt::format("empty identifier segment in {}", part);
      // Only purely numeric pre-release identifiers are held to this: "1.2.3-01" fails, while
      // "1.2.3-0a" and "1.2.3+01" pass.
      if (part == pre_part && id.size() > 1 && id[0] == '0' &&
          id.find_first_not_of("0123456789") == std::string_view::npos)
        return fmt::format("invalid leading zero in {}", part);
      out.emplace_back(id);
      if (at_end() || peek() != '.') return {};
      // After a dot another identifier must follow; "1.2.3-a." comes round with an empty one and
      // fails above.
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<RpcApiVersion, std::string> parse_api_version(std::string_view text) {
  return Parser(text).parse();
}

}  // namespace korbal_rpc_client_api

namespace korbal::sdk::json {

Status Reader<korbal_rpc_client_api::RpcApiVersion>::read(Node value,
                                                          korbal_rpc_client_api::RpcApiVersion& out) {
  if (value.kind() != Kind::String) return invalid_type(value, "a string");
  auto parsed = korbal_rpc_client_api::parse_api_version(value.as_string());
  if (!parsed) return std::unexpected(ReadError{std::move(parsed.error())});
  // Assigned only after a full parse, so a failure leaves out unchanged.
  out = std::move(*parsed);
  return {};
}

}  // namespace korbal::sdk::json
