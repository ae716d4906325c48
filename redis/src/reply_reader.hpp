#pragma once
// The protocol library's reply reader: the bytes the server sent go in, whole replies come out.
// Kept apart from the connection so the reading of untrusted bytes can be exercised on its own.

#include <hiredis/read.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "korbal_base/error.hpp"
#include "korbal_redis/reply.hpp"

namespace korbal::redis::detail {

// The most elements one reply array may announce. The reader allocates room for an array as soon as
// its header arrives, so without a bound a single header could claim gigabytes; the replies this
// client asks for hold a few fields.
inline constexpr int max_reply_elements = 1 << 20;

class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Adds bytes read from the server. An error (the reader's description) when the protocol is broken;
  // the reader is of no further use then.
  Result<void> feed(std::span<const char> bytes);
  // The next complete reply, or none until more bytes come. An array header announcing more than
  // max_reply_elements elements breaks the protocol.
  Result<std::optional<Reply>> next();
  // Whether bytes fed in are not yet part of a reply taken out.
  bool buffered() const;

 private:
  struct Deleter {
    void operator()(redisReader* r) const;
  };
  static void* create_array(const redisReadTask* task, int elements);
  Error failure() const;

  // The library's own object builders, with the array builder bounded; they outlive the reader.
  redisReplyObjectFunctions functions_{};
  void* (*library_create_array_)(const redisReadTask*, int) = nullptr;
  std::optional<int> refused_elements_;
  std::unique_ptr<redisReader, Deleter> reader_;
};

}  // namespace korbal::redis::detail
