#pragma once
// Base64 with the standard alphabet of RFC 4648 section 4, canonical form only: the decoder takes
// a text whose length is a multiple of four, with exactly the pad characters its last group needs
// and zero leftover bits; any other character (whitespace and line breaks included) fails.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korbal::sdk::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
// The bytes, or none for a text that is not canonical base64.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace korbal::sdk::base64
