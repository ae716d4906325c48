#pragma once
// Streaming zstd decompression of account data.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korbal::sdk::zstd {

// Decompresses one or more frames laid one after another, joining their outputs. None when the
// input is empty, ends inside a frame, holds a corrupt frame, or would give more than `max_size`
// bytes (decompression stops there).
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> input,
                                                    std::size_t max_size);

// The same, except that output past `max_size` bytes is not a failure: decompression stops there
// and gives those first `max_size` bytes, reading no further into the input.
std::optional<std::vector<std::uint8_t>> decompress_prefix(std::span<const std::uint8_t> input,
                                                           std::size_t max_size);

}  // namespace korbal::sdk::zstd
