/*
 * Folds failures into one entry per line and kind, unlocked and never cleared, so calls must not
 * overlap.
 */
#include "deposit_address_cache/load_failures.hpp"

#include <algorithm>

namespace korbal::indexer {

void LoadFailures::note(spdlog::logger& log, std::string_view line, std::string_view kind,
                        std::string message) {
  log.debug("{}: {}", line, message);
  auto same = [&](const Kind& k) { return k.line == line && k.kind == kind; };
  // A linear scan: kinds must stay few, as text varying by account would add an entry each.
  auto found = std::find_if(kinds_.begin(), kinds_.end(), same);
  if (found == kinds_.end()) {
    kinds_.push_back(Kind{std::string(line), std::string(kind), std::move(message), 1});
    return;
  }
  ++found->count;
}

void LoadFailures::report(spdlog::logger& log) const {
  for (const Kind& k : kinds_) {
    if (k.count == 1)
      log.warn("{}: {}", k.line, k.first);
    else
      log.warn("{}: {} ({} more like it in this load)", k.line, k.first, k.count - 1);
  }
}

// The view points into the caller's text; with no ": " present, npos makes it the whole message.
std::string_view failed_step(std::string_view message) {
  return message.substr(0, message.find(": "));
}

}  // namespace korbal::indexer
