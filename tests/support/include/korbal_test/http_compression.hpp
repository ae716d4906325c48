#pragma once
// Compressed reply bodies for the test servers: gzip and deflate (the zlib format), whole or built
// from pieces compressed on their own, so that a server compresses a large shared text once and
// sends it inside any number of replies that differ around it.
//
//   auto body = korbal::testing::compress(HttpCoding::Gzip, text);
//   auto piece = deflate_piece(shared_text);          // once
//   CompressedBody b(HttpCoding::Gzip);                // per reply
//   b.add(deflate_piece(head)); b.add(piece); b.add(deflate_piece(tail, true));
//   ... send b.head(), each piece's data, b.trailer() ...

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korbal::testing {

enum class HttpCoding : std::uint8_t { Gzip, Deflate };

// The Content-Encoding name of a coding.
std::string_view coding_name(HttpCoding coding);
// The coding a server answers a request in: the first of gzip and deflate that its Accept-Encoding
// value names (without q=0); none when it names neither.
std::optional<HttpCoding> accepted_coding(std::string_view accept_encoding);

// `text` repeated `times` times, compressed as one body of `coding`.
std::string compress(HttpCoding coding, std::string_view text, std::size_t times = 1);

// A piece of raw deflate data that any other piece may follow: it refers to nothing before it and
// ends on a byte boundary; only the `last` piece ends the stream.
struct DeflatedPiece {
  std::string data;
  std::uint32_t crc = 0;    // of the text, for gzip
  std::uint32_t adler = 1;  // of the text, for deflate
  std::size_t size = 0;     // of the text
};
DeflatedPiece deflate_piece(std::string_view text, bool last = false, int level = 6);

// A piece made from text that comes in parts (a list generated as it goes).
class PieceDeflater {
 public:
  explicit PieceDeflater(int level = 6);
  ~PieceDeflater();
  PieceDeflater(const PieceDeflater&) = delete;
  PieceDeflater& operator=(const PieceDeflater&) = delete;
  void add(std::string_view text);
  DeflatedPiece finish(bool last = false);

 private:
  void run(std::string_view text, int flush);
  void* stream_;
  DeflatedPiece piece_;
};

// The framing of a body made of pieces: its head, then the pieces' data in order, then its trailer.
class CompressedBody {
 public:
  explicit CompressedBody(HttpCoding coding) : coding_(coding) {}
  void add(const DeflatedPiece& piece);
  std::string head() const;
  std::string trailer() const;

 private:
  HttpCoding coding_;
  std::uint32_t crc_ = 0;
  std::uint32_t adler_ = 1;
  std::size_t size_ = 0;
};

}  // namespace korbal::testing
