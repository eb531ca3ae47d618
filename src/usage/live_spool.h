// The live-evaluation spool: the event log of one scripted rollout, kept as one immutable
// document in the content store. Envelopes are taken out of the log, repeated deliveries of the
// same envelope are dropped (the first wins), and the whole document is refused when any
// envelope carries a credential.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/content_store.h"

namespace orvex::usage {

inline constexpr std::string_view kLiveSpoolSchema = "orvex.live-eval-spool.v1";

/// The result of a write.
struct LiveSpool {
  std::string schema = std::string(kLiveSpoolSchema);
  std::vector<nlohmann::json> envelopes;  ///< the kept envelopes, in input order
  std::string digest;                     ///< the content-store digest of the document
  std::optional<std::string> stream_id;
  std::optional<std::string> rollout_id;
};

/// The envelopes of an event log: an array's elements; else the elements of a member "events"
/// that is an array; else the log itself when it is a non-empty object; else none.
std::vector<nlohmann::json> envelopes_from_event_log(const nlohmann::json& log);

/// The text that tells two deliveries of one envelope apart from two envelopes: its non-empty
/// string id ("event_id", else "id"); else "{run}:{lane}:{sequence}" when it has a sequence
/// ("sequence_number", "sequence" or "seq", not null); else "{run}:{kind}:{occurred}:{position}".
std::string envelope_identity(const nlohmann::json& envelope, std::uint64_t position);

/// The check every spool document passes before it is written; throws to refuse it. The
/// application passes the live-evaluation secret walk.
using SpoolSecretCheck = std::function<void(const nlohmann::json& document)>;

/// Drops repeated envelopes, runs `check` over {"envelopes": kept}, and stores the document
/// {"envelopes", "rollout_id", "schema", "stream_id"} as compact JSON with sorted keys under
/// the kind traces. A refused check or a store failure is returned as it is; nothing is written.
LiveSpool persist_live_envelopes(const storage::ContentStore& store, std::optional<std::string> stream_id,
                                 std::optional<std::string> rollout_id, const std::vector<nlohmann::json>& envelopes,
                                 const SpoolSecretCheck& check);

}  // namespace orvex::usage
