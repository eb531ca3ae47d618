// How a tool server reports a failed tool call, and how it stops an agent that keeps repeating
// one. A failure never becomes a JSON-RPC error: it is an ordinary "tools/call" result marked
// "isError", whose text the agent reads like any other output. A failure text that is the JSON
// of an object with a string "code" is a structured error and is unfolded into a readable line.
//
// The breaker remembers, per tool name, the last failure with its digit runs masked and how
// many times in a row it came; once a tool has failed the same way twice, further calls of it
// are refused before they run, until a call of it succeeds. A failure marked ScopedFailure (a
// call made on one subject, such as a report) belongs to its call rather than to its tool: only
// the same call (equal arguments) sent again is counted and refused, so a call that differs
// runs, and a successful read of the subject forgets it, also once it stopped the call: a retry
// made after reading is no repeated mistake, the same call sent again without reading is. It
// belongs to the stdio loop's one thread and has no locking.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvex::tools {

/// The marker of a failure of a call made on one subject (a report): what a read of the subject
/// may make good (a revision conflict with another writer) or a mistake of that call alone (a
/// block id the report does not hold). `reads` names the tools that read the subject and
/// `subject` the argument members that name it ({"report_id": ...}); a successful call of one of
/// those tools whose arguments hold all of these members is a read of it.
struct ScopedFailure {
  std::vector<std::string> reads;
  nlohmann::json subject = nlohmann::json::object();
};

/// The tool error result of failure text `failure`: {"content": [one text item], "isError": true,
/// "structuredContent": {"error", "terminal", and "structuredError" for a structured error}}.
/// A structured error's error text is its code, then ": missing a, b" for the strings of its
/// "missing" array, then " — {remediation}"; its text item is the object as pretty JSON. Any
/// other text is used unchanged for both.
nlohmann::json tool_error_result(std::string_view failure, bool terminal);

/// `text` with every maximal run of the ASCII digits 0-9 replaced by one "#".
std::string normalize_failure(std::string_view text);

class ToolLoopBreaker {
 public:
  /// Records a failure of `tool`: the count goes up when its masked text equals the stored one,
  /// otherwise the entry starts again at 1 with this text.
  void record_failure(const std::string& tool, std::string_view failure);

  /// Records a failure of the call of `tool` with `arguments` marked `scope`: counted as
  /// record_failure counts, but only while the same call comes again, and forgotten by a read of
  /// its subject.
  void record_scoped_failure(const std::string& tool, const nlohmann::json& arguments, std::string_view failure,
                             ScopedFailure scope);

  /// Forgets the failures of `tool` (after a call of it with `arguments` succeeded), and the
  /// scoped failures whose subject that call read.
  void record_success(const std::string& tool, const nlohmann::json& arguments);

  /// The refusal text when `tool` has failed the same way at least twice in a row (for a scoped
  /// failure: the same call, with these `arguments`); else nothing.
  std::optional<std::string> terminal_error(const std::string& tool, const nlohmann::json& arguments) const;

 private:
  struct Entry {
    std::string normalized;
    std::uint64_t count = 0;
    /// The arguments of the call a scoped failure belongs to; none for a failure of the tool.
    std::optional<nlohmann::json> call;
    /// A scoped failure's reads and subject.
    ScopedFailure scope;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace orvex::tools
