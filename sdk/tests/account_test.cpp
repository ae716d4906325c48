/*
 * Tests the path from an account's JSON to its bytes: the text is parsed, read as UiAccountData or
 * UiAccount, then decoded according to its encoding. Reading and decoding fail in different ways:
 * JSON of the wrong shape gives an error message, while content that cannot be decoded gives an
 * empty optional. Tables of cases pin both outcomes. Further tests cover the size bounds, which
 * either refuse or cut, the allowance that one ReplyAccountDecoder shares among a reply's
 * accounts, and zstd input larger than the library's stream buffers.
 */
#include "korbal_sdk/account.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "json_test_support.hpp"
#include "korbal_sdk/base58.hpp"
#include "korbal_sdk/base64.hpp"
#include "korbal_sdk/json/read.hpp"
#include "korbal_sdk/zstd.hpp"

namespace korbal::sdk {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Makes one complete frame, so tests can join several results into a multi-frame input.
// ZSTD_compressBound gives the worst-case size, which means the call cannot run out of room, and
// the buffer is then shrunk to the bytes written.
Bytes compress(const Bytes& input) {
  Bytes out(ZSTD_compressBound(input.size()));
  std::size_t n = ZSTD_compress(out.data(), out.size(), input.data(), input.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

std::string hex(const Bytes& b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// The outcome of reading `data_json` as UiAccountData and decoding it: "none", "error: ..." or the
// decoded bytes in hex ("hex:" alone for empty data).
std::string decode_outcome(const std::string& data_json) {
  auto doc = json::parse(data_json);
  // No table expects this outcome, so a case with malformed JSON shows up as a mismatch and cannot
  // pass for a reading error.
  if (!doc) return "parse error";
  auto data = json::read_as<UiAccountData>(doc->root());
  if (!data) return "error: " + data.error().message;
  auto bytes = data->decode();
  return bytes ? "hex:" + hex(*bytes) : "none";
}

// The text goes in without JSON escaping. A quote in it would break the document, and the
// backslash and n of the line-break case reach the parser as an escape, which becomes a real
// newline in the data.
std::string pair(std::string_view text, std::string_view encoding) {
  return fmt::format(R"(["{}","{}"])", text, encoding);
}

TEST(AccountData, DecodingTable) {
  const Bytes hello = bytes_of("hello");
  const Bytes world = bytes_of(", world");
  const Bytes frame_a = compress(hello);
  const Bytes frame_b = compress(world);
  Bytes two_frames = frame_a;
  // Frames laid end to end are one valid zstd input, which decodes to the joined contents, here
  // "hello, world".
  two_frames.insert(two_frames.end(), frame_b.begin(), frame_b.end());
  // Ensures that the truncated copy still holds at least one byte, so it tests a frame cut short
  // and not the separate case of empty input.
  ASSERT_GT(frame_a.size(), 1u);
  const Bytes truncated(frame_a.begin(), frame_a.end() - 1);
  Bytes corrupt = frame_a;
  // ZSTD_compress adds no checksum by default, so a changed content byte could decode unnoticed to
  // other text. In this 14-byte frame (4 bytes of magic number, 2 of frame header, 3 of block
  // header, 5 of data) index 7 falls in the block header, and the damage is detected.
  corrupt[corrupt.size() / 2] ^= 0xff;

  struct Case {
    std::string label;
    std::string data;
    std::string outcome;
  };
  // Only canonical base64 decodes. The final symbol of "aGVsbG8=" is 8, value 60 or binary 111100,
  // whose two low bits belong to no byte; 9 is 61, binary 111101, so "aGVsbG9=" is refused rather
  // than being a second spelling of "hello". Empty text is empty data in base58 and base64, but
  // none in base64+zstd, because zero bytes hold no frame.
  const std::vector<Case> cases = {
      // LegacyBinary: a plain string is base58.
      {"legacy base58", R"("Cn8eVZg")", "hex:" + hex(hello)},
      {"legacy empty", R"("")", "hex:"},
      {"legacy one zero byte", R"("1")", "hex:00"},
      {"legacy leading zeros", R"("11Cn8eVZg")", "hex:0000" + hex(hello)},
      {"legacy digit zero", R"("0")", "none"},
      {"legacy capital O", R"("O")", "none"},
      {"legacy capital I", R"("I")", "none"},
      {"legacy lower-case l", R"("l")", "none"},
      {"legacy whitespace", R"("Cn8e VZg")", "none"},
      // Binary with each encoding.
      {"base58", pair("Cn8eVZg", "base58"), "hex:" + hex(hello)},
      {"base58 empty", pair("", "base58"), "hex:"},
      {"base58 bad alphabet", pair("Cn8eVZ0", "base58"), "none"},
      {"base64", pair("aGVsbG8=", "base64"), "hex:" + hex(hello)},
      {"base64 two pads", pair("aGk=", "base64"), "hex:6869"},
      {"base64 one byte", pair("aA==", "base64"), "hex:68"},
      {"base64 all symbols", pair("+/+/", "base64"), "hex:fbffbf"},
      {"base64 empty", pair("", "base64"), "hex:"},
      {"base64 missing padding", pair("aGVsbG8", "base64"), "none"},
      {"base64 missing both pads", pair("aA", "base64"), "none"},
      {"base64 too much padding", pair("aGk==", "base64"), "none"},
      {"base64 three pads", pair("a===", "base64"), "none"},
      {"base64 pad inside", pair("aG=k", "base64"), "none"},
      {"base64 only pads", pair("====", "base64"), "none"},
      {"base64 non-zero leftover bits", pair("aGVsbG9=", "base64"), "none"},
      {"base64 non-zero leftover bits, two pads", pair("aB==", "base64"), "none"},
      {"base64 url alphabet", pair("-_-_", "base64"), "none"},
      {"base64 bad alphabet", pair("aGV*bG8=", "base64"), "none"},
      {"base64 whitespace", pair("aGVs bG8=", "base64"), "none"},
      {"base64 line break", pair(R"(aGVs\nbG8=)", "base64"), "none"},
      {"base64+zstd one frame", pair(base64::encode(frame_a), "base64+zstd"), "hex:" + hex(hello)},
      {"base64+zstd two frames", pair(base64::encode(two_frames), "base64+zstd"),
       "hex:" + hex(hello) + hex(world)},
      {"base64+zstd truncated frame", pair(base64::encode(truncated), "base64+zstd"), "none"},
      {"base64+zstd corrupt frame", pair(base64::encode(corrupt), "base64+zstd"), "none"},
      // The decoder is kept between inputs: a cut or corrupt one before must leave no trace.
      {"base64+zstd one frame after a bad one", pair(base64::encode(frame_a), "base64+zstd"),
       "hex:" + hex(hello)},
      {"base64+zstd not zstd", pair("aGVsbG8=", "base64+zstd"), "none"},
      {"base64+zstd empty", pair("", "base64+zstd"), "none"},
      {"base64+zstd bad padding", pair(base64::encode(frame_a) + "=", "base64+zstd"), "none"},
      {"binary carries no bytes", pair("aGVsbG8=", "binary"), "none"},
      {"jsonParsed carries no bytes", pair("aGVsbG8=", "jsonParsed"), "none"},
      // The node's parsed form reads as Json and carries no bytes.
      {"parsed object", R"({"program":"token","parsed":{"a":1},"space":165})", "none"},
      {"parsed array form", R"(["token",null,165])", "none"},
      // Reading failures: the untagged text, the trials' own errors discarded.
      {"upper-case encoding", pair("aGVsbG8=", "BASE64"),
       "error: data did not match any variant of untagged enum UiAccountData"},
      {"encoding without plus", pair("", "base64zstd"),
       "error: data did not match any variant of untagged enum UiAccountData"},
      {"parsed without space", R"({"program":"p","parsed":1})",
       "error: data did not match any variant of untagged enum UiAccountData"},
      {"short pair", R"(["aGk="])", "error: data did not match any variant of untagged enum UiAccountData"},
      {"number", "5", "error: data did not match any variant of untagged enum UiAccountData"},
      {"null", "null", "error: data did not match any variant of untagged enum UiAccountData"},
  };
  // The order of the table matters: the cases run on one thread and share its zstd decoder, so the
  // good frame placed after the truncated and corrupt ones checks that the decoder is reset.
  for (const auto& c : cases) EXPECT_EQ(decode_outcome(c.data), c.outcome) << c.label << ": " << c.data;
}

TEST(AccountData, ZstdOutputCap) {
  // Exactly at the cap decodes; one byte more is a decoding failure (no value).
  const Bytes at_cap(account_decoder::max_decompressed_size, 0x5a);
  Bytes over_cap = at_cap;
  over_cap.push_back(0x5a);
  const UiAccountData at{
      account_decoder::UiAccountBinary{base64::encode(compress(at_cap)), UiAccountEncoding::Base64Zstd}};
  auto ok = at.decode();
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok == at_cap);
  EXPECT_EQ(decode_outcome(pair(base64::encode(compress(over_cap)), "base64+zstd")), "none");
  // The cap also counts across frames.
  const Bytes half(account_decoder::max_decompressed_size / 2 + 1, 0);
  Bytes frames = compress(half);
  Bytes second = compress(half);
  frames.insert(frames.end(), second.begin(), second.end());
  EXPECT_EQ(decode_outcome(pair(base64::encode(frames), "base64+zstd")), "none");
  // The same input decodes when the bound is exactly its joint size, which shows that the refusal
  // above came from the cap and not from a malformed stream.
  EXPECT_TRUE(zstd::decompress(frames, 2 * half.size()).has_value());
}

TEST(AccountData, DataPastItsBoundIsRefusedInEveryEncoding) {
  const Bytes eight(8, 0x41);
  struct Case {
    const char* label;
    UiAccountData data;
    std::size_t bound;
    bool decodes;
  };
  // A base58 character carries about 0.73 bytes, so twice the cap in characters is roughly 1.46
  // times the cap in bytes. '2' is a valid digit, which leaves length as the only ground for
  // refusal.
  const std::string long_base58(account_decoder::max_base58_account_data_bytes * 2, '2');
  // The bound is inclusive: eight bytes pass at 8 and fail at 7. It counts decoded bytes, not
  // text, since the zstd frame for these eight is longer than they are and still passes at 8.
  // Base58 is tried both as a tagged pair and as a plain string.
  const Case cases[] = {
      {"base64 at the bound",
       account_decoder::UiAccountBinary{base64::encode(eight), UiAccountEncoding::Base64}, 8, true},
      {"base64 past it", account_decoder::UiAccountBinary{base64::encode(eight), UiAccountEncoding::Base64},
       7, false},
      {"base58 at the bound",
       account_decoder::UiAccountBinary{base58::encode(eight), UiAccountEncoding::Base58}, 8, true},
      {"base58 past it", std::string(base58::encode(eight)), 7, false},
      {"zstd at the bound",
       account_decoder::UiAccountBinary{base64::encode(compress(eight)), UiAccountEncoding::Base64Zstd}, 8,
       true},
      {"zstd past it",
       account_decoder::UiAccountBinary{base64::encode(compress(eight)), UiAccountEncoding::Base64Zstd}, 7,
       false},
      // Long base58 is refused by its length alone, whatever the bound.
      {"base58 longer than its own cap", long_base58, account_decoder::max_decompressed_size, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.data.decode(c.bound).has_value(), c.decodes) << c.label;
}

// Cut at the bound instead: the data's first bytes, as many as the bound; base58, which cannot be
// decoded in part, is refused still.
TEST(AccountData, DataPastItsBoundIsCutWhereItCanBe) {
  Bytes data;
  // Multiples of 7 modulo 256 do not repeat within 40 values, so a prefix taken from the wrong
  // place cannot compare equal.
  for (int i = 0; i < 40; ++i) data.push_back(static_cast<std::uint8_t>(i * 7));
  const Bytes zeros(5000, 0);
  // Needs n to be at most b.size(), or the end iterator would run past the data; the loop below
  // clamps it.
  auto first = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); };
  const UiAccountData base64{
      account_decoder::UiAccountBinary{base64::encode(data), UiAccountEncoding::Base64}};
  const UiAccountData zstd{
      account_decoder::UiAccountBinary{base64::encode(compress(data)), UiAccountEncoding::Base64Zstd}};
  const UiAccountData zstd_zeros{
      account_decoder::UiAccountBinary{base64::encode(compress(zeros)), UiAccountEncoding::Base64Zstd}};
  // Four base64 characters carry three bytes, so the runs 0 to 6 and 29 to 31 cut both between
  // such groups and at each position inside one. The values 39, 40 and 41 surround the full
  // length, where the last group carries a single byte.
  for (std::size_t bound : std::initializer_list<std::size_t>{0, 1, 2, 3, 4, 5, 6, 29, 30, 31, 39, 40, 41}) {
    SCOPED_TRACE(bound);
    // A bound of 41 exceeds the 40 bytes of data, so the whole data is expected, without padding
    // up to the bound.
    const Bytes expected = first(data, std::min(bound, data.size()));
    EXPECT_EQ(base64.decode(bound, PastBound::Cut), expected);
    EXPECT_EQ(zstd.decode(bound, PastBound::Cut), expected);
  }
  // All 5000 zeros come out in one output buffer, so the cut keeps the first 3305 bytes of a
  // single decoder call. With a bound of 6000 below, the limit is never reached and all 5000 are
  // returned.
  EXPECT_EQ(zstd_zeros.decode(3305, PastBound::Cut), Bytes(3305, 0));
  EXPECT_EQ(zstd::decompress_prefix(compress(zeros), 3305), Bytes(3305, 0));
  EXPECT_EQ(zstd::decompress_prefix(compress(zeros), 6000), zeros);
  // Cutting excuses only excess data: input that is no zstd frame still gives no value.
  EXPECT_FALSE(zstd::decompress_prefix(Bytes{1, 2, 3, 4}, 10)) << "a corrupt frame";
  // Base58 text is one large number whose later digits can still carry into its first bytes. The
  // 40 bytes are therefore refused at 39, even with Cut, and returned whole at 40.
  EXPECT_FALSE(UiAccountData{std::string(base58::encode(data))}.decode(39, PastBound::Cut));
  EXPECT_EQ(UiAccountData{std::string(base58::encode(data))}.decode(40, PastBound::Cut), data);
}

TEST(ReplyAccountDecoder, TakesOnlyTheEncodingAskedForAndBoundsTheReplysData) {
  const std::string owner = std::string(32, '1');
  // The other fields are fixed and the owner is a valid 32-byte key, so a failed decode can only
  // come from the data.
  auto account = [&](UiAccountData data) {
    return UiAccount{1, std::move(data), owner, false, 0, std::nullopt};
  };
  const Bytes layout(16, 7);
  const auto base64_of = [](const Bytes& b) {
    return UiAccountData{account_decoder::UiAccountBinary{base64::encode(b), UiAccountEncoding::Base64}};
  };
  const auto zstd_of = [](const Bytes& b) {
    return UiAccountData{
        account_decoder::UiAccountBinary{base64::encode(compress(b)), UiAccountEncoding::Base64Zstd}};
  };
  ReplyAccountDecoder deposit_accounts(UiAccountEncoding::Base64, layout.size());
  EXPECT_TRUE(deposit_accounts.decode(account(base64_of(layout))));
  // The 17 bytes exceed the 16 given as the bound, but their base64 text has 24 characters, and
  // data shorter than its own text is still accepted.
  EXPECT_TRUE(deposit_accounts.decode(account(base64_of(Bytes(17, 7))))) << "past the layout, not its text";
  // The plain string holds the very same 16 bytes; it is refused because this decoder was asked
  // for Base64.
  EXPECT_FALSE(deposit_accounts.decode(account(UiAccountData{std::string(base58::encode(layout))})))
      << "legacy base58";
  EXPECT_FALSE(deposit_accounts.decode(account(zstd_of(layout)))) << "base64+zstd";
  // Data that outgrows its text stops at the bound.
  const Bytes zeros(4096, 0);
  // With no encoding named, compressed data is accepted. Zeros shrink to a text far shorter than
  // themselves, so here the bound decides: 4096 bytes pass and 4097 do not.
  ReplyAccountDecoder bounded(std::nullopt, zeros.size());
  EXPECT_TRUE(bounded.decode(account(zstd_of(zeros))));
  EXPECT_FALSE(bounded.decode(account(zstd_of(Bytes(zeros.size() + 1, 0)))));
  // Or is cut there.
  ReplyAccountDecoder cut(std::nullopt, zeros.size(), PastBound::Cut);
  auto long_one = cut.decode(account(zstd_of(Bytes(zeros.size() + 100, 0))));
  ASSERT_TRUE(long_one);
  EXPECT_EQ(long_one->data, zeros);

  // Compressed accounts of a reply decode to at most the cap of one more than their texts.
  const Bytes quarter(account_decoder::max_decompressed_size / 4, 0);
  const UiAccountData bomb{
      account_decoder::UiAccountBinary{base64::encode(compress(quarter)), UiAccountEncoding::Base64Zstd}};
  ReplyAccountDecoder any;
  // The decoder keeps count across calls. Four quarters come to at most the cap, while a fifth
  // would bring the total to about 1.25 times the cap, far more than these short texts add to the
  // allowance.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(any.decode(account(bomb))) << i;
  EXPECT_FALSE(any.decode(account(bomb)));
  // These 16 bytes have a text of 24 characters, so they pass even after the refusal above.
  EXPECT_TRUE(any.decode(account(base64_of(layout)))) << "data no longer than its text still decodes";
}

TEST(AccountData, ZstdLargeOutputAcrossManyBuffers) {
  // Output far larger than one output buffer, and input larger than one input chunk.
  Bytes data;
  // The product wraps modulo 2^32 and its bits 13 to 20 become the byte, a sequence irregular
  // enough to resist compression. The length is 24 times the input chunk size.
  for (std::uint32_t i = 0; data.size() < 3 * ZSTD_DStreamInSize() * 8; ++i) {
    data.push_back(static_cast<std::uint8_t>((i * 2654435761u) >> 13));
  }
  Bytes frames = compress(data);
  // Guarantees that the decoder's input loop runs more than once and a frame is split between
  // chunks. If the data compressed better, the test would otherwise lose its purpose silently.
  ASSERT_GT(frames.size(), ZSTD_DStreamInSize());
  Bytes tail = compress(bytes_of("tail"));
  // The second frame starts at whatever offset the first one ends, so the decoder has to go on to
  // a new header without a fresh call.
  frames.insert(frames.end(), tail.begin(), tail.end());
  // A last frame whose output fills the output buffer exactly.
  const Bytes exact(2 * ZSTD_DStreamOutSize(), 7);
  // The bound equals the output size, so filling it completely must not count as passing it. The
  // full buffer also forces one more decoder call, which must not be taken for an unfinished
  // frame.
  EXPECT_EQ(zstd::decompress(compress(exact), exact.size()), exact);
  auto out = zstd::decompress(frames, account_decoder::max_decompressed_size);
  ASSERT_TRUE(out);
  Bytes expected = data;
  expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
  EXPECT_EQ(*out, expected);
}

constexpr std::string_view owner = "11111111111111111111111111111111";  // 32 zero bytes

TEST(UiAccount, Reading) {
  // Reading keeps data and owner as text, so the owner "x" is accepted here although it could
  // never decode to a key. The largest lamports value, 2^64 - 1, must stay exact; a double would
  // round it to 2^64. Unknown keys are ignored, and space may be absent or null in an object, but
  // the array form needs all six elements.
  testing::expect_outcomes<UiAccount>({
      {R"({"lamports":18446744073709551615,"data":["aGk=","base64"],"owner":"x","executable":true,"rentEpoch":18446744073709551615,"space":2,"other":[1]})",
       R"(UiAccount { lamports: 18446744073709551615, data: Binary("aGk=", Base64), owner: "x", executable: true, rent_epoch: 18446744073709551615, space: Some(2) })"},
      {R"({"lamports":1,"data":"abc","owner":"x","executable":false,"rentEpoch":0})",
       R"(UiAccount { lamports: 1, data: LegacyBinary("abc"), owner: "x", executable: false, rent_epoch: 0, space: None })"},
      {R"({"lamports":1,"data":{"program":"p","parsed":{"k":[1,null]},"space":3},"owner":"x","executable":false,"rentEpoch":0,"space":null})",
       R"(UiAccount { lamports: 1, data: Json(ParsedAccount { program: "p", parsed: {"k":[1,null]}, space: 3 }), owner: "x", executable: false, rent_epoch: 0, space: None })"},
      {R"([1,["","base64+zstd"],"x",false,7,null])",
       R"(UiAccount { lamports: 1, data: Binary("", Base64Zstd), owner: "x", executable: false, rent_epoch: 7, space: None })"},
      {R"([1,"","x",false,7])", "error: invalid length 5, expected struct UiAccount with 6 elements"},
      {R"({"data":"","owner":"x","executable":false,"rentEpoch":0})", "error: missing field `lamports`"},
      {R"({"lamports":1,"owner":"x","executable":false,"rentEpoch":0})", "error: missing field `data`"},
      {R"({"lamports":1,"data":"","executable":false,"rentEpoch":0})", "error: missing field `owner`"},
      {R"({"lamports":1,"data":"","owner":"x","rentEpoch":0})", "error: missing field `executable`"},
      {R"({"lamports":1,"data":"","owner":"x","executable":false})", "error: missing field `rentEpoch`"},
      {R"({"lamports":-1,"data":"","owner":"x","executable":false,"rentEpoch":0})",
       "error: invalid value: integer `-1`, expected u64"},
      {R"({"lamports":1.5,"data":"","owner":"x","executable":false,"rentEpoch":0})",
       "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"lamports":1,"data":"","owner":"x","executable":1,"rentEpoch":0})",
       "error: invalid type: integer `1`, expected a boolean"},
      {R"({"lamports":1,"data":["","Base64"],"owner":"x","executable":false,"rentEpoch":0})",
       "error: data did not match any variant of untagged enum UiAccountData"},
      {R"({"lamports":1,"data":{"program":"p","parsed":null},"owner":"x","executable":false,"rentEpoch":0})",
       "error: data did not match any variant of untagged enum UiAccountData"},
      {R"("x")", R"(error: invalid type: string "x", expected struct UiAccount)"},
  });
  // Read on its own, the type names the missing field. Inside UiAccountData the same fault yields
  // only the untagged enum message, as the table above shows.
  testing::expect_outcomes<account_decoder::ParsedAccount>({
      {R"({"program":"p","parsed":1})", "error: missing field `space`"},
      {R"({"parsed":1,"space":1})", "error: missing field `program`"},
      {R"({"program":"p","space":1})", "error: missing field `parsed`"},
      {R"(["p",1])", "error: invalid length 2, expected struct ParsedAccount with 3 elements"},
  });
  testing::expect_outcomes<UiAccountEncoding>({
      {R"("base64+zstd")", "Base64Zstd"},
      {R"("jsonParsed")", "JsonParsed"},
      {R"("Base64")",
       "error: unknown variant `Base64`, expected one of `binary`, `base58`, `base64`, `jsonParsed`, "
       "`base64+zstd`"},
  });
  testing::expect_outcomes<account_decoder::UiAccountBinary>({
      {R"(["x"])", "error: invalid length 1, expected tuple variant UiAccountData::Binary with 2 elements"},
  });
}

// A value that cannot be read is recorded as a test failure besides returning none, so a caller
// that expects none passes only when the decoding step itself refused.
std::optional<Account> decode_account(std::string_view text) {
  auto doc = json::parse(text);
  EXPECT_TRUE(doc);
  auto account = json::read_as<UiAccount>(doc->root());
  EXPECT_TRUE(account) << (account ? "" : account.error().message);
  return account ? account->decode() : std::nullopt;
}

TEST(UiAccount, Decoding) {
  // Doubled braces are fmt's escape for literal ones, and the single pair takes the owner. The
  // space field is read but has no counterpart in the decoded Account.
  auto account = decode_account(fmt::format(
      R"({{"lamports":42,"data":["aGVsbG8=","base64"],"owner":"{}","executable":true,"rentEpoch":9,"space":5}})",
      owner));
  ASSERT_TRUE(account);
  EXPECT_EQ(*account, (Account{42, bytes_of("hello"), Pubkey{}, true, 9}));
  EXPECT_EQ(
      debug::format(*account),
      "Account { lamports: 42, data: [104, 101, 108, 108, 111], owner: 11111111111111111111111111111111, "
      "executable: true, rent_epoch: 9 }");

  // Undecodable data or owner: none, though the account reads.
  EXPECT_FALSE(decode_account(fmt::format(
      R"({{"lamports":1,"data":["aGVsbG8","base64"],"owner":"{}","executable":false,"rentEpoch":0}})",
      owner)));
  // These four characters are the ones the base58 alphabet leaves out.
  EXPECT_FALSE(decode_account(R"({"lamports":1,"data":"","owner":"0OIl","executable":false,"rentEpoch":0})"));
  // Valid base58 owners of 31 and 33 bytes.
  const std::string owner31(31, '1');
  // Each leading '1' is a zero byte and the final '2' adds a byte of value 1, giving 33 bytes.
  // Both texts use valid characters, so only the key's length can be at fault.
  const std::string owner33 = std::string(32, '1') + "2";
  for (const auto& o : {owner31, owner33}) {
    EXPECT_FALSE(decode_account(
        fmt::format(R"({{"lamports":1,"data":"","owner":"{}","executable":false,"rentEpoch":0}})", o)))
        << o;
  }
  // Empty data decodes to an account with no bytes.
  auto empty = decode_account(fmt::format(
      R"({{"lamports":1,"data":["","base64"],"owner":"{}","executable":false,"rentEpoch":0}})", owner));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data.empty());
}

}  // namespace
}  // namespace korbal::sdk
