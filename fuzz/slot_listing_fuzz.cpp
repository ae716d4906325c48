// A getBlocksWithLimit reply as the poller takes it: the reply reader, the result read as a list of
// slots, and the listing check, asked with a first slot and a limit taken from the input's first ten
// bytes. Properties of the check rather than its rules restated:
// - a listing it lets through is one the poller can use: strictly increasing, none below the first
//   slot or above the highest recordable one, no more than the limit;
// - soundness only grows with a larger limit or a lower first slot, and every prefix of a sound
//   listing is sound; a refused listing stays refused when slots are added after it, under a
//   smaller limit or from a higher first slot, and its fault has a text;
// - each way of spoiling a sound listing is refused, and the reply's slots made sound (sorted, each
//   once, within the bounds, cut to the limit) pass.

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

namespace {

using korbal::common::highest_listed_slot;
using korbal::fuzz::check;

bool sound(std::span<const std::uint64_t> listed, std::uint64_t start, std::size_t limit) {
  auto fault = korbal::common::slot_listing_fault(listed, start, limit);
  if (fault) check(!fault->empty(), "a fault without a text");
  return !fault;
}

std::string describe(std::span<const std::uint64_t> listed, std::uint64_t start, std::size_t limit) {
  std::string out = "from " + std::to_string(start) + ", at most " + std::to_string(limit) + ":";
  for (std::uint64_t s : listed) out += " " + std::to_string(s);
  return out;
}

void sound_properties(std::span<const std::uint64_t> listed, std::uint64_t start, std::size_t limit) {
  const std::string what = describe(listed, start, limit);
  check(listed.size() <= limit, "a sound listing past its limit", what);
  for (std::size_t i = 0; i < listed.size(); ++i) {
    check(listed[i] >= start && listed[i] <= highest_listed_slot, "a sound listing outside its bounds", what);
    if (i > 0) check(listed[i - 1] < listed[i], "a sound listing not strictly increasing", what);
  }
  // Looser asks and shorter listings of the same answer stay sound.
  check(sound(listed, start, limit + 1), "a sound listing refused under a larger limit", what);
  if (start > 0) check(sound(listed, start - 1, limit), "a sound listing refused from a lower slot", what);
  for (std::size_t n :
       {std::size_t{0}, listed.size() / 2, listed.size() - std::min<std::size_t>(1, listed.size())})
    check(sound(listed.first(n), start, n), "a prefix of a sound listing refused", what);
  if (listed.empty()) return;
  const std::uint64_t first = listed.front(), last = listed.back();
  // Past the limit, from above the first slot, a slot repeated, out of order or past the highest.
  check(!sound(listed, start, listed.size() - 1), "one slot past the limit passed", what);
  if (first < highest_listed_slot)
    check(!sound(listed, first + 1, limit), "a slot below the start passed", what);
  std::vector<std::uint64_t> spoiled(listed.begin(), listed.end());
  spoiled.push_back(last);
  check(!sound(spoiled, start, spoiled.size()), "a repeated slot passed", what);
  if (listed.size() >= 2) {
    spoiled.assign(listed.begin(), listed.end());
    std::swap(spoiled.front(), spoiled.back());
    check(!sound(spoiled, start, limit), "slots out of order passed", what);
  }
  if (last < highest_listed_slot) {
    spoiled.assign(listed.begin(), listed.end());
    spoiled.push_back(highest_listed_slot + 1 + (last % 7));
    check(!sound(spoiled, start, spoiled.size()), "a slot past the highest passed", what);
  }
}

void refused_properties(std::span<const std::uint64_t> listed, std::uint64_t start, std::size_t limit) {
  const std::string what = describe(listed, start, limit);
  std::vector<std::uint64_t> longer(listed.begin(), listed.end());
  longer.push_back(listed.empty() ? start : listed.back() + 1);
  check(!sound(longer, start, limit + 1), "a refused listing passed with a slot more", what);
  if (limit > 0)
    check(!sound(listed, start, limit - 1), "a refused listing passed under a smaller limit", what);
  if (start < highest_listed_slot)
    check(!sound(listed, start + 1, limit), "a refused listing passed from a higher slot", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
  if (sound(*slots, start_slot, limit))
    sound_properties(*slots, start_slot, limit);
  else
    refused_properties(*slots, start_slot, limit);
  // The same slots made into a sound answer pass, and so meet the properties of one.
  std::vector<std::uint64_t> made = std::move(*slots);
  std::erase_if(made, [&](std::uint64_t s) { return s < start_slot || s > highest_listed_slot; });
  std::ranges::sort(made);
  made.erase(std::ranges::unique(made).begin(), made.end());
  if (made.size() > limit) made.resize(limit);
  check(sound(made, start_slot, limit), "a sound listing refused", describe(made, start_slot, limit));
  sound_properties(made, start_slot, limit);
  return 0;
}
