/*
 * Checks a slot listing against the request it answers and gives the first fault as text, or
 * nullopt when there is none.
 */
#include "korbal_rpc_pool/slot_listing.hpp"

#include <fmt/format.h>

namespace korbal::common {

std::optional<std::string> slot_listing_fault(std::span<const std::uint64_t> slots, std::uint64_t start_slot,
                                              std::size_t limit) {
  // Only too many slots is a fault: a short listing, even an empty one, passes.
  if (slots.size() > limit)
    return fmt::format("it lists {} slots where at most {} were asked for", slots.size(), limit);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const std::uint64_t slot = slots[i];
    if (slot < start_slot)
      return fmt::format("slot {} is below the first slot asked for, {}", slot, start_slot);
    if (slot > highest_listed_slot)
      return fmt::format("slot {} is above the highest slot that can be recorded, {}", slot,
                         highest_listed_slot);
    // Equal neighbours are refused as well, so 8 after 8 is a fault just as 8 after 9 is.
    if (i > 0 && slot <= slots[i - 1])
      return fmt::format("slot {} follows slot {}: the slots are not strictly increasing", slot,
                         slots[i - 1]);
  }
  return std::nullopt;
}

}  // namespace korbal::common
