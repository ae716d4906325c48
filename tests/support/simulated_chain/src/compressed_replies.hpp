#pragma once
// The simulated chain's compressed replies: a reply's large part (a block's shared text, a listing
// of accounts) is compressed once, the first time it is asked for in a coding, and sent inside
// every later reply between the small parts made for that reply, so that a benchmark measures the
// service and not the server's compressor.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "korbal_test/http_compression.hpp"
#include "rpc_methods.hpp"

namespace korbal::testing::simulated {

class CompressedReplies {
 public:
  // `body` in `coding`.
  ReplyBody compress(ReplyBody body, HttpCoding coding);

 private:
  struct Entry {
    std::weak_ptr<const std::string> text;  // the shared text it was made from, when it was
    std::once_flag made;
    DeflatedPiece piece;
  };
  std::shared_ptr<Entry> entry_for(const ReplyBody& body, HttpCoding coding);

  std::mutex mutex_;
  std::map<std::pair<const void*, HttpCoding>, std::shared_ptr<Entry>> by_text_;
  std::map<std::pair<std::string, HttpCoding>, std::shared_ptr<Entry>> by_key_;
};

}  // namespace korbal::testing::simulated
