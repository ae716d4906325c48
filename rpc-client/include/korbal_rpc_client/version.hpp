#pragma once
// The client's own version, sent in the client-identification header.

#include <cstdint>
#include <string>

namespace korbal_rpc_client {

struct Version {
  std::uint16_t major = 2;
  std::uint16_t minor = 1;
  std::uint16_t patch = 6;

  static constexpr Version default_version() { return {}; }
  // "major.minor.patch"
  std::string text() const;
};

}  // namespace korbal_rpc_client
