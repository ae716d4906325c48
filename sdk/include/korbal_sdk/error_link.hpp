#pragma once
// One link of an error chain, seen without its type: its message (the display text) and the next
// link (its cause). Typed errors join in by having `to_string(e)` and, where they have a cause,
// `error_cause(e)` found by argument-dependent lookup.

#include <optional>
#include <string>

namespace korbal::sdk {

class ErrorLink;

// The default: no cause.
template <class E>
std::optional<ErrorLink> error_cause(const E&);

class ErrorLink {
 public:
  template <class E>
  static ErrorLink of(const E& error) {
    return ErrorLink(
        &error, [](const void* e) { return to_string(*static_cast<const E*>(e)); },
        [](const void* e) { return error_cause(*static_cast<const E*>(e)); });
  }

  std::string message() const { return message_(error_); }
  std::optional<ErrorLink> cause() const { return cause_(error_); }

 private:
  using MessageFn = std::string (*)(const void*);
  using CauseFn = std::optional<ErrorLink> (*)(const void*);
  ErrorLink(const void* error, MessageFn message, CauseFn cause)
      : error_(error), message_(message), cause_(cause) {}

  const void* error_;
  MessageFn message_;
  CauseFn cause_;
};

template <class E>
std::optional<ErrorLink> error_cause(const E&) {
  return std::nullopt;
}

}  // namespace korbal::sdk
