/*
 * Tests base58 against known vectors in both directions, through the functions that return a new
 * value and those that write into a fixed buffer. Decode errors must identify the first bad
 * character and its index, and output that does not fit must be reported. The last test checks
 * that overlong text is refused by length before its characters are examined.
 */
#include "korbal_sdk/base58.hpp"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korbal::sdk::base58 {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  return {v.begin(), v.end()};
}

TEST(Base58, KnownVectorsBothWays) {
  struct Case {
    std::vector<std::uint8_t> data;
    std::string text;
  };
  std::vector<std::uint8_t> hello{'H', 'e', 'l', 'l', 'o', ' ', 'W', 'o', 'r', 'l', 'd', '!'};
  // Each leading zero byte becomes one '1', so {0, 0, 1} is "112". 57 is the highest digit, 'z',
  // and 58 carries into digits 1 and 0, "21".
  for (const auto& [data, text] : std::vector<Case>{
           {{}, ""},
           {bytes({0}), "1"},
           {bytes({0, 0, 0}), "111"},
           {bytes({57}), "z"},
           {bytes({58}), "21"},
           {bytes({0, 0, 1}), "112"},
           {bytes({0xff, 0xff}), "LUv"},
           {hello, "2NEpo7TZRRrLZSi2U"},
           {std::vector<std::uint8_t>(32, 0), std::string(32, '1')},
           {std::vector<std::uint8_t>(32, 0xff), "JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG"},
       }) {
    EXPECT_EQ(encode(data), text);
    auto back = decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, data) << text;
  }
}

TEST(Base58, DecodeErrorsDescribeTheFault) {
  struct Case {
    std::string text;
    DecodeError error;
    std::string debug;
  };
  // The first fault wins: "ab l" reports the space at 2, not the 'l' at 3. A two-byte UTF-8
  // character is reported at its first byte.
  for (const auto& [text, error, debug] : std::vector<Case>{
           {"12O4", InvalidCharacter{'O', 2}, "InvalidCharacter { character: 'O', index: 2 }"},
           {"0", InvalidCharacter{'0', 0}, "InvalidCharacter { character: '0', index: 0 }"},
           {"ab l", InvalidCharacter{' ', 2}, "InvalidCharacter { character: ' ', index: 2 }"},
           {"ab\xc3\xa9", NonAsciiCharacter{2}, "NonAsciiCharacter { index: 2 }"},
       }) {
    auto r = decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
    EXPECT_EQ(to_debug(r.error()), debug);
  }
  EXPECT_EQ(to_string(DecodeError{InvalidCharacter{'l', 5}}), "invalid character 'l' at index 5");
}

TEST(Base58, FixedBuffersReportOverflow) {
  std::array<std::uint8_t, 2> small{};
  // "LUv" is 0xffff, the largest two-byte value; "LUw" is one more and needs a third byte.
  EXPECT_EQ(decode_into("LUv", small).value(), 2u);
  EXPECT_EQ(decode_into("LUw", small).error(), DecodeError{BufferTooSmall{}});
  EXPECT_EQ(decode_into("111", small).error(), DecodeError{BufferTooSmall{}});
  std::array<char, 2> text{};
  EXPECT_FALSE(encode_into(bytes({0xff, 0xff}), text));
  EXPECT_FALSE(encode_into(bytes({0, 0, 0}), text));
  EXPECT_EQ(encode_into(bytes({0, 57}), text).value(), 2u);
  EXPECT_EQ(std::string(text.data(), 2), "1z");
}

// A bounded decode refuses a text longer than its limit can need before converting it, and still
// takes every text that fits.
TEST(Base58, BoundedDecodeRefusesTextsTooLongForItsLimit) {
  // All bits set gives the largest number of this length, and so its longest text.
  const std::vector<std::uint8_t> largest(1232, 0xff);
  const std::string fits = encode(largest);
  ASSERT_LE(fits.size(), max_encoded_size(1232));
  EXPECT_EQ(decode(fits, 1232), largest);
  // Each '1' takes a whole byte, so this text fills the limit exactly.
  EXPECT_EQ(decode(std::string(1232, '1'), 1232), std::vector<std::uint8_t>(1232, 0));

  const std::string too_long(max_encoded_size(1232) + 1, '2');
  EXPECT_EQ(decode(too_long, 1232), std::unexpected(DecodeError(BufferTooSmall{})));
  // Even a text with a bad character is refused by its length alone.
  EXPECT_EQ(decode(too_long + "0", 1232), std::unexpected(DecodeError(BufferTooSmall{})));
  // A key-sized output takes at most 45 characters.
  std::array<std::uint8_t, 32> key{};
  EXPECT_EQ(decode_into(std::string(46, '2'), key), std::unexpected(DecodeError(BufferTooSmall{})));
}

}  // namespace
}  // namespace korbal::sdk::base58
