#pragma once
// A simulated chain endpoint: an HTTP/1.1 JSON-RPC server on 127.0.0.1 that produces slots with
// generated blocks (the watched programs are the service's own program ids) and serves a set of
// generated deposit-address accounts. It answers getSlot, getBlocksWithLimit, getBlock,
// getAccountInfo and getProgramAccounts.
//
// Two ways of producing slots:
//   - timed: the first slot exists at start, and a new slot follows every `block_interval`; each
//     block is generated when its slot is produced, the most recent `kept_blocks` are kept, and an
//     older one is generated again from the seed when it is asked for (the same text), so the
//     chain's memory does not grow with the slots it has made;
//   - pregenerated (`pregenerated` > 0): that many slots exist from the start and no more come;
//     their blocks are a rotating set of `distinct_blocks` texts built once, with the slot's own
//     header, served as fast as they are asked for.
//
// Either way one slot's block can be made slow, every block's reply can begin late or begin and
// then stall or trickle (for a while or for good), and every block can be refused for a while. A reply is
// compressed when the request accepts it, its large part once (compressed_replies.hpp), and sent with a
// Content-Length; or, with `chunked`, as a compressing proxy sends it: HTTP/1.1 chunked, compressed while it
// is written. With a `send_timeout` a client whose socket takes no bytes for that long is dropped, as a proxy
// drops it.
//
//   korbal::testing::SimulatedChainOptions o;
//   o.pregenerated = 100;
//   korbal::testing::SimulatedChain chain(o);
//   ... send to chain.url() ...

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korbal_simulated_chain/deposit_accounts.hpp"

namespace korbal::testing {

struct SimulatedChainOptions {
  std::uint16_t port = 0;  // 0: a free port
  std::uint64_t first_slot = 1'000;
  std::chrono::milliseconds block_interval{400};
  std::size_t transactions = 200;  // per block
  double watched_share = 0.1;      // share of transactions that touch one of the three programs
  std::size_t deposit_accounts = 16;
  std::size_t pregenerated = 0;     // > 0: this many slots exist from the start (benchmark mode)
  std::size_t distinct_blocks = 8;  // pregenerated mode: block texts in rotation
  // Pregenerated mode, > transactions: after the first `warm_up_share` of the slots the blocks
  // grow in `grow_steps` even steps to this many transactions at the last slot, each step with
  // its own texts (distinct_blocks / grow_steps, at least 2).
  std::size_t grow_to_transactions = 0;
  double warm_up_share = 0.25;
  std::size_t grow_steps = 8;
  std::size_t kept_blocks = 64;  // timed mode: the recent block texts kept (at least 1)
  double skipped_share = 0;      // share of slots without a block
  std::size_t bare_every = 0;    // > 0: every Nth slot from the first (first + N - 1, ...) has a
                                 // block without a transaction list
  // Not 0: the watched transactions touch the bridge program alone, with kinds it publishes, so
  // each successful one yields one envelope.
  unsigned bridge_only = 0;
  std::uint64_t seed = 1;
  unsigned threads = 4;  // server threads
  // Not 0: a reply is sent gzip- or deflate-compressed when the request accepts it.
  unsigned compression = 1;
  // Not 0: replies carry no Content-Length but HTTP/1.1 chunked transfer coding, compressed (when
  // accepted) while they are written, chunk by chunk.
  unsigned chunked = 0;
  // > 0: a client whose socket takes no bytes of a reply for this long is dropped (counted).
  std::chrono::milliseconds send_timeout{0};
  // Faults of the block store, for the tests of a pipeline that must lose nothing:
  std::uint64_t slow_slot = 0;                   // > 0: this slot's getBlock is answered only after
  std::chrono::milliseconds slow_slot_delay{0};  // this delay
  std::chrono::milliseconds failing_blocks{0};   // every getBlock fails for this long, counted
                                                 // from the first getBlock request
  std::uint64_t refused_slots = 0;               // > 0: the getBlock of the first N slots (from
  std::chrono::milliseconds refused_for{0};      // first_slot) is refused as missing for this long,
                                                 // counted from the first getBlock request
  // Pregenerated mode: the blocks of the first N slots have an empty transaction list (a start
  // whose first blocks are small).
  std::size_t empty_first_blocks = 0;
  // Every getBlock reply's first byte is sent after a delay drawn uniformly from min..max (from
  // `seed`), as a loaded endpoint begins its large replies; the other methods answer at once.
  std::chrono::milliseconds block_first_byte_min{0};
  std::chrono::milliseconds block_first_byte_max{0};
  // > 0: that delay only for the replies carrying at least this many bytes of JSON (the large
  // blocks; small ones and errors answer at once).
  std::size_t block_first_byte_from_bytes = 0;
  // Not 0: every getBlock reply is begun (its status line, headers with a Content-Length of
  // `stall_announced_bytes`, and 5 KB of its body, uncompressed) and then held: nothing more is
  // sent until the client goes away. The other methods are served as usual.
  unsigned stall_blocks = 0;
  std::size_t stall_announced_bytes = 2 << 20;
  // > 0: every getBlock reply is begun as a stalled one and then sends one more byte of its text
  // every this long (a trickle) until the client goes away.
  std::chrono::milliseconds trickle_every{0};
  // > 0: the stall and the trickle apply only to the getBlock requests received within this long
  // of the first one; later ones are answered as usual (an endpoint that recovers).
  std::chrono::milliseconds stall_for{0};
  // When set, called (from the chain's threads, one line at a time) with a line for each slot
  // produced, "produced SLOT UNIX_MS SIGNATURES" (the signatures of the block's successful watched
  // transactions, comma separated, or "-"), and for each getBlock request received, "getBlock SLOT
  // UNIX_MS OUTCOME" (OUTCOME: "block", "error", or "held" for a stalled or trickled reply).
  std::function<void(const std::string&)> timeline;
};

class SimulatedChain {
 public:
  explicit SimulatedChain(SimulatedChainOptions options);
  ~SimulatedChain();
  SimulatedChain(const SimulatedChain&) = delete;
  SimulatedChain& operator=(const SimulatedChain&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>/"
  std::uint16_t port() const;

  // The latest produced slot (the answer of getSlot).
  std::uint64_t current_slot() const;
  // Whether `slot` has (or will have, once produced) a block.
  bool has_block(std::uint64_t slot) const;
  const std::vector<DepositAccount>& deposit_accounts() const;
  // Requests answered so far, per JSON-RPC method ("(invalid)" for unreadable requests).
  std::map<std::string, std::uint64_t> served() const;
  // Reply body bytes sent so far, per method: as JSON and on the wire.
  struct Bytes {
    std::uint64_t json = 0;
    std::uint64_t wire = 0;
  };
  std::map<std::string, Bytes> served_bytes() const;
  // Clients dropped because their socket took no bytes for the send timeout.
  std::uint64_t dropped_clients() const;
  // getBlock replies begun (their first byte sent) and not yet finished: now, the most at once,
  // and the most at once before the first reply carrying a block was sent whole; and the getBlock
  // requests received before that.
  // Beside them, the getBlock requests received and not yet answered whole (from the request's
  // end until the reply's, or until the client goes): the most at once.
  struct BlockReplies {
    std::uint64_t now = 0;
    std::uint64_t most = 0;
    std::uint64_t most_before_first_block = 0;
    std::uint64_t requests_before_first_block = 0;
    std::uint64_t requests_open_now = 0;
    std::uint64_t requests_open_most = 0;
  };
  BlockReplies block_replies() const;
  // The block texts the chain keeps now (timed mode: at most `kept_blocks`; pregenerated mode: its
  // rotation).
  std::size_t blocks_kept() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korbal::testing
