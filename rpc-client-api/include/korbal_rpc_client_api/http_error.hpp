#pragma once
// A failure of the HTTP client: an exchange that did not complete, a reply status that is not a
// success, or a reply body that could not be read or decoded. URLs in it are already redacted to
// scheme, host and port, because RPC URLs often carry API keys.

#include <optional>
#include <string>

namespace korbal_rpc_client_api {

struct HttpError {
  enum class Kind {
    Request,    // the exchange failed: URL, name resolution, connection, TLS, protocol
    Timeout,    // the attempt's total deadline passed
    Cancelled,  // the caller abandoned the call
    Status,     // the final reply's status is not 2xx
    Decode,     // the body could not be read or is not one JSON value
  };

  Kind kind;
  std::string url;                    // redacted
  std::optional<unsigned> status;     // Status only
  std::optional<std::string> source;  // the failure beneath, where there is one

  static HttpError request(std::string url, std::string source);
  static HttpError timeout(std::string url, std::string source);
  static HttpError cancelled(std::string url);
  static HttpError status_failure(std::string url, unsigned status);
  static HttpError decode(std::string url, std::string source);

  std::string text() const;
  std::string debug() const;
  // The text of the failure beneath, if any.
  const std::optional<std::string>& cause() const { return source; }
};

}  // namespace korbal_rpc_client_api
