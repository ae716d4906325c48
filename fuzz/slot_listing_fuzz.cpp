// A getBlocksWithLimit reply as the poller takes it: the reply reader, the result read as a list of
// slots, and the listing check, asked with a first slot and a limit taken from the input's first ten
// bytes. A listing the check lets through is one the poller can use: strictly increasing, none below
// the first slot or above the highest recordable one, no more than the limit.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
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
  auto fault = slot_listing_fault(*slots, start_slot, limit);
  bool sound = slots->size() <= limit;
  for (std::size_t i = 0; i < slots->size(); ++i) {
    const std::uint64_t s = (*slots)[i];
    sound = sound && s >= start_slot && s <= highest_listed_slot && (i == 0 || s > (*slots)[i - 1]);
  }
  korbal::fuzz::check(sound == !fault.has_value(), "the check and the listing's soundness disagree",
                      fault.value_or("no fault"));
  return 0;
}
