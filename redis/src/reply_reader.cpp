/*
 * Feeds the server's bytes to the hiredis reader and copies each finished reply tree into a Reply
 * that owns its texts, after which the library's tree is freed. The constructor puts a size check
 * in front of the library's array builder, and a refusal there comes back as the error of next().
 */
#include "reply_reader.hpp"

#include <string>
#include <vector>

#include <hiredis/hiredis.h>

namespace korbal::redis::detail {

namespace {

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

Reply convert(const redisReply& r) {
  switch (r.type) {
    case REDIS_REPLY_STATUS:
      return Reply::status(std::string(r.str, r.len));
    case REDIS_REPLY_ERROR:
      return Reply::error(std::string(r.str, r.len));
    case REDIS_REPLY_INTEGER:
      return Reply::number(r.integer);
    case REDIS_REPLY_STRING:
      return Reply::string(std::string(r.str, r.len));
    case REDIS_REPLY_ARRAY: {
      std::vector<Reply> elements;
      elements.reserve(r.elements);
      for (std::size_t i = 0; i < r.elements; ++i) elements.push_back(convert(*r.element[i]));
      return Reply::array(std::move(elements));
    }
    // Nil and any type without a case above become a default Reply, whose kind is Nil.
    default:
      return Reply{};
  }
}

}  // namespace

void ReplyReader::Deleter::operator()(redisReader* r) const {
  redisReaderFree(r);
}

ReplyReader::ReplyReader() : reader_(redisReaderCreate()) {
  // The table is copied so that only its array entry changes. The reader then points at this copy
  // and, through privdata, at this object, so the object must stay at one address.
  functions_ = *reader_->fn;
  library_create_array_ = functions_.createArray;
  functions_.createArray = &ReplyReader::create_array;
  reader_->fn = &functions_;
  reader_->privdata = this;
}

ReplyReader::~ReplyReader() = default;

void* ReplyReader::create_array(const redisReadTask* task, int elements) {
  auto* self = static_cast<ReplyReader*>(task->privdata);
  if (elements < 0 || elements > max_reply_elements) {
    // Refused: the reader fails as it does when an allocation fails.
    self->refused_elements_ = elements;
    return nullptr;
  }
  return self->library_create_array_(task, elements);
}

Error ReplyReader::failure() const {
  // Set only by create_array, whose null return looks to the library like a failed allocation; the
  // kept count lets the error name the real cause.
  if (refused_elements_)
    return Error("a reply array of " + std::to_string(*refused_elements_) + " elements is more than the " +
                 std::to_string(max_reply_elements) + " accepted");
  return Error(reader_->errstr);
}

Result<void> ReplyReader::feed(std::span<const char> bytes) {
  if (redisReaderFeed(reader_.get(), bytes.data(), bytes.size()) != REDIS_OK)
    return std::unexpected(failure());
  return {};
}

Result<std::optional<Reply>> ReplyReader::next() {
  void* raw = nullptr;
  if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK) return std::unexpected(failure());
  // Success without an object means the fed bytes do not complete a reply yet; the reader keeps
  // its place until more arrive.
  if (raw == nullptr) return std::optional<Reply>();
  std::unique_ptr<redisReply, ReplyDeleter> owned(static_cast<redisReply*>(raw));
  return std::optional<Reply>(convert(*owned));
}

bool ReplyReader::buffered() const {
  return reader_->pos < reader_->len;
}

}  // namespace korbal::redis::detail
