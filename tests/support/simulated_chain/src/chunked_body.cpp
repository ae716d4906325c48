/*
 * Turns a reply body into HTTP/1.1 chunks on demand. Each next() pulls text through take(), which
 * walks head, shared text, generated pieces and tail in that order, and frame() wraps what comes
 * out. With a coding, zlib sits between the two, and its stream carries unread input and pending
 * output from one call to the next. Callers repeat next() until it returns false.
 */
#include "chunked_body.hpp"

#include <zlib.h>

#include <stdexcept>

#include <fmt/format.h>

namespace korbal::testing::simulated {

namespace {
// Chunks of a few pages, as a proxy makes them from its buffers.
constexpr std::size_t chunk_size = 16 << 10;
// Level 1, the common proxy's default.
constexpr int level = 1;

z_stream& z(void* stream) {
  return *static_cast<z_stream*>(stream);
}
}  // namespace

ChunkedBody::ChunkedBody(ReplyBody body, std::optional<HttpCoding> coding) : body_(std::move(body)) {
  if (!coding) return;
  stream_ = new z_stream{};
  // Adding 16 asks zlib for a gzip wrapper; 15 alone gives the zlib wrapper, which HTTP calls
  // deflate.
  const int window_bits = *coding == HttpCoding::Gzip ? 15 + 16 : 15;
  if (deflateInit2(&z(stream_), level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    // A constructor that throws gets no destructor call, so the stream is freed here.
    delete &z(stream_);
    throw std::runtime_error("deflateInit2");
  }
}

ChunkedBody::~ChunkedBody() {
  if (stream_ == nullptr) return;
  deflateEnd(&z(stream_));
  delete &z(stream_);
}

std::string_view ChunkedBody::take(std::size_t most) {
  for (;;) {
    std::string_view part;
    switch (part_) {
      case 0:
        part = body_.head;
        break;
      case 1:
        part = body_.shared ? std::string_view(*body_.shared) : std::string_view();
        break;
      case 2:
        // Making a piece overwrites the last one, so it waits until that one is wholly handed out.
        if (offset_ >= generated_.size() && piece_ < body_.pieces) {
          generated_.clear();
          body_.piece(piece_++, generated_);
          offset_ = 0;
        }
        part = generated_;
        break;
      case 3:
        part = body_.tail;
        break;
      default:
        return {};
    }
    if (offset_ < part.size()) {
      auto out = part.substr(offset_, most);
      offset_ += out.size();
      return out;
    }
    if (part_ == 2 && piece_ < body_.pieces) continue;
    ++part_;
    offset_ = 0;
  }
}

void ChunkedBody::frame(std::string& out, std::string_view data) {
  out = fmt::format("{:x}\r\n", data.size());
  out += data;
  out += "\r\n";
  body_bytes_ += data.size();
}

bool ChunkedBody::next(std::string& out) {
  if (finished_) return false;
  if (stream_ == nullptr) {
    auto data = take(chunk_size);
    if (!data.empty()) {
      frame(out, data);
      return true;
    }
  } else if (!stream_ended_) {
    // Input goes in until a chunk's worth has come out, or to the end of the stream.
    data_.resize(chunk_size);
    auto& s = z(stream_);
    s.next_out = reinterpret_cast<Bytef*>(data_.data());
    s.avail_out = static_cast<uInt>(data_.size());
    int status = Z_OK;
    while (s.avail_out > 0 && status != Z_STREAM_END) {
      // take() may overwrite the text next_in points to, so it is called only when zlib has read
      // all of the last input.
      if (s.avail_in == 0 && !input_done_) {
        auto in = take(chunk_size);
        input_done_ = in.empty();
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        s.avail_in = static_cast<uInt>(in.size());
      }
      status = deflate(&s, input_done_ ? Z_FINISH : Z_NO_FLUSH);
      if (status == Z_STREAM_ERROR) throw std::runtime_error("deflate");
    }
    stream_ended_ = status == Z_STREAM_END;
    data_.resize(data_.size() - s.avail_out);
    // A zero-length chunk would end the body, so an empty result goes on to the terminator
    // instead.
    if (!data_.empty()) {
      frame(out, data_);
      return true;
    }
  }
  out = "0\r\n\r\n";
  finished_ = true;
  return true;
}

}  // namespace korbal::testing::simulated
