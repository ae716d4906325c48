/*
 * Tracks how well each RPC endpoint serves blocks and decides which one a block fetch goes to
 * first. A fetch asks route_block for its endpoint and reports the outcome to noted, where
 * verdict_of decides whether an error speaks against the endpoint. A long enough run of failures,
 * or one silent deadline, passes the endpoint over; a delivery or an answered probe brings it
 * back. One mutex guards the endpoint state, and the helpers failed and probe_ended expect it to
 * be held already.
 */
#include "korbal_rpc_pool/endpoint_health.hpp"

#include <algorithm>
#include <string_view>
#include <variant>

#include "korbal_base/log.hpp"

namespace korbal::common {

namespace {

using korbal_rpc_client_api::HttpError;
using korbal_rpc_client_api::client_error::Error;
using korbal_rpc_client_api::client_error::ErrorKind;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = korbal::log::target("common::korbal_rpc_pool");
  return logger;
}

// A result of null: the endpoint has no block for the slot, which it says as other endpoints say
// it with an error.
bool null_result(const ErrorKind::Json& json) {
  // The case is known by the message text alone; with other wording verdict_of would count an
  // empty slot as a failure.
  return json.error.message.starts_with("invalid type: null");
}

}  // namespace

// Only Failed adds to an endpoint's run of failures. Status 503 counts against it, 429 does not,
// and a missing status is read as 0 and says nothing. Error kinds not tested here also end as
// SaysNothing.
AttemptVerdict verdict_of(const Error& error) {
  if (const auto* http = std::get_if<ErrorKind::Http>(&error.kind.value)) {
    switch (http->error.kind) {
      case HttpError::Kind::Cancelled:
        return AttemptVerdict::SaysNothing;
      case HttpError::Kind::Status:
        return http->error.status.value_or(0) >= 500 ? AttemptVerdict::Failed : AttemptVerdict::SaysNothing;
      case HttpError::Kind::Request:
      case HttpError::Kind::Timeout:
      case HttpError::Kind::Decode:
        return AttemptVerdict::Failed;
    }
  }
  if (std::holds_alternative<ErrorKind::Io>(error.kind.value)) return AttemptVerdict::Failed;
  if (const auto* json = std::get_if<ErrorKind::Json>(&error.kind.value))
    return null_result(*json) ? AttemptVerdict::SaysNothing : AttemptVerdict::Failed;
  return AttemptVerdict::SaysNothing;
}

// Separates a cut-off request from the other errors that say nothing: in noted those count as an
// answered probe, a cancelled one does not.
bool cancelled(const Error& error) {
  const auto* http = std::get_if<ErrorKind::Http>(&error.kind.value);
  return http && http->error.kind == HttpError::Kind::Cancelled;
}

bool timed_out(const Error& error) {
  const auto* http = std::get_if<ErrorKind::Http>(&error.kind.value);
  return http && http->error.kind == HttpError::Kind::Timeout;
}

// A name's position is the endpoint index that the other methods take, so the names must come in
// the order of the caller's clients.
EndpointHealth::EndpointHealth(std::vector<std::string> names, EndpointHealthSettings settings)
    : settings_(settings) {
  endpoints_.reserve(names.size());
  for (auto& name : names) {
    Endpoint& e = endpoints_.emplace_back();
    e.name = std::move(name);
  }
}

// The first usable endpoint gets the block, and at most one passed-over endpoint ahead of it is
// probed. With 0 and 1 passed over and 2 usable, first is 2 and probe is 0 if its time has come,
// otherwise 1 if that one is due. When all are passed over, the default route comes back and no
// probe is claimed.
EndpointHealth::BlockRoute EndpointHealth::route_block(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto usable = std::ranges::find_if(endpoints_, [](const Endpoint& e) { return !e.passed_over; });
  if (usable == endpoints_.end()) return BlockRoute{};
  BlockRoute route{static_cast<std::size_t>(usable - endpoints_.begin()), std::nullopt};
  for (std::size_t i = 0; i < route.first; ++i) {
    Endpoint& e = endpoints_[i];
    if (e.probe_out || now < e.next_probe) continue;
    // Claimed under the lock that chose it, so two fetches routed at once cannot both probe this
    // endpoint.
    e.probe_out = true;
    route.probe = i;
    break;
  }
  return route;
}

std::vector<std::size_t> EndpointHealth::one_at_a_time_order() const {
  std::lock_guard lock(mutex_);
  std::vector<std::size_t> order;
  order.reserve(endpoints_.size());
  // Two passes keep the configured order within each group: with 0 of three endpoints passed over,
  // the order is 1, 2, 0.
  for (bool passed_over : {false, true})
    for (std::size_t i = 0; i < endpoints_.size(); ++i)
      if (endpoints_[i].passed_over == passed_over) order.push_back(i);
  return order;
}

bool EndpointHealth::passed_over(std::size_t endpoint) const {
  std::lock_guard lock(mutex_);
  return endpoint < endpoints_.size() && endpoints_[endpoint].passed_over;
}

void EndpointHealth::noted(std::size_t endpoint, const Error* error, Clock::time_point sent,
                           Clock::time_point now, bool probe) {
  std::lock_guard lock(mutex_);
  if (endpoint >= endpoints_.size()) return;
  Endpoint& e = endpoints_[endpoint];
  // A probe that the endpoint answered, with the block or with an error about the slot (one behind
  // the others at the head has not the newest block yet), shows it serving again; only one the
  // hedge won, or one that failed, keeps it passed over.
  const bool answered =
      !error || (probe && verdict_of(*error) == AttemptVerdict::SaysNothing && !cancelled(*error));
  if (answered) {
    e.failures_in_a_row = 0;
    e.last_delivery = now;
    e.probe_out = false;
    if (e.passed_over) {
      e.passed_over = false;
      log()->info("{} serves blocks again: block fetches go to it first again", e.name);
    }
    return;
  }
  // An error that says nothing leaves the run of failures as it was. A probe beaten by its hedge
  // is such a case, yet probe_ended still puts the next probe off.
  if (verdict_of(*error) == AttemptVerdict::Failed) failed(e, *error, sent, now);
  if (probe) probe_ended(e, now);
}

void EndpointHealth::noted_failure(std::size_t endpoint, const Error& error, Clock::time_point sent,
                                   Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (endpoint >= endpoints_.size() || verdict_of(error) != AttemptVerdict::Failed) return;
  failed(endpoints_[endpoint], error, sent, now);
}

// Needs the mutex held. For the silent case, take a fetch sent at 100 s that times out at 130 s: a
// last delivery at 95 s passes the endpoint over at once, one at 110 s only adds to the run.
void EndpointHealth::failed(Endpoint& e, const Error& error, Clock::time_point sent, Clock::time_point now) {
  e.failures_in_a_row += 1;
  // With one endpoint there is nobody to hand its blocks to.
  if (e.passed_over || endpoints_.size() < 2) return;
  // A deadline waited out while the endpoint delivered nothing else says as much as a run of
  // quick failures.
  const bool silent_for_a_deadline = timed_out(error) && (!e.last_delivery || *e.last_delivery < sent);
  if (e.failures_in_a_row < settings_.failures_to_pass_over && !silent_for_a_deadline) return;
  e.passed_over = true;
  e.probe_out = false;
  e.probe_interval = settings_.first_probe_after;
  e.next_probe = now + e.probe_interval;
  const std::string why =
      e.failures_in_a_row >= settings_.failures_to_pass_over
          ? fmt::format("{} block fetches failed in a row", e.failures_in_a_row)
          : std::string("a block fetch waited out its deadline while it delivered nothing");
  log()->warn(
      "{} is passed over for block fetches ({}, the last: {}): they go to the next endpoint first, and it is "
      "asked again by one block at a time until it delivers",
      e.name, why, error.debug());
  // Each cancel only posts the cancellation to its attempt's strand.
  for (auto& [id, cancel] : e.first_attempts) cancel();
  // Emptied so that no cancel is called twice; first_attempt_ended then finds no entry and erases
  // nothing.
  e.first_attempts.clear();
}

// The cancel is called with the mutex held, so it must not call back into this class.
std::uint64_t EndpointHealth::first_attempt_out(std::size_t endpoint, std::function<void()> cancel) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_attempt_++;
  if (endpoint < endpoints_.size()) endpoints_[endpoint].first_attempts.emplace(id, std::move(cancel));
  return id;
}

void EndpointHealth::first_attempt_ended(std::size_t endpoint, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (endpoint < endpoints_.size()) endpoints_[endpoint].first_attempts.erase(id);
}

// Needs the mutex held. The wait doubles up to its ceiling: from 10 s with a longest interval of
// 60 s it goes 20, 40, 60, 60.
void EndpointHealth::probe_ended(Endpoint& e, Clock::time_point now) {
  e.probe_out = false;
  if (!e.passed_over) return;
  e.probe_interval = std::min(settings_.longest_probe_interval, 2 * e.probe_interval);
  e.next_probe = now + e.probe_interval;
}

}  // namespace korbal::common
