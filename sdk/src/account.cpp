#include "korbal_sdk/account.hpp"

#include <algorithm>

#include "korbal_sdk/base58.hpp"
#include "korbal_sdk/base64.hpp"
#include "korbal_sdk/zstd.hpp"

namespace korbal::sdk::account_decoder {

namespace {

std::optional<std::vector<std::uint8_t>> from_base58(std::string_view text, std::size_t max_bytes) {
  auto bytes = base58::decode(text, std::min(max_bytes, max_base58_account_data_bytes));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text, std::size_t max_bytes) {
  // Four characters give at most three bytes.
  if (text.size() / 4 > max_bytes / 3 + 1) return std::nullopt;
  auto bytes = base64::decode(text);
  if (!bytes || bytes->size() > max_bytes) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> UiAccountData::decode() const {
  return decode(max_decompressed_size);
}

std::optional<std::vector<std::uint8_t>> UiAccountData::decode(std::size_t max_bytes) const {
  if (const auto* text = std::get_if<std::string>(&as_variant())) return from_base58(*text, max_bytes);
  const auto* binary = std::get_if<UiAccountBinary>(&as_variant());
  if (!binary) return std::nullopt;  // the node's parsed JSON form carries no bytes
  switch (binary->encoding) {
    case UiAccountEncoding::Base58:
      return from_base58(binary->text, max_bytes);
    case UiAccountEncoding::Base64:
      return from_base64(binary->text, max_bytes);
    case UiAccountEncoding::Base64Zstd: {
      auto compressed = base64::decode(binary->text);
      if (!compressed) return std::nullopt;
      return zstd::decompress(*compressed, std::min(max_bytes, max_decompressed_size));
    }
    case UiAccountEncoding::Binary:
    case UiAccountEncoding::JsonParsed:
      break;
  }
  return std::nullopt;
}

std::optional<UiAccountEncoding> UiAccountData::encoding() const {
  if (std::holds_alternative<std::string>(as_variant())) return UiAccountEncoding::Base58;
  if (const auto* binary = std::get_if<UiAccountBinary>(&as_variant())) return binary->encoding;
  return std::nullopt;
}

std::size_t UiAccountData::encoded_size() const {
  if (const auto* text = std::get_if<std::string>(&as_variant())) return text->size();
  if (const auto* binary = std::get_if<UiAccountBinary>(&as_variant())) return binary->text.size();
  return 0;
}

std::optional<Account> UiAccount::decode() const {
  return decode(max_decompressed_size);
}

std::optional<Account> UiAccount::decode(std::size_t max_bytes) const {
  auto bytes = data.decode(max_bytes);
  if (!bytes) return std::nullopt;
  auto key = Pubkey::from_str(owner);
  if (!key) return std::nullopt;
  return Account{lamports, std::move(*bytes), *key, executable, rent_epoch};
}

std::optional<Account> ReplyAccountDecoder::decode(const UiAccount& account) {
  if (encoding_ && account.data.encoding() != encoding_) return std::nullopt;
  const std::size_t text = account.data.encoded_size();
  allowance_ += text;
  auto decoded = account.decode(std::min(std::max(max_data_bytes_, text), allowance_));
  if (decoded) allowance_ -= decoded->data.size();
  return decoded;
}

}  // namespace korbal::sdk::account_decoder
