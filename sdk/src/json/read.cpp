#include "korbal_sdk/json/read.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cstdint>

#include "arena.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace korbal::sdk::json {

namespace {

namespace bj = boost::json;

// An upper bound of the bytes a copy of `v` takes from its storage: Boost's table and text sizes,
// each table with room for its alignment.
std::size_t copy_bytes(const bj::value& v) {
  constexpr std::size_t slack = alignof(std::max_align_t);
  switch (v.kind()) {
    case bj::kind::string: {
      std::size_t n = v.get_string().size();
      constexpr std::size_t inline_chars = 14;
      return n <= inline_chars ? 0 : 8 + std::max<std::size_t>(n, 2 * inline_chars + 2) + 1 + slack;
    }
    case bj::kind::array: {
      const auto& a = v.get_array();
      if (a.empty()) return 0;
      std::size_t n = 8 + a.size() * sizeof(bj::value) + slack;
      for (const auto& e : a) n += copy_bytes(e);
      return n;
    }
    case bj::kind::object: {
      const auto& o = v.get_object();
      if (o.empty()) return 0;
      std::size_t n = 16 + o.size() * (sizeof(bj::key_value_pair) + sizeof(std::uint32_t)) + slack;
      for (const auto& kv : o) n += kv.key().size() + 1 + copy_bytes(kv.value());
      return n;
    }
    default:
      return 0;
  }
}

}  // namespace

Status read_scalar(Node value, Document& out) {
  const bj::value& v = value.raw();
  std::size_t n = copy_bytes(v);
  if (n == 0) {
    out.raw() = v;
  } else {
    // One block sized for the copy (more only if the bound fell short): the copy costs two
    // allocations and its freeing two, whatever its size.
    out = Document(bj::value(v, bj::make_shared_resource<detail::Arena>(n, 0)));
  }
  return {};
}

Status read_scalar(Node value, StoredValue& out) {
  BlockStorage* storage = BlockStorage::current();
  if (storage == nullptr) return no_open_storage();
  out = StoredValue::of_compact_text(storage->text(bj::serialize(value.raw())));
  return {};
}

namespace detail {

std::string record_expectation(std::string_view name, RecordForm form) {
  return fmt::format("{} {}", form == RecordForm::Struct ? "struct" : "tuple variant", name);
}

std::unexpected<ReadError> unknown_variant_of(std::string_view name, std::span<const Variant> rows) {
  std::vector<std::string_view> names;
  names.reserve(rows.size());
  for (const auto& r : rows) names.push_back(json_name(r));
  return unknown_variant(name, names);
}

std::unexpected<ReadError> payload_missing(std::string_view variant_kind) {
  return invalid_type("unit variant", variant_kind);
}

std::string tuple_variant_name(std::string_view enum_name, std::string_view variant_name) {
  return fmt::format("tuple variant {}::{}", enum_name, variant_name);
}

}  // namespace detail

}  // namespace korbal::sdk::json
