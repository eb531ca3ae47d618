// The policy checks of live evaluation: which benchmark family an evaluation container belongs
// to, how such a container is bound to a live visual (template, slot, frame support, policy
// references), the pinned policy of Glimmerbench runs, and the refusal of stream addresses that
// were guessed rather than declared. The secret walk they finish with is in live_secrets.h.
//
// Everything here is a pure function of its arguments: no state, no database, no network. Safe
// from any thread. Failures throw orvex::Error with a plain message (no code).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace orvex::visuals {

/// The benchmark family of a live evaluation.
enum class LiveEvalFamily { craftax, harbor, delvebench };

/// "craftax", "harbor" or "delvebench".
std::string_view live_eval_family_text(LiveEvalFamily family);
/// "live.craftax.v1", "live.harbor_eval.v1" or "live.delvebench.v1".
std::string_view live_eval_template_id(LiveEvalFamily family);
/// The family whose text is exactly `text`, or nullopt.
std::optional<LiveEvalFamily> parse_live_eval_family(std::string_view text);

/// The family a container description belongs to. Candidates, each ASCII lower-cased, in order:
/// the texts runtime_family, env_family, task_family, target_id, every text item of the array
/// adapter_chain, then `hint`. The first candidate containing "harbor" (harbor), "delvebench" or
/// "delve.bench" (delvebench) or "craftax" (craftax), tested in that order, decides. Never fails.
std::optional<LiveEvalFamily> classify_live_eval_family(const nlohmann::json& description,
                                                        const std::optional<std::string>& hint);

/// The live binding metadata of a container of `family`: {"family", "templateId", "slot":
/// "stream", "liveFrames", "policyRefs"} and, for a Glimmerbench container, "benchmarkFamily",
/// "mcpBind" and "requiresVisualsMcp". Policy references default per family when not given and
/// are validated by the family's rules (craftax's are copied as given). Throws with the family's
/// refusal message, or the secret walk's when the finished object carries a credential.
nlohmann::json live_eval_bind_metadata(LiveEvalFamily family, const nlohmann::json& description,
                                       const std::optional<nlohmann::json>& policy_refs);

/// The policy references of a Glimmerbench run: the one pinned default when none are given,
/// else the given array unchanged once every item is harbor_fused + a config + Codex +
/// mcp_bind=orvex_visuals. Throws "Glimmerbench policyRefs must be an array", "Glimmerbench
/// requires an explicitly pinned Codex policy_ref" (empty array) or "Glimmerbench policy_ref
/// requires harbor_fused + Codex + mcp_bind=orvex_visuals".
nlohmann::json glimmerbench_policy_pins(const std::optional<nlohmann::json>& policy_refs);

/// Checks the one policy reference a Glimmerbench run starts with, as glimmerbench_policy_pins.
void require_glimmerbench_start_policy(const nlohmann::json& policy_ref);

/// Refuses a stream address whose path (query and fragment cut off, trailing "/" removed) is
/// exactly "/events": that is a guessed address, not the rollout's declared stream. Throws
/// `Refusing guessed stream URL "{address}"; bind the declared stream.id from create-rollout`.
void assert_declared_stream_source(std::string_view address);

}  // namespace orvex::visuals
