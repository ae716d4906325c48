#pragma once
// The node view of the fast block reader: one value of a simdjson DOM document, with the number
// kinds of the chain readers (a non-negative integer is `UInt`, only negative integers are `Int`).
// Objects are the text's own entries, so a key may occur twice (`may_repeat_keys`); the readers
// then take each key once, at its first position, with its last value.
//
// simdjson reads "-0" as the integer 0, which the chain readers must see as a float; the block
// reader leaves text holding that literal to the Boost tree (block_read.cpp).

#include <cstdint>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "korbal_sdk/json/read.hpp"
#include "korbal_sdk/json/value.hpp"

namespace korbal::sdk::json {

class TapeNode {
 public:
  static constexpr bool may_repeat_keys = true;

  explicit TapeNode(simdjson::dom::element e) : e_(e) {}

  Kind kind() const {
    switch (e_.type()) {
      case simdjson::dom::element_type::NULL_VALUE:
        return Kind::Null;
      case simdjson::dom::element_type::BOOL:
        return Kind::Bool;
      case simdjson::dom::element_type::INT64:
        return e_.get_int64().value_unsafe() < 0 ? Kind::Int : Kind::UInt;
      case simdjson::dom::element_type::UINT64:
        return Kind::UInt;
      case simdjson::dom::element_type::DOUBLE:
        return Kind::Float;
      case simdjson::dom::element_type::STRING:
        return Kind::String;
      case simdjson::dom::element_type::ARRAY:
        return Kind::Array;
      case simdjson::dom::element_type::OBJECT:
        return Kind::Object;
    }
    return Kind::Null;
  }
  bool is_null() const { return e_.is_null(); }

  bool as_bool() const { return e_.get_bool().value_unsafe(); }
  std::uint64_t as_uint() const {
    return e_.type() == simdjson::dom::element_type::UINT64
               ? e_.get_uint64().value_unsafe()
               : static_cast<std::uint64_t>(e_.get_int64().value_unsafe());
  }
  std::int64_t as_int() const { return e_.get_int64().value_unsafe(); }
  double as_float() const {  // any number kind, converted
    switch (e_.type()) {
      case simdjson::dom::element_type::INT64:
        return static_cast<double>(e_.get_int64().value_unsafe());
      case simdjson::dom::element_type::UINT64:
        return static_cast<double>(e_.get_uint64().value_unsafe());
      default:
        return e_.get_double().value_unsafe();
    }
  }
  std::string_view as_string() const { return e_.get_string().value_unsafe(); }

  // The document stores counts up to 0xFFFFFF; a larger array or object says 0xFFFFFF and is counted.
  std::size_t array_size() const {
    simdjson::dom::array a = e_.get_array().value_unsafe();
    const std::size_t n = a.size();
    return n < saturated_count ? n : count(a);
  }
  std::size_t object_size() const {
    simdjson::dom::object o = e_.get_object().value_unsafe();
    const std::size_t n = o.size();
    return n < saturated_count ? n : count(o);
  }

  class Elements {
   public:
    class iterator {
     public:
      explicit iterator(simdjson::dom::array::iterator it) : it_(it) {}
      TapeNode operator*() const { return TapeNode(*it_); }
      iterator& operator++() {
        ++it_;
        return *this;
      }
      bool operator==(const iterator& o) const { return it_ == o.it_; }

     private:
      simdjson::dom::array::iterator it_;
    };
    explicit Elements(simdjson::dom::array a) : a_(a) {}
    iterator begin() const { return iterator(a_.begin()); }
    iterator end() const { return iterator(a_.end()); }

   private:
    simdjson::dom::array a_;
  };

  class Entries {
   public:
    class iterator {
     public:
      explicit iterator(simdjson::dom::object::iterator it) : it_(it) {}
      std::pair<std::string_view, TapeNode> operator*() const { return {it_.key(), TapeNode(it_.value())}; }
      iterator& operator++() {
        ++it_;
        return *this;
      }
      bool operator==(const iterator& o) const { return it_ == o.it_; }

     private:
      simdjson::dom::object::iterator it_;
    };
    explicit Entries(simdjson::dom::object o) : o_(o) {}
    iterator begin() const { return iterator(o_.begin()); }
    iterator end() const { return iterator(o_.end()); }

   private:
    simdjson::dom::object o_;
  };

  Elements elements() const { return Elements(e_.get_array().value_unsafe()); }
  Entries entries() const { return Entries(e_.get_object().value_unsafe()); }

  simdjson::dom::element raw() const { return e_; }

 private:
  static constexpr std::size_t saturated_count = 0xFFFFFF;

  template <class Container>
  static std::size_t count(const Container& c) {
    std::size_t n = 0;
    for (auto it = c.begin(); it != c.end(); ++it) ++n;
    return n;
  }

  simdjson::dom::element e_;
};

// A raw JSON member read from the text: an owned tree built by the rules of the Boost tree (a
// repeated key keeps its first position and its last value).
Status read_scalar(TapeNode value, StoredValue& out);

}  // namespace korbal::sdk::json
