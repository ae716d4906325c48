#include "korbal_sdk/block_memory.hpp"

#include <sys/mman.h>

#include <cstring>
#include <new>

namespace korbal::sdk {
namespace {

// A pooled buffer: an anonymous mapping of `size` bytes (a whole number of granules, so the
// kernel places it on a huge-page boundary), advised to be backed by huge pages. Where the
// kernel gives none, it is still an ordinary mapping.
void* map_buffer(std::size_t size) {
  void* buffer = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buffer == MAP_FAILED) throw std::bad_alloc();
  ::madvise(buffer, size, MADV_HUGEPAGE);
  return buffer;
}

void unmap_buffer(void* buffer, std::size_t size) noexcept {
  ::munmap(buffer, size);
}

}  // namespace

BlockMemory& BlockMemory::shared() {
  // Never destroyed: buffers may be given back by threads that outlive static destruction.
  static BlockMemory* const pool = new BlockMemory();
  return *pool;
}

BlockMemory::~BlockMemory() {
  for (auto& [size, buffer] : idle_) unmap_buffer(buffer, size);
}

void* BlockMemory::take_idle(std::size_t& size) {
  // The smallest idle buffer that fits, unless it is more than twice the size asked for.
  auto it = idle_.lower_bound(size);
  if (it == idle_.end() || it->first > 2 * size) return nullptr;
  size = it->first;
  void* buffer = it->second;
  idle_.erase(it);
  stats_.kept_bytes -= size;
  stats_.kept_buffers -= 1;
  stats_.reused += 1;
  return buffer;
}

void* BlockMemory::take(std::size_t& size, std::size_t wanted) {
  const bool pooled = size >= pooled_from;
  if (!pooled && wanted < pooled_from) return ::operator new(size);
  if (pooled) size = rounded(size);
  {
    std::lock_guard lock(mutex_);
    if (wanted > size) {
      std::size_t larger = rounded(wanted);
      if (void* buffer = take_idle(larger)) {
        size = larger;
        return buffer;
      }
    }
    if (pooled) {
      if (void* buffer = take_idle(size)) return buffer;
      stats_.allocated += 1;
    }
  }
  return pooled ? map_buffer(size) : ::operator new(size);
}

void BlockMemory::give_back(void* buffer, std::size_t size) noexcept {
  if (buffer == nullptr) return;
  if (size >= pooled_from) {
    std::lock_guard lock(mutex_);
    if (stats_.kept_bytes + size <= kept_limit_) {
      try {
        idle_.emplace(size, buffer);
        stats_.kept_bytes += size;
        stats_.kept_buffers += 1;
        return;
      } catch (...) {
        // No room for the entry: the buffer is freed.
      }
    }
    unmap_buffer(buffer, size);
    return;
  }
  ::operator delete(buffer);
}

void BlockMemory::set_kept_limit(std::size_t bytes) {
  std::multimap<std::size_t, void*> freed;
  {
    std::lock_guard lock(mutex_);
    kept_limit_ = bytes;
    // The largest go first.
    while (stats_.kept_bytes > kept_limit_) {
      auto last = std::prev(idle_.end());
      stats_.kept_bytes -= last->first;
      stats_.kept_buffers -= 1;
      freed.insert(idle_.extract(last));
    }
  }
  for (auto& [size, buffer] : freed) unmap_buffer(buffer, size);
}

BlockMemory::Stats BlockMemory::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void ByteBuffer::reserve(std::size_t capacity, std::size_t wanted) {
  if (capacity <= capacity_) return;
  std::size_t size = capacity;
  void* bigger = BlockMemory::shared().take(size, wanted);
  if (size_ > 0) std::memcpy(bigger, data_, size_);
  release_keeping_size();
  data_ = static_cast<char*>(bigger);
  capacity_ = size;
}

void ByteBuffer::append(const char* data, std::size_t n) {
  if (n == 0) return;
  std::memcpy(data_ + size_, data, n);
  size_ += n;
}

void ByteBuffer::release_keeping_size() noexcept {
  BlockMemory::shared().give_back(data_, capacity_);
  data_ = nullptr;
  capacity_ = 0;
}

void ByteBuffer::release() noexcept {
  release_keeping_size();
  size_ = 0;
}

}  // namespace korbal::sdk
