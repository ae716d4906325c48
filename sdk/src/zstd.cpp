#include "korbal_sdk/zstd.hpp"

#include <algorithm>
#include <memory>

#include <zstd.h>

namespace korbal::sdk::zstd {

namespace {

struct FreeDStream {
  void operator()(ZSTD_DStream* s) const { ZSTD_freeDStream(s); }
};

// A decoder larger than this (after a frame with a large window) is not kept.
constexpr std::size_t kept_decoder_bytes = std::size_t{4} << 20;

// One decoder and output buffer per thread, reset for every input: each account refresh
// decompresses, and a new decoder costs large allocations.
struct Decoder {
  std::unique_ptr<ZSTD_DStream, FreeDStream> stream{ZSTD_createDStream()};
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(ZSTD_DStreamOutSize());
};

// Past `max_size`: none, or with `cut` the first `max_size` bytes.
std::optional<std::vector<std::uint8_t>> decompress_bounded(std::span<const std::uint8_t> input,
                                                            std::size_t max_size, bool cut) {
  if (input.empty()) return std::nullopt;
  thread_local Decoder decoder;
  auto& stream = decoder.stream;
  auto& buffer = decoder.buffer;
  if (!stream) stream.reset(ZSTD_createDStream());
  // Initialising also clears what an earlier corrupt or cut input left behind.
  if (!stream || ZSTD_isError(ZSTD_initDStream(stream.get()))) return std::nullopt;
  // A frame with a large window leaves a large decoder: it is not kept for the thread's life.
  struct Trim {
    std::unique_ptr<ZSTD_DStream, FreeDStream>& stream;
    ~Trim() {
      if (stream && ZSTD_sizeof_DStream(stream.get()) > kept_decoder_bytes) stream.reset();
    }
  } trim{stream};

  const std::size_t chunk = ZSTD_DStreamInSize();
  std::vector<std::uint8_t> out;
  std::size_t last = 0;  // 0 when the last call ended a frame and flushed it
  for (std::size_t offset = 0; offset < input.size(); offset += chunk) {
    ZSTD_inBuffer in{input.data() + offset, std::min(chunk, input.size() - offset), 0};
    bool full = false;
    do {
      ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
      const std::size_t consumed = in.pos;
      const std::size_t r = ZSTD_decompressStream(stream.get(), &o, &in);
      if (ZSTD_isError(r)) return std::nullopt;
      // A call that neither read nor wrote (the flush check after a full buffer) may already wait
      // for the next frame's header: it says nothing about where the input ended.
      if (in.pos != consumed || o.pos != 0) last = r;
      if (o.pos > max_size - out.size()) {
        if (!cut) return std::nullopt;
        out.insert(out.end(), buffer.data(), buffer.data() + (max_size - out.size()));
        return out;
      }
      out.insert(out.end(), buffer.data(), buffer.data() + o.pos);
      // A full output buffer may leave decoded bytes behind: call again until it is not full.
      full = o.pos == o.size;
    } while (in.pos < in.size || full);
  }
  if (last != 0) return std::nullopt;  // the input ends inside a frame
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> input,
                                                    std::size_t max_size) {
  return decompress_bounded(input, max_size, false);
}

std::optional<std::vector<std::uint8_t>> decompress_prefix(std::span<const std::uint8_t> input,
                                                           std::size_t max_size) {
  return decompress_bounded(input, max_size, true);
}

}  // namespace korbal::sdk::zstd
