/*
 * Compresses test bodies with zlib in two ways. compress() makes a finished gzip or zlib stream in
 * one call, while PieceDeflater makes headerless pieces that can be joined: head(), then the data
 * of the pieces in order, then trailer() form one body. CompressedBody::add() reads only a piece's
 * checksums and size, so it must be given the pieces in the order they are sent. The last piece
 * has to come from finish(true), which closes the deflate stream.
 */
#include "korbal_test/http_compression.hpp"

#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace korbal::testing {

namespace {

// Runs `text` (`times` times) through a deflate stream of `window_bits`, ending it with `flush`.
std::string run_deflate(int window_bits, std::string_view text, std::size_t times, int flush) {
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out;
  char buffer[64 << 10];
  // Zero times still makes one pass, without input, so the result is a valid empty stream. With
  // times = 3, passes 0 and 1 use Z_NO_FLUSH and pass 2 uses the caller's flush.
  for (std::size_t i = 0; i < std::max<std::size_t>(times, 1); ++i) {
    const bool final = i + 1 >= times;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(times == 0 ? 0 : text.size());
    int status = Z_OK;
    // A completely filled buffer may mean that more output is waiting, so deflate is called again
    // until it leaves room; Z_FINISH must also reach Z_STREAM_END.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      status = deflate(&z, final ? flush : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0 || (final && flush == Z_FINISH && status != Z_STREAM_END));
  }
  deflateEnd(&z);
  return out;
}

void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string_view coding_name(HttpCoding coding) {
  return coding == HttpCoding::Gzip ? "gzip" : "deflate";
}

std::optional<HttpCoding> accepted_coding(std::string_view accept) {
  auto names = [&](std::string_view name) {
    for (std::size_t at = 0; at <= accept.size();) {
      std::size_t end = accept.find(',', at);
      if (end == std::string_view::npos) end = accept.size();
      std::string_view item = accept.substr(at, end - at);
      // Steps over the comma; after the final item this is size + 1, which ends the loop.
      at = end + 1;
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      std::string_view token = item.substr(0, item.find(';'));
      while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
      // The whole token must match, in either case, so "x-gzip" is not gzip. The first match
      // decides: "gzip;q=0" refuses the coding and "gzip;q=0.5" accepts it.
      if (token.size() == name.size() && strncasecmp(token.data(), name.data(), name.size()) == 0)
        return item.find("q=0") == std::string_view::npos || item.find("q=0.") != std::string_view::npos;
    }
    return false;
  };
  // Gzip wins when both are accepted, whatever their order or weights.
  if (names("gzip")) return HttpCoding::Gzip;
  if (names("deflate")) return HttpCoding::Deflate;
  return std::nullopt;
}

std::string compress(HttpCoding coding, std::string_view text, std::size_t times) {
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
  return run_deflate(coding == HttpCoding::Gzip ? 15 + 16 : 15, text, times, Z_FINISH);
}

DeflatedPiece deflate_piece(std::string_view text, bool last, int level) {
  PieceDeflater deflater(level);
  deflater.add(text);
  return deflater.finish(last);
}

PieceDeflater::PieceDeflater(int level) : stream_(new z_stream{}) {
  // Negative window bits give raw deflate, without header or checksum, which is what lets pieces
  // be joined.
  if (deflateInit2(static_cast<z_stream*>(stream_), level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
}

PieceDeflater::~PieceDeflater() {
  deflateEnd(static_cast<z_stream*>(stream_));
  delete static_cast<z_stream*>(stream_);
}

void PieceDeflater::run(std::string_view text, int flush) {
  auto& z = *static_cast<z_stream*>(stream_);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  char buffer[64 << 10];
  int status = Z_OK;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    status = deflate(&z, flush);
    piece_.data.append(buffer, sizeof buffer - z.avail_out);
  } while (z.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
}

void PieceDeflater::add(std::string_view text) {
  run(text, Z_NO_FLUSH);
  // Both checksums run over the uncompressed text, since the coding that will use the piece is not
  // known here.
  piece_.crc = static_cast<std::uint32_t>(
      crc32(piece_.crc, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  piece_.adler = static_cast<std::uint32_t>(
      adler32(piece_.adler, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  piece_.size += text.size();
}

DeflatedPiece PieceDeflater::finish(bool last) {
  // A full flush ends on a byte boundary and forgets the earlier text, so a piece from another
  // deflater can follow. The piece is moved out, so finish() is the last call.
  run({}, last ? Z_FINISH : Z_FULL_FLUSH);
  return std::move(piece_);
}

void CompressedBody::add(const DeflatedPiece& piece) {
  const auto length = static_cast<z_off_t>(piece.size);
  // Combining needs the uncompressed length of the piece being appended, and is not commutative.
  crc_ = static_cast<std::uint32_t>(crc32_combine(crc_, piece.crc, length));
  adler_ = static_cast<std::uint32_t>(adler32_combine(adler_, piece.adler, length));
  size_ += piece.size;
}

std::string CompressedBody::head() const {
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  if (coding_ == HttpCoding::Gzip) return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  return std::string("\x78\x9c", 2);
}

std::string CompressedBody::trailer() const {
  std::string out;
  if (coding_ == HttpCoding::Gzip) {
    put_le32(out, crc_);
    // Gzip stores the size modulo 2^32, so the cast drops the higher bits on purpose.
    put_le32(out, static_cast<std::uint32_t>(size_));
  } else {
    // The zlib trailer is big-endian, unlike gzip's: 0x01020304 goes out as 01 02 03 04.
    for (int i = 3; i >= 0; --i) out += static_cast<char>((adler_ >> (8 * i)) & 0xFF);
  }
  return out;
}

}  // namespace korbal::testing
