// The reply reader on bytes as a server may send them, well formed or hostile.

#include "reply_reader.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace korbal::redis::detail {
namespace {

Result<std::optional<Reply>> read(std::string_view bytes, std::size_t piece) {
  ReplyReader reader;
  for (;;) {
    auto next = reader.next();
    if (!next || *next || bytes.empty()) return next;
    std::size_t n = std::min(piece, bytes.size());
    if (auto fed = reader.feed(std::span<const char>(bytes.data(), n)); !fed)
      return std::unexpected(fed.error());
    bytes.remove_prefix(n);
  }
}

TEST(ReplyReader, BuildsRepliesFedInAnyPieces) {
  const std::string_view hgetall = "*4\r\n$3\r\nsvm\r\n$1\r\nA\r\n$3\r\nevm\r\n$-1\r\n";
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, hgetall.size()}) {
    auto reply = read(hgetall, piece);
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    ASSERT_TRUE(reply->has_value());
    const Reply& r = **reply;
    ASSERT_EQ(r.kind, Reply::Kind::Array);
    ASSERT_EQ(r.elements.size(), 4u);
    EXPECT_EQ(r.elements[2].text, "evm");
    EXPECT_EQ(r.elements[3].kind, Reply::Kind::Nil);
  }
}

// One array header used to make the library allocate room for all the elements it announces (13 GB
// for this one) before any of them arrived.
TEST(ReplyReader, RefusesArrayHeadersAnnouncingTooManyElements) {
  struct Case {
    std::string_view bytes;
    std::string_view error;  // empty: accepted
  };
  const Case cases[] = {
      {"*2\r\n*1666666666\r\n", "a reply array of 1666666666 elements is more than the 1048576 accepted"},
      {"*1048577\r\n", "a reply array of 1048577 elements is more than the 1048576 accepted"},
      {"*-5\r\n", "Multi-bulk length out of range"},
      {"*1048576\r\n", ""},  // at the bound: waits for the elements
      {"*-1\r\n", ""},       // the nil array
  };
  for (const auto& c : cases) {
    auto reply = read(c.bytes, c.bytes.size());
    if (!c.error.empty()) {
      ASSERT_FALSE(reply.has_value()) << c.bytes;
      EXPECT_EQ(reply.error().message(), c.error);
    } else {
      EXPECT_TRUE(reply.has_value()) << c.bytes << ": " << reply.error().message();
    }
  }
}

}  // namespace
}  // namespace korbal::redis::detail
