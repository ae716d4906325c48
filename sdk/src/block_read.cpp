#include "korbal_sdk/block_read.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "json/tape_node.hpp"
#include "korbal_sdk/json/read.hpp"

static_assert(korbal::sdk::block_text_padding >= simdjson::SIMDJSON_PADDING);

namespace korbal::sdk {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Whether the '-' at `p` starts a literal -0 (an integer zero for the fast parser, a float for the
// tree reader): "-0" not followed by a fraction or exponent, where a value can start.
bool negative_zero_at(const char* begin, const char* end, const char* p) {
  if (p + 1 == end || p[1] != '0') return false;
  char next = p + 2 < end ? p[2] : ' ';
  if (next == '.' || next == 'e' || next == 'E') return false;
  const char* q = p;
  while (q > begin && (q[-1] == ' ' || q[-1] == '\n' || q[-1] == '\r' || q[-1] == '\t')) --q;
  return q == begin || q[-1] == '[' || q[-1] == ',' || q[-1] == ':';
}

// Whether the exponent mark at `p` (after a digit) has ten or more significant digits: the tree
// parser rejects an exponent past the int range ("exponent overflow") where the fast parser reads
// zero or infinity. An 'e' after a digit inside a string may count as well.
bool huge_exponent_at(const char* p, const char* end) {
  constexpr std::ptrdiff_t digits = 10;
  const char* q = p + 1;
  if (q < end && (*q == '-' || *q == '+')) ++q;
  while (q < end && *q == '0') ++q;
  const char* start = q;
  while (q < end && is_digit(*q)) ++q;
  return q - start >= digits;
}

// Whether the byte at `p` starts a number spelling the two parsers read differently.
bool differs_at(const char* begin, const char* end, const char* p) {
  const char c = *p;
  if (c == '-') return negative_zero_at(begin, end, p);
  if ((c == 'e' || c == 'E') && p > begin && is_digit(p[-1])) return huge_exponent_at(p, end);
  return false;
}

// Whether the text may hold a number that the fast parser reads otherwise than the tree reader,
// found in one pass over the text. Thirty-two bytes at a time, the pass looks only where "-0"
// stands, or an exponent mark between a digit and a digit or sign, which is rare outside numbers.
// Inlined into each build of the scan below, so that it is compiled for that build's processor.
[[gnu::always_inline]] inline bool scan_for_tree_reader(std::string_view text) {
  using Bytes = unsigned char __attribute__((vector_size(32)));
  constexpr std::size_t width = sizeof(Bytes);
  static_assert(std::endian::native == std::endian::little, "byte i of a word is its bits 8i..8i+7");
  if (text.empty()) return false;
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* p = begin;
  if (differs_at(begin, end, p)) return true;
  ++p;
  // Each block reads one byte before and one after it.
  for (; p + width + 1 <= end; p += width) {
    Bytes c, before, after;
    std::memcpy(&c, p, width);
    std::memcpy(&before, p - 1, width);
    std::memcpy(&after, p + 1, width);
    const Bytes minus_zero = (Bytes)(c == '-') & (Bytes)(after == '0');
    const Bytes exponent =
        (Bytes)((c | 0x20) == 'e') & (Bytes)((Bytes)(before - '0') < 10) &
        ((Bytes)((Bytes)(after - '0') < 10) | (Bytes)(after == '-') | (Bytes)(after == '+'));
    const Bytes hits = minus_zero | exponent;
    using Words = std::uint64_t __attribute__((vector_size(width)));
    const Words words = (Words)hits;
    std::uint64_t any = 0;
    for (std::size_t w = 0; w < width / 8; ++w) any |= words[w];
    if (any == 0) continue;
    for (std::size_t w = 0; w < width / 8; ++w) {
      // One bit a hit byte, so each is visited once.
      for (std::uint64_t bits = words[w] & 0x0101010101010101; bits != 0; bits &= bits - 1) {
        if (differs_at(begin, end, p + w * 8 + std::countr_zero(bits) / 8)) return true;
      }
    }
  }
  for (; p < end; ++p)
    if (differs_at(begin, end, p)) return true;
  return false;
}

[[gnu::target("avx2")]] bool scan_for_tree_reader_avx2(std::string_view text) {
  return scan_for_tree_reader(text);
}

bool scan_for_tree_reader_baseline(std::string_view text) {
  return scan_for_tree_reader(text);
}

// The scan built for AVX2 when the processor has it, chosen at the first read. Not chosen by an
// ifunc resolver (target_clones): that runs while the program is loaded, before a sanitizer's
// runtime is set up, and instrumented code there crashes the load.
bool needs_tree_reader(std::string_view text) {
  static const auto scan =
      __builtin_cpu_supports("avx2") ? scan_for_tree_reader_avx2 : scan_for_tree_reader_baseline;
  return scan(text);
}

// The Boost tree path: the reference for every rule, taken for text the fast parser rejects (so the
// error texts are the tree parser's) and for the rare text it would read differently.
std::expected<UiConfirmedBlock, BlockReadError> read_through_tree(std::string_view text,
                                                                  std::size_t max_depth) {
  auto doc = json::parse(text, max_depth);
  if (!doc)
    return std::unexpected(BlockReadError{BlockReadError::Kind::Parse, std::move(doc.error().message)});
  auto block = read_block_tree(doc->root());
  if (!block)
    return std::unexpected(BlockReadError{BlockReadError::Kind::Read, std::move(block.error().message)});
  return std::move(*block);
}

// A fast parser and its buffers, kept between reads so that they are reused.
struct FastParser {
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> copy;  // padded copy of text that has no padding of its own
  std::size_t copy_size = 0;
  std::chrono::steady_clock::time_point idle_since;  // when it was last given back

  // The largest text its buffers were sized for.
  std::size_t size() const { return std::max(parser.capacity(), copy_size); }
};

// The parsers not in use. The one given back last is taken first, so that one read after another
// reuses buffers still in the cache whichever thread reads. It keeps at most one parser per
// processor (reads run on the compute pool, one per thread at most), and a parser grown well
// past the usual block (a parser holds about 14 bytes per byte of text it was sized for) is freed
// after its read rather than kept for the process's life.
class ParserPool {
 public:
  // Parsers kept idle.
  // Read once: asking the system costs a file read every time.
  static std::size_t max_idle() {
    static const std::size_t count = std::max(1u, std::thread::hardware_concurrency());
    return count;
  }
  // A parser sized past this many times the median of the recent texts is not kept...
  static constexpr std::size_t oversize_factor = 4;
  // ... unless it is sized for at most this many bytes.
  static constexpr std::size_t always_kept = std::size_t{1} << 20;
  static constexpr std::size_t recent_count = 32;

  // A parser taken from the free list for one read of `text_size` bytes, given back when the lease ends.
  class Lease {
   public:
    Lease(ParserPool& pool, std::size_t text_size) : pool_(pool), parser_(pool.take(text_size)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { pool_.give_back(std::move(parser_)); }
    FastParser& operator*() const { return *parser_; }

   private:
    ParserPool& pool_;
    std::unique_ptr<FastParser> parser_;
  };

  BlockParserStats stats() {
    std::lock_guard lock(mutex_);
    BlockParserStats out;
    out.idle = idle_.size();
    for (const auto& p : idle_) out.largest = std::max(out.largest, p->size());
    return out;
  }

 private:
  std::unique_ptr<FastParser> take(std::size_t text_size) {
    std::lock_guard lock(mutex_);
    recent_[next_recent_++ % recent_count] = text_size;
    if (idle_.empty()) return std::make_unique<FastParser>();
    std::unique_ptr<FastParser> p = std::move(idle_.back());
    idle_.pop_back();
    return p;
  }
  void give_back(std::unique_ptr<FastParser> p) {
    std::unique_ptr<FastParser> dropped;  // freed outside the lock
    std::lock_guard lock(mutex_);
    if (idle_.size() >= max_idle() || p->size() > std::max(always_kept, oversize_factor * median_recent())) {
      dropped = std::move(p);
    } else {
      p->idle_since = std::chrono::steady_clock::now();
      idle_.push_back(std::move(p));
    }
  }

 public:
  // Frees the parsers idle for at least `idle_for`. The last given back is taken first, so the
  // oldest lie at the front.
  std::size_t release_idle(std::chrono::steady_clock::duration idle_for) {
    std::vector<std::unique_ptr<FastParser>> dropped;  // freed outside the lock
    {
      std::lock_guard lock(mutex_);
      const auto before = std::chrono::steady_clock::now() - idle_for;
      const auto fresh =
          std::find_if(idle_.begin(), idle_.end(), [&](const auto& p) { return p->idle_since > before; });
      dropped.assign(std::make_move_iterator(idle_.begin()), std::make_move_iterator(fresh));
      idle_.erase(idle_.begin(), fresh);
    }
    return dropped.size();
  }

 private:
  std::size_t median_recent() const {
    const std::size_t n = std::min(next_recent_, recent_count);
    std::array<std::size_t, recent_count> sizes;
    std::copy_n(recent_.begin(), n, sizes.begin());
    std::nth_element(sizes.begin(), sizes.begin() + n / 2, sizes.begin() + n);
    return sizes[n / 2];
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<FastParser>> idle_;
  std::array<std::size_t, recent_count> recent_{};  // text sizes of the last reads, in a ring
  std::size_t next_recent_ = 0;
};

ParserPool& parser_pool() {
  // Never destroyed: the block memory's give-back thread frees its idle parsers for the life of
  // the process, past static destruction.
  static ParserPool* const pool = new ParserPool;
  return *pool;
}

std::expected<UiConfirmedBlock, BlockReadError> read_fast(std::string_view text, bool padded,
                                                          std::size_t max_depth) {
  if (needs_tree_reader(text)) return read_through_tree(text, max_depth);
  const ParserPool::Lease lease(parser_pool(), text.size());
  FastParser& tp = *lease;
  const char* data = text.data();
  if (!padded) {
    if (tp.copy_size < text.size() + simdjson::SIMDJSON_PADDING) {
      tp.copy_size = text.size() + simdjson::SIMDJSON_PADDING;
      tp.copy = std::make_unique_for_overwrite<char[]>(tp.copy_size);
    }
    std::memcpy(tp.copy.get(), text.data(), text.size());
    std::memset(tp.copy.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    data = tp.copy.get();
  }
  // A parser built for a smaller depth serves: deeper text fails it and takes the tree path,
  // which applies the exact cap.
  if (tp.parser.capacity() < text.size() || tp.parser.max_depth() > max_depth) {
    if (tp.parser.allocate(std::max<std::size_t>(text.size(), 4096), max_depth)) {
      return read_through_tree(text, max_depth);
    }
  }
  simdjson::dom::element root;
  if (tp.parser.parse(data, text.size(), false).get(root)) return read_through_tree(text, max_depth);
  UiConfirmedBlock block;
  block.storage.storage = std::make_shared<BlockStorage>(block_storage_first_chunk(text.size()));
  if (auto s = json::read(json::TapeNode(root), block); !s)
    return std::unexpected(BlockReadError{BlockReadError::Kind::Read, std::move(s.error().message)});
  return block;
}

}  // namespace

std::expected<UiConfirmedBlock, json::ReadError> read_block_tree(json::Node value) {
  return json::read_as<UiConfirmedBlock>(value);
}

std::expected<UiConfirmedBlock, BlockReadError> read_block(const std::string& text) {
  return read_fast(text, has_block_padding(text), json::max_parse_depth);
}

std::expected<UiConfirmedBlock, BlockReadError> read_block(std::string_view text) {
  return read_fast(text, false, json::max_parse_depth);
}

std::expected<UiConfirmedBlock, BlockReadError> read_padded_block(std::string_view text,
                                                                  std::size_t max_depth) {
  return read_fast(text, true, max_depth);
}

std::size_t release_idle_block_parsers(std::chrono::steady_clock::duration idle_for) {
  return parser_pool().release_idle(idle_for);
}

BlockParserStats block_parser_stats() {
  return parser_pool().stats();
}

}  // namespace korbal::sdk
