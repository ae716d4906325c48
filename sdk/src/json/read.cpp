#include "korbal_sdk/json/read.hpp"

#include <fmt/format.h>
#include <boost/json/value.hpp>

namespace korbal::sdk::json {

Status read_unsigned(Node value, std::uint64_t max, std::string_view expectation, std::uint64_t& out) {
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

Status read_scalar(Node value, std::int64_t& out) {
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

Status read_scalar(Node value, double& out) {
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

Status read_scalar(Node value, bool& out) {
  if (value.kind() != Kind::Bool) return invalid_type(value, "a boolean");
  out = value.as_bool();
  return {};
}

Status read_scalar(Node value, std::string& out) {
  if (value.kind() != Kind::String) return invalid_type(value, "a string");
  out.assign(value.as_string());
  return {};
}

Status read_scalar(Node value, Document& out) {
  out.raw() = value.raw();
  return {};
}

namespace detail {

std::string record_expectation(std::string_view name, RecordForm form) {
  return fmt::format("{} {}", form == RecordForm::Struct ? "struct" : "tuple variant", name);
}

std::expected<Tag, ReadError> resolve_tag(Node value, std::span<const Variant> rows) {
  std::string_view name;
  Tag tag;
  switch (value.kind()) {
    case Kind::String:
      name = value.as_string();
      break;
    case Kind::Object:
      if (value.object_size() != 1) return invalid_value("map", "map with a single key");
      std::tie(name, tag.payload) = value.entry(0);
      break;
    default:
      return invalid_type(value, "string or map");
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (json_name(rows[i]) == name) {
      tag.index = i;
      return tag;
    }
  }
  std::vector<std::string_view> names;
  names.reserve(rows.size());
  for (const auto& r : rows) names.push_back(json_name(r));
  return unknown_variant(name, names);
}

Status expect_unit(const Tag& tag) {
  if (tag.payload && !tag.payload->is_null()) return invalid_type(*tag.payload, "unit");
  return {};
}

std::unexpected<ReadError> payload_missing(std::string_view variant_kind) {
  return invalid_type("unit variant", variant_kind);
}

std::string tuple_variant_name(std::string_view enum_name, std::string_view variant_name) {
  return fmt::format("tuple variant {}::{}", enum_name, variant_name);
}

}  // namespace detail

}  // namespace korbal::sdk::json
