#pragma once
// The storage a read block owns: its texts, lists and raw JSON values all live in it, so reading
// allocates by bumping a pointer and releasing a block is a few frees. A chunked bump allocator:
// the first chunk is sized by the owner (from the JSON text size, so a block normally takes one
// chunk), later chunks are modest; nothing is given back before the storage itself goes, and
// nothing stored in it is ever destroyed (everything stored is trivially destructible). Large
// chunks come from the block memory pool (block_memory.hpp), so a block's storage reuses the pages
// of blocks released before it.
//
// Readers find the storage to fill through `StorageScope`, opened by the reader of the type that
// owns the storage (a `StorageHandle` member named `storage`, such as UiConfirmedBlock's).
//
// Building values by hand (tests, tools):
//   auto storage = std::make_shared<BlockStorage>();
//   Text key = storage->text("K");
//   List<Text> keys = storage->list<Text>({key, "L"});

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "korbal_sdk/stored_view.hpp"

namespace korbal::sdk {

class BlockStorage {
 public:
  static constexpr std::size_t default_first_chunk = 64 * 1024;

  explicit BlockStorage(std::size_t first_chunk = default_first_chunk);
  ~BlockStorage();
  BlockStorage(const BlockStorage&) = delete;
  BlockStorage& operator=(const BlockStorage&) = delete;

  // `n` bytes aligned to `align` (a power of two no larger than alignof(std::max_align_t)).
  void* allocate(std::size_t n, std::size_t align) {
    auto top = (reinterpret_cast<std::uintptr_t>(top_) + (align - 1)) & ~(std::uintptr_t{align} - 1);
    if (top + n <= reinterpret_cast<std::uintptr_t>(end_)) {
      top_ = reinterpret_cast<unsigned char*>(top + n);
      return reinterpret_cast<void*>(top);
    }
    return allocate_in_new_chunk(n, align);
  }

  // Room for `n` values of T, not yet constructed.
  template <class T>
  T* allocate_array(std::size_t n) {
    static_assert(std::is_trivially_destructible_v<T>, "stored values are never destroyed");
    return static_cast<T*>(allocate(n * sizeof(T), alignof(T)));
  }

  // A copy of `s` in this storage.
  Text text(std::string_view s);

  // The free room of the current chunk, for a writer that learns the length of its text only as it
  // writes: it writes up to `room_size()` bytes at `room_begin()`, then keeps the first `n` of them
  // with `keep_room(n)`, before any other allocation.
  char* room_begin() const { return reinterpret_cast<char*>(top_); }
  std::size_t room_size() const { return static_cast<std::size_t>(end_ - top_); }
  void keep_room(std::size_t n) { top_ += n; }

  // A list of `n` value-initialised elements.
  template <class T>
  List<T> list_of(std::size_t n) {
    if (n == 0) return {};
    T* p = allocate_array<T>(n);
    for (std::size_t i = 0; i < n; ++i) ::new (static_cast<void*>(p + i)) T{};
    return {p, n};
  }
  // A list holding copies of `values`.
  template <class T>
  List<T> list(std::span<const T> values) {
    if (values.empty()) return {};
    T* p = allocate_array<T>(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) ::new (static_cast<void*>(p + i)) T(values[i]);
    return {p, values.size()};
  }
  template <class T>
  List<T> list(std::initializer_list<T> values) {
    return list(std::span<const T>(values.begin(), values.size()));
  }
  template <class T>
  List<T> list(const std::vector<T>& values) {
    return list(std::span<const T>(values));
  }

  // A list of copies of the texts of `range` (std::string, std::string_view, ...).
  template <class R>
  List<Text> texts(const R& range) {
    List<Text> out = list_of<Text>(std::size(range));
    std::size_t i = 0;
    for (const auto& t : range) out[i++] = text(std::string_view(t));
    return out;
  }

  // A position to go back to: what was allocated after it is reused by later allocations (as long
  // as no chunk was opened in between). For a read that failed and is tried another way.
  struct Mark {
    std::size_t chunk = 0;
    unsigned char* top = nullptr;
  };
  Mark mark() const { return {chunks_.size(), top_}; }
  void rewind(Mark m) {
    if (m.chunk == chunks_.size()) top_ = m.top;
  }

  // Bytes taken from the heap, and bytes handed out (with alignment gaps).
  std::size_t reserved_bytes() const { return reserved_; }
  std::size_t used_bytes() const;

  // Keeps `held` until the storage has given its chunks back: the share of a memory budget that
  // the block's bytes draw on.
  void keep(std::shared_ptr<void> held) { kept_ = std::move(held); }

  // The storage readers fill on this thread, or null.
  static BlockStorage* current() { return current_; }

 private:
  friend class StorageScope;
  void* allocate_in_new_chunk(std::size_t n, std::size_t align);

  unsigned char* top_ = nullptr;
  unsigned char* end_ = nullptr;
  std::size_t next_chunk_;
  std::size_t reserved_ = 0;
  std::size_t retired_used_ = 0;  // bytes handed out from the chunks before the current one
  struct Chunk {
    void* data;
    std::size_t size;
  };
  std::vector<Chunk> chunks_;
  std::shared_ptr<void> kept_;  // released after the chunks, by the destructor's end

  static constinit inline thread_local BlockStorage* current_ = nullptr;
};

// Opens `storage` for the readers of this thread until the scope ends (scopes nest).
class StorageScope {
 public:
  explicit StorageScope(BlockStorage& storage) : previous_(BlockStorage::current_) {
    BlockStorage::current_ = &storage;
  }
  ~StorageScope() { BlockStorage::current_ = previous_; }
  StorageScope(const StorageScope&) = delete;
  StorageScope& operator=(const StorageScope&) = delete;

 private:
  BlockStorage* previous_;
};

// The owner's share of its storage: copies of the owner share it. Values compare equal whatever
// storage holds them, so the handle takes no part in comparisons.
struct StorageHandle {
  std::shared_ptr<BlockStorage> storage;

  explicit operator bool() const { return storage != nullptr; }
  BlockStorage& operator*() const { return *storage; }
  BlockStorage* operator->() const { return storage.get(); }
  bool operator==(const StorageHandle&) const { return true; }
};

// A type that owns the storage of its members: it has a `StorageHandle storage` member.
template <class T>
concept StorageOwner = requires(T& t) {
  { t.storage } -> std::same_as<StorageHandle&>;
};

}  // namespace korbal::sdk
