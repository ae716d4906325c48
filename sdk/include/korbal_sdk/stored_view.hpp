#pragma once
// The texts and lists of a read block: views (pointer and size) into storage that outlives them,
// normally the storage the block owns (block_storage.hpp), or string literals. A view is trivially
// destructible and copies nothing: a block and every copy of it share the bytes.
//
//   Text t = storage.text(s);                 // converts to std::string_view; == texts and std::string
//   List<Text> l = storage.list<Text>({"a"});  // iterable, indexable; == lists and std::vector

#include <algorithm>
#include <compare>
#include <cstddef>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

namespace korbal::sdk {

class Text {
 public:
  constexpr Text() = default;
  // A literal lives for the whole program, so a view of it is always valid. Only a constant
  // array (a literal, a constexpr array of static storage) is taken; a char buffer is not, since
  // its view would outlive it: view_of says that the caller keeps the bytes alive.
  template <std::size_t N>
  consteval Text(const char (&literal)[N]) : data_(literal), size_(N - 1) {}  // NOLINT: literal
  template <std::size_t N>
  Text(char (&buffer)[N]) = delete;
  // A view of bytes the caller keeps alive as long as the view (a storage's copy, a literal).
  static constexpr Text view_of(std::string_view s) {
    Text t;
    t.data_ = s.data();
    t.size_ = s.size();
    return t;
  }

  constexpr operator std::string_view() const { return {data_, size_}; }  // NOLINT: a text view
  constexpr std::string_view view() const { return {data_, size_}; }
  std::string str() const { return std::string(data_, size_); }

  constexpr const char* data() const { return data_; }
  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr const char* begin() const { return data_; }
  constexpr const char* end() const { return data_ + size_; }
  constexpr char front() const { return data_[0]; }
  constexpr char operator[](std::size_t i) const { return data_[i]; }

  friend constexpr bool operator==(Text a, Text b) { return a.view() == b.view(); }
  friend constexpr bool operator==(Text a, std::string_view b) { return a.view() == b; }
  friend bool operator==(Text a, const std::string& b) { return a.view() == b; }
  friend constexpr bool operator==(Text a, const char* b) { return a.view() == std::string_view(b); }
  friend constexpr std::strong_ordering operator<=>(Text a, Text b) { return a.view() <=> b.view(); }
  friend std::ostream& operator<<(std::ostream& os, Text t) { return os << t.view(); }

 private:
  const char* data_ = "";
  std::size_t size_ = 0;
};

template <class T>
class List {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  constexpr List() = default;
  constexpr List(T* data, std::size_t size) : data_(data), size_(size) {}

  constexpr T* begin() const { return data_; }
  constexpr T* end() const { return data_ + size_; }
  constexpr T* data() const { return data_; }
  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr T& operator[](std::size_t i) const { return data_[i]; }
  // Checked access, for tests and tools.
  T& at(std::size_t i) const {
    if (i >= size_) throw std::out_of_range("List::at");
    return data_[i];
  }
  constexpr T& front() const { return data_[0]; }
  constexpr T& back() const { return data_[size_ - 1]; }
  constexpr operator std::span<const T>() const { return {data_, size_}; }  // NOLINT: a list view
  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

  friend bool operator==(const List& a, const List& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  template <class U>
  friend bool operator==(const List& a, const std::vector<U>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace korbal::sdk

template <>
struct fmt::formatter<korbal::sdk::Text> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(korbal::sdk::Text t, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
