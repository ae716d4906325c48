// Collapsed failure lines: the repeats within the period are counted, and the count is written
// with the next line of the kind or, once the failures have ended, by take_left_out.

#include "korbal_base/repeated_lines.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using korbal::RepeatedLines;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

TEST(RepeatedLines, TheCountOfLeftOutLinesIsWrittenWithTheNextLineOrWhenTheFailuresEnd) {
  RepeatedLines lines(50ms);
  EXPECT_EQ(lines.admit("refused"), "");
  EXPECT_EQ(lines.admit("refused"), std::nullopt);
  EXPECT_EQ(lines.admit("refused"), std::nullopt);
  EXPECT_EQ(lines.admit("closed"), "");
  // Within the period nothing is given, so that alternating successes write no line each.
  EXPECT_THAT(lines.take_left_out(), IsEmpty());
  std::this_thread::sleep_for(60ms);
  EXPECT_THAT(lines.take_left_out(),
              ElementsAre(MatchesRegex(R"(refused \(2 more like it in the last [0-9]+ s\))")));
  // Given once; the kind starts afresh.
  EXPECT_THAT(lines.take_left_out(), IsEmpty());
  EXPECT_EQ(lines.admit("refused"), std::nullopt);
  std::this_thread::sleep_for(60ms);
  EXPECT_THAT(lines.admit("refused"),
              ::testing::Optional(MatchesRegex(R"( \(1 more like it in the last [0-9]+ s\))")));
}

}  // namespace
