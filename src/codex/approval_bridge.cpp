/*
 * Translates between the agent's permission requests and the application's approvals.
 * approval_decisions and advertised_amendment read the same advertised list, one taking its words
 * and the other its amendment object, and shell_approval_kind turns the request into what the user
 * sees. The neutral words "once", "always" and "reject" are mapped to the agent's own words
 * through ordered candidate tables. CodexResolver sends the result for a user's decision or an
 * expiry, while automatic_approval_response answers without asking.
 */
#include "codex/approval_bridge.h"

#include <algorithm>
#include <array>

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"

namespace orvex::codex {

namespace {

// Each table is in order of preference, and first_offered returns the earliest entry that the
// request advertised.
constexpr std::array<std::string_view, 4> kOnce = {"accept", "approve", "allow", "yes"};
constexpr std::array<std::string_view, 3> kAlways = {"acceptForSession", "allowForSession", "always"};
constexpr std::array<std::string_view, 5> kReject = {"decline", "reject", "deny", "cancel", "no"};

constexpr std::array<std::string_view, 4> kDecisionPlaces = {"/availableDecisions", "/available_decisions",
                                                             "/item/availableDecisions",
                                                             "/item/available_decisions"};

/// The agent's word for a remembered approval that adds the command to its execution policy. It
/// is advertised as an object, {"acceptWithExecpolicyAmendment": {...}}, and answered as sent.
constexpr std::string_view kAmendment = "acceptWithExecpolicyAmendment";

/// The advertised list: the first of the decision places that exists, when it is an array.
const nlohmann::json* advertised_list(const nlohmann::json& params) {
  for (std::string_view place : kDecisionPlaces) {
    const nlohmann::json* value = json::lookup(params, place);
    if (!value) continue;
    // A value that is not an array ends the search: with "availableDecisions" set to the string
    // "accept", a proper list under "item" is not looked at and no decisions are found.
    return value->is_array() ? value : nullptr;  // the first place that exists decides
  }
  return nullptr;
}

template <std::size_t N>
std::optional<std::string> first_offered(const std::vector<std::string>& decisions,
                                         const std::array<std::string_view, N>& candidates) {
  // The candidates' order decides, not the agent's: for the advertised list ["yes", "accept"] and
  // kOnce the result is "accept".
  for (std::string_view candidate : candidates) {
    if (std::find(decisions.begin(), decisions.end(), candidate) != decisions.end()) return std::string(candidate);
  }
  return std::nullopt;
}

/// params[key] when it is a string, else the string at "/item/{key}".
std::optional<std::string> text_here_or_in_item(const nlohmann::json& params, const std::string& key) {
  // Unlike the decision places, a value of the wrong type does not end the search: {"cwd": 5,
  // "item": {"cwd": "/w"}} gives "/w".
  for (const std::string& pointer : {"/" + key, "/item/" + key}) {
    const nlohmann::json* value = json::lookup(params, pointer);
    if (value && value->is_string()) return value->get<std::string>();
  }
  return std::nullopt;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size is compared first because the unsigned subtraction would wrap for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

bool is_approval_method(std::string_view method) {
  // The suffixes include the slash, so "item/x/requestApproval" matches and a bare
  // "requestApproval" does not.
  return method == "permissions/request" || method == "execCommandApproval" || ends_with(method, "/requestApproval") ||
         ends_with(method, "/request_approval");
}

std::vector<std::string> approval_decisions(const nlohmann::json& params) {
  std::vector<std::string> decisions;
  if (const nlohmann::json* list = advertised_list(params)) {
    for (const nlohmann::json& element : *list) {
      // Object elements are passed over here; the amendment among them is found by
      // advertised_amendment.
      if (element.is_string()) decisions.push_back(element.get<std::string>());
    }
  }
  return decisions;
}

std::optional<nlohmann::json> advertised_amendment(const nlohmann::json& params) {
  if (const nlohmann::json* list = advertised_list(params)) {
    for (const nlohmann::json& element : *list) {
      // The object must hold the amendment key and nothing else, since it is later echoed whole as
      // the answer.
      if (element.is_object() && element.size() == 1 && element.contains(kAmendment)) return element;
    }
  }
  return std::nullopt;
}

approvals::ApprovalKind shell_approval_kind(std::string_view method, const nlohmann::json& params,
                                            const std::vector<std::string>& decisions) {
  const std::optional<std::string> cwd = text_here_or_in_item(params, "cwd");
  const std::optional<std::string> path = text_here_or_in_item(params, "path");
  const bool carries_command = text_here_or_in_item(params, "command").has_value();
  const std::string lower = ascii_lower(method);

  std::string detail;
  // "file" is tested before the command, so a method such as "item/fileChange/requestApproval" is
  // described as a modification even when its params carry a command. The lowered method makes the
  // test independent of case.
  if (lower.find("file") != std::string::npos) {
    detail = path ? "Modify " + *path : "Modify workspace files";
  } else if (carries_command || lower.find("command") != std::string::npos) {
    detail = cwd ? "Run a shell command in " + *cwd : "Run a shell command";
  } else {
    detail = "Use a protected capability";
  }

  approvals::ShellCommand kind;
  kind.request_method = std::string(method);
  kind.detail = std::move(detail);
  kind.scope = cwd ? cwd : path;
  // Must stay in step with CodexResolver::resolve, which can honour "always" through exactly these
  // two routes; otherwise the user is offered a choice that fails when taken.
  kind.always_supported = first_offered(decisions, kAlways).has_value() || advertised_amendment(params).has_value();
  return kind;
}

std::string select_approval_decision(const std::vector<std::string>& decisions, std::string_view wanted) {
  std::optional<std::string> chosen;
  if (wanted == "once") {
    chosen = first_offered(decisions, kOnce);
  } else if (wanted == "always") {
    chosen = first_offered(decisions, kAlways);
  } else if (wanted == "reject") {
    chosen = first_offered(decisions, kReject);
  } else {
    throw Error("unsupported approval decision: " + std::string(wanted));
  }
  if (!chosen) throw Error("the app-server does not support " + std::string(wanted) + " for this request");
  return *chosen;
}

nlohmann::json decision_answer(const nlohmann::json& id, const nlohmann::json& decision) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"decision", decision}}}};
}

nlohmann::json error_answer(const nlohmann::json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// Only decision words are considered, so an amendment object does not count as "always" here. For
// ["accept"] the first attempt throws and the second answers "accept"; for ["decline"] both throw
// and the agent gets an error answer, so the request does not stay open.
nlohmann::json automatic_approval_response(const std::vector<std::string>& decisions, const nlohmann::json& id) {
  try {
    return decision_answer(id, select_approval_decision(decisions, "always"));
  } catch (const Error&) {
  }
  try {
    return decision_answer(id, select_approval_decision(decisions, "once"));
  } catch (const Error& once) {
    return error_answer(id, kApprovalRefusedCode,
                        "Cannot automatically approve this request: " + std::string(once.message()));
  }
}

nlohmann::json rejection_response(const std::vector<std::string>& decisions, const nlohmann::json& id) {
  // Returns an error answer where select_approval_decision would throw, so an approval that runs
  // out still yields something to send.
  if (std::optional<std::string> decision = first_offered(decisions, kReject)) return decision_answer(id, *decision);
  return error_answer(id, kApprovalRefusedCode, "No supported rejection decision");
}

// A missing input and a failed write both surface as session_detached, so callers handle one kind
// of error; the failed write is kept as its cause.
void CodexResolver::write(const nlohmann::json& answer) {
  if (!input_) throw session_detached();
  try {
    input_->write_message(answer);
  } catch (const Error& e) {
    // The agent's input is gone: so is the agent.
    throw session_detached().caused_by(e);
  }
}

std::optional<std::string> CodexResolver::resolve(const approvals::ApprovalDecision& decision) {
  using Type = approvals::ApprovalDecision::Type;
  std::string_view wanted;
  switch (decision.type) {
    case Type::reject: wanted = "reject"; break;
    // Any scope other than once is treated as a remembered approval.
    case Type::approve: wanted = decision.scope == approvals::ApprovalScope::once ? "once" : "always"; break;
    case Type::approve_with_cap: throw Error("Codex cannot resolve a capped paid-compute approval");
  }
  std::string chosen;
  nlohmann::json answer;
  // A remembered word wins over the amendment: ["accept", "acceptForSession"] answers
  // "acceptForSession" even with an amendment present, while ["accept"] plus an amendment sends
  // the amendment. The returned word and the sent JSON differ only in this branch.
  if (wanted == "always" && amendment_ && !first_offered(decisions_, kAlways)) {
    // The only remembered approval on offer is the policy amendment, sent back as advertised.
    chosen = std::string(kAmendment);
    answer = *amendment_;
  } else {
    // Stays outside the try below, so an unsupported choice is reported as such and not as a
    // stopped agent.
    chosen = select_approval_decision(decisions_, wanted);
    answer = chosen;
  }
  // Only delivery failures are retyped as RequesterGone, which lets the caller tell a vanished
  // agent from a decision that cannot be expressed.
  try {
    write(decision_answer(request_id_, answer));
  } catch (const Error& gone) {
    // The user's decision cannot reach a stopped agent; the page tells how to go on.
    throw Error::typed(approvals::RequesterGone{"codex_session_unhealthy", std::string(kAgentGoneMessage)},
                       std::string(kAgentGoneMessage))
        .caused_by(gone);
  }
  return chosen;
}

std::optional<std::string> CodexResolver::expire(const std::string& /*reason*/) {
  const nlohmann::json answer = rejection_response(decisions_, request_id_);
  std::optional<std::string> sent;
  // The decision is read back from the finished answer. A refusal carries "error" instead of
  // "result", so the lookup finds nothing and sent stays empty.
  if (const nlohmann::json* decision = json::lookup(answer, "/result/decision"); decision && decision->is_string()) {
    sent = decision->get<std::string>();
  }
  // Here a failed write leaves as the plain session_detached error, without the RequesterGone
  // marking that resolve adds.
  write(answer);
  return sent;
}

}  // namespace orvex::codex
