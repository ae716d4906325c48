#pragma once
// A reply body as a compressing proxy sends it: HTTP/1.1 chunks without a Content-Length, its
// pieces compressed (gzip or deflate) while the chunks are made, or sent as they are.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "korbal_test/http_compression.hpp"
#include "rpc_methods.hpp"

namespace korbal::testing::simulated {

class ChunkedBody {
 public:
  ChunkedBody(ReplyBody body, std::optional<HttpCoding> coding);
  ~ChunkedBody();
  ChunkedBody(const ChunkedBody&) = delete;
  ChunkedBody& operator=(const ChunkedBody&) = delete;

  // Replaces `out` with the next chunk, framed (its size line, data and CRLF); the last chunk is
  // the terminating "0\r\n\r\n". False once that has been made.
  bool next(std::string& out);
  // The body bytes made so far (the chunks' data, without their framing).
  std::size_t body_bytes() const { return body_bytes_; }

 private:
  // The text of the body still to be sent from the current part on, at most `most` bytes; empty
  // at the end. Moves past what it returns.
  std::string_view take(std::size_t most);
  void frame(std::string& out, std::string_view data);

  ReplyBody body_;
  std::size_t part_ = 0;    // head, shared text, generated pieces, tail
  std::size_t offset_ = 0;  // in the current part
  std::size_t piece_ = 0;   // the next generated piece
  std::string generated_;   // the generated piece being sent
  void* stream_ = nullptr;  // the compressor; null for identity
  bool input_done_ = false;
  bool stream_ended_ = false;
  bool finished_ = false;
  std::string data_;
  std::size_t body_bytes_ = 0;
};

}  // namespace korbal::testing::simulated
