#pragma once
// The large buffers of blocks: reply bodies and the chunks of block storage. A multi-megabyte
// allocation normally comes straight from the kernel and goes back to it when freed, so every
// block would touch fresh pages (one page fault per 4 KiB). The pool keeps freed buffers, up to a
// bound on the bytes it holds, and hands them out again, so their pages stay mapped from block to
// block. Buffers under `pooled_from` bytes are plain heap allocations. A pooled buffer is a
// mapping of its own that the kernel is asked to back with huge pages: the first fill of a
// large buffer then takes one fault per 2 MiB, not per 4 KiB.
//
//   ByteBuffer body;               // grows from the pool as bytes arrive
//   body.reserve(n); body.append(data, n);
//   std::string_view text = body.view();
//
// Memory is given back when the work is gone: the idle buffers kept are at most what the pool had
// in use in the last few seconds beyond what it has in use now (at least a small floor), so that a
// catch-up's working set does not stay for the life of the process once the service is at the
// chain's head. The process's pool is trimmed so every second by a thread of its own, which also
// frees the block readers' parsers idle for a window (release_idle_block_parsers) and then hands
// the C allocator's free memory back to the kernel (malloc_trim) whenever parsers were freed or
// other work that freed much heap asked for it (request_heap_trim): the work has shrunk, so the
// allocator's free pages are unlikely to be reused soon.
//
// Thread-safe: a buffer may be taken on one thread and given back on another.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

namespace korbal::sdk {

// How a block memory pool gives idle buffers back: beyond what it used in the last one or two
// `window`s, keeping at least `floor` bytes (a few blocks' worth at the chain's head).
struct BlockMemoryGiveBack {
  std::chrono::milliseconds window{std::chrono::seconds(5)};
  std::size_t floor = std::size_t{8} << 20;
};

class BlockMemory {
 public:
  // Smaller buffers are not pooled.
  static constexpr std::size_t pooled_from = std::size_t{1} << 20;
  // Pooled sizes are rounded up to a multiple of this, so that bodies and storage chunks of
  // blocks of about one size share buffers; it is the huge page's size.
  static constexpr std::size_t granule = std::size_t{2} << 20;
  // The bytes held (in use and idle) past which a buffer given back is freed, by default: the
  // block budget's size.
  static constexpr std::size_t default_kept_limit = std::size_t{512} << 20;
  using GiveBack = BlockMemoryGiveBack;

  // The pool of the process.
  static BlockMemory& shared();

  explicit BlockMemory(std::size_t kept_limit = default_kept_limit, GiveBack give_back = {})
      : kept_limit_(kept_limit), give_back_(give_back), window_start_(std::chrono::steady_clock::now()) {}
  ~BlockMemory();
  BlockMemory(const BlockMemory&) = delete;
  BlockMemory& operator=(const BlockMemory&) = delete;

  // The size of the buffer a take of `size` bytes gets when no idle buffer serves it: whole
  // granules when it is pooled.
  static std::size_t buffer_size(std::size_t size) { return size >= pooled_from ? rounded(size) : size; }

  // A buffer of at least `size` bytes; `size` becomes its real size, all of it usable. An idle
  // buffer of `wanted` bytes (more than `size`), when one is kept, is taken instead: it costs no
  // new memory. No idle buffer of more than `at_most` bytes is taken (a holder that pays for what
  // it is given bounds it so). Throws std::bad_alloc when there is no memory for it.
  void* take(std::size_t& size, std::size_t wanted = 0, std::size_t at_most = SIZE_MAX);
  // Gives back a buffer of `take`, with the size `take` gave.
  void give_back(void* buffer, std::size_t size) noexcept;

  // The bound on the bytes the pool holds, in use and idle: a buffer given back past it is freed.
  void set_kept_limit(std::size_t bytes);

  // Frees the idle buffers beyond what the last windows used (the largest first); the bytes freed.
  // Called every second for the process's pool.
  std::size_t trim(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  struct Stats {
    std::size_t kept_bytes = 0;    // idle buffers held
    std::size_t kept_buffers = 0;  //
    std::size_t in_use_bytes = 0;  // pooled buffers taken and not given back
    std::size_t in_use_peak = 0;   // the most in use at once since the last reset_in_use_peak()
    std::size_t reused = 0;        // pooled takes served by a kept buffer
    std::size_t allocated = 0;     // pooled takes that allocated
  };
  Stats stats() const;
  void reset_in_use_peak();

 private:
  static std::size_t rounded(std::size_t size) { return (size + granule - 1) / granule * granule; }
  // The idle buffer of at least `size` (rounded) bytes and at most twice that (and `at_most`),
  // taken; or null.
  void* take_idle(std::size_t& size, std::size_t at_most);
  // Counts a pooled buffer taken; under the mutex.
  void note_taken(std::size_t size);
  // Takes the largest idle buffers out until at most `bytes` are kept; under the mutex.
  std::multimap<std::size_t, void*> shed_beyond(std::size_t bytes);

  mutable std::mutex mutex_;
  std::multimap<std::size_t, void*> idle_;  // by size
  std::size_t kept_limit_;
  GiveBack give_back_;
  Stats stats_;
  // The most in use in the current window and in the one before it.
  std::chrono::steady_clock::time_point window_start_;
  std::size_t window_peak_ = 0;
  std::size_t previous_peak_ = 0;
};

// Asks the pool's trimming thread to hand the C allocator's free memory back at its next round:
// for work that has just freed much heap (a full load of accounts) while blocks go on arriving.
void request_heap_trim();

// A byte buffer whose storage comes from BlockMemory::shared(): a reply body. Keeps the bytes
// after its size readable up to its capacity (a reader's padding).
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  ~ByteBuffer() { release(); }

  // Room for `capacity` bytes in all, the content kept; for `wanted` bytes when the pool has an
  // idle buffer of that size; never more than `at_most` bytes unless `capacity` itself rounds up
  // past it. Throws std::bad_alloc.
  void reserve(std::size_t capacity, std::size_t wanted = 0, std::size_t at_most = SIZE_MAX);
  // Appends `n` bytes; the capacity must hold them (reserve first).
  void append(const char* data, std::size_t n);
  // The first `n` bytes are the content (written through data()); `n` is within the capacity.
  void set_size(std::size_t n) { size_ = n; }

  const char* data() const { return data_; }
  char* data() { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT: a byte view

 private:
  void release() noexcept;
  void release_keeping_size() noexcept;

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace korbal::sdk
