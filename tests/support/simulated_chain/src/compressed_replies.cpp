/*
 * Builds a compressed reply from parts deflated separately and joined into one body. compress()
 * makes the small head and tail for each reply and takes the large middle from an entry that
 * entry_for() finds or adds, telling the framing of each part in sending order before it asks for
 * the trailer.
 */
#include "compressed_replies.hpp"

#include <iterator>

namespace korbal::testing::simulated {

namespace {
// Fast enough to compress a large block in a fraction of a second, as providers tune theirs.
constexpr int level = 1;
// Entries of shared texts kept before those of texts already freed are dropped.
constexpr std::size_t kept_texts = 64;
}  // namespace

std::shared_ptr<CompressedReplies::Entry> CompressedReplies::entry_for(const ReplyBody& body,
                                                                       HttpCoding coding) {
  std::lock_guard lock(mutex_);
  if (!body.shared) {
    auto& entry = by_key_[{body.cache_key, coding}];
    if (!entry) entry = std::make_shared<Entry>();
    return entry;
  }
  auto& entry = by_text_[{body.shared.get(), coding}];
  // A new text can get the address of a freed one, so the weak pointer must still lead to this
  // very text.
  if (!entry || entry->text.lock() != body.shared) {
    entry = std::make_shared<Entry>();
    entry->text = body.shared;
  }
  auto result = entry;
  if (by_text_.size() > kept_texts)
    for (auto it = by_text_.begin(); it != by_text_.end();)
      it = it->second->text.expired() ? by_text_.erase(it) : std::next(it);
  return result;
}

ReplyBody CompressedReplies::compress(ReplyBody body, HttpCoding coding) {
  ReplyBody out;
  out.method = body.method;
  out.delay = body.delay;
  out.carries_block = body.carries_block;
  CompressedBody framing(coding);
  const DeflatedPiece head = deflate_piece(body.head, false, level);
  framing.add(head);
  out.head = framing.head() + head.data;
  if (body.shared || body.pieces > 0) {
    auto entry = entry_for(body, coding);
    // This runs outside mutex_, so compressing one text holds up only the callers that want the
    // same entry.
    std::call_once(entry->made, [&] {
      PieceDeflater deflater(level);
      if (body.shared) deflater.add(*body.shared);
      std::string piece;
      for (std::size_t p = 0; p < body.pieces; ++p) {
        piece.clear();
        body.piece(p, piece);
        deflater.add(piece);
      }
      entry->piece = deflater.finish();
    });
    framing.add(entry->piece);
    // This pointer shows the bytes but owns the entry, which thus outlives its removal from the
    // map while a reply uses it.
    out.shared = std::shared_ptr<const std::string>(entry, &entry->piece.data);
  }
  const DeflatedPiece tail = deflate_piece(body.tail, true, level);
  framing.add(tail);
  out.tail = tail.data + framing.trailer();
  return out;
}

}  // namespace korbal::testing::simulated
