#include "content_coding.hpp"

#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>

#include <fmt/format.h>
#include <libdeflate.h>

#include "korbal_sdk/block_read.hpp"

namespace korbal_rpc_client::detail {

namespace {

// A gzip trailer's size is the decoded size modulo 2^32.
constexpr std::size_t gzip_size_range = std::size_t{1} << 32;
// zlib takes its input in pieces a 32-bit count can give.
constexpr std::size_t zlib_piece = std::size_t{1} << 30;

bool same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The framing of a compressed stream: a body named `deflate` may be zlib-wrapped or raw.
enum class Stream : std::uint8_t { Gzip, Zlib, Raw };

bool gzip_member_at(std::string_view rest) {
  return rest.size() >= 2 && static_cast<unsigned char>(rest[0]) == 0x1f &&
         static_cast<unsigned char>(rest[1]) == 0x8b;
}

Stream stream_of(ContentCoding coding, std::string_view encoded) {
  if (coding == ContentCoding::Gzip) return Stream::Gzip;
  // A zlib header: method 8 with a window of at most 32 KiB, and a check that makes it a multiple
  // of 31. Raw data whose first bytes happen to pass fails the zlib decode as it would fail any.
  if (encoded.size() < 2) return Stream::Raw;
  const unsigned cmf = static_cast<unsigned char>(encoded[0]), flg = static_cast<unsigned char>(encoded[1]);
  const bool zlib = (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
  return zlib ? Stream::Zlib : Stream::Raw;
}

int zlib_window_bits(Stream stream) {
  switch (stream) {
    case Stream::Gzip:
      return 15 + 16;
    case Stream::Zlib:
      return 15;
    case Stream::Raw:
      break;
  }
  return -15;
}

DecodeFailure invalid(ContentCoding coding, std::string_view why) {
  return {false, fmt::format("the reply body does not decode as {}: {}", coding_name(coding), why)};
}

DecodeFailure trailing_data(ContentCoding coding) {
  return {false, fmt::format("the reply body has data after the end of its {} stream", coding_name(coding))};
}

DecodeFailure too_large(std::size_t limit) {
  return {true, fmt::format("the reply body is larger than the limit of {} bytes once decoded", limit)};
}

// The size `encoded` decodes to, counted by zlib (the output goes to scratch), every member of a
// gzip body included; stops as soon as it passes `limit`.
std::expected<std::size_t, DecodeFailure> count_decoded(ContentCoding coding, Stream stream,
                                                        std::string_view encoded, std::size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, zlib_window_bits(stream)) != Z_OK) throw std::bad_alloc();
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, &inflateEnd);
  std::array<unsigned char, 64 << 10> scratch;
  std::size_t offered = 0;
  std::size_t total = 0;
  for (;;) {
    if (z.avail_in == 0 && offered < encoded.size()) {
      const std::size_t n = std::min(zlib_piece, encoded.size() - offered);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data() + offered));
      z.avail_in = static_cast<uInt>(n);
      offered += n;
    }
    z.next_out = scratch.data();
    z.avail_out = static_cast<uInt>(scratch.size());
    const int status = inflate(&z, Z_NO_FLUSH);
    total += scratch.size() - z.avail_out;
    if (total > limit) return std::unexpected(too_large(limit));
    if (status == Z_STREAM_END) {
      const std::size_t consumed = offered - z.avail_in;
      if (consumed == encoded.size()) return total;
      if (stream != Stream::Gzip || !gzip_member_at(encoded.substr(consumed)))
        return std::unexpected(trailing_data(coding));
      if (inflateReset(&z) != Z_OK) return std::unexpected(invalid(coding, "zlib error"));
      continue;
    }
    if (status == Z_OK) continue;
    if (status == Z_BUF_ERROR && z.avail_in == 0 && offered < encoded.size()) continue;
    return std::unexpected(invalid(coding, z.msg                   ? z.msg
                                           : status == Z_BUF_ERROR ? "it ends early"
                                                                   : "zlib error"));
  }
}

struct Deflater {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~Deflater() { libdeflate_free_decompressor(d); }
};

libdeflate_decompressor* deflater() {
  thread_local Deflater deflater;
  if (!deflater.d) throw std::bad_alloc();
  return deflater.d;
}

// One gzip member of `in`, or the whole zlib or raw stream, into `out` (room for `room` bytes): the
// bytes it took and gave.
libdeflate_result decompress_one(Stream stream, std::string_view in, char* out, std::size_t room,
                                 std::size_t& used_in, std::size_t& produced) {
  libdeflate_decompressor* d = deflater();
  switch (stream) {
    case Stream::Gzip:
      return libdeflate_gzip_decompress_ex(d, in.data(), in.size(), out, room, &used_in, &produced);
    case Stream::Zlib:
      return libdeflate_zlib_decompress_ex(d, in.data(), in.size(), out, room, &used_in, &produced);
    case Stream::Raw:
      break;
  }
  return libdeflate_deflate_decompress_ex(d, in.data(), in.size(), out, room, &used_in, &produced);
}

// `encoded` decoded whole into `out`, which has room for exactly `size` bytes (and the padding).
std::expected<void, DecodeFailure> decompress_all(ContentCoding coding, Stream stream,
                                                  std::string_view encoded, korbal::sdk::ByteBuffer& out,
                                                  std::size_t size) {
  std::size_t taken = 0, filled = 0;
  do {
    std::size_t used_in = 0, produced = 0;
    const auto result =
        decompress_one(stream, encoded.substr(taken), out.data() + filled, size - filled, used_in, produced);
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE)
      return std::unexpected(
          invalid(coding, fmt::format("it does not decode to the {} bytes it gave", size)));
    if (result != LIBDEFLATE_SUCCESS) return std::unexpected(invalid(coding, "the data is not valid"));
    taken += used_in;
    filled += produced;
    if (taken < encoded.size() && (stream != Stream::Gzip || !gzip_member_at(encoded.substr(taken))))
      return std::unexpected(trailing_data(coding));
  } while (taken < encoded.size());
  if (filled != size)
    return std::unexpected(invalid(coding, fmt::format("it does not decode to the {} bytes it gave", size)));
  out.set_size(size);
  return {};
}

// A buffer for `size` decoded bytes, charged by its holder before it is taken.
korbal::sdk::ByteBuffer decoded_buffer(std::size_t size, const BeforeTaking& before_taking) {
  const std::size_t capacity = decoded_capacity(size);
  if (before_taking) before_taking(capacity);
  korbal::sdk::ByteBuffer out;
  out.reserve(size + korbal::sdk::block_text_padding, 0, capacity);
  return out;
}

}  // namespace

std::optional<ContentCoding> accepted_coding(std::string_view value) {
  if (same(value, "gzip") || same(value, "x-gzip")) return ContentCoding::Gzip;
  if (same(value, "deflate")) return ContentCoding::Deflate;
  return std::nullopt;
}

std::string_view coding_name(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::Gzip:
      return "gzip";
    case ContentCoding::Deflate:
      return "deflate";
    case ContentCoding::Identity:
      break;
  }
  return "identity";
}

std::size_t decoded_capacity(std::size_t size) {
  return korbal::sdk::BlockMemory::buffer_size(size + korbal::sdk::block_text_padding);
}

std::expected<korbal::sdk::ByteBuffer, DecodeFailure> decode_body(ContentCoding coding,
                                                                  std::string_view encoded, std::size_t limit,
                                                                  const BeforeTaking& before_taking) {
  const Stream stream = stream_of(coding, encoded);
  if (stream == Stream::Gzip && encoded.size() >= 18) {
    // The trailer gives the last member's size, modulo 2^32: the whole size of the usual single
    // member within a 4 GiB limit. A body that proves otherwise is counted instead.
    const auto* t = reinterpret_cast<const unsigned char*>(encoded.data() + encoded.size() - 4);
    const std::size_t said =
        std::size_t{t[0]} | std::size_t{t[1]} << 8 | std::size_t{t[2]} << 16 | std::size_t{t[3]} << 24;
    // A size past the limit is counted too: the trailer may be another member's, or not one at all.
    if (said <= limit) {
      auto out = decoded_buffer(said, before_taking);
      std::size_t used_in = 0, produced = 0;
      const auto result = decompress_one(stream, encoded, out.data(), said, used_in, produced);
      if (result == LIBDEFLATE_SUCCESS && used_in == encoded.size() && produced == said) {
        out.set_size(said);
        return out;
      }
      if (result == LIBDEFLATE_BAD_DATA) return std::unexpected(invalid(coding, "the data is not valid"));
      if (result == LIBDEFLATE_SUCCESS && !gzip_member_at(encoded.substr(used_in)))
        return std::unexpected(trailing_data(coding));
    }
  }
  auto size = count_decoded(coding, stream, encoded, limit);
  if (!size) return std::unexpected(std::move(size.error()));
  auto out = decoded_buffer(*size, before_taking);
  if (auto decoded = decompress_all(coding, stream, encoded, out, *size); !decoded)
    return std::unexpected(std::move(decoded.error()));
  return out;
}

}  // namespace korbal_rpc_client::detail
