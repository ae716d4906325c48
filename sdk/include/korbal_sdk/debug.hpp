#pragma once
// The debug form of values: the structural text that log lines and error reports show.
//   record           Name { field: value, other: value }
//   variant          Name, Name(value, value), Name { field: value }
//   optional         None, Some(value)
//   list             [a, b]
//   text             "quoted \"and\" escaped\n"
//   number           decimal
// Described types (describe.hpp) get their debug form from their tables. Other types specialise
// `Debug<T>` with `static void write(std::string& out, const T& value)`.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "korbal_sdk/describe.hpp"
#include "korbal_sdk/stored_view.hpp"

namespace korbal::sdk::debug {

template <class T>
struct Debug;

// Appends `text` in double quotes with backslash escapes.
void write_quoted(std::string& out, std::string_view text);
// Appends `c` in single quotes with backslash escapes.
void write_char(std::string& out, char c);
void write_uint(std::string& out, std::uint64_t v);
void write_int(std::string& out, std::int64_t v);
void write_float(std::string& out, double v);
// Appends a key written in snake case ("postBalance" -> "post_balance").
void write_snake_case(std::string& out, std::string_view key);

template <class T>
void write(std::string& out, const T& value);

template <class T>
std::string format(const T& value) {
  std::string out;
  write(out, value);
  return out;
}

namespace detail {

// A name followed by separated parts in brackets; nothing but the name when no part follows.
class CompositeWriter {
 public:
  void finish() {
    if (!first_) out_.append(close_);
  }

 protected:
  CompositeWriter(std::string& out, std::string_view name, std::string_view open, std::string_view close)
      : out_(out), open_(open), close_(close) {
    out_.append(name);
  }
  std::string& next() {
    out_.append(first_ ? open_ : ", ");
    first_ = false;
    return out_;
  }

 private:
  std::string& out_;
  std::string_view open_;
  std::string_view close_;
  bool first_ = true;
};

}  // namespace detail

// Writes `Name { a: 1, b: 2 }` (or just `Name` when no field follows), for hand-written forms.
class RecordWriter : public detail::CompositeWriter {
 public:
  RecordWriter(std::string& out, std::string_view name) : CompositeWriter(out, name, " { ", " }") {}
  template <class V>
  RecordWriter& field(std::string_view name, const V& value) {
    write(next().append(name).append(": "), value);
    return *this;
  }
};

// Writes `Name(a, b)`, for hand-written forms.
class TupleWriter : public detail::CompositeWriter {
 public:
  TupleWriter(std::string& out, std::string_view name) : CompositeWriter(out, name, "(", ")") {}
  template <class V>
  TupleWriter& value(const V& v) {
    write(next(), v);
    return *this;
  }
};

namespace detail {

template <class T, class Desc>
void write_fields(std::string& out, std::string_view name, const T& value, const Desc& desc) {
  RecordWriter w(out, name);
  std::string snake;
  auto one = [&](const auto& f) {
    std::string_view field_name = f.debug_name;
    if (field_name.empty()) {
      snake.clear();
      write_snake_case(snake, f.key);
      field_name = snake;
    }
    w.field(field_name, value.*(f.member));
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, desc.fields);
  w.finish();
}

template <class T>
void write_payload(std::string& out, std::string_view name, const T& payload) {
  if constexpr (std::is_same_v<T, std::monostate>) {
    out.append(name);
  } else if constexpr (IsTuple<T>::value) {
    TupleWriter w(out, name);
    std::apply([&](const auto&... v) { (w.value(v), ...); }, payload);
    w.finish();
  } else if constexpr (Record<T>) {
    write_fields(out, name, payload, Describe<T>::record);
  } else {
    TupleWriter(out, name).value(payload).finish();
  }
}

}  // namespace detail

template <class T>
void write(std::string& out, const T& value) {
  if constexpr (requires { Debug<T>::write(out, value); }) {
    Debug<T>::write(out, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(value ? "true" : "false");
  } else if constexpr (std::is_same_v<T, char>) {
    write_char(out, value);
  } else if constexpr (std::unsigned_integral<T>) {
    write_uint(out, value);
  } else if constexpr (std::signed_integral<T>) {
    write_int(out, value);
  } else if constexpr (std::floating_point<T>) {
    write_float(out, value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    write_quoted(out, value);
  } else if constexpr (PlainEnumeration<T>) {
    out.append(variant_of(value).name);
  } else if constexpr (PayloadEnumeration<T>) {
    std::string_view name = variant_of(value).name;
    std::visit([&](const auto& p) { detail::write_payload(out, name, p); }, value.payload);
  } else if constexpr (Record<T>) {
    constexpr auto& desc = Describe<T>::record;
    if constexpr (desc.form == RecordForm::Tuple) {
      // A tuple variant shows as its variant name with the values in parentheses.
      TupleWriter w(out, desc.name.substr(desc.name.rfind(':') + 1));
      std::apply([&](const auto&... f) { (w.value(value.*(f.member)), ...); }, desc.fields);
      w.finish();
    } else {
      detail::write_fields(out, desc.name, value, desc);
    }
  } else if constexpr (Untagged<T>) {
    // With `Describe<T>::alternatives` (one name per alternative) an alternative shows as
    // `Name(value)`; an empty name, or no such table, shows the alternative's own form.
    if constexpr (requires { Describe<T>::alternatives; }) {
      std::string_view name = Describe<T>::alternatives[value.as_variant().index()];
      std::visit(
          [&](const auto& alt) {
            if (name.empty()) {
              write(out, alt);
            } else {
              TupleWriter(out, name).value(alt).finish();
            }
          },
          value.as_variant());
    } else {
      std::visit([&](const auto& alt) { write(out, alt); }, value.as_variant());
    }
  } else {
    static_assert(sizeof(T) == 0, "no debug form for this type");
  }
}

template <class T>
struct Debug<std::optional<T>> {
  static void write(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out.append("None");
    } else {
      out.append("Some(");
      debug::write(out, *v);
      out.push_back(')');
    }
  }
};

template <class T>
struct Debug<std::vector<T>> {
  static void write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.append(", ");
      debug::write(out, v[i]);
    }
    out.push_back(']');
  }
};

template <class T>
struct Debug<List<T>> {
  static void write(std::string& out, const List<T>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out.append(", ");
      debug::write(out, v[i]);
    }
    out.push_back(']');
  }
};

template <class... A>
struct Debug<std::tuple<A...>> {
  static void write(std::string& out, const std::tuple<A...>& v) { detail::write_payload(out, "", v); }
};

template <class A, class B>
struct Debug<std::pair<A, B>> {
  static void write(std::string& out, const std::pair<A, B>& v) {
    TupleWriter(out, "").value(v.first).value(v.second).finish();
  }
};

}  // namespace korbal::sdk::debug
