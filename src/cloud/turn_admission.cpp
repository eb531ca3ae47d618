/*
 * Turns one account read into an answer for a metered turn, where an empty optional admits and a
 * text is the refusal to show. The overload without arguments resolves the backend and passes its
 * URL and key to the other one, which makes a client for this single question, forces a fetch and
 * hands the read to the check.
 */
#include "cloud/turn_admission.h"

#include "config/backend.h"
#include "core/error.h"

namespace orvex::cloud {

std::optional<std::string> validate_turn_admission(const SnapshotRead& read) {
  if (read.sign_in_required) return "Orvex Cloud rejected this device's key. Sign in again to continue.";
  if (read.stale) return "Orvex Cloud balance could not be refreshed. No metered turn was started.";
  if (!read.snapshot) {
    if (read.message) return read.message;
    return "Orvex Cloud balance is unknown. No metered turn was started.";
  }
  if (read.snapshot->status != "active") {
    return "Orvex Cloud account state is " + read.snapshot->status + ". No metered turn was started.";
  }
  // A missing amount passes, and only a known one can refuse: 1 cent left admits, 0 or -5 does
  // not.
  const std::optional<std::int64_t>& remaining = read.snapshot->allowance.remaining_cents;
  if (remaining && *remaining <= 0) return "Orvex Cloud balance is exhausted. No metered turn was started.";
  return std::nullopt;
}

std::optional<std::string> admit_metered_turn(std::string_view base_url, const std::optional<std::string>& api_key,
                                              time::Instant now, std::chrono::milliseconds request_timeout) {
  AccountCloudClient client(request_timeout);
  return validate_turn_admission(client.read(base_url, api_key, now, true));
}

std::optional<std::string> admit_metered_turn() {
  config::ResolvedBackend backend;
  try {
    backend = config::resolve();
  } catch (...) {
    return to_error(std::current_exception()).message();
  }
  return admit_metered_turn(backend.backend_url, backend.api_key, time::now());
}

}  // namespace orvex::cloud
