/*
 * Converts 32-byte keys to and from base58 text and hashes them for unordered containers; parsing
 * refuses overlong text before it decodes.
 */
#include "korbal_sdk/pubkey.hpp"

#include <cstring>

#include "korbal_sdk/base58.hpp"

namespace korbal::sdk {

std::expected<Pubkey, ParsePubkeyError> Pubkey::from_str(std::string_view text) {
  if (text.size() > max_text_size) return std::unexpected(ParsePubkeyError::SizeMismatch);
  Pubkey key;
  auto n = base58::decode_into(text, key.bytes);
  if (!n) return std::unexpected(ParsePubkeyError::NotBase58);
  // A text that decodes short is refused here, such as "1", which is one zero byte.
  if (*n != size) return std::unexpected(ParsePubkeyError::SizeMismatch);
  return key;
}

PubkeyText Pubkey::to_text() const {
  PubkeyText text;
  // 44 characters always suffice for 32 bytes.
  text.size_ = static_cast<std::uint8_t>(*base58::encode_into(bytes, text.data_));
  return text;
}

}  // namespace korbal::sdk

std::size_t std::hash<korbal::sdk::Pubkey>::operator()(const korbal::sdk::Pubkey& key) const noexcept {
  std::uint64_t words[4];
  // The words take the machine's byte order, so hash values differ between platforms.
  std::memcpy(words, key.bytes.data(), sizeof words);
  std::uint64_t h = 0x9e3779b97f4a7c15ull;
  for (auto w : words) h = (h ^ w) * 0xff51afd7ed558ccdull;
  return static_cast<std::size_t>(h ^ (h >> 29));
}
