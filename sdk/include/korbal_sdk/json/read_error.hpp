#pragma once
// The error of a failed read of a chain type from a dynamic JSON value: one message text, no
// position. The constructors below are the only way readers make one, so every text has one form.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "korbal_sdk/debug.hpp"
#include "korbal_sdk/json/value.hpp"

namespace korbal::sdk::json {

struct ReadError {
  std::string message;
  bool operator==(const ReadError&) const = default;
};

// The result of a reader that fills a member in place.
using Status = std::expected<void, ReadError>;

namespace detail {

// While an untagged union tries its alternatives, every error is dropped and replaced by the
// union's own text, so the constructors below skip building their messages (the error keeps an
// empty text). The depth counts nested trials on this thread.
inline thread_local int trial_depth = 0;

inline bool in_trial() {
  return trial_depth > 0;
}

class TrialScope {
 public:
  TrialScope() { ++trial_depth; }
  ~TrialScope() { --trial_depth; }
  TrialScope(const TrialScope&) = delete;
  TrialScope& operator=(const TrialScope&) = delete;
};

}  // namespace detail

// The description of an offending value in "invalid type" and "invalid value" texts: "null",
// "boolean `true`", "integer `5`", "floating point `1.0`", "string \"x\"", "sequence", "map".
template <class N>
std::string describe_unexpected(N value) {
  std::string out;
  switch (value.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::UInt:
      out = "integer `";
      debug::write_uint(out, value.as_uint());
      break;
    case Kind::Int:
      out = "integer `";
      debug::write_int(out, value.as_int());
      break;
    case Kind::Float:
      out = "floating point `";
      debug::write_float(out, value.as_float());
      break;
    case Kind::String:
      out = "string ";
      debug::write_quoted(out, value.as_string());
      return out;
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  out.push_back('`');
  return out;
}

std::unexpected<ReadError> missing_field(std::string_view key);
std::unexpected<ReadError> duplicate_field(std::string_view key);
// "invalid type: <unexpected>, expected <expectation>"
std::unexpected<ReadError> invalid_type(std::string_view unexpected, std::string_view expectation);
template <class N>
requires requires(N value) {
  value.kind();
}
std::unexpected<ReadError> invalid_type(N value, std::string_view expectation) {
  if (detail::in_trial()) return std::unexpected(ReadError{});
  return invalid_type(describe_unexpected(value), expectation);
}
// "invalid value: integer `<v>`, expected <expectation>"
std::unexpected<ReadError> invalid_integer_value(std::uint64_t value, std::string_view expectation);
std::unexpected<ReadError> invalid_integer_value(std::int64_t value, std::string_view expectation);
std::unexpected<ReadError> invalid_value(std::string_view unexpected, std::string_view expectation);
// "invalid length <n>, expected <expectation>"
std::unexpected<ReadError> invalid_length(std::size_t length, std::string_view expectation);
// "invalid length <n>, expected <prefix> with <count> element(s)"
std::unexpected<ReadError> invalid_length_of(std::size_t length, std::string_view prefix, std::size_t count);
// "invalid length <n>, expected fewer elements in array"
std::unexpected<ReadError> too_many_elements(std::size_t length);
std::unexpected<ReadError> unknown_variant(std::string_view name, std::span<const std::string_view> names);
std::unexpected<ReadError> no_untagged_match(std::string_view type_name);
// A text or list was read with no storage open to hold it (block_storage.hpp).
std::unexpected<ReadError> no_open_storage();

}  // namespace korbal::sdk::json
