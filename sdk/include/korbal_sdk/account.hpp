#pragma once
// Accounts as the chain RPC delivers them (module korbal_account_decoder_client_types: UiAccount,
// UiAccountData, UiAccountEncoding, the account-decoder ParsedAccount, UiDataSliceConfig) and the
// plain record they decode to (module korbal_account: Account).
//
// Reading checks the JSON shape only; `decode` turns the data text and the owner text into bytes and
// a key, and gives none for any input that does not decode (never an error).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korbal_sdk/describe.hpp"
#include "korbal_sdk/json/document_debug.hpp"
#include "korbal_sdk/json/value.hpp"
#include "korbal_sdk/pubkey.hpp"

namespace korbal::sdk {

// The plain account record.
struct Account {
  std::uint64_t lamports = 0;
  std::vector<std::uint8_t> data;
  Pubkey owner;
  bool executable = false;
  std::uint64_t rent_epoch = 0;
  bool operator==(const Account&) const = default;
};

namespace account_decoder {

enum class UiAccountEncoding : std::uint8_t { Binary, Base58, Base64, JsonParsed, Base64Zstd };

// What a bounded decoding does with data that would decode past its bound.
enum class PastBound : std::uint8_t {
  Refuse,  // gives none
  // Gives the data's first bytes, as many as the bound, decoding no further: so a caller that
  // bounds the data one byte past the longest it takes sees longer data by its length. Base58,
  // which cannot be decoded in part, gives none still.
  Cut,
};

// The account data as interpreted by the node (a different type from the account entry of a
// parsed message).
struct ParsedAccount {
  std::string program;
  json::Document parsed;  // any JSON value, null included
  std::uint64_t space = 0;
  bool operator==(const ParsedAccount&) const = default;
};

// The `Binary` alternative: the encoded text and its encoding, as a 2-element array.
struct UiAccountBinary {
  std::string text;
  UiAccountEncoding encoding = UiAccountEncoding::Base64;
  bool operator==(const UiAccountBinary&) const = default;
};

// Untagged, tried in order: LegacyBinary (a base58 text), Json (a ParsedAccount), Binary.
struct UiAccountData : UntaggedUnion<std::string, ParsedAccount, UiAccountBinary> {
  using UntaggedUnion::UntaggedUnion;
  bool operator==(const UiAccountData& other) const { return as_variant() == other.as_variant(); }

  // The data bytes, or none: the legacy text and "base58" are base58, "base64" is strict base64,
  // "base64+zstd" is base64 and then zstd (concatenated frames, at most max_decompressed_size
  // bytes); "binary", "jsonParsed" and the Json form give none, and so does any decoding failure.
  std::optional<std::vector<std::uint8_t>> decode() const;
  // The same for data of at most `max_bytes` bytes: data that would decode past it gives none,
  // refused before decoding where the text's length shows it and while decompressing otherwise;
  // or, with PastBound::Cut, its first `max_bytes` bytes.
  std::optional<std::vector<std::uint8_t>> decode(std::size_t max_bytes,
                                                  PastBound past = PastBound::Refuse) const;
  // The encoding the data came in: Base58 for the legacy text, none for the Json form.
  std::optional<UiAccountEncoding> encoding() const;
  // The length of the encoded text (0 for the Json form).
  std::size_t encoded_size() const;
};

struct UiAccount {
  std::uint64_t lamports = 0;
  UiAccountData data;
  std::string owner;  // base58 text of the owning program, parsed only by decode
  bool executable = false;
  std::uint64_t rent_epoch = 0;
  std::optional<std::uint64_t> space;

  // The plain record, or none when the data or the owner does not decode; `space` is dropped.
  std::optional<Account> decode() const;
  // The same with the data bounded as UiAccountData::decode(max_bytes, past) bounds it.
  std::optional<Account> decode(std::size_t max_bytes, PastBound past = PastBound::Refuse) const;
  bool operator==(const UiAccount&) const = default;
};

// A byte range of the account data asked for in a request (written only).
struct UiDataSliceConfig {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const UiDataSliceConfig&) const = default;
};

// The largest zstd output accepted: a larger one is a decoding failure, so one reply cannot
// exhaust memory (far above any account's size).
inline constexpr std::size_t max_decompressed_size = std::size_t{64} << 20;

// The most base58 account data decoded: base58 serves small accounts (endpoints send larger ones
// in base64), and its decoding time grows with the square of the text's length, so a longer text
// is refused by its length alone. 1 KiB decodes in well under a millisecond.
inline constexpr std::size_t max_base58_account_data_bytes = 1024;

// How the accounts of one reply are decoded: only in the encoding the request asked for (any, when
// none is given); each account's data at most the larger of `max_data_bytes` and the length of its
// own text (data no longer than its text costs nothing more: it is decoded over it); and all of it
// together at most max_decompressed_size more than the texts it came from, so that a reply of many
// small compressed accounts cannot decode to many times the cap of one. An account refused by these
// bounds gives none, as one whose data does not decode; with PastBound::Cut, data past the
// account's own bound is cut there instead (the reply's allowance still refuses).
class ReplyAccountDecoder {
 public:
  ReplyAccountDecoder() = default;
  ReplyAccountDecoder(std::optional<UiAccountEncoding> encoding, std::size_t max_data_bytes,
                      PastBound past = PastBound::Refuse)
      : encoding_(encoding), max_data_bytes_(max_data_bytes), past_(past) {}

  std::optional<Account> decode(const UiAccount& account);

 private:
  std::optional<UiAccountEncoding> encoding_;
  std::size_t max_data_bytes_ = max_decompressed_size;
  PastBound past_ = PastBound::Refuse;
  std::size_t allowance_ = max_decompressed_size;
};

}  // namespace account_decoder

using account_decoder::PastBound;
using account_decoder::ReplyAccountDecoder;
using account_decoder::UiAccount;
using account_decoder::UiAccountData;
using account_decoder::UiAccountEncoding;
using account_decoder::UiDataSliceConfig;

template <>
struct Describe<Account> {
  static constexpr auto record = record_of<Account>(
      "Account", required("lamports", &Account::lamports), required("data", &Account::data),
      required("owner", &Account::owner), required("executable", &Account::executable),
      required("rentEpoch", &Account::rent_epoch));
};

template <>
struct Describe<account_decoder::UiAccountEncoding> {
  static constexpr std::string_view name = "UiAccountEncoding";
  static constexpr std::array variants{
      Variant{.name = "Binary", .json = "binary"},
      Variant{.name = "Base58", .json = "base58"},
      Variant{.name = "Base64", .json = "base64"},
      Variant{.name = "JsonParsed", .json = "jsonParsed"},
      Variant{.name = "Base64Zstd", .json = "base64+zstd"},
  };
};

template <>
struct Describe<account_decoder::ParsedAccount> {
  using T = account_decoder::ParsedAccount;
  static constexpr auto record = record_of<T>("ParsedAccount", required("program", &T::program),
                                              required("parsed", &T::parsed), required("space", &T::space));
};

template <>
struct Describe<account_decoder::UiAccountBinary> {
  using T = account_decoder::UiAccountBinary;
  static constexpr auto record =
      tuple_of<T>("UiAccountData::Binary", required("text", &T::text), required("encoding", &T::encoding));
};

template <>
struct Describe<account_decoder::UiAccountData> {
  static constexpr std::string_view untagged = "UiAccountData";
  static constexpr std::array<std::string_view, 3> alternatives{"LegacyBinary", "Json", ""};
};

template <>
struct Describe<account_decoder::UiAccount> {
  using T = account_decoder::UiAccount;
  static constexpr auto record =
      record_of<T>("UiAccount", required("lamports", &T::lamports), required("data", &T::data),
                   required("owner", &T::owner), required("executable", &T::executable),
                   required("rentEpoch", &T::rent_epoch), optional("space", &T::space));
};

template <>
struct Describe<account_decoder::UiDataSliceConfig> {
  using T = account_decoder::UiDataSliceConfig;
  static constexpr auto record =
      record_of<T>("UiDataSliceConfig", required("offset", &T::offset), required("length", &T::length));
};

}  // namespace korbal::sdk
