// The page's road to hosted research-agent (Vantel) sessions: the records the page sends and
// gets back (camelCase keys; a command receipt passes through with its own snake_case keys), and
// the operations behind the commands: create a session (sync: a new remote session each time;
// async: the desktop's one runtime, found again when it exists), send it a message, control it,
// and list the stored sessions.
//
// A send or a control records its intent locally first (a run for a send, a command receipt for
// both) and then sends the command with the command id as its idempotency key; the remote
// receipt resolves the local one. The session's own state reaches the desktop only through its
// provider. Every change is its own transaction, published on the broadcast after COMMIT.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/vantel/models.h"
#include "cloud/vantel/service.h"
#include "core/json_reader.h"
#include "session/records.h"
#include "session/runtime_target.h"

namespace orvex::cloud::vantel {

/// The fixed text that marks a session as created by this desktop's research-agent runtime, in
/// its metadata member "runtime"; the search for the existing async binding matches it.
inline constexpr std::string_view kVantelRuntimeMarker = "orvex-desktop-vantel";

/// The target the page asks for. The binding is read only when a session is created.
struct VantelTarget {
  std::string kind;
  std::string mode;
  std::optional<nlohmann::json> binding;  ///< null reads as absent
};

/// The binding of a target, read from its camelCase form ("factoryId", ...): the ids a session's
/// stored target carries.
using VantelBindingRequest = session::VantelBinding;

struct VantelSessionCreateRequest {
  VantelTarget target;
  std::string objective;
  std::optional<std::string> title;
  std::optional<std::string> project_id;  ///< a local project, not the binding's
};

struct VantelSessionSendRequest {
  std::string session_id;
  std::string body;  ///< sent and stored exactly as given
};

struct VantelSessionControlRequest {
  std::string session_id;
  std::string kind;
  nlohmann::json payload = nlohmann::json::object();
};

/// The page's view of a stored session; every key is written, absent values as null.
struct VantelSessionWire {
  std::string id;
  std::string title;
  nlohmann::json target;
  std::optional<std::string> project_id;
  std::optional<std::string> remote_id;
  std::string created_at;
  std::string updated_at;
  std::string status;  ///< the page word: "paused" for interrupted, "completed" for closed
  std::optional<std::int64_t> state_generation;
  std::int64_t latest_cursor = 0;
  std::optional<std::string> active_run_id;
  nlohmann::json metadata;

  static VantelSessionWire from(session::SessionRecord record);
};

struct VantelSendResult {
  std::string run_id;
};

struct VantelControlResult {
  bool accepted = false;
  CommandReceipt receipt;
};

/// The page word of a stored session status ("ready" for a text that is no status).
std::string_view page_status(std::string_view stored);

/// The session's mode word and remote identity. Throws "Vantel session mode is missing" for a
/// session whose target is not a research-agent one, "Vantel remote identity is missing"
/// without a remote id.
std::pair<std::string_view, std::string> vantel_identity(const session::SessionRecord& session);

VantelSessionWire create(const VantelService& service, VantelSessionCreateRequest request);
VantelSendResult send(const VantelService& service, const VantelSessionSendRequest& request);
VantelControlResult control(const VantelService& service, const VantelSessionControlRequest& request);
/// The stored sessions of kind "vantel" among the 2000 most recently updated, in that order.
std::vector<VantelSessionWire> list(const VantelService& service);

// Readers of the page's records (objects, or arrays of the field values in order).
const json::RecordSpec<VantelTarget>& vantel_target_spec();
const json::RecordSpec<VantelBindingRequest>& vantel_binding_spec();
const json::RecordSpec<VantelSessionCreateRequest>& vantel_create_request_spec();
const json::RecordSpec<VantelSessionSendRequest>& vantel_send_request_spec();
const json::RecordSpec<VantelSessionControlRequest>& vantel_control_request_spec();

void to_json(nlohmann::ordered_json& j, const VantelSessionWire& wire);
void to_json(nlohmann::ordered_json& j, const VantelSendResult& result);
void to_json(nlohmann::ordered_json& j, const VantelControlResult& result);

}  // namespace orvex::cloud::vantel
