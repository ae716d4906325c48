#pragma once
// The retry lane: the slots that cannot be finished now, set aside so that none holds the fetch
// window or the parser while the others go on, and fetched again in the same run. A slot comes
// here when its fetch kept failing in the window (the endpoints refuse it), or when its work
// stopped short for a reason other than its block (an exception after the parse, an envelope lost
// by a publishing worker, a parse out of memory). Its row stays "Pending" meanwhile; it is
// fetched, parsed and published again from the start, as after a restart.
//
// The lane fetches a few set-aside slots at a time, each after pauses of its own that grow to a
// ceiling. Once a slot that the endpoints refused is served, the other refused slots are handed
// back to the fetch window at once, so that the end of an outage is not paid for a few slots per
// pause. A slot whose work keeps stopping short is stuck: past a count of stops in the run it is
// said once at ERROR, and its pauses grow on to a far longer ceiling, its own pace kept whatever
// the endpoints do; its row still stays "Pending" (stopping short is never its block's fault, and
// a "Failed" slot would never be revisited). The poller takes from the lane and hands back to it;
// the parser hands slots to it. Every call may come from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "korbal_base/backoff.hpp"

namespace korbal::indexer {

struct RetryLaneSettings {
  // A fetch in the window steps aside after this many failed rounds. Rounds, not time: a fetch may
  // have waited long for memory before its first request went out.
  unsigned window_rounds = 3;
  // Lane fetches at once.
  std::size_t width = 4;
  // Each slot's pauses between its lane fetches.
  std::chrono::milliseconds first_pause{1'000};
  std::chrono::milliseconds ceiling{30'000};
  // How often the lane looks for a slot whose pause is over, and says what waits.
  std::chrono::milliseconds poll{100};
  std::chrono::milliseconds report_every{60'000};
  // A slot whose work has stopped short this many times in the run is stuck: said at ERROR once,
  // its pauses from then on growing on to `stuck_ceiling`.
  unsigned stuck_after = 5;
  std::chrono::milliseconds stuck_ceiling{600'000};
};

// Why a slot was set aside: its fetch (the endpoints refuse it) or its work after the fetch.
enum class SetAsideCause { Fetch, Work };

// What the caller of set_aside has to say about it.
struct SetAsideNotice {
  // The first time in this run (until the slot is finished): said at WARN.
  bool first = false;
  // The times the slot's work has stopped short in this run, this one included.
  unsigned work_stops = 0;
  // This stop made the slot stuck (its `stuck_after`th): said at ERROR, once.
  bool stuck = false;
};

class RetryLane {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RetryLane(RetryLaneSettings settings = {}) : settings_(settings) {}
  RetryLane(const RetryLane&) = delete;
  RetryLane& operator=(const RetryLane&) = delete;

  const RetryLaneSettings& settings() const { return settings_; }

  // Sets `slot` aside until its next pause is over.
  SetAsideNotice set_aside(std::uint64_t slot, SetAsideCause cause, std::string last_error);

  // The lane's side. A slot whose pause is over (or, on a probe, the refused slot whose pause ends
  // first), taken out for a lane fetch; none when nothing is due.
  std::optional<std::uint64_t> take_due(Clock::time_point now);
  // The lane fetch of a taken slot failed: it waits for its next pause, as one the endpoints
  // refuse.
  void fetch_failed(std::uint64_t slot, std::string error);
  // The lane fetch of a taken slot brought its block. When the endpoints had refused it, every
  // other refused slot goes back to the window (a stuck one keeps its own pace).
  void fetched(std::uint64_t slot);

  // The window's side. Slots to fetch in the window before anything listed later: an earlier
  // run's "Pending" slots, and the refused slots handed back once the endpoints serve again.
  void hand_to_window(const std::vector<std::uint64_t>& slots);
  std::vector<std::uint64_t> take_for_window();
  // A window fetch brought its block. After a slot stepped aside from the window, the first such
  // success asks the lane to try the refused slot whose pause ends first at once (not a stuck
  // one): the endpoints may be back, and its own pause may be long.
  void window_fetched();

  // The slot's work has ended ("Completed" or "Failed"): the lane forgets it.
  void finished(std::uint64_t slot);

  struct Waiting {
    // The slots waiting out a pause (not those being fetched or worked on again).
    std::size_t count = 0;
    std::uint64_t oldest = 0;  // the slot set aside longest ago
    Clock::time_point since;
  };
  // What waits in the lane now; none when nothing does.
  std::optional<Waiting> waiting() const;

 private:
  struct Entry {
    SetAsideCause cause;
    Backoff pauses;
    Clock::time_point since;
    Clock::time_point due;
    std::string last_error;
    bool out = false;  // taken: being fetched, or on its way through the pipeline
    unsigned work_stops = 0;
  };
  // Set aside by the endpoints now, and not stuck: goes back to the window once they serve again.
  bool refused(const Entry& entry) const;
  void wait_for_next_pause(std::uint64_t slot, Entry& entry, Clock::time_point now);
  void take_out(std::uint64_t slot, Entry& entry);

  const RetryLaneSettings settings_;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
  // The entries that wait (not out), by the end of their pause.
  std::set<std::pair<Clock::time_point, std::uint64_t>> queue_;
  std::deque<std::uint64_t> for_window_;
  bool probe_ = false;
  // Read without the lock on the hot path: whether there is anything to look at.
  std::atomic<std::size_t> entry_count_{0};
  std::atomic<std::size_t> window_count_{0};
  std::atomic<bool> stepped_aside_{false};
};

}  // namespace korbal::indexer
