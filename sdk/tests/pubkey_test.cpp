/*
 * Checks a 32-byte key's Base58 text in both directions, the errors for texts that are not keys,
 * and the comparison of keys. The expected texts are fixed strings, so a change to encoder and
 * decoder together would still be noticed.
 */
#include "korbal_sdk/pubkey.hpp"

#include <string>
#include <unordered_set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include "korbal_sdk/base58.hpp"

namespace korbal::sdk {
namespace {

// Fills all the bytes first and then overwrites the leading ones, so key_of({1}, 0) is a 1
// followed by 31 zeros. The prefix must not exceed 32 bytes, as the copy does not check the size.
Pubkey key_of(std::initializer_list<std::uint8_t> prefix, std::uint8_t fill) {
  Pubkey k;
  k.bytes.fill(fill);
  std::copy(prefix.begin(), prefix.end(), k.bytes.begin());
  return k;
}

TEST(Pubkey, TextFormRoundTrips) {
  struct Case {
    Pubkey key;
    std::string text;
  };
  // In Base58 each leading zero byte becomes one '1': the zero key is 32 of them, and the key with
  // two zero bytes starts with "11".
  for (const auto& [key, text] : std::vector<Case>{
           {Pubkey{}, std::string(32, '1')},
           {key_of({}, 0xff), "JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG"},
           {key_of({0, 0}, 0xff), "11tJ93RwaVfE1PEMxd5rpZZuPtLCwbEaDCrNBhAy8Cv"},
           {key_of({1}, 0), "4uQeVj5tqViQh7yWWGStvkEG1Zmhx6uasJtWCJziofM"},
       }) {
    EXPECT_EQ(key.to_string(), text);
    EXPECT_EQ(fmt::format("{}", key), text);
    EXPECT_EQ(debug::format(key), text);
    EXPECT_EQ(Pubkey::from_str(text), key);
  }
  auto k = key_of({1}, 0);
  // Width, alignment and precision in the format string have no effect: the text is neither padded
  // to 60 nor cut to 3 characters.
  EXPECT_EQ(fmt::format("{:<60}|{:>50.3}", k, k), k.to_string() + "|" + k.to_string());
}

TEST(Pubkey, ParseErrors) {
  struct Case {
    std::string text;
    ParsePubkeyError error;
  };
  // Length is judged before the alphabet: 45 characters give SizeMismatch even when they are '0',
  // which Base58 lacks. Up to 44 characters, a text that decodes to more than 32 bytes gives
  // NotBase58, as 33 '1's and 44 'z's do although each character is valid; one that decodes to
  // fewer gives SizeMismatch.
  for (const auto& [text, error] : std::vector<Case>{
           {"", ParsePubkeyError::SizeMismatch},
           {"1", ParsePubkeyError::SizeMismatch},
           {std::string(31, '1'), ParsePubkeyError::SizeMismatch},
           {base58::encode(std::vector<std::uint8_t>(31, 0xff)), ParsePubkeyError::SizeMismatch},
           {std::string(45, '2'), ParsePubkeyError::SizeMismatch},
           {std::string(45, '0'), ParsePubkeyError::SizeMismatch},
           {std::string(33, '1'), ParsePubkeyError::NotBase58},
           {std::string(44, 'z'), ParsePubkeyError::NotBase58},
           {"JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxF0", ParsePubkeyError::NotBase58},
           {"JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFO", ParsePubkeyError::NotBase58},
           {"IEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG", ParsePubkeyError::NotBase58},
           {"lEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG", ParsePubkeyError::NotBase58},
           {" EKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG", ParsePubkeyError::NotBase58},
           {"\xc3\xa9KNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG", ParsePubkeyError::NotBase58},
       }) {
    EXPECT_EQ(Pubkey::from_str(text), std::unexpected(error)) << text;
  }
  EXPECT_EQ(to_string(ParsePubkeyError::SizeMismatch), "String is the wrong size");
  EXPECT_EQ(fmt::format("{}", ParsePubkeyError::NotBase58), "Invalid Base58 string");
  EXPECT_EQ(debug::format(ParsePubkeyError::NotBase58), "NotBase58");
}

TEST(Pubkey, OrderAndHashCoverAllBytes) {
  EXPECT_LT(key_of({0x01}, 0xff), key_of({0x02}, 0));
  // Holds only if bytes compare as unsigned; as signed values 0x80 would be -128 and sort first.
  EXPECT_LT(key_of({0x7f}, 0), key_of({0x80}, 0));
  // The first two keys differ only in byte 9 and the third has byte 31 set, so comparing just a
  // leading part would merge entries and lower the count.
  std::unordered_set<Pubkey> set{key_of({}, 0), key_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0)};
  Pubkey last_byte;
  last_byte.bytes[31] = 1;
  set.insert(last_byte);
  EXPECT_EQ(set.size(), 3u);
}

}  // namespace
}  // namespace korbal::sdk
