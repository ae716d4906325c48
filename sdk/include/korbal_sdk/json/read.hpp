#pragma once
// Reading chain types from a dynamic JSON value, driven by their descriptions (describe.hpp).
//
//   auto block = json::read_as<UiConfirmedBlock>(document.root());   // expected<T, ReadError>
//   json::Status s = json::read(node, member);                        // fills in place
//
// Readers take the value by const reference and fill the target in place; an untagged union tries
// its alternatives on the same node, so no subtree is ever copied. The first error ends the read.
//
// The readers are written once for any node view with the interface of `Node` (value.hpp): the
// Boost tree's `Node`, and the view of the fast block reader (block_read.hpp). A view whose objects
// may hold a key twice (the text's own entries) says so with `may_repeat_keys`; its objects are then
// read as if each key stood once, at its first position, with its last value.
//
// Only the files that instantiate readers include this header; a block is read through the
// entry points of block_read.hpp, whose readers are instantiated once, in block_read.cpp.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "korbal_sdk/block_storage.hpp"
#include "korbal_sdk/describe.hpp"
#include "korbal_sdk/json/read_error.hpp"
#include "korbal_sdk/json/reader.hpp"
#include "korbal_sdk/json/stored_value.hpp"
#include "korbal_sdk/json/value.hpp"
#include "korbal_sdk/stored_view.hpp"

namespace korbal::sdk::json {

template <class T, class N = Node>
std::expected<T, ReadError> read_as(N value) {
  T out{};
  if (auto s = read(value, out); !s) return std::unexpected(std::move(s.error()));
  return out;
}

// Reads a member of an object by key (for callers that pick single members, such as a JSON-RPC
// envelope): absent reads as null.
template <class T>
std::expected<T, ReadError> read_member(Node object, std::string_view key);

// ---- scalars -------------------------------------------------------------------------------

template <class N>
Status read_unsigned(N value, std::uint64_t max, std::string_view expectation, std::uint64_t& out) {
  switch (value.kind()) {
    case Kind::UInt: {
      std::uint64_t v = value.as_uint();
      if (v > max) return invalid_integer_value(v, expectation);
      out = v;
      return {};
    }
    case Kind::Int:
      return invalid_integer_value(value.as_int(), expectation);
    default:
      return invalid_type(value, expectation);
  }
}

template <class N>
Status read_scalar(N value, std::int64_t& out) {
  switch (value.kind()) {
    case Kind::UInt: {
      std::uint64_t v = value.as_uint();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return invalid_integer_value(v, "i64");
      }
      out = static_cast<std::int64_t>(v);
      return {};
    }
    case Kind::Int:
      out = value.as_int();
      return {};
    default:
      return invalid_type(value, "i64");
  }
}

template <class N>
Status read_scalar(N value, double& out) {
  switch (value.kind()) {
    case Kind::UInt:
    case Kind::Int:
    case Kind::Float:
      out = value.as_float();
      return {};
    default:
      return invalid_type(value, "f64");
  }
}

template <class N>
Status read_scalar(N value, bool& out) {
  if (value.kind() != Kind::Bool) return invalid_type(value, "a boolean");
  out = value.as_bool();
  return {};
}

template <class N>
Status read_scalar(N value, std::string& out) {
  if (value.kind() != Kind::String) return invalid_type(value, "a string");
  out.assign(value.as_string());
  return {};
}

// A member that keeps whatever JSON it is given (null included), as an owned copy. Other node
// views give their own overload.
Status read_scalar(Node value, Document& out);
// The same, built in the storage open for reading (block_storage.hpp).
Status read_scalar(Node value, StoredValue& out);

template <class T>
constexpr std::string_view unsigned_name() {
  if constexpr (sizeof(T) == 1) return "u8";
  if constexpr (sizeof(T) == 2) return "u16";
  if constexpr (sizeof(T) == 4) return "u32";
  if constexpr (sizeof(T) == 8) return "u64";
}

template <std::unsigned_integral T>
requires(!std::is_same_v<T, bool>) struct Reader<T> {
  template <class N>
  static Status read(N value, T& out) {
    std::uint64_t v = 0;
    auto s = read_unsigned(value, std::numeric_limits<T>::max(), unsigned_name<T>(), v);
    if (s) out = static_cast<T>(v);
    return s;
  }
};

// Signed integers, floats, booleans, texts and raw JSON values.
template <class T>
requires requires(Node value, T& out) {
  { read_scalar(value, out) } -> std::same_as<Status>;
}
struct Reader<T> {
  template <class N>
  static Status read(N value, T& out) {
    return read_scalar(value, out);
  }
};

// A text copied into the storage open for reading.
template <>
struct Reader<Text> {
  template <class N>
  static Status read(N value, Text& out) {
    if (value.kind() != Kind::String) return invalid_type(value, "a string");
    BlockStorage* storage = BlockStorage::current();
    if (storage == nullptr) return no_open_storage();
    out = storage->text(value.as_string());
    return {};
  }
};

// ---- containers ----------------------------------------------------------------------------

template <class T>
struct Reader<std::optional<T>> {
  template <class N>
  static Status read(N value, std::optional<T>& out) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    return json::read(value, out.emplace());
  }
};

template <class T>
struct Reader<std::vector<T>> {
  template <class N>
  static Status read(N value, std::vector<T>& out) {
    if (value.kind() != Kind::Array) return invalid_type(value, "a sequence");
    out.clear();
    out.reserve(value.array_size());
    for (N e : value.elements()) {
      if (auto s = json::read(e, out.emplace_back()); !s) return s;
    }
    return {};
  }
};

// A list whose elements live in the storage open for reading.
template <class T>
struct Reader<List<T>> {
  template <class N>
  static Status read(N value, List<T>& out) {
    if (value.kind() != Kind::Array) return invalid_type(value, "a sequence");
    BlockStorage* storage = BlockStorage::current();
    if (storage == nullptr) return no_open_storage();
    out = storage->list_of<T>(value.array_size());
    T* next = out.data();
    for (N e : value.elements()) {
      if (auto s = json::read(e, *next++); !s) return s;
    }
    return {};
  }
};

namespace detail {

// Reads the elements of an array into N positions in order. `read_at<I>(element)` reads one;
// `may_skip(i)` says whether a position missing at the end may be left out; `short_error(i)` is the
// error for a missing position that may not. Elements beyond N fail after all N were read.
template <std::size_t N, class V, class ReadAt, class MaySkip, class ShortError>
Status read_positional(V array, ReadAt&& read_at, MaySkip&& may_skip, ShortError&& short_error) {
  const std::size_t size = array.array_size();
  Status status;
  std::size_t i = 0;
  for (V e : array.elements()) {
    if (i == N) break;
    with_index<N>(i, [&]<std::size_t I>() { status = read_at.template operator()<I>(e); });
    if (!status) return status;
    ++i;
  }
  for (; i < N; ++i) {
    if (!may_skip(i)) return short_error(i);
  }
  if (size > N) return too_many_elements(size);
  return {};
}

template <class N, class... A>
Status read_tuple_elements(N array, std::tuple<A...>& out, std::string_view length_prefix) {
  return read_positional<sizeof...(A)>(
      array, [&]<std::size_t I>(N e) { return json::read(e, std::get<I>(out)); },
      [](std::size_t) { return false; },
      [&](std::size_t i) { return invalid_length_of(i, length_prefix, sizeof...(A)); });
}

}  // namespace detail

template <class A, class B>
struct Reader<std::pair<A, B>> {
  template <class N>
  static Status read(N value, std::pair<A, B>& out) {
    constexpr std::string_view expectation = "a tuple of size 2";
    if (value.kind() != Kind::Array) return invalid_type(value, expectation);
    return detail::read_positional<2>(
        value,
        [&]<std::size_t I>(N e) {
          if constexpr (I == 0) return json::read(e, out.first);
          if constexpr (I == 1) return json::read(e, out.second);
        },
        [](std::size_t) { return false; }, [&](std::size_t i) { return invalid_length(i, expectation); });
  }
};

// ---- records -------------------------------------------------------------------------------

namespace detail {

std::string record_expectation(std::string_view name, RecordForm form);

// Whether a node view's objects may hold a key more than once.
template <class N>
constexpr bool may_repeat_keys() {
  if constexpr (requires { N::may_repeat_keys; }) {
    return N::may_repeat_keys;
  } else {
    return false;
  }
}

// The entries of an object as if each key stood once: at its first position, with its last value.
// Keys are found through a hash index, so that a huge object costs linear time (this runs only for
// the rare object that repeats a key).
template <class N>
std::vector<std::pair<std::string_view, N>> distinct_entries(N object) {
  std::vector<std::pair<std::string_view, N>> out;
  out.reserve(object.object_size());
  std::unordered_map<std::string_view, std::size_t> index;
  for (auto [key, value] : object.entries()) {
    if (auto [it, added] = index.try_emplace(key, out.size()); added) {
      out.emplace_back(key, value);
    } else {
      out[it->second].second = value;
    }
  }
  return out;
}

// Whether `key` is the key of field I of T. The key is a constant of known length, so the
// comparison is a few inlined loads rather than a call.
template <class T, std::size_t I>
bool is_field_key(std::string_view key) {
  constexpr std::string_view k = std::get<I>(Describe<T>::record.fields).key;
  return key.size() == k.size() && std::memcmp(key.data(), k.data(), k.size()) == 0;
}

// The index of the field of T named `key`, or the number of fields when none is. Keys mostly come
// in the order the description lists them, so the field at `hint` is tried first.
template <class T>
std::size_t field_index(std::string_view key, std::size_t hint) {
  constexpr std::size_t n = Describe<T>::record.size;
  std::size_t found = n;
  if (hint < n) {
    with_index<n>(hint, [&]<std::size_t I>() {
      if (is_field_key<T, I>(key)) found = I;
    });
    if (found != n) return found;
  }
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((is_field_key<T, I>(key) ? (found = I, true) : false) || ...);
  }
  (std::make_index_sequence<n>{});
  return found;
}

// Whether a key that names a member of T occurs twice in the object.
template <class T, class N>
bool repeats_known_key(N object) {
  constexpr std::size_t n = Describe<T>::record.size;
  std::uint64_t seen = 0;
  for (auto entry : object.entries()) {
    const std::size_t i = field_index<T>(entry.first, 0);
    if (i == n) continue;
    if (seen & (std::uint64_t{1} << i)) return true;
    seen |= std::uint64_t{1} << i;
  }
  return false;
}

// Object form over entries in order: unknown keys skipped unexamined, then the first required key
// not met is reported. A known key met twice fails the read and sets `*repeated`.
template <class T, class Entries>
Status read_record_entries(const Entries& entries, T& out, bool* repeated) {
  constexpr auto& desc = Describe<T>::record;
  std::uint64_t seen = 0;
  std::size_t hint = 0;
  for (auto [key, value] : entries) {
    const std::size_t i = field_index<T>(key, hint);
    if (i == desc.size) continue;
    hint = i + 1;
    if (seen & (std::uint64_t{1} << i)) {
      if (repeated) *repeated = true;
      return duplicate_field(key);
    }
    seen |= std::uint64_t{1} << i;
    Status status;
    with_index<desc.size>(
        i, [&]<std::size_t I>() { status = json::read(value, out.*(std::get<I>(desc.fields).member)); });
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

template <class T, class N>
Status read_record_object(N object, T& out) {
  if constexpr (may_repeat_keys<N>()) {
    // Objects almost never repeat a key: read the entries as they come, and only when a known key
    // came twice, or the read failed and a repeat could change the outcome, read again from the
    // distinct entries.
    bool repeated = false;
    Status status = read_record_entries(object.entries(), out, &repeated);
    if (status && !repeated) return status;
    if (!repeated && !repeats_known_key<T>(object)) return status;
    out = T{};
    return read_record_entries(distinct_entries(object), out, nullptr);
  } else {
    return read_record_entries(object.entries(), out, nullptr);
  }
}

template <class T, class N>
Status read_record_array(N array, T& out) {
  constexpr auto& desc = Describe<T>::record;
  return read_positional<desc.size>(
      array, [&]<std::size_t I>(N e) { return json::read(e, out.*(std::get<I>(desc.fields).member)); },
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
  template <class N>
  static Status read(N value, T& out) {
    if constexpr (StorageOwner<T>) {
      // The owner opens its storage (a new one unless the caller gave it one) for its members.
      StorageHandle keep = out.storage;
      if (!keep) keep.storage = std::make_shared<BlockStorage>();
      StorageScope scope(*keep);
      Status status = read_value(value, out);
      out.storage = std::move(keep);  // also after a re-read that started from T{}
      return status;
    } else {
      return read_value(value, out);
    }
  }

 private:
  template <class N>
  static Status read_value(N value, T& out) {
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
template <class N>
struct Tag {
  std::size_t index = 0;
  std::optional<N> payload;
};

std::unexpected<ReadError> unknown_variant_of(std::string_view name, std::span<const Variant> rows);

template <class N>
std::expected<Tag<N>, ReadError> resolve_tag(N value, std::span<const Variant> rows) {
  std::string_view name;
  Tag<N> tag;
  switch (value.kind()) {
    case Kind::String:
      name = value.as_string();
      break;
    case Kind::Object: {
      bool single = value.object_size() == 1;
      if constexpr (may_repeat_keys<N>()) {
        // One key written several times is one entry holding the last value.
        if (!single && value.object_size() > 1) single = distinct_entries(value).size() == 1;
      }
      if (!single) return invalid_value("map", "map with a single key");
      for (auto [key, v] : value.entries())
        std::tie(name, tag.payload) = std::pair<std::string_view, N>(key, v);
      break;
    }
    default:
      return invalid_type(value, "string or map");
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (json_name(rows[i]) == name) {
      tag.index = i;
      return tag;
    }
  }
  return unknown_variant_of(name, rows);
}

template <class N>
Status expect_unit(const Tag<N>& tag) {
  if (tag.payload && !tag.payload->is_null()) return invalid_type(*tag.payload, "unit");
  return {};
}

std::unexpected<ReadError> payload_missing(std::string_view variant_kind);
std::string tuple_variant_name(std::string_view enum_name, std::string_view variant_name);

template <class N, class P>
Status read_payload(const Tag<N>& tag, std::string_view enum_name, std::string_view variant_name, P& out) {
  if constexpr (std::is_same_v<P, std::monostate>) {
    return expect_unit(tag);
  } else if constexpr (IsTuple<P>::value) {
    if (!tag.payload) return payload_missing("tuple variant");
    N payload = *tag.payload;
    if (payload.kind() != Kind::Array) return invalid_type(payload, "tuple variant");
    std::string name = tuple_variant_name(enum_name, variant_name);
    if (payload.array_size() == 0) return invalid_type("null", name);
    return read_tuple_elements(payload, out, name);
  } else if constexpr (Record<P>) {
    if (!tag.payload) return payload_missing("struct variant");
    N payload = *tag.payload;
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
  template <class N>
  static Status read(N value, T& out) {
    auto tag = detail::resolve_tag(value, Describe<T>::variants);
    if (!tag) return std::unexpected(std::move(tag.error()));
    if (auto s = detail::expect_unit(*tag); !s) return s;
    out = static_cast<T>(tag->index);
    return {};
  }
};

template <PayloadEnumeration T>
struct Reader<T> {
  template <class N>
  static Status read(N value, T& out) {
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
template <class T, class N>
bool has_required_keys(N object) {
  constexpr auto& desc = Describe<T>::record;
  constexpr std::uint64_t required = [] {
    std::uint64_t bits = 0;
    find_field(Describe<T>::record, [&](std::size_t i, const auto& f) {
      if (f.key_class == KeyClass::Required) bits |= std::uint64_t{1} << i;
      return false;
    });
    return bits;
  }();
  std::uint64_t present = 0;
  std::size_t hint = 0;
  for (auto entry : object.entries()) {
    if ((present & required) == required) break;
    const std::size_t i = field_index<T>(entry.first, hint);
    if (i == desc.size) continue;
    hint = i + 1;
    present |= std::uint64_t{1} << i;
  }
  return (present & required) == required;
}

}  // namespace detail

template <Untagged T>
struct Reader<T> {
  template <class N>
  static Status read(N value, T& out) {
    using V = typename T::variant_alternatives;
    bool matched = false;
    // What a failed alternative stored is taken back, so the next one reuses the room.
    BlockStorage* storage = BlockStorage::current();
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
        const BlockStorage::Mark mark = storage ? storage->mark() : BlockStorage::Mark{};
        if (json::read(value, out.as_variant().template emplace<I>())) return true;
        if (storage) storage->rewind(mark);
        return false;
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
