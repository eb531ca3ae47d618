// ReportRegistry: the one writer of the report tables and the object through which the page
// commands reach reports. It creates and edits report drafts under the expected-revision guard,
// reads and lists them, archives and restores them, seals the current revision into an offline
// bundle in the content store, keeps experiments, the research log and review comments, and
// runs the visibility workflow whose approval shares, promotes or unpublishes a seal on the
// hosted artifact service (hosting.h).
//
// Every write runs in one immediate transaction on a fresh connection (Database::run_transaction)
// and journals its event there; create, update, seal and share return the event and never
// broadcast it: the caller sends it once the call has returned, so the page only hears of
// committed changes. Archive and restore journal their event only. Experiments, log entries,
// comments and visibility requests journal nothing.
//
// The registry holds immutable handles (the database path, the content store, the visual
// lookups) and is shared between threads without a lock. Operations block their caller on the
// database and the content store. Failures throw orvex::Error with plain messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "report_registry/visibility_claim.h"
#include "report_registry/visual_seals.h"
#include "reports/experiment_record.h"
#include "reports/report_record.h"
#include "reports/report_requests.h"
#include "reports/report_revision.h"
#include "reports/research_log.h"
#include "reports/review_comment.h"
#include "reports/seal_records.h"
#include "reports/visibility.h"
#include "storage/app_event.h"
#include "storage/content_store.h"
#include "storage/database.h"

namespace orvex::report_registry {

/// A committed write: the report as the operation leaves it (with the draft's edit digest), its
/// current revision as written, and the event it journaled, to be broadcast by the caller.
struct ReportChange {
  reports::ReportRecord report;
  reports::ReportRevision revision;
  storage::AppEvent event;
};

/// A seal and, when this call sealed, the event it journaled; a seal that existed already comes
/// back without one.
struct SealResult {
  reports::ReportSeal seal;
  std::optional<storage::AppEvent> event;
};

/// How long an approved visibility request may run its hosted step. Every hosted call is limited
/// to 90 seconds and an approval makes at most six, so a request that is still "approved" after
/// this long was interrupted.
inline constexpr std::chrono::minutes kApprovedStaleAfter{15};
inline constexpr std::string_view kInterruptedMessage = "visibility request was interrupted before its hosted step finished";

class ReportRegistry {
 public:
  /// A registry over `database` and `store`; `visuals` pins visual blocks while sealing (without
  /// it, visual and diagram blocks are sealed as missing evidence).
  ReportRegistry(storage::Database database, storage::ContentStore store,
                 std::shared_ptr<const VisualSeals> visuals = nullptr);

  const storage::Database& database() const { return database_; }
  const storage::ContentStore& content_store() const { return store_; }

  // --- reports and revisions ------------------------------------------------------------------

  /// A new report with revision 1 and "report.created". Throws "report id must start with rep_",
  /// a block's refusal, or the database's error for a taken id; nothing is written then.
  ReportChange create(const reports::ReportCreateRequest& request) const;
  /// Applies `request` to the current draft, or to a new draft after a sealed revision, and
  /// journals "report.updated"; reads, checks and writes in one transaction. Throws "report does
  /// not exist", "archived reports must be restored before editing", "report revision conflict:
  /// expected {n}, current {m}", "report revision conflict: revision {n} changed since it was
  /// read" (a base digest that is no longer the current revision's), a block's refusal or
  /// "sealed report revisions are immutable"; nothing is written then.
  ReportChange update(std::string_view report_id, const reports::ReportUpdateRequest& request) const;
  /// Changes the current revision's blocks as `edit` makes them from the stored ones, within the
  /// write transaction (so no other write comes in between, and concurrent edits of other blocks
  /// all stay), otherwise as `update` with only `expected_revision` as its guard does. `edit` may
  /// throw to refuse; nothing is written then.
  using BlockEdit = std::function<std::vector<reports::ReportBlock>(std::vector<reports::ReportBlock>)>;
  ReportChange edit_blocks(std::string_view report_id, const BlockEdit& edit,
                           std::optional<std::int64_t> expected_revision = std::nullopt) const;
  /// Throws "report does not exist".
  reports::ReportRecord get(std::string_view report_id) const;
  std::vector<reports::ReportRecord> list(const reports::ReportQuery& query) const;
  /// The revision `revision`, or the current one. Throws "report does not exist" or "report
  /// revision does not exist".
  reports::ReportRevision get_revision(std::string_view report_id, std::optional<std::int64_t> revision) const;
  /// Sets or clears the archive time and journals "report.archived" or "report.restored"
  /// (never broadcast). Throws "report does not exist".
  reports::ReportRecord set_archived(std::string_view report_id, bool archived) const;

  // --- seals ----------------------------------------------------------------------------------

  /// Seals revision `revision`, which must be the report's current one: freezes the appendix
  /// blocks, pins visual blocks, builds and scans the bundle and, in one transaction, stores its
  /// three files, the sealed revision, the report head, the seal row and "report.sealed". A
  /// revision that is sealed already returns its newest seal without writing anything; a bundle
  /// whose receipt is stored already returns the stored row. With `base_digest` (the edit digest
  /// of the draft the caller saw) a draft that no longer has it is refused with "report revision
  /// conflict: revision {n} changed since it was read", so nothing the caller never saw is
  /// sealed. The final transaction checks that the draft is still the one the bundle was built
  /// from: a write made while the bundle was built is never undone, the seal is refused with
  /// "report revision conflict: revision {n} changed while it was being sealed" instead (nothing
  /// sealed and nothing stored; seal again to include it). Throws the first refusal.
  SealResult seal(std::string_view report_id, std::int64_t revision,
                  const std::optional<std::string>& base_digest = std::nullopt) const;
  /// The newest seal of that revision, or nothing.
  std::optional<reports::ReportSeal> seal_for_revision(std::string_view report_id, std::int64_t revision) const;
  /// The seal with that receipt digest and its three files. Throws "report seal does not exist",
  /// "sealed report index.html must be UTF-8", the content store's or the parser's error.
  reports::ReportSealBundle get_seal(std::string_view receipt_digest) const;
  /// One report's seals (highest revision first, newest first within one), or every seal
  /// (newest first).
  std::vector<reports::ReportSeal> list_seals(const std::optional<std::string>& report_id) const;
  /// The two seals side by side; the right one is read only when the left one was found.
  reports::ReportRevisionCompare compare_seals(std::string_view left, std::string_view right) const;

  // --- experiments, research log, comments ----------------------------------------------------

  /// Creates or replaces an experiment of the report. Throws "report does not exist" or
  /// "experiment {id} belongs to another report".
  reports::ExperimentRecord upsert_experiment(std::string_view report_id,
                                              const reports::ExperimentRecordUpsert& upsert) const;
  std::vector<reports::ExperimentRecord> list_experiments(std::string_view report_id) const;
  /// Appends the next numbered entry. Throws the append's checks, "report does not exist" or
  /// "research log supersession target is missing".
  reports::ResearchLogEntry append_research_log(std::string_view report_id,
                                                const reports::ResearchLogAppend& append) const;
  std::vector<reports::ResearchLogEntry> list_research_log(std::string_view report_id) const;
  /// Throws the body checks or the database's error for a missing revision.
  reports::ReportComment create_comment(std::string_view report_id, std::int64_t revision,
                                        const reports::ReportCommentCreate& request) const;
  std::vector<reports::ReportComment> list_comments(std::string_view report_id,
                                                    std::optional<std::int64_t> revision) const;

  // --- visibility requests --------------------------------------------------------------------

  /// Opens a pending request on the report's current sealed revision, expiring in 24 hours.
  reports::ReportVisibilityRequest request_visibility(std::string_view report_id,
                                                      const reports::ReportVisibilityRequestCreate& create) const;
  std::vector<reports::ReportVisibilityRequest> list_visibility_requests(
      const std::optional<std::string>& report_id) const;
  /// Records an approval or a denial made at `decided_at`. A request past its expiry is stored
  /// as "expired" and refused; one whose report moved on is refused unchanged.
  reports::ReportVisibilityRequest decide_visibility(std::string_view request_id, bool approve,
                                                     std::string_view decided_by,
                                                     std::chrono::system_clock::time_point decided_at) const;
  /// Records the outcome of an approved request: "executed", or "failed" with `error`. A request
  /// that recovery marked interrupted takes the outcome its hosted step really had.
  reports::ReportVisibilityRequest finish_visibility(std::string_view request_id,
                                                     const std::optional<std::string>& error) const;
  /// Records every request left "approved" for longer than kApprovedStaleAfter before `now` whose
  /// step no running process claims as "failed" with kInterruptedMessage (its hosted step was cut
  /// short, e.g. by a restart). Returns how many were recovered. The desktop runs it once at its
  /// own start; other programs on the same data root never do.
  std::size_t recover_interrupted_visibility(std::chrono::system_clock::time_point now) const;
  /// Claims the hosted step of `request_id` for this process (see VisibilityStepClaim); nullopt
  /// while another claim on it is held.
  std::optional<VisibilityStepClaim> claim_visibility_step(std::string_view request_id) const;

  // --- uploads --------------------------------------------------------------------------------

  std::optional<reports::ReportUpload> upload_status(std::string_view receipt_digest) const;
  void write_upload(const reports::ReportUpload& upload) const;

 private:
  ReportChange write_update(std::string_view report_id, const reports::ReportUpdateRequest& request,
                            const BlockEdit* edit) const;

  storage::Database database_;
  storage::ContentStore store_;
  std::shared_ptr<const VisualSeals> visuals_;
};

/// The event's JSON form (as loopback replies and the page's events carry it).
nlohmann::json event_json(const storage::AppEvent& event);

}  // namespace orvex::report_registry
