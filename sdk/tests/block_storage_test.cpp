#include "korbal_sdk/block_storage.hpp"

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "korbal_sdk/block.hpp"
#include "korbal_sdk/block_read.hpp"
#include "korbal_sdk/debug.hpp"
#include "korbal_sdk/json/read.hpp"
#include "korbal_sdk/json/stored_value.hpp"

namespace korbal::sdk {
namespace {

std::string read_error_of(std::string_view text) {
  auto block = read_block(text);
  return block ? "read" : block.error().message;
}

// A text is made from a constant array (a literal) without its terminator, never from a char
// buffer, whose bytes would go before the view; a buffer's bytes go through the storage.
static_assert(!std::is_constructible_v<Text, char (&)[8]>);
static_assert(std::is_constructible_v<Text, const char (&)[4]>);
static_assert(Text("a\0b").size() == 3);
static_assert(Text("abc") == std::string_view("abc"));

TEST(BlockStorage, TextsAndListsStayIntactAcrossChunks) {
  BlockStorage storage(4096);
  std::vector<Text> texts;
  std::vector<List<std::uint64_t>> lists;
  for (std::size_t i = 0; i < 2000; ++i) {
    texts.push_back(storage.text(std::string(i % 97 + 1, static_cast<char>('a' + i % 26))));
    lists.push_back(storage.list<std::uint64_t>({i, i + 1, i + 2}));
  }
  EXPECT_GT(storage.reserved_bytes(), 4096u) << "later chunks were opened";
  EXPECT_LE(storage.used_bytes(), storage.reserved_bytes());
  for (std::size_t i = 0; i < 2000; ++i) {
    EXPECT_EQ(texts[i], std::string(i % 97 + 1, static_cast<char>('a' + i % 26))) << i;
    EXPECT_EQ(lists[i], (std::vector<std::uint64_t>{i, i + 1, i + 2})) << i;
  }
}

TEST(BlockStorage, RewindReusesTheRoomOfAFailedTry) {
  BlockStorage storage;
  Text kept = storage.text("kept");
  const auto mark = storage.mark();
  const std::size_t used = storage.used_bytes();
  storage.text("dropped");
  storage.rewind(mark);
  EXPECT_EQ(storage.used_bytes(), used);
  Text next = storage.text("next");
  EXPECT_EQ(kept, "kept");
  EXPECT_EQ(next, "next");
}

TEST(BlockStorage, ReadersWithoutOpenStorageFailClearly) {
  // On a thread of its own, where no storage is open.
  auto outcome = std::async(std::launch::async, [] {
    std::vector<std::string> errors;
    auto doc = json::parse(R"({"programId":"P","accounts":["A"],"data":"d"})");
    errors.push_back(json::read_as<UiPartiallyDecodedInstruction>(doc->root()).error().message);
    auto list = json::parse("[1]");
    errors.push_back(json::read_as<List<std::uint8_t>>(list->root()).error().message);
    return errors;
  });
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  for (const auto& e : outcome.get()) EXPECT_EQ(e, "no block storage is open to hold the value");
}

TEST(BlockStorage, CopiesOfABlockShareItsStorageAndOutliveTheOriginal) {
  // The repeated key makes the reader start the record again from an empty block: the block must
  // still own the storage its texts were read into.
  const std::string text =
      R"({"previousBlockhash":"p","blockhash":"first","parentSlot":1,"signatures":["s1","s2"],)"
      R"("blockhash":"last"})";
  std::optional<UiConfirmedBlock> copy;
  {
    auto block = read_block(text);
    ASSERT_TRUE(block) << block.error().message;
    ASSERT_TRUE(block->storage);
    copy = *block;
    EXPECT_EQ(copy->storage.storage, block->storage.storage);
  }
  EXPECT_EQ(copy->blockhash, "last");
  EXPECT_EQ(copy->previous_blockhash, "p");
  ASSERT_TRUE(copy->signatures);
  EXPECT_EQ(*copy->signatures, (std::vector<std::string>{"s1", "s2"}));
}

TEST(StoredValue, EqualityIsThatOfTheValues) {
  auto v = [](std::string_view text) { return json::StoredValue::of_compact_text(Text::view_of(text)); };
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", R"({"a":1,"b":2})", true},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},  // objects compare regardless of order
      {R"([1,2])", R"([2,1])", false},
      {"1", "1.0", false},  // an integer and a float differ
      // A number past the double range is written as Infinity, which does not parse back: such a
      // text equals only itself.
      {"[Infinity]", "[Infinity]", true},
      {"[Infinity]", "[Infinity,2]", false},
      {"[Infinity]", "null", false},
  };
  for (const auto& c : cases) EXPECT_EQ(v(c.a) == v(c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(BlockRead, ListsLongerThanTheParsersCountLimitKeepEveryElement) {
  // The fast parser stores an array's length up to 0xFFFFFF; a longer list must still be sized
  // by its real length, or its elements would be written past the room taken for them.
  constexpr std::size_t n = 0xFFFFFF + 2;
  std::string accounts;
  accounts.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) accounts += i + 1 < n ? "0," : "7";
  const std::string text =
      R"({"previousBlockhash":"p","blockhash":"b","parentSlot":1,"transactions":[{"transaction":)"
      R"({"signatures":["s"],"message":{"header":{"numRequiredSignatures":1,"numReadonlySignedAccounts":0,)"
      R"("numReadonlyUnsignedAccounts":0},"accountKeys":["k"],"recentBlockhash":"h","instructions":)"
      R"([{"programIdIndex":0,"accounts":[)" +
      accounts + R"(],"data":"d"}]}},"meta":null}]})";
  auto block = read_block(text);
  ASSERT_TRUE(block) << block.error().message;
  ASSERT_TRUE(block->transactions && block->transactions->size() == 1);
  const UiTransaction* tx = (*block->transactions)[0].transaction.json();
  ASSERT_NE(tx, nullptr);
  const UiRawLegacyMessage* message = tx->message.raw_legacy();
  ASSERT_NE(message, nullptr);
  ASSERT_EQ(message->instructions.size(), 1u);
  const UiCompiledInstruction& ix = message->instructions[0];
  ASSERT_EQ(ix.accounts.size(), n);
  EXPECT_EQ(ix.accounts[n - 1], 7);
  EXPECT_EQ(ix.accounts[n - 2], 0);
  EXPECT_EQ(ix.data, "d");
}

TEST(BlockRead, NumberSpellingsAreFoundAtEveryPositionOfTheText) {
  // The fast reader sends these spellings to the tree reader, whose outcome they then get; the
  // scan looks at blocks of bytes, so each spelling is tried at every offset within a block.
  struct Case {
    std::string_view value;
    std::string_view error;
  };
  const Case cases[] = {
      {"-0", "invalid type: floating point `-0.0`, expected i64"},
      // Ten exponent digits after the zeros: the tree parser refuses it, the fast one reads zero.
      {"1e-0003000000000", ""},  // the tree parser's own text, compared below
      {"2E+1234567890", ""},
      {"3e1234567890", ""},
  };
  for (const auto& c : cases) {
    for (std::size_t pad = 0; pad < 72; ++pad) {
      const std::string text = R"({"previousBlockhash":"p",)" + std::string(pad, ' ') +
                               R"("blockhash":"b","parentSlot":1,"blockTime":)" + std::string(c.value) + "}";
      auto doc = json::parse(text);
      const std::string tree =
          doc ? json::read_as<UiConfirmedBlock>(doc->root()).error().message : doc.error().message;
      if (!c.error.empty()) {
        EXPECT_EQ(tree, c.error);
      }
      EXPECT_EQ(read_error_of(text), tree) << c.value << " after " << pad << " spaces";
    }
  }
}

}  // namespace
}  // namespace korbal::sdk
