/*
 * Runs slot_listing_fault over a table of listings, all checked against first slot 101, and
 * compares the optional fault text word for word. Rows with nullopt must pass; the others each
 * break one rule: order, lower bound, highest slot or count.
 */
#include "korbal_rpc_pool/slot_listing.hpp"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korbal::common {
namespace {

struct ListingCase {
  const char* what;
  std::vector<std::uint64_t> slots;
  std::size_t limit;
  std::optional<std::string> fault;  // from a listing from slot 101
};

constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();

TEST(SlotListing, EveryFaultIsNamedAndSoundListingsPass) {
  // Slots 101 to 50100 rise by one from the first slot asked for, so the count is this listing's
  // only fault against its limit of 10000.
  std::vector<std::uint64_t> too_many(50'000);
  for (std::size_t i = 0; i < too_many.size(); ++i) too_many[i] = 101 + i;
  const std::vector<ListingCase> cases = {
      {"empty", {}, 10, std::nullopt},
      {"from the first slot, with gaps", {101, 105, 900}, 10, std::nullopt},
      {"exactly the limit", {101, 102, 103}, 3, std::nullopt},
      {"the highest storable slot", {highest_listed_slot}, 10, std::nullopt},
      {"one slot repeated",
       {102, 102, 102},
       10,
       "slot 102 follows slot 102: the slots are not strictly increasing"},
      {"going back", {104, 103}, 10, "slot 103 follows slot 104: the slots are not strictly increasing"},
      {"the cursor itself", {100, 101}, 10, "slot 100 is below the first slot asked for, 101"},
      {"far below the cursor", {5}, 10, "slot 5 is below the first slot asked for, 101"},
      {"a slot that would wrap the next listing",
       {top},
       10,
       "slot 18446744073709551615 is above the highest slot that can be recorded, 9223372036854775807"},
      {"past the limit", too_many, 10'000, "it lists 50000 slots where at most 10000 were asked for"},
  };
  // All rows share this assertion, so the label is what identifies the failing one.
  for (const auto& c : cases) EXPECT_EQ(slot_listing_fault(c.slots, 101, c.limit), c.fault) << c.what;
}

}  // namespace
}  // namespace korbal::common
