/*
 * Sends one JSON POST with libcurl, blocking until it ends, and gathers the outcome in an
 * HttpReply. While the transfer runs, curl calls append_body and collect_header with a pointer to
 * that reply, so the body and headers grow in place. A transport failure is reported in the
 * reply's error text, whereas an HTTP error status is an ordinary reply.
 */
#include "korbal_test/http_post.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace korbal::testing {

namespace {

std::size_t append_body(char* data, std::size_t size, std::size_t n, void* reply) {
  static_cast<HttpReply*>(reply)->body.append(data, size * n);
  // Returning any other count would make curl abort the transfer.
  return size * n;
}

// Collects the header lines; a status line starts them again (after a 100 Continue).
std::size_t collect_header(char* data, std::size_t size, std::size_t n, void* reply) {
  std::string_view line(data, size * n);
  auto& headers = static_cast<HttpReply*>(reply)->headers;
  if (line.starts_with("HTTP/")) headers.clear();
  // Splits at the first colon, so a value may contain more of them. Status lines such as "HTTP/1.1
  // 200 OK" and the blank end line have none and are skipped.
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
      value.remove_suffix(1);
    // A repeated header keeps only its last value.
    headers[name] = value;
  }
  return size * n;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  // Names are stored in lower case and compared exactly, so callers must ask for "content-length",
  // not "Content-Length".
  auto it = headers.find(std::string(name));
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

std::string get_block_body(std::uint64_t slot) {
  return R"({"jsonrpc":"2.0","id":1,"method":"getBlock","params":[)" + std::to_string(slot) +
         R"(,{"encoding":"jsonParsed","maxSupportedTransactionVersion":0}]})";
}

HttpReply http_post(const std::string& url, const std::string& body, const HttpPostOptions& options) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Curl keeps this pointer without copying the body, which therefore has to outlive the perform
  // call; the explicit size allows zero bytes in it.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // Keeps curl from using signals for timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Setting this also makes curl decode the reply: the body arrives uncompressed while the
  // content-encoding header stays visible.
  if (!options.accept_encoding.empty())
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, options.accept_encoding.c_str());
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  // The 2TLS setting negotiates HTTP/2 over https only; a plain http URL still uses HTTP/1.1.
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION,
                   options.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // After a failure the function goes on, so whatever status, headers and body had arrived are
  // kept beside the error.
  if (CURLcode code = curl_easy_perform(curl); code != CURLE_OK) reply.error = curl_easy_strerror(code);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  long version = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &version);
  // HTTP/1.1 is reported as 11 and HTTP/2 as 2; another version, or no reply, gives 0.
  reply.http_version = version == CURL_HTTP_VERSION_2_0 ? 2 : version == CURL_HTTP_VERSION_1_1 ? 11 : 0;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace korbal::testing
