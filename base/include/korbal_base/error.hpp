#pragma once
// The general error value of the service's own fallible operations: a chain of messages,
// outermost first, and the code its source gave the failure, if any. Typed errors of the data
// model and the RPC client are turned into it by the callers that wrap them.

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace korbal {

class Error {
 public:
  explicit Error(std::string message, int code = 0) : code_(code) { chain_.push_back(std::move(message)); }

  // `context` becomes the outermost message; `cause` and its own causes follow it, and the
  // cause's code stays the error's.
  Error(std::string context, Error cause) : chain_(std::move(cause.chain_)), code_(cause.code_) {
    chain_.insert(chain_.begin(), std::move(context));
  }

  // The outermost message alone.
  const std::string& message() const { return chain_.front(); }

  // Every message, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }

  // The message followed by each cause, joined by ": " — the form of a fatal report and of
  // a log line that shows the whole error. A cause whose text the line ends with already is
  // left out, so that each text is said once.
  std::string debug() const;

  // The code the failure's source gave it, so that a caller can tell failures apart without
  // reading their texts (SQLite's result code for the slot-state store's errors); 0 when the
  // source gave none.
  int code() const { return code_; }

 private:
  std::vector<std::string> chain_;
  int code_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}

}  // namespace korbal
