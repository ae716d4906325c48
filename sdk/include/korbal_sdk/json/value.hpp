#pragma once
// The dynamic JSON value as the chain readers see it. The tree itself is a boost::json::value;
// readers reach it only through `Node`, which normalises the number kinds (a non-negative integer
// is always `UInt`, only negative integers are `Int`, "-0" and every other number is `Float`) and
// gives objects as entries in the order their keys first appeared.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace korbal::sdk::json {

enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

// A non-owning view of one value of a tree; cheap to copy. Accessors expect the matching kind; they
// are inline, as the readers call them for every value they walk.
class Node {
 public:
  explicit Node(const boost::json::value& v) : v_(&v) {}

  Kind kind() const {
    switch (v_->kind()) {
      case boost::json::kind::null:
        return Kind::Null;
      case boost::json::kind::bool_:
        return Kind::Bool;
      case boost::json::kind::int64:
        return v_->get_int64() < 0 ? Kind::Int : Kind::UInt;
      case boost::json::kind::uint64:
        return Kind::UInt;
      case boost::json::kind::double_:
        return Kind::Float;
      case boost::json::kind::string:
        return Kind::String;
      case boost::json::kind::array:
        return Kind::Array;
      case boost::json::kind::object:
        return Kind::Object;
    }
    return Kind::Null;
  }
  bool is_null() const { return v_->is_null(); }

  bool as_bool() const { return v_->get_bool(); }
  std::uint64_t as_uint() const {
    return v_->is_uint64() ? v_->get_uint64() : static_cast<std::uint64_t>(v_->get_int64());
  }
  std::int64_t as_int() const { return v_->get_int64(); }
  double as_float() const {  // any number kind, converted
    switch (v_->kind()) {
      case boost::json::kind::int64:
        return static_cast<double>(v_->get_int64());
      case boost::json::kind::uint64:
        return static_cast<double>(v_->get_uint64());
      default:
        return v_->get_double();
    }
  }
  std::string_view as_string() const {
    const auto& s = v_->get_string();
    return {s.data(), s.size()};
  }

  std::size_t array_size() const { return v_->get_array().size(); }
  Node element(std::size_t i) const { return Node(v_->get_array()[i]); }

  std::size_t object_size() const { return v_->get_object().size(); }
  std::pair<std::string_view, Node> entry(std::size_t i) const {
    const auto& kv = v_->get_object().begin()[i];
    return {std::string_view(kv.key().data(), kv.key().size()), Node(kv.value())};
  }

  // The elements of an array and the entries of an object, in order, for range-for.
  class Elements;
  class Entries;
  Elements elements() const;
  Entries entries() const;
  // The value under `key`, if the object has it.
  const boost::json::value* find(std::string_view key) const { return v_->get_object().if_contains(key); }

  const boost::json::value& raw() const { return *v_; }

 private:
  const boost::json::value* v_;
};

class Node::Elements {
 public:
  class iterator {
   public:
    explicit iterator(const boost::json::value* p) : p_(p) {}
    Node operator*() const { return Node(*p_); }
    iterator& operator++() {
      ++p_;
      return *this;
    }
    bool operator==(const iterator&) const = default;

   private:
    const boost::json::value* p_;
  };
  explicit Elements(const boost::json::array& a) : a_(&a) {}
  iterator begin() const { return iterator(a_->data()); }
  iterator end() const { return iterator(a_->data() + a_->size()); }

 private:
  const boost::json::array* a_;
};

class Node::Entries {
 public:
  class iterator {
   public:
    explicit iterator(const boost::json::key_value_pair* p) : p_(p) {}
    std::pair<std::string_view, Node> operator*() const {
      return {std::string_view(p_->key().data(), p_->key().size()), Node(p_->value())};
    }
    iterator& operator++() {
      ++p_;
      return *this;
    }
    bool operator==(const iterator&) const = default;

   private:
    const boost::json::key_value_pair* p_;
  };
  explicit Entries(const boost::json::object& o) : o_(&o) {}
  iterator begin() const { return iterator(o_->begin()); }
  iterator end() const { return iterator(o_->end()); }

 private:
  const boost::json::object* o_;
};

inline Node::Elements Node::elements() const {
  return Elements(v_->get_array());
}
inline Node::Entries Node::entries() const {
  return Entries(v_->get_object());
}

// An owned tree.
class Document {
 public:
  Document();
  explicit Document(boost::json::value&& v);
  Document(const Document& other);
  Document(Document&&) noexcept;
  Document& operator=(const Document& other);
  Document& operator=(Document&&) noexcept;
  ~Document();

  Node root() const { return Node(*v_); }
  const boost::json::value& raw() const { return *v_; }
  boost::json::value& raw() { return *v_; }
  // Compact JSON text.
  std::string serialize() const;

  // Builders for the writers (json/write.hpp).
  static Document string(std::string_view text);
  static Document unsigned_integer(std::uint64_t v);
  static Document signed_integer(std::int64_t v);
  static Document boolean(bool v);
  static Document object();
  static Document array();
  // Sets a member of an object; a key already present keeps its place and takes the new value.
  void set(std::string_view key, Document value);
  // Appends an element to an array.
  void push_back(Document value);

  bool operator==(const Document& other) const;

 private:
  std::unique_ptr<boost::json::value> v_;
};

// A failure to parse JSON text: the parser's own description.
struct ParseError {
  std::string message;
};

// Nesting deeper than this fails the parse (real blocks nest far deeper than Boost's default).
inline constexpr std::size_t max_parse_depth = 512;

// The most memory a parse takes for its tree and its stack together: real JSON takes a few times
// its text; a larger need (text of a pathological shape) fails the parse.
inline constexpr std::size_t tree_bytes_per_text_byte = 16;
inline constexpr std::size_t tree_bytes_floor = std::size_t{1} << 20;
std::size_t max_tree_bytes(std::size_t text_size);

std::expected<Document, ParseError> parse(std::string_view text);
// The same with a nesting cap of its own (text that sits `max_parse_depth - max_depth` levels
// inside a document read whole, such as a reply's result).
std::expected<Document, ParseError> parse(std::string_view text, std::size_t max_depth);

}  // namespace korbal::sdk::json
