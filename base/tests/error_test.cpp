#include "korbal_base/error.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korbal
