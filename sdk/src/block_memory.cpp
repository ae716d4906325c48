#include "korbal_sdk/block_memory.hpp"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>

#include "korbal_sdk/block_read.hpp"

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

std::atomic<bool> heap_trim_requested{false};

}  // namespace

void request_heap_trim() {
  heap_trim_requested.store(true, std::memory_order_relaxed);
}

BlockMemory& BlockMemory::shared() {
  // Never destroyed: buffers may be given back by threads that outlive static destruction.
  static BlockMemory* const pool = [] {
    auto* made = new BlockMemory();
    // Gives memory back once the work is gone: the pool's idle buffers, the block readers'
    // parsers idle as long as a window, then the allocator's free memory; lives as long as the
    // process.
    std::thread([made] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        made->trim();
        // The pool's buffers are mappings of their own, never seen by the C heap: only parsers
        // freed, or work that asked, leave the heap something to give back.
        const bool parsers_freed = release_idle_block_parsers(BlockMemoryGiveBack{}.window) > 0;
        if (heap_trim_requested.exchange(false, std::memory_order_relaxed) || parsers_freed) ::malloc_trim(0);
      }
    }).detach();
    return made;
  }();
  return *pool;
}

BlockMemory::~BlockMemory() {
  for (auto& [size, buffer] : idle_) unmap_buffer(buffer, size);
}

void* BlockMemory::take_idle(std::size_t& size, std::size_t at_most) {
  // The smallest idle buffer that fits, unless it is more than twice the size asked for.
  auto it = idle_.lower_bound(size);
  if (it == idle_.end() || it->first > 2 * size || it->first > at_most) return nullptr;
  size = it->first;
  void* buffer = it->second;
  idle_.erase(it);
  stats_.kept_bytes -= size;
  stats_.kept_buffers -= 1;
  stats_.reused += 1;
  note_taken(size);
  return buffer;
}

void BlockMemory::note_taken(std::size_t size) {
  stats_.in_use_bytes += size;
  stats_.in_use_peak = std::max(stats_.in_use_peak, stats_.in_use_bytes);
  window_peak_ = std::max(window_peak_, stats_.in_use_bytes);
}

std::multimap<std::size_t, void*> BlockMemory::shed_beyond(std::size_t bytes) {
  std::multimap<std::size_t, void*> freed;
  while (stats_.kept_bytes > bytes) {
    auto last = std::prev(idle_.end());
    stats_.kept_bytes -= last->first;
    stats_.kept_buffers -= 1;
    freed.insert(idle_.extract(last));
  }
  return freed;
}

std::size_t BlockMemory::trim(std::chrono::steady_clock::time_point now) {
  std::multimap<std::size_t, void*> freed;
  {
    std::lock_guard lock(mutex_);
    if (now - window_start_ >= give_back_.window) {
      previous_peak_ = window_peak_;
      window_peak_ = stats_.in_use_bytes;
      window_start_ = now;
    }
    const std::size_t used = std::max(previous_peak_, window_peak_);
    const std::size_t spare = used - std::min(used, stats_.in_use_bytes);
    freed = shed_beyond(std::max(spare, give_back_.floor));
  }
  std::size_t bytes = 0;
  for (auto& [size, buffer] : freed) {
    unmap_buffer(buffer, size);
    bytes += size;
  }
  return bytes;
}

void* BlockMemory::take(std::size_t& size, std::size_t wanted, std::size_t at_most) {
  const bool pooled = size >= pooled_from;
  if (!pooled && wanted < pooled_from) return ::operator new(size);
  if (pooled) size = rounded(size);
  {
    std::lock_guard lock(mutex_);
    if (wanted > size) {
      std::size_t larger = rounded(wanted);
      if (void* buffer = take_idle(larger, at_most)) {
        size = larger;
        return buffer;
      }
    }
    if (pooled) {
      if (void* buffer = take_idle(size, std::max(size, at_most))) return buffer;
    }
  }
  if (!pooled) return ::operator new(size);
  // Counted once it is mapped: a mapping that fails leaves the counts as they were.
  void* buffer = map_buffer(size);
  std::lock_guard lock(mutex_);
  stats_.allocated += 1;
  note_taken(size);
  return buffer;
}

void BlockMemory::give_back(void* buffer, std::size_t size) noexcept {
  if (buffer == nullptr) return;
  if (size >= pooled_from) {
    std::lock_guard lock(mutex_);
    stats_.in_use_bytes -= std::min(stats_.in_use_bytes, size);
    // The limit holds for what the pool holds, in use and idle together, so that idle buffers do
    // not add a second working set to the one the block budget bounds.
    if (stats_.in_use_bytes + stats_.kept_bytes + size <= kept_limit_) {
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
    freed = shed_beyond(kept_limit_);  // the largest go first
  }
  for (auto& [size, buffer] : freed) unmap_buffer(buffer, size);
}

BlockMemory::Stats BlockMemory::stats() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

void BlockMemory::reset_in_use_peak() {
  std::lock_guard lock(mutex_);
  stats_.in_use_peak = stats_.in_use_bytes;
}

void ByteBuffer::reserve(std::size_t capacity, std::size_t wanted, std::size_t at_most) {
  if (capacity <= capacity_) return;
  std::size_t size = capacity;
  void* bigger = BlockMemory::shared().take(size, wanted, at_most);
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
