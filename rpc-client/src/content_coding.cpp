#include "content_coding.hpp"

#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>
#include <libdeflate.h>

#include "korbal_sdk/block_read.hpp"

namespace korbal_rpc_client::detail {

namespace {

// A gzip trailer's size is the decoded size modulo 2^32: it is the size only under a limit below it.
constexpr std::size_t gzip_size_range = std::size_t{1} << 32;
// zlib takes its input in pieces a 32-bit count can give.
constexpr std::size_t zlib_piece = std::size_t{1} << 30;

bool same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int zlib_window_bits(ContentCoding coding) {
  return coding == ContentCoding::Gzip ? 15 + 16 : 15;
}

std::string zlib_failure(ContentCoding coding, const z_stream& z, int status) {
  return fmt::format("the reply body does not decode as {}: {}", coding_name(coding),
                     z.msg                   ? z.msg
                     : status == Z_BUF_ERROR ? "it ends early"
                                             : "zlib error");
}

// Inflates `encoded` whole, handing each piece of output to `take` (which returns false to stop);
// fails on data that is not of the coding, ends early or is followed by more bytes.
template <class Take>
std::expected<void, std::string> inflate_all(ContentCoding coding, std::string_view encoded, Take&& take) {
  z_stream z{};
  if (inflateInit2(&z, zlib_window_bits(coding)) != Z_OK)
    return std::unexpected(std::string("no memory for zlib"));
  std::unique_ptr<z_stream, int (*)(z_stream*)> end(&z, &inflateEnd);
  std::array<unsigned char, 64 << 10> scratch;
  std::size_t offered = 0;
  for (;;) {
    if (z.avail_in == 0 && offered < encoded.size()) {
      const std::size_t n = std::min(zlib_piece, encoded.size() - offered);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(encoded.data() + offered));
      z.avail_in = static_cast<uInt>(n);
      offered += n;
    }
    auto out = take.room(scratch);
    z.next_out = out.first;
    z.avail_out = static_cast<uInt>(out.second);
    const int status = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = out.second - z.avail_out;
    if (!take.took(produced)) return {};
    if (status == Z_STREAM_END) break;
    if (status != Z_OK && !(status == Z_BUF_ERROR && z.avail_in == 0 && offered < encoded.size()))
      return std::unexpected(zlib_failure(coding, z, status));
  }
  if (z.avail_in != 0 || offered != encoded.size())
    return std::unexpected(
        fmt::format("the reply body has data after the end of its {} stream", coding_name(coding)));
  return {};
}

struct Deflater {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~Deflater() { libdeflate_free_decompressor(d); }
};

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

std::expected<std::size_t, DecodeFailure> decoded_size(ContentCoding coding, std::string_view encoded,
                                                       std::size_t limit) {
  auto too_large = [&] {
    return std::unexpected(DecodeFailure{
        true, fmt::format("the reply body is larger than the limit of {} bytes once decoded", limit)});
  };
  if (coding == ContentCoding::Identity) return encoded.size();
  if (coding == ContentCoding::Gzip && limit < gzip_size_range) {
    if (encoded.size() < 18)
      return std::unexpected(DecodeFailure{false, "the reply body does not decode as gzip: it is too short"});
    const auto* t = reinterpret_cast<const unsigned char*>(encoded.data() + encoded.size() - 4);
    const std::size_t size =
        std::size_t{t[0]} | std::size_t{t[1]} << 8 | std::size_t{t[2]} << 16 | std::size_t{t[3]} << 24;
    if (size > limit) return too_large();
    return size;
  }
  // Counted: the output goes to scratch and only its length is kept.
  struct Count {
    std::size_t total = 0;
    std::size_t limit;
    std::pair<unsigned char*, std::size_t> room(std::array<unsigned char, 64 << 10>& scratch) {
      return {scratch.data(), scratch.size()};
    }
    bool took(std::size_t n) {
      total += n;
      return total <= limit;
    }
  } count{0, limit};
  auto run = inflate_all(coding, encoded, count);
  if (!run) return std::unexpected(DecodeFailure{false, std::move(run.error())});
  if (count.total > limit) return too_large();
  return count.total;
}

std::expected<korbal::sdk::ByteBuffer, std::string> decode_body(ContentCoding coding,
                                                                std::string_view encoded, std::size_t size,
                                                                std::size_t at_most) {
  korbal::sdk::ByteBuffer out;
  out.reserve(size + korbal::sdk::block_text_padding, 0, at_most);
  const std::string lie =
      fmt::format("the reply body does not decode as {}: it does not decode to the {} bytes it gave",
                  coding_name(coding), size);
  if (coding == ContentCoding::Deflate || size < gzip_size_range) {
    thread_local Deflater deflater;
    if (!deflater.d) throw std::bad_alloc();
    std::size_t used_in = 0;
    const auto result = coding == ContentCoding::Gzip
                            ? libdeflate_gzip_decompress_ex(deflater.d, encoded.data(), encoded.size(),
                                                            out.data(), size, &used_in, nullptr)
                            : libdeflate_zlib_decompress_ex(deflater.d, encoded.data(), encoded.size(),
                                                            out.data(), size, &used_in, nullptr);
    if (result == LIBDEFLATE_SHORT_OUTPUT || result == LIBDEFLATE_INSUFFICIENT_SPACE)
      return std::unexpected(lie);
    if (result != LIBDEFLATE_SUCCESS)
      return std::unexpected(
          fmt::format("the reply body does not decode as {}: the data is not valid", coding_name(coding)));
    if (used_in != encoded.size())
      return std::unexpected(
          fmt::format("the reply body has data after the end of its {} stream", coding_name(coding)));
    out.set_size(size);
    return out;
  }
  // Larger than a gzip trailer can say: zlib, straight into the buffer.
  struct Fill {
    korbal::sdk::ByteBuffer& out;
    std::size_t size;
    std::size_t filled = 0;
    bool over = false;
    std::pair<unsigned char*, std::size_t> room(std::array<unsigned char, 64 << 10>&) {
      // One byte of the padding past the size shows a body that decodes to more.
      return {reinterpret_cast<unsigned char*>(out.data() + filled), std::min(size + 1 - filled, zlib_piece)};
    }
    bool took(std::size_t n) {
      filled += n;
      over = filled > size;
      return !over;
    }
  } fill{out, size};
  auto run = inflate_all(coding, encoded, fill);
  if (!run) return std::unexpected(std::move(run.error()));
  if (fill.over || fill.filled != size) return std::unexpected(lie);
  out.set_size(size);
  return out;
}

}  // namespace korbal_rpc_client::detail
