#pragma once
// The check a slot listing passes before anything uses it: an endpoint that lists slots out of
// order, at or below the cursor, past the limit asked for or beyond what the slot store can hold
// would otherwise move the cursor back, have a slot published twice or wrap the next listing.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>

namespace korbal::common {

// The highest slot a listing may name: slots are stored as signed 64-bit integers, and the next
// listing starts one above the last slot listed.
inline constexpr std::uint64_t highest_listed_slot = std::numeric_limits<std::int64_t>::max();

// What is wrong with `slots` as the answer to a listing of at most `limit` slots from
// `start_slot` on (strictly increasing, none below `start_slot` or above highest_listed_slot, at
// most `limit` of them); nothing when it is sound.
std::optional<std::string> slot_listing_fault(std::span<const std::uint64_t> slots, std::uint64_t start_slot,
                                              std::size_t limit);

}  // namespace korbal::common
