// A getBlocksWithLimit reply as the poller takes it: the reply reader, the result read as a list of
// slots, and the listing check, asked with a first slot and a limit taken from the input's first ten
// bytes. A listing the check lets through is one the poller can use: strictly increasing, none below
// the first slot or above the highest recordable one, no more than the limit; and each way of
// spoiling a sound listing is refused.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "korbal_rpc_pool/slot_listing.hpp"
#include "korbal_sdk/json/read.hpp"
#include "reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using korbal::common::highest_listed_slot;
  using korbal::common::slot_listing_fault;
  if (size < 10) return 0;
  std::uint64_t start_slot = 0;
  std::uint16_t limit = 0;
  std::memcpy(&start_slot, data, sizeof start_slot);
  std::memcpy(&limit, data + 8, sizeof limit);
  std::string_view text(reinterpret_cast<const char*>(data + 10), size - 10);
  auto reply = korbal_rpc_client::detail::read_reply(text, "http://127.0.0.1:8899");
  if (!reply) return 0;
  auto slots = korbal::sdk::json::read_as<std::vector<std::uint64_t>>(korbal::sdk::json::Node(*reply));
  if (!slots) return 0;
  // Properties of the check rather than its rules restated: what it lets through is a listing
  // the poller can use, and the ways of spoiling one are each caught.
  auto fault = [&](std::span<const std::uint64_t> listed, std::uint64_t start, std::uint64_t most) {
    return slot_listing_fault(listed, start, most);
  };
  const auto found = fault(*slots, start_slot, limit);
  if (found) {
    korbal::fuzz::check(!found->empty(), "a fault without a text", "");
    return 0;
  }
  const std::span<const std::uint64_t> listed(*slots);
  // Every shorter listing of the same answer is sound too, also under a tighter limit.
  for (std::size_t n :
       {std::size_t{0}, listed.size() / 2, listed.size() - std::min<std::size_t>(1, listed.size())})
    korbal::fuzz::check(!fault(listed.first(n), start_slot, n), "a prefix of a sound listing is refused",
                        std::to_string(n));
  if (listed.empty()) return 0;
  const std::uint64_t first = listed.front(), last = listed.back();
  korbal::fuzz::check(first >= start_slot && last <= highest_listed_slot && listed.size() <= limit,
                      "a sound listing outside its bounds", std::to_string(last));
  // Past the limit, starting above the first slot, or stopping below the last: refused.
  korbal::fuzz::check(fault(listed, start_slot, listed.size() - 1).has_value(),
                      "one slot past the limit passed", "");
  if (first < highest_listed_slot)
    korbal::fuzz::check(fault(listed, first + 1, limit).has_value(), "a slot below the start passed", "");
  // A slot repeated or out of order: refused.
  std::vector<std::uint64_t> spoiled(listed.begin(), listed.end());
  spoiled.push_back(last);
  korbal::fuzz::check(fault(spoiled, start_slot, spoiled.size()).has_value(), "a repeated slot passed", "");
  if (listed.size() >= 2) {
    spoiled.assign(listed.begin(), listed.end());
    std::swap(spoiled.front(), spoiled.back());
    korbal::fuzz::check(fault(spoiled, start_slot, limit).has_value(), "slots out of order passed", "");
  }
  if (last < highest_listed_slot) {
    spoiled.assign(listed.begin(), listed.end());
    spoiled.push_back(highest_listed_slot + 1);
    korbal::fuzz::check(fault(spoiled, start_slot, spoiled.size()).has_value(),
                        "a slot past the highest passed", "");
  }
  return 0;
}
