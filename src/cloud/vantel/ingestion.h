// Carrying a bound research-agent runtime's output into the local journal.
//
// attach binds a local session to its remote runtime in one immediate transaction: the session
// row becomes (or stays) a research-agent session, its "vantel" cursor row exists, and the
// committed cursor comes back so that polling resumes where it stopped. apply takes one
// PollUpdate and applies it whole in one immediate transaction: new events are journaled with
// ids derived from the session and the remote event (so a replay writes nothing) and the cursor
// moves with them; a projection updates the session's status, generation and metadata; a retry
// or a stop becomes a diagnostic of the session (a stop interrupts it). The journaled events are
// returned after COMMIT, in order.
//
// VantelProviderManager starts a provider per bound session: it attaches the session, ensures
// the session's poll task and starts the ingestion task that applies the task's updates and
// hands the committed events to a relay. Ingestion and relay run on task threads of their own.
// The manager is safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/vantel/client.h"
#include "cloud/vantel/poller.h"
#include "core/channels.h"
#include "core/worker_pool.h"
#include "diagnostics/service.h"
#include "storage/app_event.h"
#include "storage/committed_events.h"
#include "storage/database.h"

namespace orvex::cloud::vantel {

/// A local session and the remote runtime it is bound to.
struct VantelSessionBinding {
  std::string local_session_id;
  std::string remote_runtime_id;  ///< the sync session id or the async runtime id
  std::optional<std::string> title;
  bool is_async = false;
};

/// What a transaction reads of a bound session first.
struct VantelIngestionState {
  std::optional<std::int64_t> state_generation;
  std::string session_id;
  std::string status;
  std::optional<std::string> remote_id;
  std::optional<std::string> last_diagnostic;  ///< the metadata's "/vantel/lastDiagnostic" text
  std::uint64_t cursor = 0;                    ///< the "vantel" source cursor; 0 when none or negative
};

/// "evt_vantel_" and the first 32 hex digits of SHA-256 over the session id, one zero byte and
/// the remote event id.
std::string journal_event_id(std::string_view session_id, std::string_view remote_event_id);

/// The local status of a remote status word: running, interrupted, failed, closed, or ready
/// for anything else (an empty word included). Trimmed and compared in ASCII lower case.
std::string_view canonical_session_status(std::string_view remote_status);

/// The "vantel" object of a session's metadata, made an object (and the metadata too) first.
nlohmann::json& object_entry(nlohmann::json& metadata);

// Inside the caller's transaction.
VantelIngestionState load_state(storage::Connection& conn, std::string_view session_id);
/// The session's parsed metadata; text that is not JSON reads as an empty object. A missing
/// session fails.
nlohmann::json load_metadata(storage::Connection& conn, std::string_view session_id);
VantelIngestionState attach_session(storage::Connection& conn, const VantelSessionBinding& binding);
std::vector<storage::AppEvent> apply_update(storage::Connection& conn, std::string_view session_id,
                                            const PollUpdate& update);

/// attach_session and apply_update, each in an immediate transaction of its own.
VantelIngestionState attach(const storage::Database& database, const VantelSessionBinding& binding);
std::vector<storage::AppEvent> apply(const storage::Database& database, std::string_view session_id,
                                     const PollUpdate& update);

using JournalEvents = Channel<storage::AppEvent>;

/// Receives each committed event and sends it on the page broadcast until the channel closes.
void relay_events(JournalEvents::Receiver events, const storage::CommittedEvents& broadcast);

class VantelProviderManager {
 public:
  /// With `diagnostics`, retries, stops and failed ingestions are reported there too.
  VantelProviderManager(std::shared_ptr<VantelRuntime> runtime, storage::Database database,
                        std::shared_ptr<diagnostics::DiagnosticsService> diagnostics = nullptr);
  ~VantelProviderManager();
  VantelProviderManager(const VantelProviderManager&) = delete;
  VantelProviderManager& operator=(const VantelProviderManager&) = delete;

  /// Starts the provider of `binding`: true when a new poll task and ingestion task started,
  /// false while the session's poll task still runs. Throws "Vantel binding kind does not
  /// match the requested poller", "Vantel local session id is required", "Vantel remote runtime
  /// id is required", the attach's error, or the client's "not configured" error (the session
  /// then stays attached). The committed events go to `events`.
  bool start(VantelSessionBinding binding, PollConfig config, JournalEvents::Sender events, RuntimeKind kind);

  /// Stops every poll task, then waits for every ingestion task. Throws the first error an
  /// ingestion task ended with ("join Vantel ingestion consumer" over a task that ended
  /// abnormally), after all were waited for.
  void shutdown();

  /// How many ingestion tasks are recorded (finished ones included until replaced or shut down).
  std::size_t consumer_count() const;

  VantelRuntime& runtime() { return *runtime_; }

 private:
  std::shared_ptr<VantelRuntime> runtime_;
  storage::Database database_;
  std::shared_ptr<diagnostics::DiagnosticsService> diagnostics_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Task<void>> consumers_;
};

}  // namespace orvex::cloud::vantel
