// Account JSON as getAccountInfo and getProgramAccounts deliver it: the reader into UiAccount and
// the decoding of its data (base58, base64, base64+zstd) and owner. The bounded decoding agrees with
// the whole one; cut at the bound, base64 and base64+zstd data give the first bytes of the whole
// decoding, base58 what the bounded decoding gives.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "korbal_sdk/account.hpp"
#include "korbal_sdk/base58.hpp"
#include "korbal_sdk/base64.hpp"
#include "korbal_sdk/debug.hpp"
#include "korbal_sdk/json/read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korbal::sdk;
  auto doc = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  auto account = json::read_as<UiAccount>(doc->root());
  if (!account) return 0;
  (void)debug::format(*account);
  // The bounded decoding, with a bound taken from the input, agrees with the unbounded one.
  const std::size_t bound = size % 97;
  auto bounded = account->decode(bound);
  auto decoded = account->decode();
  if (bounded) {
    korbal::fuzz::check(bounded->data.size() <= bound, "data over the given bound");
    korbal::fuzz::check(decoded && *decoded == *bounded, "bounded decoding differs");
  } else if (decoded) {
    korbal::fuzz::check(decoded->data.size() > bound, "data within the bound refused",
                        debug::format(*account));
  }
  if (!decoded) return 0;
  korbal::fuzz::check(decoded->data.size() <= account_decoder::max_decompressed_size, "data over the cap");
  auto cut = account->decode(bound, PastBound::Cut);
  if (account->data.encoding() == UiAccountEncoding::Base58) {
    korbal::fuzz::check(cut == bounded, "base58 cut differs from its bounded decoding",
                        debug::format(*account));
  } else {
    Account expected = *decoded;
    if (expected.data.size() > bound) expected.data.resize(bound);
    korbal::fuzz::check(cut == expected, "cut decoding differs from the whole decoding's first bytes",
                        debug::format(*account));
  }
  // Text forms decode canonically: encoding the bytes again gives the text back.
  const auto& form = account->data.as_variant();
  if (const auto* legacy = std::get_if<std::string>(&form)) {
    korbal::fuzz::check(base58::encode(decoded->data) == *legacy, "base58 legacy data not canonical");
  } else if (const auto* binary = std::get_if<account_decoder::UiAccountBinary>(&form)) {
    if (binary->encoding == UiAccountEncoding::Base58)
      korbal::fuzz::check(base58::encode(decoded->data) == binary->text, "base58 data not canonical");
    if (binary->encoding == UiAccountEncoding::Base64)
      korbal::fuzz::check(base64::encode(decoded->data) == binary->text, "base64 data not canonical");
  }
  return 0;
}
