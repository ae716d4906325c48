#pragma once
// A 32-byte public key naming an account or program; its text form is base58.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "korbal_sdk/debug.hpp"
#include "korbal_sdk/describe.hpp"
#include "korbal_sdk/display.hpp"

namespace korbal::sdk {

enum class ParsePubkeyError : std::uint8_t { SizeMismatch, NotBase58 };

template <>
struct Describe<ParsePubkeyError> {
  static constexpr std::string_view name = "ParsePubkeyError";
  static constexpr std::array variants{
      Variant{"SizeMismatch", 0, "String is the wrong size"},
      Variant{"NotBase58", 0, "Invalid Base58 string"},
  };
};

// The base58 text of a key, held on the stack.
class PubkeyText {
 public:
  static constexpr std::size_t capacity = 44;
  std::string_view view() const { return {data_.data(), size_}; }
  operator std::string_view() const { return view(); }

 private:
  friend struct Pubkey;
  std::array<char, capacity> data_{};
  std::uint8_t size_ = 0;
};

struct Pubkey {
  static constexpr std::size_t size = 32;
  // The longest text that a key has; a text this long plus one is rejected without decoding.
  static constexpr std::size_t max_text_size = PubkeyText::capacity;

  std::array<std::uint8_t, size> bytes{};

  static std::expected<Pubkey, ParsePubkeyError> from_str(std::string_view text);
  PubkeyText to_text() const;
  std::string to_string() const { return std::string(to_text().view()); }

  auto operator<=>(const Pubkey&) const = default;
};

// Writes the key's base58 text to `out`.
template <class OutputIt>
OutputIt write_as_base58(OutputIt out, const Pubkey& key) {
  auto text = key.to_text();
  return std::copy(text.view().begin(), text.view().end(), out);
}

}  // namespace korbal::sdk

template <>
struct std::hash<korbal::sdk::Pubkey> {
  std::size_t operator()(const korbal::sdk::Pubkey& key) const noexcept;
};

template <>
struct korbal::sdk::debug::Debug<korbal::sdk::Pubkey> {
  static void write(std::string& out, const korbal::sdk::Pubkey& key) { out.append(key.to_text().view()); }
};

// Display: the bare base58 text. Width, fill, alignment and precision are accepted and ignored.
template <>
struct fmt::formatter<korbal::sdk::Pubkey> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Ctx>
  auto format(const korbal::sdk::Pubkey& key, Ctx& ctx) const {
    return korbal::sdk::write_as_base58(ctx.out(), key);
  }
};
