/*
 * Checks the SHA-256 hasher against fixed digests, then the feature table and the identifier
 * derived from it. The identifier is the SHA-256 of the table's decoded ids, sorted and joined
 * without separators, so the hashing tests underpin the rest. compute_id takes a list of ids,
 * while id() and id_prefix_u32() answer for the table itself. A change to the table means updating
 * the row count, the digest constant and the prefix together.
 */
#include "korbal_sdk/feature_set.hpp"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "korbal_sdk/sha256.hpp"

namespace korbal::sdk {
namespace {

std::string hex(const sha256::Digest& d) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string s;
  for (auto c : d) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

std::string digest_of(std::string_view text) {
  sha256::Hasher h;
  h.hash(text);
  return hex(std::move(h).result());
}

TEST(Sha256, StandardDigests) {
  EXPECT_EQ(digest_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(digest_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The pieces "a", "b", "" and "c" must hash like "abc": neither the call boundaries nor an empty
  // piece may show in the digest.
  sha256::Hasher h;
  h.hash("a");
  h.hash("b");
  h.hash("");
  h.hash("c");
  EXPECT_EQ(hex(std::move(h).result()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Lengths around the point where the length field no longer fits into the last block.
  const std::pair<std::size_t, std::string_view> rows[] = {
      {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
  };
  // Padding adds one marker byte and an eight-byte length. With 55 bytes that makes exactly 64,
  // one block; with 56 it makes 65, so a second block is needed.
  for (const auto& [n, digest] : rows) {
    EXPECT_EQ(digest_of(std::string(n, 'a')), digest) << n;
    sha256::Hasher split;  // the same input in uneven pieces
    std::string a(n, 'a');
    // substr shortens the last piece where needed. At 65 bytes it covers bytes 63 and 64 and so
    // straddles the block boundary.
    for (std::size_t i = 0; i < n; i += 7) split.hash(std::string_view(a).substr(i, 7));
    EXPECT_EQ(hex(std::move(split).result()), digest) << n;
  }
}

// SHA-256 of the 51 ids sorted, 1632 bytes (computed independently of this code).
constexpr std::string_view feature_set_id =
    "3ef5770656dc33e7a7a2df870f557fef9beba04531d9414397cd811bba5f6d0c";

TEST(FeatureSet, TableAndIdentifier) {
  EXPECT_EQ(feature_set::feature_rows().size(), 51u);
  EXPECT_EQ(feature_set::feature_names().size(), 51u);
  for (const auto& row : feature_set::feature_rows()) {
    auto key = Pubkey::from_str(row.id);
    ASSERT_TRUE(key) << row.id;
    EXPECT_EQ(feature_set::feature_names().at(*key), row.description);
  }
  EXPECT_EQ(hex(feature_set::id()), feature_set_id);
  // The prefix is the first four digest bytes read as little-endian: 3e f5 77 06 becomes
  // 0x0677f53e.
  EXPECT_EQ(feature_set::id_prefix_u32(), 0x0677f53eu);
}

TEST(FeatureSet, IdentifierIgnoresOrderAndNoticesMembership) {
  std::vector<Pubkey> ids;
  for (const auto& row : feature_set::feature_rows()) ids.push_back(*Pubkey::from_str(row.id));
  std::ranges::reverse(ids);
  EXPECT_EQ(feature_set::compute_id(ids), feature_set::id());
  std::ranges::rotate(ids, ids.begin() + 17);
  EXPECT_EQ(feature_set::compute_id(ids), feature_set::id());
  const std::vector<Pubkey> fewer(ids.begin(), ids.end() - 1);
  EXPECT_NE(feature_set::compute_id(fewer), feature_set::id());
  auto more = ids;
  more.push_back(Pubkey{});
  EXPECT_NE(feature_set::compute_id(more), feature_set::id());
  // Sorting is by unsigned bytes: 0x80 sorts after 0x7f.
  Pubkey low{}, high{};
  low.bytes[0] = 0x7f;
  high.bytes[0] = 0x80;
  sha256::Hasher h;
  h.hash(low.bytes);
  h.hash(high.bytes);
  const auto expected = std::move(h).result();
  // high is passed first, so a match needs real sorting. Compared as signed bytes, 0x80 would be
  // -128 and stay ahead of 0x7f.
  EXPECT_EQ(feature_set::compute_id(std::vector{high, low}), expected);
}

// Each test runs in a process of its own, so these are the first uses of both tables.
TEST(FeatureSet, FirstAccessFromManyThreads) {
  const auto first_row = *Pubkey::from_str(feature_set::feature_rows().front().id);
  // Both vectors get their full size before a thread starts, and each thread writes just its own
  // slot, so no lock is needed. The slots are read after the joins.
  std::vector<std::string> ids(8);
  std::vector<std::string_view> names(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i)
    threads.emplace_back([&, i] {
      ids[i] = hex(feature_set::id());
      names[i] = feature_set::feature_names().at(first_row);
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i], feature_set_id);
    EXPECT_EQ(names[i], feature_set::feature_rows().front().description);
  }
}

}  // namespace
}  // namespace korbal::sdk
