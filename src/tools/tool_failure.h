// How a tool server reports a failed tool call, and how it stops an agent that keeps repeating
// one. A failure never becomes a JSON-RPC error: it is an ordinary "tools/call" result marked
// "isError", whose text the agent reads like any other output. A failure text that is the JSON
// of an object with a string "code" is a structured error and is unfolded into a readable line.
//
// The breaker remembers, per tool name, the last failure with its digit runs masked and how
// many times in a row it came; once a tool has failed the same way twice, further calls of it
// are refused before they run, for the life of the process. A failure marked ReadAgain (the
// call was made on data that changed, and goes in once the agent has read it again) counts the
// same way, except that a successful read forgets it, also once it stopped the tool: a retry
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

/// The marker of a failure that tells the agent to read again what it changes and retry: a
/// revision conflict with another writer. `reads` names the tools that read it again; a
/// successful call of one of them forgets the failure in the breaker.
struct ReadAgain {
  std::vector<std::string> reads;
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

  /// Records a failure of `tool` that a successful call of one of `reads` makes good: counted as
  /// record_failure counts, and forgotten by such a read.
  void record_read_again(const std::string& tool, std::string_view failure, std::vector<std::string> reads);

  /// Forgets the failures of `tool` (after a call of it succeeded), and the read-again failures
  /// that a call of `tool` reads again for.
  void record_success(const std::string& tool);

  /// The refusal text when `tool` has failed the same way at least twice in a row; else nothing.
  std::optional<std::string> terminal_error(const std::string& tool) const;

 private:
  struct Entry {
    std::string normalized;
    std::uint64_t count = 0;
    /// The tools whose success forgets this entry (a read-again failure's reads).
    std::vector<std::string> forgotten_by;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace orvex::tools
