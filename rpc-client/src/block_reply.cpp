#include "block_reply.hpp"

#include "korbal_sdk/block_read.hpp"

namespace korbal_rpc_client::detail {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_plain(char c) {
  return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// A scalar member value: a plain string, an integer, true, false or null.
bool is_scalar(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    for (char c : v.substr(1, v.size() - 2))
      if (!is_plain(c)) return false;
    return true;
  }
  if (v == "null" || v == "true" || v == "false") return true;
  if (v.starts_with('-')) v.remove_prefix(1);
  if (v.empty() || (v.front() == '0' && v.size() > 1)) return false;
  for (char c : v)
    if (!is_digit(c)) return false;
  return true;
}

// A key of a member beside the result: plain, and neither "result" nor "error".
bool is_other_key(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
  auto key = quoted.substr(1, quoted.size() - 2);
  if (key == "result" || key == "error") return false;
  for (char c : key)
    if (!is_plain(c)) return false;
  return true;
}

// Cursor over the body for the members before the result.
struct Forward {
  std::string_view s;
  std::size_t i = 0;
  void space() {
    while (i < s.size() && is_space(s[i])) ++i;
  }
  bool take(char c) {
    space();
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  }
  // A quoted plain string.
  std::optional<std::string_view> string() {
    space();
    if (i >= s.size() || s[i] != '"') return std::nullopt;
    std::size_t end = i + 1;
    while (end < s.size() && is_plain(s[end])) ++end;
    if (end >= s.size() || s[end] != '"') return std::nullopt;
    auto out = s.substr(i, end + 1 - i);
    i = end + 1;
    return out;
  }
  std::optional<std::string_view> scalar() {
    space();
    if (i < s.size() && s[i] == '"') return string();
    std::size_t end = i;
    while (end < s.size() && (is_digit(s[end]) || s[end] == '-' || (s[end] >= 'a' && s[end] <= 'z'))) ++end;
    auto out = s.substr(i, end - i);
    i = end;
    return out;
  }
};

// The members after the result, read from the end: `, "key" : scalar` each. Returns the position
// just after the result's text, or npos when the end of the body is not `}`.
std::size_t result_end(std::string_view s, std::size_t result_begin) {
  std::size_t j = s.size();
  auto back_space = [&] {
    while (j > result_begin && is_space(s[j - 1])) --j;
  };
  back_space();
  if (j == result_begin || s[j - 1] != '}') return std::string_view::npos;
  --j;
  for (;;) {
    // Try one member `, "key" : scalar` ending at j; keep j where it was when it is not one.
    std::size_t k = j;
    while (k > result_begin && is_space(s[k - 1])) --k;
    std::size_t value_end = k;
    if (k > result_begin && s[k - 1] == '"') {
      --k;
      while (k > result_begin && is_plain(s[k - 1])) --k;
      if (k == result_begin || s[k - 1] != '"') return j;
      --k;
    } else {
      while (k > result_begin &&
             (is_digit(s[k - 1]) || s[k - 1] == '-' || (s[k - 1] >= 'a' && s[k - 1] <= 'z')))
        --k;
    }
    if (!is_scalar(s.substr(k, value_end - k))) return j;
    while (k > result_begin && is_space(s[k - 1])) --k;
    if (k == result_begin || s[k - 1] != ':') return j;
    --k;
    while (k > result_begin && is_space(s[k - 1])) --k;
    std::size_t key_end = k;
    if (k == result_begin || s[k - 1] != '"') return j;
    --k;
    while (k > result_begin && is_plain(s[k - 1])) --k;
    if (k == result_begin || s[k - 1] != '"') return j;
    --k;
    if (!is_other_key(s.substr(k, key_end - k))) return j;
    while (k > result_begin && is_space(s[k - 1])) --k;
    if (k == result_begin || s[k - 1] != ',') return j;
    j = k - 1;
  }
}

}  // namespace

std::optional<std::string_view> envelope_result(std::string_view body) {
  Forward f{body};
  if (!f.take('{')) return std::nullopt;
  for (;;) {
    auto key = f.string();
    if (!key || !f.take(':')) return std::nullopt;
    if (*key == "\"result\"") break;
    if (!is_other_key(*key)) return std::nullopt;
    auto value = f.scalar();
    if (!value || !is_scalar(*value) || !f.take(',')) return std::nullopt;
  }
  f.space();
  const std::size_t begin = f.i;
  const std::size_t end = result_end(body, begin);
  if (end == std::string_view::npos || end == begin) return std::nullopt;
  return body.substr(begin, end - begin);
}

std::optional<std::expected<korbal::sdk::UiConfirmedBlock, korbal::sdk::BlockReadError>> read_block_reply(
    const korbal::sdk::ByteBuffer& body) {
  if (body.capacity() - body.size() < korbal::sdk::block_text_padding) return std::nullopt;
  auto result = envelope_result(body);
  if (!result) return std::nullopt;
  // The bytes after the result text up to the end of the body's capacity are readable padding.
  // The result sits one level inside the reply, so its own nesting may go one level less deep.
  return korbal::sdk::read_padded_block(*result, korbal::sdk::json::max_parse_depth - 1);
}

}  // namespace korbal_rpc_client::detail
