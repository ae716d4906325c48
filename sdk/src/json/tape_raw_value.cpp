#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <simdjson.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include "tape_node.hpp"

// Raw JSON members read by the fast block reader: the compact text of the value, written straight
// from the fast parser's document exactly as the Boost tree of the value would serialize.

namespace korbal::sdk::json {

namespace {

namespace bj = boost::json;
using simdjson::dom::element_type;

// Pushes the tree of `e` onto `st` as the tree parser does: an object of n entries is made from its
// n keys and values, and a repeated key keeps the place of its first occurrence with the last value.
void push_tree(simdjson::dom::element e, bj::value_stack& st) {
  switch (e.type()) {
    case element_type::NULL_VALUE:
      st.push_null();
      return;
    case element_type::BOOL:
      st.push_bool(e.get_bool().value_unsafe());
      return;
    case element_type::INT64:
      st.push_int64(e.get_int64().value_unsafe());
      return;
    case element_type::UINT64:
      st.push_uint64(e.get_uint64().value_unsafe());
      return;
    case element_type::DOUBLE:
      st.push_double(e.get_double().value_unsafe());
      return;
    case element_type::STRING: {
      std::string_view s = e.get_string().value_unsafe();
      st.push_string({s.data(), s.size()});
      return;
    }
    case element_type::ARRAY: {
      std::size_t n = 0;
      simdjson::dom::array a = e.get_array().value_unsafe();
      for (auto x : a) {
        push_tree(x, st);
        ++n;
      }
      st.push_array(n);
      return;
    }
    case element_type::OBJECT: {
      std::size_t n = 0;
      simdjson::dom::object o = e.get_object().value_unsafe();
      for (auto [key, value] : o) {
        st.push_key({key.data(), key.size()});
        push_tree(value, st);
        ++n;
      }
      st.push_object(n);
      return;
    }
  }
}

bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

// The output of the compact writer: raw writes straight into the free room of the block's storage,
// each write first asking for room for its longest form, so that the text is written once, where
// it is kept. A text longer than that room moves to a buffer of the storage large enough.
class CompactText {
 public:
  explicit CompactText(BlockStorage& storage)
      : storage_(storage), begin_(storage.room_begin()), capacity_(storage.room_size()) {}

  // Room for `n` bytes at the end; the writer then reports where it stopped with `end_at`.
  char* room(std::size_t n) {
    if (capacity_ - used_ < n) grow(n);
    return begin_ + used_;
  }
  void end_at(const char* p) { used_ = static_cast<std::size_t>(p - begin_); }

  void append(std::string_view s) {
    char* p = room(s.size());
    std::memcpy(p, s.data(), s.size());
    end_at(p + s.size());
  }
  void push_back(char c) {
    char* p = room(1);
    *p = c;
    end_at(p + 1);
  }

  // The text written, kept in the storage.
  Text keep() {
    if (in_room_) storage_.keep_room(used_);
    return Text::view_of({begin_, used_});
  }

 private:
  void grow(std::size_t n) {
    const std::size_t capacity = std::max(2 * capacity_, used_ + n + 256);
    // Larger than the room left, so it never overlaps what was written there.
    auto* moved = static_cast<char*>(storage_.allocate(capacity, 1));
    if (used_ > 0) std::memcpy(moved, begin_, used_);
    begin_ = moved;
    capacity_ = capacity;
    in_room_ = false;
  }

  BlockStorage& storage_;
  char* begin_;
  std::size_t capacity_;
  std::size_t used_ = 0;
  bool in_room_ = true;  // written in the storage's free room, not yet kept
};

// Writes the escape of `c`, a byte the Boost serializer escapes: the quote and the backslash, and
// the control characters (\b \t \n \f \r by name, the others as \u00xx). Returns the end.
char* write_escape(char* p, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  *p++ = '\\';
  switch (c) {
    case '\b':
      *p++ = 'b';
      return p;
    case '\t':
      *p++ = 't';
      return p;
    case '\n':
      *p++ = 'n';
      return p;
    case '\f':
      *p++ = 'f';
      return p;
    case '\r':
      *p++ = 'r';
      return p;
    case '"':
    case '\\':
      *p++ = static_cast<char>(c);
      return p;
    default:
      std::memcpy(p, "u00", 3);
      p[3] = hex[c >> 4];
      p[4] = hex[c & 15];
      return p + 5;
  }
}

// The first byte of [p, end) that needs an escape, or `end`; `begin` (<= p) starts the string.
// Sixteen bytes at a time; the last, shorter run is looked at through the sixteen bytes that end
// the string, so no byte outside it is read.
const char* first_to_escape(const char* begin, const char* p, const char* end) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  constexpr std::ptrdiff_t width = sizeof(Bytes);
  static_assert(std::endian::native == std::endian::little, "byte i of a word is its bits 8i..8i+7");
  // The index of the first special byte of `c` at or after `skip`, or `width`.
  auto first_in = [](const Bytes& c, std::ptrdiff_t skip) -> std::ptrdiff_t {
    const Bytes special = (Bytes)(c < 0x20) | (Bytes)(c == '"') | (Bytes)(c == '\\');
    unsigned __int128 bits;
    std::memcpy(&bits, &special, width);
    bits &= ~static_cast<unsigned __int128>(0) << (skip * 8);
    if (bits == 0) return width;
    const auto low = static_cast<std::uint64_t>(bits);
    return low != 0 ? std::countr_zero(low) / 8
                    : 8 + std::countr_zero(static_cast<std::uint64_t>(bits >> 64)) / 8;
  };
  Bytes c;
  for (; end - p >= width; p += width) {
    std::memcpy(&c, p, width);
    if (const std::ptrdiff_t i = first_in(c, 0); i < width) return p + i;
  }
  if (p == end) return end;
  if (end - begin >= width) {
    const char* last = end - width;
    std::memcpy(&c, last, width);
    const std::ptrdiff_t i = first_in(c, p - last);
    return i < width ? last + i : end;
  }
  while (p < end && !needs_escape(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Appends `s` quoted and escaped as the Boost serializer writes it: every byte that needs no
// escape as it is, runs of them copied whole.
void write_string(CompactText& out, std::string_view s) {
  constexpr std::size_t longest_escape = 6;
  char* o = out.room(s.size() * longest_escape + 2);
  *o++ = '"';
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  for (const char* p = begin;;) {
    const char* q = first_to_escape(begin, p, end);
    std::memcpy(o, p, static_cast<std::size_t>(q - p));
    o += q - p;
    if (q == end) break;
    o = write_escape(o, static_cast<unsigned char>(*q));
    p = q + 1;
  }
  *o++ = '"';
  out.end_at(o);
}

template <class I>
void write_integer(CompactText& out, I v) {
  constexpr std::size_t longest = 20;
  char* p = out.room(longest);
  out.end_at(std::to_chars(p, p + longest, v).ptr);
}

// The keys of one object met so far, to find a repeated one. Kept objects are small: their keys
// fit a fixed table (left uninitialised, as one is made for every object); a larger object's keys
// go to a hash set, so that a huge one costs linear time.
class KeysSeen {
 public:
  // False when `key` was met before.
  bool add(std::string_view key) {
    if (n_ < table_size) {
      for (std::size_t i = 0; i < n_; ++i)
        if (table_[i].view() == key) return false;
      table_[n_++] = {key.data(), key.size()};
      return true;
    }
    if (!more_) {
      more_ = std::make_unique<std::unordered_set<std::string_view>>();
      for (const Key& k : table_) more_->insert(k.view());
    }
    return more_->insert(key).second;
  }

 private:
  struct Key {
    const char* data;
    std::size_t size;
    std::string_view view() const { return {data, size}; }
  };
  static constexpr std::size_t table_size = 8;
  Key table_[table_size];
  std::size_t n_ = 0;
  std::unique_ptr<std::unordered_set<std::string_view>> more_;  // made only for a large object
};

// Appends the compact text of `e`; false when an object in it repeats a key, which the caller
// leaves to the tree.
bool write_compact(simdjson::dom::element e, CompactText& out) {
  switch (e.type()) {
    case element_type::NULL_VALUE:
      out.append("null");
      return true;
    case element_type::BOOL:
      out.append(e.get_bool().value_unsafe() ? "true" : "false");
      return true;
    case element_type::INT64:
      write_integer(out, e.get_int64().value_unsafe());
      return true;
    case element_type::UINT64:
      write_integer(out, e.get_uint64().value_unsafe());
      return true;
    case element_type::DOUBLE:
      out.append(bj::serialize(bj::value(e.get_double().value_unsafe())));
      return true;
    case element_type::STRING:
      write_string(out, e.get_string().value_unsafe());
      return true;
    case element_type::ARRAY: {
      out.push_back('[');
      bool first = true;
      simdjson::dom::array a = e.get_array().value_unsafe();
      for (auto x : a) {
        if (!first) out.push_back(',');
        first = false;
        if (!write_compact(x, out)) return false;
      }
      out.push_back(']');
      return true;
    }
    case element_type::OBJECT: {
      out.push_back('{');
      bool first = true;
      KeysSeen keys;
      simdjson::dom::object o = e.get_object().value_unsafe();
      for (auto [key, value] : o) {
        if (!keys.add(key)) return false;
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        if (!write_compact(value, out)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return true;
}

}  // namespace

Status read_scalar(TapeNode value, StoredValue& out) {
  BlockStorage* storage = BlockStorage::current();
  if (storage == nullptr) return no_open_storage();
  CompactText text(*storage);
  if (write_compact(value.raw(), text)) {
    out = StoredValue::of_compact_text(text.keep());
    return {};
  }
  // A repeated key: the tree merges it as the tree reader does.
  thread_local bj::value_stack st;
  st.reset();
  push_tree(value.raw(), st);
  out = StoredValue::of_compact_text(storage->text(bj::serialize(st.release())));
  return {};
}

}  // namespace korbal::sdk::json
