/*
 * Builds HTTP failures through one factory per kind and renders them as a message or a debug form.
 * The factories decide which optional fields are filled: a status only for a status failure, a
 * source only for request, timeout and decode failures. The message picks its wording by kind and
 * leaves the source out, while the debug form shows every field.
 */
#include "korbal_rpc_client_api/http_error.hpp"

#include <fmt/format.h>

#include "debug_text.hpp"

namespace korbal_rpc_client_api {
namespace {

// Gives the standard phrase for the codes listed, and an empty view for others, which text() takes
// as a sign to print the number alone.
std::string_view reason(unsigned status) {
  switch (status) {
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return {};
  }
}

// Classes by range, each test relying on the ones before it: 404 passes the first three and is a
// client error. Anything from 500 up counts as a server error, and anything below 200 as
// informational.
std::string_view status_class(unsigned status) {
  if (status < 200) return "informational";
  if (status < 300) return "success";
  if (status < 400) return "redirection";
  if (status < 500) return "client error";
  return "server error";
}

std::string_view kind_name(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Kind::Request:
      return "Request";
    case HttpError::Kind::Timeout:
      return "Timeout";
    case HttpError::Kind::Cancelled:
      return "Cancelled";
    case HttpError::Kind::Status:
      return "Status";
    case HttpError::Kind::Decode:
      return "Decode";
  }
  // Reached only if kind holds a value outside the enumerators.
  return "Request";
}

}  // namespace

HttpError HttpError::request(std::string url, std::string source) {
  return {Kind::Request, std::move(url), std::nullopt, std::move(source)};
}
HttpError HttpError::timeout(std::string url, std::string source) {
  return {Kind::Timeout, std::move(url), std::nullopt, std::move(source)};
}
HttpError HttpError::cancelled(std::string url) {
  return {Kind::Cancelled, std::move(url), std::nullopt, std::nullopt};
}
// The one factory that stores a status code; text() reads it back for this kind.
HttpError HttpError::status_failure(std::string url, unsigned status) {
  return {Kind::Status, std::move(url), status, std::nullopt};
}
HttpError HttpError::decode(std::string url, std::string source) {
  return {Kind::Decode, std::move(url), std::nullopt, std::move(source)};
}

std::string HttpError::text() const {
  switch (kind) {
    case Kind::Request:
      return fmt::format("error sending request for url ({})", url);
    case Kind::Timeout:
      return fmt::format("operation timed out for url ({})", url);
    case Kind::Cancelled:
      return fmt::format("request cancelled for url ({})", url);
    case Kind::Status: {
      unsigned s = status.value_or(0);
      // The space before the phrase is printed only when there is one: 502 gives "(502 Bad
      // Gateway)", while 418, which has no entry, gives "(418)".
      auto r = reason(s);
      return fmt::format("HTTP status {} ({}{}{}) for url ({})", status_class(s), s, r.empty() ? "" : " ", r,
                         url);
    }
    case Kind::Decode:
      // Unlike the other kinds, this message does not mention the url; it is still found in the
      // debug form.
      return "error decoding response body";
  }
  return {};
}

std::string HttpError::debug() const {
  return fmt::format("HttpError {{ kind: {}, url: {}, status: {}, source: {} }}", kind_name(kind),
                     detail::debug_quoted(url), korbal::sdk::debug::format(status),
                     korbal::sdk::debug::format(source));
}

}  // namespace korbal_rpc_client_api
