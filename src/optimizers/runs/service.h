// OptimizerService: the one store of optimizer runs. It writes runs whole (persist_run), appends
// normalized events once each and folds them into the run in one immediate transaction that also
// journals "optimizer.run.updated" (sent on the runtime's broadcast only after COMMIT), reads a
// run's event log, and serves its state slices. An append takes every key the application holds
// out of what it stores (child_output.h). An event the run holds already is dropped without
// taking a number, so a run's numbers have no holes. A run's ending is its last event: a later
// batch is not stored, and the user is told how many came (once for each larger number); an
// append that would end a run whose worker lives here first ends every process carrying the
// run's mark (run_processes.h). append_ending is the one form of a run's ending for every family.
// An append the store refuses (a full disk) is told to the page without a journal row,
// "optimizer.run.store_failed".
//
// "paused" must mean the work stopped: a run whose work cannot be held (one a worker here drives
// without its family's pause marker, or one a cloud or hosted service runs) is refused a pause.
//
// Runs are created here (plain local runs, demonstration fixtures), listed, linked to their
// conversation and live visual, and given that live visual: a first opening creates the visual
// from the algorithm's template and records it on the run as stored at that moment; openings of
// one run are serialized, so two at once give one visual.
//
// Slices at a run's current cursor come from a per-run projection kept in memory and folded
// forward by each append after its commit, so an append (and a refresh) costs the same at any
// length of the log; a projection behind the run folds in the events it lacks, a missing one is
// rebuilt once from the stored events. The projections kept stay within a byte bound, least
// recently used first out; they hold what the slices sum up, never the log itself, so a long run's
// stays kept. Slices at a given cursor, and those that list the whole log (the timeline, the logs,
// an evaluation's trials), are replayed from the log.
//
// The service is a small handle over shared state: copies share the runs' projections and may be
// used from any number of threads; every database operation opens its own connection. It keeps a
// pointer to the visual registry, which must outlive it (the runtime owns both). Its members are
// defined by concern: in service.cpp, service_catalogs.cpp, service_create.cpp, service_reads.cpp,
// service_refresh.cpp and service_workers.cpp, and in the files of the parts they serve
// (controls, cloud_mirror, live_visual, recipe_start, result, run_processes and
// local/service_import.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "optimizers/eval_candidates/eval_candidates.h"
#include "optimizers/runs/cancel_switch.h"
#include "optimizers/runs/families.h"
#include "optimizers/runs/ingest.h"
#include "optimizers/runs/models.h"
#include "storage/app_event.h"
#include "storage/committed_events.h"
#include "storage/database.h"
#include "storage/journal.h"

namespace orvex::visual_registry {
class VisualRegistry;
struct VisualReadyRequest;
}
namespace orvex::plugins {
class OptimizerManager;
}
namespace orvex::diagnostics {
class DiagnosticsService;
}

namespace orvex::optimizers {

namespace cloud {
class CloudOptimizerClient;
}
struct ControlState;

/// What an append returns: the run as written and the event journaled for it.
struct AppendOutcome {
  OptimizerRunRecord run;
  storage::AppEvent event;
  /// The events not stored because the run already held its ending.
  std::size_t after_ending = 0;
};

/// A run and the journaled event an operation returns to its caller (who publishes it).
struct RunOutcome {
  OptimizerRunRecord run;
  std::optional<storage::AppEvent> event;
};

/// How long a cancel the store refused waits for the run's worker to record it instead.
inline constexpr std::chrono::milliseconds kCancelRecordWait{10000};

/// The most readiness waits (OptimizerService::await_visual_ready) open at once.
inline constexpr std::size_t kMaxReadinessWaits = 16;

class OptimizerService : public EventAppender {
 public:
  /// How many bytes the runs' projections kept in memory may hold together; the least recently
  /// used go first (a run whose projection alone is larger is replayed on every read).
  static constexpr std::size_t kProjectionCacheBytes = 64u << 20;

  OptimizerService(storage::Database database, storage::EventJournal journal, visual_registry::VisualRegistry* visuals,
                   storage::CommittedEvents events, std::shared_ptr<plugins::OptimizerManager> manager);

  /// Fills the diagnostics slot once; later calls change nothing and return false.
  bool attach_diagnostics(std::shared_ptr<diagnostics::DiagnosticsService> service) const;
  /// The diagnostics service, once attached.
  std::shared_ptr<diagnostics::DiagnosticsService> diagnostics() const;
  /// Tells the user what an operation left out without failing it: a warning diagnostic of
  /// component "optimizers" (`name`, `code`, `details`), or a line on standard error before the
  /// diagnostics service is attached.
  void tell(const std::string& name, const std::string& code, const std::string& message,
            nlohmann::json details) const;
  /// The optimizer runtime manager shared with the application (may be null without one).
  const std::shared_ptr<plugins::OptimizerManager>& manager() const;
  visual_registry::VisualRegistry* visuals() const;

  /// Writes the record whole in its own transaction and returns it unchanged. Journals nothing.
  OptimizerRunRecord persist_run(OptimizerRunRecord run) const;
  /// Changes the run as stored now in one transaction (read, `change`, write) and journals
  /// "optimizer.run.updated" {"optimizerRunId", "status", "cursorSeq"}, sent after COMMIT, so a
  /// worker's status change never writes back a stale copy of the run. Returns the run as
  /// written. Fails with "optimizer run not found" or what `change` throws, writing nothing.
  OptimizerRunRecord update_run(const std::string& run_id,
                                const std::function<void(OptimizerRunRecord&)>& change) const;

  /// The stored run; fails with "optimizer run not found".
  OptimizerRunRecord get(const std::string& run_id) override;
  OptimizerRunRecord get_run(const std::string& run_id) const;

  /// The runs the query selects, most recently written first (listing.h).
  std::vector<OptimizerRunRecord> list(const OptimizerQuery& query) const;
  /// Every edge from or to `id`, oldest first; empty for an unknown id.
  std::vector<OptimizerRelationship> relationships(const std::string& id) const;

  /// Asks the user's paid-compute approval for what a cloud run's configuration declares, and
  /// returns the grant; throws when it is refused or cannot be asked.
  using PaidComputeApprover = std::function<PaidComputeGrant(const approvals::PaidCompute& asked)>;

  /// Creates a run for a page command or a loopback route: refuses a summary that sets one of
  /// kApplicationSummaryKeys ("summary key `{key}` is set by the application"). A cloud run
  /// spends paid compute: its configuration must declare an enforceable cap ("cloud optimizer
  /// configuration does not declare an enforceable paid-compute cap"), `approve` is asked for it
  /// before anything is sent (none given: refused), a grant below that cap is refused (the cloud
  /// runs what its configuration says), and the grant is recorded on the mirrored run as
  /// usage.extra "paidComputeApproval". Every other source as create_internal.
  RunOutcome create(const OptimizerCreateRequest& request, const PaidComputeApprover& approve = {}) const;
  /// Creates a run, the first that applies: `seedFixture` seeds that fixture; `localPath`
  /// imports; source "cloud" (any case) is refused (only an approved create makes a cloud run);
  /// otherwise a plain local run in
  /// status "queued", stored with its "started_from" edge (with a sessionRef) and its
  /// "optimizer.run.created" event in one transaction, then given its live visual unless
  /// `openVisual` is false. The event is returned, not sent. Refuses "algorithm_id is required"
  /// and an explicit id that names a stored run ("optimizer run `{id}` already exists").
  RunOutcome create_internal(const OptimizerCreateRequest& request) const;
  /// Stores the named demonstration fixture afresh (record reset, cursor 0, earlier event rows
  /// dropped, its live visual reference kept), appends its events and opens its live visual, so
  /// seeding again ends as the first seeding did. Returns the run and the
  /// append's event (already sent). Throws "unknown optimizer fixture: {name}" before writing.
  RunOutcome seed_fixture(const std::string& name, const std::optional<std::string>& session_ref) const;

  /// Imports the run whose event feed lies at `request.path` (a workspace folder or an events
  /// file, read on a task thread; with `allowed_root`, only inside that folder): stores it as
  /// "running" with cursor 0 (and its "started_from" edge), appends the normalized events, gives
  /// a ro-ro run one state batch of the hosted service when that answers, and opens its live
  /// visual unless `openVisual` is false. Returns the run and the append's event (already sent).
  /// Importing a feed again starts its run over from the feed, keeping its visual; a stored run
  /// that was not imported is refused ("optimizer run `{id}` already exists"). Throws "no
  /// normalizable events found at {path}" and the reading errors before writing anything.
  RunOutcome import_local(const OptimizerImportLocalRequest& request,
                          const std::optional<std::filesystem::path>& allowed_root = std::nullopt) const;

  /// Submits a run to the cloud optimizer API (the body built from the request's algorithm,
  /// `cloudConfig`, `id` and `projectRef`), stores its mirror from the create's answer with
  /// `approval`, the grant of its paid compute, before anything is read back, and mirrors it with
  /// reconcile_cloud. A mirroring that fails then is reported ("cloud_run_first_read_failed") and
  /// leaves the stored run to its next refresh. Throws "cloud create requires cloudConfig", "cloud
  /// create requires config_toml or config_json", "cloud create response missing run_id", and the
  /// client's errors.
  RunOutcome create_cloud(const OptimizerCreateRequest& request,
                          const std::optional<nlohmann::json>& approval = std::nullopt) const;
  /// Makes or refreshes the local mirror of a cloud run: reads the run, writes its record (on the
  /// run as stored) and cursor row, copies one page of at most 2000 events after `afterSeq` (else
  /// the remembered "cloudEventSeq"), remembers the highest "seq" read, and opens the live visual
  /// when asked or when the run has none. An unavailable event page counts as empty. Every page,
  /// an empty one too, ends with the check of the run's paid-compute cap: a run found over it is
  /// marked, ended "cancelled" and cancelled on the cloud. A run so ended keeps its ending when
  /// the cloud still reports it running. Returns the run and the append's event (already sent),
  /// else the cap's ending's, else the visual's, else none.
  RunOutcome reconcile_cloud(const OptimizerReconcileRequest& request) const;
  /// Replaces how the cloud operations get their client (CloudOptimizerClient::from_config by
  /// default), for a test's fake service.
  void use_cloud_client(std::function<cloud::CloudOptimizerClient()> factory) const;

  /// Gives the run its live visual on first use (template by algorithm, one "optimizer_run"
  /// slot, a "primary" visual reference and a "visualized_by" edge), reuses it afterwards, and
  /// shows it in `session_id`, else the run's sessionRef. Returns the run as stored afterwards
  /// and the "visual.show" event, not sent.
  RunOutcome open_visual_in_session(const std::string& run_id, const std::optional<std::string>& session_id) const;

  /// The page's report that it replayed and subscribed to a run's live visual: stores the
  /// receipt under the run's summary "visualReadyReceipt" (a summary that is not an object starts
  /// over) in one immediate transaction on the run as stored, and returns it. Refuses an unknown
  /// run ("optimizer run not found"), an unknown visual ("visual not found: {id}") and a visual
  /// whose "optimizer_run" slot does not name the run.
  nlohmann::json record_visual_ready(const visual_registry::VisualReadyRequest& request) const;

  /// Pause ("running" to "paused") and resume ("paused" to "running"), checked against the run
  /// (validate_control) before anything is touched; a run whose family pauses it through a marker
  /// gets the marker written (pause) or removed (resume) first, and changed back when the status
  /// change fails. Pauses and resumes of one run are applied one at a time, so the marker always
  /// matches the stored status. Returns the run and its "optimizer.run.pause" or
  /// "optimizer.run.resume" event, not sent.
  RunOutcome pause(const std::string& run_id) const;
  RunOutcome resume(const std::string& run_id) const;
  /// Cancels a run: the worker of a run that registered a switch is signalled before anything is
  /// read or written ("local optimizer recipe is no longer running" when it has let go of its
  /// side, nothing written), then the run is checked and set "cancelled" while the switch map is
  /// held (a refusal of the rule still comes back); the worker ends the run's processes whatever
  /// the store can do. When the store cannot take the cancel (a full disk), the call waits up to
  /// kCancelRecordWait for the worker, which records the cancel as the run's ending once it gave
  /// the room back, and otherwise fails with "the run's processes were stopped, but its cancel
  /// could not be stored" over the store's failure ("are being stopped" while the worker is still
  /// at it); a cloud run
  /// is asked to cancel on the cloud (best effort) and mirrored again; a hosted fine-tuning or
  /// exploration run without a worker here is checked, cancelled at its service (a few tries) and
  /// ended "cancelled" with its ending, which holds the cancel as pending when the service did not
  /// confirm it; a run its follower gave up is ended at once, saying that the service was not
  /// told, its cancel pending. Every other run is set "cancelled". The event is returned, not sent.
  RunOutcome cancel(const std::string& run_id) const;
  /// Sends again the cancel a hosted run that ended here holds as pending (following.h), unless a
  /// worker here owns the run, and writes on the run what the tries found: confirmed, or the
  /// service says the run had ended there, the cancel is settled; otherwise it stays pending.
  /// A refresh and the start-up's settling call it; a failure to reach the store is thrown.
  void send_pending_cancel(const std::string& run_id) const;
  /// One control in one immediate transaction: load, validate_control, the new status (resume
  /// stamps a missing startedAt, cancel stamps finishedAt), the row, and the journal event
  /// "optimizer.run.{action}" {"optimizerRunId", "status"} in the run's session.
  RunOutcome command(const std::string& run_id, const std::string& action, const std::string& status) const;
  /// The cancel switch of a worker that runs inside the application, under its run id (an
  /// earlier one for the id is dropped, which closes it for its worker); and its removal.
  void register_local_recipe(const std::string& run_id, CancelSender sender) const;
  void unregister_local_recipe(const std::string& run_id) const;
  /// Whether a worker's switch is registered under the run id (its worker still runs).
  bool has_local_recipe(const std::string& run_id) const;
  /// Registers the switch only when none is registered under the run id, in one step: the claim
  /// of a run by the one start that may launch its worker. False when another holds it.
  bool claim_local_recipe(const std::string& run_id, CancelSender sender) const;

  /// Runs `body`, the worker of run `run_id`, on a task thread of its own. The stop token it is
  /// given is requested when the application stops (stop_workers): the worker then ends its
  /// processes with their groups, records how the run ended and returns. Throws "the
  /// application is stopping" once stop_workers began, and the pool's refusal.
  void spawn_worker(const std::string& run_id, std::function<void(std::stop_token)> body) const;
  /// Whether a worker of the run runs now.
  bool has_live_worker(const std::string& run_id) const;
  /// Whether a worker here owns the run: its switch is registered (from before the worker starts
  /// until it has let go) or its worker runs. Such a run's source is read, and its ending written,
  /// by its worker alone; a refresh leaves both to it.
  bool worker_owns_run(const std::string& run_id) const;
  /// The lock of the work that takes in what a run left and ends or reconciles it: a worker's
  /// ending and a refresh's reconciliation of the run's folder each hold it, so they never act on
  /// one run at the same time. Hold the pointer while locking it.
  std::shared_ptr<std::mutex> run_work_lock(const std::string& run_id) const;
  /// Throws "the application is stopping" once stop_workers began.
  void refuse_when_stopping() const;
  /// The folder of the records of the processes runs' workers start (run_processes.h):
  /// "processes" in the data root, which only the application writes.
  std::filesystem::path process_records_folder() const;
  /// At the application's exit: refuses workers from now on, asks every worker to stop and waits
  /// until all have returned or `limit` passed. Returns the runs whose workers still ran then.
  std::vector<std::string> stop_workers(std::chrono::milliseconds limit) const;
  /// Ends an unfinished run "interrupted" (event "optimizer.run.interrupted", error {"message",
  /// "reason"}): the application, not the run, ended its work. A run that has ended stays as it is.
  void end_interrupted(const std::string& run_id, const std::string& reason, const std::string& message) const;
  /// Gives a cancelled run its one ending event, "optimizer.run.cancelled" (id "{run}:cancelled",
  /// raw {"source": `source`}, the error `error` when given), unless it holds one or ended
  /// otherwise.
  void end_cancelled(const std::string& run_id, const std::string& source,
                     const std::optional<nlohmann::json>& error = std::nullopt) const;
  /// At start-up: settles every run of a recipe family that an earlier process left unfinished
  /// (written before this service began, no live worker; a prepared run still waiting for its
  /// viewer is left): a family that follows its runs again (RecipeFamily::resume) gets its
  /// worker back; for any other the processes it left running are ended (run_processes.h), what
  /// its folder holds is taken in and the run is ended "interrupted". A run that ended but whose
  /// family says it was left unsettled (RecipeFamily::left_unsettled: a cancel whose worker went
  /// before it took in the rest) is settled so too, whatever its status, and a cancelled one gets
  /// its cancelled ending. Returns the ids settled; a run that cannot be settled is reported on
  /// standard error and the rest go on. Then the keys kept for runs that have ended and that
  /// their family finds settled are forgotten (child_output.h), whatever left them behind.
  std::vector<std::string> settle_unfinished_runs() const;

  /// The algorithm list (four entries, evaluation last) and the recipe families' catalogs joined
  /// in table order. Neither fails.
  nlohmann::json list_algorithms() const;
  std::vector<nlohmann::json> list_recipes() const;
  /// Starts a recipe through the family that starts its id; "unknown optimizer recipe: {id}"
  /// before anything is written when none does, and "the application is stopping" once the
  /// workers were stopped. With `lowered` (an approved cap below the one the start asked for)
  /// the family's capped start holds the run to it; a family without one refuses ("optimizer
  /// recipe `{id}` cannot be held to a lower cap than it declares").
  RunOutcome start_recipe(const OptimizerRecipeRunRequest& request,
                          const std::optional<approvals::PaidComputeCap>& lowered = std::nullopt) const;
  /// What a start of the recipe asks the user to approve: its family's own request when the
  /// family gives one, else the cap of the entry's limits and the recipe's credentials. Throws
  /// the family's failure (an evaluation recipe whose bounds cannot be derived, say).
  RecipeApprovalRequest recipe_approval_request(const nlohmann::json& entry,
                                                const OptimizerRecipeRunRequest& request) const;
  /// Records a recipe start's paid-compute grant as usage.extra "paidComputeApproval" on the run
  /// as stored now, in one transaction, so events appended since the start are kept. Returns the
  /// run as written. Journals nothing.
  OptimizerRunRecord record_paid_compute_approval(const std::string& run_id, const nlohmann::json& approval) const;
  /// Replaces the recipe families (builtin_recipe_families() by default), for a test's families.
  void use_recipe_families(RecipeFamilies families) const;
  /// Stages evaluation candidates out of the session's workspace (eval_candidates::stage) and
  /// returns the set's manifest as written.
  nlohmann::json stage_eval_candidates(const eval_candidates::EvalStageCandidatesRequest& request) const;

  /// Brings the run up to date with where it executes: a cloud run is mirrored from its cursor
  /// (reconcile_cloud, its event dropped); any other run goes through the families that reconcile
  /// it (a hosted run that ended with its cancel pending sends it again, send_pending_cancel),
  /// then every slice is projected at its cursor and written to the slice cache. Returns the
  /// run as stored afterwards; journals nothing of its own.
  OptimizerRunRecord refresh(const std::string& run_id) const;

  /// The run's result document ("optimizer_result.v1"): the one stored in its summary under
  /// "optimizerResult", else one built from the run and the result files of its run directory
  /// (read only when that directory lies under a family's run root) and stored under that key in
  /// one transaction on the run as stored, which keeps anything appended meanwhile.
  nlohmann::json get_result(const std::string& run_id) const;

  /// Waits for the page's readiness receipt of the run's live visual: the run's summary
  /// "visualReadyReceipt" when it is not null, read at once and then every 50 ms until `timeout`
  /// (held to 50 ms .. 600 s) has passed; then "visual readiness receipt was not posted for
  /// `{id}`". A wait holds a connection of the tool loopback server, so at most
  /// kMaxReadinessWaits are open at once in the process (one more is refused at once with "too
  /// many readiness waits are open ...") and a wait ends as soon as `client_gone` says its caller
  /// hung up ("the caller of the readiness wait of `{id}` went away").
  nlohmann::json await_visual_ready(const std::string& run_id, std::chrono::milliseconds timeout,
                                    const std::function<bool()>& client_gone = {}) const;

  /// The runs the cloud optimizer API lists for the filters, each as the API gives it; a run
  /// whose "run_id" (else "id") breaks the run-id rule is skipped with a diagnostic naming it.
  std::vector<nlohmann::json> list_cloud(const std::optional<std::string>& algorithm,
                                         const std::optional<std::string>& status,
                                         std::optional<std::int64_t> limit) const;

  /// Appends the envelopes (ascending) to the run in one immediate transaction: an envelope of
  /// another run fails the whole batch with "event optimizer_run_id mismatch"; one whose id (its
  /// own, else "{run}:{number}") the run already holds is that event again and is neither stored
  /// nor folded, and gives its number back: the events with ids of their own after it in the
  /// batch move down by one, so the run's numbers stay without holes. Any other is stored above
  /// the run's cursor, under its own number, or, when that is taken and it has an id of its own,
  /// under the next number after the cursor (an event without an id at a taken number fails the
  /// batch: it cannot be told from a repeat). No event is dropped unsaid. Each stored envelope is
  /// folded into the run and moves its cursor; the run row and the cursor row are written and
  /// "optimizer.run.updated" {"optimizerRunId", "status", "cursorSeq"} journaled, also for a batch
  /// that adds nothing. After COMMIT the event is sent
  /// on the broadcast. An append that first marks the run's paid-compute approval with
  /// "receiptViolation" also ends the run "cancelled" with the error {"message": "paid-compute cap
  /// exceeded: {violationReason}"} in the same transaction, then stops the run's worker (its
  /// switch) or asks its service to cancel it, and reports a diagnostic (component "optimizers").
  /// A run's ending is its last event: a batch for a run that holds the event that ended it
  /// (holds_ending) stores nothing, whoever writes it, and is counted in `after_ending`, with a
  /// diagnostic ("optimizer_events_after_ending", saying how many) whenever more of them come
  /// than were last told for the run; the events that come with the ending in its own batch are
  /// stored. A batch
  /// that would end a run whose worker lives here is stored only after every process carrying
  /// the run's mark has been ended (end_run_marked_processes).
  AppendOutcome append(const std::string& run_id, const std::vector<OptimizerEventEnvelope>& events) const;
  OptimizerRunRecord append_events(const std::string& run_id,
                                   const std::vector<OptimizerEventEnvelope>& events) override;
  /// Makes a run's events from the run as it stands inside the append's transaction.
  using EventBuilder = std::function<std::vector<OptimizerEventEnvelope>(const OptimizerRunRecord& run)>;
  /// append of the events `build` makes from the run as stored inside the transaction: for events
  /// that are numbered or named after the run's cursor, or that depend on its status, which a read
  /// before the append could no longer match. `build` must not use the database; it may return
  /// nothing (the append then journals as an empty one does).
  AppendOutcome append_after_cursor(const std::string& run_id, const EventBuilder& build) const;
  /// A run's ending: append_after_cursor of what `build` makes (the ending event, and what must
  /// come with it, such as a failure's diagnostic), called only when the run, as the transaction
  /// finds it, has not ended; else nothing is appended (nor journaled when the run had already
  /// ended before). Whoever reads the run sees the ending and what comes with it, or neither, and
  /// an ending that came first stays. Returns whether it appended the ending.
  bool append_ending(const std::string& run_id, const EventBuilder& build) const;

  /// The stored envelopes above `after_seq`, ascending: at most 500, or `limit` held to 1..2000.
  std::vector<OptimizerEventEnvelope> events_after(const std::string& run_id, std::uint64_t after_seq,
                                                   std::optional<std::int64_t> limit) const;
  /// Whether the run holds a stored event with this id.
  bool has_event_id(const std::string& run_id, const std::string& event_id) const;
  /// Whether the run holds the event that ended it, after which nothing is stored.
  bool holds_ending(const std::string& run_id) const;
  /// The ids of every stored event of the run, however many it holds.
  std::unordered_set<std::string> event_ids(const std::string& run_id) const;
  /// Where the run's own source stands: the "sourceSequenceNumber" of its newest stored event
  /// that carries one (0 when none does), read without going through the whole log.
  std::uint64_t source_cursor(const std::string& run_id) const;
  /// The run's newest stored event of this type, if any.
  std::optional<OptimizerEventEnvelope> last_event_of_type(const std::string& run_id, const std::string& type) const;

  /// The run's slices replayed from its stored events up to `cursor` (only `slice_id` when
  /// given). Fails with "optimizer run not found".
  std::vector<OptimizerStateSlice> project_slices(const std::string& run_id, std::uint64_t cursor,
                                                  const std::optional<std::string>& slice_id) const;
  /// The bytes the projections kept in memory hold now, and a new bound on them (the default is
  /// kProjectionCacheBytes).
  std::size_t projection_cache_bytes() const;
  void limit_projection_cache(std::size_t bytes) const;

  /// One slice: at `at_seq` replayed from the log, else at the run's cursor from its projection.
  /// Fails with "state slice not found: {id}" when the run has no such slice.
  OptimizerStateSlice get_state(const std::string& run_id, const std::string& slice_id,
                                std::optional<std::uint64_t> at_seq) const;
  /// The slices whose id is in `slice_ids` (all without a list), in projection order.
  std::vector<OptimizerStateSlice> get_state_batch(const std::string& run_id,
                                                   const std::optional<std::vector<std::string>>& slice_ids,
                                                   std::optional<std::uint64_t> at_seq) const;

 private:
  struct Shared;

  const storage::Database& database() const;
  /// How the journal gives a session without a row its placeholder row.
  storage::SessionPlaceholder session_placeholder() const;
  /// The lock that serializes the live-visual openings of one run.
  std::shared_ptr<std::mutex> opening_lock(const std::string& run_id) const;
  RunOutcome create_local(const OptimizerCreateRequest& request) const;
  cloud::CloudOptimizerClient cloud_client() const;
  /// The families in use.
  std::shared_ptr<const RecipeFamilies> families() const;
  /// The family that pauses runs of this algorithm through a marker, if any.
  const RecipeFamily* pausing_family(const RecipeFamilies& families, const std::string& algorithm_id) const;
  void forget_keys_of_settled_runs(const RecipeFamilies& families) const;
  RunOutcome pause_or_resume(const std::string& run_id, bool pause) const;
  /// Journals "optimizer.run.updated" {"optimizerRunId", "status", "cursorSeq"} of `run` in the
  /// caller's transaction; it is sent with broadcast() after COMMIT.
  storage::AppEvent journal_run_updated(storage::Connection& conn, const OptimizerRunRecord& run) const;
  /// Sends a committed event on the runtime's broadcast channel.
  void broadcast(const storage::AppEvent& event) const;
  /// After an append that broke a paid-compute cap: stops the run's work and reports it.
  void stop_for_cap(const OptimizerRunRecord& run, const std::string& reason) const;
  /// Reports that `count` events came to the run after its ending and were not stored.
  void tell_after_ending(const std::string& run_id, std::size_t count) const;
  /// Notes that an append to the run failed in the store (`failure`, its text) or, with nothing,
  /// that one succeeded. A new failure is sent to the page as "optimizer.run.store_failed"
  /// {"optimizerRunId", "message"} without a journal row (none can be written), once for each
  /// text until an append succeeds.
  void tell_store_failure(const std::string& run_id, const std::optional<std::string>& failure) const;
  /// Checks the run's paid-compute caps on its usage as it stands (marking a breach) and, when
  /// this is the first breach (`broken_before` false), ends an unfinished run "cancelled" with the
  /// error {"message": "paid-compute cap exceeded: {reason}"}. Returns the reason of a first
  /// breach, for stop_for_cap after COMMIT.
  static std::optional<std::string> end_on_cap_breach(OptimizerRunRecord& run, bool broken_before);
  /// reconcile_cloud; for the first read of a run `just_created`, a 404 "run_not_found" fails
  /// the call instead of marking the mirror lost (the service has not caught up yet).
  RunOutcome reconcile_cloud(const OptimizerReconcileRequest& request, bool just_created) const;

  /// Makes the run's projection stand at `run.cursor_seq` (building it when needed).
  void bring_projection_to(const OptimizerRunRecord& run) const;
  /// Runs `use` on the run's projection at exactly `run.cursor_seq`, building it when needed; a
  /// projection that is ahead of `run` has `run` read again (a few times at most) first.
  template <class F>
  auto with_projection(OptimizerRunRecord& run, F&& use) const;

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ControlState> controls_;
};

}  // namespace orvex::optimizers
