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
#include <new>
#include <vector>

#include <boost/json/memory_resource.hpp>

namespace korbal::sdk::json::detail {

// The memory one parse may take, shared by the tree's arena and the parser's stack: taking past
// the limit throws TooLarge, which ends the parse. Once closed (the parse is over) it counts
// nothing more.
class ParseBudget {
 public:
  struct TooLarge {};
  explicit ParseBudget(std::size_t limit) : limit_(limit) {}
  void take(std::size_t n) {
    if (closed_) return;
    if (n > limit_ - used_) throw TooLarge{};
    used_ += n;
  }
  void give(std::size_t n) { used_ -= std::min(n, used_); }
  void close() { closed_ = true; }
  std::size_t limit() const { return limit_; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
  bool closed_ = false;
};

// The parser's stack on the heap, its live bytes counted in a budget.
class BudgetedHeap final : public boost::json::memory_resource {
 public:
  explicit BudgetedHeap(std::shared_ptr<ParseBudget> budget) : budget_(std::move(budget)) {}

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    budget_->take(n);
    return ::operator new(n, std::align_val_t(align));
  }
  void do_deallocate(void* p, std::size_t n, std::size_t align) override {
    // The unsized form: the sized one is declared only where sized deallocation is on, which
    // clang 16 leaves off by default.
    ::operator delete(p, std::align_val_t(align));
    budget_->give(n);
  }
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::shared_ptr<ParseBudget> budget_;
};

class Arena final : public boost::json::memory_resource {
 public:
  // The first block has `first` bytes; each later one doubles the last, up to `cap` (or the request's
  // size, if larger). A cap of zero gives later blocks only the request's size.
  // Every block is counted in `budget` first, when one is given.
  Arena(std::size_t first, std::size_t cap, std::shared_ptr<ParseBudget> budget = nullptr)
      : next_(first), cap_(cap), budget_(std::move(budget)) {}

 private:
  void* do_allocate(std::size_t n, std::size_t align) override {
    void* p = top_;
    if (std::align(align, n, p, room_)) {
      top_ = static_cast<unsigned char*>(p) + n;
      room_ -= n;
      return p;
    }
    std::size_t size = std::max(next_, n + align);
    if (budget_) budget_->take(size);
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
  std::shared_ptr<ParseBudget> budget_;
  unsigned char* top_ = nullptr;
  std::size_t room_ = 0;
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
};

}  // namespace korbal::sdk::json::detail
