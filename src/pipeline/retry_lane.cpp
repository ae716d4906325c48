/*
 * Keeps one entry per set-aside slot, from its first set_aside until finished erases it, and a
 * queue ordered by the end of each pause. A slot is in the queue exactly while its entry is not
 * `out`: take_due and fetched pull it from the queue, while set_aside and fetch_failed put it back
 * with a new pause. The mutex guards the containers and the probe flag; the atomics let the
 * frequent calls return without locking when there is nothing to do.
 */
#include "pipeline/retry_lane.hpp"

#include <algorithm>

namespace korbal::indexer {

// The queue key holds the old `due`, so the erase must come before `due` changes, or a stale key
// would stay behind.
void RetryLane::wait_for_next_pause(std::uint64_t slot, Entry& entry, Clock::time_point now) {
  if (!entry.out) queue_.erase({entry.due, slot});
  entry.out = false;
  entry.due = now + entry.pauses.next();
  queue_.emplace(entry.due, slot);
}

void RetryLane::take_out(std::uint64_t slot, Entry& entry) {
  queue_.erase({entry.due, slot});
  entry.out = true;
}

// A slot with five work stops (the default) is not refused even when its latest fetch failed.
bool RetryLane::refused(const Entry& entry) const {
  return entry.cause == SetAsideCause::Fetch && entry.work_stops < settings_.stuck_after;
}

SetAsideNotice RetryLane::set_aside(std::uint64_t slot, SetAsideCause cause, std::string last_error) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  // Starts as `out` because it has no queue key yet. For a slot already known, try_emplace changes
  // nothing, so its pauses, `since` and stop count carry on.
  Entry fresh{cause, Backoff(settings_.first_pause, settings_.ceiling), now, now, {}, true};
  auto [it, added] = entries_.try_emplace(slot, std::move(fresh));
  Entry& entry = it->second;
  entry.cause = cause;
  entry.last_error = std::move(last_error);
  SetAsideNotice notice{added};
  if (cause == SetAsideCause::Work) {
    notice.work_stops = ++entry.work_stops;
    // Equality makes the notice fire once: with the default 5, stops 1 to 4 and 6 onwards give
    // false.
    notice.stuck = entry.work_stops == settings_.stuck_after;
    // Stuck: its pauses double on from where they are, to the far ceiling.
    if (notice.stuck) entry.pauses.raise_ceiling(settings_.stuck_ceiling);
  }
  wait_for_next_pause(slot, entry, now);
  if (cause == SetAsideCause::Fetch) stepped_aside_.store(true, std::memory_order_relaxed);
  entry_count_.store(entries_.size(), std::memory_order_relaxed);
  return notice;
}

std::optional<std::uint64_t> RetryLane::take_due(Clock::time_point now) {
  if (entry_count_.load(std::memory_order_relaxed) == 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  auto [due, slot] = *queue_.begin();
  if (due > now) {
    // The probe flag stays set until a refused slot is waiting to use it; a slot that is due
    // anyway goes first and leaves it set.
    if (!probe_) return std::nullopt;
    // A probe: the refused slot whose pause ends first goes now.
    auto first_refused = std::find_if(queue_.begin(), queue_.end(),
                                      [&](const auto& q) { return refused(entries_.at(q.second)); });
    if (first_refused == queue_.end()) return std::nullopt;
    slot = first_refused->second;
    probe_ = false;
  }
  take_out(slot, entries_.at(slot));
  return slot;
}

void RetryLane::fetch_failed(std::uint64_t slot, std::string error) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(slot);
  if (it == entries_.end()) return;
  // Refused by the endpoints now, whatever set it aside.
  it->second.cause = SetAsideCause::Fetch;
  it->second.last_error = std::move(error);
  wait_for_next_pause(slot, it->second, now);
}

void RetryLane::fetched(std::uint64_t slot) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(slot);
  if (it == entries_.end() || it->second.cause != SetAsideCause::Fetch) return;
  // The endpoints serve a slot they refused: the other refused ones go back to the window's pace.
  for (auto q = queue_.begin(); q != queue_.end();) {
    Entry& entry = entries_.at(q->second);
    if (!refused(entry)) {
      ++q;
      continue;
    }
    // The entry stays, marked `out`, so a slot refused again in the window resumes its grown
    // pauses.
    for_window_.push_back(q->second);
    entry.out = true;
    q = queue_.erase(q);
  }
  probe_ = false;
  window_count_.store(for_window_.size(), std::memory_order_relaxed);
}

void RetryLane::hand_to_window(const std::vector<std::uint64_t>& slots) {
  std::lock_guard lock(mutex_);
  for_window_.insert(for_window_.end(), slots.begin(), slots.end());
  window_count_.store(for_window_.size(), std::memory_order_relaxed);
}

std::vector<std::uint64_t> RetryLane::take_for_window() {
  if (window_count_.load(std::memory_order_relaxed) == 0) return {};
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> slots(for_window_.begin(), for_window_.end());
  for_window_.clear();
  window_count_.store(0, std::memory_order_relaxed);
  return slots;
}

void RetryLane::window_fetched() {
  // The plain load spares most calls the exchange; the exchange lets just one of several
  // concurrent callers ask for the probe.
  if (!stepped_aside_.load(std::memory_order_relaxed) || !stepped_aside_.exchange(false)) return;
  std::lock_guard lock(mutex_);
  probe_ = true;
}

void RetryLane::finished(std::uint64_t slot) {
  if (entry_count_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(slot);
  if (it == entries_.end()) return;
  // Needs the entry's `due`, so it precedes the entry's erase; a key left without its entry would
  // make `entries_.at` throw.
  if (!it->second.out) queue_.erase({it->second.due, slot});
  entries_.erase(it);
  entry_count_.store(entries_.size(), std::memory_order_relaxed);
}

std::optional<RetryLane::Waiting> RetryLane::waiting() const {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  Waiting found{queue_.size(), 0, Clock::time_point::max()};
  // The queue is ordered by `due`, not `since`, so finding the oldest takes a full scan.
  for (const auto& [due, slot] : queue_) {
    const Entry& entry = entries_.at(slot);
    if (entry.since < found.since) {
      found.oldest = slot;
      found.since = entry.since;
    }
  }
  return found;
}

}  // namespace korbal::indexer
