#pragma once
// Which endpoint a block's first attempt goes to. The first endpoint while it delivers; one whose
// block attempts keep failing at the transport or the server (its last few in a row, or one that
// waited its whole deadline while the endpoint delivered nothing else) is passed over, and the
// first attempts go to the next endpoint in order that is not. A passed-over endpoint is tried
// again by one block at a time (a probe, which the pool hedges against the next endpoint, so that
// it costs the block no deadline), at intervals that double up to a ceiling, and taken back as
// the first choice when it delivers, or when a probe is answered with an error about its slot
// (it serves again, if not that block yet). An error about the slot itself (a block not there, a slot
// skipped) says nothing of an endpoint's health, and neither does a call abandoned by its caller.
// While every endpoint is passed over, the first is asked as if none were, so that nothing waits
// on the probes. One WARN line when an endpoint is passed over, one INFO when it is taken back.
//
// Shared by all copies of a pool; thread-safe.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korbal_rpc_client_api/client_error.hpp"

namespace korbal::common {

struct EndpointHealthSettings {
  // Failed block attempts in a row that pass an endpoint over.
  unsigned failures_to_pass_over = 3;
  // The pause before the first probe of an endpoint passed over, doubled after every probe that
  // did not deliver, up to the ceiling.
  std::chrono::milliseconds first_probe_after{5000};
  std::chrono::milliseconds longest_probe_interval{30000};
  // How long a probe's block waits for the endpoint probed before the next endpoint is asked too.
  std::chrono::milliseconds probe_hedge{1000};
};

// What an attempt at one endpoint says of that endpoint.
enum class AttemptVerdict {
  Delivered,
  Failed,       // at the transport or the server
  SaysNothing,  // about the slot, or abandoned
};

// The verdict of a failed attempt, whether it failed at its deadline, and whether its caller
// abandoned it.
AttemptVerdict verdict_of(const korbal_rpc_client_api::client_error::Error& error);
bool timed_out(const korbal_rpc_client_api::client_error::Error& error);
bool cancelled(const korbal_rpc_client_api::client_error::Error& error);

class EndpointHealth {
 public:
  using Clock = std::chrono::steady_clock;

  // `names` are the endpoints as log lines show them (redacted), in configured order.
  EndpointHealth(std::vector<std::string> names, EndpointHealthSettings settings);

  const EndpointHealthSettings& settings() const { return settings_; }

  // Where a block's first attempt goes, and the endpoint to probe with it, if one is due (its
  // probe is then out until `noted` with `probe` set).
  struct BlockRoute {
    std::size_t first = 0;
    std::optional<std::size_t> probe;
  };
  BlockRoute route_block(Clock::time_point now);

  // The endpoints in the order a call made to one endpoint at a time tries them: those not passed
  // over in configured order, then the passed-over ones.
  std::vector<std::size_t> one_at_a_time_order() const;

  // Notes an attempt at `endpoint` sent at `sent` that ended at `now`: a delivery (no error) or
  // the error. A failure that is not a delivery's counts toward passing the endpoint over; a
  // delivery takes it back.
  void noted(std::size_t endpoint, const korbal_rpc_client_api::client_error::Error* error,
             Clock::time_point sent, Clock::time_point now, bool probe = false);
  // Only the failures of a call (a full load, say) whose deliveries say nothing of block fetches:
  // a success is not noted, so it neither resets the failures in a row nor takes an endpoint back.
  void noted_failure(std::size_t endpoint, const korbal_rpc_client_api::client_error::Error& error,
                     Clock::time_point sent, Clock::time_point now);

  bool passed_over(std::size_t endpoint) const;

  // A block's first attempt out to `endpoint`, cancelled by `cancel` if the endpoint is passed
  // over while it is out: its fetch then goes the way of any failed first attempt (a round over
  // every endpoint) rather than wait out a deadline there. Such attempts include those that went
  // out in the moment between a failing reply's end and its note here. `ended` with the id.
  std::uint64_t first_attempt_out(std::size_t endpoint, std::function<void()> cancel);
  void first_attempt_ended(std::size_t endpoint, std::uint64_t id);

 private:
  struct Endpoint {
    std::string name;
    unsigned failures_in_a_row = 0;
    std::optional<Clock::time_point> last_delivery;
    bool passed_over = false;
    bool probe_out = false;
    Clock::time_point next_probe{};
    std::chrono::milliseconds probe_interval{0};
    std::map<std::uint64_t, std::function<void()>> first_attempts;
  };
  void failed(Endpoint& e, const korbal_rpc_client_api::client_error::Error& error, Clock::time_point sent,
              Clock::time_point now);
  void probe_ended(Endpoint& e, Clock::time_point now);

  EndpointHealthSettings settings_;
  mutable std::mutex mutex_;
  std::vector<Endpoint> endpoints_;  // under mutex_
  std::uint64_t next_attempt_ = 0;   // under mutex_
};

}  // namespace korbal::common
