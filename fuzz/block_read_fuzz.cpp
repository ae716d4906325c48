// getBlock results: the fast reader, read in place and from a copy, must give the same outcome as the
// tree parser followed by the generic reader (the same block or the same error text), for any text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "korbal_sdk/block.hpp"
#include "korbal_sdk/block_read.hpp"
#include "korbal_sdk/debug.hpp"

namespace {

using namespace korbal::sdk;

std::string outcome(const std::expected<UiConfirmedBlock, BlockReadError>& block) {
  if (block) return debug::format(*block);
  return (block.error().kind == BlockReadError::Kind::Parse ? "parse error: " : "error: ") +
         block.error().message;
}

std::string tree_outcome(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return "parse error: " + doc.error().message;
  auto block = read_block_tree(doc->root());
  if (!block) return "error: " + block.error().message;
  return debug::format(*block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string copied = outcome(read_block(text));
  std::string padded(text);
  reserve_block_padding(padded, padded.size());
  std::string in_place = outcome(read_block(padded));
  std::string tree = tree_outcome(text);
  korbal::fuzz::check(in_place == copied, "read in place differs from the copied read",
                      in_place + "\n" + copied);
  korbal::fuzz::check(tree == copied, "tree reader differs from the fast reader", tree + "\n" + copied);
  return 0;
}
