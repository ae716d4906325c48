// RESP bytes from a Redis server: the protocol library's reader as the connection drives it (fed in
// pieces, replies taken as they complete) and the pairing of a hash's fields. Fed in one piece and
// in small pieces, the bytes must give the same replies and the same failure.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "korbal_redis/reply.hpp"
#include "reply_reader.hpp"

namespace {

using korbal::redis::Reply;

bool same(const Reply& a, const Reply& b) {
  if (a.kind != b.kind || a.text != b.text || a.integer != b.integer) return false;
  return std::equal(a.elements.begin(), a.elements.end(), b.elements.begin(), b.elements.end(), same);
}

struct Outcome {
  std::vector<Reply> replies;
  bool failed = false;
};

// Feeds `bytes` in pieces of `piece` bytes, taking every reply that completes.
Outcome read_all(std::string_view bytes, std::size_t piece) {
  korbal::redis::detail::ReplyReader reader;
  Outcome out;
  while (!out.failed) {
    auto next = reader.next();
    if (!next) {
      out.failed = true;
    } else if (*next) {
      (void)korbal::redis::to_field_map(**next);
      out.replies.push_back(std::move(**next));
    } else if (bytes.empty()) {
      break;
    } else {
      std::size_t n = std::min(piece, bytes.size());
      if (!reader.feed(std::span<const char>(bytes.data(), n))) out.failed = true;
      bytes.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t piece = data[0] % 16 + 1;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  Outcome whole = read_all(bytes, bytes.size() + 1);
  Outcome pieces = read_all(bytes, piece);
  korbal::fuzz::check(whole.failed == pieces.failed, "failure depends on how the bytes arrive");
  korbal::fuzz::check(std::equal(whole.replies.begin(), whole.replies.end(), pieces.replies.begin(),
                                 pieces.replies.end(), same),
                      "replies depend on how the bytes arrive");
  return 0;
}
