/*
 * Builds the failure results that the JSON readers return, each an unexpected ReadError holding
 * one line of text. The functions keep no state of their own and only word the message; detecting
 * the problem is left to the caller. Nearly all of them ask detail::in_trial() first and, when it
 * holds, return a default ReadError with no formatting done, so a caller then learns that the read
 * failed but not why.
 */
#include "korbal_sdk/json/read_error.hpp"

#include <fmt/format.h>

#include "korbal_sdk/debug.hpp"

namespace korbal::sdk::json {

namespace {

// The trial check cannot move in here: the message argument is already formatted by the time this
// body runs.
std::unexpected<ReadError> fail(std::string message) {
  return std::unexpected(ReadError{std::move(message)});
}

}  // namespace

std::unexpected<ReadError> missing_field(std::string_view key) {
  if (detail::in_trial()) return std::unexpected(ReadError{});
  return fail(fmt::format("missing field `{}`", key));
}

std::unexpected<ReadError> duplicate_field(std::string_view key) {
  if (detail::in_trial()) return std::unexpected(ReadError{});
  return fail(fmt::format("duplicate field `{}`", key));
}

// Both texts go in unquoted, so the caller supplies any backticks or articles it wants.
std::unexpected<ReadError> invalid_type(std::string_view unexpected, std::string_view expectation) {
  if (detail::in_trial()) return std::unexpected(ReadError{});
  return fail(fmt::format("invalid type: {}, expected {}", unexpected, expectation));
}

std::unexpected<ReadError> invalid_integer_value(std::uint64_t value, std::string_view expectation) {
  if (detail::in_trial()) return std::unexpected(ReadError{});
  return fail(fmt::format("invalid value: integer `{}`, expected {}", value, expectation));
}

// Signed twin of the overload above, so negatives keep their sign and values past the int64 range
// still print exactly; a plain int argument would be ambiguous.
std::unexpected<ReadError> invalid_integer_value(std::int64_t value, std::string_view expectation) {
  if (detail::in_trial()) return std::unexpected(ReadError{});
  return fail(fmt::format("invalid value: integer `{}`, expected {}", value, expectation));
}

std::unexpected<ReadError> invalid_value(std::string_view unexpected, std::string_view expectation) {
  if (detail::in_trial()) return std::unexpected(ReadError{});
  return fail(fmt::format("invalid value: {}, expected {}", unexpected, expectation));
}

std::unexpected<ReadError> invalid_length(std::size_t length, std::string_view expectation) {
  if (detail::in_trial()) return std::unexpected(ReadError{});
  return fail(fmt::format("invalid length {}, expected {}", length, expectation));
}

// Takes prefix and count apart so that nothing is joined during a trial. A count of 1 gives "with
// 1 element", while 0 or 2 gives "elements".
std::unexpected<ReadError> invalid_length_of(std::size_t length, std::string_view prefix, std::size_t count) {
  if (detail::in_trial()) return std::unexpected(ReadError{});
  return fail(fmt::format("invalid length {}, expected {} with {} element{}", length, prefix, count,
                          count == 1 ? "" : "s"));
}

std::unexpected<ReadError> too_many_elements(std::size_t length) {
  if (detail::in_trial()) return std::unexpected(ReadError{});
  return invalid_length(length, "fewer elements in array");
}

std::unexpected<ReadError> unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (detail::in_trial()) return std::unexpected(ReadError{});
  std::string list;
  if (names.size() == 1) {
    list = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    list = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    // Three names a, b, c give "one of `a`, `b`, `c`".
    list = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) list.append(", ");
      fmt::format_to(std::back_inserter(list), "`{}`", names[i]);
    }
  }
  return fail(fmt::format("unknown variant `{}`, expected {}", name, list));
}

std::unexpected<ReadError> no_untagged_match(std::string_view type_name) {
  if (detail::in_trial()) return std::unexpected(ReadError{});
  return fail(fmt::format("data did not match any variant of untagged enum {}", type_name));
}

// Skips the trial check, so this message is present even during a trial.
std::unexpected<ReadError> no_open_storage() {
  return fail("no block storage is open to hold the value");
}

}  // namespace korbal::sdk::json
