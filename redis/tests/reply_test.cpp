// Pairing HGETALL's flat reply into a map of fields.

#include "korbal_redis/reply.hpp"

#include <gtest/gtest.h>

namespace korbal::redis {
namespace {

TEST(FieldMap, PairsTextsAndRejectsOtherShapes) {
  auto s = [](const char* t) { return Reply::string(t); };
  auto ok = to_field_map(Reply::array({s("svm"), s("A"), s("evm"), s("0x00")}));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (FieldMap{{"svm", "A"}, {"evm", "0x00"}}));
  // Redis answers HGETALL on a missing key with an empty array, so this has to give an empty map,
  // not an error.
  auto empty = to_field_map(Reply::array({}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // By row: an odd element count, an integer as value, a default reply as field name, then three
  // replies that are not arrays.
  const Reply bad[] = {
      Reply::array({s("svm")}),
      Reply::array({s("svm"), Reply::number(1)}),
      Reply::array({Reply{}, s("x")}),
      Reply::status("OK"),
      Reply::string("svm"),
      Reply{},
  };
  for (const auto& r : bad) EXPECT_FALSE(to_field_map(r).has_value());
}

}  // namespace
}  // namespace korbal::redis
