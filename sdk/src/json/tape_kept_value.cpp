#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

#include "tape_node.hpp"

// Kept JSON members read by the fast block reader: the compact text of the value, written straight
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

// Appends the escape of `c`, a byte the Boost serializer escapes: the quote and the backslash, and
// the control characters (\b \t \n \f \r by name, the others as \u00xx).
void write_escape(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
  char buf[6] = {'\\', static_cast<char>(c), '0', '0', '0', '0'};
  std::size_t n = 2;
  switch (c) {
    case '\b':
      buf[1] = 'b';
      break;
    case '\t':
      buf[1] = 't';
      break;
    case '\n':
      buf[1] = 'n';
      break;
    case '\f':
      buf[1] = 'f';
      break;
    case '\r':
      buf[1] = 'r';
      break;
    case '"':
    case '\\':
      break;
    default:
      buf[1] = 'u';
      buf[2] = '0';
      buf[3] = '0';
      buf[4] = hex[c >> 4];
      buf[5] = hex[c & 15];
      n = 6;
  }
  out.append(buf, n);
}

// Appends `s` quoted and escaped as the Boost serializer writes it: every byte that needs no
// escape as it is. Runs of such bytes are found sixteen at a time and appended whole.
void write_string(std::string& out, std::string_view s) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  constexpr std::ptrdiff_t width = sizeof(Bytes);
  out.push_back('"');
  const char* p = s.data();
  const char* const end = p + s.size();
  const char* plain = p;
  while (p < end) {
    for (; end - p >= width; p += width) {
      Bytes c;
      std::memcpy(&c, p, width);
      const Bytes special = (Bytes)(c < 0x20) | (Bytes)(c == '"') | (Bytes)(c == '\\');
      std::uint64_t halves[2];
      std::memcpy(halves, &special, width);
      if ((halves[0] | halves[1]) != 0) break;
    }
    while (p < end && !needs_escape(static_cast<unsigned char>(*p))) ++p;
    if (p == end) break;
    out.append(plain, static_cast<std::size_t>(p - plain));
    write_escape(out, static_cast<unsigned char>(*p));
    plain = ++p;
  }
  out.append(plain, static_cast<std::size_t>(end - plain));
  out.push_back('"');
}

template <class I>
void write_integer(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Whether an object holds a key twice (its tree then merges them).
bool repeats_a_key(simdjson::dom::object o) {
  // Kept objects are small: their keys fit a fixed table, larger ones take a list.
  constexpr std::size_t table_size = 8;
  std::string_view table[table_size];
  std::vector<std::string_view> more;
  std::size_t n = 0;
  for (auto [key, value] : o) {
    (void)value;
    for (std::size_t i = 0; i < std::min(n, table_size); ++i)
      if (table[i] == key) return true;
    for (std::string_view k : more)
      if (k == key) return true;
    if (n < table_size) {
      table[n] = key;
    } else {
      more.push_back(key);
    }
    ++n;
  }
  return false;
}

// Appends the compact text of `e`; false when an object in it repeats a key, which the caller
// leaves to the tree.
bool write_compact(simdjson::dom::element e, std::string& out) {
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
      simdjson::dom::object o = e.get_object().value_unsafe();
      if (o.size() > 1 && repeats_a_key(o)) return false;
      out.push_back('{');
      bool first = true;
      for (auto [key, value] : o) {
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
  thread_local std::string text;  // reused from value to value on this thread
  text.clear();
  if (!write_compact(value.raw(), text)) {
    // A repeated key: the tree merges it as the tree reader does.
    thread_local bj::value_stack st;
    st.reset();
    push_tree(value.raw(), st);
    text = bj::serialize(st.release());
  }
  out = StoredValue::of_compact_text(storage->text(text));
  return {};
}

}  // namespace korbal::sdk::json
