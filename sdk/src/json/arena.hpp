#pragma once
// A bump-pointer storage for JSON trees that are freed as a whole: blocks of growing size up to a
// cap, nothing given back before the arena itself goes.
// Kept apart from BlockStorage, the block's bump allocator: this one is a Boost.JSON memory
// resource for short-lived trees of any size, its blocks taken from the heap and capped at a size
// the heap reuses, where BlockStorage draws its chunks from the block memory pool (pages kept
// mapped between blocks) and can rewind and write in place.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include <boost/json/memory_resource.hpp>

namespace korbal::sdk::json::detail {

class Arena final : public boost::json::memory_resource {
 public:
  // The first block has `first` bytes; each later one doubles the last, up to `cap` (or the request's
  // size, if larger). A cap of zero gives later blocks only the request's size.
  Arena(std::size_t first, std::size_t cap) : next_(first), cap_(cap) {}

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    void* p = top_;
    if (std::align(align, n, p, room_)) {
      top_ = static_cast<unsigned char*>(p) + n;
      room_ -= n;
      return p;
    }
    std::size_t size = std::max(next_, n + align);
    next_ = cap_ == 0 ? 0 : std::min(next_ * 2, cap_);
    top_ = blocks_.emplace_back(std::make_unique_for_overwrite<unsigned char[]>(size)).get();
    room_ = size;
    p = top_;
    std::align(align, n, p, room_);
    top_ = static_cast<unsigned char*>(p) + n;
    room_ -= n;
    return p;
  }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::size_t next_;
  std::size_t cap_;
  unsigned char* top_ = nullptr;
  std::size_t room_ = 0;
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
};

}  // namespace korbal::sdk::json::detail
