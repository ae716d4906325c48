/*
 * Hands out memory by bumping a pointer through chunks taken from the block memory pool, and
 * returns every chunk to the pool when the storage is destroyed. The chunk in use is the last in
 * the list; top_ marks its first unused byte and end_ its limit.
 */
#include "korbal_sdk/block_storage.hpp"

#include <algorithm>
#include <cstring>

#include "korbal_sdk/block_memory.hpp"

namespace korbal::sdk {

BlockStorage::BlockStorage(std::size_t first_chunk) : next_chunk_(std::max<std::size_t>(first_chunk, 4096)) {}

BlockStorage::~BlockStorage() {
  for (const Chunk& chunk : chunks_) BlockMemory::shared().give_back(chunk.data, chunk.size);
}

void* BlockStorage::allocate_in_new_chunk(std::size_t n, std::size_t align) {
  // Adding align leaves room for the padding that aligning the start may take.
  std::size_t size = std::max(next_chunk_, n + align);
  // Growing the list first means push_back cannot throw once the pool has handed over a buffer,
  // which would otherwise leak.
  chunks_.reserve(chunks_.size() + 1);
  void* chunk = BlockMemory::shared().take(size);  // the whole buffer it gives serves
  if (!chunks_.empty())
    retired_used_ += static_cast<std::size_t>(top_ - static_cast<unsigned char*>(chunks_.back().data));
  chunks_.push_back({chunk, size});
  reserved_ += size;
  // Later chunks are a quarter of what is held so far: few chunks, little left unused.
  next_chunk_ = std::max<std::size_t>(default_first_chunk, reserved_ / 4);
  top_ = static_cast<unsigned char*>(chunk);
  end_ = top_ + size;
  return allocate(n, align);
}

std::size_t BlockStorage::used_bytes() const {
  if (chunks_.empty()) return 0;
  return retired_used_ + static_cast<std::size_t>(top_ - static_cast<unsigned char*>(chunks_.back().data));
}

Text BlockStorage::text(std::string_view s) {
  if (s.empty()) return {};
  auto* p = static_cast<char*>(allocate(s.size(), 1));
  std::memcpy(p, s.data(), s.size());
  return Text::view_of({p, s.size()});
}

}  // namespace korbal::sdk
