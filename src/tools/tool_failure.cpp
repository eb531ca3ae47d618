/*
 * Turns a failure text into the tool error result and counts repeats of it. Both record methods
 * mask the text with normalize_failure before comparing, so failures that differ only in their
 * numbers count as the same. The breaker's state is one entry per tool name: a failure raises or
 * replaces it, a success erases it, and terminal_error only reads it.
 */
#include "tools/tool_failure.h"

#include <algorithm>

#include "core/json.h"

namespace orvex::tools {

namespace {

// The error text of a structured error: code, missing inputs, remediation.
std::string structured_error_text(const nlohmann::json& error) {
  // Throws unless "code" is a present string, which tool_error_result checks before calling. With
  // code "E1", missing ["a", 3, "b"] and remediation "Add them" the text is "E1: missing a, b —
  // Add them"; the 3 is skipped.
  std::string text = error.at("code").get<std::string>();
  auto missing = error.find("missing");
  if (missing != error.end() && missing->is_array()) {
    std::string names;
    for (const nlohmann::json& item : *missing) {
      if (!item.is_string()) continue;
      if (!names.empty()) names += ", ";
      names += item.get_ref<const std::string&>();
    }
    if (!names.empty()) text += ": missing " + names;
  }
  auto remediation = error.find("remediation");
  if (remediation != error.end() && remediation->is_string()) {
    text += " \u2014 " + remediation->get<std::string>();
  }
  return text;
}

}  // namespace

nlohmann::json tool_error_result(std::string_view failure, bool terminal) {
  std::optional<nlohmann::json> parsed = json::try_parse_value(failure);
  // contains has to come before operator[], which would insert a null "code" into this non-const
  // object and so change what is echoed as structuredError.
  const bool structured = parsed && parsed->is_object() && parsed->contains("code") && (*parsed)["code"].is_string();

  nlohmann::json content = nlohmann::json::object();
  std::string text;
  if (structured) {
    content["error"] = structured_error_text(*parsed);
    content["structuredError"] = *parsed;
    text = json::dump_pretty(*parsed);
  } else {
    content["error"] = std::string(failure);
    text = std::string(failure);
  }
  content["terminal"] = terminal;

  nlohmann::json item = nlohmann::json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  nlohmann::json result = nlohmann::json::object();
  result["content"] = nlohmann::json::array({std::move(item)});
  result["isError"] = true;
  result["structuredContent"] = std::move(content);
  return result;
}

std::string normalize_failure(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_digits = false;
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    // The mark is written at the first digit of a run and the rest are dropped: "took 120 ms at
    // 3:07" becomes "took # ms at #:#".
    if (digit && !in_digits) out += '#';
    if (!digit) out += c;
    in_digits = digit;
  }
  return out;
}

void ToolLoopBreaker::record_failure(const std::string& tool, std::string_view failure) {
  std::string normalized = normalize_failure(failure);
  auto found = entries_.find(tool);
  // An entry left by a scoped failure never matches here, even with equal text; it is replaced and
  // the count starts at 1.
  if (found != entries_.end() && !found->second.call && found->second.normalized == normalized) {
    ++found->second.count;
    return;
  }
  entries_[tool] = Entry{std::move(normalized), 1, std::nullopt, {}};
}

void ToolLoopBreaker::record_scoped_failure(const std::string& tool, const nlohmann::json& arguments,
                                            std::string_view failure, ScopedFailure scope) {
  std::string normalized = normalize_failure(failure);
  auto found = entries_.find(tool);
  // An entry without a call never equals the arguments, so an unscoped failure is replaced too.
  // With one entry per tool, calls A, B, A failing in turn leave the count at 1.
  if (found != entries_.end() && found->second.call == arguments && found->second.normalized == normalized) {
    ++found->second.count;
    found->second.scope = std::move(scope);
    return;
  }
  entries_[tool] = Entry{std::move(normalized), 1, arguments, std::move(scope)};
}

void ToolLoopBreaker::record_success(const std::string& tool, const nlohmann::json& arguments) {
  // Drops the tool's own entry whatever its arguments were, including a scoped one from a
  // different call.
  entries_.erase(tool);
  // A read of a subject: the call names a tool that reads it, with every member that names it.
  const auto reads_subject = [&](const ScopedFailure& scope) {
    // Arguments beyond the subject's members do not matter: subject {"report_id": "r1"} is read by
    // {"report_id": "r1", "revision": 4}, not by "r2". Empty reads match no tool.
    if (std::find(scope.reads.begin(), scope.reads.end(), tool) == scope.reads.end()) return false;
    if (!scope.subject.is_object() || !arguments.is_object()) return false;
    for (const auto& [key, value] : scope.subject.items()) {
      auto given = arguments.find(key);
      if (given == arguments.end() || *given != value) return false;
    }
    return true;
  };
  // Entries without a call are kept, since only a success of their own tool clears them.
  std::erase_if(entries_, [&](const auto& entry) { return entry.second.call && reads_subject(entry.second.scope); });
}

std::optional<std::string> ToolLoopBreaker::terminal_error(const std::string& tool, const nlohmann::json& arguments) const {
  auto found = entries_.find(tool);
  // The first failure never blocks; from a count of 2 on, the next call is refused. Refusing
  // leaves the count as it is.
  if (found == entries_.end() || found->second.count < 2) return std::nullopt;
  if (found->second.call && *found->second.call != arguments) return std::nullopt;
  return "ToolLoopBreaker: " + tool + " stopped before invocation after " + std::to_string(found->second.count) +
         " repeated failures: " + found->second.normalized +
         ". Change approach or fix the reported cause before retrying.";
}

}  // namespace orvex::tools
