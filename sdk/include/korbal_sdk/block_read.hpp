#pragma once
// Reading a getBlock result from its JSON text straight into UiConfirmedBlock: the hot path of the
// block poller. The outcome is the same as json::parse followed by read_as<UiConfirmedBlock>: the
// same block, the same parse and reading error texts.
//
//   std::string body = ...;                      // reserve_block_padding(body) before it is filled
//   auto block = read_block(body);               // expected<UiConfirmedBlock, BlockReadError>
//
// The fast parser reads `block_text_padding` bytes past the end of the text. Text whose buffer has
// that room (a std::string whose capacity leaves it) is read where it lies; other text is copied
// once into a buffer of the calling thread.
//
// A block already parsed into a Boost tree (the result member of a reply read as a whole) is read
// by `read_block_tree`. The block reader is instantiated for both only in block_read.cpp: callers
// need not include json/read.hpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "korbal_sdk/block.hpp"
#include "korbal_sdk/json/read_error.hpp"
#include "korbal_sdk/json/value.hpp"

namespace korbal::sdk {

struct BlockReadError {
  enum class Kind : std::uint8_t {
    Parse,  // the text is not JSON; `message` is the parser's description
    Read,   // the JSON is not a block; `message` is the reading error
  };
  Kind kind = Kind::Parse;
  std::string message;
  bool operator==(const BlockReadError&) const = default;
};

// Readable bytes the fast parser needs after the end of the text.
inline constexpr std::size_t block_text_padding = 64;

// The first chunk of the storage of a block read from `text_size` bytes of JSON: a block's texts,
// lists and raw JSON take a little less than its JSON text, so one chunk normally holds the whole
// block.
inline constexpr std::size_t block_storage_first_chunk(std::size_t text_size) {
  return text_size + text_size / 16;
}

// Gives `text` room for the padding after `size` bytes (the expected length of its content).
inline void reserve_block_padding(std::string& text, std::size_t size) {
  text.reserve(size + block_text_padding);
}

// Whether `text` can be read in place.
inline bool has_block_padding(const std::string& text) {
  return text.capacity() - text.size() >= block_text_padding;
}

// Reads `text`, in place when it has the padding.
std::expected<UiConfirmedBlock, BlockReadError> read_block(const std::string& text);
// Reads text of any buffer (copied once).
std::expected<UiConfirmedBlock, BlockReadError> read_block(std::string_view text);
// Reads text followed by at least `block_text_padding` readable bytes, in place. `max_depth` caps
// the nesting of the text itself: less than the parser's cap for text read out of a larger
// document, so that it holds exactly what the whole document's read would hold.
std::expected<UiConfirmedBlock, BlockReadError> read_padded_block(
    std::string_view text, std::size_t max_depth = json::max_parse_depth);

// Reads a block from a parsed tree, as json::read_as<UiConfirmedBlock> does.
std::expected<UiConfirmedBlock, json::ReadError> read_block_tree(json::Node value);

// The fast parsers kept idle between reads (tests and tools): how many, and the largest text one
// of them is sized for.
struct BlockParserStats {
  std::size_t idle = 0;
  std::size_t largest = 0;
};
BlockParserStats block_parser_stats();

// Frees the fast parsers left idle for at least `idle_for`: a parser holds about 14 bytes per byte
// of the largest text it read, so those the catch-up used go back once the work is gone, while
// the one a block at a time keeps taking stays. The number freed.
std::size_t release_idle_block_parsers(std::chrono::steady_clock::duration idle_for);

}  // namespace korbal::sdk
