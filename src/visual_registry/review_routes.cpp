// The review loop of the visual routes: the review window, capture receipts, the authoring
// brief, screenshot-backed reviews and the readiness gate that sealing requires.
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <unistd.h>

#include "artifacts/scene.h"
#include "artifacts/scene_validation.h"
#include "core/base64.h"
#include "core/error.h"
#include "core/files.h"
#include "core/json.h"
#include "core/json_members.h"
#include "core/keyed_locks.h"
#include "core/text.h"
#include "core/time.h"
#include "instance/instance.h"
#include "visual_registry/review_routes.h"
#include "visual_registry/routes.h"
#include "visual_registry/visual_registry.h"

namespace orvex::visual_registry {

using nlohmann::json;
using orvex::json::exact_i64;
using orvex::json::member;
using orvex::json::text_member;

namespace {

// Label under which this file asks the review window object about the desktop window; the snapshot
// and resize calls use no other label.
constexpr std::string_view kMainWindow = "main";
// Bounds in logical pixels, both ends included: 320x400 and 2400x1800 pass. Resizing and the
// snapshot route test the same four values, so a size accepted by one is within range for the
// other. The error texts spell the numbers out and have to be changed together with them.
constexpr double kMinWidth = 320, kMaxWidth = 2400, kMinHeight = 400, kMaxHeight = 1800;

// Review and ready requests of one visual run one after the other.
KeyedLocks review_locks;

// The size the last resize found before it resized: a restore to it may lie outside the review
// bounds (a window larger than 2400x1800 goes back to its own size).
std::mutex restore_mutex;
// Guarded by restore_mutex and shared by the whole process. Empty until the first in-bounds resize
// succeeds; each later one overwrites it, so only the size before the latest such resize is
// remembered.
std::optional<std::pair<double, double>> restorable_size;

// Divides device pixels by the display scale and rounds to the nearest whole pixel: 2880 at scale
// 2 gives 1440, and 1001 at scale 1.5 gives 667. A negative result becomes 0. The scale must
// already be known to be above zero, which both callers test first.
std::int64_t to_logical(std::int64_t physical, double scale) {
  double value = std::round(static_cast<double>(physical) / scale);
  return value < 0 ? 0 : static_cast<std::int64_t>(value);
}

// A non-negative JSON integer (written without fraction).
std::optional<std::uint64_t> exact_u64(const json* value) {
  // A null pointer stands for an absent member, so callers can pass the result of member()
  // straight in. 800.0 is a floating-point number in JSON and is refused, even though its value is
  // whole.
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // The library keeps signed and unsigned integers apart. Reading the unsigned kind directly keeps
  // values above the signed 64-bit maximum intact.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  std::int64_t signed_value = value->get<std::int64_t>();
  // The cast below would turn -1 into 18446744073709551615, which would pass any minimum size
  // test.
  if (signed_value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(signed_value);
}

// Computed on each call from the instance's data root; reviews and snapshots must agree on this
// one folder.
std::filesystem::path capture_folder() { return instance::data_root() / kCaptureFolderName; }

// The scene text of a systems visual, for its automated findings.
std::string scene_text(const VisualRegistry& visuals, const std::string& id, std::string_view stage) {
  // `stage` only names the caller in the error texts ("authoring" or "readiness"). The result is
  // decoded and known to be UTF-8, as the findings check takes text and not raw bytes.
  artifacts::VisualAsset source = visuals.visual_source(id);
  std::string bytes;
  try {
    bytes = base64_decode(source.base64);
  } catch (const Error& failure) {
    throw Error("systems " + std::string(stage) + " source must be base64").caused_by(failure);
  }
  if (!is_valid_utf8(bytes)) throw Error("systems " + std::string(stage) + " source must be UTF-8");
  return bytes;
}

// Returns a copy that is certain to be an object. Callers assign members by name, which the JSON
// library refuses on an array or a plain value, so metadata of another kind starts again as an
// empty object.
json metadata_object(const visuals::VisualRecord& visual) {
  return visual.metadata.is_object() ? visual.metadata : json::object();
}

// Returns a copy of the recorded reviews. A missing member or one that is not an array counts as
// no reviews, so the first review of a visual needs no special case.
json reviews_of(const json& metadata) {
  const json* reviews = member(metadata, "authoringReviews");
  return reviews != nullptr && reviews->is_array() ? *reviews : json::array();
}

// Builds the update used by both the review and the ready route. The revision must stay as it is:
// reviews count only for the revision they name, so raising it here would make the review just
// recorded stale and leave mark_ready with nothing to select.
visuals::VisualUpdateRequest metadata_update(json metadata, visuals::VisualStatus status) {
  visuals::VisualUpdateRequest request;
  request.metadata = std::move(metadata);
  request.status = status;
  request.bump_revision = false;
  return request;
}

}  // namespace

const orvex::json::RecordSpec<VisualCaptureObservationReceipt>& capture_receipt_spec() {
  using R = VisualCaptureObservationReceipt;
  // Built once, on first use; the language makes that initialisation thread-safe, and callers then
  // share the same object by reference.
  static const orvex::json::RecordSpec<R> spec = orvex::json::RecordSpec<R>("VisualCaptureObservationReceipt")
                                              .field("schemaVersion", &R::schema_version)
                                              .field("visualId", &R::visual_id)
                                              .field("revision", &R::revision)
                                              .field("screenshotPath", &R::screenshot_path)
                                              .field("captureTime", &R::capture_time)
                                              .field("observations", &R::observations, rendered_visual_observation_spec())
                                              // The tool server writes the observation under this name.
                                              .alias("observation");
  return spec;
}

// Swaps the last extension for "observations.json" in the same folder: "wide.png" gives
// "wide.observations.json", "a.b.png" gives "a.b.observations.json", and a name without a dot gets
// one added. Whoever writes the receipt has to follow the same naming.
std::filesystem::path receipt_path(const std::filesystem::path& screenshot) {
  std::filesystem::path out = screenshot;
  std::string name = screenshot.filename().string();
  std::size_t dot = name.rfind('.');
  name = (dot == std::string::npos ? name + "." : name.substr(0, dot + 1)) + "observations.json";
  return out.replace_filename(name);
}

// Finds, reads and checks the receipt written beside a capture. It checks that the receipt belongs
// to the screenshot; comparing the visual id and revision is left to review_route, which knows the
// reviewed visual.
VisualCaptureObservationReceipt capture_observation_receipt(const std::string& screenshot,
                                                            const std::filesystem::path& capture_folder) {
  std::error_code error;
  // Canonical paths have links and ".." resolved, so the comparison is between real locations. The
  // file must lie directly in the folder, not in a subfolder.
  const std::filesystem::path real = std::filesystem::canonical(screenshot, error);
  // This call resets `error`, so a failure of the first one is no longer visible in it. That case
  // is still refused: a failed canonical() returns an empty path, whose parent cannot equal the
  // folder.
  const std::filesystem::path folder = std::filesystem::canonical(capture_folder, error);
  if (error || real.parent_path() != folder) {
    throw Error("visual review screenshot_path must be inside the review capture folder");
  }
  const std::filesystem::path receipt = receipt_path(screenshot);
  std::string bytes;
  try {
    // Beside a screenshot the agent's tool server named: a small JSON document.
    bytes = read_outside_file(receipt, 1 << 20);
  } catch (const Error& failure) {
    throw Error("visual review requires capture observations beside " + receipt.string()).caused_by(failure);
  }
  VisualCaptureObservationReceipt out;
  try {
    out = capture_receipt_spec().read(orvex::json::parse_value(bytes));
  } catch (const Error& failure) {
    throw Error("visual capture observation receipt is invalid").caused_by(failure);
  }
  // The path is compared as text, so the reviewer must pass the very spelling the receipt carries;
  // another spelling of the same file does not match.
  if (out.schema_version != kCaptureReceiptSchema || out.screenshot_path != screenshot) {
    throw Error("visual capture observation receipt does not match screenshot");
  }
  return out;
}

// Resizes the main window and replies with the logical size before and after. The caller can send
// the "previous" size back later to restore the window, even when that size is outside the review
// bounds.
nlohmann::json resize_review_window(contract::ReviewWindow& window, const nlohmann::json& input) {
  if (!window.has_window(kMainWindow)) throw Error("review capture requires the main Desktop window");
  const json* width_value = member(input, "width");
  if (width_value == nullptr || !width_value->is_number()) throw Error("review window width is required");
  const double width = width_value->get<double>();
  const json* height_value = member(input, "height");
  if (height_value == nullptr || !height_value->is_number()) throw Error("review window height is required");
  const double height = height_value->get<double>();
  // Only remembers the outcome; an out-of-bounds size is not refused until the remembered size has
  // been compared too.
  const bool within = width >= kMinWidth && width <= kMaxWidth && height >= kMinHeight && height <= kMaxHeight;
  {
    std::lock_guard hold(restore_mutex);
    // Exact comparison of doubles works here because the stored values are whole numbers, the same
    // ones the earlier reply gave as "previous". With a window of 3000x1900 resized to 1280x800, a
    // request for 3000x1900 is then accepted although it exceeds 2400x1800.
    const bool restore = restorable_size && restorable_size->first == width && restorable_size->second == height;
    if (!within && !restore) throw Error("review window must be within 320x400 and 2400x1800");
  }
  double scale = 0;
  try {
    scale = window.scale_factor(kMainWindow);
  } catch (const Error& failure) {
    throw Error("read display scale factor").caused_by(failure);
  }
  // Written as a negation so that NaN is refused along with zero and negative values; the scale is
  // a divisor from here on.
  if (!(scale > 0)) throw Error("read display scale factor");
  contract::PixelSize before;
  try {
    // Has to be read before set_size, since afterwards the old size can no longer be asked for.
    before = window.inner_size(kMainWindow);
  } catch (const Error& failure) {
    throw Error("read review window size").caused_by(failure);
  }
  const std::int64_t previous_width = to_logical(before.width, scale);
  const std::int64_t previous_height = to_logical(before.height, scale);
  try {
    window.set_size(kMainWindow, width, height);
  } catch (const Error& failure) {
    throw Error("resize review window").caused_by(failure);
  }
  // Runs only after set_size succeeded, so a failed resize leaves the remembered size alone. A
  // restore from outside the bounds does not write here either, which keeps that same size valid
  // if the request is repeated.
  if (within) {
    std::lock_guard hold(restore_mutex);
    restorable_size = std::pair<double, double>(static_cast<double>(previous_width), static_cast<double>(previous_height));
  }
  contract::PixelSize after;
  try {
    // Asked again instead of echoing the request, because the window system may settle on another
    // size. The reply's "current" is therefore what was measured.
    after = window.inner_size(kMainWindow);
  } catch (const Error& failure) {
    throw Error("read resized review window size").caused_by(failure);
  }
  return json{{"previous", {{"width", previous_width}, {"height", previous_height}}},
              {"current", {{"width", to_logical(after.width, scale)}, {"height", to_logical(after.height, scale)}}},
              {"scaleFactor", scale},
              {"windowLabel", kMainWindow},
              {"processId", window.process_id()}};
}

// The names a review must carry as true in its "checks". authoring_route publishes this list and
// ready_route enforces it, so both change together. Seven names apply to each template; ids
// starting with "diagram." add two, and a contract asking for at least one rendered frame adds
// imageReplay.
std::vector<std::string> required_authoring_checks(const visuals::TemplateMeta& meta) {
  std::vector<std::string> checks = {"rendered",         "noOverflow",  "primarySurfaceVisible", "temporalControls",
                                     "traceInspector",   "realEvidence", "screenshotInspected"};
  if (meta.id.starts_with("diagram.")) {
    checks.emplace_back("noTextCollisions");
    checks.emplace_back("focalDensity");
  }
  if (meta.observation_contract && meta.observation_contract->readiness.minimum_rendered_frame_count != 0) {
    checks.emplace_back("imageReplay");
  }
  return checks;
}

// Tests one recorded observation against the template's contract and throws at the first mismatch.
// Identity comes first (visual, revision, bindings), so that the counts below are only judged when
// they were rendered from the data now stored.
void validate_readiness_observation(const visuals::TemplateObservationContract& contract, std::string_view visual_id,
                                    std::int64_t revision, std::string_view bindings_digest,
                                    const RenderedVisualObservation& observation) {
  if (observation.visual_id != visual_id || observation.rendered_revision != revision) {
    throw Error("captured rendered revision " + std::to_string(observation.rendered_revision) + " for " +
                observation.visual_id + ", expected revision " + std::to_string(revision) + " for " +
                std::string(visual_id));
  }
  if (observation.bindings_digest != bindings_digest) throw Error("captured bindings do not match the current durable revision");
  const std::string& state = observation.transport_state;
  // Only these two states can ever pass. The contract's own list below can narrow them further:
  // one that rejects "live" leaves "terminal" alone.
  if (state != "live" && state != "terminal") {
    throw Error("visual readiness rejects rendered transport state " + state + "; a ready visual is one of live, terminal");
  }
  const visuals::TemplateReadinessContract& readiness = contract.readiness;
  for (const std::string& rejected : readiness.reject_transport_states) {
    if (rejected == state) throw Error("visual readiness rejects rendered transport state " + state);
  }
  // An error member that is present but empty counts as no error.
  if (observation.error && !observation.error->empty()) throw Error("visual readiness rejects a rendered error state");
  // This and the next two minimums are inclusive: a minimum of 2 is met by 2, and a minimum of 0
  // switches the test off for counts that are not negative.
  if (observation.rollout_count < readiness.minimum_rollout_count) {
    throw Error("visual readiness has zero or insufficient rendered rollouts");
  }
  if (observation.rendered_frame_count < readiness.minimum_rendered_frame_count) {
    throw Error("visual readiness has zero or insufficient rendered frame evidence");
  }
  if (observation.semantic_event_count < readiness.minimum_semantic_event_count) {
    throw Error("visual readiness has zero or insufficient semantic event evidence");
  }
  if (readiness.require_terminal && !observation.terminal) throw Error("visual readiness requires rendered terminal evidence");
}

std::shared_ptr<contract::ReviewWindow> review_window_of(const ipc::RouteCall& call) {
  // The route context holds the shared objects weakly, so they may already be gone. Null then
  // means the same to callers as an application without a window.
  std::shared_ptr<const contract::SharedObjects> shared = call.context.shared.lock();
  return shared ? shared->get<contract::ReviewWindow>() : nullptr;
}

// Gives an author what is needed before the next iteration: the visual, its template, annotations
// and the open requirements. It changes nothing and does not take the review lock.
nlohmann::json authoring_route(const ipc::RouteCall& call, const std::string& id) {
  std::shared_ptr<VisualRegistry> visuals = visuals_of(call);
  visuals::VisualRecord visual = visuals->get(id);
  visuals::TemplateMeta meta = visuals::resolve_template(visual.template_id);
  // Counts the reviews of all revisions, whereas mark_ready counts only those of the current one.
  // Five here may therefore still be too few there.
  const std::size_t review_count = reviews_of(metadata_object(visual)).size();
  json findings = json::array();
  // Only templates with a systems kind have a scene to analyse; for others the findings stay an
  // empty array. Findings are reported here, while the same findings make ready_route refuse.
  if (std::optional<artifacts::systems::TemplateKind> kind = artifacts::systems::template_kind(visual.template_id)) {
    std::string text = scene_text(*visuals, id, "authoring");
    for (std::string& finding :
         artifacts::systems::authoring_findings(text, *kind == artifacts::systems::TemplateKind::Dynamic)) {
      findings.push_back(std::move(finding));
    }
  }
  std::vector<visuals::VisualAnnotation> annotations = visuals->annotations(id);
  std::string overlay = visuals->overlay_digest(id, visual.current_revision);
  // requiredIterations repeats the minimum of two reviews that ready_route enforces, and has to be
  // kept equal to it.
  json authoring = {
      {"rendererContract", "trusted_template_configuration"},
      {"arbitraryTsxExecuted", false},
      {"requiredIterations", 2},
      {"reviewCount", review_count},
      {"requiredChecks", required_authoring_checks(meta)},
      {"automatedFindings", std::move(findings)},
      {"instruction",
       "Render and show in Desktop, capture and inspect screenshots at wide and compact viewports, revise until "
       "automated findings and visible collisions are resolved, then record two screenshot-backed passing reviews "
       "before mark_ready."}};
  return json{{"visual", std::move(visual)},
              {"template", std::move(meta)},
              {"annotations", std::move(annotations)},
              {"overlayDigest", std::move(overlay)},
              {"authoring", std::move(authoring)}};
}

// Appends one review to the visual's metadata after checking the request, the screenshot and its
// receipt. Nothing is written until all checks have passed, so a refused review leaves the visual
// unchanged.
nlohmann::json review_route(const ipc::RouteCall& call, const std::string& id) {
  std::shared_ptr<VisualRegistry> visuals = visuals_of(call);
  std::shared_ptr<std::mutex> lock = review_locks.lock_for(id);
  // Held from reading the record to writing it back. Without it two reviews arriving together
  // would both extend the same old list, and the later write would lose the other's entry. `lock`
  // is declared first so that the mutex outlives the guard.
  std::lock_guard hold(*lock);
  visuals::VisualRecord visual = visuals->get(id);
  const json& input = call.input;
  std::optional<std::int64_t> revision = exact_i64(member(input, "revision"));
  if (!revision) throw Error("review requires revision");
  // A review speaks for one rendered revision. If the visual was edited after the capture, the
  // screenshot shows something older and the review is refused.
  if (*revision != visual.current_revision) {
    throw Error("review revision " + std::to_string(*revision) + " is stale; current revision is " +
                std::to_string(visual.current_revision));
  }
  const json* viewport = member(input, "viewport");
  if (viewport == nullptr || !viewport->is_object()) throw Error("review requires viewport");
  std::optional<std::uint64_t> width = exact_u64(member(*viewport, "width"));
  if (!width) throw Error("review viewport requires width");
  std::optional<std::uint64_t> height = exact_u64(member(*viewport, "height"));
  if (!height) throw Error("review viewport requires height");
  // Only the lower bounds apply here; a capture wider than 2400 can still be recorded.
  if (*width < 320 || *height < 400) throw Error("review viewport is below the supported 320x400 floor");
  const json* checks = member(input, "checks");
  if (checks == nullptr || !checks->is_object()) throw Error("review requires checks");
  const json* findings = member(input, "findings");
  if (findings == nullptr || !findings->is_array()) throw Error("review requires findings");
  for (const json& finding : *findings) {
    if (!finding.is_string()) throw Error("review findings must be strings");
  }
  const json* given_path = member(input, "screenshot_path");
  // A missing or non-string path is treated like a blank one, so the same message covers all three
  // cases.
  std::string screenshot = given_path != nullptr && given_path->is_string() ? std::string(trim(given_path->get<std::string>())) : "";
  if (screenshot.empty()) throw Error("visual review requires screenshot_path from capture_review");
  // The endings are compared case by case as written: "shot.PNG" is refused.
  if (!screenshot.ends_with(".png") && !screenshot.ends_with(".jpg") && !screenshot.ends_with(".jpeg")) {
    throw Error("visual review screenshot_path must reference a PNG or JPEG capture");
  }
  std::error_code error;
  const std::filesystem::path screenshot_file(screenshot);
  // The error_code form makes a failed file lookup count as "not a regular file" instead of
  // throwing a filesystem exception.
  if (!screenshot_file.is_absolute() || !std::filesystem::is_regular_file(screenshot_file, error)) {
    throw Error("visual review screenshot_path must be an existing absolute file");
  }
  VisualCaptureObservationReceipt receipt = capture_observation_receipt(screenshot, capture_folder());
  if (receipt.visual_id != id || receipt.revision != *revision) {
    throw Error("visual capture observations do not match the reviewed visual revision");
  }
  visuals::TemplateMeta meta = visuals::resolve_template(visual.template_id);
  // Observations are optional only for templates without a contract. Refusing here spares the
  // author a review that mark_ready would have to reject later.
  if (meta.observation_contract && !receipt.observations) {
    throw Error("this template requires mechanically harvested rendered observations");
  }
  json metadata = metadata_object(visual);
  json reviews = reviews_of(metadata);
  reviews.push_back(json{{"revision", *revision},
                         {"viewport", *viewport},
                         {"checks", *checks},
                         {"findings", *findings},
                         {"screenshotPath", *given_path},
                         {"captureTime", receipt.capture_time},
                         {"observations", receipt.observations ? json(*receipt.observations) : json(nullptr)},
                         {"reviewedAt", time::now_rfc3339()}});
  // Taken before the list is moved into the metadata; it covers reviews of older revisions as
  // well.
  const std::size_t count = reviews.size();
  metadata["authoringReviews"] = std::move(reviews);
  // New evidence ends an earlier approval. The gate goes and the status returns to Draft, so the
  // visual has to pass mark_ready again.
  metadata.erase("qualityGate");
  // Naming both members as owned matters for the erased gate too: keep_reserved would otherwise
  // put the stored one back.
  VisualChange change = visuals->update(id, metadata_update(std::move(metadata), visuals::VisualStatus::Draft),
                                        {"authoringReviews", "qualityGate"});
  return json{{"visual", std::move(change.visual)}, {"event", std::move(change.event)}, {"reviewCount", count}};
}

// Opens the quality gate once the reviews of the current revision satisfy each requirement. Checks
// run in a fixed order and the first failure is thrown; the gate is written only at the end.
nlohmann::json ready_route(const ipc::RouteCall& call, const std::string& id) {
  std::shared_ptr<VisualRegistry> visuals = visuals_of(call);
  // The same lock as review_route, so no review can be added between selecting the reviews here
  // and writing the gate.
  std::shared_ptr<std::mutex> lock = review_locks.lock_for(id);
  std::lock_guard hold(*lock);
  visuals::VisualRecord visual = visuals->get(id);
  std::optional<std::int64_t> revision = exact_i64(member(call.input, "revision"));
  if (!revision) throw Error("mark_ready requires revision");
  if (*revision != visual.current_revision) {
    throw Error("ready revision " + std::to_string(*revision) + " is stale; current revision is " +
                std::to_string(visual.current_revision));
  }
  json metadata = metadata_object(visual);
  std::vector<json> selected;
  for (const json& review : reviews_of(metadata)) {
    // `revision` holds a value at this point, so a review whose own revision is missing or not an
    // integer compares unequal and is left out.
    if (exact_i64(member(review, "revision")) == revision) selected.push_back(review);
  }
  if (selected.size() < 2) {
    throw Error("visual readiness requires at least two reviews of revision " + std::to_string(*revision));
  }
  visuals::TemplateMeta meta = visuals::resolve_template(visual.template_id);
  const std::vector<std::string> checks = required_authoring_checks(meta);
  // Every selected review must pass, not just two of them: one failing review of this revision
  // blocks readiness even beside two passing ones.
  for (const json& review : selected) {
    const json* given = member(review, "checks");
    for (const std::string& check : checks) {
      const json* value = given != nullptr ? member(*given, check) : nullptr;
      // A missing check, a value such as "yes" or 1, and false are all treated as not passing.
      if (value == nullptr || !value->is_boolean() || !value->get<bool>()) {
        throw Error("visual review is not passing required check " + check);
      }
    }
  }
  if (meta.observation_contract) {
    // The digest must come from the stored record of this very revision, as it is what the
    // captured bindings are compared with.
    std::optional<visuals::VisualRevision> record;
    for (visuals::VisualRevision& candidate : visuals->revisions(id)) {
      if (candidate.revision == *revision) record = std::move(candidate);
    }
    if (!record) throw Error("current visual revision record is missing");
    if (!record->bindings_digest) throw Error("current visual revision is missing bindings digest");
    for (const json& review : selected) {
      const json* carried = member(review, "observations");
      if (carried == nullptr) throw Error("visual review is missing rendered observations");
      RenderedVisualObservation observation;
      try {
        // Thrown inside the try block so that null observations get the same outer message as
        // unreadable ones.
        if (carried->is_null()) throw Error("rendered observations are null");
        observation = rendered_visual_observation_spec().read(*carried);
      } catch (const Error& failure) {
        throw Error("visual review rendered observations are invalid").caused_by(failure);
      }
      validate_readiness_observation(*meta.observation_contract, id, *revision, *record->bindings_digest, observation);
    }
  }
  if (std::optional<artifacts::systems::TemplateKind> kind = artifacts::systems::template_kind(visual.template_id)) {
    // Analysed again from the stored source instead of relying on what the reviews say, so
    // unresolved findings stop readiness whatever was ticked.
    std::string text = scene_text(*visuals, id, "readiness");
    std::vector<std::string> findings =
        artifacts::systems::authoring_findings(text, *kind == artifacts::systems::TemplateKind::Dynamic);
    if (!findings.empty()) {
      std::string joined;
      for (const std::string& finding : findings) joined += (joined.empty() ? "" : "; ") + finding;
      throw Error("systems visual has unresolved automated findings: " + joined);
    }
  }
  // A set drops repeats: reviews at 1440 and 420 give two widths and pass, two reviews at 1440
  // give one and fail. Heights play no part, and a review without a readable width adds nothing.
  std::set<std::uint64_t> widths;
  for (const json& review : selected) {
    const json* viewport = member(review, "viewport");
    if (viewport == nullptr) continue;
    if (std::optional<std::uint64_t> width = exact_u64(member(*viewport, "width"))) widths.insert(*width);
  }
  if (widths.size() < 2) throw Error("visual readiness requires reviews at two distinct viewport widths");
  // Ties the approval to a revision, and counts only the reviews selected for it.
  metadata["qualityGate"] = json{{"ready", true}, {"revision", *revision}, {"reviewCount", selected.size()}, {"readyAt", time::now_rfc3339()}};
  VisualChange change = visuals->update(id, metadata_update(std::move(metadata), visuals::VisualStatus::Saved),
                                        {"authoringReviews", "qualityGate"});
  return json{{"visual", std::move(change.visual)}, {"event", std::move(change.event)}, {"ready", true}, {"revision", *revision}};
}

// Photographs the main window into the capture folder. The size it is given must be within the
// review bounds; the exception that lets a resize restore a larger window does not apply here.
nlohmann::json window_snapshot_route(const ipc::RouteCall& call) {
  std::shared_ptr<contract::ReviewWindow> window = review_window_of(call);
  if (!window || !window->has_window(kMainWindow)) throw Error("review capture requires the main Desktop window");
  std::optional<std::string> path = text_member(call.input, "path");
  std::optional<std::uint64_t> width = exact_u64(member(call.input, "width"));
  std::optional<std::uint64_t> height = exact_u64(member(call.input, "height"));
  if (!width || !height || *width < kMinWidth || *width > kMaxWidth || *height < kMinHeight || *height > kMaxHeight) {
    throw Error("review window must be within 320x400 and 2400x1800");
  }
  // The picture goes only into the capture folder, under a PNG name.
  std::error_code error;
  // A missing path becomes an empty one, which is not absolute and is refused below with the other
  // bad paths.
  const std::filesystem::path target(path.value_or(""));
  const std::filesystem::path folder = std::filesystem::canonical(capture_folder(), error);
  // weakly_canonical resolves links and ".." in the parent folder. `error` is tested again at the
  // end because that call may have set it; the operands are evaluated from left to right, so the
  // last test sees its result.
  if (error || !target.is_absolute() || target.extension() != ".png" ||
      std::filesystem::weakly_canonical(target.parent_path(), error) != folder || error) {
    throw Error("review window snapshot path must be a PNG in the review capture folder");
  }
  // The window may not have reached the asked size (a small screen, a minimum size): the capture
  // records the size it really had, in the same logical units as the resize reply.
  contract::PixelSize observed;
  double scale = 0;
  try {
    scale = window->scale_factor(kMainWindow);
    observed = window->inner_size(kMainWindow);
  } catch (const Error& failure) {
    throw Error("read review window size").caused_by(failure);
  }
  if (!(scale > 0)) throw Error("read display scale factor");
  try {
    // The requested size goes to the capture, while the reply reports the window's measured size
    // separately. The casts cannot overflow, as both values are at most 2400.
    window->snapshot_png(kMainWindow, target, static_cast<std::int64_t>(*width), static_cast<std::int64_t>(*height));
  } catch (const Error& failure) {
    throw Error("snapshot review window").caused_by(failure);
  }
  return json{{"path", target.string()},
              {"width", *width},
              {"height", *height},
              {"observedBounds", {{"width", to_logical(observed.width, scale)}, {"height", to_logical(observed.height, scale)}}}};
}

}  // namespace orvex::visual_registry
