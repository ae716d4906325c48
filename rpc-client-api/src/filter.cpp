/*
 * Writes account filters as JSON. A filter becomes an object with a single key naming its kind, or
 * a bare string for the kind that carries no data, and a memcmp filter nests its own object under
 * that key.
 */
#include "korbal_rpc_client_api/filter.hpp"

#include "korbal_sdk/json/write.hpp"

namespace korbal_rpc_client_api {

namespace json = korbal::sdk::json;

json::Document Memcmp::serialize() const {
  json::Document o = json::Document::object();
  o.set("offset", json::write(static_cast<std::uint64_t>(offset)));
  // The encoding key tells the receiver how to read bytes: text for base58 and base64, an array of
  // numbers for raw bytes, so {0, 255} becomes [0,255].
  if (const auto* b58 = std::get_if<MemcmpEncodedBytes::Base58>(&bytes.value)) {
    o.set("encoding", json::write("base58"));
    o.set("bytes", json::write(b58->text));
  } else if (const auto* b64 = std::get_if<MemcmpEncodedBytes::Base64>(&bytes.value)) {
    o.set("encoding", json::write("base64"));
    o.set("bytes", json::write(b64->text));
  } else {
    o.set("encoding", json::write("bytes"));
    json::Document list = json::Document::array();
    for (std::uint8_t b : std::get<MemcmpEncodedBytes::Bytes>(bytes.value).bytes)
      list.push_back(json::write(b));
    o.set("bytes", std::move(list));
  }
  return o;
}

json::Document RpcFilterType::serialize() const {
  if (const auto* size = std::get_if<DataSize>(&value)) {
    json::Document o = json::Document::object();
    o.set("dataSize", json::write(size->size));
    return o;
  }
  if (const auto* memcmp = std::get_if<Memcmp>(&value)) {
    json::Document o = json::Document::object();
    o.set("memcmp", memcmp->serialize());
    return o;
  }
  // The remaining alternative has no data, so it is a plain string rather than an object.
  return json::write("tokenAccountState");
}

}  // namespace korbal_rpc_client_api
