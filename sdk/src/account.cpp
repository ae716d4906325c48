#include "korbal_sdk/account.hpp"

#include <algorithm>

#include "korbal_sdk/base58.hpp"
#include "korbal_sdk/base64.hpp"
#include "korbal_sdk/zstd.hpp"

namespace korbal::sdk::account_decoder {

namespace {

std::optional<std::vector<std::uint8_t>> from_base58(std::string_view text, std::size_t max_bytes) {
  // Base58 is one number: it cannot be decoded in part, so data past the bound gives none however
  // it is bounded.
  auto bytes = base58::decode(text, std::min(max_bytes, max_base58_account_data_bytes));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text, std::size_t max_bytes,
                                                     PastBound past) {
  // Four characters give at most three bytes.
  if (text.size() / 4 > max_bytes / 3 + 1) {
    if (past == PastBound::Refuse) return std::nullopt;
    // The groups of four that hold the first `max_bytes` bytes: padding ends a text, so none of
    // these, which end before the last group, holds any.
    text = text.substr(0, (max_bytes / 3 + 1) * 4);
  }
  auto bytes = base64::decode(text);
  if (!bytes) return std::nullopt;
  if (bytes->size() > max_bytes) {
    if (past == PastBound::Refuse) return std::nullopt;
    bytes->resize(max_bytes);
  }
  return bytes;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> UiAccountData::decode() const {
  return decode(max_decompressed_size);
}

std::optional<std::vector<std::uint8_t>> UiAccountData::decode(std::size_t max_bytes, PastBound past) const {
  if (const auto* text = std::get_if<std::string>(&as_variant())) return from_base58(*text, max_bytes);
  const auto* binary = std::get_if<UiAccountBinary>(&as_variant());
  if (!binary) return std::nullopt;  // the node's parsed JSON form carries no bytes
  switch (binary->encoding) {
    case UiAccountEncoding::Base58:
      return from_base58(binary->text, max_bytes);
    case UiAccountEncoding::Base64:
      return from_base64(binary->text, max_bytes, past);
    case UiAccountEncoding::Base64Zstd: {
      auto compressed = base64::decode(binary->text);
      if (!compressed) return std::nullopt;
      const std::size_t most = std::min(max_bytes, max_decompressed_size);
      // Cut at the bound, unless the bound is the cap of every decompression: past that is refused.
      if (past == PastBound::Cut && most == max_bytes) return zstd::decompress_prefix(*compressed, most);
      return zstd::decompress(*compressed, most);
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

std::optional<Account> UiAccount::decode(std::size_t max_bytes, PastBound past) const {
  auto bytes = data.decode(max_bytes, past);
  if (!bytes) return std::nullopt;
  auto key = Pubkey::from_str(owner);
  if (!key) return std::nullopt;
  return Account{lamports, std::move(*bytes), *key, executable, rent_epoch};
}

std::optional<Account> ReplyAccountDecoder::decode(const UiAccount& account) {
  if (encoding_ && account.data.encoding() != encoding_) return std::nullopt;
  const std::size_t text = account.data.encoded_size();
  allowance_ += text;
  const std::size_t bound = std::max(max_data_bytes_, text);
  // Only the account's own bound cuts: past what the reply has left, the data is refused.
  auto decoded = bound <= allowance_ ? account.decode(bound, past_) : account.decode(allowance_);
  if (decoded) allowance_ -= decoded->data.size();
  return decoded;
}

}  // namespace korbal::sdk::account_decoder
