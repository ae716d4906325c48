#include "korbal_base/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korbal {
namespace {

TEST(Error, WrappingPutsContextFirstAndKeepsCauses) {
  Error root("database is locked");
  Error mid("Failed to upsert", root);
  Error top("failed to init sqlite", mid);
  EXPECT_EQ(top.message(), "failed to init sqlite");
  EXPECT_EQ(top.chain().size(), 3u);
  EXPECT_EQ(top.debug(), "failed to init sqlite: Failed to upsert: database is locked");
  EXPECT_EQ(root.debug(), "database is locked");
}

// A code stays with the error through the contexts wrapped around it; none is 0.
TEST(Error, TheCodeOfTheSourceStaysThroughItsContexts) {
  const Error coded("unable to open database file: /x/y.db", 14);
  EXPECT_EQ(coded.code(), 14);
  EXPECT_EQ(coded.debug(), "unable to open database file: /x/y.db");
  EXPECT_EQ(Error("failed to init sqlite", coded).code(), 14);
  EXPECT_EQ(Error("database is locked").code(), 0);
  EXPECT_EQ(fail("x").error().code(), 0);
}

// Each text once: a cause that prints the same text as its error, or whose text its error's
// message ends with already, is not repeated.
TEST(Error, TheWholeErrorSaysEachTextOnce) {
  struct Case {
    std::vector<std::string> chain;  // outermost first
    std::string debug;
  };
  const Case cases[] = {
      {{"error sending request", "error sending request", "Could not resolve host: x"},
       "error sending request: Could not resolve host: x"},
      {{"Failed to HSET deposit address: timed out", "timed out"},
       "Failed to HSET deposit address: timed out"},
      {{"step: a: b", "a: b", "b"}, "step: a: b"},
      {{"lookup failed", "failed"}, "lookup failed: failed"},
      {{"a", "b", "a"}, "a: b: a"},
  };
  for (const auto& c : cases) {
    Error e(c.chain.back());
    for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) e = Error(*it, e);
    EXPECT_EQ(e.debug(), c.debug);
  }
}

}  // namespace
}  // namespace korbal
