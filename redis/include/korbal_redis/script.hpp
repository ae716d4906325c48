#pragma once
// A Lua script that is run by its hash (EVALSHA), so that its text crosses the wire only when the
// server does not hold it yet: a NOSCRIPT reply asks for it once by EVAL, which also stores it.

#include <string>
#include <string_view>

#include "korbal_base/error.hpp"

namespace korbal::redis {

class Script {
 public:
  explicit Script(std::string text);

  const std::string& text() const { return text_; }
  // The SHA-1 of the text in lowercase hexadecimal: the name the server gives the script.
  const std::string& hash() const { return hash_; }

 private:
  std::string text_;
  std::string hash_;
};

// Whether a command failed because the server does not hold the script it named.
bool is_noscript(const Error& error);

}  // namespace korbal::redis
