/*
 * Carries out the decision on a visibility request. The request is claimed, the decision recorded
 * and, if approved, a hosted step run that shares, promotes or unpublishes according to the
 * target. Its outcome is recorded in the registry before any error reaches the caller.
 */
#include "report_registry/decision.h"

#include <chrono>

#include "core/error.h"
#include "report_registry/hosting.h"

namespace orvex::report_registry {
namespace {

// Shares the seal and broadcasts the share's event when this call committed it.
reports::ReportUpload share_and_publish(const ReportRegistry& registry, const storage::CommittedEvents& events,
                                        const reports::ReportVisibilityRequest& request, const HostedBackend& backend) {
  // Dereferences the key without a test, so the caller must have checked it, as run_hosted_step
  // does before it looks at the target.
  ShareResult shared = share_seal(registry, request.receipt_digest, backend.backend_url, *backend.api_key);
  if (shared.event) events.send(*shared.event);
  return std::move(shared.upload);
}

void run_hosted_step(const ReportRegistry& registry, const storage::CommittedEvents& events,
                     const reports::ReportVisibilityRequest& request, const BackendResolver& resolve_backend) {
  const HostedBackend backend = resolve_backend();
  if (!backend.api_key) throw Error("Approving Report visibility requires a signed-in Orvex account");
  if (request.target == "private") {
    share_and_publish(registry, events, request, backend);
  } else if (request.target == "public") {
    // Sharing comes first because promotion needs the publication id from the upload. An error
    // after this line does not take the share back.
    const reports::ReportUpload upload = share_and_publish(registry, events, request, backend);
    if (!upload.publication_id) throw Error("committed upload has no publication");
    if (!request.slug) throw Error("public request has no slug");
    promote_publication(*upload.publication_id, *request.slug, backend.backend_url, *backend.api_key,
                        request.request_id, request.reason);
  } else if (request.target == "unpublished") {
    // Unpublishing shares nothing; it relies on the upload already recorded for the seal and fails
    // when there is none.
    const std::optional<reports::ReportUpload> upload = registry.upload_status(request.receipt_digest);
    if (!upload) throw Error("sealed Report has not been shared");
    if (!upload->publication_id) throw Error("shared Report has no publication");
    unpublish_publication(*upload->publication_id, backend.backend_url, *backend.api_key, request.reason);
  } else {
    throw Error("unsupported visibility target");
  }
}

}  // namespace

reports::ReportVisibilityRequest decide_visibility_request(const ReportRegistry& registry,
                                                           const storage::CommittedEvents& events,
                                                           std::string_view request_id, bool approved,
                                                           const BackendResolver& resolve_backend) {
  // The claim is taken before the decision and held until the outcome is recorded, so a desktop
  // starting meanwhile on the same data root sees the request as carried out, not abandoned.
  std::optional<VisibilityStepClaim> claim = registry.claim_visibility_step(request_id);
  if (!claim) throw Error("visibility request is no longer pending");
  reports::ReportVisibilityRequest decided =
      registry.decide_visibility(request_id, approved, "human", std::chrono::system_clock::now());
  // A refusal ends here, with no hosted step and no call to finish_visibility.
  if (!approved) return decided;
  // Errors of the hosted step are kept as a value so that finish_visibility runs after a failure
  // too.
  std::optional<Error> failure;
  try {
    run_hosted_step(registry, events, decided, resolve_backend);
  } catch (const Error& e) {
    failure = e;
  } catch (const std::exception& e) {
    failure = Error(e.what());
  }
  // An empty optional records success, a text records failure. Without a key, for example, the
  // signed-in account message is stored here and the same error is then thrown to the caller.
  reports::ReportVisibilityRequest finished =
      registry.finish_visibility(request_id, failure ? std::optional<std::string>(failure->message()) : std::nullopt);
  if (failure) throw *failure;
  return finished;
}

}  // namespace orvex::report_registry
