// RESP bytes from a Redis server: the protocol library's reader as the connection drives it (fed in
// pieces, replies taken as they complete) and the pairing of a hash's fields. Properties:
// - fed in one piece and in small pieces, the bytes give the same replies and the same failure;
// - the replies written back in RESP read again as the same replies, without a failure;
// - a hash paired from a reply holds each of its fields, and only pairs the reply holds.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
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

// The reply as a server would send it.
void write(const Reply& reply, std::string& out) {
  switch (reply.kind) {
    case Reply::Kind::Status:
      out += "+" + reply.text + "\r\n";
      break;
    case Reply::Kind::Error:
      out += "-" + reply.text + "\r\n";
      break;
    case Reply::Kind::Integer:
      out += ":" + std::to_string(reply.integer) + "\r\n";
      break;
    case Reply::Kind::String:
      out += "$" + std::to_string(reply.text.size()) + "\r\n" + reply.text + "\r\n";
      break;
    case Reply::Kind::Nil:
      out += "$-1\r\n";
      break;
    case Reply::Kind::Array:
      out += "*" + std::to_string(reply.elements.size()) + "\r\n";
      for (const Reply& e : reply.elements) write(e, out);
      break;
  }
}

// Pairing neither loses a field nor makes one up: each field of the reply is in the hash, and each
// entry of the hash is one of the reply's field and value pairs.
void field_map_properties(const Reply& reply) {
  auto map = korbal::redis::to_field_map(reply);
  if (!map) return;
  std::set<std::pair<std::string, std::string>> pairs;
  for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
    pairs.emplace(reply.elements[i].text, reply.elements[i + 1].text);
    korbal::fuzz::check(map->contains(reply.elements[i].text), "a field of the reply missing from its hash",
                        reply.elements[i].text);
  }
  for (const auto& entry : *map)
    korbal::fuzz::check(pairs.contains(entry), "a hash entry that is no pair of the reply", entry.first);
}

// Feeds `bytes` in pieces of `piece` bytes, taking every reply that completes.
Outcome read_all(std::string_view bytes, std::size_t piece) {
  korbal::redis::detail::ReplyReader reader;
  Outcome out;
  while (!out.failed) {
    auto next = reader.next();
    if (!next) {
      out.failed = true;
    } else if (*next) {
      field_map_properties(**next);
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
  std::string written;
  for (const Reply& r : whole.replies) write(r, written);
  Outcome again = read_all(written, piece);
  korbal::fuzz::check(!again.failed, "replies written back fail to read", written);
  korbal::fuzz::check(std::equal(whole.replies.begin(), whole.replies.end(), again.replies.begin(),
                                 again.replies.end(), same),
                      "replies written back read differently", written);
  return 0;
}
