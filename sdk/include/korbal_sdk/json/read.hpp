#pragma once
// Reading chain types from a dynamic JSON value, driven by their descriptions (describe.hpp).
//
//   auto block = json::read_as<UiConfirmedBlock>(document.root());   // expected<T, ReadError>
//   json::Status s = json::read(node, member);                        // fills in place
//
// Readers take the value by const reference and fill the target in place; an untagged union tries
// its alternatives on the same node, so no subtree is ever copied. The first error ends the read.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "korbal_sdk/describe.hpp"
#include "korbal_sdk/json/read_error.hpp"
#include "korbal_sdk/json/value.hpp"

namespace korbal::sdk::json {

template <class T>
struct Reader;

template <class T>
Status read(Node value, T& out) {
  return Reader<T>::read(value, out);
}

template <class T>
std::expected<T, ReadError> read_as(Node value) {
  T out{};
  if (auto s = read(value, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// Reads a member of an object by key (for callers that pick single members, such as a JSON-RPC
// envelope): absent reads as null.
template <class T>
std::expected<T, ReadError> read_member(Node object, std::string_view key);

// ---- scalars -------------------------------------------------------------------------------

Status read_unsigned(Node value, std::uint64_t max, std::string_view expectation, std::uint64_t& out);
Status read_scalar(Node value, std::int64_t& out);
Status read_scalar(Node value, double& out);
Status read_scalar(Node value, bool& out);
Status read_scalar(Node value, std::string& out);
// A member that keeps whatever JSON it is given (null included), as an owned copy.
Status read_scalar(Node value, Document& out);

template <class T>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(T) == 1) return "u8";
  if constexpr (sizeof(T) == 2) return "u16";
  if constexpr (sizeof(T) == 4) return "u32";
  if constexpr (sizeof(T) == 8) return "u64";
}

template <std::unsigned_integral T>
requires(!std::is_same_v<T, bool>) struct Reader<T> {
  static Status read(Node value, T& out) {
    std::uint64_t v = 0;
    auto s = read_unsigned(value, std::numeric_limits<T>::max(), unsigned_name<T>(), v);
    if (s) out = static_cast<T>(v);
    return s;
  }
};

// Signed integers, floats, booleans, texts and kept JSON values.
template <class T>
requires requires(Node value, T& out) {
  { read_scalar(value, out) } -> std::same_as<Status>;
}
struct Reader<T> {
  static Status read(Node value, T& out) { return read_scalar(value, out); }
};

// ---- containers ----------------------------------------------------------------------------

template <class T>
struct Reader<std::optional<T>> {
  static Status read(Node value, std::optional<T>& out) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    return json::read(value, out.emplace());
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static Status read(Node value, std::vector<T>& out) {
    if (value.kind() != Kind::Array) return invalid_type(value, "a sequence");
    std::size_t n = value.array_size();
    out.clear();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (auto s = json::read(value.element(i), out.emplace_back()); !s) return s;
    }
    return {};
  }
};

namespace detail {

// Reads the elements of an array into N positions in order. `read_at<I>(element)` reads one;
// `may_skip(i)` says whether a position missing at the end may be left out; `short_error(i)` is the
// error for a missing position that may not. Elements beyond N fail after all N were read.
template <std::size_t N, class ReadAt, class MaySkip, class ShortError>
Status read_positional(Node array, ReadAt&& read_at, MaySkip&& may_skip, ShortError&& short_error) {
  const std::size_t size = array.array_size();
  Status status;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(([&] {
      if (I < size) {
        status = read_at.template operator()<I>(array.element(I));
      } else if (!may_skip(I)) {
        status = short_error(I);
      }
      return status.has_value();
    }() && ...));
  }
  (std::make_index_sequence<N>{});
  if (!status) return status;
  if (size > N) return too_many_elements(size);
  return {};
}

template <class... A>
Status read_tuple_elements(Node array, std::tuple<A...>& out, std::string_view length_prefix) {
  return read_positional<sizeof...(A)>(
      array, [&]<std::size_t I>(Node e) { return json::read(e, std::get<I>(out)); },
      [](std::size_t) { return false; },
      [&](std::size_t i) { return invalid_length_of(i, length_prefix, sizeof...(A)); });
}

}  // namespace detail

template <class A, class B>
struct Reader<std::pair<A, B>> {
  static Status read(Node value, std::pair<A, B>& out) {
    constexpr std::string_view expectation = "a tuple of size 2";
    if (value.kind() != Kind::Array) return invalid_type(value, expectation);
    return detail::read_positional<2>(
        value,
        [&]<std::size_t I>(Node e) {
          if constexpr (I == 0) return json::read(e, out.first);
          if constexpr (I == 1) return json::read(e, out.second);
        },
        [](std::size_t) { return false; }, [&](std::size_t i) { return invalid_length(i, expectation); });
  }
};

// ---- records -------------------------------------------------------------------------------

namespace detail {

std::string record_expectation(std::string_view name, RecordForm form);

// Object form: entries in order, unknown keys skipped unexamined, then the first required key not
// met is reported.
template <class T>
Status read_record_object(Node object, T& out) {
  constexpr auto& desc = Describe<T>::record;
  std::uint64_t seen = 0;
  const std::size_t n = object.object_size();
  for (std::size_t e = 0; e < n; ++e) {
    auto [key, value] = object.entry(e);
    Status status;
    find_field(desc, [&](std::size_t i, const auto& f) {
      if (f.key != key) return false;
      if (seen & (std::uint64_t{1} << i)) {
        status = duplicate_field(key);
      } else {
        seen |= std::uint64_t{1} << i;
        status = json::read(value, out.*(f.member));
      }
      return true;
    });
    if (!status) return status;
  }
  Status status;
  find_field(desc, [&](std::size_t i, const auto& f) {
    if (f.key_class != KeyClass::Required || (seen & (std::uint64_t{1} << i))) return false;
    status = missing_field(f.key);
    return true;
  });
  return status;
}

template <class T>
Status read_record_array(Node array, T& out) {
  constexpr auto& desc = Describe<T>::record;
  return read_positional<desc.size>(
      array, [&]<std::size_t I>(Node e) { return json::read(e, out.*(std::get<I>(desc.fields).member)); },
      [&](std::size_t i) {
        bool skip = false;
        with_index<desc.size>(
            i, [&]<std::size_t I>() { skip = std::get<I>(desc.fields).key_class == KeyClass::Defaulted; });
        return skip;
      },
      [&](std::size_t i) {
        return invalid_length_of(i, record_expectation(desc.name, desc.form), desc.size);
      });
}

}  // namespace detail

template <Record T>
struct Reader<T> {
  static Status read(Node value, T& out) {
    constexpr auto& desc = Describe<T>::record;
    switch (value.kind()) {
      case Kind::Object:
        if (desc.form == RecordForm::Struct) return detail::read_record_object(value, out);
        break;
      case Kind::Array:
        return detail::read_record_array(value, out);
      default:
        break;
    }
    return invalid_type(value, detail::record_expectation(desc.name, desc.form));
  }
};

// ---- name-tagged enumerations --------------------------------------------------------------

namespace detail {

// The variant named by a string or by the only key of an object, and the payload (the object's
// value; none for the string form).
struct Tag {
  std::size_t index = 0;
  std::optional<Node> payload;
};

std::expected<Tag, ReadError> resolve_tag(Node value, std::span<const Variant> rows);
Status expect_unit(const Tag& tag);
std::unexpected<ReadError> payload_missing(std::string_view variant_kind);
std::string tuple_variant_name(std::string_view enum_name, std::string_view variant_name);

template <class P>
Status read_payload(const Tag& tag, std::string_view enum_name, std::string_view variant_name, P& out) {
  if constexpr (std::is_same_v<P, std::monostate>) {
    return expect_unit(tag);
  } else if constexpr (IsTuple<P>::value) {
    if (!tag.payload) return payload_missing("tuple variant");
    Node payload = *tag.payload;
    if (payload.kind() != Kind::Array) return invalid_type(payload, "tuple variant");
    std::string name = tuple_variant_name(enum_name, variant_name);
    if (payload.array_size() == 0) return invalid_type("null", name);
    return read_tuple_elements(payload, out, name);
  } else if constexpr (Record<P>) {
    if (!tag.payload) return payload_missing("struct variant");
    Node payload = *tag.payload;
    if (payload.kind() != Kind::Object) return invalid_type(payload, "struct variant");
    return read_record_object(payload, out);
  } else {
    if (!tag.payload) return payload_missing("newtype variant");
    return json::read(*tag.payload, out);
  }
}

}  // namespace detail

template <PlainEnumeration T>
struct Reader<T> {
  static Status read(Node value, T& out) {
    auto tag = detail::resolve_tag(value, Describe<T>::variants);
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (auto s = detail::expect_unit(*tag); !s) return s;
    out = static_cast<T>(tag->index);
    return {};
  }
};

template <PayloadEnumeration T>
struct Reader<T> {
  static Status read(Node value, T& out) {
    constexpr auto& rows = Describe<T>::variants;
    auto tag = detail::resolve_tag(value, rows);
    if (!tag) return std::unexpected(std::move(tag.error()));
    const Variant& row = rows[tag->index];
    out.kind = static_cast<decltype(out.kind)>(tag->index);
    using Payload = decltype(out.payload);
    Status status;
    with_index<std::variant_size_v<Payload>>(row.alternative, [&]<std::size_t I>() {
      status = detail::read_payload(*tag, Describe<T>::name, row.name, out.payload.template emplace<I>());
    });
    return status;
  }
};

// ---- untagged unions -----------------------------------------------------------------------

namespace detail {

// Whether the object has every required key of the record: an untagged union skips an alternative
// that lacks one, as its read could only fail.
template <class T>
bool has_required_keys(Node object) {
  constexpr auto& desc = Describe<T>::record;
  std::uint64_t required = 0;
  find_field(desc, [&](std::size_t i, const auto& f) {
    if (f.key_class == KeyClass::Required) required |= std::uint64_t{1} << i;
    return false;
  });
  std::uint64_t present = 0;
  const std::size_t n = object.object_size();
  for (std::size_t e = 0; e < n && (present & required) != required; ++e) {
    std::string_view key = object.entry(e).first;
    find_field(desc, [&](std::size_t i, const auto& f) {
      if (f.key != key) return false;
      present |= std::uint64_t{1} << i;
      return true;
    });
  }
  return (present & required) == required;
}

}  // namespace detail

template <Untagged T>
struct Reader<T> {
  static Status read(Node value, T& out) {
    using V = typename T::variant_alternatives;
    bool matched = false;
    {
      // The alternatives' errors are dropped, so they are not spelt out (read_error.hpp).
      detail::TrialScope trial;
      auto attempt = [&]<std::size_t I>() {
        using A = std::variant_alternative_t<I, V>;
        if constexpr (Record<A>) {
          if (Describe<A>::record.form == RecordForm::Struct && value.kind() == Kind::Object &&
              !detail::has_required_keys<A>(value)) {
            return false;
          }
        }
        return json::read(value, out.as_variant().template emplace<I>()).has_value();
      };
      matched = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return (attempt.template operator()<I>() || ...);
      }
      (std::make_index_sequence<std::variant_size_v<V>>{});
    }
    if (!matched) return no_untagged_match(Describe<T>::untagged);
    return {};
  }
};

template <class T>
std::expected<T, ReadError> read_member(Node object, std::string_view key) {
  static const Document null_value;
  const auto* v = object.find(key);
  return read_as<T>(v ? Node(*v) : null_value.root());
}

}  // namespace korbal::sdk::json
