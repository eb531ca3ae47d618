// VisualRegistry: the one writer of the visual tables, and the object through which the page
// commands, the tool loopback server's visual routes, the optimizer service and the report
// registry reach visuals. It creates visuals from templates, revises, saves, forks and archives
// them, draws diagram visuals to stored SVG renditions, asks the page to show a visual and hands
// out sources and renditions. CoreRuntime builds one and shares it for the life of the
// application.
//
// Every write runs in one immediate transaction on a fresh connection (Database::run_transaction)
// and journals its event there; the operation returns the event and never broadcasts it: the
// caller sends it with broadcast_visual_event (events.h) once the call has returned, so the page
// only hears of committed changes. The render events ("visual.render_requested",
// "visual.rendered", "visual.render_failed") are journaled only.
//
// The registry holds immutable handles (the database path, the content store, the render child)
// and a set-once diagnostics slot, so it is shared between threads without a lock. Operations
// block their caller: database jobs and Mermaid drawings run on the caller's task thread when it
// has one, else on a task thread of the process pool; a drawing takes at most about three
// seconds (the render child's limit). Failures throw orvex::Error with plain messages.
#pragma once

#include <atomic>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "artifacts/renditions.h"
#include "storage/app_event.h"
#include "storage/content_store.h"
#include "storage/database.h"
#include "visual_registry/live_streams.h"
#include "visual_registry/seal_lookup.h"
#include "visuals/annotation.h"
#include "visuals/bindings.h"
#include "visuals/mermaid_render.h"
#include "visuals/seal_records.h"
#include "visuals/visual_record.h"
#include "visuals/visual_requests.h"

namespace orvex::diagnostics {
class DiagnosticsService;
}

namespace orvex::visual_registry {

/// The three templates whose content is diagram source: checked, drawn and served as source.
inline constexpr std::string_view kMermaidTemplate = "diagram.mermaid.v1";
inline constexpr std::string_view kMermaidMediaType = "text/vnd.mermaid";
/// The content-store kind of visual source text.
inline constexpr std::string_view kSourceStoreKind = "blobs";

/// A committed write: the visual as the operation leaves it and the event it journaled, to be
/// published by the caller.
struct VisualChange {
  visuals::VisualRecord visual;
  storage::AppEvent event;
};

/// A committed annotation and its "visual.annotation.created" event.
struct AnnotationChange {
  visuals::VisualAnnotation annotation;
  storage::AppEvent event;
};

/// A seal and its "visual.sealed" event.
struct SealChange {
  visuals::VisualSeal seal;
  storage::AppEvent event;
};

/// The end of a share: the upload row and, when this call committed it, its event.
struct ShareChange {
  visuals::VisualUpload upload;
  /// "visual.upload.committed"; absent when the seal was committed before (nothing was sent).
  std::optional<storage::AppEvent> event;
};

class VisualRegistry final : public SealLookup {
 public:
  /// A registry over `database` and `store`, without diagnostics. Mermaid diagrams are drawn by
  /// `render_child` started in its hidden render mode, bounded by `render_limits`; an empty path
  /// means the running executable (and ORVEX_MERMAID_IN_PROCESS is honoured).
  VisualRegistry(storage::Database database, storage::ContentStore store, std::filesystem::path render_child = {},
                 WorkLimit render_limits = visuals::mermaid::kChildLimits);

  ~VisualRegistry() override = default;
  VisualRegistry(const VisualRegistry&) = delete;
  VisualRegistry& operator=(const VisualRegistry&) = delete;

  /// Fills the diagnostics slot; only the first call has an effect. Until then the registry makes
  /// no diagnostics.
  void attach_diagnostics(std::shared_ptr<diagnostics::DiagnosticsService> service);

  const storage::Database& database() const { return database_; }
  const storage::ContentStore& content_store() const { return store_; }

  // --- the store ------------------------------------------------------------------------------

  /// The visual of `id` (not validated). Throws "visual not found: {id}".
  visuals::VisualRecord get(std::string_view id) const;
  /// The visual of `id` as the page and the agent read it: get, after drawing once more a
  /// Mermaid visual whose drawing failed for a time limit (a machine too busy, most likely) when
  /// that drawing was not itself such a second try (redraw_unfinished). While another read is
  /// drawing it again, the visual is returned as stored.
  visuals::VisualRecord read(std::string_view id) const;
  /// The visuals matching `query` (visual_store.h's list_visuals).
  std::vector<visuals::VisualRecord> list(const visuals::VisualQuery& query) const;

  // --- creation -------------------------------------------------------------------------------

  /// Creates a visual from `request`: resolves its template, settles id, title, renderer kind,
  /// canonical bindings, content and metadata (the reserved members of keep_reserved are not
  /// taken from outside), writes the visual, its first revision and "visual.created" in one
  /// transaction, reports bindings of an older shape, and draws a diagram visual before
  /// returning. The returned visual is the drawn one; a drawing that fails, for whatever reason,
  /// is recorded in the visual ("renderStatus" "failed") and does not fail the call, because the
  /// visual is committed by then. Throws the first refusal before anything is written.
  VisualChange create(const visuals::VisualCreateRequest& request) const;

  /// After a committed write: one line on standard error and, with diagnostics attached, one
  /// "visual_bindings_upgraded" diagnostic, when `shape` is an upgraded one; nothing for
  /// canonical bindings. Never fails.
  void report_bindings_upgrade(std::string_view visual_id, std::int64_t revision,
                               const std::optional<std::string>& session_id, std::string_view template_id,
                               visuals::BindingsShape shape, const std::vector<std::string>& slots) const;

  // --- update and revisions -------------------------------------------------------------------

  /// Changes the visual: header fields in place; content, bindings or metadata also open a new
  /// revision unless `bumpRevision` is false. New diagram source is checked first and drawn
  /// again after the commit (a failed drawing is recorded, as in create). Reserved metadata
  /// members are kept as stored, except those named in `owned`, which the caller writes (the
  /// review routes own "authoringReviews" and "qualityGate", save "tsxDigest" and "tsxPath").
  /// Throws "invalid visual id", "visual not found: {id}" or a check's refusal; nothing is
  /// written then.
  VisualChange update(std::string_view id, const visuals::VisualUpdateRequest& request,
                      std::initializer_list<std::string_view> owned = {}) const;

  /// The visual's revisions, newest first; empty for an unknown id.
  std::vector<visuals::VisualRevision> revisions(std::string_view id) const;

  // --- save, fork, archive --------------------------------------------------------------------

  /// Stores `tsx` (or the default module of tsx_stub.h) as the visual's new content through
  /// update: status saved, renderer kind tsx, a new revision, and "tsxDigest" and "tsxPath" in
  /// an object metadata.
  VisualChange save(std::string_view id, const std::optional<std::string>& tsx) const;
  /// A new draft visual made from the visual's template, bindings, content (when readable as
  /// UTF-8) and origin, titled `title` or "{title} (fork)", in `session_id` or the source's
  /// session, with metadata {"forkedFrom", "forkedRevision"}.
  VisualChange fork(std::string_view id, const std::optional<std::string>& title,
                    const std::optional<std::string>& session_id) const;
  /// Sets the status to archived without opening a revision.
  VisualChange archive(std::string_view id) const;

  // --- rendering ------------------------------------------------------------------------------

  /// Draws a diagram visual by its template; any other template throws "visual {id} has no
  /// dedicated renderer". Returns the visual as stored afterwards.
  visuals::VisualRecord render_visual(std::string_view id) const;
  /// Draws a Mermaid visual in the render child. A drawing that fails (renderer error, crash,
  /// kill, time-out) is recorded: "renderStatus" "failed" with "renderError", the event
  /// "visual.render_failed" and a "visual_render_failed" diagnostic; the call succeeds. A
  /// success stores the SVG under "previews", two rendition rows ("pane", "thumbnail") of the
  /// current revision, the preview digest and "renderStatus" "ready", and journals
  /// "visual.rendered". Refusals before drawing, an SVG refused by validate_svg_bytes and
  /// storage errors throw and store nothing. The commit writes only the preview digest, the
  /// render members of the metadata (over the metadata stored at that moment) and the update
  /// time; a drawing whose source was replaced meanwhile is dropped, the newer source's own
  /// render being the one that counts.
  visuals::VisualRecord render_mermaid(std::string_view id) const;
  /// The same for systems scenes, drawn in process by the scene renderer.
  visuals::VisualRecord render_systems(std::string_view id) const;
  /// Draws again, one after another and oldest first, every diagram visual whose metadata still
  /// says "renderStatus" "queued" (a process that ended between a visual's commit and its
  /// drawing leaves it so), and every Mermaid visual whose drawing failed for a time limit and
  /// was not a second try already. Each is drawn as after a write (a failed drawing is recorded
  /// as failed; a second try that fails is marked "renderRetried", so it is not tried a third
  /// time); one whose drawing cannot be recorded is reported on standard error and the rest go
  /// on. Returns how many it drew. Run once at start-up.
  std::size_t redraw_unfinished() const;

  /// Emits one diagnostic about `visual` (severity error, component "visual-registry") with the
  /// visual's ids as correlation and `details` (an object, else {}) plus "template_id". Nothing
  /// while no diagnostics service is attached; never fails.
  void diagnose_visual(const visuals::VisualRecord& visual, std::string_view event, std::string_view code,
                       std::string_view message, const nlohmann::json& details) const;

  // --- display and content --------------------------------------------------------------------

  /// Journals "visual.show" {visualId, revision, title, templateId} in `session_id` or else the
  /// visual's session, and returns the visual unchanged with the event.
  VisualChange show(std::string_view id, const std::optional<std::string>& session_id) const;
  /// The stored source of a diagram visual as an asset of format "source". Throws "visual {id}
  /// does not expose canonical renderer source" for other templates and "visual is missing
  /// canonical source" without content.
  artifacts::VisualAsset visual_source(std::string_view id) const;

  // --- renditions -----------------------------------------------------------------------------

  /// The renditions of the visual's current revision, by format, theme and size class.
  std::vector<artifacts::VisualRendition> list_renditions(std::string_view id) const;
  /// One rendition of the current revision with its bytes, drawn on demand when missing.
  /// Defaults: format "svg" ("png" is answered with svg), the family's theme, size "pane".
  /// Throws "visual {id} has no SVG rendition renderer", "unsupported rendition theme {theme}",
  /// the lookup's refusals after one render, or the render's error.
  artifacts::VisualAsset visual_rendition(std::string_view id, const std::optional<std::string>& format,
                                          const std::optional<std::string>& theme,
                                          const std::optional<std::string>& size_class) const;

  // --- annotations ----------------------------------------------------------------------------

  /// Every annotation of the visual over all its revisions, tombstoned ones included, by
  /// creation time and then id; empty for an unknown id.
  std::vector<visuals::VisualAnnotation> annotations(std::string_view visual_id) const;
  /// Pins a new annotation to an existing revision of the visual. Checks the kind, the selector
  /// and the body, that the revision exists ("visual annotation target revision does not
  /// exist") and that a given source digest is the revision's content or bindings digest; a
  /// superseded annotation must be a live one of the same visual ("annotation supersession
  /// target is missing or stale") and is tombstoned in the same transaction.
  AnnotationChange create_annotation(std::string_view visual_id, const visuals::VisualAnnotationCreate& request) const;

  // --- seals ----------------------------------------------------------------------------------

  /// Seals `revision` of the visual (artifacts/seal.h): the quality gate, the bundle with the
  /// live annotations of that revision and earlier ones, its files, the row and "visual.sealed".
  /// Sealing an unchanged revision again journals another event and returns the stored row, as
  /// first sealed.
  SealChange seal(std::string_view visual_id, std::int64_t revision) const;
  visuals::VisualSealBundle get_seal(std::string_view receipt_digest) const override;
  std::vector<visuals::VisualSeal> list_seals(const std::optional<std::string>& visual_id) const override;
  /// The digest of the overlay a seal of `revision` would carry; the visual is not looked up.
  std::string overlay_digest(std::string_view visual_id, std::int64_t revision) const;

  // --- hosted sharing -------------------------------------------------------------------------

  /// Uploads the seal's bundle to the hosted artifact service at `backend_url` with `api_key`
  /// (artifacts/upload.h), unless its upload is committed already. Shares of one seal run one
  /// after the other, and a committed upload row is never replaced. A failure leaves the row
  /// "failed" and is thrown.
  ShareChange share_seal(std::string_view receipt_digest, std::string_view backend_url,
                         const std::optional<std::string>& api_key) const;
  /// The seal's upload row, or nothing when it was never shared.
  std::optional<visuals::VisualUpload> upload_status(std::string_view receipt_digest) const;
  /// Stores one upload record (a committed row stays as it is).
  void write_upload(const visuals::VisualUpload& upload) const;
  /// Fetches and checks the bundle of a private publication on the backend's origin.
  visuals::VisualSealBundle open_shared_url(std::string_view publication_url, std::string_view backend_url,
                                            std::string_view api_key) const;

  // --- live streams ---------------------------------------------------------------------------

  /// Fetches one page of rows from a poll URL that the visual's bindings declare and returns the
  /// endpoint's JSON reply unchanged. One GET with "after" and the held limit appended to the
  /// URL's query, no redirects, at most 10 seconds and kMaxPollReplyBytes; every poll of a known
  /// visual ends with one "container-stream" diagnostic. Throws "visual not found: {id}", "visual
  /// stream poll URL is not declared on this visual; the visual declares {n} live stream(s)", or
  /// the fetch's failure (a transport error, "HTTP status ... for url (...)", a body that is not
  /// JSON).
  nlohmann::json poll_stream(const VisualStreamPollRequest& request) const;

 private:
  struct Drawing;
  enum class Family;

  /// How a drawing came about: a plain request, a committed write (every failure is recorded
  /// in the visual instead of thrown), or the second try after a time limit (recorded the same
  /// way, and marked so that it is the last).
  enum class Occasion { request, after_write, retry };

  /// Draws `id` as a visual of `family`.
  visuals::VisualRecord render(std::string_view id, Family family, Occasion occasion) const;
  /// Draws the committed visual when its template is a diagram template.
  visuals::VisualRecord render_after_write(const visuals::VisualRecord& visual,
                                           Occasion occasion = Occasion::after_write) const;
  visuals::VisualRecord draw_and_commit(const visuals::VisualRecord& visual, Family family, Occasion occasion) const;
  /// True for a Mermaid visual whose last drawing failed for a time limit and was a first try.
  static bool awaits_retry(const visuals::VisualRecord& visual);
  visuals::VisualRecord record_failure(const visuals::VisualRecord& visual, const Drawing& drawing,
                                       const std::string& message) const;
  bool commit_render(const Drawing& drawing, const std::optional<std::string>& failure) const;
  diagnostics::DiagnosticsService* diagnostics() const;

  storage::Database database_;
  storage::ContentStore store_;
  std::filesystem::path render_child_;
  WorkLimit render_limits_;
  /// The visuals a read is drawing again at this moment.
  mutable std::mutex retrying_mutex_;
  mutable std::set<std::string, std::less<>> retrying_;
  std::once_flag diagnostics_once_;
  std::shared_ptr<diagnostics::DiagnosticsService> diagnostics_;
  std::atomic<bool> diagnostics_set_{false};
};

}  // namespace orvex::visual_registry
