#include "korbal_sdk/account.hpp"

#include "korbal_sdk/base58.hpp"
#include "korbal_sdk/base64.hpp"
#include "korbal_sdk/zstd.hpp"

namespace korbal::sdk::account_decoder {

namespace {

std::optional<std::vector<std::uint8_t>> from_base58(std::string_view text) {
  auto bytes = base58::decode(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::optional<std::vector<std::uint8_t>> UiAccountData::decode() const {
  if (const auto* text = std::get_if<std::string>(&as_variant())) return from_base58(*text);
  const auto* binary = std::get_if<UiAccountBinary>(&as_variant());
  if (!binary) return std::nullopt;  // the node's parsed JSON form carries no bytes
  switch (binary->encoding) {
    case UiAccountEncoding::Base58:
      return from_base58(binary->text);
    case UiAccountEncoding::Base64:
      return base64::decode(binary->text);
    case UiAccountEncoding::Base64Zstd: {
      auto compressed = base64::decode(binary->text);
      if (!compressed) return std::nullopt;
      return zstd::decompress(*compressed, max_decompressed_size);
    }
    case UiAccountEncoding::Binary:
    case UiAccountEncoding::JsonParsed:
      break;
  }
  return std::nullopt;
}

std::optional<Account> UiAccount::decode() const {
  auto bytes = data.decode();
  if (!bytes) return std::nullopt;
  auto key = Pubkey::from_str(owner);
  if (!key) return std::nullopt;
  return Account{lamports, std::move(*bytes), *key, executable, rent_epoch};
}

}  // namespace korbal::sdk::account_decoder
