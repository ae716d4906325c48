#pragma once
// Per-slot publishing: every event payload of one slot leaves as one confirmed AMQP message,
// with at most 256 publishes in progress. A failed attempt is tried again after a pause until
// the broker confirms the message or the envelope's delivery window has passed; the window
// bounds the whole of it, waiting for a pooled connection included. The outcome tells the
// caller whether every envelope of the slot was confirmed.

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
// `max_pause`, as long as the next attempt starts within `delivery_window` of the first.
struct PublishRetry {
  std::chrono::milliseconds first_pause{500};
  std::chrono::milliseconds max_pause{8'000};
  std::chrono::milliseconds delivery_window{120'000};
};

// What became of a slot's envelopes.
struct SlotPublishOutcome {
  std::size_t envelopes = 0;              // given to the slot's publishing
  std::size_t published = 0;              // confirmed by the broker
  std::size_t failed = 0;                 // refused, out of their window, or their attempt threw
  std::size_t unroutable = 0;             // of the confirmed: returned first, as no queue was bound
  std::optional<std::string> last_error;  // of the last envelope that failed

  // Every envelope was confirmed: none failed and none is missing from the count.
  bool all_confirmed() const { return failed == 0 && published == envelopes; }
};

// One publish attempt of a serialised envelope; `body` outlives the call. Cancelled when the
// envelope's delivery window closes.
using PublishAttempt =
    std::function<boost::asio::awaitable<Result<common::Delivery>>(const std::string& body)>;

// Publishes `envelopes` (compact JSON bodies, empty routing key, no properties) through
// `publisher`. Logs DEBUG "Published OTEL envelope for slot {}" or ERROR "Failed to publish OTEL
// envelope for slot {}: {}" per envelope, in the order in which they finish; repeats of one
// failure within a few seconds are collapsed into a count on the next such line written. A slot
// with envelopes returned as unroutable gets one WARN line saying how many.
boost::asio::awaitable<SlotPublishOutcome> publish_envelopes_concurrently(
    std::vector<common::GenericOtelEventPayload> envelopes, common::AmqpPublisher publisher,
    std::uint64_t slot, PublishRetry retry = {});

// The same through any attempt function: the publisher in the service, an observer in tests.
boost::asio::awaitable<SlotPublishOutcome> publish_envelopes_with(
    std::vector<common::GenericOtelEventPayload> envelopes, PublishAttempt attempt, std::uint64_t slot,
    PublishRetry retry = {});

}  // namespace korbal::indexer
