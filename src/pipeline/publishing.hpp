#pragma once
// Per-slot publishing: every event payload of one slot leaves as one confirmed AMQP message,
// with at most 256 publishes in progress. An envelope is never given up: a failed attempt is
// tried again after a pause until the broker confirms the message, however long the broker is
// away, so the slot's work (and the pipeline behind it) waits for the broker. A slot still
// unconfirmed after its delivery window says so once at WARN and goes on trying.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korbal_amqp/amqp_publisher.hpp"
#include "korbal_base/error.hpp"
#include "korbal_events/envelope.hpp"

namespace korbal::indexer {

// Publishes in progress per slot at most.
inline constexpr std::size_t max_publishes_in_flight = 256;

// When a failed envelope is tried again: after a pause that doubles from `first_pause` up to
// `max_pause`, until it is confirmed. A slot with envelopes still unconfirmed `delivery_window`
// after its publishing began gets one WARN line.
struct PublishRetry {
  std::chrono::milliseconds first_pause{500};
  std::chrono::milliseconds max_pause{30'000};
  std::chrono::milliseconds delivery_window{120'000};
};

// What became of a slot's envelopes.
struct SlotPublishOutcome {
  std::size_t envelopes = 0;              // given to the slot's publishing
  std::size_t published = 0;              // confirmed by the broker
  std::size_t failed_attempts = 0;        // attempts refused, failed or thrown, each tried again
  std::size_t lost = 0;                   // left unconfirmed by a worker that broke down
  std::size_t unroutable = 0;             // of the confirmed: returned first, as no queue was bound
  std::optional<std::string> last_error;  // of the last attempt that failed

  // Every envelope was confirmed and none is missing from the count.
  bool all_confirmed() const { return lost == 0 && published == envelopes; }
};

// One publish attempt of a serialised envelope; `body` outlives the call.
using PublishAttempt =
    std::function<boost::asio::awaitable<Result<common::Delivery>>(const std::string& body)>;

// Publishes `envelopes` (compact JSON bodies, empty routing key, persistent: delivery mode 2 and
// no other property) through `publisher` and returns once every one is confirmed (or the task is
// cancelled). Logs DEBUG "Published OTEL envelope for slot {}" per envelope, in the order in which
// they are confirmed, and per failed attempt two ERROR lines: the publisher's own
// ("[AmqpPublisherClient] Failed to publish message to amqp due to: {}", target
// common::clients::amqp_publisher), then "Failed to publish OTEL envelope for slot {}: {}" with
// the publisher's text; repeats of one failure within a few seconds are collapsed into a count,
// each line's by its own writer, written with the next such line or once publishing succeeds
// again. A slot with envelopes returned as unroutable gets one WARN line saying how many.
boost::asio::awaitable<SlotPublishOutcome> publish_envelopes_concurrently(
    std::vector<common::GenericOtelEventPayload> envelopes, common::AmqpPublisher publisher,
    std::uint64_t slot, PublishRetry retry = {});

// The same through any attempt function: the publisher in the service, an observer in tests.
boost::asio::awaitable<SlotPublishOutcome> publish_envelopes_with(
    std::vector<common::GenericOtelEventPayload> envelopes, PublishAttempt attempt, std::uint64_t slot,
    PublishRetry retry = {});

}  // namespace korbal::indexer
